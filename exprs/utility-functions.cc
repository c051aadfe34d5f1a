// Copyright (c) the Orvex developers.

#include "exprs/utility-functions.h"

#include <algorithm>

#include <glog/logging.h>

#include "exprs/expr.h"
#include "runtime/decimal-value.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "util/debug-util.h"
#include "util/hash-util.h"
#include "util/time.h"

namespace orvex {

namespace {

void* HashResult(ExprValue* r, const void* data, int bytes) {
  return r->Set(static_cast<int64_t>(HashUtil::FnvHash64(data, bytes, HashUtil::FNV_SEED)));
}

// How long a sleeping fragment may miss its cancellation.
constexpr int64_t kSleepSliceMs = 50;

}  // namespace

template <int N>
void* UtilityFunctions::FnvHash(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  return HashResult(&e->result_, v, N);
}

template void* UtilityFunctions::FnvHash<1>(Expr*, TupleRow*);
template void* UtilityFunctions::FnvHash<2>(Expr*, TupleRow*);
template void* UtilityFunctions::FnvHash<4>(Expr*, TupleRow*);
template void* UtilityFunctions::FnvHash<8>(Expr*, TupleRow*);
template void* UtilityFunctions::FnvHash<12>(Expr*, TupleRow*);

void* UtilityFunctions::FnvHashString(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  StringValue* s = static_cast<StringValue*>(e->GetChild(0)->GetValue(row));
  if (s == nullptr) return nullptr;
  return HashResult(&e->result_, s->ptr, s->len);
}

void* UtilityFunctions::FnvHashDecimal(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  Expr* child = e->GetChild(0);
  void* v = child->GetValue(row);
  if (v == nullptr) return nullptr;
  // The unscaled value at the width of the type.
  return HashResult(&e->result_, v, child->type().GetByteSize());
}

void* UtilityFunctions::User(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 0);
  if (e->result_.string_val.len == 0) return nullptr;
  return &e->result_.string_val;
}

void* UtilityFunctions::CurrentDatabase(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 0);
  if (e->result_.string_val.len == 0) return nullptr;
  return &e->result_.string_val;
}

void* UtilityFunctions::Pid(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 0);
  // -1 stands for no process id. The id comes in the query context from
  // the coordinator: any other value that is no process id is NULL too,
  // not a stop of this daemon.
  if (e->result_.int_val <= 0) return nullptr;
  return &e->result_.int_val;
}

void* UtilityFunctions::Version(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 0);
  // The text is the same for every row: made once per expression.
  if (e->result_.string_copy.empty()) e->result_.SetStringVal(GetVersionString(false));
  return &e->result_.string_val;
}

void* UtilityFunctions::Sleep(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  int32_t* ms = static_cast<int32_t*>(e->GetChild(0)->GetValue(row));
  if (ms == nullptr) return nullptr;
  // A negative count returns at once; a longer one is capped rather than
  // left to wrap. Sleeping in slices lets a cancelled fragment go on.
  const int64_t total = std::min<int64_t>(std::max<int32_t>(*ms, 0), kMaxSleepMs);
  const RuntimeState* state = e->state_;
  const int64_t end = MonotonicMillis() + total;
  for (int64_t now = MonotonicMillis(); now < end; now = MonotonicMillis()) {
    if (state != nullptr && state->is_cancelled()) break;
    SleepForMs(std::min(kSleepSliceMs, end - now));
  }
  e->result_.bool_val = true;
  return &e->result_.bool_val;
}

}  // namespace orvex
