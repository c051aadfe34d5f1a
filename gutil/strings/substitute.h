// Copyright (c) the Orvex developers.
//
// Message templates: in the template, "$" and one decimal digit stands for
// argument 0 to 9 and "$$" for "$". Arguments may be strings, characters,
// integers, floating-point numbers, booleans or pointers; they may be used
// in any order, any number of times, or not at all. "$10" is argument 1
// followed by "0".
//
//   strings::Substitute("Can't open $0: $1", path, GetStrErrMsg())
//
// A template is always a constant of the program, never text from outside:
// a bad template (a "$" followed by neither a digit nor "$", a trailing "$",
// or a placeholder whose argument was not given) is a programming error and
// ends the process. Argument texts are inserted as they are.
//
// A substitution grows its output once, by the exact size, and allocates
// nothing else: numbers are rendered into each argument's own buffer and
// strings are referred to, not copied, so they must outlive the call.

#ifndef ORVEX_GUTIL_STRINGS_SUBSTITUTE_H
#define ORVEX_GUTIL_STRINGS_SUBSTITUTE_H

#include <climits>
#include <cstring>
#include <string>

#include <glog/logging.h>

#include "gutil/strings/numbers.h"
#include "gutil/strings/stringpiece.h"

namespace strings {
namespace internal {

class SubstituteArg {
 public:
  // A null pointer gives an empty text.
  SubstituteArg(const char* value)  // NOLINT: implicit by design
      : text_(value), size_(0) {
    if (value != nullptr) size_ = CheckedSize(strlen(value));
  }
  SubstituteArg(const std::string& value)  // NOLINT
      : text_(value.data()), size_(CheckedSize(value.size())) {}
  SubstituteArg(StringPiece value)  // NOLINT
      : text_(value.data()), size_(value.size()) {}

  // Exactly one character, NUL included.
  SubstituteArg(char value)  // NOLINT
      : text_(scratch_), size_(1) {
    scratch_[0] = value;
  }

  SubstituteArg(short value) : SubstituteArg(static_cast<int>(value)) {}  // NOLINT
  SubstituteArg(unsigned short value)                                     // NOLINT
      : SubstituteArg(static_cast<unsigned int>(value)) {}
  SubstituteArg(int value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastInt32ToBufferLeft(value, scratch_) - scratch_);
  }
  SubstituteArg(unsigned int value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastUInt32ToBufferLeft(value, scratch_) - scratch_);
  }
  SubstituteArg(long value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastInt64ToBufferLeft(value, scratch_) - scratch_);
  }
  SubstituteArg(unsigned long value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastUInt64ToBufferLeft(value, scratch_) - scratch_);
  }
  SubstituteArg(long long value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastInt64ToBufferLeft(value, scratch_) - scratch_);
  }
  SubstituteArg(unsigned long long value) : text_(scratch_) {  // NOLINT
    size_ = static_cast<int>(FastUInt64ToBufferLeft(value, scratch_) - scratch_);
  }

  // As SimpleFtoa and SimpleDtoa write them.
  SubstituteArg(float value) : text_(FloatToBuffer(value, scratch_)) {  // NOLINT
    size_ = static_cast<int>(strlen(text_));
  }
  SubstituteArg(double value) : text_(DoubleToBuffer(value, scratch_)) {  // NOLINT
    size_ = static_cast<int>(strlen(text_));
  }

  // "true" or "false".
  SubstituteArg(bool value)  // NOLINT
      : text_(value ? "true" : "false"), size_(value ? 4 : 5) {}

  // "NULL", or "0x" and lower-case hexadecimal digits.
  SubstituteArg(const void* value);  // NOLINT

  // No argument: NoArg.
  constexpr SubstituteArg() : text_(nullptr), size_(-1), scratch_() {}

  // The text may point into the argument itself.
  SubstituteArg(const SubstituteArg&) = delete;
  SubstituteArg& operator=(const SubstituteArg&) = delete;

  const char* data() const { return text_; }
  int size() const { return size_; }

  // The value of every argument left out; constant-initialised, so it holds
  // before any static initialiser can build a message.
  static const SubstituteArg NoArg;

 private:
  static int CheckedSize(size_t size) {
    DCHECK_LE(size, static_cast<size_t>(INT_MAX));
    return static_cast<int>(size);
  }

  const char* text_;
  int size_;  // -1 marks an argument that was not given
  char scratch_[kFastToBufferSize];
};

// The exact length of the substitution; validates the template. The
// argument array holds ten pointers and a null one.
int SubstitutedSize(StringPiece format, const SubstituteArg* const* args_array);

// Writes the substitution of a template that SubstitutedSize accepted to
// 'target'; returns the position just past it.
char* SubstituteToBuffer(StringPiece format, const SubstituteArg* const* args_array,
                         char* target);

}  // namespace internal

void SubstituteAndAppend(
    std::string* output, StringPiece format,
    const internal::SubstituteArg& arg0 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg1 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg2 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg3 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg4 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg5 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg6 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg7 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg8 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg9 = internal::SubstituteArg::NoArg);

std::string Substitute(
    StringPiece format,
    const internal::SubstituteArg& arg0 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg1 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg2 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg3 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg4 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg5 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg6 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg7 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg8 = internal::SubstituteArg::NoArg,
    const internal::SubstituteArg& arg9 = internal::SubstituteArg::NoArg);

}  // namespace strings

#endif
