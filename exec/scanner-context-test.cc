// Copyright (c) the Orvex developers.
//
// Streams over real files of the local HDFS layer, read through the I/O
// manager with tiny buffers, against a flat in-memory copy of each file.

#include "exec/scanner-context.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/stream-fixture.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hdfs-fs-cache.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"

namespace orvex {
namespace {

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(const uint8_t* p, int len) {
  return std::string(reinterpret_cast<const char*>(p), len);
}

TEST(ScannerContextTest, StitchingAndPeeks) {
  std::string data = RandomBytes(200, 1);
  StreamFixture f(data, 16);
  ScannerContext::Stream* s = f.Open(0, 200);
  Status status;
  uint8_t* p = reinterpret_cast<uint8_t*>(0x1);
  int len = -1;
  // Zero bytes: true, nothing consumed, pointer untouched.
  ASSERT_TRUE(s->GetBytes(0, &p, &len, &status));
  EXPECT_EQ(0, len);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(0x1), p);
  // 13 in the first buffer, then 10 over two buffers, then 40 over three.
  ASSERT_TRUE(s->GetBytes(13, &p, &len, &status));
  EXPECT_EQ(data.substr(0, 13), Text(p, len));
  ASSERT_TRUE(s->GetBytes(10, &p, &len, &status));
  EXPECT_EQ(data.substr(13, 10), Text(p, len));
  ASSERT_TRUE(s->GetBytes(40, &p, &len, &status));
  EXPECT_EQ(data.substr(23, 40), Text(p, len));
  // A peeked stitched read, then the consuming one: no second fetch.
  ASSERT_TRUE(s->GetBytes(30, &p, &len, &status, true));
  EXPECT_EQ(data.substr(63, 30), Text(p, len));
  int fetched = f.node()->num_owned_io_buffers().load();
  ASSERT_TRUE(s->GetBytes(30, &p, &len, &status));
  EXPECT_EQ(data.substr(63, 30), Text(p, len));
  EXPECT_EQ(fetched, f.node()->num_owned_io_buffers().load());
  EXPECT_EQ(93, s->file_offset());
  // Invalid lengths.
  EXPECT_FALSE(s->GetBytes(-1, &p, &len, &status));
  EXPECT_EQ("Invalid read of -1 bytes. This may indicate data file corruption. (file: " +
                std::string(s->filename()) + ", byte offset: 93)",
            status.GetErrorMsg());
  EXPECT_EQ(93, s->file_offset());
}

TEST(ScannerContextTest, ReadPastRangeAndFileEnd) {
  std::string data = RandomBytes(1000, 2);
  StreamFixture f(data, 1024);
  // A range [300, 500): 200 bytes from 100 before its end.
  ScannerContext::Stream* s = f.Open(300, 200);
  Status status;
  uint8_t* p;
  int len;
  ASSERT_TRUE(s->SkipBytes(100, &status));
  ASSERT_TRUE(s->GetBytes(200, &p, &len, &status));
  EXPECT_EQ(data.substr(400, 200), Text(p, len));
  EXPECT_TRUE(s->eosr());
  EXPECT_EQ(-100, s->bytes_left());
  EXPECT_EQ(1, s->num_read_past_reads());
  // GetBuffer hands out nothing once eosr.
  ASSERT_TRUE(s->GetBuffer(false, &p, &len).ok());
  EXPECT_EQ(0, len);
  // 50 bytes before the end of the file.
  ASSERT_TRUE(s->SkipBytes(350, &status)) << status.GetErrorMsg();
  EXPECT_EQ(950, s->file_offset());
  ASSERT_TRUE(s->GetBytes(200, &p, &len, &status, true));
  EXPECT_EQ(data.substr(950), Text(p, len));
  EXPECT_FALSE(s->ReadBytes(200, &p, &status));
  EXPECT_EQ("Tried to read 200 bytes but could only read 50 bytes. This may indicate data file "
            "corruption. (file: " + std::string(s->filename()) + ", byte offset: 1000)",
            status.GetErrorMsg());
  // Nothing consumed by the failed read.
  EXPECT_EQ(950, s->file_offset());
  ASSERT_TRUE(s->GetBytes(200, &p, &len, &status));
  EXPECT_EQ(50, len);
  EXPECT_TRUE(s->eof());
}

TEST(ScannerContextTest, GetBufferNeverPassesRangeEnd) {
  std::string data = RandomBytes(300, 3);
  StreamFixture f(data, 32);
  ScannerContext::Stream* s = f.Open(0, 100);
  Status status;
  uint8_t* p;
  int len;
  ASSERT_TRUE(s->SkipBytes(90, &status));
  // Stitches bytes past the end of the range...
  ASSERT_TRUE(s->GetBytes(40, &p, &len, &status, true));
  EXPECT_EQ(40, len);
  // ...but GetBuffer returns only the 10 left in it.
  ASSERT_TRUE(s->GetBuffer(false, &p, &len).ok());
  EXPECT_EQ(data.substr(90, 10), Text(p, len));
  EXPECT_TRUE(s->eosr());
  ASSERT_TRUE(s->GetBuffer(false, &p, &len).ok());
  EXPECT_EQ(0, len);
}

TEST(ScannerContextTest, TypedReadersAndHostileLengths) {
  std::string data;
  data += '\xfb';                            // VInt -5: a negative text length
  data += std::string("\x8c\x7f\xff\xff\xff", 5);  // VInt 2^31-1
  data += std::string(30, 'q');
  StreamFixture f(data, 16, true);
  ScannerContext::Stream* s = f.Open(0, static_cast<int64_t>(data.size()));
  Status status;
  uint8_t* p;
  int len;
  EXPECT_FALSE(s->ReadText(&p, &len, &status));
  EXPECT_EQ("Invalid read of -5 bytes. This may indicate data file corruption. (file: " +
                std::string(s->filename()) + ", byte offset: 1)",
            status.GetErrorMsg());
  int64_t peak_before = f.node()->mem_tracker()->peak_consumption();
  EXPECT_FALSE(s->ReadText(&p, &len, &status));
  EXPECT_EQ("Tried to read 2147483647 bytes but could only read 30 bytes. This may indicate "
            "data file corruption. (file: " + std::string(s->filename()) +
                ", byte offset: 36)",
            status.GetErrorMsg());
  // Nothing was stitched for it.
  EXPECT_LT(f.node()->mem_tracker()->peak_consumption() - peak_before, 4096);
  EXPECT_EQ(6, s->file_offset());
}

TEST(ScannerContextTest, VLongAndZLongOverStreams) {
  struct Case {
    std::string bytes;
    bool zig_zag;
    int64_t value;
    std::string error;
  } cases[] = {
      {"\x7f", false, 127, ""},
      {"\x90", false, -112, ""},
      {"\x8f\xff", false, 255, ""},
      {"\x87\x70", false, -113, ""},
      {std::string("\x88\x7f\xff\xff\xff\xff\xff\xff\xff", 9), false, INT64_MAX, ""},
      {"\x88\x01", false, 0, "Tried to read 8 bytes but could only read 1 bytes"},
      {std::string("\x01", 1), true, -1, ""},
      {"\x02", true, 1, ""},
      {"\xac\x02", true, 150, ""},
      {std::string(11, '\xff'), true, 0, "ReadZLong: size is too big"},
      {std::string(4, '\xff'), true, 0, "Tried to read 1 bytes but could only read 0 bytes"},
  };
  for (const Case& c : cases) {
    for (int buffer : {16, 32}) {
      StreamFixture f(c.bytes, buffer);
      ScannerContext::Stream* s = f.Open(0, static_cast<int64_t>(c.bytes.size()));
      Status status;
      int64_t v = 0;
      bool ok = c.zig_zag ? s->ReadZLong(&v, &status) : s->ReadVLong(&v, &status);
      if (c.error.empty()) {
        ASSERT_TRUE(ok) << status.GetErrorMsg();
        EXPECT_EQ(c.value, v);
      } else {
        ASSERT_FALSE(ok);
        EXPECT_EQ(0u, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
      }
    }
  }
}

TEST(ScannerContextTest, AttachCompletedResources) {
  for (bool tuple_data : {false, true}) {
    std::string data = RandomBytes(256, 4);
    StreamFixture f(data, 16, tuple_data);
    ScannerContext::Stream* s = f.Open(0, 256);
    Status status;
    uint8_t* p;
    int len;
    ASSERT_TRUE(s->GetBytes(100, &p, &len, &status));
    ScannerContext* ctx = f.context();
    EXPECT_GT(ctx->num_completed_io_buffers(), 0);
    int owned = f.node()->num_owned_io_buffers().load();
    RowBatch* batch = new RowBatch(f.node()->row_desc(), 1, f.node()->mem_tracker());
    ctx->AttachCompletedResources(batch, true);
    EXPECT_EQ(0, ctx->num_streams());
    EXPECT_EQ(0, ctx->num_completed_io_buffers());
    if (tuple_data) {
      EXPECT_EQ(owned, batch->num_io_buffers());
    } else {
      EXPECT_EQ(0, batch->num_io_buffers());
      EXPECT_EQ(0, f.node()->num_owned_io_buffers().load());
    }
    // The queue's cleanup at Close gives back the batch's buffers.
    f.node()->AddMaterializedRowBatch(batch);
  }
}

TEST(ScannerContextTest, CancelledWhileStitching) {
  std::string data = RandomBytes(300, 5);
  StreamFixture f(data, 16);
  ScannerContext::Stream* s = f.Open(0, 300);
  Status status;
  uint8_t* p;
  int len;
  ASSERT_TRUE(s->GetBytes(5, &p, &len, &status));
  f.node()->SetDone();
  EXPECT_FALSE(s->GetBytes(100, &p, &len, &status));
  EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
  EXPECT_TRUE(s->GetBuffer(false, &p, &len).IsCancelled());
}

// A range that asks for a cached read of a cached file is served without a
// copy and counted as read from the cache; of an uncached file it falls back
// to a normal read. Both return the file's bytes.
TEST(ScannerContextTest, CachedAndUncachedReads) {
  for (bool cached : {true, false}) {
    std::string data = RandomBytes(5000, 7);
    StreamFixture f(data, 1024);
    hdfsFS fs = HdfsFsCache::instance()->GetDefaultConnection();
    ASSERT_EQ(0, orvexHdfsSetCached(fs, f.file().hdfs_path.c_str(), cached ? 1 : 0));
    ScannerContext::Stream* s = f.Open(100, 4000, true);
    Status status;
    uint8_t* p;
    int len;
    ASSERT_TRUE(s->GetBytes(4000, &p, &len, &status)) << status.GetErrorMsg();
    EXPECT_EQ(data.substr(100, 4000), Text(p, len));
    // The file's read statistics are taken when its range closes.
    RowBatch* batch = new RowBatch(f.node()->row_desc(), 1, f.node()->mem_tracker());
    f.context()->AttachCompletedResources(batch, true);
    f.node()->AddMaterializedRowBatch(batch);
    DiskIoMgr* io_mgr = f.state()->io_mgr();
    int64_t from_cache = io_mgr->bytes_read_dn_cache(f.node()->reader_context());
    if (cached) {
      EXPECT_EQ(4000, from_cache);
    } else {
      EXPECT_EQ(0, from_cache);
    }
  }
}

// Reads far behind the range grow geometrically and reuse their ranges.
TEST(ScannerContextTest, LongReadPastTheRange) {
  const int kMaxBuffer = 1 << 20;
  const int64_t kPast = 64L << 20;
  std::string data = RandomBytes(kPast + 4096, 6);
  StreamFixture f(data, kMaxBuffer);
  ScannerContext::Stream* s = f.Open(0, 1024);
  Status status;
  uint8_t* p;
  int len;
  int64_t offset = 0;
  RowBatch batch(f.node()->row_desc(), 1, f.node()->mem_tracker());
  while (offset < 1024 + kPast) {
    ASSERT_TRUE(s->GetBytes(1024, &p, &len, &status)) << status.GetErrorMsg();
    ASSERT_EQ(1024, len);
    ASSERT_EQ(0, memcmp(p, data.data() + offset, 1024)) << offset;
    offset += len;
    // As a scanner hands on batches.
    if (offset % (256 * 1024) == 0) f.context()->AttachCompletedResources(&batch, false);
  }
  int bound = 10 + static_cast<int>(kPast / kMaxBuffer) + 1;
  EXPECT_LE(s->num_read_past_reads(), bound);
  // Ranges are reused once their buffers are back: far fewer than reads.
  EXPECT_LE(s->num_read_past_ranges(), 12);
  EXPECT_LT(s->num_read_past_ranges() * 4, s->num_read_past_reads());
}

// Random sequences of reads return the same bytes and errors as the same
// sequence over a flat copy of the file.
TEST(ScannerContextTest, RandomReadsMatchFlatCopy) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    int64_t file_len = 1 + static_cast<int64_t>(rng() % 600);
    std::string data = RandomBytes(file_len, rng());
    int buffer = 16 << (rng() % 3);
    StreamFixture f(data, buffer, rng() % 2 == 0);
    int64_t offset = static_cast<int64_t>(rng() % file_len);
    int64_t len = 1 + static_cast<int64_t>(rng() % (file_len - offset));
    ScannerContext::Stream* s = f.Open(offset, len);
    int64_t pos = offset;
    for (int op = 0; op < 60; ++op) {
      Status status;
      uint8_t* p = nullptr;
      int out_len = 0;
      int n = static_cast<int>(rng() % 80);
      int64_t avail = file_len - pos;
      switch (rng() % 5) {
        case 0: {  // GetBytes, maybe peeking
          bool peek = rng() % 2 == 0;
          ASSERT_TRUE(s->GetBytes(n, &p, &out_len, &status, peek)) << status.GetErrorMsg();
          int64_t expected = std::min<int64_t>(n, avail);
          ASSERT_EQ(expected, out_len);
          if (n > 0) {
            ASSERT_EQ(data.substr(pos, expected), Text(p, out_len));
          }
          if (!peek) pos += expected;
          break;
        }
        case 1: {  // ReadBytes
          bool ok = s->ReadBytes(n, &p, &status);
          ASSERT_EQ(n <= avail, ok) << status.GetErrorMsg();
          if (ok) {
            ASSERT_EQ(data.substr(pos, n), Text(p, n));
            pos += n;
          }
          break;
        }
        case 2: {  // SkipBytes
          bool ok = s->SkipBytes(n, &status);
          ASSERT_EQ(n <= avail, ok);
          if (ok) pos += n;
          break;
        }
        case 3: {  // ReadInt
          int32_t v;
          bool ok = s->ReadInt(&v, &status);
          ASSERT_EQ(avail >= 4, ok);
          if (ok) {
            ASSERT_EQ(static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(
                          reinterpret_cast<const uint8_t*>(data.data() + pos))),
                      v);
            pos += 4;
          }
          break;
        }
        case 4: {  // GetBuffer
          bool peek = rng() % 2 == 0;
          ASSERT_TRUE(s->GetBuffer(peek, &p, &out_len).ok());
          int64_t range_left = offset + len - pos;
          if (range_left <= 0) {
            ASSERT_EQ(0, out_len);
          } else {
            ASSERT_GT(out_len, 0);
            ASSERT_LE(out_len, range_left);
            ASSERT_EQ(data.substr(pos, out_len), Text(p, out_len));
            if (!peek) pos += out_len;
          }
          break;
        }
      }
      ASSERT_EQ(pos, s->file_offset());
      ASSERT_EQ(offset + len - pos, s->bytes_left());
    }
  }
}

