// Copyright (c) the Orvex developers.

#include "util/codec.h"

#include <bzlib.h>

#include <algorithm>

#include <glog/logging.h>

#include "generated/CatalogObjects_constants.h"
#include "runtime/mem-pool.h"
#include "util/compress.h"
#include "util/debug-util.h"
#include "util/decompress.h"

namespace orvex {

// Creates compressors and decompressors by kind or by Hadoop class name and manages the output
// memory they share. Each factory ends in one switch that builds the codec and runs its Init; the
// owning variants wrap it so that a failure destroys the new codec. A codec takes output directly
// from the caller's pool, or from a scratch pool of its own when the size must be found by trying.
// Scratch buffers may be thrown away and enlarged until a call succeeds, and then they pass to the
// caller's pool. ProcessBzip runs that loop for bzip2 in both directions.
const char* const Codec::DEFAULT_COMPRESSION = "org.apache.hadoop.io.compress.DefaultCodec";
const char* const Codec::GZIP_COMPRESSION = "org.apache.hadoop.io.compress.GzipCodec";
const char* const Codec::BZIP2_COMPRESSION = "org.apache.hadoop.io.compress.BZip2Codec";
const char* const Codec::SNAPPY_COMPRESSION = "org.apache.hadoop.io.compress.SnappyCodec";

const Codec::CodecMap Codec::CODEC_MAP = {
    {"", THdfsCompression::NONE},
    {DEFAULT_COMPRESSION, THdfsCompression::DEFAULT},
    {GZIP_COMPRESSION, THdfsCompression::GZIP},
    {BZIP2_COMPRESSION, THdfsCompression::BZIP2},
    // Hadoop's SnappyCodec writes its block framing (each block's
    // uncompressed length, then each chunk's compressed length, 4-byte
    // big-endian) in SequenceFile and RCFile data, the by-name factory's
    // callers.
    {SNAPPY_COMPRESSION, THdfsCompression::SNAPPY_BLOCKED},
};

// std::max takes its arguments by reference, so the constant needs a definition outside the class
// before C++17.
const int Codec::kMinScratchLength;

std::string Codec::GetCodecName(THdfsCompression::type type) {
  const auto& names = g_CatalogObjects_constants.COMPRESSION_MAP;
  // The map leads from name to kind, so this searches the values in order. When several names
  // share a kind, the first wins; a kind without a name aborts in the CHECK.
  auto im = std::find_if(names.begin(), names.end(),
                         [type](const auto& entry) { return entry.second == type; });
  CHECK(im != g_CatalogObjects_constants.COMPRESSION_MAP.end());
  return im->first;
}

// Leaves '*codec' null for NONE and for an unsupported kind. If Init fails, '*codec' still points
// to the new object, and the caller has to delete it.
Status Codec::CreateCodec(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                          bool compress, Codec** codec) {
  *codec = nullptr;
  switch (format) {
    case THdfsCompression::NONE:
      return Status::OK;
    // The cast gives both branches of the conditional a common type. The decompressor's last
    // argument is true for raw deflate alone; false lets it detect a zlib or gzip header.
    case THdfsCompression::DEFAULT:
      *codec = compress ? static_cast<Codec*>(
                              new GzipCompressor(GzipCompressor::ZLIB, mem_pool, reuse))
                        : new GzipDecompressor(mem_pool, reuse, false);
      break;
    case THdfsCompression::GZIP:
      *codec = compress ? static_cast<Codec*>(
                              new GzipCompressor(GzipCompressor::GZIP, mem_pool, reuse))
                        : new GzipDecompressor(mem_pool, reuse, false);
      break;
    case THdfsCompression::DEFLATE:
      *codec = compress ? static_cast<Codec*>(
                              new GzipCompressor(GzipCompressor::DEFLATE, mem_pool, reuse))
                        : new GzipDecompressor(mem_pool, reuse, true);
      break;
    case THdfsCompression::BZIP2:
      *codec = compress ? static_cast<Codec*>(new BzipCompressor(mem_pool, reuse))
                        : new BzipDecompressor(mem_pool, reuse);
      break;
    case THdfsCompression::SNAPPY:
      *codec = compress ? static_cast<Codec*>(new SnappyCompressor(mem_pool, reuse))
                        : new SnappyDecompressor(mem_pool, reuse);
      break;
    case THdfsCompression::SNAPPY_BLOCKED:
      *codec = compress ? static_cast<Codec*>(new SnappyBlockCompressor(mem_pool, reuse))
                        : new SnappyBlockDecompressor(mem_pool, reuse);
      break;
    default:
      return Status("Unsupported codec: " + EnumName(_THdfsCompression_VALUES_TO_NAMES, format));
  }
  return (*codec)->Init();
}

Status Codec::CreateCodec(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                          bool compress, std::unique_ptr<Codec>* codec) {
  Codec* created;
  Status status = CreateCodec(mem_pool, reuse, format, compress, &created);
  // Takes ownership before the status is checked, so a codec whose Init failed is deleted on
  // return. The caller's holder is replaced on success only, and for NONE it becomes null.
  std::unique_ptr<Codec> owner(created);
  RETURN_IF_ERROR(status);
  *codec = std::move(owner);
  return Status::OK;
}

Status Codec::CreateCodec(MemPool* mem_pool, bool reuse, const std::string& name,
                          bool compress, std::unique_ptr<Codec>* codec) {
  auto it = CODEC_MAP.find(name);
  // An unknown name returns before the holder is touched, so the caller keeps the codec it had.
  if (it == CODEC_MAP.end()) {
    return Status("This compression codec is currently unsupported: " + name);
  }
  return CreateCodec(mem_pool, reuse, it->second, compress, codec);
}

Status Codec::CreateCompressor(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                               Codec** compressor) {
  return CreateCodec(mem_pool, reuse, format, true, compressor);
}

Status Codec::CreateCompressor(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                               std::unique_ptr<Codec>* compressor) {
  return CreateCodec(mem_pool, reuse, format, true, compressor);
}

Status Codec::CreateCompressor(MemPool* mem_pool, bool reuse, const std::string& codec,
                               std::unique_ptr<Codec>* compressor) {
  return CreateCodec(mem_pool, reuse, codec, true, compressor);
}

Status Codec::CreateDecompressor(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                                 Codec** decompressor) {
  return CreateCodec(mem_pool, reuse, format, false, decompressor);
}

Status Codec::CreateDecompressor(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                                 std::unique_ptr<Codec>* decompressor) {
  return CreateCodec(mem_pool, reuse, format, false, decompressor);
}

Status Codec::CreateDecompressor(MemPool* mem_pool, bool reuse, const std::string& codec,
                                 std::unique_ptr<Codec>* decompressor) {
  return CreateCodec(mem_pool, reuse, codec, false, decompressor);
}

Codec::Codec(MemPool* mem_pool, bool reuse_buffer)
  : memory_pool_(mem_pool), reuse_buffer_(reuse_buffer), out_buffer_(nullptr),
    buffer_length_(0) {
  // The scratch pool charges the caller's tracker, so its memory counts against the same limits.
  // Without a pool there is no scratch pool either, and the codec can work only on preallocated
  // output.
  if (memory_pool_ != nullptr) {
    temp_memory_pool_.reset(new MemPool(memory_pool_->mem_tracker()));
  }
}

Codec::~Codec() {
  // Frees scratch memory that was not handed over, such as the buffer of a failed call. MemPool
  // wants to be emptied before it is destroyed.
  if (temp_memory_pool_ != nullptr) temp_memory_pool_->FreeAll();
}

void Codec::Close() {
  // Outputs may still lie in scratch chunks, so these move to the caller's pool instead of being
  // freed.
  if (temp_memory_pool_ != nullptr) memory_pool_->AcquireData(temp_memory_pool_.get(), false);
}

void Codec::AllocateOutputBuffer(int length) {
  CHECK(memory_pool_ != __null) << "Can't allocate without passing in a mem pool";
  // With reuse, a buffer of 100 bytes serves a request for 80 and keeps its length of 100; a
  // request for 120 replaces it. The old buffer stays in the caller's pool, so earlier outputs
  // remain valid.
  if (!reuse_buffer_ || out_buffer_ == nullptr || buffer_length_ < length) {
    out_buffer_ = memory_pool_->Allocate(length);
    buffer_length_ = length;
  }
}

void Codec::AllocateScratchBuffer(int64_t length, int max_length) {
  CHECK(memory_pool_ != __null) << "Can't allocate without passing in a mem pool";
  // A buffer kept for reuse is taken whatever its size, because GrowScratchBuffer can enlarge it
  // if it proves too small.
  if (reuse_buffer_ && out_buffer_ != nullptr) return;
  // The upper limit is applied last, so 'max_length' wins even where it lies below
  // kMinScratchLength.
  length = std::min<int64_t>(std::max<int64_t>(length, kMinScratchLength), max_length);
  out_buffer_ = temp_memory_pool_->Allocate(length);
  buffer_length_ = length;
}

bool Codec::GrowScratchBuffer(int max_length) {
  if (buffer_length_ >= max_length) return false;
  // Doubling in 64 bits keeps a buffer above 1 GiB from overflowing int. The lower bound lets an
  // empty buffer grow, which doubling alone would not. Under a limit of 100 MB, 40 MB grows to 80,
  // then to 100, and the next call returns false.
  int64_t length = std::max<int64_t>(2 * static_cast<int64_t>(buffer_length_),
                                     kMinScratchLength);
  length = std::min<int64_t>(length, max_length);
  // Start over: what the smaller buffer held is redone from the beginning.
  // The scratch pool holds nothing else that is live (outputs handed out
  // before were moved to the caller's pool), and its smaller chunks could
  // not hold the larger buffers that follow, so they are given back rather
  // than kept: a block that grows to the limit then holds about the limit,
  // not three times it.
  temp_memory_pool_->FreeAll();
  out_buffer_ = temp_memory_pool_->Allocate(length);
  buffer_length_ = length;
  return true;
}

void Codec::AcquireScratchOutput(bool keep_current) {
  memory_pool_->AcquireData(temp_memory_pool_.get(), keep_current);
}

// Runs one bzip2 call and, if the codec supplies the output, repeats it from the start of the
// input with a larger buffer until it fits or 'max_length' is reached.
Status Codec::ProcessBzip(const BzipCall& call, bool output_preallocated,
                          int64_t initial_length, int max_length, bool keep_current,
                          int* output_length, uint8_t** output) {
  if (!output_preallocated) {
    AllocateScratchBuffer(initial_length, max_length);
    *output = out_buffer_;
    *output_length = buffer_length_;
  }
  while (true) {
    // The library overwrites the length it is given, so it works on a copy; '*output_length'
    // changes only once the call has succeeded.
    unsigned int length = *output_length;
    int ret = call.run(reinterpret_cast<char*>(*output), &length);
    if (ret == BZ_OK) {
      *output_length = length;
      break;
    }
    // Any error other than a full buffer is final, since more room would not cure it. A full
    // buffer is final too if it is the caller's, which cannot be enlarged here.
    if (ret != BZ_OUTBUFF_FULL) return Status(call.failed + std::to_string(ret));
    if (output_preallocated) return Status(call.too_small);
    if (!GrowScratchBuffer(max_length)) {
      return Status(call.failed + std::to_string(ret) + " (" + call.too_large + ")");
    }
    *output = out_buffer_;
    *output_length = buffer_length_;
  }
  // Reached on success alone: after an error the scratch buffer stays with the codec, and the
  // caller's pool receives nothing.
  if (!output_preallocated) AcquireScratchOutput(keep_current);
  return Status::OK;
}

}  // namespace orvex
