// Copyright (c) the Orvex developers.
//
// One-shot compression and decompression for the codec tests, each with a
// pool and tracker of its own that must be empty again afterwards.

#ifndef ORVEX_UTIL_CODEC_TEST_UTIL_H
#define ORVEX_UTIL_CODEC_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"

namespace orvex {

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// 'data' compressed by a new compressor of 'kind'.
inline std::string Compress(THdfsCompression::type kind, const std::string& data) {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  CHECK(Codec::CreateCompressor(&pool, false, kind, &codec).ok());
  int length;
  uint8_t* output;
  CHECK(codec->ProcessBlock(false, data.size(), Bytes(data), &length, &output).ok());
  std::string result(reinterpret_cast<char*>(output), length);
  codec.reset();
  pool.FreeAll();
  CHECK_EQ(0, tracker.consumption());
  return result;
}

struct Decompression {
  Status status;
  // The output, when the status is OK.
  std::string output;
  // What the codec and its output held when the call had returned.
  int64_t consumption = 0;
};

// 'input' decompressed by a new decompressor of 'kind'. The input is copied
// to the heap with its exact length, so that a read past it is caught. With
// 'capacity' >= 0 the output is preallocated with exactly that many bytes,
// also on the heap; otherwise the codec supplies it.
inline Decompression Decompress(THdfsCompression::type kind, const std::string& input,
                                int capacity = -1) {
  Decompression result;
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  CHECK(Codec::CreateDecompressor(&pool, false, kind, &codec).ok());
  std::unique_ptr<uint8_t[]> in(new uint8_t[input.size()]);
  memcpy(in.get(), input.data(), input.size());
  std::unique_ptr<uint8_t[]> room;
  uint8_t* output = nullptr;
  int length = 0;
  if (capacity >= 0) {
    room.reset(new uint8_t[capacity]);
    output = room.get();
    length = capacity;
  }
  result.status = codec->ProcessBlock(capacity >= 0, input.size(), in.get(), &length, &output);
  result.consumption = tracker.consumption();
  if (result.status.ok()) {
    if (capacity >= 0) CHECK_LE(length, capacity);
    result.output.assign(reinterpret_cast<char*>(output), length);
  }
  codec.reset();
  pool.FreeAll();
  CHECK_EQ(0, tracker.consumption());
  return result;
}

}  // namespace orvex

#endif
