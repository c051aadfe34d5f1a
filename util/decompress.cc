// Copyright (c) the Orvex developers.

#include "util/decompress.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <snappy.h>

#include <cstring>
#include <limits>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "util/bit-util.h"

DEFINE_int32(max_decompressed_block_size, 1024 * 1024 * 1024,
             "Largest output, in bytes, that the gzip, zlib, deflate and bzip2 decompressors "
             "produce for one block when they size the output themselves. A block that "
             "expands further fails, so damaged or hostile input cannot exhaust memory.");

namespace orvex {

static const int kMaxBufferLength = std::numeric_limits<int>::max() & ~7;

// The output limit of the growing decompressors, within what a buffer length
// can hold.
static int MaxDecompressedLength() {
  int64_t limit = FLAGS_max_decompressed_block_size;
  if (limit < 1) limit = 1;
  return static_cast<int>(std::min<int64_t>(limit, kMaxBufferLength));
}

static std::string TooLargeText(int limit) {
  return "output larger than " + std::to_string(limit) +
         " bytes (--max_decompressed_block_size)";
}

GzipDecompressor::GzipDecompressor(MemPool* mem_pool, bool reuse_buffer, bool is_deflate)
  : Codec(mem_pool, reuse_buffer), is_deflate_(is_deflate) {
  memset(&stream_, 0, sizeof(stream_));
}

GzipDecompressor::~GzipDecompressor() {
  (void)inflateEnd(&stream_);
  libdeflate_free_decompressor(fast_);
}

Status GzipDecompressor::Init() {
  // 15 + 32: a zlib or a gzip header, whichever the stream has.
  int window_bits = is_deflate_ ? -15 : 15 + 32;
  if (inflateInit2(&stream_, window_bits) != Z_OK) {
    return Status(std::string("zlib inflateInit failed: ") +
                  (stream_.msg != nullptr ? stream_.msg : ""));
  }
  // Without it every block goes through zlib, which is only slower.
  fast_ = libdeflate_alloc_decompressor();
  return Status::OK;
}

GzipDecompressor::FastResult GzipDecompressor::DecompressFast(const uint8_t* input,
                                                              int input_length, uint8_t* output,
                                                              int capacity, int* output_length) {
  if (fast_ == nullptr) return FastResult::FAILED;
  size_t in_used = 0, out_length = 0;
  libdeflate_result r;
  if (is_deflate_) {
    r = libdeflate_deflate_decompress_ex(fast_, input, input_length, output, capacity, &in_used,
                                         &out_length);
  } else if (input_length >= 2 && input[0] == 0x1f && input[1] == 0x8b) {
    // The gzip magic: zlib's automatic header detection tells the two the
    // same way.
    r = libdeflate_gzip_decompress_ex(fast_, input, input_length, output, capacity, &in_used,
                                      &out_length);
  } else {
    r = libdeflate_zlib_decompress_ex(fast_, input, input_length, output, capacity, &in_used,
                                      &out_length);
  }
  if (r == LIBDEFLATE_SUCCESS) {
    *output_length = static_cast<int>(out_length);
    return FastResult::DONE;
  }
  return r == LIBDEFLATE_INSUFFICIENT_SPACE ? FastResult::NO_SPACE : FastResult::FAILED;
}

Status GzipDecompressor::ProcessBlock(bool output_preallocated, int input_length,
                                      const uint8_t* input, int* output_length,
                                      uint8_t** output) {
  if (output_preallocated && *output_length == 0) return Status::OK;
  const int limit = MaxDecompressedLength();
  if (!output_preallocated) {
    AllocateScratchBuffer(2 * static_cast<int64_t>(input_length), limit);
    *output = out_buffer_;
    *output_length = buffer_length_;
  }
  // libdeflate first; zlib only for what it refuses (damaged input, whose
  // error zlib words, or a library that could not be set up), so every
  // failure still reads as it always has.
  while (true) {
    int length = 0;
    FastResult r = DecompressFast(input, input_length, *output, *output_length, &length);
    if (r == FastResult::DONE) {
      *output_length = length;
      if (!output_preallocated) AcquireScratchOutput(reuse_buffer_);
      return Status::OK;
    }
    if (r == FastResult::FAILED || output_preallocated) break;
    if (!GrowScratchBuffer(limit)) return Status("GzipDecompressor failed: " + TooLargeText(limit));
    *output = out_buffer_;
    *output_length = buffer_length_;
  }
  return DecompressZlib(output_preallocated, limit, input_length, input, output_length, output);
}

Status GzipDecompressor::DecompressZlib(bool output_preallocated, int limit, int input_length,
                                        const uint8_t* input, int* output_length,
                                        uint8_t** output) {
  while (true) {
    if (inflateReset(&stream_) != Z_OK) {
      return Status(std::string("zlib inflateReset failed: ") +
                    (stream_.msg != nullptr ? stream_.msg : ""));
    }
    stream_.next_in = const_cast<Bytef*>(input);
    stream_.avail_in = input_length;
    stream_.next_out = *output;
    stream_.avail_out = *output_length;
    // Z_FINISH: the whole block in one call, and no sliding window kept
    // when the stream ends within the output (a 32 KiB copy per block saved).
    int ret = inflate(&stream_, Z_FINISH);
    if (ret == Z_STREAM_END) break;

    const char* reason = stream_.msg;
    if (ret == Z_BUF_ERROR || ret == Z_OK) {
      if (stream_.avail_out == 0) {
        if (output_preallocated) {
          reason = "output buffer too small";
        } else if (GrowScratchBuffer(limit)) {
          // The stream goes on past the buffer: start again with a larger one.
          *output = out_buffer_;
          *output_length = buffer_length_;
          continue;
        } else {
          return Status("GzipDecompressor failed: " + TooLargeText(limit));
        }
      } else {
        // Output space is left, so the input ran out before the stream's
        // end: growing the buffer would not help.
        reason = "input ends before the end of the compressed stream";
      }
    } else if (ret == Z_NEED_DICT) {
      reason = "the stream needs a preset dictionary";
    }
    return Status(std::string("GzipDecompressor failed: ") + (reason != nullptr ? reason : ""));
  }

  *output_length = *output_length - stream_.avail_out;
  if (!output_preallocated) AcquireScratchOutput(reuse_buffer_);
  return Status::OK;
}

BzipDecompressor::BzipDecompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

Status BzipDecompressor::ProcessBlock(bool output_preallocated, int input_length,
                                      const uint8_t* input, int* output_length,
                                      uint8_t** output) {
  if (output_preallocated && *output_length == 0) return Status::OK;
  const int limit = MaxDecompressedLength();
  char* source = reinterpret_cast<char*>(const_cast<uint8_t*>(input));
  BzipCall call{[=](char* dest, unsigned int* dest_length) {
                  return BZ2_bzBuffToBuffDecompress(dest, dest_length, source, input_length, 0,
                                                    0);
                },
                "bzlib BZ2_bzBuffToBuffDecompressor failed: ",
                "Too small a buffer passed to BzipDecompressor", TooLargeText(limit)};
  return ProcessBzip(call, output_preallocated, 2 * static_cast<int64_t>(input_length), limit,
                     reuse_buffer_, output_length, output);
}

// A raw Snappy stream yields at most 64 bytes for every 3 of its bytes (a
// copy element), so a stated length beyond 22 times the stream is damaged
// data, and is refused before any memory is taken for it.
static bool SnappyLengthIsPossible(int64_t uncompressed_length, int64_t compressed_length) {
  return uncompressed_length <= 22 * compressed_length;
}

// The uncompressed length a raw Snappy stream states; false when unreadable
// or impossible for the stream's size.
static bool ReadSnappyLength(const uint8_t* input, int64_t input_length, int64_t* length) {
  size_t result;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(input), input_length,
                                     &result)) {
    return false;
  }
  if (result > static_cast<size_t>(kMaxBufferLength)) return false;
  *length = static_cast<int64_t>(result);
  return SnappyLengthIsPossible(*length, input_length);
}

