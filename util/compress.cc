// Copyright (c) the Orvex developers.

#include "util/compress.h"

#include <bzlib.h>
#include <snappy.h>

#include <cstring>
#include <limits>
#include <string>

#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "util/bit-util.h"

namespace orvex {

// Turns one input buffer into one compressed buffer as a zlib, bzip2 or Snappy stream. Each
// ProcessBlock writes to the caller's buffer or gets one through the Codec base. The zlib and
// Snappy paths size it for the worst case first and so need no retry, while the bzip2 path leaves
// growing to ProcessBzip. Only GzipCompressor carries stream state between calls: Init sets it up
// once and Compress resets it after a block. The limit below, 2147483640, is the largest multiple
// of 8 an int holds.
static const int kMaxBufferLength = std::numeric_limits<int>::max() & ~7;

GzipCompressor::GzipCompressor(Format format, MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer), format_(format) {
  // Null allocator fields make zlib use its default ones, and a null state makes the destructor's
  // deflateEnd merely return an error when Init never ran.
  memset(&stream_, 0, sizeof(stream_));
}

GzipCompressor::~GzipCompressor() { (void)deflateEnd(&stream_); }

Status GzipCompressor::Init() {
  // zlib reads the container format from this number: 15 gives a zlib wrapper, -15 raw deflate and
  // 15 + 16 = 31 a gzip wrapper.
  int window_bits = 15;
  if (format_ == DEFLATE) {
    window_bits = -window_bits;
  } else if (format_ == GZIP) {
    window_bits += 16;
  }
  int ret = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 9,
                         Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    return Status(std::string("zlib deflateInit failed: ") +
                  (stream_.msg != nullptr ? stream_.msg : ""));
  }
  return Status::OK;
}

int GzipCompressor::MaxOutputLen(int input_len, const uint8_t* input) {
  // A bound above the limit is cut to it, so deflate may run out of room on such an input;
  // Compress then returns an error.
  uLong bound = deflateBound(&stream_, static_cast<uLong>(input_len));
  return bound > static_cast<uLong>(kMaxBufferLength) ? kMaxBufferLength
                                                      : static_cast<int>(bound);
}

Status GzipCompressor::Compress(int input_length, const uint8_t* input, int* output_length,
                                uint8_t* output) {
  CHECK_GE(*output_length, MaxOutputLen(input_length));
  stream_.next_in = const_cast<Bytef*>(input);
  stream_.avail_in = input_length;
  stream_.next_out = output;
  stream_.avail_out = *output_length;
  // Z_FINISH with enough room completes the stream in one call. Even Z_OK counts as failure here,
  // since it means that output is still pending.
  int ret = deflate(&stream_, Z_FINISH);
  if (ret != Z_STREAM_END) {
    std::string msg = std::string("zlib deflate failed: ") +
                      (stream_.msg != nullptr ? stream_.msg : "");
    // The next block must start a fresh stream.
    (void)deflateReset(&stream_);
    return Status(msg);
  }
  *output_length = *output_length - stream_.avail_out;
  // Keeps the stream's memory and settings for the next block. With 1000 bytes of room and 400
  // left in avail_out, the length set above is 600.
  if (deflateReset(&stream_) != Z_OK) {
    return Status(std::string("zlib deflateReset failed: ") +
                  (stream_.msg != nullptr ? stream_.msg : ""));
  }
  return Status::OK;
}

Status GzipCompressor::ProcessBlock(bool output_preallocated, int input_length,
                                    const uint8_t* input, int* output_length,
                                    uint8_t** output) {
  int max_length = MaxOutputLen(input_length);
  if (output_preallocated) {
    if (*output_length < max_length) {
      return Status("GzipCompressor::ProcessBlock: output length too small");
    }
  } else {
    AllocateOutputBuffer(max_length);
    *output = out_buffer_;
    *output_length = buffer_length_;
  }
  return Compress(input_length, input, output_length, *output);
}

BzipCompressor::BzipCompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

