// Copyright (c) the Orvex developers.
//
// The call of a Hive user function: a Java class in a jar, run in the
// embedded JVM by the Java UDF executor. The node and the executor share
// native buffers whose addresses the executor receives once, when it is
// constructed: per row the node writes the arguments and their null flags,
// calls the executor's evaluate() (one JNI call without arguments, no Java
// object made) and reads the result the executor wrote back.
//
// Input layout: each argument in the engine's slot form of its type, at an
// offset that starts at 0 and grows by the slot size rounded up to 8; a
// STRING argument is its StringValue (the executor reads the bytes where the
// row keeps them). One null byte per argument (1: NULL). The result in the
// slot form of the node's type plus a null byte.
//
// A node serves one fragment instance and one thread at a time (the buffers
// are the node's), but may be evaluated from another thread than the one
// that prepared it.

#ifndef ORVEX_EXPRS_HIVE_UDF_CALL_H
#define ORVEX_EXPRS_HIVE_UDF_CALL_H

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exprs/expr.h"

namespace orvex {

class HiveUdfCall : public Expr {
 public:
  explicit HiveUdfCall(const TExprNode& node);
  // Closes the Java executor, then frees the buffers it wrote into.
  ~HiveUdfCall() override;

  std::string DebugString() const override;
  // Prepares the children, copies the jar from HDFS and constructs the
  // executor; fails with the Java exception's text when the UDF class cannot
  // be loaded or instantiated.
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  // The interpreted compute function: the result, or null for NULL (also
  // for a row on which the function threw).
  static void* Evaluate(Expr* e, TupleRow* row);

  // Per argument, its offset in the input buffer; set by Prepare.
  const std::vector<int32_t>& input_byte_offsets() const { return input_byte_offsets_; }
  // The input buffer's size in bytes; set by Prepare.
  int input_buffer_size() const;

 private:
  // The JVM's side of the call and the buffers it shares with the node.
  struct JniContext {
    // The executor class (process-wide global reference).
    jclass cl = nullptr;
    // Owned global reference; set once the executor exists.
    jobject executor = nullptr;
    jmethodID evaluate_id = nullptr;
    jmethodID close_id = nullptr;
    std::unique_ptr<uint8_t[]> input_values_buffer;
    int input_values_buffer_size = 0;
    std::unique_ptr<uint8_t[]> input_nulls_buffer;
    std::unique_ptr<uint8_t[]> output_value_buffer;
    uint8_t output_null_value = 0;
  };

  // Reports a row the function could not evaluate: to the fragment's error
  // log, and as the fragment's error when the query stops at errors.
  void ReportRowError(const std::string& msg);

  RuntimeState* runtime_state_ = nullptr;
  std::unique_ptr<JniContext> jni_context_;
  std::vector<int32_t> input_byte_offsets_;
};

}  // namespace orvex

#endif
