// Copyright (c) the Orvex developers.

#include "gutil/strings/strcat.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include <glog/logging.h>

#include "gutil/strings/util.h"

const AlphaNum gEmptyAlphaNum("");

namespace {

inline char* Append(char* out, const AlphaNum& x) {
  if (x.size() > 0) memcpy(out, x.data(), x.size());
  return out + x.size();
}

// Grows *result by 'extra' characters and returns where they start.
inline char* GrowBy(std::string* result, size_t extra) {
  const size_t old_size = result->size();
  STLStringResizeUninitialized(result, old_size + extra);
  return result->data() + old_size;
}

}  // namespace

std::string StrCat(const AlphaNum& a) { return std::string(a.data(), a.size()); }

std::string StrCat(const AlphaNum& a, const AlphaNum& b) {
  std::string result;
  char* const begin = GrowBy(&result, a.size() + b.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  std::string result;
  char* const begin = GrowBy(&result, a.size() + b.size() + c.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d) {
  std::string result;
  char* const begin = GrowBy(&result, a.size() + b.size() + c.size() + d.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e) {
  std::string result;
  char* const begin = GrowBy(&result, a.size() + b.size() + c.size() + d.size() + e.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  out = Append(out, e);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f) {
  std::string result;
  char* const begin =
      GrowBy(&result, a.size() + b.size() + c.size() + d.size() + e.size() + f.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  out = Append(out, e);
  out = Append(out, f);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g) {
  std::string result;
  char* const begin = GrowBy(
      &result, a.size() + b.size() + c.size() + d.size() + e.size() + f.size() + g.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  out = Append(out, e);
  out = Append(out, f);
  out = Append(out, g);
  CHECK(out == begin + result.size());
  return result;
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AlphaNum& f, const AlphaNum& g, const AlphaNum& h) {
  std::string result;
  char* const begin = GrowBy(&result, a.size() + b.size() + c.size() + d.size() + e.size() +
                                          f.size() + g.size() + h.size());
  char* out = Append(begin, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  out = Append(out, e);
  out = Append(out, f);
  out = Append(out, g);
  out = Append(out, h);
  CHECK(out == begin + result.size());
  return result;
}

namespace strings {
namespace internal {

std::string StrCatNineOrMore(const AlphaNum* a, ...) {
  std::string result;

  va_list args;
  va_start(args, a);
  size_t size = a->size();
  while (const AlphaNum* arg = va_arg(args, const AlphaNum*)) size += arg->size();
  va_end(args);

  char* const begin = GrowBy(&result, size);
  char* out = Append(begin, *a);
  va_start(args, a);
  while (const AlphaNum* arg = va_arg(args, const AlphaNum*)) out = Append(out, *arg);
  va_end(args);

  CHECK(out == begin + size);
  return result;
}

}  // namespace internal
}  // namespace strings

// A piece that starts inside *result (or just past its end) would be moved
// by the growth before it is copied.
#define CHECK_NO_OVERLAP(dest, src, letter)                                          \
  LOG_IF(FATAL, uintptr_t((src).data()) - uintptr_t((dest).data()) <=                 \
                    uintptr_t((dest).size()))                                         \
      << "Check failed: uintptr_t((" letter ").data() - (*result).data()) > "         \
         "uintptr_t((*result).size())"

void StrAppend(std::string* result, const AlphaNum& a) {
  CHECK_NO_OVERLAP(*result, a, "a");
  result->append(a.data(), a.size());
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b) {
  CHECK_NO_OVERLAP(*result, a, "a");
  CHECK_NO_OVERLAP(*result, b, "b");
  const size_t old_size = result->size();
  char* const begin = GrowBy(result, a.size() + b.size()) - old_size;
  char* out = Append(begin + old_size, a);
  out = Append(out, b);
  CHECK(out == begin + result->size());
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  CHECK_NO_OVERLAP(*result, a, "a");
  CHECK_NO_OVERLAP(*result, b, "b");
  CHECK_NO_OVERLAP(*result, c, "c");
  const size_t old_size = result->size();
  char* const begin = GrowBy(result, a.size() + b.size() + c.size()) - old_size;
  char* out = Append(begin + old_size, a);
  out = Append(out, b);
  out = Append(out, c);
  CHECK(out == begin + result->size());
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d) {
  CHECK_NO_OVERLAP(*result, a, "a");
  CHECK_NO_OVERLAP(*result, b, "b");
  CHECK_NO_OVERLAP(*result, c, "c");
  CHECK_NO_OVERLAP(*result, d, "d");
  const size_t old_size = result->size();
  char* const begin = GrowBy(result, a.size() + b.size() + c.size() + d.size()) - old_size;
  char* out = Append(begin + old_size, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  CHECK(out == begin + result->size());
}

void StrAppend(std::string* result, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d, const AlphaNum& e, const AlphaNum& f, const AlphaNum& g,
               const AlphaNum& h, const AlphaNum& i) {
  CHECK_NO_OVERLAP(*result, a, "a");
  CHECK_NO_OVERLAP(*result, b, "b");
  CHECK_NO_OVERLAP(*result, c, "c");
  CHECK_NO_OVERLAP(*result, d, "d");
  CHECK_NO_OVERLAP(*result, e, "e");
  CHECK_NO_OVERLAP(*result, f, "f");
  CHECK_NO_OVERLAP(*result, g, "g");
  CHECK_NO_OVERLAP(*result, h, "h");
  CHECK_NO_OVERLAP(*result, i, "i");
  const size_t old_size = result->size();
  char* const begin = GrowBy(result, a.size() + b.size() + c.size() + d.size() + e.size() +
                                         f.size() + g.size() + h.size() + i.size()) -
                      old_size;
  char* out = Append(begin + old_size, a);
  out = Append(out, b);
  out = Append(out, c);
  out = Append(out, d);
  out = Append(out, e);
  out = Append(out, f);
  out = Append(out, g);
  out = Append(out, h);
  out = Append(out, i);
  CHECK(out == begin + result->size());
}