// Starts with room for input_length bytes, but at least 1024, and doubles while bzip2 finds it
// full: 3000 bytes that do not shrink get 3000, then 6000. A caller's buffer does not grow.
Status BzipCompressor::ProcessBlock(bool output_preallocated, int input_length,
                                    const uint8_t* input, int* output_length,
                                    uint8_t** output) {
  CHECK(input != __null);
  char* source = reinterpret_cast<char*>(const_cast<uint8_t*>(input));
  // Verbosity 0: any other level makes the library print a report to
  // stderr for every block, and the compressed bytes are the same.
  BzipCall call{[=](char* dest, unsigned int* dest_length) {
                  return BZ2_bzBuffToBuffCompress(dest, dest_length, source, input_length, 5, 0,
                                                  0);
                },
                "bzlib BZ2_bzBuffToBuffCompressor failed: ",
                "Too small buffer passed to BzipCompressor",
                "output larger than " + std::to_string(kMaxBufferLength) + " bytes"};
  // Everything moves to the caller's pool, the buffer the codec may reuse too.
  return ProcessBzip(call, output_preallocated, input_length, kMaxBufferLength, false,
                     output_length, output);
}

SnappyCompressor::SnappyCompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

int SnappyCompressor::MaxOutputLen(int input_len, const uint8_t* input) {
  return snappy::MaxCompressedLength(input_len);
}

Status SnappyCompressor::ProcessBlock(bool output_preallocated, int input_length,
                                      const uint8_t* input, int* output_length,
                                      uint8_t** output) {
  int max_length = MaxOutputLen(input_length);
  if (output_preallocated) {
    // RawCompress is given no capacity to check, so the room must cover the worst case even when
    // the result would be far smaller.
    if (*output_length < max_length) {
      return Status("SnappyCompressor::ProcessBlock: output length too small");
    }
  } else {
    AllocateOutputBuffer(max_length);
    *output = out_buffer_;
  }
  size_t compressed_length;
  snappy::RawCompress(reinterpret_cast<const char*>(input), input_length,
                      reinterpret_cast<char*>(*output), &compressed_length);
  *output_length = compressed_length;
  return Status::OK;
}

SnappyBlockCompressor::SnappyBlockCompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

// On a little-endian host the swap gives big-endian bytes: 258 is stored as 00 00 01 02. memcpy
// allows for a 'dest' that is not aligned, as after a chunk of odd length.
static void WriteBigEndian32(uint32_t value, uint8_t* dest) {
  value = BitUtil::ByteSwap(value);
  memcpy(dest, &value, sizeof(value));
}

Status SnappyBlockCompressor::ProcessBlock(bool output_preallocated, int input_length,
                                           const uint8_t* input, int* output_length,
                                           uint8_t** output) {
  // Two chunks of half the input each; the first takes the odd byte, and a
  // single byte makes one chunk.
  int chunk_size = std::max(1, BitUtil::Ceil(input_length, 2));
  // Worst-case total, in 64 bits so that it can pass the int limit and still be compared. Five
  // bytes make chunks of 3 and 2 with Snappy bounds 35 and 34: 4 + (4 + 35) + (4 + 34) = 81.
  int64_t length = 4;
  for (int64_t left = input_length; left > 0; left -= chunk_size) {
    length += 4 + snappy::MaxCompressedLength(std::min<int64_t>(left, chunk_size));
  }
  if (length > kMaxBufferLength) {
    return Status("SnappyBlockCompressor::ProcessBlock: input too large: " +
                  std::to_string(input_length) + " bytes");
  }
  // MaxOutputLen gives -1 for this codec, so a caller bringing a buffer must size it by the same
  // sum; a shorter one stops the process.
  CHECK(!output_preallocated || length <= *output_length);
  if (!output_preallocated) {
    AllocateOutputBuffer(length);
    *output = out_buffer_;
  }

  uint8_t* out = *output;
  WriteBigEndian32(input_length, out);
  out += 4;
  // A chunk's compressed length is known only afterwards, so the stream is written 4 bytes ahead
  // and its prefix filled in next. Empty input skips the loop and yields just four zero bytes.
  for (int offset = 0; offset < input_length; offset += chunk_size) {
    int size = std::min(chunk_size, input_length - offset);
    size_t compressed_length;
    snappy::RawCompress(reinterpret_cast<const char*>(input + offset), size,
                        reinterpret_cast<char*>(out + 4), &compressed_length);
    WriteBigEndian32(compressed_length, out);
    out += 4 + compressed_length;
  }
  *output_length = out - *output;
  return Status::OK;
}

}  // namespace orvex
