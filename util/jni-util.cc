// Copyright (c) the Orvex developers.

#include "util/jni-util.h"

namespace orvex {

Status JniUtil::Init() {
  // No JVM can be reached through this build's HDFS client yet.
  return Status("Failed to get/create JVM");
}

}  // namespace orvex
