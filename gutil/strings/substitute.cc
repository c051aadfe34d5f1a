// Copyright (c) the Orvex developers.

#include "gutil/strings/substitute.h"

#include <cstdint>

#include "gutil/strings/escaping.h"
#include "gutil/strings/util.h"

namespace strings {
namespace internal {

// Expands templates in two steps: one walk finds and measures the pieces, then the output grows
// once and the pieces are copied in. ForEachPiece is the shared walker, so sizing and writing read
// a template by the same rules. SubstituteAndAppend records pieces while sizing and walks again
// only when they overflow its fixed array; Substitute appends to an empty string. Pieces point
// into the template and the arguments, which must stay unchanged until the copy ends.
const SubstituteArg SubstituteArg::NoArg;

// Fills scratch_ from its end, lowest digit first, since the digit count is not known beforehand;
// text_ then points inside scratch_, not necessarily at its start. For 0x1f it writes f, 1, x, 0
// backwards, giving "0x1f" and size 4.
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
  // An empty text has size 0 and still counts; the null entry stops the count when all ten are
  // given.
  int count = 0;
  while (args_array[count] != nullptr && args_array[count]->size() != -1) ++count;
  return count;
}

void LogBadFormat(StringPiece format) {
  LOG(FATAL) << "Invalid strings::Substitute() format string: \"" << CEscape(format) << "\".";
}

// Walks the template and calls emit(data, size) for each piece of the
// result in order: runs of plain bytes, argument texts, and "$" for "$$".
// A bad template ends the process.
template <typename Emit>
void ForEachPiece(StringPiece format, const SubstituteArg* const* args_array, Emit emit) {
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p < end) {
    // Bounded by length, so NUL bytes in the template are plain text.
    const char* dollar = static_cast<const char*>(memchr(p, '$', end - p));
    if (dollar == nullptr) {
      emit(p, static_cast<int>(end - p));
      return;
    }
    if (dollar > p) emit(p, static_cast<int>(dollar - p));
    // Must come before dollar[1] is read, which would lie past the view.
    if (dollar + 1 == end) {
      LogBadFormat(format);
      return;
    }
    const char next = dollar[1];
    if (ascii_isdigit(next)) {
      const int index = next - '0';
      const SubstituteArg* arg = args_array[index];
      // -1 means not given; an empty argument has size 0 and passes.
      if (arg->size() == -1) {
        LOG(FATAL) << "strings::Substitute format string invalid: asked for \"$" << index
                   << "\", but only " << CountSubstituteArgs(args_array)
                   << " args were given.  Full format string was: \"" << CEscape(format)
                   << "\".";
        return;
      }
      emit(arg->data(), arg->size());
    } else if (next == '$') {
      // The first of the two signs in the template serves as the piece.
      emit(dollar, 1);
    } else {
      LogBadFormat(format);
      return;
    }
    // Both forms take two bytes, so in "$10" the walk resumes at the 0 and emits it as plain text.
    p = dollar + 2;
  }
}

int CheckedResultSize(long long size) {
  CHECK_LE(size, INT_MAX) << "substitution too long";
  return static_cast<int>(size);
}

}  // namespace

int SubstitutedSize(StringPiece format, const SubstituteArg* const* args_array) {
  // Wider than int, so the sum can pass INT_MAX and be caught by the check instead of wrapping.
  long long size = 0;
  ForEachPiece(format, args_array, [&size](const char*, int n) { size += n; });
  return CheckedResultSize(size);
}

char* SubstituteToBuffer(StringPiece format, const SubstituteArg* const* args_array,
                         char* target) {
  ForEachPiece(format, args_array, [&target](const char* data, int n) {
    // An empty argument may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (n > 0) memcpy(target, data, n);
    target += n;
  });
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

  // The sizing walk remembers the pieces of an ordinary template, so that
  // writing them needs no second walk.
  struct Piece {
    const char* data;
    int size;
  };
  static const int kMaxPieces = 32;
  Piece pieces[kMaxPieces];
  int num_pieces = 0;
  long long total = 0;
  internal::ForEachPiece(format, args_array, [&](const char* data, int n) {
    total += n;
    if (num_pieces < kMaxPieces) pieces[num_pieces] = {data, n};
    // Counts on past the array, so the total tells below whether every piece was recorded.
    ++num_pieces;
  });
  const int size = internal::CheckedResultSize(total);
  if (size == 0) return;

  const size_t original_size = output->size();
  STLStringResizeUninitialized(output, original_size + size);
  // Taken after the resize, which may move the characters.
  char* target = output->data() + original_size;
  if (num_pieces <= kMaxPieces) {
    for (int i = 0; i < num_pieces; ++i) {
      if (pieces[i].size > 0) memcpy(target, pieces[i].data, pieces[i].size);
      target += pieces[i].size;
    }
  } else {
    target = internal::SubstituteToBuffer(format, args_array, target);
  }
  // Both ways of writing must end exactly at the new size, or bytes would be left unset or written
  // past the end.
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
