// Copyright (c) the Orvex developers.

#include "platform/lzo/lzop-reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <lzo/lzo1x.h>
#include <zlib.h>

namespace orvex {

namespace {

// Turns an lzop file into uncompressed blocks, taking its bytes in order through ReadExactly,
// which moves offset_ and reports truncation. ReadHeader runs first and leaves flags_, which tells
// NextBlock which checksums stand before each block. NextBlock then returns one block a call until
// the zero length that ends the file sets done_. Lengths are bounded before they are cast to int
// or used for memory, and Error keeps the start of the bad structure in error_offset_ and in the
// message.
const uint8_t kMagic[9] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

// Flags of the header.
const uint32_t F_ADLER32_D = 0x00000001;
// The _D flags are for checksums of uncompressed bytes, the _C flags for those of compressed
// bytes, which a stored block does not have.
const uint32_t F_ADLER32_C = 0x00000002;
const uint32_t F_H_EXTRA_FIELD = 0x00000040;
const uint32_t F_CRC32_D = 0x00000100;
const uint32_t F_CRC32_C = 0x00000200;
const uint32_t F_MULTIPART = 0x00000400;
const uint32_t F_H_FILTER = 0x00000800;
const uint32_t F_H_CRC32 = 0x00001000;
// Bits lzop never sets (outside the flag, operating-system and
// character-set fields).
const uint32_t F_RESERVED = ~(0x00003fffu | 0xff000000u | 0x00f00000u);

// The methods lzop writes with the LZO1X algorithm (levels 2-6, 1 and
// 7-9): all read by the one safe decompressor.
const int M_LZO1X_1 = 1;
const int M_LZO1X_1_15 = 2;
const int M_LZO1X_999 = 3;

// The format versions this reader knows: from 0x0940 on the header has the
// version-needed, level and high-mtime fields.
const uint16_t kNewHeaderVersion = 0x0940;
const uint16_t kMaxVersionNeeded = 0x1040;

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// overflow when shifted by 24.
uint32_t BigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string Hex(uint32_t v) {
  std::stringstream ss;
  ss << "0x" << std::hex << v;
  return ss.str();
}

// A zlib checksum over any length ('update' takes at most 4 GiB a call).
template <typename Update>
uint32_t Checksum(Update update, uLong init, const uint8_t* data, int64_t len) {
  uLong sum = init;
  while (len > 0) {
    // Pieces of at most 1 GiB fit zlib's uInt; each call goes on from the previous sum, so the
    // result equals that of one pass.
    const uInt n = static_cast<uInt>(std::min<int64_t>(len, 1 << 30));
    sum = update(sum, data, n);
    data += n;
    len -= n;
  }
  return static_cast<uint32_t>(sum);
}

uint32_t Adler32(const uint8_t* data, int64_t len) { return Checksum(adler32, 1, data, len); }
uint32_t Crc32(const uint8_t* data, int64_t len) { return Checksum(crc32, 0, data, len); }

// The header's bytes as read, for its checksum.
class HeaderBytes {
 public:
  // Copies the bytes, since the source's pointer is valid only until its next read.
  void Add(const uint8_t* data, int len) { bytes_.append(reinterpret_cast<const char*>(data), len); }
  uint32_t Checksum(bool crc) const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes_.data());
    return crc ? Crc32(p, bytes_.size()) : Adler32(p, bytes_.size());
  }

 private:
  std::string bytes_;
};

}  // namespace

Status LzopReader::Error(int64_t offset, const std::string& msg) {
  error_offset_ = offset;
  return Status(msg + " at offset " + std::to_string(offset));
}

// Advances offset_ by what arrived, even when that is too little, but names the start: 4 bytes
// wanted at offset 100 with 2 left gives "needs 4 bytes, the file has 2 at offset 100". An error
// of the source itself passes through without setting error_offset_.
Status LzopReader::ReadExactly(int len, const uint8_t** data, const char* what) {
  const int64_t start = offset_;
  int got = 0;
  RETURN_IF_ERROR(source_->Read(len, data, &got));
  offset_ += got;
  if (got < len) {
    return Error(start, std::string("Truncated lzop file: ") + what + " needs " +
                            std::to_string(len) + " bytes, the file has " + std::to_string(got));
  }
  return Status::OK;
}

Status LzopReader::ReadU32(uint32_t* value, const char* what) {
  const uint8_t* p;
  RETURN_IF_ERROR(ReadExactly(4, &p, what));
  *value = BigEndian32(p);
  return Status::OK;
}

