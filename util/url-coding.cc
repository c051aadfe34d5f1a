// Copyright (c) the Orvex developers.

#include "util/url-coding.h"

#include <algorithm>
#include <iterator>

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <glog/logging.h>

namespace orvex {

namespace {

bool IsHiveEscaped(uint8_t c) {
  switch (c) {
    case '"': case '#': case '%': case '\\': case '*': case '/': case ':': case '=':
    case '?': case 0xC3: case 0xBF:
      return true;
    default:
      return false;
  }
}

bool IsNeverEscaped(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
      || c == '-' || c == '_' || c == '.' || c == '~';
}

void UrlEncode(const char* in, size_t len, std::string* out, bool hive_compat) {
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  out->reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = static_cast<uint8_t>(in[i]);
    bool escape = hive_compat ? IsHiveEscaped(c) : !IsNeverEscaped(c);
    if (escape) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a hexadecimal number from the two characters of an escape the way
// formatted stream input does: leading white space, an optional sign, then
// digits up to the first non-digit. False when no digit follows.
bool ReadEscape(const char* p, uint8_t* byte) {
  int i = 0;
  if (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')) ++i;
  bool negative = false;
  if (i < 2 && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  if (i >= 2 || HexDigit(p[i]) < 0) return false;
  int value = 0;
  for (; i < 2 && HexDigit(p[i]) >= 0; ++i) value = value * 16 + HexDigit(p[i]);
  *byte = static_cast<uint8_t>(negative ? -value : value);
  return true;
}

// Appends the text of 'len' bytes to 'out': every three bytes become four
// characters, the last one or two bytes are padded with zero bits and "=".
// One pass into the string: archived profiles are encoded on the call that
// closes every statement.
void Base64Append(const char* in, size_t len, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
  size_t start = out->size();
  out->resize(start + (len + 2) / 3 * 4);
  char* o = &(*out)[0] + start;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < len) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < len) v |= uint32_t{p[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

void Base64Encode(const char* in, size_t len, std::stringstream* out) {
  std::string text;
  Base64Append(in, len, &text);
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

void UrlEncode(const std::string& in, std::string* out, bool hive_compat) {
  UrlEncode(in.data(), in.size(), out, hive_compat);
}

void UrlEncode(const std::vector<uint8_t>& in, std::string* out, bool hive_compat) {
  UrlEncode(reinterpret_cast<const char*>(in.data()), in.size(), out, hive_compat);
}

bool UrlDecode(const std::string& in, std::string* out, bool hive_compat) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      uint8_t byte;
      if (i + 3 > in.size() || !ReadEscape(in.data() + i + 1, &byte)) return false;
      out->push_back(static_cast<char>(byte));
      i += 2;
    } else if (!hive_compat && c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

void Base64Encode(const std::vector<uint8_t>& in, std::string* out) {
  out->clear();
  Base64Append(reinterpret_cast<const char*>(in.data()), in.size(), out);
}

void Base64Encode(const std::vector<uint8_t>& in, std::stringstream* out) {
  Base64Encode(reinterpret_cast<const char*>(in.data()), in.size(), out);
}

void Base64Encode(const std::string& in, std::string* out) {
  // 'in' may be 'out'.
  std::string text;
  Base64Append(in.data(), in.size(), &text);
  out->swap(text);
}

void Base64Encode(const std::string& in, std::stringstream* out) {
  Base64Encode(in.data(), in.size(), out);
}

void Base64Append(const std::vector<uint8_t>& in, std::string* out) {
  Base64Append(reinterpret_cast<const char*>(in.data()), in.size(), out);
}

bool Base64Decode(const std::string& in, std::string* out) {
  typedef boost::archive::iterators::transform_width<
      boost::archive::iterators::binary_from_base64<const char*>, 8, 6> BinaryIterator;
  if (in.size() % 4 != 0) return false;
  // Only the last one or two characters may be padding; each stands for six
  // zero bits, and the bytes made only of them are not data.
  size_t padding = 0;
  while (padding < 2 && padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
  if (std::find(in.begin(), in.end() - padding, '=') != in.end() - padding) return false;
  std::string text(in, 0, in.size() - padding);
  text.append(padding, 'A');
  std::string decoded;
  try {
    decoded.assign(BinaryIterator(text.data()), BinaryIterator(text.data() + text.size()));
  } catch (const boost::archive::iterators::dataflow_exception&) {
    return false;
  }
  decoded.resize(decoded.size() - padding);
  out->swap(decoded);
  return true;
}

void EscapeForHtml(const std::string& in, std::string* out) {
  CHECK(out != nullptr);
  // Pages escape every value they show, mostly plain text: runs without a
  // special character are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char* entity;
    switch (in[i]) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '&': entity = "&amp;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out->append(in, run, i - run);
    out->append(entity);
    run = i + 1;
  }
  out->append(in, run, std::string::npos);
}

void EscapeForHtml(const std::string& in, std::stringstream* out) {
  CHECK(out != nullptr);
  std::string escaped;
  EscapeForHtml(in, &escaped);
  out->write(escaped.data(), escaped.size());
}

}  // namespace orvex
