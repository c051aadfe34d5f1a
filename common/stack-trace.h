// Copyright (c) the Orvex developers.
//
// Stack traces for logs. Kept in common/ because Status logs one with every
// error it builds, and Status sits below everything else.

#ifndef ORVEX_COMMON_STACK_TRACE_H
#define ORVEX_COMMON_STACK_TRACE_H

#include <string>

namespace orvex {

// The calling thread's stack, one frame per line. For logs only: the layout
// of a frame is not fixed.
std::string GetStackTrace();

}  // namespace orvex

#endif
