// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes to the deserializer. Shared by the libFuzzer target
// (thrift-deserialize-fuzzer.cc, built by scripts/fuzz) and by a bounded,
// deterministic run in the test suite (thrift-fuzz-test.cc).

#ifndef ORVEX_RPC_THRIFT_FUZZ_H
#define ORVEX_RPC_THRIFT_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvex {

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

// Valid inputs for FuzzDeserialize: one filled message of each type, in
// each protocol.
std::vector<std::string> FuzzSeeds();

}  // namespace orvex

#endif
