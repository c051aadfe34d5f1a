// Copyright (c) the Orvex developers.
//
// The engine's side of the function context: what the expression nodes and
// the aggregate evaluator create, feed with constant arguments and close.
// Not part of the interface user libraries are built against.

#ifndef ORVEX_UDF_UDF_INTERNAL_H
#define ORVEX_UDF_UDF_INTERNAL_H

#include <cstdint>
#include <list>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "udf/udf.h"

namespace orvex {

class FreePool;
class MemPool;

// What a function context needs of the fragment instance it runs in. The
// fragment's runtime state implements it; tests implement it to watch what
// a context reports.
class UdfFragmentState {
 public:
  virtual ~UdfFragmentState() {}

  // The session's connected user; owned by the fragment.
  virtual const std::string& connected_user() const = 0;
  virtual orvex_udf::FunctionContext::UniqueId udf_query_id() const = 0;
  // The query option: leaks found at Close fail the query instead of warning.
  virtual bool abort_on_error() const = 0;
  // Fails the fragment with 'msg' unless it already holds an error.
  virtual void set_query_status(const std::string& msg) = 0;
  // Appends to the fragment's error log; false when the log is full.
  virtual bool LogError(const std::string& msg) = 0;
  // A function's allocation was refused by the memory limit: the fragment
  // fails as out of memory, as when an operator's allocation is refused,
  // rather than with the function's error that follows.
  virtual void MemLimitRefused() {}
};

class FunctionContextImpl {
 public:
  // The name of the opaque type under which generated code refers to a
  // FunctionContext.
  static const char* const LLVM_FUNCTIONCONTEXT_NAME;

  // At most this many warnings per context reach the fragment's log.
  static const int64_t MAX_WARNINGS = 1000;

  // A new context owned by the caller. 'state' may be null (tests and
  // constant folding); 'pool' must outlive the context.
  static orvex_udf::FunctionContext* CreateContext(
      UdfFragmentState* state, MemPool* pool,
      const std::vector<orvex_udf::FunctionContext::TypeDesc>& arg_types,
      bool debug = false);

  explicit FunctionContextImpl(orvex_udf::FunctionContext* parent);
  ~FunctionContextImpl();

  // Ends the context's life: reports leaks and gives the local allocations
  // back. Must run before the context is destroyed; a second call finds
  // nothing left to report.
  void Close();

  // A buffer that lives until FreeLocalAllocations; null for 0 bytes, and
  // null with an error on the context when it cannot be had.
  uint8_t* AllocateLocal(int byte_size);

  // Gives every local buffer back to the pool. The owner calls it once no
  // value made over the context is read any more.
  void FreeLocalAllocations();

  // Writes "Expression overflowed, returning NULL" to the fragment's error
  // log, the first time only: built-ins that turn an overflow into NULL
  // report it once per call site, not once per row.
  void LogOverflow();

  // Replaces the constant arguments; null entries are not constant.
  void SetConstantArgs(const std::vector<orvex_udf::AnyVal*>& constant_args);

  bool closed() const { return closed_; }
  bool debug() const { return debug_; }
  int64_t num_warnings() const { return num_warnings_; }
  // Bytes handed out through AllocateLocal and not yet given back.
  int64_t local_allocations_bytes() const { return local_bytes_; }

 private:
  friend class orvex_udf::FunctionContext;

  // Null with the error on the context when 'byte_size' is negative, too
  // large or over the memory limit. 'what' names the call in the error.
  uint8_t* PoolAllocate(const char* what, int byte_size);
  uint8_t* PoolReallocate(uint8_t* ptr, int byte_size);
  // Refuses a negative or oversized request with an error; true when
  // 'byte_size' may go to the pool.
  bool CheckAllocationSize(const char* what, int64_t byte_size);
  // The pool refused an allocation: the memory limit was reached.
  void RefusedByMemLimit();

  orvex_udf::FunctionContext* context_;
  std::unique_ptr<FreePool> pool_;
  UdfFragmentState* state_ = nullptr;
  bool debug_ = false;
  int version_ = 1;
  std::string error_msg_;
  int64_t num_warnings_ = 0;
  std::unordered_map<uint8_t*, int> allocations_;
  std::vector<uint8_t*> local_allocations_;
  int64_t local_bytes_ = 0;
  void* expr_scope_state_ = nullptr;
  void* spare_scope_state_ = nullptr;
  int64_t external_bytes_tracked_ = 0;
  std::vector<orvex_udf::FunctionContext::TypeDesc> arg_types_;
  std::vector<orvex_udf::AnyVal*> constant_args_;
  bool closed_ = false;
  bool overflow_logged_ = false;
};

}  // namespace orvex

#endif
