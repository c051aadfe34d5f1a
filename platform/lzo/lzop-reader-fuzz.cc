// Copyright (c) the Orvex developers.

#include "platform/lzo/lzop-reader-fuzz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include <lzo/lzo1x.h>
#include <zlib.h>

#include "platform/lzo/lzop-reader.h"

namespace orvex {

namespace {

// Runs LzopReader over bytes in memory and stops the process when a rule of the reader is broken,
// and builds valid lzop files to start from. FuzzLzopReader has ReadAll read the input twice, each
// time with a new source, reader and allocator, and compares the two text summaries. MakeLzopFile
// writes the same layout that the reader parses, so a change of the format on one side needs the
// same change on the other.
class MemorySource : public LzopReader::Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Status Read(int len, const uint8_t** data, int* out_len) override {
    // Pieces are contiguous: a short piece only at the end.
    const size_t n = std::min<size_t>(len, size_ - pos_);
    *data = data_ + pos_;
    *out_len = static_cast<int>(n);
    // pos_ moves only by what was handed out, so it never passes size_ and the subtraction above
    // cannot wrap; at the end n is 0.
    pos_ += n;
    return Status::OK;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// One buffer of the largest block size, reused: a hostile length costs no
// more than one allocation per process.
class ReusedAllocator : public LzopReader::Allocator {
 public:
  uint8_t* Allocate(int64_t len) override {
    if (len > static_cast<int64_t>(LzopReader::MAX_BLOCK_SIZE)) return nullptr;
    if (static_cast<size_t>(len) > capacity_) {
      buffer_.reset(new uint8_t[len]);
      capacity_ = len;
    }
    // The next block overwrites this memory, so ReadAll takes each block's checksum before it asks
    // for another.
    return buffer_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
};

void Fail(const std::string& what) {
  std::cerr << "lzop reader fuzz: " << what << std::endl;
  abort();
}

// The blocks' lengths and checksums, then "eof" or the error, of one full
// read.
std::string ReadAll(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  LzopReader reader(&source);
  ReusedAllocator allocator;
  Status status = reader.ReadHeader();
  std::string summary;
  while (status.ok()) {
    uint8_t* block = nullptr;
    int64_t len = 0;
    bool eof = false;
    status = reader.NextBlock(&allocator, &block, &len, &eof);
    // A failed header skips the loop and a failed block leaves it here; both meet the error checks
    // below.
    if (!status.ok()) break;
    if (eof) return summary + "eof";
    if (len <= 0 || len > LzopReader::MAX_BLOCK_SIZE) Fail("block length " + std::to_string(len));
    if (reader.offset() > static_cast<int64_t>(size)) Fail("read past the file");
    summary += std::to_string(len) + ":" +
               std::to_string(adler32(1, block, static_cast<uInt>(len))) + " ";
  }
  // An offset equal to the size is allowed: empty input fails on the magic at offset 0 of 0 bytes.
  if (reader.error_offset() < 0 || reader.error_offset() > static_cast<int64_t>(size)) {
    Fail("error offset " + std::to_string(reader.error_offset()) + " outside the file of " +
         std::to_string(size));
  }
  // The text searched for is the one LzopReader::Error adds; an allocation failure carries none
  // and would stop the process here.
  if (status.GetErrorMsg().find(" at offset ") == std::string::npos) {
    Fail("error without an offset: " + status.GetErrorMsg());
  }
  return summary + "error " + status.GetErrorMsg();
}

void Put32(uint32_t v, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

}  // namespace

int FuzzLzopReader(const uint8_t* data, size_t size) {
  const std::string first = ReadAll(data, size);
  // The reader keeps no state between files.
  if (ReadAll(data, size) != first) Fail("two reads of one file differ");
  return 0;
}

// block_size must be above 0, as it is the loop's step; empty text gives a header and the end
// marker alone.
std::string MakeLzopFile(const std::string& text, uint32_t flags, int block_size, int method) {
  static const uint8_t kMagic[9] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
  std::string out(reinterpret_cast<const char*>(kMagic), 9);
  std::string header;
  header += std::string("\x10\x40\x20\xa0\x09\x40", 6);
  header.push_back(static_cast<char>(method));
  header.push_back(5);
  Put32(flags, &header);
  Put32(0100644, &header);  // mode
  Put32(0, &header);        // mtime
  Put32(0, &header);
  header.push_back(4);
  header += "data";
  out += header;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
  // The checksum leaves out the magic; 0x1000 selects CRC-32, as F_H_CRC32 does in the reader.
  Put32((flags & 0x1000) ? crc32(0, h, header.size()) : adler32(1, h, header.size()), &out);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  for (size_t pos = 0; pos < text.size(); pos += block_size) {
    const size_t n = std::min<size_t>(block_size, text.size() - pos);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(text.data() + pos);
    std::vector<uint8_t> dst(n + n / 16 + 64 + 3);
    lzo_uint dst_len = dst.size();
    if (lzo1x_1_compress(src, n, dst.data(), &dst_len, work.data()) != LZO_E_OK) abort();
    // Equal lengths mean a stored block to the reader, so a result of n bytes or more is dropped
    // for the raw bytes.
    const bool stored = dst_len >= n;
    Put32(static_cast<uint32_t>(n), &out);
    Put32(static_cast<uint32_t>(stored ? n : dst_len), &out);
    if (flags & 0x1) Put32(adler32(1, src, n), &out);
    if (flags & 0x100) Put32(crc32(0, src, n), &out);
    if (!stored && (flags & 0x2)) Put32(adler32(1, dst.data(), dst_len), &out);
    if (!stored && (flags & 0x200)) Put32(crc32(0, dst.data(), dst_len), &out);
    if (stored) {
      out.append(reinterpret_cast<const char*>(src), n);
    } else {
      out.append(reinterpret_cast<const char*>(dst.data()), dst_len);
    }
  }
  Put32(0, &out);
  return out;
}

std::vector<std::string> LzopSeeds() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(i * 7919) + ",row " + std::to_string(i) + "\n";
  std::string random;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245 + 12345;
    random.push_back(static_cast<char>(x >> 16));
  }
  // Flags 0 in the last file lets damaged block bytes reach the decompressor with no checksum
  // before it.
  return {MakeLzopFile("", 0x1, 256),
          MakeLzopFile(text, 0x1, 1024),
          MakeLzopFile(text, 0x1 | 0x2, 512, 2),
          MakeLzopFile(text, 0x100 | 0x200 | 0x1000, 700, 3),
          MakeLzopFile(random, 0x1, 256),
          MakeLzopFile(text, 0, 4096)};
}

}  // namespace orvex
