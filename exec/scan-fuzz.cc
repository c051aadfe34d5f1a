// Copyright (c) the Orvex developers.

#include "exec/scan-fuzz.h"

#include "exec/testutil/scan-checks.h"

#include "exec/testutil/plan-builder.h"

#include "exec/testutil/hdfs-scan-ranges.h"

#include <vector>

#include <cstdlib>

#include <cstdio>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <glog/logging.h>

#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "avro-schema/avro-schema.h"
#include "exec/testutil/avro-files.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/stream-fixture.h"

namespace orvex {

namespace {

// Two disks of one thread each, I/O buffers of 'buffer' bytes.
ScanSettings FuzzSettings(int buffer, int batch_size) {
  ScanSettings settings;
  settings.io.num_disks = 2;
  settings.io.threads_per_disk = 1;
  // Keeps the minimum at or below the maximum when 'buffer' is under 1024: 16 gives 16 to 16, 8
  // MiB gives 1024 to 8 MiB.
  settings.io.min_buffer_size = std::min(buffer, 1024);
  settings.io.max_buffer_size = buffer;
  settings.batch_size = batch_size;
  return settings;
}

}  // namespace

// Runs checked decoders at each offset of the input, so that one input yields many misaligned and
// truncated encodings. An unchecked form is called only after its checked form has accepted the
// same bytes, since it has no bound of its own, and must then give the same value.
int FuzzReadWriteUtil(const uint8_t* data, size_t size) {
  // A heap copy of exactly 'size' bytes lets a memory checker notice a read just past the input;
  // an empty input still gets one byte, so that the pointer is valid.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(exact.get(), data, size);
  const uint8_t* end = exact.get() + size;
  // The last round, at offset == size, hands the decoders an empty buffer.
  for (size_t offset = 0; offset <= size; ++offset) {
    uint8_t* p = exact.get() + offset;
    Status status;
    int64_t v64;
    int len = ReadWriteUtil::GetVLong(p, end, &v64, &status);
    if (len > 0) {
      CHECK_LE(len, static_cast<int64_t>(end - p));
      int64_t unchecked;
      CHECK_EQ(len, ReadWriteUtil::GetVLong(p, &unchecked));
      CHECK_EQ(v64, unchecked);
    }
    int32_t v32;
    ReadWriteUtil::GetVInt(p, end, &v32, &status);
    uint8_t* q = p;
    if (ReadWriteUtil::ReadZLong(&q, end, &v64, &status)) {
      CHECK_LE(q, end);
      uint8_t* r = p;
      CHECK_EQ(v64, ReadWriteUtil::ReadZLong(&r));
      CHECK_EQ(q, r);
      uint8_t buf[10];
      // Padding makes an encoding longer than needed: 0x80 0x00 reads as 0 in two bytes, while
      // PutZLong writes 0 in one.
      int n = ReadWriteUtil::PutZLong(v64, buf);
      // The canonical encoding is never longer than the one read.
      CHECK_LE(n, q - p);
    } else {
      // A failed checked read must leave the caller's pointer where it was.
      CHECK(q == p);
    }
    q = p;
    // From here on some results are dropped: these calls only have to stay within the bytes,
    // whether they succeed or fail.
    ReadWriteUtil::ReadZInt(&q, end, &v32, &status);
    uint32_t u32;
    if (ReadWriteUtil::GetInt(p, end, &u32, &status)) {
      CHECK_EQ(u32, ReadWriteUtil::GetInt<uint32_t>(p));
    }
    uint64_t u64;
    ReadWriteUtil::GetInt(p, end, &u64, &status);
    int left = static_cast<int>(end - p);
    q = p;
    ReadWriteUtil::Read(&q, &left, &v32, &status);
  }
  return 0;
}

// Plays the same random reads on a stream and on the flat bytes, and demands the same outcome and
// value from both. The first two bytes set up the run and the rest is the file. The first read
// that both sides refuse ends the run, so 'pos' is only carried on from successful reads.
int FuzzStreamReaders(const uint8_t* data, size_t size) {
  // Two control bytes and at least one byte of content: an empty file would make the modulo by
  // 'file_len' below a division by zero.
  if (size < 3) return 0;
  const int buffer_size = 16 << (data[0] % 3);
  std::mt19937 rng(data[1]);
  std::string contents(reinterpret_cast<const char*>(data) + 2, size - 2);
  StreamFixture f(contents, buffer_size, data[0] & 0x80);
  const int64_t file_len = static_cast<int64_t>(contents.size());
  // The range starts inside the file, at 0 to file_len - 1, and holds at least one byte without
  // passing the file's end: with 10 bytes and offset 7, 'len' is 1 to 3.
  int64_t offset = rng() % file_len;
  int64_t len = 1 + rng() % (file_len - offset);
  ScannerContext::Stream* s = f.Open(offset, len);
  const uint8_t* flat = reinterpret_cast<const uint8_t*>(contents.data());
  // The flat side is bounded by the end of the file, not of the opened range, so the stream has to
  // carry on past its range where a value continues there.
  const uint8_t* flat_end = flat + file_len;
  int64_t pos = offset;
  for (int op = 0; op < 40; ++op) {
    Status status;
    Status flat_status;
    const uint8_t* at = flat + pos;
    switch (rng() % 4) {
      case 0: {
        int64_t v;
        bool ok = s->ReadVLong(&v, &status);
        int64_t expected;
        int n = ReadWriteUtil::GetVLong(at, flat_end, &expected, &flat_status);
        CHECK_EQ(ok, n > 0) << status.GetErrorMsg();
        if (!ok) return 0;
        CHECK_EQ(v, expected);
        pos += n;
        break;
      }
      case 1: {
        int64_t v;
        bool ok = s->ReadZLong(&v, &status);
        int64_t expected;
        // ReadZLong takes a pointer to non-const bytes but only moves it; 'contents' is not
        // written.
        uint8_t* q = const_cast<uint8_t*>(at);
        bool flat_ok = ReadWriteUtil::ReadZLong(&q, flat_end, &expected, &flat_status);
        CHECK_EQ(ok, flat_ok) << status.GetErrorMsg();
        if (!ok) return 0;
        CHECK_EQ(v, expected);
        pos = q - flat;
        break;
      }
      case 2: {
        uint8_t* p = nullptr;
        int n = 0;
        bool ok = s->ReadText(&p, &n, &status);
        int32_t expected_len;
        int vlen = ReadWriteUtil::GetVInt(at, flat_end, &expected_len, &flat_status);
        // 'expected_len' is set only when the VInt was decoded, so 'vlen' is tested first. A
        // negative length, or one larger than the bytes left after the VInt, has to be refused by
        // the stream too.
        bool flat_ok = vlen > 0 && expected_len >= 0 && expected_len <= flat_end - at - vlen;
        CHECK_EQ(ok, flat_ok) << status.GetErrorMsg();
        if (!ok) return 0;
        CHECK_EQ(n, expected_len);
        if (n > 0) CHECK_EQ(0, memcmp(p, at + vlen, n));
        // The length prefix counts as well: the byte 0x03 and three bytes of text move 'pos' by 4.
        pos += vlen + n;
        break;
      }
      case 3: {
        int32_t v;
        bool ok = s->ReadInt(&v, &status);
        uint32_t expected;
        bool flat_ok = ReadWriteUtil::GetInt(at, flat_end, &expected, &flat_status);
        CHECK_EQ(ok, flat_ok);
        if (!ok) return 0;
        CHECK_EQ(static_cast<uint32_t>(v), expected);
        pos += 4;
        break;
      }
    }
    // Equal values are not enough: a stream that consumed too many or too few bytes would go wrong
    // only at a later read, so the position is compared after each one.
    CHECK_EQ(pos, s->file_offset());
  }
  return 0;
}

// Scans one text file as a single split and again as random splits, and aborts when the two
// disagree on success or on the rows. Six leading bytes choose the table's layout and the scan's
// settings; the remainder, possibly empty, is the text.
int FuzzTextScan(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // Repeated entries weight the choice: half of the values of data[0] pick '\n'. The two tables
  // overlap, so the line and field delimiters can be the same character, as with data[0] = 2 and
  // data[1] = 4, both '\r'.
  static const char kLineDelims[] = {'\n', '\n', '\r', '|'};
  static const char kFieldDelims[] = {',', '\t', '|', '\x01', '\r', ','};
  static const int kBuffers[] = {16, 37, 1024, 8 << 20};
  const char line_delim = kLineDelims[data[0] % 4];
  const char field_delim = kFieldDelims[data[1] % 6];
  const char escape = data[2] % 2 ? '\\' : '\0';
  const int buffer = kBuffers[data[3] % 4];
  // data[4] packs three choices: the low two bits give 1 to 4 columns, 8 makes the first an INT,
  // and 16 turns off all slots. The value 26 (16 + 8 + 2) thus gives three columns, INT first,
  // none materialised.
  const int num_cols = 1 + data[4] % 4;
  const uint64_t seed = data[5];
  const std::string text(reinterpret_cast<const char*>(data) + 6, size - 6);

  PlanBuilder builder;
  std::vector<ColumnType> types;
  for (int i = 0; i < num_cols; ++i) {
    types.push_back(i == 0 && (data[4] & 8) ? ColumnType(TYPE_INT) : ColumnType(TYPE_STRING));
  }
  const int t = builder.AddTuple(types);
  HdfsTableSpec table;
  HdfsPartitionSpec partition;
  partition.id = 1;
  partition.location = "/fuzz/text";
  partition.line_delim = line_delim;
  partition.field_delim = field_delim;
  partition.collection_delim = field_delim;
  partition.escape_char = escape;
  table.partitions.push_back(partition);
  builder.SetHdfsTable(t, table);
  // No slot materialised: a count.
  if (data[4] & 16) {
    for (int i = 0; i < num_cols; ++i) builder.MutableSlot(t, i)->isMaterialized = false;
  }
  HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, partition.location, "data", text);
  // data[5] serves twice: 100 gives batches of 1 + 36 = 37 rows here, and below it is the seed,
  // with 1 + 4 = 5 as the count handed to RandomSplits.
  ScanSettings settings = FuzzSettings(buffer, 1 + data[5] % 64);
  const PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
  ScanResult whole = RunHdfsScan(builder, scan, OneSplit(file), settings);
  ScanResult split = RunHdfsScan(builder, scan, RandomSplits(file, 1 + seed % 8, seed), settings);
  // Only success or failure has to agree; the messages may differ between the layouts.
  if (whole.status.ok() != split.status.ok()) {
    fprintf(stderr, "one split: %s; random splits: %s\n", whole.status.GetErrorMsg().c_str(),
            split.status.GetErrorMsg().c_str());
    abort();
  }
  // The order of rows may depend on the splits, so both sides are sorted first. Duplicates stay
  // in, so a row returned twice still shows up as a difference.
  std::sort(whole.rows.begin(), whole.rows.end());
  std::sort(split.rows.begin(), split.rows.end());
  if (whole.status.ok() && whole.rows != split.rows) {
    fprintf(stderr, "one split gave %zu rows, random splits %zu\n", whole.rows.size(),
            split.rows.size());
    abort();
  }
  return 0;
}

