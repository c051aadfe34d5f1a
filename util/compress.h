// Copyright (c) the Orvex developers.
//
// The compressors behind Codec::CreateCompressor.

#ifndef ORVEX_UTIL_COMPRESS_H
#define ORVEX_UTIL_COMPRESS_H

#include <zlib.h>

#include "util/codec.h"

namespace orvex {

// zlib, raw deflate or gzip streams, one complete stream per block.
class GzipCompressor : public Codec {
 public:
  enum Format {
    ZLIB = 0,     // zlib header and trailer
    DEFLATE = 1,  // raw deflate, no header
    GZIP = 2,     // gzip header and trailer
  };

  GzipCompressor(Format format, MemPool* mem_pool = nullptr, bool reuse_buffer = false);
  ~GzipCompressor() override;

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  // zlib's deflateBound for this stream.
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override;

  // Deflates the whole input into 'output', which must hold
  // MaxOutputLen(input_length) bytes; '*output_length' becomes the
  // compressed length.
  Status Compress(int input_length, const uint8_t* input, int* output_length,
                  uint8_t* output);

 protected:
  Status Init() override;

 private:
  Format format_;
  z_stream stream_;
};

// bzip2 streams through the library's one-call buffer function.
class BzipCompressor : public Codec {
 public:
  BzipCompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override { return -1; }

 protected:
  Status Init() override { return Status::OK; }
};

// One raw Snappy stream per block.
class SnappyCompressor : public Codec {
 public:
  SnappyCompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override;

 protected:
  Status Init() override { return Status::OK; }
};

// Snappy in Hadoop's block framing: the block's uncompressed length, then
// chunks of (compressed length, raw Snappy stream); lengths are 4-byte
// big-endian. One block per call, cut into two chunks (one for a single
// byte, none for no bytes).
class SnappyBlockCompressor : public Codec {
 public:
  SnappyBlockCompressor(MemPool* mem_pool = nullptr, bool reuse_buffer = false);

  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override;
  int MaxOutputLen(int input_len, const uint8_t* input = nullptr) override { return -1; }

 protected:
  Status Init() override { return Status::OK; }
};

}  // namespace orvex

#endif