// Skips that leave the read-ahead: the bytes passed over are not read, the
// stream reads on at its own offset, and every read and error is the flat
// copy's, across I/O buffer, range and file ends.
TEST(ScannerContextTest, SkipBytesUnreadReadsNothingItPasses) {
  const int64_t kFileLen = 3 << 20;
  std::string data = RandomBytes(kFileLen, 21);
  StreamFixture f(data, 4096);
  const int64_t range_len = 2 << 20;
  ScannerContext::Stream* s = f.Open(0, range_len);
  Status status;
  uint8_t* p;
  int len;
  ASSERT_TRUE(s->ReadBytes(100, &p, &status));
  EXPECT_EQ(data.substr(0, 100), Text(p, 100));
  // A short skip over several buffers keeps the read-ahead.
  ASSERT_TRUE(s->SkipBytesUnread(10000, &status));
  EXPECT_FALSE(s->positioned());
  ASSERT_TRUE(s->ReadBytes(10, &p, &status));
  EXPECT_EQ(data.substr(10100, 10), Text(p, 10));
  // A peeked stitched read, then a long skip from inside the stitched bytes.
  ASSERT_TRUE(s->GetBytes(6000, &p, &len, &status, true));
  ASSERT_TRUE(s->SkipBytes(10, &status));
  ASSERT_TRUE(s->SkipBytesUnread(1 << 20, &status));
  EXPECT_TRUE(s->positioned());
  int64_t pos = 10110 + 10 + (1 << 20);
  EXPECT_EQ(pos, s->file_offset());
  const int64_t read_at_skip =
      f.node()->bytes_read_counter()->value();
  // Reads at the new offset: small, stitched over two positioned reads,
  // and larger than the positioned read size.
  ASSERT_TRUE(s->ReadBytes(7, &p, &status));
  EXPECT_EQ(data.substr(pos, 7), Text(p, 7));
  pos += 7;
  ASSERT_TRUE(s->ReadBytes(ScannerContext::POSITIONED_READ_SIZE + 5, &p, &status));
  EXPECT_EQ(data.substr(pos, ScannerContext::POSITIONED_READ_SIZE + 5),
            Text(p, ScannerContext::POSITIONED_READ_SIZE + 5));
  pos += ScannerContext::POSITIONED_READ_SIZE + 5;
  // The skipped megabyte was not read (the read-ahead before the skip
  // reads at most its queue's few buffers).
  const int64_t read_after =
      f.node()->bytes_read_counter()->value();
  EXPECT_LT(read_at_skip, 512 << 10);
  EXPECT_LE(read_after - read_at_skip, 2 * ScannerContext::POSITIONED_READ_SIZE + 4096);
  // Whole-buffer reads never pass the range's end, also when positioned.
  ASSERT_TRUE(s->SkipBytesUnread(static_cast<int>(range_len - pos - 300), &status));
  pos = range_len - 300;
  ASSERT_TRUE(s->GetBuffer(false, &p, &len).ok());
  EXPECT_EQ(data.substr(pos, 300), Text(p, len));
  EXPECT_TRUE(s->eosr());
  pos = range_len;
  // Past the range's end, then past the file's end: nothing consumed.
  ASSERT_TRUE(s->SkipBytesUnread(600000, &status));
  pos += 600000;
  ASSERT_TRUE(s->ReadInt(reinterpret_cast<int32_t*>(&len), &status));
  EXPECT_EQ(static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(
                reinterpret_cast<const uint8_t*>(data.data() + pos))),
            len);
  pos += 4;
  const int64_t rest = kFileLen - pos;
  EXPECT_FALSE(s->SkipBytesUnread(static_cast<int>(rest + 1), &status));
  EXPECT_EQ("Tried to read " + std::to_string(rest + 1) + " bytes but could only read " +
                std::to_string(rest) + " bytes. This may indicate data file corruption. (file: " +
                std::string(s->filename()) + ", byte offset: " + std::to_string(kFileLen) + ")",
            status.GetErrorMsg());
  EXPECT_EQ(pos, s->file_offset());
  EXPECT_FALSE(s->SkipBytesUnread(-1, &status));
  EXPECT_EQ(pos, s->file_offset());
  ASSERT_TRUE(s->SkipBytesUnread(static_cast<int>(rest), &status));
  EXPECT_TRUE(s->eof());
  ASSERT_TRUE(s->GetBytes(10, &p, &len, &status));
  EXPECT_EQ(0, len);
}