// Same columns in the same order as 'types' in FuzzParquetScan; a change to one has to be made in
// the other.
const char* const kParquetFuzzColumns[] = {"BOOLEAN", "INTEGER",  "BIGINT",
                                           "DOUBLE",  "VARCHAR", "DECIMAL(38, 4)"};
// Also the number of slots FuzzParquetScan visits, so it must equal the length of both lists.
const int kNumParquetFuzzColumns = 6;

// Scans the same bytes twice as one split, with different buffer sizes, and aborts when success or
// the sorted rows differ. The first byte picks the columns, the second the buffers and the batch
// size.
int FuzzParquetScan(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kBuffers[] = {512, 4096, 64 * 1024, 8 << 20};
  const std::vector<ColumnType> types = {
      ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_INT),    ColumnType(TYPE_BIGINT),
      ColumnType(TYPE_DOUBLE),  ColumnType(TYPE_STRING), ColumnType::CreateDecimalType(38, 4)};
  PlanBuilder builder;
  const int t = builder.AddTuple(types);
  HdfsTableSpec table;
  HdfsPartitionSpec partition;
  partition.id = 1;
  partition.location = "/fuzz/parquet";
  partition.file_format = THdfsFileFormat::PARQUET;
  table.partitions.push_back(partition);
  builder.SetHdfsTable(t, table);
  for (int i = 0; i < kNumParquetFuzzColumns; ++i) {
    // Bit i keeps column i: 5 materialises BOOLEAN and BIGINT, and with the low six bits clear no
    // column is materialised.
    builder.MutableSlot(t, i)->isMaterialized = (data[0] >> i) & 1;
  }
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, partition.location, "data.parquet", bytes);
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
  scan.Limit(50000);
  ScanResult results[2];
  for (int k = 0; k < 2; ++k) {
    // The step of 3 modulo 4 makes the two sizes differ for every data[1]: 0 gives 512 and 8 MiB,
    // 1 gives 4096 and 512.
    const int buffer = kBuffers[(data[1] + 3 * k) % 4];
    ScanSettings settings;
    settings.io.num_disks = 1;
    settings.io.threads_per_disk = 1;
    settings.io.min_buffer_size = std::min(buffer, 1024);
    settings.io.max_buffer_size = buffer;
    // The shift skips the two bits that chose the buffer. The result runs from 1 to 1009 in steps
    // of 16: a data[1] of 8 gives 1 + 2 * 16 = 33.
    settings.batch_size = 1 + (data[1] >> 2) % 64 * 16;
    settings.query_mem_limit = 256L * 1024 * 1024;
    results[k] = RunHdfsScan(builder, scan, OneSplit(file), settings);
  }
  // A memory limit depends on the buffers' sizes; nothing else may.
  if (results[0].status.IsMemLimitExceeded() || results[1].status.IsMemLimitExceeded()) return 0;
  if (results[0].status.ok() != results[1].status.ok()) {
    fprintf(stderr, "two buffer sizes: '%s' and '%s'\n", results[0].status.GetErrorMsg().c_str(),
            results[1].status.GetErrorMsg().c_str());
    abort();
  }
  std::sort(results[0].rows.begin(), results[0].rows.end());
  std::sort(results[1].rows.begin(), results[1].rows.end());
  if (results[0].status.ok() && results[0].rows != results[1].rows) {
    fprintf(stderr, "two buffer sizes gave %zu and %zu rows\n", results[0].rows.size(),
            results[1].rows.size());
    abort();
  }
  return 0;
}

