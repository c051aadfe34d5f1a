// Copyright (c) the Orvex developers.

#include "runtime/free-pool.h"

#include <gtest/gtest.h>

namespace orvex {
}  // namespace orvex
