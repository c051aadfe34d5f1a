// Copyright (c) the Orvex developers.

#include "gutil/strings/substitute.h"

#include <cstdint>

#include "gutil/strings/escaping.h"
#include "gutil/strings/util.h"

namespace strings {
namespace internal {

const SubstituteArg SubstituteArg::NoArg;

SubstituteArg::SubstituteArg(const void* value) {
  if (value == nullptr) {
    text_ = "NULL";
    size_ = 4;
    return;
  }
  static const char kHexDigits[] = "0123456789abcdef";
  uintptr_t v = reinterpret_cast<uintptr_t>(value);
  char* const end = scratch_ + sizeof(scratch_);
  char* p = end;
  do {
    *--p = kHexDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  text_ = p;
  size_ = static_cast<int>(end - p);
}

namespace {

// The arguments given: the slots before the first empty one.
int CountSubstituteArgs(const SubstituteArg* const* args_array) {
  int count = 0;
  while (args_array[count] != nullptr && args_array[count]->size() != -1) ++count;
  return count;
}

void LogBadFormat(StringPiece format) {
  LOG(FATAL) << "Invalid strings::Substitute() format string: \"" << CEscape(format) << "\".";
}

}  // namespace

int SubstitutedSize(StringPiece format, const SubstituteArg* const* args_array) {
  long long size = 0;
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p < end) {
    const char* dollar = static_cast<const char*>(memchr(p, '$', end - p));
    if (dollar == nullptr) {
      size += end - p;
      break;
    }
    size += dollar - p;
    if (dollar + 1 == end) {
      LogBadFormat(format);
      return 0;
    }
    const char next = dollar[1];
    if (ascii_isdigit(next)) {
      const int index = next - '0';
      const int arg_size = args_array[index]->size();
      if (arg_size == -1) {
        LOG(FATAL) << "strings::Substitute format string invalid: asked for \"$" << index
                   << "\", but only " << CountSubstituteArgs(args_array)
                   << " args were given.  Full format string was: \"" << CEscape(format)
                   << "\".";
        return 0;
      }
      size += arg_size;
    } else if (next == '$') {
      size += 1;
    } else {
      LogBadFormat(format);
      return 0;
    }
    p = dollar + 2;
  }
  CHECK_LE(size, INT_MAX) << "substitution too long";
  return static_cast<int>(size);
}

char* SubstituteToBuffer(StringPiece format, const SubstituteArg* const* args_array,
                         char* target) {
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p < end) {
    const char* dollar = static_cast<const char*>(memchr(p, '$', end - p));
    if (dollar == nullptr) dollar = end;
    if (dollar > p) {
      memcpy(target, p, dollar - p);
      target += dollar - p;
    }
    if (dollar == end) break;
    const char next = dollar[1];
    if (next == '$') {
      *target++ = '$';
    } else {
      const SubstituteArg* arg = args_array[next - '0'];
      if (arg->size() > 0) {
        memcpy(target, arg->data(), arg->size());
        target += arg->size();
      }
    }
    p = dollar + 2;
  }
  return target;
}

}  // namespace internal

void SubstituteAndAppend(std::string* output, StringPiece format,
                         const internal::SubstituteArg& arg0,
                         const internal::SubstituteArg& arg1,
                         const internal::SubstituteArg& arg2,
                         const internal::SubstituteArg& arg3,
                         const internal::SubstituteArg& arg4,
                         const internal::SubstituteArg& arg5,
                         const internal::SubstituteArg& arg6,
                         const internal::SubstituteArg& arg7,
                         const internal::SubstituteArg& arg8,
                         const internal::SubstituteArg& arg9) {
  const internal::SubstituteArg* const args_array[] = {
      &arg0, &arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8, &arg9, nullptr};

  const int size = internal::SubstitutedSize(format, args_array);
  if (size == 0) return;

  const size_t original_size = output->size();
  STLStringResizeUninitialized(output, original_size + size);
  char* target = output->data() + original_size;
  target = internal::SubstituteToBuffer(format, args_array, target);
  CHECK_EQ(static_cast<size_t>(target - output->data()), output->size());
}

std::string Substitute(StringPiece format, const internal::SubstituteArg& arg0,
                       const internal::SubstituteArg& arg1,
                       const internal::SubstituteArg& arg2,
                       const internal::SubstituteArg& arg3,
                       const internal::SubstituteArg& arg4,
                       const internal::SubstituteArg& arg5,
                       const internal::SubstituteArg& arg6,
                       const internal::SubstituteArg& arg7,
                       const internal::SubstituteArg& arg8,
                       const internal::SubstituteArg& arg9) {
  std::string result;
  SubstituteAndAppend(&result, format, arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8,
                      arg9);
  return result;
}

}  // namespace strings