// Scans a SequenceFile or RCFile image once whole and once in random splits. Status and rows are
// dropped, so unlike FuzzTextScan it does not require the two scans to agree; it only requires
// them to come back. Four control bytes precede the image.
int FuzzContainerScan(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kBuffers[] = {16, 100, 1024, 8 << 20};
  const bool rc = data[0] & 1;
  // Bit 0 chose the format, the next two choose the buffer: a data[0] of 5 is an RCFile with
  // buffers of 1024 bytes.
  const int buffer = kBuffers[(data[0] >> 1) % 4];
  const int num_cols = 1 + data[1] % 4;
  const uint64_t seed = data[2];
  const std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<ColumnType> types;
  for (int i = 0; i < num_cols; ++i) {
    types.push_back(i == 0 && (data[1] & 8) ? ColumnType(TYPE_INT) : ColumnType(TYPE_STRING));
  }
  ContainerTable table(types, rc ? THdfsFileFormat::RC_FILE : THdfsFileFormat::SEQUENCE_FILE,
                       rc ? '\0' : '\\');
  for (int i = 0; i < num_cols; ++i) {
    // The high four bits drop columns, one bit each, beside the column count and the INT flag in
    // the low four: 0x2b means four columns, INT first, column 1 not materialised.
    if (data[1] & (16 << i)) table.builder.MutableSlot(table.tuple_id, i)->isMaterialized = false;
  }
  HdfsTestFile file = table.Write("data", bytes);
  ScanSettings settings = FuzzSettings(buffer, 1 + data[3] % 64);
  // Lengths in the file may ask for large buffers: the tracker must refuse
  // them.
  settings.query_mem_limit = 256 << 20;
  RunHdfsScan(table.builder, table.Scan(), OneSplit(file), settings);
  RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 1 + seed % 8, seed), settings);
  return 0;
}

