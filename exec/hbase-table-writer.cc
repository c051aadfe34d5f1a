// Copyright (c) the Orvex developers.

#include "exec/hbase-table-writer.h"

#include <cstring>

#include <glog/logging.h>

#include "exec/hbase-table-scanner.h"
#include "exprs/expr.h"
#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-table.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/bit-util.h"
#include "util/jni-util.h"
#include "util/stopwatch.h"

namespace orvex {

// Packs the rows of a batch into one byte buffer, has a static Java method turn it into a list of
// puts and hands that list to the table. InitJNI must have filled the static handles before Init
// or AppendRowBatch uses them; Init then opens the table and builds the two name arrays passed
// along with each batch. The references a writer owns go through MakeGlobal and DeleteGlobal,
// whose count tells the destructor whether something is left. The packing buffers are members
// reused between rows and batches, so calls on one writer must not overlap.
jclass HBaseTableWriter::put_cl_ = nullptr;
jclass HBaseTableWriter::batches_cl_ = nullptr;
jmethodID HBaseTableWriter::build_puts_id_ = nullptr;
jclass HBaseTableWriter::byte_array_cl_ = nullptr;

namespace {
const char* const ERROR_NO_ENV = "Error getting JNIEnv.";
}  // namespace

HBaseTableWriter::HBaseTableWriter(const HBaseTableDescriptor* table_desc,
                                   const std::vector<Expr*>& output_exprs,
                                   RuntimeProfile* profile)
  : table_desc_(table_desc), output_exprs_(output_exprs), runtime_profile_(profile) {}

HBaseTableWriter::~HBaseTableWriter() {
  // The sink closes its writer on every path; what a Close on a thread
  // without a JVM could not release goes here when it can.
  if (live_global_refs_ == 0 && table_ == nullptr) return;
  if (getJNIEnv() == nullptr) return;
  if (table_ != nullptr) {
    table_->Close(nullptr);
    table_.reset();
  }
  CleanUpJni().IgnoreError();
}

Status HBaseTableWriter::InitJNI() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status(ERROR_NO_ENV);
  RETURN_IF_ERROR(
      JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/client/Put", &put_cl_));
  // The client's calls the batch builder makes, resolved here so that a
  // client without them fails at start-up rather than at the first INSERT.
  env->GetMethodID(put_cl_, "<init>", "([B)V");
  // A failed lookup leaves a Java exception pending, and few JNI calls are allowed in that state,
  // so each lookup is checked before the next one starts.
  RETURN_ERROR_IF_EXC(env);
  env->GetMethodID(put_cl_, "add", "([B[B[B)Lorg/apache/hadoop/hbase/client/Put;");
  RETURN_ERROR_IF_EXC(env);
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, "com/halvane/orvex/hbase/HBaseRowBatches",
                                             &batches_cl_));
  // The signature has to agree with the call in AppendRowBatch: packed bytes, row count, family
  // names, qualifier names.
  build_puts_id_ = env->GetStaticMethodID(batches_cl_, "buildPuts",
                                          "([BI[[B[[B)Ljava/util/ArrayList;");
  RETURN_ERROR_IF_EXC(env);
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, "[B", &byte_array_cl_));
  return Status::OK;
}

Status HBaseTableWriter::MakeGlobal(JNIEnv* env, jobject local, jobject* global) {
  *global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  RETURN_ERROR_IF_EXC(env);
  // NewGlobalRef also returns null for a null local, without an exception, so the pointer needs
  // its own test.
  if (*global == nullptr) return Status("couldn't make a global reference");
  ++live_global_refs_;
  return Status::OK;
}

void HBaseTableWriter::DeleteGlobal(JNIEnv* env, jobject* global) {
  // A null field counts as released already, which lets AppendRowBatch and CleanUpJni call this
  // without knowing how far the writer got.
  if (*global == nullptr) return;
  env->DeleteGlobalRef(*global);
  *global = nullptr;
  --live_global_refs_;
}

