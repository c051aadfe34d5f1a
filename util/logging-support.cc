// Copyright (c) the Orvex developers.

#include "util/logging-support.h"

namespace orvex {

void InitJvmLoggingSupport() {
  // Nothing to register until JniUtil::Init can reach a JVM.
}

}  // namespace orvex
