// Copyright (c) the Orvex developers.

#include "runtime/mem-tracker.h"

#include <gtest/gtest.h>

namespace orvex {
}  // namespace orvex