// A long skip that ends in bytes fetched already (inside the current
// buffer, or inside stitched bytes) leaves the read-ahead too: the rest of
// what was fetched still serves without a read, and the bytes after it
// come from reads at the stream's offset; every read is the flat copy's.
TEST(ScannerContextTest, LongSkipInsideFetchedBytesLeavesReadAhead) {
  const int kBuffer = 1 << 20;
  const int64_t kFileLen = 6 << 20;
  std::string data = RandomBytes(kFileLen, 41);
  const int kLong = ScannerContext::MIN_UNREAD_SKIP;
  struct Case {
    const char* what;
    int64_t stitch;  // bytes peeked across the first buffer's end first
  };
  for (const Case& c : {Case{"inside the current buffer", 0},
                        Case{"inside stitched bytes", kLong + 200000}}) {
    SCOPED_TRACE(c.what);
    StreamFixture f(data, kBuffer);
    ScannerContext::Stream* s = f.Open(0, kFileLen);
    Status status;
    uint8_t* p;
    int len;
    int64_t pos = 0;
    if (c.stitch > 0) {
      // From 100 bytes before the first buffer's end: stitched bytes.
      ASSERT_TRUE(s->SkipBytes(kBuffer - 100, &status));
      pos = kBuffer - 100;
      ASSERT_TRUE(s->GetBytes(static_cast<int>(c.stitch), &p, &len, &status, true));
      ASSERT_EQ(c.stitch, len);
    } else {
      ASSERT_TRUE(s->ReadBytes(100, &p, &status));
      EXPECT_EQ(data.substr(0, 100), Text(p, 100));
      pos = 100;
    }
    EXPECT_FALSE(s->positioned());
    // One byte short of a long skip keeps the read-ahead; a long one ends
    // inside what is fetched and leaves it.
    ASSERT_TRUE(s->SkipBytesUnread(100, &status));
    pos += 100;
    EXPECT_FALSE(s->positioned());
    ASSERT_TRUE(s->SkipBytesUnread(kLong, &status));
    pos += kLong;
    EXPECT_TRUE(s->positioned());
    EXPECT_EQ(pos, s->file_offset());
    EXPECT_EQ(0, s->bytes_skipped_unread());
    // The rest of the fetched bytes serves without a read.
    ASSERT_TRUE(s->ReadBytes(1000, &p, &status));
    EXPECT_EQ(data.substr(pos, 1000), Text(p, 1000));
    pos += 1000;
    EXPECT_EQ(0, s->num_read_past_reads());
    // The 100 bytes around 'end', skipped to and read.
    auto read_across = [&](int64_t end) {
      ASSERT_TRUE(s->SkipBytes(static_cast<int>(end - 50 - pos), &status));
      pos = end - 50;
      ASSERT_TRUE(s->ReadBytes(100, &p, &status));
      EXPECT_EQ(data.substr(pos, 100), Text(p, 100));
      pos += 100;
    };
    // The stitched bytes end inside the second buffer, whose rest still
    // serves without a read.
    if (c.stitch > 0) {
      read_across(kBuffer - 100 + c.stitch);
      EXPECT_EQ(0, s->num_read_past_reads());
    }
    // Across the end of the current buffer: the second part is one read at
    // the stream's offset.
    read_across(c.stitch > 0 ? 2 * kBuffer : kBuffer);
    EXPECT_EQ(1, s->num_read_past_reads());
    // Short skips and reads on to the end of the range, all positioned.
    std::mt19937_64 rng(c.stitch);
    while (pos < kFileLen - 20000) {
      const int skip = static_cast<int>(rng() % 20000);
      ASSERT_TRUE(s->SkipBytesUnread(skip, &status));
      pos += skip;
      const int n = static_cast<int>(rng() % 9000);
      ASSERT_TRUE(s->ReadBytes(n, &p, &status));
      ASSERT_EQ(data.substr(pos, n), Text(p, n));
      pos += n;
    }
    EXPECT_EQ(pos, s->file_offset());
    EXPECT_GT(s->num_read_past_reads(), 100);
  }
}

