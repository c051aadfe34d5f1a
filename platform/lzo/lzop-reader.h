// Copyright (c) the Orvex developers.
//
// A reader of lzop container files, the files of LZO text tables. It takes
// its bytes from a source that hands out contiguous pieces (a scanner's
// stream, or memory) and returns the uncompressed blocks one by one. The
// files come from outside, so everything read is checked before use: the
// magic, the header's versions, method, flags and checksum, every block's
// lengths (no block above lzop's maximum, no compressed length above the
// uncompressed one; equal lengths mean a stored block), the optional
// Adler-32 and CRC-32 checksums of each block's uncompressed and compressed
// bytes, truncation, and bytes after the end marker. A problem is an error
// that names the file offset where the bad structure starts.
//
// Layout (big-endian integers):
//   magic 89 4c 5a 4f 00 0d 0a 1a 0a
//   header: version(2) library version(2) [version needed(2)] method(1)
//     [level(1)] flags(4) [filter(4)] mode(4) mtime(4) [mtime high(4)]
//     name length(1) name, checksum(4) of the header's bytes from the
//     version on (CRC-32 with the header-CRC flag, else Adler-32)
//     [extra field: length(4), bytes, checksum(4)]
//   blocks: uncompressed length(4) (0 ends the file), compressed length(4),
//     [uncompressed Adler-32(4)] [uncompressed CRC-32(4)]
//     [compressed Adler-32(4)] [compressed CRC-32(4)] (the compressed ones
//     only when the block is compressed), then the block's bytes.
// The bracketed header fields exist from format version 0x0940 on, the
// filter with its flag, the checksums with theirs.

#ifndef ORVEX_PLATFORM_LZO_LZOP_READER_H
#define ORVEX_PLATFORM_LZO_LZOP_READER_H

#include <cstdint>
#include <string>

#include "common/status.h"

namespace orvex {

class LzopReader {
 public:
  // lzop writes no block larger than this, and reads none.
  static const uint32_t MAX_BLOCK_SIZE = 64 * 1024 * 1024;

  // Where the compressed bytes come from.
  class Source {
   public:
    virtual ~Source() {}
    // Up to 'len' contiguous bytes at the current position, fewer only at
    // the end of the file; valid until the next call.
    virtual Status Read(int len, const uint8_t** data, int* out_len) = 0;
  };
  // Where a block's uncompressed bytes go: 'len' bytes, or null when no
  // memory is left.
  class Allocator {
   public:
    virtual ~Allocator() {}
    virtual uint8_t* Allocate(int64_t len) = 0;
  };

  explicit LzopReader(Source* source) : source_(source) {}

  // Reads and checks the header. Once, before NextBlock.
  Status ReadHeader();
  // The next block's uncompressed bytes in memory from 'allocator', or
  // *eof once the end marker was read (and nothing follows it).
  Status NextBlock(Allocator* allocator, uint8_t** data, int64_t* len, bool* eof);

  // The file offset of the next byte the reader takes.
  int64_t offset() const { return offset_; }
  // The offset at which the structure of the last error starts.
  int64_t error_offset() const { return error_offset_; }
  // Header contents, for tests.
  uint32_t flags() const { return flags_; }
  int method() const { return method_; }

 private:
  // Exactly 'len' bytes, or a truncation error.
  Status ReadExactly(int len, const uint8_t** data, const char* what);
  Status ReadU32(uint32_t* value, const char* what);
  Status Error(int64_t offset, const std::string& msg);

  Source* source_;
  int64_t offset_ = 0;
  int64_t error_offset_ = 0;
  uint32_t flags_ = 0;
  int method_ = 0;
  bool done_ = false;
};

}  // namespace orvex

#endif
