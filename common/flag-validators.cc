// Copyright (c) the Orvex developers.

#include "common/flag-validators.h"

#include <glog/logging.h>

namespace orvex {

bool ValidatePositiveFlag(const char* flag, int32_t value) {
  if (value > 0) return true;
  LOG(ERROR) << "--" << flag << " must be positive, not " << value;
  return false;
}

}  // namespace orvex