// Once positioned, a read-ahead serves the fetch that starts where it
// does; one the stream skips into or past is cancelled and the bytes are
// read as before; one across the range's end is cut there, so whole-buffer
// reads still stop at the end.
TEST(ScannerContextTest, ReadAheadServesPositionedFetches) {
  const int64_t kFileLen = 3 << 20;
  std::string data = RandomBytes(kFileLen, 31);
  StreamFixture f(data, 64 << 10);
  const int64_t range_len = 2 << 20;
  ScannerContext::Stream* s = f.Open(0, range_len);
  Status status;
  uint8_t* p;
  int len;
  // Not positioned yet: the range's own read-ahead runs, hints do nothing.
  s->ReadAhead(1000, 1000);
  ASSERT_TRUE(s->ReadBytes(100, &p, &status));
  ASSERT_TRUE(s->SkipBytesUnread(1 << 19, &status));
  ASSERT_TRUE(s->positioned());
  int64_t pos = 100 + (1 << 19);
  EXPECT_EQ(0, s->num_read_ahead_hits());
  // Asked for ahead, behind a gap: the gap is read up to the read-ahead,
  // then its buffers (more than one: it is longer than a buffer) serve.
  s->ReadAhead(pos + 3000, 150000);
  ASSERT_TRUE(s->ReadBytes(10, &p, &status));
  EXPECT_EQ(data.substr(pos, 10), Text(p, 10));
  pos += 10;
  ASSERT_TRUE(s->ReadBytes(140000, &p, &status));
  EXPECT_EQ(data.substr(pos, 140000), Text(p, 140000));
  pos += 140000;
  EXPECT_GE(s->num_read_ahead_hits(), 2);
  const int hits = s->num_read_ahead_hits();
  // Skipped into: it serves from the offset; skipped past: cancelled, the
  // bytes read as before.
  const int64_t base = pos;
  s->ReadAhead(base + 20000, 5000);
  s->ReadAhead(base + 30000, 5000);
  s->ReadAhead(base + 40000, 5000);
  ASSERT_TRUE(s->SkipBytesUnread(21000, &status));
  pos += 21000;
  ASSERT_TRUE(s->ReadBytes(100, &p, &status));
  EXPECT_EQ(data.substr(pos, 100), Text(p, 100));
  pos += 100;
  ASSERT_TRUE(s->SkipBytesUnread(static_cast<int>(base + 40000 - pos), &status));
  pos = base + 40000;
  ASSERT_TRUE(s->ReadBytes(5000, &p, &status));
  EXPECT_EQ(data.substr(pos, 5000), Text(p, 5000));
  pos += 5000;
  EXPECT_EQ(hits + 2, s->num_read_ahead_hits());
  // Across the range's end: a whole-buffer read stops at the end, the
  // bytes past it come from the second half.
  s->ReadAhead(range_len - 500, 3000);
  ASSERT_TRUE(s->SkipBytesUnread(static_cast<int>(range_len - 500 - pos), &status));
  pos = range_len - 500;
  ASSERT_TRUE(s->GetBuffer(false, &p, &len).ok());
  EXPECT_EQ(data.substr(pos, 500), Text(p, len));
  EXPECT_TRUE(s->eosr());
  pos = range_len;
  ASSERT_TRUE(s->ReadBytes(2500, &p, &status));
  EXPECT_EQ(data.substr(pos, 2500), Text(p, 2500));
  EXPECT_EQ(hits + 4, s->num_read_ahead_hits());
  // Past the file's end: cut to it.
  pos += 2500;
  s->ReadAhead(kFileLen - 100, 1000);
  ASSERT_TRUE(s->SkipBytesUnread(static_cast<int>(kFileLen - 100 - pos), &status));
  ASSERT_TRUE(s->ReadBytes(100, &p, &status));
  EXPECT_EQ(data.substr(kFileLen - 100, 100), Text(p, 100));
  EXPECT_TRUE(s->eof());
  EXPECT_EQ(hits + 5, s->num_read_ahead_hits());
}