SnappyDecompressor::SnappyDecompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

int SnappyDecompressor::MaxOutputLen(int input_len, const uint8_t* input) {
  CHECK(input != __null);
  // Callers size their buffer by this, so a length the stream cannot hold
  // is refused here, before they take memory for it.
  int64_t result;
  if (!ReadSnappyLength(input, input_len, &result)) return -1;
  return static_cast<int>(result);
}

Status SnappyDecompressor::ProcessBlock(bool output_preallocated, int input_length,
                                        const uint8_t* input, int* output_length,
                                        uint8_t** output) {
  int64_t uncompressed_length;
  if (!ReadSnappyLength(input, input_length, &uncompressed_length)) {
    return Status("Snappy: GetUncompressedLength failed");
  }
  if (output_preallocated) {
    // The stream, not the caller, decides how much is written.
    if (uncompressed_length > *output_length) {
      return Status("SnappyDecompressor::ProcessBlock: output length too small");
    }
  } else {
    AllocateOutputBuffer(uncompressed_length);
    *output = out_buffer_;
  }
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(input), input_length,
                             reinterpret_cast<char*>(*output))) {
    return Status("Snappy: RawUncompress failed");
  }
  *output_length = uncompressed_length;
  return Status::OK;
}

SnappyBlockDecompressor::SnappyBlockDecompressor(MemPool* mem_pool, bool reuse_buffer)
  : Codec(mem_pool, reuse_buffer) {}

