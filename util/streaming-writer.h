// Copyright (c) the Orvex developers.
//
// Writes a buffer front to back in pieces, bypassing the caches where it
// can: on x86-64 every whole 64-byte line of the destination is written
// with non-temporal stores (SSE2), only the first and last partial lines
// with ordinary ones; elsewhere it is memcpy.
//
// For a buffer that another thread reads next. An ordinary store to a line
// that a reader on another core read before (a buffer reused for batch
// after batch) first has to take the line from that core; copying a row
// batch out into such buffers ran at about a quarter of memcpy's speed.
// Non-temporal stores take no line and go to memory once the line is full.
// The bytes are then not in this thread's cache: do not use it for a
// buffer the writer reads itself.
//
// Finish() must be called before the buffer is read (also by this thread):
// it writes the last partial line and orders the stores before every later
// one (sfence), so that handing the buffer over under a lock publishes it.

#ifndef ORVEX_UTIL_STREAMING_WRITER_H
#define ORVEX_UTIL_STREAMING_WRITER_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#define ORVEX_STREAMING_STORES 1
#endif

namespace orvex {

class StreamingWriter {
 public:
  static constexpr int LINE = 64;

  // Writes from 'dst' on; the bytes before 'dst' are never touched.
  explicit StreamingWriter(uint8_t* dst)
    : pos_(dst), first_(static_cast<int>(reinterpret_cast<uintptr_t>(dst) % LINE)) {}

  StreamingWriter(const StreamingWriter&) = delete;
  StreamingWriter& operator=(const StreamingWriter&) = delete;

  // Appends the 'n' bytes at 'src' (which must not overlap the destination).
  void Append(const void* src, int64_t n) {
    const uint8_t* from = static_cast<const uint8_t*>(src);
    while (n > 0) {
      const int in_line = InLine();
      if (in_line == 0 && n >= LINE) {
        // Whole lines straight from the source.
        const int64_t bytes = n - n % LINE;
        StoreLines(pos_, from, bytes);
        pos_ += bytes;
        from += bytes;
        n -= bytes;
        continue;
      }
      const int take = static_cast<int>(std::min<int64_t>(n, LINE - in_line));
      memcpy(line_ + in_line, from, take);
      pos_ += take;
      from += take;
      n -= take;
      if (InLine() == 0) {
        // The staged line is complete; only the first line may lack bytes
        // before 'dst' that are not ours to write.
        uint8_t* line_start = pos_ - LINE;
        if (first_ == 0) {
          StoreLines(line_start, line_, LINE);
        } else {
          memcpy(line_start + first_, line_ + first_, LINE - first_);
        }
        first_ = 0;
      }
    }
  }

  // Writes the staged bytes of the last partial line and fences.
  void Finish() {
    const int in_line = InLine();
    if (in_line > first_) memcpy(pos_ - in_line + first_, line_ + first_, in_line - first_);
    first_ = in_line;
#ifdef ORVEX_STREAMING_STORES
    _mm_sfence();
#endif
  }

 private:
  int InLine() const { return static_cast<int>(reinterpret_cast<uintptr_t>(pos_) % LINE); }

  // 'bytes' (a multiple of LINE) to the line-aligned 'dst'.
  static void StoreLines(uint8_t* dst, const uint8_t* src, int64_t bytes) {
#ifdef ORVEX_STREAMING_STORES
    __m128i* out = reinterpret_cast<__m128i*>(dst);
    const __m128i* in = reinterpret_cast<const __m128i*>(src);
    for (int64_t i = 0; i < bytes / 16; i += 4) {
      const __m128i a = _mm_loadu_si128(in + i);
      const __m128i b = _mm_loadu_si128(in + i + 1);
      const __m128i c = _mm_loadu_si128(in + i + 2);
      const __m128i d = _mm_loadu_si128(in + i + 3);
      _mm_stream_si128(out + i, a);
      _mm_stream_si128(out + i + 1, b);
      _mm_stream_si128(out + i + 2, c);
      _mm_stream_si128(out + i + 3, d);
    }
#else
    memcpy(dst, src, bytes);
#endif
  }

  // The next byte to write.
  uint8_t* pos_;
  // Where the current line's own bytes begin: after the bytes before 'dst'
  // on the first line, else 0.
  int first_;
  // The current partial line, at the same offsets as in the destination.
  alignas(16) uint8_t line_[LINE];
};

}  // namespace orvex

#endif
