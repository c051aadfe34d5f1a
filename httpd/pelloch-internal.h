// Copyright (c) the Orvex developers.
//
// Pieces of the engine that have no connection of their own, exposed for the
// tests and the request-head fuzzer.

#ifndef ORVEX_HTTPD_PELLOCH_INTERNAL_H
#define ORVEX_HTTPD_PELLOCH_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <initializer_list>

#include "httpd/pelloch.h"

namespace pelloch {

// Longest request head, including its blank line.
constexpr int kMaxRequestSize = 16384;

// Lower-case hexadecimal MD5 of the pieces joined as given.
void Md5Hex(char out[33], std::initializer_list<const char*> pieces);

// Replaces the clock that digest nonces are issued and checked by (null:
// the system clock), so that tests can age a nonce.
void SetNonceClockForTesting(time_t (*now)());

// Replaces how long client calls wait for a connection, a TLS handshake
// step or a write (30 s).
void SetClientTimeoutMsForTesting(int ms);

// Length of the head at the front of buf[0..len): > 0 when complete (its
// ending counted), 0 when incomplete, -1 when a forbidden control byte occurs.
int HeadLength(const char* buf, int len);

// Results of ParseHead and ParseHeaderLines besides success.
constexpr int kMalformedHead = -1;    // the request or status line
constexpr int kMalformedHeader = -2;  // a header line without a name and ":"
constexpr int kTooManyHeaders = -3;   // more than kMaxHeaders lines
// Parses a complete head of 'len' bytes in place (NULs are written into it).
// 0 on success, else one of the results above.
int ParseHead(char* buf, int len, pl_request_info* ri);

// Most header lines of a request head or of a CGI program's output head.
constexpr int kMaxHeaders = 64;

// Parses the header lines of a NUL-terminated head in place into at most
// 'max' pairs; an empty line ends them. Returns the number parsed, or
// kMalformedHeader for a line whose name is empty or holds a blank, or has
// no ":", or kTooManyHeaders for more than 'max' lines.
int ParseHeaderLines(char* buf, pl_request_info::pl_header* headers, int max);

// Splits the next element off a comma list; false at the end. The element
// is [*elem, *elem + *len); a "=" inside splits key and value.
bool NextListElement(const char** list, const char** elem, int* len);

// Drops repeated separators and ".." after every "/" or "\", in place.
void NormalizeUri(char* s);

// Length of the prefix of 'str' that 'pattern' matches, or -1.
int MatchPattern(const char* pattern, int pattern_len, const char* str);

// One element of listening_ports: "[a.b.c.d:]port[s|r]". Returns the number
// of characters parsed or 0 when invalid.
struct PortSpec {
  uint32_t ip;  // host order; 0 means every address
  int port;
  bool is_ssl;
  bool ssl_redirect;
};
int ParsePortSpec(const char* element, int len, PortSpec* spec);

// Whether 'ip' lies in 'net'/'prefix' (all host order; prefix 0..32).
bool InSubnet(uint32_t ip, uint32_t net, int prefix);
// 1 allowed, 0 denied, -1 malformed list (null or "" allows everyone).
int CheckAcl(const char* list, uint32_t remote_ip, const char** bad_element);

// Bytes per second that the throttle list gives a request from 'remote_ip'
// for 'uri'; the last applicable pair wins; 0 means unlimited.
int ThrottleRate(const char* list, uint32_t remote_ip, const char* uri);

// Parses a Content-Length value strictly: digits only, no overflow.
bool ParseContentLength(const char* s, int64_t* out);

// Seconds since the epoch (GMT) of an If-Modified-Since date in one of the
// forms "06/Nov/2026 08:49:37", "06 Nov 2026 08:49:37",
// "Fri, 06 Nov 2026 08:49:37 GMT" or "06-Nov-2026 08:49:37" (anything after
// the seconds ignored); 0 when it is none of them or lies before 1971.
int64_t ParseHttpDate(const char* s);

}  // namespace pelloch

#endif
