// Copyright (c) the Orvex developers.
//
// The process's bridge to its embedded JVM.
//
// So far this holds the start-up's entry point; the class and method
// references, the exception handling and the message passing belong here
// and complete it.

#ifndef ORVEX_UTIL_JNI_UTIL_H
#define ORVEX_UTIL_JNI_UTIL_H

#include "common/status.h"

namespace orvex {

class JniUtil {
 public:
  // Obtains the JVM through libhdfs, creating it when none exists, and
  // resolves the Java utility classes. Called once, by the start-up of the
  // processes that host a JVM.
  static Status Init();
};

}  // namespace orvex

#endif
