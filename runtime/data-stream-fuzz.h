// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes to the receiving half of TransmitData, as a peer
// could: the bytes are read as a TTransmitDataParams and handed to the
// handler of a data-stream manager with receivers of a few row layouts
// registered (merging and not). Shared by the libFuzzer target
// (data-stream-fuzzer.cc, built by scripts/fuzz) and a bounded,
// deterministic run in the test suite (data-stream-fuzz-test.cc).

#ifndef ORVEX_RUNTIME_DATA_STREAM_FUZZ_H
#define ORVEX_RUNTIME_DATA_STREAM_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// The first byte picks the protocol (bit 0: compact); the rest is the call.
// Every batch a receiver queued must lie inside its data (the row-batch fuzz
// checks) and read back whole, and every tracker must be back to 0 once the
// receivers are closed; anything else stops the process. True when the call
// was answered OK and queued rows.
bool TransmitDataFuzzInput(const uint8_t* data, size_t size);

// The same; returns 0, as libFuzzer expects.
int FuzzTransmitData(const uint8_t* data, size_t size);

// Valid calls for each receiver: data with and without sequence numbers,
// ends of stream, compressed and not, in both protocols.
std::vector<std::string> TransmitDataFuzzSeeds();

}  // namespace orvex

#endif
