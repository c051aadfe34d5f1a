// Copyright (c) the Orvex developers.
//
// libFuzzer target for one decompressor, chosen at build time by
// ORVEX_FUZZ_CODEC (a THdfsCompression value). The first input byte picks
// how the output is given: bit 0 preallocated (its capacity from the other
// bits) or supplied by the codec, bit 1 the reuse flag (two calls). The
// rest is the compressed block.
//
// With ORVEX_FUZZ_SEED_DIR set, it first writes a few valid blocks there as
// the starting corpus.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"

DECLARE_int32(max_decompressed_block_size);

namespace {

const orvex::THdfsCompression::type kCodec =
    static_cast<orvex::THdfsCompression::type>(ORVEX_FUZZ_CODEC);

void WriteSeeds(const std::string& dir) {
  const std::string texts[] = {"", "a", "orvex orvex orvex orvex orvex", std::string(5000, 'z'),
                               "select 1 from t where x = 'abc'\n1,2,3\n4,5,6\n"};
  int n = 0;
  for (const std::string& text : texts) {
    orvex::MemTracker tracker;
    orvex::MemPool pool(&tracker);
    std::unique_ptr<orvex::Codec> codec;
    CHECK(orvex::Codec::CreateCompressor(&pool, false, kCodec, &codec).ok());
    int length;
    uint8_t* output;
    CHECK(codec->ProcessBlock(false, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                              &length, &output).ok());
    // One seed per output mode: supplied, preallocated, supplied with reuse.
    for (char mode : {'\x00', '\xff', '\x02'}) {
      std::ofstream out(dir + "/seed-" + std::to_string(n++), std::ios::binary);
      out.put(mode);
      out.write(reinterpret_cast<const char*>(output), length);
    }
    codec.reset();
    pool.FreeAll();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Bounded so that the fuzzer's memory limit is about the code, not the
  // output size a valid stream may ask for.
  FLAGS_max_decompressed_block_size = 16 << 20;
  const char* seed_dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (seed_dir != nullptr) WriteSeeds(seed_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool preallocated = (mode & 1) != 0;
  const bool reuse = (mode & 2) != 0;
  // Input and output on the heap with their exact lengths, so that any
  // read or write past them is caught.
  std::vector<uint8_t> input(data + 1, data + size);
  orvex::MemTracker tracker;
  orvex::MemPool pool(&tracker);
  std::unique_ptr<orvex::Codec> codec;
  CHECK(orvex::Codec::CreateDecompressor(&pool, reuse, kCodec, &codec).ok());
  for (int call = 0; call < (reuse ? 2 : 1); ++call) {
    std::unique_ptr<uint8_t[]> room;
    uint8_t* output = nullptr;
    int length = 0;
    if (preallocated) {
      length = (mode >> 2) * 97;
      room.reset(new uint8_t[length]);
      output = room.get();
    }
    orvex::Status status =
        codec->ProcessBlock(preallocated, input.size(), input.data(), &length, &output);
    if (status.ok() && length > 0) {
      // The output must be readable over its whole reported length.
      volatile uint8_t sink = 0;
      for (int i = 0; i < length; i += 61) sink = sink + output[i];
      sink = sink + output[length - 1];
    }
  }
  codec->Close();
  codec.reset();
  pool.FreeAll();
  CHECK_EQ(0, tracker.consumption());
  return 0;
}
