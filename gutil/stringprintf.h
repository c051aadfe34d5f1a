// Copyright (c) the Orvex developers.
//
// printf-style formatting into std::string.

#ifndef ORVEX_GUTIL_STRINGPRINTF_H
#define ORVEX_GUTIL_STRINGPRINTF_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// The formatted text as a new string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces *dst with the formatted text; returns *dst.
const std::string& SStringPrintf(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends the formatted text to *dst.
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The common core of the three above. The text of a failed format is
// dropped.
void StringAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Formats with the strings of 'v' as the arguments of "%s" conversions; at
// most kStringPrintfVectorMaxArgs of them. Positions beyond the vector get
// "".
extern const int kStringPrintfVectorMaxArgs;
std::string StringPrintfVector(const char* format, const std::vector<std::string>& v);

// vsnprintf into 'str': the length written, or 0 when the text did not fit
// into 'size' bytes or formatting failed.
int SafeSnprintf(char* str, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
