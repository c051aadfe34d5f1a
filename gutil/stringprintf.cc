// Copyright (c) the Orvex developers.

#include "gutil/stringprintf.h"

#include <cstdio>

#include <glog/logging.h>

#include "gutil/gscoped-ptr.h"

// Formats printf-style text into strings and fixed buffers. The variadic string functions hand
// their arguments to StringAppendV, which tries a stack buffer first and formats again into an
// exact-size heap array when the text is longer. StringPrintfVector pads its arguments and goes
// through StringPrintf, while SafeSnprintf writes straight into the caller's buffer.
void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // Most texts fit a buffer on the stack; only longer ones format twice.
  char space[1024];
  va_list backup_ap;
  // vsnprintf uses up the list it is given, so each pass gets a copy and ap stays usable for the
  // second.
  va_copy(backup_ap, ap);
  int result = vsnprintf(space, sizeof(space), format, backup_ap);
  va_end(backup_ap);

  // The result excludes the NUL: 1023 fits, 1024 needs the second pass. The cast keeps a negative
  // result from comparing as a huge unsigned value.
  if (result < static_cast<int>(sizeof(space))) {
    if (result >= 0) dst->append(space, result);
    return;
  }

  const int length = result + 1;
  gscoped_array<char> buf(new char[length]);
  va_copy(backup_ap, ap);
  result = vsnprintf(buf.get(), length, format, backup_ap);
  va_end(backup_ap);
  if (result >= 0 && result < length) dst->append(buf.get(), result);
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

const std::string& SStringPrintf(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The arguments are read after this, so none may point into *dst.
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

// Must equal the number of cstr arguments spelled out in the StringPrintf call below.
const int kStringPrintfVectorMaxArgs = 32;

std::string StringPrintfVector(const char* format, const std::vector<std::string>& v) {
  CHECK_LE(v.size(), kStringPrintfVectorMaxArgs)
      << "StringPrintfVector currently only supports up to " << kStringPrintfVectorMaxArgs
      << " arguments. "
      << "Feel free to add support for more if you need it.";

  // The format is always given all 32 arguments, so conversions beyond the
  // vector read "" instead of garbage.
  const char* cstr[kStringPrintfVectorMaxArgs];
  // These pointers borrow from v, which outlives the call.
  for (size_t i = 0; i < v.size(); ++i) cstr[i] = v[i].c_str();
  for (int i = static_cast<int>(v.size()); i < kStringPrintfVectorMaxArgs; ++i) cstr[i] = "";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return StringPrintf(format, cstr[0], cstr[1], cstr[2], cstr[3], cstr[4], cstr[5], cstr[6],
                      cstr[7], cstr[8], cstr[9], cstr[10], cstr[11], cstr[12], cstr[13],
                      cstr[14], cstr[15], cstr[16], cstr[17], cstr[18], cstr[19], cstr[20],
                      cstr[21], cstr[22], cstr[23], cstr[24], cstr[25], cstr[26], cstr[27],
                      cstr[28], cstr[29], cstr[30], cstr[31]);
#pragma GCC diagnostic pop
}

int SafeSnprintf(char* str, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(str, size, format, ap);
  va_end(ap);
  // n excludes the NUL, so n == size already means truncation.
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return n;
}
