// Copyright (c) the Orvex developers.
//
// libFuzzer target: Avro container files through the scanner, see
// exec/scan-fuzz.h. With ORVEX_FUZZ_SEED_DIR set it first writes
// python3-avro's files there as its corpus.

#include <cstdlib>
#include <fstream>
#include <string>

#include "exec/scan-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::AvroFuzzSeeds()) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzAvroScan(data, size);
}
