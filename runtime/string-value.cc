// Copyright (c) the Orvex developers.

#include "runtime/string-value.h"

namespace orvex {

// Trims blanks by narrowing the view without copying a byte, and writes values to streams by
// length, so embedded NUL bytes are written too.
const char* StringValue::LLVM_CLASS_NAME = "struct.orvex::StringValue";

StringValue StringValue::Trim() const {
  int begin = 0;
  while (begin < len && ptr[begin] == ' ') ++begin;
  // For "  a b  " begin is 2 and end stops at 4, giving length 3. All blanks, as in "   ", give
  // begin 3, end 2 and length 0.
  int end = len - 1;
  while (end > begin && ptr[end] == ' ') --end;
  return StringValue(ptr + begin, end - begin + 1);
}

std::ostream& operator<<(std::ostream& os, const StringValue& string_value) {
  return os.write(string_value.ptr, string_value.len);
}

}  // namespace orvex
