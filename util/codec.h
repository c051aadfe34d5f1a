// Copyright (c) the Orvex developers.
//
// Block compression: one whole buffer in, its compressed or decompressed
// form out. Scanners, the Parquet writer, the row-batch serializer and the
// profile archive each create their own codec through the factories here.

#ifndef ORVEX_UTIL_CODEC_H
#define ORVEX_UTIL_CODEC_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/status.h"
#include "generated/CatalogObjects_types.h"

namespace orvex {

class MemPool;

class Codec {
 public:
  // Hadoop codec class names found in file headers.
  static const char* const DEFAULT_COMPRESSION;
  static const char* const GZIP_COMPRESSION;
  static const char* const BZIP2_COMPRESSION;
  static const char* const SNAPPY_COMPRESSION;

  // Codec class name to compression kind; the empty name is NONE.
  typedef std::map<std::string, THdfsCompression::type> CodecMap;
  static const CodecMap CODEC_MAP;

  // Each factory takes the caller's pool ('mem_pool', may be null: the
  // caller must then always supply output buffers), the reuse flag and a
  // kind or class name. NONE gives a null codec and OK. The plain-pointer
  // form hands over the codec even when its set-up fails; the owning forms
  // are reset only on success.
  static Status CreateCompressor(MemPool* mem_pool, bool reuse,
                                 THdfsCompression::type format, Codec** compressor);
  static Status CreateCompressor(MemPool* mem_pool, bool reuse,
                                 THdfsCompression::type format,
                                 std::unique_ptr<Codec>* compressor);
  static Status CreateCompressor(MemPool* mem_pool, bool reuse, const std::string& codec,
                                 std::unique_ptr<Codec>* compressor);
  static Status CreateDecompressor(MemPool* mem_pool, bool reuse,
                                   THdfsCompression::type format, Codec** decompressor);
  static Status CreateDecompressor(MemPool* mem_pool, bool reuse,
                                   THdfsCompression::type format,
                                   std::unique_ptr<Codec>* decompressor);
  static Status CreateDecompressor(MemPool* mem_pool, bool reuse, const std::string& codec,
                                   std::unique_ptr<Codec>* decompressor);

  // The first name of the compression-name map for 'type' ("" for NONE,
  // "deflate" for DEFAULT); a kind without a name is a fatal check.
  static std::string GetCodecName(THdfsCompression::type type);

  // Frees the codec's scratch memory, including output not yet handed to
  // the caller's pool by Close().
  virtual ~Codec();

  // Compresses or decompresses 'input_length' bytes at 'input'.
  // With 'output_preallocated', '*output' is the caller's buffer and
  // '*output_length' its capacity. Without, the codec supplies the buffer
  // (from the caller's pool) and sets '*output'. On success
  // '*output_length' is the produced length. A supplied buffer is reused
  // (and overwritten) by the next call when the reuse flag is set.
  virtual Status ProcessBlock(bool output_preallocated, int input_length,
                              const uint8_t* input, int* output_length, uint8_t** output) = 0;

  // An upper bound of the output length, or -1 when none is known in advance.
  virtual int MaxOutputLen(int input_len, const uint8_t* input = nullptr) = 0;

  // Moves all scratch memory into the caller's pool, so that every output
  // handed out stays valid as long as that pool.
  virtual void Close();

  bool reuse_output_buffer() const { return reuse_buffer_; }

 protected:
  Codec(MemPool* mem_pool, bool reuse_buffer);

  // Set-up run by the factories.
  virtual Status Init() = 0;

  // Points out_buffer_ at 'length' bytes of the caller's pool, keeping the
  // present buffer when the reuse flag allows.
  void AllocateOutputBuffer(int length);

  // Points out_buffer_ at a scratch buffer of 'length' bytes (at least
  // kMinScratchLength and at most 'max_length'), keeping the present buffer
  // when the reuse flag allows.
  void AllocateScratchBuffer(int64_t length, int max_length);

  // Replaces the scratch buffer by one twice as long, in an emptied scratch
  // pool. False, changing nothing, when it already has 'max_length' bytes.
  bool GrowScratchBuffer(int max_length);

  // Hands the scratch memory that holds a supplied output to the caller's
  // pool, keeping the current chunk for reuse when the flag is set.
  void AcquireScratchOutput(bool keep_current);

  // One of bzip2's one-call buffer functions, as the bzip2 codecs call it.
  struct BzipCall {
    // Writes into 'dest', which has room for '*dest_length' bytes, and sets
    // '*dest_length' to the bytes written; returns the library's result.
    std::function<int(char* dest, unsigned int* dest_length)> run;
    // Errors: this text and the result code; the text for a caller's buffer
    // that is too small; what was exceeded when the codec's buffer cannot
    // grow further.
    const char* failed;
    const char* too_small;
    std::string too_large;
  };

  // Runs 'call' into the caller's buffer, or into a scratch buffer of
  // 'initial_length' bytes that doubles up to 'max_length' while bzip2
  // reports it full; a supplied output then goes to the caller's pool
  // (keeping the current chunk when 'keep_current').
  Status ProcessBzip(const BzipCall& call, bool output_preallocated, int64_t initial_length,
                     int max_length, bool keep_current, int* output_length, uint8_t** output);

  static const int kMinScratchLength = 1024;

  // The caller's pool (not owned); output memory ends up here.
  MemPool* memory_pool_;
  // Scratch for codecs that may have to retry with a larger buffer. Exists
  // only with 'memory_pool_', charged to its tracker.
  std::unique_ptr<MemPool> temp_memory_pool_;
  bool reuse_buffer_;
  // The buffer the codec supplies when the caller does not.
  uint8_t* out_buffer_;
  int buffer_length_;

 private:
  // The factories, for a compressor or a decompressor.
  static Status CreateCodec(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                            bool compress, Codec** codec);
  static Status CreateCodec(MemPool* mem_pool, bool reuse, THdfsCompression::type format,
                            bool compress, std::unique_ptr<Codec>* codec);
  static Status CreateCodec(MemPool* mem_pool, bool reuse, const std::string& name,
                            bool compress, std::unique_ptr<Codec>* codec);
};

}  // namespace orvex

#endif
