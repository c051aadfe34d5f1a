// Copyright (c) the Orvex developers.
//
// Turns the rows of an INSERT into an HBase table into Java Puts of the
// HBase client (the row key plus one cell per non-NULL column, text or
// byte-reversed binary) and sends each row batch's puts to the table in one
// call. A batch crosses JNI as one byte array of keys and encoded cells,
// from which the engine's Java side (com.halvane.orvex.hbase.HBaseRowBatches)
// builds the Puts: a JNI call per cell would cost several times the client's
// own work. Driven by one fragment-instance thread, which libhdfs attaches
// to the JVM.

#ifndef ORVEX_EXEC_HBASE_TABLE_WRITER_H
#define ORVEX_EXEC_HBASE_TABLE_WRITER_H

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "util/runtime-profile.h"

namespace orvex {

class Expr;
class HBaseTable;
class HBaseTableDescriptor;
class RowBatch;
class RuntimeState;

class HBaseTableWriter {
 public:
  // 'output_exprs' are one per table column, the row key first.
  HBaseTableWriter(const HBaseTableDescriptor* table_desc, const std::vector<Expr*>& output_exprs,
                   RuntimeProfile* profile);
  ~HBaseTableWriter();

  HBaseTableWriter(const HBaseTableWriter&) = delete;
  HBaseTableWriter& operator=(const HBaseTableWriter&) = delete;

  // Resolves Put and the batch builder. Once per process, before any query
  // runs.
  static Status InitJNI();

  // Checks the columns against the expressions, opens the table and builds
  // the family and qualifier arrays.
  Status Init(RuntimeState* state);

  // One list of puts for the batch, sent in one call; nothing of a batch
  // that fails reaches the table.
  Status AppendRowBatch(RowBatch* batch);

  // Closes the table and releases every reference; problems go to the
  // fragment's error log. Safe twice and after a failed Init.
  void Close(RuntimeState* state);

  // Global references the writer holds now (put list, column arrays).
  int live_global_refs() const { return live_global_refs_; }

 private:
  // Appends a 32-bit integer in the machine's byte order to packed_.
  void AppendInt(int32_t value);
  Status CreateByteArray(JNIEnv* env, const std::string& s, jbyteArray* j_array);
  Status CreateByteArray(JNIEnv* env, const void* data, int len, jbyteArray* j_array);
  // Encodes the value of column 'col' into 'out': its bytes reversed for a
  // binary-encoded column, its text otherwise.
  void Encode(int col, void* value, std::string* out);
  // A global reference of 'local' (deleted with the local), counted.
  Status MakeGlobal(JNIEnv* env, jobject local, jobject* global);
  void DeleteGlobal(JNIEnv* env, jobject* global);
  Status CleanUpJni();

  const HBaseTableDescriptor* table_desc_;
  std::unique_ptr<HBaseTable> table_;
  std::vector<Expr*> output_exprs_;
  std::vector<int> output_expr_byte_sizes_;
  jobject put_list_ = nullptr;
  // byte[][] of the families and of the qualifiers of the non-key columns.
  jobject cf_arrays_ = nullptr;
  jobject qual_arrays_ = nullptr;
  // The current batch's puts, packed; reused from batch to batch.
  std::string packed_;
  std::string encoded_;
  RuntimeProfile* runtime_profile_;
  RuntimeProfile::Counter* encoding_timer_ = nullptr;
  RuntimeProfile::Counter* htable_put_timer_ = nullptr;
  int live_global_refs_ = 0;

  // Written by InitJNI, read-only afterwards.
  static jclass put_cl_;
  static jclass batches_cl_;
  static jmethodID build_puts_id_;
  static jclass byte_array_cl_;
};

}  // namespace orvex

#endif
