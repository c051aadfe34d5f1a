// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary bytes through the protocol stack of the RPC
// servers (calls of the statestore's two services, a subscriber's reply, a
// skipped argument). Besides crashes, it stops on any input whose read held
// more memory at once than the bytes received allow: a length or count on
// the wire must never be allocated before its bytes arrive. Built with
// clang by scripts/fuzz; with ORVEX_FUZZ_SEED_DIR set, it first writes
// valid messages there as the starting corpus.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rpc/allocation-probe.h"
#include "rpc/thrift-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  int n = 0;
  for (const std::string& seed : orvex::ServerReadSeeds()) {
    std::ofstream out(std::string(dir) + "/server-seed-" + std::to_string(n++),
                      std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::ResetPeakAllocatedBytes();
  const int64_t before = orvex::AllocatedBytes();
  orvex::ReadAsServer(data, size);
  const int64_t held = orvex::PeakAllocatedBytes() - before;
  if (held > orvex::ServerReadAllowance(size)) {
    fprintf(stderr, "reading %zu bytes held %lld bytes at once (allowed: %lld)\n", size,
            static_cast<long long>(held),
            static_cast<long long>(orvex::ServerReadAllowance(size)));
    abort();
  }
  return 0;
}
