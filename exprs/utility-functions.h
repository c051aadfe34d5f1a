// Copyright (c) the Orvex developers.
//
// Utility built-ins under the compute-function convention: FNV hashes of
// values, the session's user and database, the coordinator's process id,
// the version text and a sleep.

#ifndef ORVEX_EXPRS_UTILITY_FUNCTIONS_H
#define ORVEX_EXPRS_UTILITY_FUNCTIONS_H

#include <cstdint>

namespace orvex {

class Expr;
class TupleRow;

class UtilityFunctions {
 public:
  // The hash of the first N bytes of the value as it lies in memory.
  template <int N>
  static void* FnvHash(Expr* e, TupleRow* row);
  static void* FnvHashString(Expr* e, TupleRow* row);
  static void* FnvHashDecimal(Expr* e, TupleRow* row);

  // The values the calling expression stored when it was prepared.
  static void* User(Expr* e, TupleRow* row);
  static void* CurrentDatabase(Expr* e, TupleRow* row);
  static void* Pid(Expr* e, TupleRow* row);

  static void* Version(Expr* e, TupleRow* row);

  // Sleeps the given milliseconds (at most kMaxSleepMs, nothing for a
  // negative count) and returns true; returns early when the fragment is
  // cancelled.
  static void* Sleep(Expr* e, TupleRow* row);

  // The largest count whose microseconds fit in 32 bits.
  static constexpr int32_t kMaxSleepMs = 4294967;
};

}  // namespace orvex

#endif
