// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary bytes as delimiters, columns, buffer cuts and
// text; the parser's two paths and the reference must agree. With
// ORVEX_FUZZ_SEED_DIR set it first writes the seeds there.

#include <cstdlib>
#include <fstream>
#include <string>

#include "exec/delimited-text-parser-fuzz.h"
#include "util/cpu-info.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvex::CpuInfo::Init();
  const char* seed_dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (seed_dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::DelimitedTextParserFuzzSeeds()) {
    std::ofstream out(std::string(seed_dir) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), seed.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzDelimitedTextParser(data, size);
}
