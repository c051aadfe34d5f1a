// Copyright (c) the Orvex developers.
//
// The scanner streams and the integer decoders against hand-written peers on
// the same data in the same run:
// - decoding 10M random Hadoop VLongs and Avro zig-zag longs with the
//   checked ReadWriteUtil decoders vs a plain decoder loop (goal <= 1.2x);
// - consuming a cached file (1 GiB; ORVEX_STREAM_BENCHMARK_MB to change)
//   through a stream with GetBuffer and with 8-byte GetBytes reads vs a
//   pread loop with the I/O manager's buffer size (goal for GetBuffer:
//   throughput >= 0.9x the peer's, i.e. ratio <= 1.11).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "exec/testutil/stream-fixture.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hdfs-fs-cache.h"

namespace orvex {
namespace {

// Four benchmarks each hand RunPaired one step that goes through the library and one hand-written
// step over the same input. The decoder pair walks a byte vector filled by Encoded, value by
// value; the stream pair reads the one file held by Fixture, with PreadLoop as the peer. Inputs
// are built before RunPaired is called, so their cost stays out of the steps. Sums end in a sink
// passed to DoNotOptimize, which keeps the compiler from dropping the reads as unused.
const int kValues = 10 * 1000 * 1000;

// Hadoop's VLong writer.
int PutVLong(int64_t v, uint8_t* buf) {
  // Values in this range are their own single byte, which leaves first bytes below -112 free to
  // mark the longer forms.
  if (v >= -112 && v <= 127) {
    buf[0] = static_cast<uint8_t>(v);
    return 1;
  }
  // The first byte holds both sign and length: -113 to -120 stand for 1 to 8 bytes of a positive
  // value, -121 to -128 for the same of a negative one. For 300, two bytes are needed, so len ends
  // at -114, the output is -114, 0x01, 0x2C and 3 is returned.
  int len = -112;
  if (v < 0) {
    // The complement, unlike negation, cannot overflow for the smallest int64, and it is never
    // negative, so the shift loop below reaches 0. -200 becomes 199 and is written as -121, 0xC7.
    v = ~v;
    len = -120;
  }
  int64_t tmp = v;
  while (tmp != 0) {
    tmp >>= 8;
    --len;
  }
  buf[0] = static_cast<uint8_t>(len);
  int n = len < -120 ? -(len + 120) : -(len + 112);
  for (int i = n; i > 0; --i) buf[n - i + 1] = static_cast<uint8_t>(v >> (8 * (i - 1)));
  return n + 1;
}

std::vector<uint8_t> Encoded(bool zig_zag) {
  std::mt19937_64 rng(3);
  // A 64-bit zig-zag value takes at most 10 bytes at seven bits each, and PutVLong writes at most
  // 9, so neither writer runs past the end. The unused tail is cut off after the loop.
  std::vector<uint8_t> out(static_cast<size_t>(kValues) * 10);
  size_t pos = 0;
  for (int i = 0; i < kValues; ++i) {
    // The varying shift mixes short and long encodings: a shift of 0 keeps a full 64-bit value,
    // while 63 leaves just 0 or -1.
    int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    pos += zig_zag ? ReadWriteUtil::PutZLong(v, out.data() + pos) : PutVLong(v, out.data() + pos);
  }
  out.resize(pos);
  return out;
}

void BM_DecodeVLong(benchmark::State& state) {
  // Static, so that repeated calls by the framework encode the values once.
  static const std::vector<uint8_t> data = Encoded(false);
  const uint8_t* end = data.data() + data.size();
  int64_t sink = 0;
  RunPaired(
      state, "vlong_vs_loop", kValues,
      [&] {
        const uint8_t* p = data.data();
        Status status;
        int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          int64_t v;
          int n = ReadWriteUtil::GetVLong(p, end, &v, &status);
          if (n < 0) break;
          sum += v;
          p += n;
        }
        sink += sum;
      },
      [&] {
        const uint8_t* p = data.data();
        int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          if (p >= end) break;
          int8_t b = static_cast<int8_t>(*p);
          int64_t v;
          if (b >= -112) {
            v = b;
            ++p;
          } else {
            // n includes the first byte: -114 gives 3 and -121 gives 2, matching what PutVLong
            // returns.
            int n = b < -120 ? -119 - b : -111 - b;
            if (end - p < n) break;
            uint64_t u = 0;
            for (int k = 1; k < n; ++k) u = (u << 8) | p[k];
            v = static_cast<int64_t>(b < -120 ? ~u : u);
            p += n;
          }
          sum += v;
        }
        sink += sum;
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DecodeVLong)->Unit(benchmark::kMillisecond);

void BM_DecodeZLong(benchmark::State& state) {
  static const std::vector<uint8_t> data = Encoded(true);
  const uint8_t* end = data.data() + data.size();
  int64_t sink = 0;
  RunPaired(
      state, "zlong_vs_loop", kValues,
      [&] {
        // ReadZLong moves p forward itself, so this loop adds no length, unlike the GetVLong one.
        uint8_t* p = const_cast<uint8_t*>(data.data());
        Status status;
        int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          int64_t v;
          if (!ReadWriteUtil::ReadZLong(&p, end, &v, &status)) break;
          sum += v;
        }
        sink += sum;
      },
      [&] {
        const uint8_t* p = data.data();
        int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          uint64_t u = 0;
          int shift = 0;
          uint8_t b;
          do {
            // The tenth byte is taken at shift 63; if it still asks for more, shift is 70 and
            // decoding stops. The goto leaves both loops, where a break would leave the inner one
            // and add a partial value.
            if (p >= end || shift > 63) goto done;
            b = *p++;
            u |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
          } while (b & 0x80);
          // Undoes the zig-zag: u = 4 gives 2, and u = 3 gives 1 ^ -1 = -2.
          sum += static_cast<int64_t>((u >> 1) ^ -(u & 1));
        }
      done:
        sink += sum;
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DecodeZLong)->Unit(benchmark::kMillisecond);

int64_t FileBytes() {
  const char* mb = getenv("ORVEX_STREAM_BENCHMARK_MB");
  return (mb != nullptr ? atoll(mb) : 1024) << 20;
}

// One cached file and a node whose streams read it.
StreamFixture* Fixture() {
  static StreamFixture* fixture = [] {
    std::string contents(FileBytes(), '\0');
    // Writes the low byte of the page number at the start of each 4096-byte page, the same offsets
    // that the page-touching loops read.
    for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = static_cast<char>(i >> 12);
    // The 8 MiB here equals the buffer size both callers give PreadLoop; keep them equal or the
    // two sides stop being comparable.
    StreamFixture* f = new StreamFixture(contents, 8 << 20);
    hdfsFS fs = HdfsFsCache::instance()->GetDefaultConnection();
    CHECK_EQ(0, orvexHdfsSetCached(fs, f->file().hdfs_path.c_str(), 1));
    return f;
  }();
  return fixture;
}

// A pread loop over the same file with the same buffer size.
int64_t PreadLoop(const std::string& path, int buffer_size, bool eight_byte_reads) {
  // Allocated once and reused, so later steps do not pay for it. buffer_size must not exceed this
  // size.
  static std::vector<uint8_t> buffer(8 << 20);
  int fd = open(path.c_str(), O_RDONLY);
  CHECK_GE(fd, 0);
  int64_t offset = 0;
  int64_t sum = 0;
  while (true) {
    ssize_t n = pread(fd, buffer.data(), buffer_size, offset);
    // End of file and a read error both end the loop.
    if (n <= 0) break;
    if (eight_byte_reads) {
      for (ssize_t i = 0; i + 8 <= n; i += 8) {
        int64_t v;
        memcpy(&v, buffer.data() + i, 8);
        sum += v;
      }
    } else {
      for (ssize_t i = 0; i < n; i += 4096) sum += buffer[i];
    }
    offset += n;
  }
  close(fd);
  return sum;
}

void BM_StreamGetBuffer(benchmark::State& state) {
  StreamFixture* f = Fixture();
  const int64_t len = f->file().file_length;
  int64_t sink = 0;
  RunPaired(
      state, "getbuffer_vs_pread", len,
      [&] {
        ScannerContext::Stream* s = f->Open(0, len, true);
        uint8_t* p;
        int n;
        // Every page is touched on both sides: a zero-copy buffer is not
        // read until its bytes are used.
        while (s->GetBuffer(false, &p, &n).ok() && n > 0) {
          for (int i = 0; i < n; i += 4096) sink += p[i];
        }
        // The batch is local, so it is destroyed at the end of each step, before the next one
        // calls Open again.
        RowBatch batch(f->node()->row_desc(), 1, f->node()->mem_tracker());
        f->context()->AttachCompletedResources(&batch, true);
      },
      [&] { sink += PreadLoop(f->file().local_path, 8 << 20, false); });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StreamGetBuffer)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_StreamGetBytes8(benchmark::State& state) {
  StreamFixture* f = Fixture();
  const int64_t len = f->file().file_length;
  int64_t sink = 0;
  RunPaired(
      state, "getbytes8_vs_pread", len / 8,
      [&] {
        ScannerContext::Stream* s = f->Open(0, len, true);
        uint8_t* p;
        int n;
        Status status;
        int64_t sum = 0;
        // A read of fewer than 8 bytes ends the loop, so a shorter tail stays out of the sum, as
        // it does in PreadLoop.
        while (s->GetBytes(8, &p, &n, &status) && n == 8) {
          int64_t v;
          memcpy(&v, p, 8);
          sum += v;
        }
        sink += sum;
        RowBatch batch(f->node()->row_desc(), 1, f->node()->mem_tracker());
        f->context()->AttachCompletedResources(&batch, true);
      },
      [&] { sink += PreadLoop(f->file().local_path, 8 << 20, true); });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StreamGetBytes8)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