// Builds undamaged inputs for FuzzContainerScan: the same 40 rows in each format and compression
// below, each file behind four control bytes that this function must pack the way the scan unpacks
// them.
std::vector<std::string> ContainerFuzzSeeds() {
  std::vector<ContainerRow> rows;
  for (int i = 0; i < 40; ++i) {
    // Four fields, matching the four columns the seeds ask for, with empty strings, runs of
    // commas, a trailing backslash and nulls among them. Row 7 is "7", "v49", ",," and "x\"; row 6
    // has a null at the end.
    rows.push_back({std::to_string(i), "v" + std::to_string(i * 7), std::string(i % 5, ','),
                    i % 3 == 0 ? std::nullopt : std::optional<std::string>("x\\")});
  }
  struct Kind {
    const char* format;
    const char* compression;
    const char* codec;
  } kinds[] = {
      {"seq", "none", "org.apache.hadoop.io.compress.DefaultCodec"},
      {"seq", "record", "org.apache.hadoop.io.compress.GzipCodec"},
      {"seq", "block", "org.apache.hadoop.io.compress.DefaultCodec"},
      {"seq", "block", "org.apache.hadoop.io.compress.SnappyCodec"},
      {"seq", "block", "org.apache.hadoop.io.compress.BZip2Codec"},
      {"rc", "none", "org.apache.hadoop.io.compress.DefaultCodec"},
      {"rc", "block", "org.apache.hadoop.io.compress.DefaultCodec"},
      {"rc", "block", "org.apache.hadoop.io.compress.SnappyCodec"},
  };
  std::vector<std::string> seeds;
  uint8_t control = 0;
  for (const Kind& kind : kinds) {
    ContainerRequest request;
    request.format = kind.format;
    request.compression = kind.compression;
    request.codec = kind.codec;
    // Small values for a small file: at 7 rows a group, 40 rows make six groups, the last of 5.
    request.sync_interval = 200;
    request.rows_per_group = 7;
    const std::string file = WriteContainerFile(request, rows).bytes;
    std::string seed(4, '\0');
    // For the first RCFile entry 'control' is 5, so this byte is 1 | (1 << 1) = 3: RCFile, buffers
    // of 100 bytes. The next byte is 3 | 8 = 11: four columns, INT first, all materialised.
    seed[0] = static_cast<char>((request.format == "rc" ? 1 : 0) | ((control % 4) << 1));
    seed[1] = static_cast<char>(3 | (control % 2 ? 8 : 0));
    seed[2] = static_cast<char>(control * 37);
    seed[3] = static_cast<char>(control * 11);
    seeds.push_back(seed + file);
    ++control;
  }
  return seeds;
}

