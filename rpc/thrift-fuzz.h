// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes to the deserializer and to the protocol stack of
// the RPC servers. Shared by the libFuzzer targets
// (thrift-deserialize-fuzzer.cc, bounded-protocol-fuzzer.cc, built by
// scripts/fuzz) and by a bounded, deterministic run in the test suite
// (thrift-fuzz-test.cc).

#ifndef ORVEX_RPC_THRIFT_FUZZ_H
#define ORVEX_RPC_THRIFT_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "rpc/thrift-util.h"

namespace apache {
namespace thrift {
class TProcessor;
}
}  // namespace apache

namespace orvex {

// Reads a T from the bytes; when that works, the message must survive a
// write and a second read unchanged (the process stops otherwise). True
// when the bytes held a whole message.
template <class T>
bool ReadAndRoundTrip(const uint8_t* data, size_t size, bool compact) {
  T msg;
  uint32_t len = static_cast<uint32_t>(size);
  if (!DeserializeThriftMsg(data, &len, compact, &msg, /*quiet=*/true).ok()) {
    CHECK_EQ(len, size) << "a failed read changed the length";
    return false;
  }
  CHECK_LE(len, size);

  ThriftSerializer serializer(compact);
  std::string first;
  CHECK(serializer.Serialize(msg, &first).ok());
  T again;
  uint32_t again_len = static_cast<uint32_t>(first.size());
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(first.data()),
                                       &again_len, compact, &again, true);
  CHECK(status.ok()) << status.GetErrorMsg();
  CHECK_EQ(again_len, first.size());
  std::string second;
  CHECK(serializer.Serialize(again, &second).ok());
  CHECK(first == second) << "a message changed on its way through the wire";
  return true;
}

// Filled messages of the kinds the seeds below hold, for tests that need
// realistic ones: an execution request with a plan, a catalog table with
// its metastore table, and an ALTER TABLE request with statistics.
TExecRequest FilledExecRequest();
TCatalogObject FilledCatalogTable();
TDdlExecRequest FilledDdlRequest();

// The first byte picks the message type and the protocol; the rest is read
// as that message. Malformed input must give an error status; a message
// that reads must write and read back to the same bytes. Anything else
// stops the process. Returns 0, as libFuzzer expects.
int FuzzDeserialize(const uint8_t* data, size_t size);

// The same; true when the bytes held a whole message.
bool DeserializeFuzzInput(const uint8_t* data, size_t size);

// 'input' with one to four random edits (bit flips, bytes set to values that
// often matter, cuts, inserted runs, copied pieces), never to its first byte,
// which fuzz inputs use to choose what the rest is. For bounded,
// deterministic stand-ins of a fuzzer in the test suite.
std::string DamageFuzzInput(std::string input, std::mt19937* rng);

// How many of 'runs' damaged inputs 'accept' takes: input i is seed
// i % seeds.size() with DamageFuzzInput's edits from a generator started at
// 'rng_seed', so a run is the same fixed set every time. 'accept' must stop
// the process on anything worse than a refusal.
int CountAcceptedDamaged(const std::vector<std::string>& seeds, uint32_t rng_seed, int runs,
                         const std::function<bool(const std::string&)>& accept);

// Feeds the bytes to 'processor' message by message, as a server's
// connection would (the servers' bounded protocol, a message size bounded by
// the bytes that arrived, so no read may allocate for more), until it stops
// or the bytes run out. A malformed message ends the "connection" with a
// Thrift exception; a processor that answers without consuming its message
// stops the process. Returns the number of messages answered.
int ProcessAsConnection(apache::thrift::TProcessor* processor, const uint8_t* data,
                        size_t size);

// Valid inputs for FuzzDeserialize: one filled message of each type, in
// each protocol.
std::vector<std::string> FuzzSeeds();

// The most bytes DeserializeFuzzInput may hold at once for 'size' bytes of
// input (the message read, its copy and their serialized forms).
int64_t DeserializeAllowance(size_t size);

// Reads the bytes after the first as they would arrive on a connection of
// the statestore's services: through the servers' buffered transport (with
// the process-wide maximum message size) and bounded protocol. The first
// byte picks what is read: a call of the subscriber service, a call of the
// statestore service, a subscriber's reply as the statestore reads it, or a
// call of an unknown method whose argument is skipped. True when the bytes
// held a whole message; errors are expected and swallowed, anything else
// propagates.
bool ReadAsServer(const uint8_t* data, size_t size);

// The most bytes ReadAsServer may hold at once for 'size' bytes of input:
// what is allocated must follow what arrived, whatever lengths the bytes
// announce.
int64_t ServerReadAllowance(size_t size);

// Valid inputs for ReadAsServer: one filled message of each kind.
std::vector<std::string> ServerReadSeeds();

}  // namespace orvex

#endif
