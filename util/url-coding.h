// Copyright (c) the Orvex developers.
//
// Text codings at the daemons' edges: percent-encoding for web page links,
// request arguments and partition directory names, Base64 for bytes in text
// (archived profiles), and HTML escaping for text shown on web pages.

#ifndef ORVEX_UTIL_URL_CODING_H
#define ORVEX_UTIL_URL_CODING_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace orvex {

// Replaces 'out' with the percent-encoding of 'in': "%" and two upper-case
// hexadecimal digits per escaped byte. The standard form escapes every byte
// but ASCII letters, digits and "-_.~". With 'hive_compat' only the bytes
// Hive escapes in partition directory names are: " # % \ * / : = ? and the
// bytes 0xC3 and 0xBF.
void UrlEncode(const std::string& in, std::string* out, bool hive_compat);
void UrlEncode(const std::vector<uint8_t>& in, std::string* out, bool hive_compat);

// Replaces 'out' with the decoding of 'in'; without 'hive_compat' a "+" is
// a blank. False on a "%" not followed by two characters that start a
// hexadecimal number; 'out' then holds what came before it.
bool UrlDecode(const std::string& in, std::string* out, bool hive_compat);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). The
// string forms replace 'out', the stream forms append to it.
void Base64Encode(const std::vector<uint8_t>& in, std::string* out);
void Base64Encode(const std::vector<uint8_t>& in, std::stringstream* out);
void Base64Encode(const std::string& in, std::string* out);
void Base64Encode(const std::string& in, std::stringstream* out);
// Appends the text of 'in' to 'out'.
void Base64Append(const std::vector<uint8_t>& in, std::string* out);

// Replaces 'out' with the bytes of the Base64 text 'in', which must be a
// multiple of four characters with "=" only as final padding. On false
// (any other character, white space included) 'out' is unchanged.
bool Base64Decode(const std::string& in, std::string* out);

// Appends 'in' with < > & " ' replaced by their entities, so the text is
// safe inside elements and quoted attributes alike.
void EscapeForHtml(const std::string& in, std::stringstream* out);
void EscapeForHtml(const std::string& in, std::string* out);

}  // namespace orvex

#endif
