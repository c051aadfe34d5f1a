// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary bytes to the Ruvel notification processor and
// to the application-master client's reply reading (ruvel-fuzz.h). With
// ORVEX_FUZZ_SEED_DIR set, it first writes the valid inputs there as the
// starting corpus.

#include <cstdlib>
#include <fstream>
#include <string>

#include "resourcebroker/ruvel-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::RuvelFuzzSeeds()) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::FuzzRuvel(data, size);
  return 0;
}
