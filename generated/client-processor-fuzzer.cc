// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary bytes as one connection's messages to a
// client-protocol processor (CLIENT_FUZZ_SERVICE picks which). With
// ORVEX_FUZZ_SEED_DIR set, it first writes one valid call of each method
// there as the starting corpus.

#include <cstdlib>
#include <fstream>
#include <string>

#include "generated/client-processor-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::ClientCallSeeds(orvex::ClientService::CLIENT_FUZZ_SERVICE)) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::ProcessClientBytes(orvex::ClientService::CLIENT_FUZZ_SERVICE, data, size);
  return 0;
}
