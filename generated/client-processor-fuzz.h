// Copyright (c) the Orvex developers.
//
// Arbitrary bytes as the messages of one connection to the HiveServer2 or
// the Quendle processor, over the toy handlers. Shared by the libFuzzer
// targets (built by scripts/fuzz) and a bounded, deterministic run in the
// test suite.

#ifndef ORVEX_GENERATED_CLIENT_PROCESSOR_FUZZ_H
#define ORVEX_GENERATED_CLIENT_PROCESSOR_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

enum class ClientService { kHs2, kQuendle };

// Feeds the bytes to the service's processor message by message, as a
// server would, until it stops or the bytes run out. A malformed message
// ends the "connection" with a Thrift exception; anything else (a crash, an
// exception of another kind) stops the process. Returns the number of
// messages answered.
int ProcessClientBytes(ClientService service, const uint8_t* data, size_t size);

// One valid call of each of the service's methods, as its client writes it.
std::vector<std::string> ClientCallSeeds(ClientService service);

}  // namespace orvex

#endif
