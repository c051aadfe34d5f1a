// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc).
// The NULL tests of compiled slot writers: one for the common marker "\N"
// with its two bytes fixed, one for any other marker.

#include <cstring>

namespace orvex {

bool IrIsNullString(const char* data, int len) {
  return len == 2 && data[0] == '\\' && data[1] == 'N';
}

bool IrGenericIsNullString(const char* data, int len, const char* null_data, int null_len) {
  return len == null_len && (len == 0 || memcmp(data, null_data, len) == 0);
}

}  // namespace orvex