Status LzopReader::ReadHeader() {
  const uint8_t* p;
  RETURN_IF_ERROR(ReadExactly(sizeof(kMagic), &p, "the magic"));
  if (memcmp(p, kMagic, sizeof(kMagic)) != 0) return Error(0, "Not an lzop file (bad magic)");
  HeaderBytes header;
  const int64_t version_offset = offset_;
  RETURN_IF_ERROR(ReadExactly(4, &p, "the header"));
  // Each piece is added before the next read ends its life; the header checksum starts here, after
  // the magic.
  header.Add(p, 4);
  const uint16_t version = BigEndian16(p);
  if (version < 0x0900) {
    return Error(version_offset, "Unsupported lzop format version " + Hex(version));
  }
  const bool new_header = version >= kNewHeaderVersion;
  if (new_header) {
    const int64_t at = offset_;
    RETURN_IF_ERROR(ReadExactly(2, &p, "the header"));
    header.Add(p, 2);
    const uint16_t needed = BigEndian16(p);
    if (needed > kMaxVersionNeeded || needed < kNewHeaderVersion) {
      return Error(at, "Unsupported lzop format: version " + Hex(needed) + " needed to extract");
    }
  }
  const int64_t method_offset = offset_;
  // From 0x0940 on the level byte follows the method and is read with it; it counts for the
  // checksum but is not checked.
  RETURN_IF_ERROR(ReadExactly(new_header ? 2 : 1, &p, "the header"));
  header.Add(p, new_header ? 2 : 1);
  method_ = p[0];
  if (method_ != M_LZO1X_1 && method_ != M_LZO1X_1_15 && method_ != M_LZO1X_999) {
    return Error(method_offset, "Unsupported lzop compression method " + std::to_string(method_));
  }
  const int64_t flags_offset = offset_;
  RETURN_IF_ERROR(ReadExactly(4, &p, "the header"));
  header.Add(p, 4);
  flags_ = BigEndian32(p);
  // Flags are checked before the header checksum because they choose its kind and the fields that
  // follow.
  if ((flags_ & F_RESERVED) != 0) {
    return Error(flags_offset, "Unsupported lzop header flags " + Hex(flags_));
  }
  if ((flags_ & F_MULTIPART) != 0) {
    return Error(flags_offset, "Unsupported lzop file: multipart archive");
  }
  if ((flags_ & F_H_FILTER) != 0) {
    return Error(flags_offset, "Unsupported lzop file: filtered data");
  }
  // Mode, mtime (and its high part).
  const int fixed = new_header ? 12 : 8;
  RETURN_IF_ERROR(ReadExactly(fixed, &p, "the header"));
  header.Add(p, fixed);
  RETURN_IF_ERROR(ReadExactly(1, &p, "the header"));
  header.Add(p, 1);
  // One byte, so at most 255; 0 means no name and no read.
  const int name_len = p[0];
  if (name_len > 0) {
    RETURN_IF_ERROR(ReadExactly(name_len, &p, "the header's file name"));
    header.Add(p, name_len);
  }
  const int64_t checksum_offset = offset_;
  uint32_t checksum;
  RETURN_IF_ERROR(ReadU32(&checksum, "the header checksum"));
  if (checksum != header.Checksum((flags_ & F_H_CRC32) != 0)) {
    return Error(checksum_offset, "lzop header checksum mismatch");
  }
  if ((flags_ & F_H_EXTRA_FIELD) != 0) {
    const int64_t extra_offset = offset_;
    uint32_t extra_len;
    RETURN_IF_ERROR(ReadU32(&extra_len, "the header's extra field"));
    // This bound also keeps the cast to int below from turning negative.
    if (extra_len > MAX_BLOCK_SIZE) {
      return Error(extra_offset, "lzop header extra field of " + std::to_string(extra_len) +
                                     " bytes is too long");
    }
    HeaderBytes extra;
    // The extra field's checksum covers its length too, so the four bytes are rebuilt from the
    // value ReadU32 returned.
    uint8_t len_bytes[4] = {static_cast<uint8_t>(extra_len >> 24),
                            static_cast<uint8_t>(extra_len >> 16),
                            static_cast<uint8_t>(extra_len >> 8), static_cast<uint8_t>(extra_len)};
    extra.Add(len_bytes, 4);
    if (extra_len > 0) {
      RETURN_IF_ERROR(ReadExactly(static_cast<int>(extra_len), &p, "the header's extra field"));
      extra.Add(p, static_cast<int>(extra_len));
    }
    const int64_t at = offset_;
    RETURN_IF_ERROR(ReadU32(&checksum, "the extra field's checksum"));
    if (checksum != extra.Checksum((flags_ & F_H_CRC32) != 0)) {
      return Error(at, "lzop extra field checksum mismatch");
    }
  }
  return Status::OK;
}

