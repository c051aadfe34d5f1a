// Copyright (c) the Orvex developers.

#include "generated/client-hostile-calls.h"

#include <arpa/inet.h>

namespace orvex {

// Copies the in-memory bytes of the swapped integer, so they come out high byte first on little-
// and big-endian hosts alike: 16 gives 00 00 00 10. Lengths, counts and i32 values in the table
// below are built with it.
std::string HostileBe32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

std::string HostileBe16(uint16_t v) {
  uint16_t n = htons(v);
  return std::string(reinterpret_cast<const char*>(&n), 2);
}

// A strict binary-protocol header: a word with the version and, in its low byte, message type 1 (a
// call), then the name's length, the name and the sequence id. The argument structure has to
// follow.
std::string HostileCallHead(const std::string& method) {
  return HostileBe32(0x80010001) + HostileBe32(static_cast<uint32_t>(method.size())) + method +
      HostileBe32(1);
}

// Three bytes: F(12, 1) is 0c 00 01, a structure as field 1. The other types used below are
// Thrift's 8 (i32), 11 (string), 13 (map) and 15 (list).
std::string HostileField(uint8_t type, int16_t id) {
  return std::string(1, static_cast<char>(type)) + HostileBe16(static_cast<uint16_t>(id));
}

std::vector<HostileCall> ClientHostileCalls() {
  auto Be32 = HostileBe32;
  auto CallHead = HostileCallHead;
  auto F = HostileField;
  // Built by count because a "\0" literal would turn into an empty string.
  const std::string stop(1, '\0');
  const uint32_t kHuge = 0x7fffffff;
  // The two stops close the identifier and the handle around it. The request structure stays open,
  // so a case can append its own fields.
  const std::string session = F(12, 1) + F(12, 1) + F(11, 1) + Be32(16) + std::string(16, 'g') +
      F(11, 2) + Be32(16) + std::string(16, 's') + stop + stop;
  std::string deep;
  // Gives 200 headers of three bytes, 600 in total, with no stop to close them.
  for (int i = 0; i < 200; ++i) deep += F(12, 1);
  const bool kHs2 = true, kQuendle = false;
  return {
      {"method name", kHs2, Be32(0x80010001) + Be32(kHuge) + "Open"},
      {"negative method name", kQuendle, Be32(0x80010001) + Be32(0xfffffff0) + "quer"},
      {"confOverlay", kHs2,
       CallHead("ExecuteStatement") + F(12, 1) + session + F(11, 2) + Be32(1) + "q" + F(13, 3) +
           "\x0b\x0b" + Be32(kHuge) + Be32(1) + "k"},
      {"session configuration", kHs2,
       CallHead("OpenSession") + F(12, 1) + F(8, 1) + Be32(4) + F(13, 4) + "\x0b\x0b" +
           Be32(kHuge)},
      {"tableTypes", kHs2,
       CallHead("GetTables") + F(12, 1) + session + F(15, 5) + "\x0b" + Be32(kHuge) + Be32(1)},
      {"statement string", kHs2,
       CallHead("ExecuteStatement") + F(12, 1) + session + F(11, 2) + Be32(kHuge) + "sel"},
      {"negative string", kHs2,
       CallHead("ExecuteStatement") + F(12, 1) + session + F(11, 2) + Be32(0x80000000) + "sel"},
      {"rows of a result", kHs2,
       CallHead("FetchResults") + F(12, 1) + F(12, 1) + F(12, 1) + F(15, 2) + "\x0c" +
           Be32(kHuge)},
      {"nesting past 64", kHs2, CallHead("GetLog") + F(12, 1) + deep},
      {"unknown field of type 0x7f", kHs2, CallHead("GetLog") + F(12, 1) + F(0x7f, 9) + Be32(4)},
      {"unknown list skipped", kHs2,
       CallHead("GetLog") + F(12, 1) + F(15, 9) + "\x0a" + Be32(kHuge) + Be32(0)},
      {"unknown map skipped", kQuendle,
       CallHead("echo") + F(13, 9) + "\x0b\x0c" + Be32(kHuge) + Be32(0)},
      {"truncated", kHs2, CallHead("OpenSession") + F(12, 1) + F(8, 1) + stop, true},
      {"truncated header", kQuendle, Be32(0x80010001) + Be32(5) + "ech", true},
      {"Query.configuration", kQuendle,
       CallHead("query") + F(12, 1) + F(15, 3) + "\x0b" + Be32(kHuge) + Be32(1) + "x"},
      {"Query text", kQuendle, CallHead("query") + F(12, 1) + F(11, 1) + Be32(kHuge)},
      {"fetch handle id", kQuendle,
       CallHead("fetch") + F(12, 1) + F(11, 1) + Be32(kHuge) + "id"},
      {"nesting past 64 in Quendle", kQuendle, CallHead("fetch") + F(12, 1) + deep},
  };
}

}  // namespace orvex
