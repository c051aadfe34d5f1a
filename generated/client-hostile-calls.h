// Copyright (c) the Orvex developers.
//
// Hostile calls for the client-facing ports, written byte by byte: lengths
// announced far beyond what arrives (2^31-1), negative lengths, nesting
// past the protocol's limit, unknown field types and messages cut short.
// Every one must be refused or close its connection, allocating little,
// with the server still serving afterwards (SendAndAwaitClose of
// rpc/rpc-test-util.h sends them). Shared by the tests of the client
// processors and of the chained processors that extend them.

#ifndef ORVEX_GENERATED_CLIENT_HOSTILE_CALLS_H
#define ORVEX_GENERATED_CLIENT_HOSTILE_CALLS_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Big-endian integers, a binary-protocol call header (sequence id 1) and a
// field header (type, id).
std::string HostileBe32(uint32_t v);
std::string HostileBe16(uint16_t v);
std::string HostileCallHead(const std::string& method);
std::string HostileField(uint8_t type, int16_t id);

struct HostileCall {
  std::string what;
  // Meant for the HiveServer2 port; otherwise for the Quendle port.
  bool hs2;
  std::string bytes;
  // The message ends early: the client must end its side for the server to
  // see it.
  bool truncated = false;
};

std::vector<HostileCall> ClientHostileCalls();

}  // namespace orvex

#endif
