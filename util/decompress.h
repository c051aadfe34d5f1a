// Copyright (c) the Orvex developers.
//
// The decompressors behind Codec::CreateDecompressor. Their input comes from
// files and the network: damaged input gives an error, never a write past
// an output buffer, a read past the input or unbounded memory.

#ifndef ORVEX_UTIL_DECOMPRESS_H
#define ORVEX_UTIL_DECOMPRESS_H

#include <zlib.h>

struct libdeflate_decompressor;

#include "util/codec.h"

namespace orvex {

// zlib and gzip streams (told apart by their header), or raw deflate.
class GzipDecompressor : public Codec {
 public:
  GzipDecompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false,
                   bool is_deflate = false);
  ~GzipDecompressor() override;

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override { return -1; }

 protected:
  Status Init() override;

 private:
  enum class FastResult { DONE, NO_SPACE, FAILED };
  // One whole-buffer decompression through libdeflate (about twice zlib's
  // speed) into 'capacity' bytes at 'output'.
  FastResult DecompressFast(const uint8_t* input, int input_length, uint8_t* output,
                            int capacity, int* output_length);
  // zlib's inflate, which also words every failure.
  Status DecompressZlib(bool output_preallocated, int limit, int input_length,
                        const uint8_t* input, int* output_length, uint8_t** output);

  // Raw deflate, no header.
  bool is_deflate_;
  z_stream stream_;
  libdeflate_decompressor* fast_ = nullptr;
};

class BzipDecompressor : public Codec {
 public:
  BzipDecompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override { return -1; }

 protected:
  Status Init() override { return Status::OK; }
};

// One raw Snappy stream per block.
class SnappyDecompressor : public Codec {
 public:
  SnappyDecompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  // The uncompressed length the stream's header states; -1 when unreadable
  // or more than the stream's size can produce.
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override;

 protected:
  Status Init() override { return Status::OK; }
};

// Snappy in Hadoop's block framing (see SnappyBlockCompressor); any number
// of blocks back to back. A preallocated output must have exactly the
// uncompressed length.
class SnappyBlockDecompressor : public Codec {
 public:
  SnappyBlockDecompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override { return -1; }

 protected:
  Status Init() override { return Status::OK; }
};

}  // namespace orvex

#endif
