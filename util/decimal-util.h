// Copyright (c) the Orvex developers.
//
// Utilities of decimal values.
//
// So far this holds the largest 38-digit value that the start-up computes;
// the powers of ten and the byte forms belong here too and complete it.

#ifndef ORVEX_UTIL_DECIMAL_UTIL_H
#define ORVEX_UTIL_DECIMAL_UTIL_H

namespace orvex {

class DecimalUtil {
 public:
  // 10^38 - 1, the largest unscaled value of 38 digits, against which the
  // 16-byte arithmetic tests overflow. 0 until InitMaxUnscaledDecimal.
  static __int128 MAX_UNSCALED_DECIMAL;

  // Called once by the start-up, before any decimal operation runs.
  static void InitMaxUnscaledDecimal();
};

}  // namespace orvex

#endif
