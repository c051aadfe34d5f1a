// Copyright (c) the Orvex developers.
//
// Arbitrary bytes where the query daemon meets the Ruvel resource manager:
// as a connection to the notification service it serves, and as the replies
// its application-master client reads. Shared by the libFuzzer target
// (ruvel-fuzzer.cc, built by scripts/fuzz) and a fixed, deterministic run
// in the test suite.

#ifndef ORVEX_RESOURCEBROKER_RUVEL_FUZZ_H
#define ORVEX_RESOURCEBROKER_RUVEL_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// The application-master methods in the order of the service.
extern const char* const kRuvelAMMethods[6];

// The first byte picks what the rest is: even, the bytes of a connection to
// the notification processor over a handler that answers OK (returns the
// number of messages answered); odd, the reply that the client reads for
// method (byte >> 1) % 6 (returns 1 when it read a whole reply). Malformed
// input ends in a refusal; anything worse stops the process.
int FuzzRuvel(const uint8_t* data, size_t size);

// Valid inputs of both kinds: every notification call, and a reply of every
// application-master method, each with filled messages.
std::vector<std::string> RuvelFuzzSeeds();

}  // namespace orvex

#endif
