// Copyright (c) the Orvex developers.
//
// Bytes as hexadecimal text and back, for the client-protocol tests' golden
// bytes and messages.

#ifndef ORVEX_GENERATED_CLIENT_TEST_UTIL_H
#define ORVEX_GENERATED_CLIENT_TEST_UTIL_H

#include <cctype>
#include <cstdio>
#include <string>

namespace orvex {

inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// The bytes of hexadecimal text; anything but hex digits (spaces) is left out.
inline std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace orvex

#endif
