// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary bytes as an ExecPlanFragment request, prepared
// and closed by the plan fragment executor. With ORVEX_FUZZ_SEED_DIR set, it
// first writes valid requests there as the starting corpus.

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/plan-fragment-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* seed_dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (seed_dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::PrepareFragmentFuzzSeeds()) {
    std::ofstream out(std::string(seed_dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), seed.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzPrepareFragment(data, size);
}
