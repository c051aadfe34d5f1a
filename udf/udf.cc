// Copyright (c) the Orvex developers.

#include "udf/udf.h"

#include <iostream>

#include <glog/logging.h>

#include "runtime/free-pool.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"

using orvex_udf::AnyVal;
using orvex_udf::FunctionContext;
using orvex_udf::StringVal;

namespace orvex {

// Implements the function context: memory, errors, warnings, state pointers and argument facts for
// a user function. Each FunctionContext owns a FunctionContextImpl that holds its state, and both
// sides call into each other. Buffers from Allocate are recorded by address and must be freed by
// the function, local buffers are released in bulk by the engine, and tracked bytes are only a
// count charged to the memory tracker. Failures go through SetError, which keeps the first message
// and passes it to the fragment if there is one. Close reports what was not freed and has to run
// before destruction.
const char* const FunctionContextImpl::LLVM_FUNCTIONCONTEXT_NAME =
    "class.orvex_udf::FunctionContext";

// The constructor alone leaves the free pool null, so a context can allocate only once this has
// set it up.
FunctionContext* FunctionContextImpl::CreateContext(
    UdfFragmentState* state, MemPool* pool,
    const std::vector<FunctionContext::TypeDesc>& arg_types, bool debug) {
  FunctionContext* ctx = new FunctionContext();
  ctx->impl_->state_ = state;
  ctx->impl_->pool_.reset(new FreePool(pool));
  ctx->impl_->arg_types_ = arg_types;
  ctx->impl_->debug_ = debug;
  return ctx;
}

FunctionContextImpl::FunctionContextImpl(FunctionContext* parent) : context_(parent) {}

// Defined here, where FreePool is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
FunctionContextImpl::~FunctionContextImpl() {}

// Runs before the pool is asked, so a bad size becomes an error on the context. Zero passes, which
// Reallocate relies on.
bool FunctionContextImpl::CheckAllocationSize(const char* what, int64_t byte_size) {
  if (byte_size < 0) {
    context_->SetError(
        (std::string(what) + " called with a negative size: " + std::to_string(byte_size))
            .c_str());
    return false;
  }
  if (byte_size > FreePool::MAX_ALLOCATION_SIZE) {
    context_->SetError((std::string(what) + " called with " + std::to_string(byte_size) +
                        " bytes, more than the largest allocation of " +
                        std::to_string(FreePool::MAX_ALLOCATION_SIZE) + " bytes")
                           .c_str());
    return false;
  }
  return true;
}

uint8_t* FunctionContextImpl::PoolAllocate(const char* what, int byte_size) {
  if (!CheckAllocationSize(what, byte_size)) return nullptr;
  uint8_t* buffer = pool_->TryAllocate(byte_size);
  // The size was already accepted, so a null buffer is taken to mean that the memory limit was
  // reached.
  if (buffer == nullptr) RefusedByMemLimit();
  return buffer;
}

uint8_t* FunctionContextImpl::PoolReallocate(uint8_t* ptr, int byte_size) {
  if (!CheckAllocationSize("FunctionContext::Reallocate()", byte_size)) return nullptr;
  uint8_t* buffer = pool_->TryReallocate(ptr, byte_size);
  if (buffer == nullptr) RefusedByMemLimit();
  return buffer;
}

// The fragment is told first, because it keeps its first error: the query should fail as out of
// memory, not with the generic error that SetError sends next.
void FunctionContextImpl::RefusedByMemLimit() {
  if (state_ != nullptr) state_->MemLimitRefused();
  context_->SetError("memory limit exceeded");
}

void FunctionContextImpl::LogOverflow() {
  if (overflow_logged_) return;
  overflow_logged_ = true;
  if (state_ != nullptr) state_->LogError("Expression overflowed, returning NULL");
}

// These buffers are kept out of allocations_, so Close does not count them as leaks and
// FunctionContext::Free refuses them.
uint8_t* FunctionContextImpl::AllocateLocal(int byte_size) {
  if (byte_size == 0) return nullptr;
  uint8_t* buffer = PoolAllocate("FunctionContextImpl::AllocateLocal()", byte_size);
  if (buffer == nullptr) return nullptr;
  local_allocations_.push_back(buffer);
  local_bytes_ += byte_size;
  return buffer;
}

// Pointers held by values made over this context dangle afterwards. The context stays usable, and
// calling this with nothing allocated does nothing.
void FunctionContextImpl::FreeLocalAllocations() {
  for (uint8_t* buffer : local_allocations_) pool_->Free(buffer);
  local_allocations_.clear();
  local_bytes_ = 0;
}

// Copies the pointers only; the values they point to remain the caller's.
void FunctionContextImpl::SetConstantArgs(const std::vector<AnyVal*>& constant_args) {
  constant_args_ = constant_args;
}

void FunctionContextImpl::Close() {
  if (closed_) return;
  std::string report;
  if (!allocations_.empty()) {
    // The buffers themselves go with the pool's memory.
    int64_t leaked = 0;
    // Sums the sizes the function asked for, as recorded by Allocate and Reallocate.
    for (const auto& allocation : allocations_) leaked += allocation.second;
    report = std::to_string(leaked) + " bytes leaked via FunctionContext::Allocate()";
    allocations_.clear();
  }
  if (external_bytes_tracked_ > 0) {
    if (!report.empty()) report += ", ";
    report += std::to_string(external_bytes_tracked_) +
              " bytes leaked via FunctionContext::TrackAllocation()";
    // Returns the charge to the memory tracker and sets the count to 0. It comes after the report
    // is built, which still needs the count.
    context_->Free(external_bytes_tracked_);
  }
  if (!report.empty()) {
    // Without a fragment there is no log to warn in, so a leak is an error there too. An error set
    // earlier keeps its place and the leak message is dropped.
    if (state_ == nullptr || state_->abort_on_error()) {
      context_->SetError(report.c_str());
    } else {
      context_->AddWarning(report.c_str());
    }
  }
  FreeLocalAllocations();
  closed_ = true;
}

}  // namespace orvex