namespace {

// Both the schema the seeds are written with and the table's schema in FuzzAvroScan, whose 'types'
// must follow these seven fields in order. Null comes first in one union and second in the other,
// so both branch numbers occur for it.
const char* const kAvroFuzzSchema = R"({"type": "record", "name": "t", "fields": [
    {"name": "a", "type": ["null", "int"]}, {"name": "b", "type": "string"},
    {"name": "c", "type": "double"}, {"name": "d", "type": ["long", "null"]},
    {"name": "e", "type": "boolean"}, {"name": "f", "type": "float"},
    {"name": "g", "type": {"type": "bytes", "logicalType": "decimal", "precision": 9,
                           "scale": 2}}]})";

}  // namespace

// Scans an Avro image whole and then in random splits, dropping both results: the scans may fail
// but have to return. The second scan can also switch code generation off.
int FuzzAvroScan(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kBuffers[] = {16, 100, 1024, 8 << 20};
  const int buffer = kBuffers[data[0] % 4];
  const uint64_t seed = data[2];
  const std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::vector<ColumnType> types = {TYPE_INT,     TYPE_STRING, TYPE_DOUBLE,
                                         TYPE_BIGINT,  TYPE_BOOLEAN, TYPE_FLOAT,
                                         ColumnType::CreateDecimalType(9, 2)};
  PlanBuilder builder;
  const int tuple_id = builder.AddTuple(types);
  HdfsTableSpec spec;
  spec.avro_schema = kAvroFuzzSchema;
  HdfsPartitionSpec p;
  p.id = 1;
  static std::atomic<int> next{0};
  // Each call gets a directory of its own; the counter is atomic, so concurrent calls cannot draw
  // the same number.
  p.location = "/warehouse/avro-fuzz/t" + std::to_string(next++);
  p.file_format = THdfsFileFormat::AVRO;
  spec.partitions.push_back(p);
  builder.SetHdfsTable(tuple_id, spec);
  for (size_t i = 0; i < types.size(); ++i) {
    if (data[1] & (1 << i)) builder.MutableSlot(tuple_id, static_cast<int>(i))->isMaterialized = false;
  }
  HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, p.location, "data", bytes);
  ScanSettings settings = FuzzSettings(buffer, 1 + data[3] % 64);
  settings.query_mem_limit = 256 << 20;
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, tuple_id);
  // Bounds the rows a scan returns, whatever counts the damaged bytes announce.
  scan.Limit(100000);
  RunHdfsScan(builder, scan, OneSplit(file), settings);
  // Bits 0 to 6 drop the seven columns, which leaves bit 7 for this choice: 0x82 drops "b" and
  // keeps code generation on, 0x02 drops "b" and turns it off.
  settings.disable_codegen = (data[1] & 0x80) == 0;
  RunHdfsScan(builder, scan, RandomSplits(file, 1 + seed % 8, seed), settings);
  return 0;
}