Status HBaseTableWriter::Init(RuntimeState* state) {
  encoding_timer_ = runtime_profile_->AddCounter("EncodingTimer", TCounterType::TIME_NS);
  htable_put_timer_ = runtime_profile_->AddCounter("HTablePutTimer", TCounterType::TIME_NS);
  const std::vector<HBaseColumnDescriptor>& cols = table_desc_->cols();
  const int num_cols = static_cast<int>(cols.size());
  if (num_cols < 2) {
    return Status("HBase tables must contain at least one column in addition to the row key.");
  }
  // The columns and their encodings come from the catalog through the
  // plan: a plan that does not fit its table fails the query.
  if (static_cast<int>(output_exprs_.size()) != num_cols) {
    return Status(strings::Substitute(
        "The INSERT into HBase table $0 has $1 output expressions for $2 columns.",
        table_desc_->table_name(), output_exprs_.size(), num_cols));
  }
  for (int i = 0; i < num_cols; ++i) {
    const ColumnType& type = output_exprs_[i]->type();
    // Encode writes a binary cell as a fixed number of bytes taken from the type, so a type
    // without such a width has to be refused before any row is seen.
    if (cols[i].binary_encoded && !HBaseTableScanner::BinaryEncodable(type)) {
      return Status(strings::Substitute(
          "Binary-encoded HBase column $0:$1 has type $2; binary encoding is for types of 1, "
          "2, 4 or 8 bytes.", cols[i].family, cols[i].qualifier, type.DebugString()));
    }
  }
  RETURN_IF_ERROR(state->htable_factory()->GetTable(table_desc_->table_name(), &table_));

  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status(ERROR_NO_ENV);
  output_expr_byte_sizes_.clear();
  for (int i = 0; i < num_cols; ++i) {
    // Only binary cells are written by width (text ones by their text).
    output_expr_byte_sizes_.push_back(
        cols[i].binary_encoded ? output_exprs_[i]->type().GetByteSize() : 0);
  }
  // Both arrays leave out the row key: column i sits at index i - 1, the same numbering
  // AppendRowBatch writes with each cell. For a key and two columns they have length 2.
  for (jobject* arrays : {&cf_arrays_, &qual_arrays_}) {
    jobject local = env->NewObjectArray(num_cols - 1, byte_array_cl_, nullptr);
    RETURN_ERROR_IF_EXC(env);
    RETURN_IF_ERROR(MakeGlobal(env, local, arrays));
    for (int i = 1; i < num_cols; ++i) {
      const std::string& name = arrays == &cf_arrays_ ? cols[i].family : cols[i].qualifier;
      jbyteArray array;
      RETURN_IF_ERROR(CreateByteArray(env, name, &array));
      env->SetObjectArrayElement(static_cast<jobjectArray>(*arrays), i - 1, array);
      // Dropped inside the loop so that local references do not grow with the number of columns;
      // the outer array keeps the element alive.
      env->DeleteLocalRef(array);
      RETURN_ERROR_IF_EXC(env);
    }
  }
  return Status::OK;
}

Status HBaseTableWriter::CreateByteArray(JNIEnv* env, const std::string& s,
                                         jbyteArray* j_array) {
  return CreateByteArray(env, s.data(), static_cast<int>(s.size()), j_array);
}