namespace orvex_udf {

using orvex::FunctionContextImpl;

FunctionContext::FunctionContext() : impl_(new FunctionContextImpl(this)) {}

FunctionContext::~FunctionContext() {
  // Leaks are reported at Close; a context destroyed without it is a fault
  // of the engine, and its buffers still go with the pool.
  DCHECK(impl_->closed_) << "FunctionContext wasn't closed!";
  delete impl_;
}

int FunctionContext::version() const { return impl_->version_; }

// The pointer refers to the fragment's own string and is valid only as long as that is.
const char* FunctionContext::user() const {
  if (impl_->state_ == nullptr) return nullptr;
  return impl_->state_->connected_user().c_str();
}

FunctionContext::UniqueId FunctionContext::query_id() const {
  if (impl_->state_ == nullptr) return UniqueId{0, 0};
  return impl_->state_->udf_query_id();
}

bool FunctionContext::has_error() const { return !impl_->error_msg_.empty(); }

const char* FunctionContext::error_msg() const {
  return impl_->error_msg_.empty() ? nullptr : impl_->error_msg_.c_str();
}

// An empty message counts as no error: SetError("") still sends "UDF ERROR: " to the fragment, but
// has_error stays false and a later message can be stored.
void FunctionContext::SetError(const char* error_msg) {
  if (!impl_->error_msg_.empty()) return;
  if (error_msg == nullptr) error_msg = "";
  impl_->error_msg_ = error_msg;
  if (impl_->state_ != nullptr) {
    impl_->state_->set_query_status(std::string("UDF ERROR: ") + error_msg);
  }
}

bool FunctionContext::AddWarning(const char* warning_msg) {
  // The count rises on refused calls as well, so num_warnings can exceed MAX_WARNINGS.
  if (impl_->num_warnings_++ >= FunctionContextImpl::MAX_WARNINGS) return false;
  std::string msg = std::string("UDF WARNING: ") + (warning_msg == nullptr ? "" : warning_msg);
  if (impl_->state_ != nullptr) {
    LOG(WARNING) << msg;
    return impl_->state_->LogError(msg);
  }
  // With no fragment the warning goes to standard error and counts as delivered.
  std::cerr << msg << std::endl;
  return true;
}

uint8_t* FunctionContext::Allocate(int byte_size) {
  if (byte_size == 0) return nullptr;
  uint8_t* buffer = impl_->PoolAllocate("FunctionContext::Allocate()", byte_size);
  if (buffer == nullptr) return nullptr;
  // The recorded size serves the leak report and tells a debug Free how many bytes to overwrite.
  impl_->allocations_[buffer] = byte_size;
  if (impl_->debug_) memset(buffer, 0xff, byte_size);
  return buffer;
}

uint8_t* FunctionContext::Reallocate(uint8_t* ptr, int byte_size) {
  if (ptr != nullptr && impl_->allocations_.count(ptr) == 0) {
    SetError("FunctionContext::Reallocate() on buffer that is not freed or was not allocated.");
    return nullptr;
  }
  // On failure the old buffer stays the caller's, as with realloc.
  uint8_t* buffer = impl_->PoolReallocate(ptr, byte_size);
  if (buffer == nullptr) return nullptr;
  // Erased before the new record is written: if the pool returns the same address, the other order
  // would delete the record just made.
  if (ptr != nullptr) impl_->allocations_.erase(ptr);
  if (byte_size == 0) {
    // The pool's marker for an empty block owns nothing.
    impl_->pool_->Free(buffer);
    return nullptr;
  }
  impl_->allocations_[buffer] = byte_size;
  return buffer;
}

void FunctionContext::Free(uint8_t* buffer) {
  if (buffer == nullptr) return;
  // Every buffer handed out is recorded, so a double free or a foreign
  // pointer is refused in any mode: given to the free pool it would corrupt
  // its lists or stop the process.
  auto it = impl_->allocations_.find(buffer);
  if (it == impl_->allocations_.end()) {
    SetError("FunctionContext::Free() on buffer that is not freed or was not allocated.");
    return;
  }
  // Must precede both steps below, as it reads the size from the record and writes to memory the
  // function still owns.
  if (impl_->debug_) memset(buffer, 0xff, it->second);
  impl_->allocations_.erase(it);
  impl_->pool_->Free(buffer);
}

// Allocates nothing: it charges memory the function got elsewhere to the tracker. The count and
// the tracker move by the same amount here and in the matching Free.
void FunctionContext::TrackAllocation(int64_t byte_size) {
  if (byte_size < 0) {
    SetError(("FunctionContext::TrackAllocation() called with a negative size: " +
              std::to_string(byte_size))
                 .c_str());
    return;
  }
  impl_->external_bytes_tracked_ += byte_size;
  impl_->pool_->mem_tracker()->Consume(byte_size);
}

void FunctionContext::Free(int64_t byte_size) {
  if (byte_size < 0) {
    SetError(("FunctionContext::Free() called with a negative size: " + std::to_string(byte_size))
                 .c_str());
    return;
  }
  // Keeps the count from going below 0 and the tracker from releasing more than was charged.
  if (byte_size > impl_->external_bytes_tracked_) {
    SetError(("FunctionContext::Free() called with " + std::to_string(byte_size) +
              " bytes, but only " + std::to_string(impl_->external_bytes_tracked_) +
              " bytes are tracked via FunctionContext::TrackAllocation()")
                 .c_str());
    return;
  }
  impl_->external_bytes_tracked_ -= byte_size;
  impl_->pool_->mem_tracker()->Release(byte_size);
}

// The pointers are stored as given and the context does not free them.
void FunctionContext::SetFunctionState(FunctionStateScope scope, void* ptr) {
  switch (scope) {
    case SPARE_SCOPE:
      impl_->spare_scope_state_ = ptr;
      break;
    case EXPR_SCOPE:
      impl_->expr_scope_state_ = ptr;
      break;
    default:
      SetError(("Unknown FunctionStateScope: " + std::to_string(static_cast<int>(scope)))
                   .c_str());
  }
}

void* FunctionContext::GetFunctionState(FunctionStateScope scope) const {
  switch (scope) {
    case SPARE_SCOPE:
      return impl_->spare_scope_state_;
    case EXPR_SCOPE:
      return impl_->expr_scope_state_;
    default:
      return nullptr;
  }
}

// The list is empty until SetConstantArgs runs, so before that no argument is constant.
bool FunctionContext::IsArgConstant(int i) const {
  if (i < 0 || i >= static_cast<int>(impl_->constant_args_.size())) return false;
  return impl_->constant_args_[i] != nullptr;
}

AnyVal* FunctionContext::GetConstantArg(int i) const {
  if (i < 0 || i >= static_cast<int>(impl_->constant_args_.size())) return nullptr;
  return impl_->constant_args_[i];
}

// Points into the context's own list, so the caller must not keep it beyond the context's life.
const FunctionContext::TypeDesc* FunctionContext::GetArgType(int arg_idx) const {
  if (arg_idx < 0 || arg_idx >= static_cast<int>(impl_->arg_types_.size())) return nullptr;
  return &impl_->arg_types_[arg_idx];
}

// A length of 0 gives an empty string with a null pointer, which is not NULL. Other buffers belong
// to the context and last until FreeLocalAllocations.
StringVal::StringVal(FunctionContext* context, int32_t len) : len(len), ptr(nullptr) {
  if (len == 0) return;
  ptr = context->impl()->AllocateLocal(len);
  if (ptr == nullptr) {
    // The context holds the error; the value is NULL so nothing reads it.
    is_null = true;
    // The parameter hides the member of the same name, hence the explicit this.
    this->len = 0;
  }
}

}  // namespace orvex_udf
