// Copyright (c) the Orvex developers.

#include "exec/hbase-table-scanner.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "exec/hbase-scan-node.h"
#include "exec/text-converter.h"
#include "runtime/descriptors.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-table.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple.h"
#include "util/bit-util.h"
#include "util/jni-util.h"
#include "util/stopwatch.h"

// The scanner's constructor applies this cap to the query option alone, and a value of 0 or less
// turns it off. Without a query option the plan's suggestion or 1024 is used, whatever the flag
// says.
DEFINE_int32(hbase_max_caching, 100000,
             "Upper bound of the rows per fetch of an HBase scan (the hbase_caching query "
             "option is capped to it): every fetched row is held in the JVM at once.");

namespace orvex {

// Init fills these members and the scanners share them. The classes are held as global references,
// which keeps them loaded; the method ids further down are valid only as long as their class is.
jclass HBaseTableScanner::scan_cl_ = nullptr;
jclass HBaseTableScanner::resultscanner_cl_ = nullptr;
jclass HBaseTableScanner::result_cl_ = nullptr;
jclass HBaseTableScanner::hconstants_cl_ = nullptr;
jclass HBaseTableScanner::filter_list_cl_ = nullptr;
jclass HBaseTableScanner::filter_list_op_cl_ = nullptr;
jclass HBaseTableScanner::single_column_value_filter_cl_ = nullptr;
jclass HBaseTableScanner::compare_op_cl_ = nullptr;
jclass HBaseTableScanner::scanner_timeout_ex_cl_ = nullptr;
jclass HBaseTableScanner::cell_cl_ = nullptr;
jmethodID HBaseTableScanner::scan_ctor_ = nullptr;
jmethodID HBaseTableScanner::scan_set_max_versions_id_ = nullptr;
jmethodID HBaseTableScanner::scan_set_caching_id_ = nullptr;
jmethodID HBaseTableScanner::scan_set_cache_blocks_id_ = nullptr;
jmethodID HBaseTableScanner::scan_add_column_id_ = nullptr;
jmethodID HBaseTableScanner::scan_set_filter_id_ = nullptr;
jmethodID HBaseTableScanner::scan_set_start_row_id_ = nullptr;
jmethodID HBaseTableScanner::scan_set_stop_row_id_ = nullptr;
jmethodID HBaseTableScanner::resultscanner_next_id_ = nullptr;
jmethodID HBaseTableScanner::resultscanner_close_id_ = nullptr;
// Holds rawCells() or, with an older client, raw(). Both take no argument and return an array of
// cells, so FetchRowByCells need not tell them apart.
jmethodID HBaseTableScanner::result_raw_cells_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_row_array_ = nullptr;
jmethodID HBaseTableScanner::cell_get_family_array_ = nullptr;
jmethodID HBaseTableScanner::cell_get_qualifier_array_ = nullptr;
jmethodID HBaseTableScanner::cell_get_value_array_ = nullptr;
jmethodID HBaseTableScanner::cell_get_family_offset_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_family_length_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_qualifier_offset_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_qualifier_length_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_row_offset_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_row_length_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_value_offset_id_ = nullptr;
jmethodID HBaseTableScanner::cell_get_value_length_id_ = nullptr;
// HBase's own empty row, which CreateByteArray hands out for an empty key. It is a shared global
// reference and must not be deleted as if it were a local one.
jobject HBaseTableScanner::empty_row_ = nullptr;
jmethodID HBaseTableScanner::filter_list_ctor_ = nullptr;
jmethodID HBaseTableScanner::filter_list_add_filter_id_ = nullptr;
jobject HBaseTableScanner::must_pass_all_op_ = nullptr;
jmethodID HBaseTableScanner::single_column_value_filter_ctor_ = nullptr;
// The array of CompareOp constants. Java's values() returns them in ordinal order, so a filter's
// op_ordinal is used directly as the index.
jobject HBaseTableScanner::compare_ops_ = nullptr;
// Stays null when the batch reader cannot be used; StartScan tests it to choose between batches
// and reading by cells.
jclass HBaseTableScanner::row_batches_cl_ = nullptr;
jmethodID HBaseTableScanner::next_rows_id_ = nullptr;
bool HBaseTableScanner::read_by_cells_for_testing_ = false;

namespace {

// A method id, or the error of the Java exception its look-up raised.
Status GetMethod(JNIEnv* env, jclass cl, const char* name, const char* signature,
                 jmethodID* id) {
  *id = env->GetMethodID(cl, name, signature);
  // GetMethodID raises a Java exception for a name or signature that the class lacks, so a client
  // with a different interface fails in Init and not in the middle of a scan.
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// The value of a static object field as a process-wide global reference.
Status GetStaticObject(JNIEnv* env, jclass cl, const char* name, const char* signature,
                       jobject* global) {
  // The frame drops the local reference on return; the global one made from it lives on.
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jfieldID field = env->GetStaticFieldID(cl, name, signature);
  RETURN_ERROR_IF_EXC(env);
  jobject local = env->GetStaticObjectField(cl, field);
  RETURN_ERROR_IF_EXC(env);
  return JniUtil::LocalToGlobalRef(env, local, global);
}

// Shared by the scanners of the process, so that the cap is logged once and not for each scan.
std::atomic<bool> caching_cap_logged{false};

// A batch of rows stops at this many rows or once it holds this many bytes
// (at least one row): the batch lives in the cell pool until the next one.
constexpr int MAX_BATCH_ROWS = 1024;
constexpr int MAX_BATCH_BYTES = 4 * 1024 * 1024;
// The packed cells of a row that lie outside their arrays.
constexpr int32_t BAD_ROW = -1;

// Copies instead of casting the pointer: the numbers of a packed batch follow strings of varying
// length and may start at an unaligned address. The bytes are taken in the machine's own order, so
// the batch must be packed in that order.
int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

void HBaseTableScanner::ScanRange::DebugString(int indentation_level,
                                               std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ');
  // An empty bound stands for an open end and is left out of the text.
  if (!start_key_.empty()) *out << " start_key=" << start_key_;
  if (!stop_key_.empty()) *out << " stop_key=" << stop_key_;
}

// Needs a node that already has its memory tracker and runtime profile. For the rows per fetch a
// positive query option wins, cut to the flag: 500000 becomes 100000 under the flag's default.
// Otherwise a suggestion from 1 to 1023 is taken as it is, while 0 or 5000 gives 1024.
HBaseTableScanner::HBaseTableScanner(HBaseScanNode* scan_node,
                                     HBaseTableFactory* htable_factory, RuntimeState* state)
  : scan_node_(scan_node),
    state_(state),
    htable_factory_(htable_factory),
    cell_pool_(new MemPool(scan_node->mem_tracker())),
    setup_timer_(scan_node->runtime_profile()->AddCounter("HBaseTableScanner.ScanSetup",
                                                          TCounterType::TIME_NS)) {
  const TQueryOptions& options = state->query_options();
  if (options.__isset.hbase_caching && options.hbase_caching > 0) {
    caching_ = options.hbase_caching;
    if (caching_ > FLAGS_hbase_max_caching && FLAGS_hbase_max_caching > 0) {
      // exchange returns the previous value, so of several threads arriving together just one
      // finds false and logs.
      if (!caching_cap_logged.exchange(true)) {
        LOG(INFO) << "hbase_caching " << caching_ << " is capped to --hbase_max_caching="
                  << FLAGS_hbase_max_caching << " rows per fetch";
      }
      caching_ = FLAGS_hbase_max_caching;
    }
  } else {
    int suggested = scan_node->suggested_max_caching();
    caching_ = suggested > 0 && suggested < 1024 ? suggested : 1024;
  }
  // Off unless the query turns it on; with it on, HBase puts the blocks it scans into the region
  // servers' block cache.
  cache_blocks_ = options.__isset.hbase_cache_blocks && options.hbase_cache_blocks;
}

HBaseTableScanner::~HBaseTableScanner() {
  // The node closes its scanner, but a Close on a thread the JVM would not
  // take released nothing Java-side: that happens here when it can.
  if (resultscanner_ == nullptr && scan_ == nullptr && pending_throwable_ == nullptr &&
      table_ == nullptr) {
    return;
  }
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return;
  // Close passes state_ on to the table. The RuntimeState may be gone by the time of the
  // destructor, so the table is given null in its place.
  state_ = nullptr;
  Close(env);
}

// Resolves the Java classes, methods and constants into the static members. It must succeed before
// a scan starts, because the scan code uses the ids without testing them. Apart from the optional
// Cell interface and batch reader, a missing class or method ends it with an error.
Status HBaseTableScanner::Init() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  RETURN_IF_ERROR(
      JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/client/Scan", &scan_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/client/ResultScanner",
                                             &resultscanner_cl_));
  RETURN_IF_ERROR(
      JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/client/Result", &result_cl_));
  RETURN_IF_ERROR(
      JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/HConstants", &hconstants_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/filter/FilterList",
                                             &filter_list_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(
      env, "org/apache/hadoop/hbase/filter/FilterList$Operator", &filter_list_op_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(
      env, "org/apache/hadoop/hbase/filter/SingleColumnValueFilter",
      &single_column_value_filter_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(
      env, "org/apache/hadoop/hbase/filter/CompareFilter$CompareOp", &compare_op_cl_));
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(
      env, "org/apache/hadoop/hbase/client/ScannerTimeoutException", &scanner_timeout_ex_cl_));

  // The Cell interface tells the two generations of clients apart. Without it a cell is a
  // KeyValue, whose offset and length getters have the same names and types, so the branches below
  // differ only in the method that lists the cells and in the array getters.
  const bool has_cell = JniUtil::ClassExists(env, "org/apache/hadoop/hbase/Cell");
  if (has_cell) {
    LOG(INFO) << "Detected HBase version >= 0.95.2";
    RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/Cell", &cell_cl_));
  } else {
    LOG(INFO) << "Detected HBase version < 0.95.2";
    RETURN_IF_ERROR(
        JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/KeyValue", &cell_cl_));
  }

  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "<init>", "()V", &scan_ctor_));
  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "setMaxVersions",
                            "(I)Lorg/apache/hadoop/hbase/client/Scan;",
                            &scan_set_max_versions_id_));
  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "setCaching", "(I)V", &scan_set_caching_id_));
  RETURN_IF_ERROR(
      GetMethod(env, scan_cl_, "setCacheBlocks", "(Z)V", &scan_set_cache_blocks_id_));
  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "addColumn",
                            "([B[B)Lorg/apache/hadoop/hbase/client/Scan;",
                            &scan_add_column_id_));
  RETURN_IF_ERROR(GetMethod(
      env, scan_cl_, "setFilter",
      "(Lorg/apache/hadoop/hbase/filter/Filter;)Lorg/apache/hadoop/hbase/client/Scan;",
      &scan_set_filter_id_));
  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "setStartRow",
                            "([B)Lorg/apache/hadoop/hbase/client/Scan;",
                            &scan_set_start_row_id_));
  RETURN_IF_ERROR(GetMethod(env, scan_cl_, "setStopRow",
                            "([B)Lorg/apache/hadoop/hbase/client/Scan;",
                            &scan_set_stop_row_id_));
  RETURN_IF_ERROR(GetMethod(env, resultscanner_cl_, "next",
                            "()Lorg/apache/hadoop/hbase/client/Result;",
                            &resultscanner_next_id_));
  RETURN_IF_ERROR(GetMethod(env, resultscanner_cl_, "close", "()V", &resultscanner_close_id_));
  if (has_cell) {
    RETURN_IF_ERROR(GetMethod(env, result_cl_, "rawCells", "()[Lorg/apache/hadoop/hbase/Cell;",
                              &result_raw_cells_id_));
    RETURN_IF_ERROR(GetMethod(env, cell_cl_, "getRowArray", "()[B", &cell_get_row_array_));
    RETURN_IF_ERROR(
        GetMethod(env, cell_cl_, "getFamilyArray", "()[B", &cell_get_family_array_));
    RETURN_IF_ERROR(
        GetMethod(env, cell_cl_, "getQualifierArray", "()[B", &cell_get_qualifier_array_));
    RETURN_IF_ERROR(GetMethod(env, cell_cl_, "getValueArray", "()[B", &cell_get_value_array_));
  } else {
    RETURN_IF_ERROR(GetMethod(env, result_cl_, "raw", "()[Lorg/apache/hadoop/hbase/KeyValue;",
                              &result_raw_cells_id_));
    // One array holds every part of an older client's cell.
    RETURN_IF_ERROR(GetMethod(env, cell_cl_, "getBuffer", "()[B", &cell_get_row_array_));
    cell_get_family_array_ = cell_get_row_array_;
    cell_get_qualifier_array_ = cell_get_row_array_;
    cell_get_value_array_ = cell_get_row_array_;
  }
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getFamilyOffset", "()I", &cell_get_family_offset_id_));
  // The return type is part of a JNI signature: a byte here, a short for the row length, an int
  // for the other lengths. ReadCellPart has to call each getter with the Call method of the same
  // type.
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getFamilyLength", "()B", &cell_get_family_length_id_));
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getQualifierOffset", "()I", &cell_get_qualifier_offset_id_));
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getQualifierLength", "()I", &cell_get_qualifier_length_id_));
  RETURN_IF_ERROR(GetMethod(env, cell_cl_, "getRowOffset", "()I", &cell_get_row_offset_id_));
  RETURN_IF_ERROR(GetMethod(env, cell_cl_, "getRowLength", "()S", &cell_get_row_length_id_));
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getValueOffset", "()I", &cell_get_value_offset_id_));
  RETURN_IF_ERROR(
      GetMethod(env, cell_cl_, "getValueLength", "()I", &cell_get_value_length_id_));

  RETURN_IF_ERROR(GetStaticObject(env, hconstants_cl_, "EMPTY_START_ROW", "[B", &empty_row_));
  RETURN_IF_ERROR(GetMethod(env, filter_list_cl_, "<init>",
                            "(Lorg/apache/hadoop/hbase/filter/FilterList$Operator;)V",
                            &filter_list_ctor_));
  RETURN_IF_ERROR(GetMethod(env, filter_list_cl_, "addFilter",
                            "(Lorg/apache/hadoop/hbase/filter/Filter;)V",
                            &filter_list_add_filter_id_));
  RETURN_IF_ERROR(GetStaticObject(env, filter_list_op_cl_, "MUST_PASS_ALL",
                                  "Lorg/apache/hadoop/hbase/filter/FilterList$Operator;",
                                  &must_pass_all_op_));
  RETURN_IF_ERROR(GetMethod(
      env, single_column_value_filter_cl_, "<init>",
      "([B[BLorg/apache/hadoop/hbase/filter/CompareFilter$CompareOp;[B)V",
      &single_column_value_filter_ctor_));

  // Frees the local reference to the enum's array on return; compare_ops_ keeps a global one.
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jmethodID values = env->GetStaticMethodID(
      compare_op_cl_, "values", "()[Lorg/apache/hadoop/hbase/filter/CompareFilter$CompareOp;");
  RETURN_ERROR_IF_EXC(env);
  jobject ops = env->CallStaticObjectMethod(compare_op_cl_, values);
  RETURN_ERROR_IF_EXC(env);
  RETURN_IF_ERROR(JniUtil::LocalToGlobalRef(env, ops, &compare_ops_));

  // The batch reader needs the Cell interface; without it (or without the
  // engine's Java side) rows are read a cell part at a time.
  const char* batches = "com/halvane/orvex/hbase/HBaseRowBatches";
  // A missing Java class is no error here: the scan works without it, at the price of more JNI
  // calls per row.
  if (has_cell && JniUtil::ClassExists(env, batches)) {
    RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, batches, &row_batches_cl_));
    next_rows_id_ = env->GetStaticMethodID(
        row_batches_cl_, "nextRows",
        "(Lorg/apache/hadoop/hbase/client/ResultScanner;II)[Ljava/lang/Object;");
    RETURN_ERROR_IF_EXC(env);
  } else {
    LOG(INFO) << "HBase rows are read a cell at a time";
    row_batches_cl_ = nullptr;
    next_rows_id_ = nullptr;
  }
  return Status::OK;
}