// Random reads mixed with skips of every length and read-aheads, over
// files large enough for skips to leave the range's read-ahead, against
// the flat copy.
TEST(ScannerContextTest, RandomReadsAndUnreadSkipsMatchFlatCopy) {
  std::mt19937_64 rng(23);
  int read_ahead_hits = 0;
  for (int round = 0; round < 12; ++round) {
    const int64_t file_len = (1 << 20) + static_cast<int64_t>(rng() % (2 << 20));
    std::string data = RandomBytes(file_len, rng());
    StreamFixture f(data, 1024 << (rng() % 5), rng() % 2 == 0);
    const int64_t offset = static_cast<int64_t>(rng() % (file_len / 2));
    const int64_t len = 1 + static_cast<int64_t>(rng() % (file_len - offset));
    ScannerContext::Stream* s = f.Open(offset, len);
    int64_t pos = offset;
    for (int op = 0; op < 80; ++op) {
      Status status;
      uint8_t* p = nullptr;
      int out_len = 0;
      const int64_t avail = file_len - pos;
      switch (rng() % 5) {
        case 0: {  // SkipBytesUnread, short or long
          const int n = static_cast<int>(
              rng() % 2 == 0 ? rng() % 5000 : rng() % (2 * ScannerContext::MIN_UNREAD_SKIP));
          const bool ok = s->SkipBytesUnread(n, &status);
          ASSERT_EQ(n <= avail, ok) << status.GetErrorMsg();
          if (ok) pos += n;
          break;
        }
        case 1: {  // ReadBytes, maybe peeking, up to a few positioned reads
          const int n = static_cast<int>(rng() % (3 * ScannerContext::POSITIONED_READ_SIZE));
          const bool peek = rng() % 4 == 0;
          const bool ok = s->ReadBytes(n, &p, &status, peek);
          ASSERT_EQ(n <= avail, ok) << status.GetErrorMsg();
          if (ok) {
            ASSERT_EQ(data.substr(pos, n), Text(p, n));
            if (!peek) pos += n;
          }
          break;
        }
        case 2: {  // SkipBytes
          const int n = static_cast<int>(rng() % 3000);
          const bool ok = s->SkipBytes(n, &status);
          ASSERT_EQ(n <= avail, ok);
          if (ok) pos += n;
          break;
        }
        case 3: {  // GetBuffer
          const bool peek = rng() % 2 == 0;
          ASSERT_TRUE(s->GetBuffer(peek, &p, &out_len).ok());
          const int64_t range_left = offset + len - pos;
          if (range_left <= 0) {
            ASSERT_EQ(0, out_len);
          } else {
            ASSERT_GT(out_len, 0);
            ASSERT_LE(out_len, range_left);
            ASSERT_EQ(data.substr(pos, out_len), Text(p, out_len));
            if (!peek) pos += out_len;
          }
          break;
        }
        case 4: {  // ReadAhead, near or far, short or long
          const int64_t at = pos + static_cast<int64_t>(rng() % 2 == 0 ? rng() % 100
                                                                         : rng() % 300000);
          s->ReadAhead(at, 1 + static_cast<int64_t>(rng() % 100000));
          break;
        }
      }
      ASSERT_EQ(pos, s->file_offset());
      ASSERT_EQ(offset + len - pos, s->bytes_left());
    }
    read_ahead_hits += s->num_read_ahead_hits();
  }
  EXPECT_GT(read_ahead_hits, 0);
}

}  // namespace
}  // namespace orvex
