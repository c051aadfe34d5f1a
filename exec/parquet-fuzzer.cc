// Copyright (c) the Orvex developers.
//
// libFuzzer targets over the Parquet decoders (exec/parquet-fuzz.h), one
// per value of PARQUET_FUZZ_KIND: 0 the hybrid decoder, 1 the bit reader,
// 2 dictionary pages and indices, 3 footers and page headers. Built with
// clang by scripts/fuzz. With ORVEX_FUZZ_SEED_DIR set, each first writes
// valid inputs there as its starting corpus.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exec/parquet-fuzz.h"

namespace {

std::vector<std::string> Seeds() {
  switch (PARQUET_FUZZ_KIND) {
    case 0: return orvex::RleFuzzSeeds();
    case 1: return orvex::BitReaderFuzzSeeds();
    case 2: return orvex::DictFuzzSeeds();
    default: return orvex::MetadataFuzzSeeds();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : Seeds()) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  switch (PARQUET_FUZZ_KIND) {
    case 0: return orvex::FuzzRleDecoder(data, size);
    case 1: return orvex::FuzzBitReader(data, size);
    case 2: return orvex::FuzzDictDecoder(data, size);
    default: return orvex::FuzzParquetMetadata(data, size);
  }
}
