// Copyright (c) the Orvex developers.
//
// Lean fatal checks for the IR module's translation unit (codegen/orvex-ir.cc
// includes this right after glog, before anything else). glog's CHECK builds
// a message object per check site, streams into it and destroys it, with an
// exception cleanup path around every step: in the module's row loops those
// failure paths were the larger part of the IR that every fragment's
// optimisation and machine-code generation worked through (some 30 per loop,
// from the row batch's and the hash table's accessors). Here a failed check
// is one call of a cold function that does not return, so the loops keep
// every check at the cost of a compare and a branch, and a fragment's
// compilation works on the loops themselves.
//
// The text of a failed check is "Check failed: " and the condition; the
// operands' values and the text streamed after the check are not printed.
// The debug checks follow glog's rule (on unless NDEBUG), since glog defines
// DCHECK through CHECK.

#ifndef ORVEX_CODEGEN_IR_CHECKS_H
#define ORVEX_CODEGEN_IR_CHECKS_H

#include <glog/logging.h>

namespace orvex {

// Takes and drops whatever a check site streams after a failed condition;
// never reached, since IrCheckFailed does not return.
struct IrCheckSink {
  template <typename T>
  IrCheckSink& operator<<(const T&) {
    return *this;
  }
};

struct IrCheckVoidify {
  void operator&(IrCheckSink&) {}
};

// Logs "Check failed: <condition>" at FATAL for 'file' and 'line' and ends
// the process. Defined in the program (codegen/llvm-codegen.cc), which every
// process that loads the module links.
[[noreturn]] __attribute__((cold)) IrCheckSink& IrCheckFailed(const char* file, int line,
                                                             const char* condition);

}  // namespace orvex

#undef CHECK
#undef CHECK_EQ
#undef CHECK_NE
#undef CHECK_LE
#undef CHECK_LT
#undef CHECK_GE
#undef CHECK_GT

#define CHECK(condition)                       \
  __builtin_expect(!!(condition), 1) ? (void)0 \
                                     : ::orvex::IrCheckVoidify() & \
                                           ::orvex::IrCheckFailed(__FILE__, __LINE__, #condition)
#define CHECK_EQ(val1, val2) CHECK((val1) == (val2))
#define CHECK_NE(val1, val2) CHECK((val1) != (val2))
#define CHECK_LE(val1, val2) CHECK((val1) <= (val2))
#define CHECK_LT(val1, val2) CHECK((val1) < (val2))
#define CHECK_GE(val1, val2) CHECK((val1) >= (val2))
#define CHECK_GT(val1, val2) CHECK((val1) > (val2))

#endif