Status LzopReader::NextBlock(Allocator* allocator, uint8_t** data, int64_t* len, bool* eof) {
  *data = nullptr;
  *len = 0;
  *eof = false;
  // Calls after the end keep returning eof without touching the source.
  if (done_) {
    *eof = true;
    return Status::OK;
  }
  const int64_t block_offset = offset_;
  uint32_t dst_len;
  RETURN_IF_ERROR(ReadU32(&dst_len, "a block header"));
  if (dst_len == 0) {
    // The end marker: nothing may follow it.
    const uint8_t* p;
    int got = 0;
    RETURN_IF_ERROR(source_->Read(1, &p, &got));
    // The probe byte is not added to offset_, so the error names the first trailing byte itself.
    if (got > 0) return Error(offset_, "Trailing bytes after the end of the lzop data");
    done_ = true;
    *eof = true;
    return Status::OK;
  }
  if (dst_len > MAX_BLOCK_SIZE) {
    return Error(block_offset, "lzop block of " + std::to_string(dst_len) +
                                   " uncompressed bytes exceeds the maximum of " +
                                   std::to_string(MAX_BLOCK_SIZE));
  }
  uint32_t src_len;
  RETURN_IF_ERROR(ReadU32(&src_len, "a block header"));
  if (src_len > dst_len) {
    return Error(block_offset, "lzop block's compressed length " + std::to_string(src_len) +
                                   " exceeds its uncompressed length " + std::to_string(dst_len));
  }
  // From here src_len is at most dst_len, thus at most 64 MiB, and fits an int.
  const bool compressed = src_len < dst_len;
  uint32_t d_adler = 0, d_crc = 0, c_adler = 0, c_crc = 0;
  if (flags_ & F_ADLER32_D) RETURN_IF_ERROR(ReadU32(&d_adler, "a block header"));
  if (flags_ & F_CRC32_D) RETURN_IF_ERROR(ReadU32(&d_crc, "a block header"));
  if (compressed && (flags_ & F_ADLER32_C)) RETURN_IF_ERROR(ReadU32(&c_adler, "a block header"));
  if (compressed && (flags_ & F_CRC32_C)) RETURN_IF_ERROR(ReadU32(&c_crc, "a block header"));
  const uint8_t* src;
  RETURN_IF_ERROR(ReadExactly(static_cast<int>(src_len), &src, "a block"));
  if (compressed) {
    // Checked before memory is taken and before decompression. src must stay valid until it is
    // decompressed or copied, so no read of the source may come in between.
    if ((flags_ & F_ADLER32_C) && Adler32(src, src_len) != c_adler) {
      return Error(block_offset, "Adler-32 checksum mismatch of a compressed lzop block");
    }
    if ((flags_ & F_CRC32_C) && Crc32(src, src_len) != c_crc) {
      return Error(block_offset, "CRC-32 checksum mismatch of a compressed lzop block");
    }
  }
  uint8_t* dst = allocator->Allocate(dst_len);
  if (dst == nullptr) {
    // No offset here: the file is not at fault, and error_offset_ keeps its earlier value.
    return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                  "Failed to allocate " + std::to_string(dst_len) + " bytes for an lzop block");
  }
  if (compressed) {
    // out_len goes in as the room in dst and comes back as the bytes written; fewer than dst_len
    // is an error even when LZO reports success.
    lzo_uint out_len = dst_len;
    const int rc = lzo1x_decompress_safe(src, src_len, dst, &out_len, nullptr);
    if (rc != LZO_E_OK || out_len != dst_len) {
      return Error(block_offset, "Corrupt lzop block (LZO error " + std::to_string(rc) + ", " +
                                     std::to_string(out_len) + " of " + std::to_string(dst_len) +
                                     " bytes)");
    }
  } else {
    memcpy(dst, src, dst_len);
  }
  // *data and *len are set only after these checks, so a failed call leaves them null and 0.
  if ((flags_ & F_ADLER32_D) && Adler32(dst, dst_len) != d_adler) {
    return Error(block_offset, "Adler-32 checksum mismatch of an lzop block");
  }
  if ((flags_ & F_CRC32_D) && Crc32(dst, dst_len) != d_crc) {
    return Error(block_offset, "CRC-32 checksum mismatch of an lzop block");
  }
  *data = dst;
  *len = dst_len;
  return Status::OK;
}

}  // namespace orvex