// Copies 'len' bytes into a new Java array. On success the local reference belongs to the caller,
// who has to delete it.
Status HBaseTableWriter::CreateByteArray(JNIEnv* env, const void* data, int len,
                                         jbyteArray* j_array) {
  RETURN_IF_ERROR(CheckJavaArraySize(static_cast<uint64_t>(len)));
  *j_array = env->NewByteArray(len);
  RETURN_ERROR_IF_EXC(env);
  if (*j_array == nullptr) return Status("Couldn't construct java byte array");
  env->SetByteArrayRegion(*j_array, 0, len, reinterpret_cast<const jbyte*>(data));
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

void HBaseTableWriter::AppendInt(int32_t value) {
  packed_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The caller sorts out NULL first, since both branches use 'value'. A 4-byte integer 1, in memory
// 01 00 00 00 on a little-endian machine, becomes 00 00 00 01.
void HBaseTableWriter::Encode(int col, void* value, std::string* out) {
  if (table_desc_->cols()[col].binary_encoded) {
    const int size = output_expr_byte_sizes_[col];
    out->resize(size);
    BitUtil::ByteSwap(&(*out)[0], value, size);
  } else {
    out->clear();
    output_exprs_[col]->PrintValue(value, out);
  }
}

Status HBaseTableWriter::AppendRowBatch(RowBatch* batch) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status(ERROR_NO_ENV);
  const int num_rows = batch->num_rows();
  if (num_rows == 0) return Status::OK;
  const int num_cols = static_cast<int>(output_exprs_.size());
  int num_puts = 0;
  {
    ScopedTimer<MonotonicStopWatch> timer(encoding_timer_);
    // Per put: key length, key, cell count, and per cell its column (from
    // 0, the first non-key column), value length and value.
    packed_.clear();
    for (int i = 0; i < num_rows; ++i) {
      TupleRow* row = batch->GetRow(i);
      void* key = output_exprs_[0]->GetValue(row);
      // Fails before anything is sent, so the rows packed ahead of this one do not reach the table
      // either.
      if (key == nullptr) return Status("Cannot insert into HBase with a null row key.");
      const size_t put_start = packed_.size();
      Encode(0, key, &encoded_);
      AppendInt(static_cast<int32_t>(encoded_.size()));
      packed_.append(encoded_);
      // The cell count is known only after the columns were walked, so a zero holds its place. An
      // offset is remembered instead of a pointer because packed_ may move as it grows.
      const size_t count_pos = packed_.size();
      AppendInt(0);
      int32_t num_cells = 0;
      for (int j = 1; j < num_cols; ++j) {
        void* value = output_exprs_[j]->GetValue(row);
        if (value == nullptr) continue;
        Encode(j, value, &encoded_);
        AppendInt(j - 1);
        AppendInt(static_cast<int32_t>(encoded_.size()));
        packed_.append(encoded_);
        ++num_cells;
      }
      // A row of NULL values is no Put: HBase refuses a Put without cells,
      // and keeps no empty rows anyway.
      if (num_cells == 0) {
        packed_.resize(put_start);
        continue;
      }
      // Fills in the real count. A row with key "k1" and just the value "abc" in table column 2
      // takes 4 + 2 + 4 + 4 + 4 + 3 = 21 bytes, with cell count 1 and column number 1.
      memcpy(&packed_[count_pos], &num_cells, sizeof(num_cells));
      ++num_puts;
    }
    if (num_puts == 0) return Status::OK;
    // Tested at full width, since the cast to int below would cut a larger size.
    RETURN_IF_ERROR(CheckJavaArraySize(packed_.size()));
    jbyteArray packed;
    RETURN_IF_ERROR(CreateByteArray(env, packed_.data(), static_cast<int>(packed_.size()),
                                    &packed));
    // A list left by a batch that failed half-way was never sent: it goes.
    DeleteGlobal(env, &put_list_);
    // num_rows is an upper bound on the puts: of 10 rows, 3 of them without a non-NULL cell, 10 is
    // passed and 7 are packed.
    jobject list = env->CallStaticObjectMethod(batches_cl_, build_puts_id_, packed, num_rows,
                                               cf_arrays_, qual_arrays_);
    env->DeleteLocalRef(packed);
    RETURN_ERROR_IF_EXC(env);
    RETURN_IF_ERROR(MakeGlobal(env, list, &put_list_));
  }
  {
    ScopedTimer<MonotonicStopWatch> timer(htable_put_timer_);
    RETURN_IF_ERROR(table_->Put(put_list_));
  }
  DeleteGlobal(env, &put_list_);
  return Status::OK;
}

Status HBaseTableWriter::CleanUpJni() {
  JNIEnv* env = getJNIEnv();
  // Without a JNIEnv the fields and their count stay as they are, so the destructor can try again.
  if (env == nullptr) return Status(ERROR_NO_ENV);
  DeleteGlobal(env, &put_list_);
  RETURN_ERROR_IF_EXC(env);
  DeleteGlobal(env, &cf_arrays_);
  DeleteGlobal(env, &qual_arrays_);
  return Status::OK;
}

void HBaseTableWriter::Close(RuntimeState* state) {
  if (table_ != nullptr) {
    table_->Close(state);
    table_.reset();
  }
  Status status = CleanUpJni();
  if (!status.ok()) state->LogError("HBaseTableWriter::Close ran into an issue: " +
                                    status.GetErrorMsg());
}

}  // namespace orvex