static uint32_t ReadBigEndian32(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, sizeof(value));
  return BitUtil::ByteSwap(value);
}

// One pass over the block framing. Unless 'decompress' it only adds up the
// uncompressed length; otherwise it decompresses into the 'output_length'
// bytes at 'output'. Every length is checked against the input left and the
// output space left before it is used, so damaged framing anywhere is an
// error and nothing is read or written out of bounds.
static Status SnappyBlockPass(const uint8_t* input, int64_t input_length, bool decompress,
                              uint8_t* output, int64_t output_length, int64_t* produced) {
  static const char* kBadLength =
      "Decompressor: invalid compressed length.  Data is likely corrupt.";
  *produced = 0;
  const uint8_t* in = input;
  int64_t in_left = input_length;
  while (in_left > 0) {
    if (in_left < 4) {
      return Status("Decompressor: input ends inside a block length.  Data is likely corrupt.");
    }
    int64_t block_size = ReadBigEndian32(in);
    in += 4;
    in_left -= 4;
    if (block_size >= (1LL << 31) ||
        (decompress && block_size > output_length - *produced)) {
      return Status("Decompressor: block size is too big.  Data is likely corrupt. Size: " +
                    std::to_string(block_size));
    }
    while (block_size > 0) {
      if (in_left < 4) return Status(kBadLength);
      int64_t compressed_size = ReadBigEndian32(in);
      in += 4;
      in_left -= 4;
      if (compressed_size == 0 || compressed_size > in_left) return Status(kBadLength);

      int64_t uncompressed_size;
      if (!ReadSnappyLength(in, compressed_size, &uncompressed_size)) {
        return Status("Snappy: GetUncompressedLength failed");
      }
      // A chunk must add something and stay inside its block (whose size
      // was checked against the output space).
      if (uncompressed_size == 0 || uncompressed_size > block_size) {
        return Status("Decompressor: invalid uncompressed length.  Data is likely corrupt. "
                      "Size: " + std::to_string(uncompressed_size));
      }
      if (decompress &&
          !snappy::RawUncompress(reinterpret_cast<const char*>(in), compressed_size,
                                 reinterpret_cast<char*>(output + *produced))) {
        return Status("Snappy: RawUncompress failed");
      }
      in += compressed_size;
      in_left -= compressed_size;
      block_size -= uncompressed_size;
      *produced += uncompressed_size;
    }
    if (*produced > std::numeric_limits<int>::max()) {
      return Status("Decompressor: block size is too big.  Data is likely corrupt. Size: " +
                    std::to_string(*produced));
    }
  }
  return Status::OK;
}

Status SnappyBlockDecompressor::ProcessBlock(bool output_preallocated, int input_length,
                                             const uint8_t* input, int* output_length,
                                             uint8_t** output) {
  int64_t produced;
  if (!output_preallocated) {
    RETURN_IF_ERROR(SnappyBlockPass(input, input_length, false, nullptr, 0, &produced));
    *output_length = produced;
    AllocateOutputBuffer(produced);
    *output = out_buffer_;
  }
  RETURN_IF_ERROR(SnappyBlockPass(input, input_length, true, *output, *output_length, &produced));
  if (produced != *output_length) {
    return Status("Snappy: Decompressed size is not correct.");
  }
  return Status::OK;
}

}  // namespace orvex
