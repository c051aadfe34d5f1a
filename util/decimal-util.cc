// Copyright (c) the Orvex developers.

#include "util/decimal-util.h"

namespace orvex {

__int128 DecimalUtil::MAX_UNSCALED_DECIMAL = 0;

void DecimalUtil::InitMaxUnscaledDecimal() {
  // There are no 128-bit literals.
  MAX_UNSCALED_DECIMAL = 0;
  for (int i = 0; i < 38; ++i) MAX_UNSCALED_DECIMAL = MAX_UNSCALED_DECIMAL * 10 + 9;
}

}  // namespace orvex
