// Copyright (c) the Orvex developers.

#include "gutil/strings/strcat.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <glog/logging.h>

#include "gutil/strings/util.h"

// Joins pieces by adding up their sizes, growing the result once and copying the bytes in order.
// Two to eight pieces travel as a list of pointers through CatPieces to AppendPieces; nine or more
// are walked twice as C variable arguments. Appending two or more pieces uses the same copy loop,
// but first checks every piece against the destination, because growth can move the bytes a piece
// refers to. The pointers are used only during the call, while the caller's temporaries are alive.
const AlphaNum gEmptyAlphaNum("");

namespace {

// Grows *result once by the pieces' total size, then copies them after the
// old end.
void AppendPieces(std::string* result, std::initializer_list<const AlphaNum*> pieces) {
  size_t size = 0;
  for (const AlphaNum* piece : pieces) size += piece->size();
  const size_t old_size = result->size();
  STLStringResizeUninitialized(result, old_size + size);
  // Taken after the resize, which may have moved the buffer; an earlier pointer could dangle.
  char* const begin = result->data();
  char* out = begin + old_size;
  for (const AlphaNum* piece : pieces) {
    // A piece made from a null C string has a null data pointer, and memcpy must not be given one
    // even for zero bytes.
    if (piece->size() > 0) memcpy(out, piece->data(), piece->size());
    out += piece->size();
  }
  CHECK(out == begin + result->size());
}

std::string CatPieces(std::initializer_list<const AlphaNum*> pieces) {
  std::string result;
  AppendPieces(&result, pieces);
  return result;
}

// A piece that starts inside *result (or just past its end) would be moved
// by the growth before it is copied. 'letter' names the piece, a to i.
void CheckNoOverlap(const std::string& result, const AlphaNum& piece, char letter) {
  // The unsigned subtraction covers both ends in one comparison: a piece starting below the string
  // wraps to a huge distance and passes. With 16 characters, distances 0 to 16 are refused and 17
  // is accepted.
  LOG_IF(FATAL, uintptr_t(piece.data()) - uintptr_t(result.data()) <= uintptr_t(result.size()))
      << "Check failed: uintptr_t((" << letter << ").data() - (*result).data()) > "
      << "uintptr_t((*result).size())";
}

void AppendChecked(std::string* result, std::initializer_list<const AlphaNum*> pieces) {
  char letter = 'a';
  // All pieces are checked before the first byte changes, and the letters advance in step with the
  // parameter names of StrAppend.
  for (const AlphaNum* piece : pieces) CheckNoOverlap(*result, *piece, letter++);
  AppendPieces(result, pieces);
}

}  // namespace

std::string StrCat(const AlphaNum& a) { return std::string(a.data(), a.size()); }

std::string StrCat(const AlphaNum& a, const AlphaNum& b) { return CatPieces({&a, &b}); }

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  return CatPieces({&a, &b, &c});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d) {
  return CatPieces({&a, &b, &c, &d});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e) {
  return CatPieces({&a, &b, &c, &d, &e});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f) {
  return CatPieces({&a, &b, &c, &d, &e, &f});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g) {
  return CatPieces({&a, &b, &c, &d, &e, &f, &g});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g, const AlphaNum& h) {
  return CatPieces({&a, &b, &c, &d, &e, &f, &g, &h});
}

namespace strings {
namespace internal {

std::string StrCatNineOrMore(const AlphaNum* a, ...) {
  std::string result;

  va_list args;
  va_start(args, a);
  // The first piece is a named parameter and not part of the variable arguments, so its size is
  // counted separately.
  size_t size = a->size();
  while (const AlphaNum* arg = va_arg(args, const AlphaNum*)) size += arg->size();
  // The first pass has used up the list; it must be ended before va_start can begin the second
  // pass.
  va_end(args);

  STLStringResizeUninitialized(&result, size);
  char* const begin = result.data();
  char* out = begin;
  va_start(args, a);
  // Only a null pointer ends the walk; an empty piece has a valid address and is passed over with
  // no bytes copied.
  for (const AlphaNum* arg = a; arg != nullptr; arg = va_arg(args, const AlphaNum*)) {
    if (arg->size() > 0) memcpy(out, arg->data(), arg->size());
    out += arg->size();
  }
  va_end(args);

  CHECK(out == begin + size);
  return result;
}

}  // namespace internal
}  // namespace strings

void StrAppend(std::string* result, const AlphaNum& a) {
  CheckNoOverlap(*result, a, 'a');
  result->append(a.data(), a.size());
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b) {
  AppendChecked(result, {&a, &b});
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  AppendChecked(result, {&a, &b, &c});
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d) {
  AppendChecked(result, {&a, &b, &c, &d});
}

// Also serves five to eight pieces: the defaults add no bytes, though they go through the overlap
// check like the others.
void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d, const AlphaNum& e, const AlphaNum& f, const AlphaNum& g,
               const AlphaNum& h, const AlphaNum& i) {
  AppendChecked(result, {&a, &b, &c, &d, &e, &f, &g, &h, &i});
}