// Writes the same 40 rows with each codec and puts the four control bytes of FuzzAvroScan in front
// of each file.
std::vector<std::string> AvroFuzzSeeds() {
  std::string rows = "[";
  for (int i = 0; i < 40; ++i) {
    // Row 5 has a = 5, b = "v35", c = 5.5, d = -5000015, e = true and g = "-15.01"; row 0 has null
    // for both a and d. The leading std::string makes the first '+' join text, as two character
    // pointers cannot be added.
    rows += std::string(i > 0 ? "," : "") + "{\"a\": " + (i % 3 == 0 ? "null" : std::to_string(i)) +
            ", \"b\": \"v" + std::to_string(i * 7) + "\", \"c\": " + std::to_string(i) +
            ".5, \"d\": " + (i % 4 == 0 ? "null" : std::to_string(-i * 1000003LL)) +
            ", \"e\": " + (i % 2 ? "true" : "false") + ", \"f\": 0.25, \"g\": \"" +
            std::to_string(i - 20) + ".01\"}";
  }
  rows += "]";
  std::vector<std::string> seeds;
  uint8_t control = 0;
  for (const char* codec : {"null", "deflate", "snappy"}) {
    const std::string file = WriteAvro(kAvroFuzzSchema, codec, rows, 6).bytes;
    std::string seed(4, '\0');
    seed[0] = static_cast<char>(control);
    // The low seven bits stay clear, so a seed reads every column; only the deflate seed, with
    // 'control' 1, sets the code generation bit.
    seed[1] = static_cast<char>(control % 2 ? 0x80 : 0);
    seed[2] = static_cast<char>(control * 37);
    seed[3] = static_cast<char>(control * 11);
    seeds.push_back(seed + file);
    ++control;
  }
  return seeds;
}

// Parses the text as a schema and, when it is accepted, parses it again: the second parse must
// succeed too and give an equal schema. The text is passed with its length, since it need not end
// in a zero byte.
int FuzzAvroSchema(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  avro_schema_t a = nullptr;
  avro_schema_t b = nullptr;
  const int rc = avro_schema_from_json_length(text, size, &a);
  if (rc == 0) {
    CHECK(a != nullptr);
    CHECK_EQ(0, avro_schema_from_json_length(text, size, &b));
    CHECK_EQ(1, avro_schema_equal(a, b));
  } else {
    // A rejected text must not hand out a schema, not even a partial one.
    CHECK(a == nullptr);
  }
  // Releases the references of both parses; after a rejected text both pointers are still null
  // here.
  avro_schema_decref(a);
  avro_schema_decref(b);
  return 0;
}

}  // namespace orvex
