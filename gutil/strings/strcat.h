// Copyright (c) the Orvex developers.
//
// StrCat and StrAppend build a string from pieces with exactly one
// allocation of the result: the sizes are summed first and the string grown
// once before any copy. JoinStrings joins a list with a separator.
//
// A piece (AlphaNum) is a C string, a std::string or a StringPiece, referred
// to, not copied, until the result is built. Numbers are not pieces: format
// them with strings::Substitute.

#ifndef ORVEX_GUTIL_STRINGS_STRCAT_H
#define ORVEX_GUTIL_STRINGS_STRCAT_H

#include <string>
#include <type_traits>

#include "gutil/strings/stringpiece.h"

class AlphaNum {
 public:
  AlphaNum(const char* c_str) : piece_(c_str) {}  // NOLINT: implicit by design
  AlphaNum(StringPiece pc) : piece_(pc) {}        // NOLINT
  AlphaNum(const std::string& s) : piece_(s) {}   // NOLINT

  // A number or a character would otherwise turn into a pointer (a literal
  // 0 is a null C string) or fail obscurely: refuse them outright.
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
  AlphaNum(T) = delete;

  // The piece may refer to a temporary of the call; never keep a copy.
  AlphaNum(const AlphaNum&) = delete;
  AlphaNum& operator=(const AlphaNum&) = delete;

  StringPiece::size_type size() const { return piece_.size(); }
  const char* data() const { return piece_.data(); }
  StringPiece Piece() const { return piece_; }

 private:
  StringPiece piece_;
};

// The piece of every argument left out of a nine-piece StrAppend.
extern const AlphaNum gEmptyAlphaNum;

std::string StrCat(const AlphaNum& a);
std::string StrCat(const AlphaNum& a, const AlphaNum& b);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g, const AlphaNum& h);

namespace strings {
namespace internal {
// *a followed by the pieces the further arguments point to; the list ends
// with a null pointer.
std::string StrCatNineOrMore(const AlphaNum* a, ...);
}  // namespace internal
}  // namespace strings

// Nine or more pieces.
template <typename... Rest>
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g, const AlphaNum& h,
                   const AlphaNum& i, const Rest&... rest) {
  // The temporaries made from 'rest' live until the call returns.
  return strings::internal::StrCatNineOrMore(
      &a, &b, &c, &d, &e, &f, &g, &h, &i, &static_cast<const AlphaNum&>(AlphaNum(rest))...,
      static_cast<const AlphaNum*>(nullptr));
}

// Appends the pieces to *dest. No piece may refer into *dest itself.
void StrAppend(std::string* dest, const AlphaNum& a);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d, const AlphaNum& e, const AlphaNum& f = gEmptyAlphaNum,
               const AlphaNum& g = gEmptyAlphaNum, const AlphaNum& h = gEmptyAlphaNum,
               const AlphaNum& i = gEmptyAlphaNum);

// Replaces *result with the strings of [begin, end) joined by 'delim'. The
// elements may be anything a StringPiece can be made from.
template <class ITERATOR>
void JoinStringsIterator(const ITERATOR& start, const ITERATOR& end, StringPiece delim,
                         std::string* result) {
  result->clear();
  if (start == end) return;
  size_t length = 0;
  size_t count = 0;
  for (ITERATOR it = start; it != end; ++it) {
    length += StringPiece(*it).size();
    ++count;
  }
  result->reserve(length + delim.size() * (count - 1));
  ITERATOR it = start;
  StringPiece(*it).AppendToString(result);
  for (++it; it != end; ++it) {
    delim.AppendToString(result);
    StringPiece(*it).AppendToString(result);
  }
}

template <class CONTAINER>
void JoinStrings(const CONTAINER& components, StringPiece delim, std::string* result) {
  JoinStringsIterator(components.begin(), components.end(), delim, result);
}

template <class CONTAINER>
std::string JoinStrings(const CONTAINER& components, StringPiece delim) {
  std::string result;
  JoinStrings(components, delim, &result);
  return result;
}

#endif