// Returns whether an exception was pending and tells its kind in *is_timeout. The exception is
// pending again on return, so the caller has to clear it or have its text read before it goes on
// with other JNI calls.
bool HBaseTableScanner::TakePendingTimeout(JNIEnv* env, bool* is_timeout) {
  *is_timeout = false;
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) return false;
  // No JNI call but a few may run while an exception is pending: it is
  // cleared for the test and raised again for its text to be read.
  env->ExceptionClear();
  *is_timeout = env->IsInstanceOf(pending, scanner_timeout_ex_cl_);
  env->Throw(pending);
  env->DeleteLocalRef(pending);
  return true;
}

// Releases the old reference before taking the new one, and keeps live_global_refs_ equal to the
// number the scanner holds in its members. A null local just releases. NewGlobalRef returns null
// when memory runs out; *ref is then null and is not counted.
void HBaseTableScanner::ReplaceGlobalRef(JNIEnv* env, jobject local, jobject* ref) {
  if (*ref != nullptr) {
    env->DeleteGlobalRef(*ref);
    *ref = nullptr;
    --live_global_refs_;
  }
  if (local == nullptr) return;
  *ref = env->NewGlobalRef(local);
  if (*ref != nullptr) ++live_global_refs_;
}

// The result is a new local reference or, for an empty key, the shared global empty_row_. Callers
// therefore must not pass it to DeleteLocalRef; they run inside a JniLocalFrame that frees the
// local ones.
Status HBaseTableScanner::CreateByteArray(JNIEnv* env, const std::string& key,
                                          jbyteArray* array) {
  if (key.empty()) {
    *array = static_cast<jbyteArray>(empty_row_);
    return Status::OK;
  }
  *array = env->NewByteArray(static_cast<jsize>(key.size()));
  if (*array == nullptr) {
    // The pending OutOfMemoryError is replaced by the message of the key.
    env->ExceptionClear();
    return Status("Couldn't construct java byte array for key " + key);
  }
  env->SetByteArrayRegion(*array, 0, static_cast<jsize>(key.size()),
                          reinterpret_cast<const jbyte*>(key.data()));
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// Sets up the table and the Scan object once, then opens the first range; Next opens the others as
// the ranges before them end. scan_ranges is kept by pointer and must outlive the scan, because
// Next and the time-out handling go back to it.
Status HBaseTableScanner::StartScan(JNIEnv* env, const TupleDescriptor* tuple_desc,
                                    const std::vector<ScanRange>& scan_ranges,
                                    const std::vector<THBaseFilter>& filters) {
  DCHECK(!scan_ranges.empty());
  if (scan_ranges.empty()) return Status("An HBase scan needs at least one key range.");
  RETURN_IF_ERROR(ScanSetup(env, tuple_desc, filters));
  scan_range_vector_ = &scan_ranges;
  current_range_ = 0;
  // Chosen once for the whole scan. A switch in the middle would lose the rows of a batch that had
  // been fetched but not handed out.
  use_batches_ = row_batches_cl_ != nullptr && !read_by_cells_for_testing_;
  row_in_current_range_ = false;
  DCHECK(resultscanner_ == nullptr);
  return InitScanRange(env, scan_ranges[0]);
}

// HBase limits a scan to the added columns once there is at least one, and returns whole rows if
// there is none; Next allows for the second case.
Status HBaseTableScanner::AddColumn(JNIEnv* env, const std::string& family,
                                    const std::string& qualifier) {
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jbyteArray family_array;
  jbyteArray qualifier_array;
  RETURN_IF_ERROR(CreateByteArray(env, family, &family_array));
  RETURN_IF_ERROR(CreateByteArray(env, qualifier, &qualifier_array));
  env->CallObjectMethod(scan_, scan_add_column_id_, family_array, qualifier_array);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// Configures scan_ with what the ranges share: columns, fetch size and filters. The row bounds
// come later from InitScanRange, which uses the same object for each range. The counts made here,
// requested_cells_ and filter_only_columns_, let Next judge a row by its number of cells.
Status HBaseTableScanner::ScanSetup(JNIEnv* env, const TupleDescriptor* tuple_desc,
                                    const std::vector<THBaseFilter>& filters) {
  ScopedTimer<MonotonicStopWatch> timer(setup_timer_);
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  const HBaseTableDescriptor* table =
      static_cast<const HBaseTableDescriptor*>(tuple_desc->table_desc());
  RETURN_IF_ERROR(htable_factory_->GetTable(table->table_name(), &table_));

  DCHECK(scan_ == nullptr);
  jobject scan = env->NewObject(scan_cl_, scan_ctor_);
  RETURN_ERROR_IF_EXC(env);
  ReplaceGlobalRef(env, scan, &scan_);
  if (scan_ == nullptr) return Status("couldn't make a global reference to the HBase scan");
  // One version per column means at most one cell for each requested column, which the cell counts
  // in Next rest on. The setter returns the Scan as a new local reference, which is deleted at
  // once.
  env->DeleteLocalRef(env->CallObjectMethod(scan_, scan_set_max_versions_id_, 1));
  RETURN_ERROR_IF_EXC(env);
  env->CallVoidMethod(scan_, scan_set_caching_id_, caching_);
  RETURN_ERROR_IF_EXC(env);
  env->CallVoidMethod(scan_, scan_set_cache_blocks_id_, cache_blocks_);
  RETURN_ERROR_IF_EXC(env);

  const std::vector<HBaseColumnDescriptor>& cols = table->cols();
  requested_cells_ = 0;
  for (const SlotDescriptor* slot : tuple_desc->slots()) {
    if (!slot->is_materialized()) continue;
    const HBaseColumnDescriptor& col = cols[slot->col_pos()];
    // The row key comes with every cell; it is no column of the scan.
    if (col.qualifier.empty()) continue;
    RETURN_IF_ERROR(AddColumn(env, col.family, col.qualifier));
    ++requested_cells_;
  }

  filter_only_columns_ = 0;
  // A filter sees only the cells that the scan fetches, so its column has to be added even if no
  // slot reads it. Such columns are counted apart because their cells appear in the row and must
  // be passed over. Slots on f:a and f:c with a filter on f:b give requested_cells_ 2 and
  // filter_only_columns_ 1.
  for (const THBaseFilter& filter : filters) {
    bool materialized = false;
    for (const SlotDescriptor* slot : tuple_desc->slots()) {
      if (!slot->is_materialized()) continue;
      const HBaseColumnDescriptor& col = cols[slot->col_pos()];
      if (col.family == filter.family && col.qualifier == filter.qualifier) {
        materialized = true;
        break;
      }
    }
    if (materialized) continue;
    RETURN_IF_ERROR(AddColumn(env, filter.family, filter.qualifier));
    ++filter_only_columns_;
  }

  if (!filters.empty()) {
    // MUST_PASS_ALL joins the filters with AND, so a row has to pass each of them to be returned.
    jobject filter_list = env->NewObject(filter_list_cl_, filter_list_ctor_, must_pass_all_op_);
    RETURN_ERROR_IF_EXC(env);
    for (const THBaseFilter& filter : filters) {
      // One frame per filter, so that a long list does not pile up local references until the
      // method returns.
      JniLocalFrame filter_frame;
      RETURN_IF_ERROR(filter_frame.push(env));
      // An op_ordinal outside the enum raises an ArrayIndexOutOfBoundsException, which the check
      // below turns into an error.
      jobject op = env->GetObjectArrayElement(static_cast<jobjectArray>(compare_ops_),
                                              filter.op_ordinal);
      RETURN_ERROR_IF_EXC(env);
      jbyteArray family;
      jbyteArray qualifier;
      jbyteArray constant;
      RETURN_IF_ERROR(CreateByteArray(env, filter.family, &family));
      RETURN_IF_ERROR(CreateByteArray(env, filter.qualifier, &qualifier));
      RETURN_IF_ERROR(CreateByteArray(env, filter.filter_constant, &constant));
      jobject scv_filter = env->NewObject(single_column_value_filter_cl_,
                                          single_column_value_filter_ctor_, family, qualifier,
                                          op, constant);
      RETURN_ERROR_IF_EXC(env);
      env->CallVoidMethod(filter_list, filter_list_add_filter_id_, scv_filter);
      RETURN_ERROR_IF_EXC(env);
    }
    env->DeleteLocalRef(env->CallObjectMethod(scan_, scan_set_filter_id_, filter_list));
    RETURN_ERROR_IF_EXC(env);
  }
  return Status::OK;
}

// The frame lasts until the other overload has set the bounds, and then drops the local references
// to the key arrays; on the Java side the Scan object still holds them.
Status HBaseTableScanner::InitScanRange(JNIEnv* env, const ScanRange& scan_range) {
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jbyteArray start;
  jbyteArray stop;
  RETURN_IF_ERROR(CreateByteArray(env, scan_range.start_key(), &start));
  RETURN_IF_ERROR(CreateByteArray(env, scan_range.stop_key(), &stop));
  return InitScanRange(env, start, stop);
}

// Opens a scanner for the rows from start up to but not including stop, in place of the one
// before. It serves the first range, each later one and the restart after a time-out, so it begins
// by discarding what belonged to the old scanner: unread rows, the mark of the range's end and an
// exception kept for later.
Status HBaseTableScanner::InitScanRange(JNIEnv* env, jbyteArray start, jbyteArray stop) {
  // Rows of the closed scanner not handed out yet come again from the new one.
  batch_rows_left_ = 0;
  batch_range_end_ = false;
  ReplaceGlobalRef(env, nullptr, &pending_throwable_);
  env->DeleteLocalRef(env->CallObjectMethod(scan_, scan_set_start_row_id_, start));
  RETURN_ERROR_IF_EXC(env);
  env->DeleteLocalRef(env->CallObjectMethod(scan_, scan_set_stop_row_id_, stop));
  RETURN_ERROR_IF_EXC(env);
  if (resultscanner_ != nullptr) {
    env->CallVoidMethod(resultscanner_, resultscanner_close_id_);
    // The reference goes whether or not close() failed.
    jthrowable pending = env->ExceptionOccurred();
    // The exception is set aside until the reference is released, then raised again so that its
    // text becomes the returned error. A failed close ends the scan here, whereas Close only logs
    // it.
    if (pending != nullptr) env->ExceptionClear();
    ReplaceGlobalRef(env, nullptr, &resultscanner_);
    if (pending != nullptr) {
      env->Throw(pending);
      env->DeleteLocalRef(pending);
      RETURN_ERROR_IF_EXC(env);
    }
  }
  jobject scanner = nullptr;
  RETURN_IF_ERROR(table_->GetResultScanner(scan_, &scanner));
  ReplaceGlobalRef(env, scanner, &resultscanner_);
  env->DeleteLocalRef(scanner);
  if (resultscanner_ == nullptr) return Status("couldn't make a global reference to a scanner");
  return Status::OK;
}

// Called after a fetch, whether or not it raised an exception. Without one it returns OK and
// *timeout is false. A time-out opens the current range again and sets *timeout to true, after
// which the caller must repeat its fetch. Another exception becomes the returned error.
Status HBaseTableScanner::HandleResultScannerTimeout(JNIEnv* env, bool* timeout) {
  *timeout = false;
  // The throwable is taken before its text is read, which clears it.
  bool is_timeout;
  if (!TakePendingTimeout(env, &is_timeout)) return Status::OK;
  Status status = JniUtil::GetJniExceptionMsg(env, false);
  if (!is_timeout) return status;
  *timeout = true;
  VLOG(1) << "HBase scanner timed out, re-opening the current range: " << status.GetErrorMsg();
  const ScanRange& range = (*scan_range_vector_)[current_range_];
  // Without a row from this range, row_key_ would belong to an earlier range or to nothing, so the
  // range starts over from its own start key.
  if (!row_in_current_range_) return InitScanRange(env, range);
  // The next possible key after the last row returned (its key + "\x00"):
  // that row and every one before it are already with the node, consumed
  // or not; rows of a batch not handed out yet come again from there.
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  // After the key "ab" the restart key is "ab" plus a zero byte, the smallest key above "ab" in
  // HBase's byte order: "ab" is not read twice and no later row is missed. row_key_ still has to
  // be readable here, which is why both ways of reading clear the cell pool only after a fetch
  // that raised no exception.
  std::string restart(reinterpret_cast<const char*>(row_key_), row_key_length_);
  restart.push_back('\0');
  jbyteArray start;
  jbyteArray stop;
  RETURN_IF_ERROR(CreateByteArray(env, restart, &start));
  RETURN_IF_ERROR(CreateByteArray(env, range.stop_key(), &stop));
  return InitScanRange(env, start, stop);
}

// Moves to the next row, opening further ranges as needed, and puts the cell position back to the
// start for GetValue. Pointers handed out for the previous row must not be used after this call,
// which may clear the pool they point into. Once the last range has ended, the status is OK and
// *has_next is false.
Status HBaseTableScanner::Next(JNIEnv* env, bool* has_next) {
  *has_next = false;
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  {
    ScopedTimer<MonotonicStopWatch> timer(scan_node_->read_timer());
    while (true) {
      DCHECK(resultscanner_ != nullptr);
      if (resultscanner_ == nullptr) return Status("HBase scan not started");
      bool got_row;
      RETURN_IF_ERROR(NextRow(env, &got_row));
      if (got_row) break;
      // A range without rows is simply passed over: the loop opens the one after it and asks
      // again.
      if (current_range_ + 1 >= static_cast<int>(scan_range_vector_->size())) return Status::OK;
      ++current_range_;
      row_in_current_range_ = false;
      RETURN_IF_ERROR(InitScanRange(env, (*scan_range_vector_)[current_range_]));
    }
  }
  cell_index_ = 0;
  compared_cell_index_ = -1;
  // HBase returns no empty row; a client that did would have no key to give.
  if (num_cells_ == 0) return Status("HBase returned a row without cells.");
  const int added = requested_cells_ + filter_only_columns_;
  // If no column was added, HBase sends whole rows and their number of cells has no bound to
  // check. Otherwise an added column gives at most one cell, so 2 requested columns and 1
  // filter-only column allow up to 3.
  if (num_cells_ > added && added != 0) return Status("Encountered more cells than expected.");
  // When the count matches and there is no filter-only column, each requested column is present
  // and in order, so GetCurrentValue can do without comparing names. With a filter-only column the
  // count proves nothing: 2 cells for 2 requested columns could be one of them and the filter's.
  cells_complete_ = num_cells_ == requested_cells_ && filter_only_columns_ == 0;
  row_in_current_range_ = true;
  *has_next = true;
  return Status::OK;
}

// Takes one row from the batch, fetching a new batch when it is used up, or reads one row by its
// cells. An OK status with *got_row false means that the current range has ended.
Status HBaseTableScanner::NextRow(JNIEnv* env, bool* got_row) {
  *got_row = false;
  if (!use_batches_) return FetchRowByCells(env, got_row);
  if (batch_rows_left_ == 0) {
    // The last batch announced that the range ended with it, so another call into Java is spared.
    // A kept exception goes first, as it has to surface once the rows before it are handed out.
    if (pending_throwable_ == nullptr && batch_range_end_) {
      batch_range_end_ = false;
      return Status::OK;
    }
    RETURN_IF_ERROR(RefillBatch(env));
    if (batch_rows_left_ == 0) {
      batch_range_end_ = false;
      return Status::OK;
    }
  }
  RETURN_IF_ERROR(ParseBatchRow());
  *got_row = true;
  return Status::OK;
}

// Raises the exception kept from the last batch or fetches a new one; after either, an exception
// may be pending for HandleResultScannerTimeout to sort out. A time-out leaves the range open
// again and earns one more fetch. An exception from that second fetch is returned as an error,
// even if it is another time-out.
Status HBaseTableScanner::RefillBatch(JNIEnv* env) {
  if (pending_throwable_ != nullptr) {
    // Where a next() at a time would have met it: after the rows before it.
    jobject thrown = env->NewLocalRef(pending_throwable_);
    ReplaceGlobalRef(env, nullptr, &pending_throwable_);
    env->Throw(static_cast<jthrowable>(thrown));
    env->DeleteLocalRef(thrown);
  } else {
    RETURN_IF_ERROR(CallNextRows(env));
  }
  bool timeout;
  RETURN_IF_ERROR(HandleResultScannerTimeout(env, &timeout));
  if (timeout) {
    RETURN_IF_ERROR(CallNextRows(env));
    RETURN_ERROR_IF_EXC(env);
  }
  return Status::OK;
}

// Fetches one batch and reads its header. The Java method returns an array of two: the packed
// bytes, and either null or the exception that cut the batch short. The bytes begin with the
// number of rows and a flag for the end of the range, 4 bytes each; the rows that ParseBatchRow
// reads follow.
Status HBaseTableScanner::CallNextRows(JNIEnv* env) {
  // A caching_ of 100 gives batches of up to 100 rows, and one of 5000 gives batches of up to
  // 1024.
  const int max_rows = std::max(1, std::min(caching_, MAX_BATCH_ROWS));
  jobject result = env->CallStaticObjectMethod(row_batches_cl_, next_rows_id_, resultscanner_,
                                               max_rows, MAX_BATCH_BYTES);
  // The caller tells a time-out from other exceptions.
  if (env->ExceptionCheck()) return Status::OK;
  if (result == nullptr) return Status("HBase returned a malformed row batch");
  jbyteArray packed =
      static_cast<jbyteArray>(env->GetObjectArrayElement(static_cast<jobjectArray>(result), 0));
  RETURN_ERROR_IF_EXC(env);
  jobject thrown = env->GetObjectArrayElement(static_cast<jobjectArray>(result), 1);
  RETURN_ERROR_IF_EXC(env);
  env->DeleteLocalRef(result);
  const jsize length = packed == nullptr ? 0 : env->GetArrayLength(packed);
  // The header takes 8 bytes, so less than that, or no array at all, cannot be read as a batch.
  if (length < 8) {
    env->DeleteLocalRef(packed);
    env->DeleteLocalRef(thrown);
    return Status("HBase returned a malformed row batch");
  }
  // The previous batch's bytes go: the node has copied what it keeps.
  cell_pool_->Clear();
  // The current row pointed into the pool that was just cleared, so GetValue and GetRowKey have to
  // refuse until a new row is in place.
  has_row_ = false;
  uint8_t* copy = cell_pool_->TryAllocate(length);
  if (copy == nullptr) {
    env->DeleteLocalRef(packed);
    env->DeleteLocalRef(thrown);
    return Status(StatusCode::MEM_LIMIT_EXCEEDED, "Memory limit exceeded by an HBase row batch");
  }
  env->GetByteArrayRegion(packed, 0, length, reinterpret_cast<jbyte*>(copy));
  env->DeleteLocalRef(packed);
  if (thrown != nullptr) {
    // Needs a global reference because the local frame of Next ends long before the batch is used
    // up. The rows ahead of the exception are handed out first, and RefillBatch raises it after
    // them.
    ReplaceGlobalRef(env, thrown, &pending_throwable_);
    env->DeleteLocalRef(thrown);
  }
  RETURN_ERROR_IF_EXC(env);
  const int32_t rows = ReadInt32(copy);
  if (rows < 0) return Status("HBase returned a malformed row batch");
  batch_rows_left_ = rows;
  batch_range_end_ = ReadInt32(copy + 4) != 0;
  batch_pos_ = copy + 8;
  batch_limit_ = copy + length;
  return Status::OK;
}

// Makes the next packed row the current one without copying it: row_key_ and the cells point into
// the batch. A row is its cell count and key length, the key, then for each cell three lengths
// followed by family, qualifier and value. The key "r1" with one cell f:q = "abc" takes 8 + 2 + 12
// + 1 + 1 + 3 = 27 bytes.
Status HBaseTableScanner::ParseBatchRow() {
  const Status malformed("HBase returned a malformed row batch");
  const uint8_t* p = batch_pos_;
  // Every length is checked against what is left of the batch.
  auto take = [&](int64_t bytes) {
    // Compares with the bytes that are left instead of advancing the pointer first, which could
    // carry it beyond the buffer.
    if (bytes < 0 || bytes > batch_limit_ - p) return false;
    p += bytes;
    return true;
  };
  if (batch_limit_ - p < 8) return malformed;
  const int32_t num_cells = ReadInt32(p);
  const int32_t key_length = ReadInt32(p + 4);
  p += 8;
  --batch_rows_left_;
  // A row marked this way consists of its 8-byte header alone, so the position moves by that much
  // and no cells are looked for.
  if (num_cells == BAD_ROW) {
    batch_pos_ = p;
    return Status("HBase returned a cell whose part lies outside its array");
  }
  if (num_cells < 0) return malformed;
  row_key_ = const_cast<uint8_t*>(p);
  row_key_length_ = key_length;
  if (!take(key_length)) return malformed;
  row_cells_.resize(num_cells);
  for (CellView& cell : row_cells_) {
    if (batch_limit_ - p < 12) return malformed;
    cell.family_length = ReadInt32(p);
    cell.qualifier_length = ReadInt32(p + 4);
    cell.value_length = ReadInt32(p + 8);
    p += 12;
    cell.family = const_cast<uint8_t*>(p);
    if (!take(cell.family_length)) return malformed;
    cell.qualifier = const_cast<uint8_t*>(p);
    if (!take(cell.qualifier_length)) return malformed;
    cell.value = const_cast<uint8_t*>(p);
    if (!take(cell.value_length)) return malformed;
  }
  batch_pos_ = p;
  num_cells_ = num_cells;
  has_row_ = true;
  return Status::OK;
}

// Reads one row with a next() of its own and several JNI calls for each part of a cell. The parts
// are copied into the cell pool and described in row_cells_, so GetValue and GetRowKey work on the
// row just as on one from a batch.
Status HBaseTableScanner::FetchRowByCells(JNIEnv* env, bool* got_row) {
  jobject result = env->CallObjectMethod(resultscanner_, resultscanner_next_id_);
  bool timeout;
  RETURN_IF_ERROR(HandleResultScannerTimeout(env, &timeout));
  // The range is open again, right after the last row returned, so the fetch is repeated once; a
  // second exception is an error.
  if (timeout) {
    result = env->CallObjectMethod(resultscanner_, resultscanner_next_id_);
    RETURN_ERROR_IF_EXC(env);
  }
  // HBase's next() returns null at the end of the range; *got_row is still false.
  if (result == nullptr) return Status::OK;
  jobjectArray cells =
      static_cast<jobjectArray>(env->CallObjectMethod(result, result_raw_cells_id_));
  RETURN_ERROR_IF_EXC(env);
  const int num_cells = cells == nullptr ? 0 : env->GetArrayLength(cells);
  RETURN_ERROR_IF_EXC(env);
  // Cleared after next() has succeeded and not before it: the time-out handling reads the last
  // row's key, which lies in this pool.
  cell_pool_->Clear();
  has_row_ = false;
  row_key_ = nullptr;
  row_key_length_ = 0;
  row_cells_.resize(num_cells);
  for (int i = 0; i < num_cells; ++i) {
    jobject cell = env->GetObjectArrayElement(cells, i);
    RETURN_ERROR_IF_EXC(env);
    CellView& view = row_cells_[i];
    void* data = nullptr;
    Status status;
    // The cells of a row share its key, so it is copied from the first cell alone.
    if (i == 0) {
      status = ReadCellPart(env, cell, CellPart::ROW, &data, &row_key_length_);
      row_key_ = static_cast<uint8_t*>(data);
    }
    if (status.ok()) status = ReadCellPart(env, cell, CellPart::FAMILY, &data, &view.family_length);
    view.family = static_cast<uint8_t*>(data);
    if (status.ok()) {
      status = ReadCellPart(env, cell, CellPart::QUALIFIER, &data, &view.qualifier_length);
    }
    view.qualifier = static_cast<uint8_t*>(data);
    if (status.ok()) status = ReadCellPart(env, cell, CellPart::VALUE, &data, &view.value_length);
    view.value = static_cast<uint8_t*>(data);
    // Released cell by cell so that a wide row does not pile up local references, and before the
    // status is looked at so that an error does not skip it.
    env->DeleteLocalRef(cell);
    RETURN_IF_ERROR(status);
  }
  env->DeleteLocalRef(cells);
  env->DeleteLocalRef(result);
  num_cells_ = num_cells;
  has_row_ = true;
  *got_row = true;
  return Status::OK;
}

// Copies one part of a cell into the cell pool. The client gives a backing array, an offset and a
// length, because a part may lie within a larger array that holds the rest of the cell too.
Status HBaseTableScanner::ReadCellPart(JNIEnv* env, jobject cell, CellPart part, void** data,
                                       int* length) {
  jmethodID array_id;
  jmethodID offset_id;
  jint len;
  switch (part) {
    case CellPart::ROW:
      array_id = cell_get_row_array_;
      offset_id = cell_get_row_offset_id_;
      len = env->CallShortMethod(cell, cell_get_row_length_id_);
      break;
    case CellPart::FAMILY:
      array_id = cell_get_family_array_;
      offset_id = cell_get_family_offset_id_;
      len = env->CallByteMethod(cell, cell_get_family_length_id_);
      break;
    case CellPart::QUALIFIER:
      array_id = cell_get_qualifier_array_;
      offset_id = cell_get_qualifier_offset_id_;
      len = env->CallIntMethod(cell, cell_get_qualifier_length_id_);
      break;
    default:
      array_id = cell_get_value_array_;
      offset_id = cell_get_value_offset_id_;
      len = env->CallIntMethod(cell, cell_get_value_length_id_);
      break;
  }
  RETURN_ERROR_IF_EXC(env);
  jint offset = env->CallIntMethod(cell, offset_id);
  RETURN_ERROR_IF_EXC(env);
  jbyteArray array = static_cast<jbyteArray>(env->CallObjectMethod(cell, array_id));
  RETURN_ERROR_IF_EXC(env);
  // A client's lengths and offsets are checked against its array: a
  // negative length (a family of more than 127 bytes read as a signed byte)
  // or a range outside the array is refused, never copied from.
  const jsize array_length = array == nullptr ? 0 : env->GetArrayLength(array);
  // The sum is formed in 64 bits: an offset of 2147483647 plus a length of 1 would overflow 32
  // bits and could slip past the comparison as a negative number.
  if (len < 0 || offset < 0 || static_cast<int64_t>(offset) + len > array_length) {
    env->DeleteLocalRef(array);
    return Status("HBase returned a cell whose part lies outside its array");
  }
  // At least one byte is allocated, so that an empty value still has a non-null pointer; to the
  // callers a null pointer means a missing cell.
  uint8_t* copy = cell_pool_->Allocate(std::max<jint>(len, 1));
  env->GetByteArrayRegion(array, offset, len, reinterpret_cast<jbyte*>(copy));
  env->DeleteLocalRef(array);
  RETURN_ERROR_IF_EXC(env);
  *data = copy;
  *length = len;
  return Status::OK;
}

bool HBaseTableScanner::BinaryEncodable(const ColumnType& type) {
  // The fixed-width types a slot holds by value: no STRING (a pointer and a
  // length), no TIMESTAMP, no 16-byte DECIMAL.
  if (type.type == TYPE_STRING || type.type == TYPE_TIMESTAMP) return false;
  if (!TextConverter::WritesType(type)) return false;
  const int size = type.GetByteSize();
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// Compares s with the data in HBase's byte order and returns -1, 0 or 1. memcmp takes the bytes as
// unsigned, and a prefix sorts before the longer string, so "a" against "ab" gives -1. Empty
// operands are settled before memcmp, so data is not read when length is 0.
int HBaseTableScanner::CompareStrings(const std::string& s, const void* data, int length) {
  const int s_length = static_cast<int>(s.size());
  if (s_length == 0 && length == 0) return 0;
  if (length == 0) return 1;
  if (s_length == 0) return -1;
  int result = memcmp(s.data(), data, std::min(s_length, length));
  if (result != 0) return result < 0 ? -1 : 1;
  if (s_length == length) return 0;
  return s_length > length ? 1 : -1;
}

// Searches from cell_index_ on and leaves the index at the cell it finds, for GetValue to move
// past. cmp is the wanted column against the cell. With slots on f:a and f:c and the cells f:b,
// from a filter, and f:c, asking for f:a stops at f:b and finds nothing; asking for f:c then
// passes over f:b and finds the next cell.
void HBaseTableScanner::GetCurrentValue(const std::string& family, const std::string& qualifier,
                                        void** data, int* length, bool* is_null) {
  *is_null = true;
  // Cells come in the store's (family, qualifier) order and the node asks
  // for columns in that order too: a cell that sorts before the wanted
  // column belongs to no requested column (a filter-only one) and is passed
  // over; one that sorts after it is the next column's, and the wanted one
  // is missing from the row.
  while (cell_index_ < num_cells_) {
    const CellView& cell = row_cells_[cell_index_];
    int cmp = 0;
    // For a complete row cmp stays 0, so the cell at cell_index_ is taken as the wanted one on the
    // strength of the order alone.
    if (!cells_complete_) {
      // A cell that waits for a later column counts as read once.
      if (compared_cell_index_ != cell_index_) {
        scan_node_->bytes_read_counter()->Update(cell.family_length + cell.qualifier_length);
        compared_cell_index_ = cell_index_;
      }
      cmp = CompareStrings(family, cell.family, cell.family_length);
      if (cmp == 0) cmp = CompareStrings(qualifier, cell.qualifier, cell.qualifier_length);
    }
    // The index stays where it is, because this cell may be the one that a later column asks for.
    if (cmp < 0) return;
    if (cmp > 0) {
      ++cell_index_;
      continue;
    }
    *data = cell.value;
    *length = cell.value_length;
    scan_node_->bytes_read_counter()->Update(cell.value_length);
    *is_null = false;
    return;
  }
}

// For a column the row lacks, *value is null and the status is still OK. A present but empty value
// has a non-null pointer and length 0. The pointer leads into the cell pool and is good until the
// scan moves on.
Status HBaseTableScanner::GetValue(JNIEnv* env, const std::string& family,
                                   const std::string& qualifier, void** value,
                                   int* value_length) {
  if (!has_row_) return Status("HBase scan has no current row");
  bool is_null;
  GetCurrentValue(family, qualifier, value, value_length, &is_null);
  if (is_null) {
    *value = nullptr;
    *value_length = 0;
    return Status::OK;
  }
  // Kept for error messages: the overload that writes a tuple slot does not give its caller the
  // bytes it refused.
  last_cell_data_ = *value;
  last_cell_length_ = *value_length;
  // The columns are asked for in ascending order, so this cell is done with. Without the step a
  // complete row would give its first cell to every column.
  ++cell_index_;
  return Status::OK;
}

// The form for binary-encoded columns. A missing cell makes the slot NULL and is no error.
// *conversion_error is raised but not lowered, so the caller has to start it at false.
Status HBaseTableScanner::GetValue(JNIEnv* env, const std::string& family,
                                   const std::string& qualifier,
                                   const SlotDescriptor* slot_desc, Tuple* tuple,
                                   bool* conversion_error) {
  void* value;
  int value_length;
  RETURN_IF_ERROR(GetValue(env, family, qualifier, &value, &value_length));
  if (value == nullptr) {
    tuple->SetNull(slot_desc->null_indicator_offset());
    return Status::OK;
  }
  WriteTupleSlot(slot_desc, tuple, value, value_length, conversion_error);
  return Status::OK;
}

// Leaves cell_index_ alone, so it can be called before, between or after the GetValue calls of a
// row; GetNext relies on this when it fetches the key for an error message. It does replace
// last_cell_data_, so a refused value has to be logged before the key is read.
Status HBaseTableScanner::GetRowKey(JNIEnv* env, void** key, int* key_length) {
  if (!has_row_) return Status("HBase scan has no current row");
  *key = row_key_;
  *key_length = row_key_length_;
  scan_node_->bytes_read_counter()->Update(row_key_length_);
  last_cell_data_ = *key;
  last_cell_length_ = *key_length;
  return Status::OK;
}

Status HBaseTableScanner::GetRowKey(JNIEnv* env, const SlotDescriptor* slot_desc, Tuple* tuple,
                                    bool* conversion_error) {
  void* key;
  int key_length;
  RETURN_IF_ERROR(GetRowKey(env, &key, &key_length));
  WriteTupleSlot(slot_desc, tuple, key, key_length, conversion_error);
  return Status::OK;
}

// Writes a binary value into its slot or makes the slot NULL. A successful write leaves the null
// indicator as it is, so the tuple must come in with that indicator clear.
void HBaseTableScanner::WriteTupleSlot(const SlotDescriptor* slot_desc, Tuple* tuple,
                                       const void* data, int length, bool* conversion_error) {
  const int size = slot_desc->type().GetByteSize();
  // A cell of another width is no value of the column: reading the slot's
  // size from it would read past a shorter cell.
  if (length != size) {
    tuple->SetNull(slot_desc->null_indicator_offset());
    *conversion_error = true;
    return;
  }
  void* slot = tuple->GetSlot(slot_desc->tuple_offset());
  if (slot_desc->type().type == TYPE_BOOLEAN) {
    // Any byte but 0 is true (HBase's own client writes 0xFF): a bool slot
    // must hold 0 or 1.
    *static_cast<uint8_t*>(slot) = *static_cast<const uint8_t*>(data) != 0 ? 1 : 0;
    return;
  }
  // The encoding puts the most significant byte first, so the bytes are reversed for a
  // little-endian machine: 00 00 01 02 becomes the 4-byte integer 258.
  BitUtil::ByteSwap(slot, data, size);
}

// Releases the Java objects, the table and the native memory. It can run on a scanner that was not
// started, and more than once, because references are tested and then set to null. The result
// scanner is closed before the table it was opened from.
void HBaseTableScanner::Close(JNIEnv* env) {
  if (resultscanner_ != nullptr) {
    env->CallVoidMethod(resultscanner_, resultscanner_close_id_);
    bool is_timeout;
    if (TakePendingTimeout(env, &is_timeout)) {
      if (is_timeout) {
        // After a time-out the region server has already given up its side of the scanner, so
        // nothing is left to close there.
        env->ExceptionClear();
        LOG(INFO) << "ResultScanner timed out before it was closed "
                  << "(this does not necessarily indicate a problem)";
      } else {
        // Close reports nothing: the text reaches the verbose log only.
        JniUtil::GetJniExceptionMsg(env, true,
                                    "Unknown error occurred while closing ResultScanner: ")
            .IgnoreError();
      }
    }
    ReplaceGlobalRef(env, nullptr, &resultscanner_);
  }
  ReplaceGlobalRef(env, nullptr, &scan_);
  ReplaceGlobalRef(env, nullptr, &pending_throwable_);
  num_cells_ = 0;
  cell_index_ = 0;
  batch_rows_left_ = 0;
  batch_range_end_ = false;
  // The row's bytes go with the pool below, so a later GetValue or GetRowKey has to return an
  // error and not a pointer to freed memory.
  has_row_ = false;
  row_cells_.clear();
  if (table_ != nullptr) {
    table_->Close(state_);
    table_.reset();
  }
  cell_pool_->FreeAll();
}

}  // namespace orvex
