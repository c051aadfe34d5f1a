// Copyright (c) the Orvex developers.

#include "runtime/timestamp-parse-util.h"

namespace orvex {

bool TimestampParser::initialized_ = false;

void TimestampParser::Init() {
  if (initialized_) return;
  initialized_ = true;
}

}  // namespace orvex
