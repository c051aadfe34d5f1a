// Copyright (c) the Orvex developers.

#include "util/debug-util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "runtime/descriptors-test-util.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Pins down the exact text that the debug helpers produce and accept: ids, enum names, tuples and
// rows, counter values, version strings and stack traces. Most tests compare literal strings or
// tables of cases, while the id tests add generated values checked against printf or read back
// through ParseId. RowPrintTest builds a small descriptor table and fills tuples from its own
// pool. PrettyPrinterTest loads a made-up processor into the process-wide CpuInfo, because tick
// counters are converted with its clock rate.
TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

// Each half prints as unsigned hexadecimal without leading zeros, so -1 becomes sixteen f digits
// and 0 a single 0.
TEST(DebugUtilTest, PrintId) {
  EXPECT_EQ("1:ff", PrintId(Id(1, 255)));
  EXPECT_EQ("ffffffffffffffff:0", PrintId(Id(-1, 0)));
  EXPECT_EQ("4b9e3c7a1f2d0e11_9a8b7c6d5e4f3021",
            PrintId(Id(0x4b9e3c7a1f2d0e11LL, static_cast<int64_t>(0x9a8b7c6d5e4f3021ULL)), "_"));
  std::ostringstream out;
  // Under std::oct the halves would come out as 20 and 21 if the operator used the stream's base.
  // The id must stay hexadecimal, and the 8 after it must still print as octal 10, so the stream's
  // own setting has to survive.
  out << std::oct << Id(16, 17) << " " << 8;
  EXPECT_EQ("10:11 10", out.str());
}

// Every digit count of both halves, and random ids, as the C library's
// "%llx" prints them.
TEST(DebugUtilTest, PrintIdMatchesPrintf) {
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
  // Values on both sides of each power of two cover the places where a digit is added: for 4 bits
  // these are 15, 16 and 26, printed as f, 10 and 1a.
  for (int bits = 1; bits < 64; ++bits) {
    values.push_back((uint64_t{1} << bits) - 1);
    values.push_back(uint64_t{1} << bits);
    values.push_back((uint64_t{1} << bits) + 0xa);
  }
  std::mt19937_64 rng(71);
  // The random shift spreads the values over short and long digit counts; unshifted ones would
  // nearly all have sixteen or fifteen digits.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t hi = values[i];
    // Pairs each value with a different position in the list. There are 2 + 63 * 3 + 200 = 391
    // values, and 7 shares no factor with 391, so every value also serves once as the low half.
    uint64_t lo = values[(i * 7 + 3) % values.size()];
    char expected[64];
    snprintf(expected, sizeof(expected), "%llx:%llx", static_cast<unsigned long long>(hi),
             static_cast<unsigned long long>(lo));
    ASSERT_EQ(expected, PrintId(Id(static_cast<int64_t>(hi), static_cast<int64_t>(lo))));
    // A separator longer than one character must be inserted whole.
    snprintf(expected, sizeof(expected), "%llx--%llx", static_cast<unsigned long long>(hi),
             static_cast<unsigned long long>(lo));
    ASSERT_EQ(expected, PrintId(Id(static_cast<int64_t>(hi), static_cast<int64_t>(lo)), "--"));
  }
}

// With a colon the halves are hexadecimal and an empty half is 0. Without one the numbers are
// decimal and separated by spaces, and a missing number leaves its field alone, so "42" gives 42
// and the old 9. Failure does not undo what was read: "12:3g" returns false but leaves 0x12 and 3.
TEST(DebugUtilTest, ParseId) {
  struct Case {
    const char* text;
    bool ok;
    int64_t hi;
    int64_t lo;
  };
  // Every case starts from hi 7, lo 9, so untouched fields show.
  const Case kCases[] = {
      {"1:ff", true, 1, 255},
      {"0x10:0X20", true, 16, 32},
      {":5", true, 0, 5},
      {"5:", true, 5, 0},
      {" a: b", true, 10, 11},
      {"-1:1", true, -1, 1},
      {"ffffffffffffffff:8000000000000000", true, -1, INT64_MIN},
      {"10000000000000000:1", true, -1, 1},  // saturates, as strtoul does
      {"12:3g", false, 0x12, 3},
      {"1x:2", false, 1, 2},
      {"1:2:3", false, 1, 2},
      {"1 2", true, 1, 2},
      {"  -1   22  ", true, -1, 22},
      {"42", true, 42, 9},
      {"1 2 3", false, 1, 2},
      {"1 x", false, 1, 9},
      {"", true, 7, 9},
      {"   ", true, 7, 9},
  };
  for (const Case& c : kCases) {
    TUniqueId id = Id(7, 9);
    EXPECT_EQ(c.ok, ParseId(c.text, &id)) << "'" << c.text << "'";
    EXPECT_EQ(c.hi, id.hi) << "'" << c.text << "'";
    EXPECT_EQ(c.lo, id.lo) << "'" << c.text << "'";
  }
  TUniqueId id;
  // The explicit length keeps the zero byte and what follows it in the string. A parser that
  // stopped at the zero byte would take the first text for a valid "1:2".
  EXPECT_FALSE(ParseId(std::string("1:2\0z", 5), &id));
  EXPECT_FALSE(ParseId(std::string("1\0z:2", 5), &id));
  // A null result pointer is a fatal check and not a false return; the pattern is matched against
  // the failed condition's text.
  EXPECT_DEATH(ParseId("1:2", nullptr), "id != nullptr");
}

TEST(DebugUtilTest, ParseIdReadsPrintIdBack) {
  std::mt19937_64 rng(7);
  // Zero, all bits set and the two signed extremes are the halves where a sign or digit-count
  // mistake would show first.
  std::vector<TUniqueId> ids = {Id(0, 0), Id(-1, -1), Id(INT64_MIN, INT64_MAX)};
  for (int i = 0; i < 1000; ++i) {
    // Shifting by i % 64 gives the low half every length from 64 bits down to one, so parsing
    // cannot depend on padded digits.
    ids.push_back(Id(static_cast<int64_t>(rng()), static_cast<int64_t>(rng() >> (i % 64))));
  }
  for (const TUniqueId& id : ids) {
    TUniqueId parsed;
    ASSERT_TRUE(ParseId(PrintId(id), &parsed)) << PrintId(id);
    EXPECT_EQ(id, parsed) << PrintId(id);
  }
}

TEST(DebugUtilTest, UUIDToTUniqueIdKeepsByteOrder) {
  boost::uuids::uuid uuid;
  // Sixteen different byte values make a swapped half or a reversed byte order visible. The first
  // eight bytes go to 'hi', and on a little-endian machine byte 1 ends up lowest, hence
  // 0x0807060504030201.
  for (int i = 0; i < 16; ++i) uuid.data[i] = static_cast<uint8_t>(i + 1);
  TUniqueId id;
  UUIDToTUniqueId(uuid, &id);
  EXPECT_EQ(0x0807060504030201LL, id.hi);
  EXPECT_EQ(0x100f0e0d0c0b0a09LL, id.lo);

  // Any type with the two fields, like the resource manager's id.
  struct OtherId {
    int64_t hi = 0;
    int64_t lo = 0;
  } other;
  uuid = boost::uuids::random_generator()();
  UUIDToTUniqueId(uuid, &other);
  UUIDToTUniqueId(uuid, &id);
  EXPECT_EQ(id.hi, other.hi);
  EXPECT_EQ(id.lo, other.lo);
  // Compares memory and not numbers: the first half of the uuid must sit in 'hi' byte for byte.
  EXPECT_EQ(0, memcmp(uuid.data, &id.hi, 8));
}

// A number outside the enum prints as nothing, which is why the expected text ends in two commas
// with no name between them. The cast is needed to make such a value at all.
TEST(DebugUtilTest, EnumNames) {
  std::ostringstream out;
  out << TFunctionBinaryType::NATIVE << "," << TStmtType::DDL << ","
      << static_cast<TStmtType::type>(99) << ",";
  EXPECT_EQ("NATIVE,DDL,,", out.str());
  EXPECT_EQ("EXPLAIN", PrintTStmtType(TStmtType::EXPLAIN));
  EXPECT_EQ("", PrintTStmtType(static_cast<TStmtType::type>(-1)));
}

TEST(DebugUtilTest, CatalogSessionAndPlanEnumNames) {
  std::ostringstream out;
  out << TCatalogObjectType::TABLE << "," << THdfsFileFormat::PARQUET << ","
      << THdfsCompression::SNAPPY_BLOCKED << "," << TSessionType::HIVESERVER2 << ","
      << static_cast<TCatalogObjectType::type>(99) << ","
      << static_cast<THdfsFileFormat::type>(-1) << ","
      << static_cast<THdfsCompression::type>(99) << ","
      << static_cast<TSessionType::type>(7) << ",";
  // Four names are followed by four unnamed values, so the last name's own comma and four more
  // close the text.
  EXPECT_EQ("TABLE,PARQUET,SNAPPY_BLOCKED,HIVESERVER2,,,,,", out.str());
  EXPECT_EQ("DATABASE", PrintTCatalogObjectType(TCatalogObjectType::DATABASE));
  EXPECT_EQ("", PrintTCatalogObjectType(static_cast<TCatalogObjectType::type>(-3)));
  EXPECT_EQ("QUENDLE", PrintTSessionType(TSessionType::QUENDLE));
  EXPECT_EQ("", PrintTSessionType(static_cast<TSessionType::type>(2)));
  EXPECT_EQ("HDFS_SCAN_NODE", PrintPlanNodeType(TPlanNodeType::HDFS_SCAN_NODE));
  EXPECT_EQ("DATA_SOURCE_NODE", PrintPlanNodeType(TPlanNodeType::DATA_SOURCE_NODE));
  // Plan node types are the exception: an unnamed value gives this fixed text and not an empty
  // string.
  EXPECT_EQ("Invalid plan node type", PrintPlanNodeType(static_cast<TPlanNodeType::type>(99)));
  EXPECT_EQ("Invalid plan node type", PrintPlanNodeType(static_cast<TPlanNodeType::type>(-1)));
}

// The bare numbers 1, 4 and 8 stand for values without a name in their enum. Two of them lie
// between named neighbours in the printed text, so a missing name must not swallow the comma after
// it.
TEST(DebugUtilTest, ParquetEnumNames) {
  std::ostringstream out;
  out << parquet::Encoding::PLAIN_DICTIONARY << "," << parquet::Encoding::RLE_DICTIONARY << ","
      << static_cast<parquet::Encoding::type>(1) << "," << parquet::CompressionCodec::SNAPPY
      << "," << static_cast<parquet::CompressionCodec::type>(4) << ","
      << parquet::Type::FIXED_LEN_BYTE_ARRAY << "," << static_cast<parquet::Type::type>(8)
      << ",";
  EXPECT_EQ("PLAIN_DICTIONARY,RLE_DICTIONARY,,SNAPPY,,FIXED_LEN_BYTE_ARRAY,,", out.str());
  EXPECT_EQ("BIT_PACKED", PrintEncoding(parquet::Encoding::BIT_PACKED));
  EXPECT_EQ("", PrintEncoding(static_cast<parquet::Encoding::type>(9)));
}

// Rows of two tuples: (INT, STRING, DOUBLE, BIGINT) with the BIGINT slot not
// materialized (it would print as 0), and (BOOLEAN).
class RowPrintTest : public testing::Test {
 protected:
  // The layout must be complete before Build turns it into descriptors, so the fourth slot, index
  // 3, is switched off in the Thrift form first. The row descriptor then lists tuple 0 before
  // tuple 1, the order in which rows print.
  RowPrintTest() : pool_(&tracker_) {
    builder_.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_STRING), ColumnType(TYPE_DOUBLE),
                       ColumnType(TYPE_BIGINT)});
    builder_.AddTuple({ColumnType(TYPE_BOOLEAN)});
    builder_.thrift().slotDescriptors[3].isMaterialized = false;
    tbl_ = builder_.Build(&obj_pool_);
    row_desc_ = RowDescriptor(*tbl_, {0, 1}, {true, true});
  }
  // Releases the memory of the tuples made by First and Second, so they are valid only within one
  // test.
  ~RowPrintTest() override { pool_.FreeAll(); }

  // 's' null leaves the string slot null.
  Tuple* First(int32_t i, const char* s, double d) {
    const TupleDescriptor& desc = *tbl_->GetTupleDescriptor(0);
    Tuple* t = Tuple::Create(desc.byte_size(), &pool_);
    t->SetSlotValue(desc.slots()[0]->tuple_offset(), i);
    if (s == nullptr) {
      t->SetNull(desc.slots()[1]->null_indicator_offset());
    } else {
      t->SetSlotValue(desc.slots()[1]->tuple_offset(),
                      StringValue(const_cast<char*>(s), strlen(s)));
    }
    // The BIGINT slot is not set; if the printer included it, a fourth field would show up in the
    // expected texts.
    t->SetSlotValue(desc.slots()[2]->tuple_offset(), d);
    return t;
  }

  Tuple* Second(bool b) {
    const TupleDescriptor& desc = *tbl_->GetTupleDescriptor(1);
    Tuple* t = Tuple::Create(desc.byte_size(), &pool_);
    t->SetSlotValue(desc.slots()[0]->tuple_offset(), b);
    return t;
  }

  // Declared before pool_, which is constructed with its address, so it exists first and is
  // destroyed later.
  MemTracker tracker_;
  MemPool pool_;
  ObjectPool obj_pool_;
  DescriptorTblBuilder builder_;
  DescriptorTbl* tbl_;
  RowDescriptor row_desc_;
};

TEST_F(RowPrintTest, TuplesRowsAndBatches) {
  const TupleDescriptor& first = *tbl_->GetTupleDescriptor(0);
  // Four slots but three fields: the slot that is not materialized leaves no gap or placeholder,
  // while a null string slot prints as the word null.
  EXPECT_EQ("(7 null 2.5)", PrintTuple(First(7, nullptr, 2.5), first));
  EXPECT_EQ("(-1 a b 0.25)", PrintTuple(First(-1, "a b", 0.25), first));
  // A missing tuple prints without parentheses, which sets it apart from a tuple whose slots are
  // null.
  EXPECT_EQ("null", PrintTuple(nullptr, first));
  EXPECT_EQ("(true)", PrintTuple(Second(true), *tbl_->GetTupleDescriptor(1)));

  RowBatch batch(row_desc_, 4, &tracker_);
  EXPECT_EQ("", PrintBatch(&batch));
  // AddRow returns the index of the new row, which is filled next and then committed. The order
  // add, fill, commit repeats for the second row, so its index is 1.
  ASSERT_EQ(0, batch.AddRow());
  batch.GetRow(0)->SetTuple(0, First(1, "x", 1.5));
  batch.GetRow(0)->SetTuple(1, nullptr);
  batch.CommitLastRow();
  ASSERT_EQ(1, batch.AddRow());
  batch.GetRow(1)->SetTuple(0, nullptr);
  batch.GetRow(1)->SetTuple(1, Second(false));
  batch.CommitLastRow();
  EXPECT_EQ("[(1 x 1.5) null]", PrintRow(batch.GetRow(0), row_desc_));
  // The batch form is the row form with a newline after each row, the last one included; an empty
  // batch therefore gives an empty string.
  EXPECT_EQ("[(1 x 1.5) null]\n[null (false)]\n", PrintBatch(&batch));
}

class PrettyPrinterTest : public testing::Test {
 protected:
  // 2,400,000 cycles per millisecond, from a fixture processor.
  static void SetUpTestSuite() {
    // Runs once before the suite's first test. The file's 2400.000 MHz times 1000 gives the rate,
    // so the expected tick texts do not depend on the machine. The values stay in CpuInfo's static
    // fields afterwards.
    ScopedTempDir root;
    root.WriteFile("proc/cpuinfo", "processor : 0\ncpu MHz : 2400.000\n");
    CpuInfo::InitFromRoot(root.path());
  }
};

TEST_F(PrettyPrinterTest, Table) {
  // A DOUBLE_VALUE counter carries its number as the raw bits of a double inside an int64_t.
  // memcpy moves the bits unchanged, where a cast would convert 0.5 to 0.
  double half = 0.5;
  int64_t half_bits;
  memcpy(&half_bits, &half, sizeof(half_bits));
  double nan = std::numeric_limits<double>::quiet_NaN();
  int64_t nan_bits;
  memcpy(&nan_bits, &nan, sizeof(nan_bits));
  // Large enough to show that doubles are neither scaled to K or M nor switched to an exponent.
  double big = -12345678.905;
  int64_t big_bits;
  memcpy(&big_bits, &big, sizeof(big_bits));
  struct Case {
    int64_t value;
    TCounterType::type type;
    bool verbose;
    const char* text;
  };
  // Units scale by 1000 from 1000 on, but bytes scale by 1024 only above the boundary: 1024 stays
  // "1024.00 B" and 1536 becomes "1.50 KB". Times drop what does not fit, so 62.5 seconds is
  // "1m2s" and 999999999 ns stays "999.999ms". Ticks divide by 2,400,000: 4,800,000 is 2ms, while
  // 1,200,000 is under a millisecond and stays in cycles. The verbose form adds the raw number in
  // parentheses, though not to a plain unit count or to zero bytes.
  const Case kCases[] = {
      {999, TCounterType::UNIT, false, "999"},
      {999, TCounterType::UNIT, true, "999"},
      {-5, TCounterType::UNIT, false, "-5"},
      {1000, TCounterType::UNIT, false, "1.00K"},
      {1500, TCounterType::UNIT, false, "1.50K"},
      {1500, TCounterType::UNIT, true, "1.50K (1500)"},
      {2500000, TCounterType::UNIT, false, "2.50M"},
      {2000000000, TCounterType::UNIT, false, "2.00B"},
      {0, TCounterType::UNIT_PER_SECOND, false, "0"},
      {5, TCounterType::UNIT_PER_SECOND, false, "5.00 /sec"},
      {1500, TCounterType::UNIT_PER_SECOND, false, "1.50 K/sec"},
      {1200000, TCounterType::UNIT_PER_SECOND, true, "1.20 M/sec"},
      {1200000, TCounterType::CPU_TICKS, false, "1200K clock cycles"},
      {4800000, TCounterType::CPU_TICKS, false, "2ms"},
      {2400000LL * 61500, TCounterType::CPU_TICKS, false, "1m1s"},
      {0, TCounterType::BYTES, false, "0"},
      {0, TCounterType::BYTES, true, "0"},
      {1, TCounterType::BYTES, false, "1.00 B"},
      {-5, TCounterType::BYTES, false, "-5.00 B"},
      {1024, TCounterType::BYTES, false, "1024.00 B"},
      {1536, TCounterType::BYTES, false, "1.50 KB"},
      {1536, TCounterType::BYTES, true, "1.50 KB (1536)"},
      {1048576, TCounterType::BYTES, false, "1024.00 KB"},
      {1572864, TCounterType::BYTES, false, "1.50 MB"},
      {1073741824, TCounterType::BYTES, false, "1024.00 MB"},
      {3LL << 30, TCounterType::BYTES, false, "3.00 GB"},
      {0, TCounterType::BYTES_PER_SECOND, false, "0.00 /sec"},
      {1536, TCounterType::BYTES_PER_SECOND, false, "1.50 KB/sec"},
      {0, TCounterType::TIME_NS, false, "0ns"},
      {500, TCounterType::TIME_NS, false, "500ns"},
      {1000, TCounterType::TIME_NS, false, "1000ns"},
      {2500, TCounterType::TIME_NS, false, "2.500us"},
      {1005, TCounterType::TIME_NS, false, "1.005us"},
      {999999, TCounterType::TIME_NS, false, "999.999us"},
      {1000000, TCounterType::TIME_NS, false, "1.000ms"},
      {1005000, TCounterType::TIME_NS, false, "1.005ms"},
      {1500000000, TCounterType::TIME_NS, false, "1s500ms"},
      {1005000000, TCounterType::TIME_NS, false, "1s005ms"},
      {62500000000LL, TCounterType::TIME_NS, false, "1m2s"},
      {60000000000LL, TCounterType::TIME_NS, false, "1m"},
      {3723004000000LL, TCounterType::TIME_NS, false, "1h2m"},
      {3600000000000LL, TCounterType::TIME_NS, false, "1h"},
      {half_bits, TCounterType::DOUBLE_VALUE, false, "0.50 "},
      // Rounding, extremes and negative values, as the counters of merged or
      // corrupt reports can carry them.
      {1005, TCounterType::UNIT, false, "1.00K"},
      {1995, TCounterType::UNIT, true, "2.00K (1995)"},
      {-1500, TCounterType::UNIT, true, "-1500"},
      {INT64_MAX, TCounterType::UNIT, true, "9223372036.85B (9223372036854775807)"},
      {-2000, TCounterType::UNIT_PER_SECOND, false, "-2000.00 /sec"},
      {-1, TCounterType::BYTES, true, "-1.00 B (-1)"},
      {INT64_MAX, TCounterType::BYTES, false, "8589934592.00 GB"},
      {0, TCounterType::BYTES_PER_SECOND, false, "0.00 /sec"},
      {INT64_MIN, TCounterType::TIME_NS, false, "-9223372036854775808ns"},
      {999999999, TCounterType::TIME_NS, false, "999.999ms"},
      {1000000000, TCounterType::TIME_NS, false, "1s000ms"},
      {INT64_MAX, TCounterType::TIME_NS, false, "2562047h47m"},
      {nan_bits, TCounterType::DOUBLE_VALUE, false, "nan "},
      {big_bits, TCounterType::DOUBLE_VALUE, false, "-12345678.90 "},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, PrettyPrinter::Print(c.value, c.type, c.verbose))
        << c.value << " of type " << c.type;
  }
  // A counter type that the printer does not know ends the process with a failed check; "false" is
  // matched in its message.
  EXPECT_DEATH(PrettyPrinter::Print(1, static_cast<TCounterType::type>(42)), "false");
}

// The build type and revision differ between builds, so their shape is tested and not their value.
TEST(DebugUtilTest, VersionTextFromTheBuild) {
  // "1.4.2-kmq5 <TYPE> (build <40 hexadecimal digits>)"
  std::string compact = GetBuildVersion(true);
  const std::string kPrefix = "1.4.2-kmq5 ";
  ASSERT_EQ(0, compact.find(kPrefix)) << compact;
  size_t build = compact.find(" (build ");
  ASSERT_NE(std::string::npos, build) << compact;
  std::string type = compact.substr(kPrefix.size(), build - kPrefix.size());
  EXPECT_FALSE(type.empty());
  EXPECT_EQ(std::string::npos, type.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << type;
  // " (build " has 8 characters, so the revision starts right after it. 40 digits and the closing
  // parenthesis make 41, and the first character that is not a hexadecimal digit must be that
  // parenthesis, at index 40.
  std::string revision = compact.substr(build + 8);
  ASSERT_EQ(41, revision.size()) << compact;
  EXPECT_EQ(')', revision.back());
  EXPECT_EQ(40, revision.find_first_not_of("0123456789abcdef")) << compact;
  std::string full = GetBuildVersion(false);
  // The full form is the compact one plus "\nBuilt on ", which is 10 characters, so anything
  // beyond that is the build time, which must not be empty.
  EXPECT_EQ(compact + "\nBuilt on ", full.substr(0, compact.size() + 10));
  EXPECT_GT(full.size(), compact.size() + 10);
  // The single newline sits at index compact.size(); the search starts one past it, so a second
  // line break would be found.
  EXPECT_EQ(std::string::npos, full.find('\n', compact.size() + 1));
  EXPECT_EQ("debug-util-test version " + full, GetVersionString(false));
  EXPECT_EQ("debug-util-test version " + compact, GetVersionString(true));
}

// Takes the trace below 'depth' extra calls of itself. Each level must keep a stack frame of its
// own, so inlining is forbidden: a merged level would be absent from the trace.
__attribute__((noinline)) std::string TraceAtDepth(int depth) {
  if (depth == 0) return GetStackTrace();
  std::string trace = TraceAtDepth(depth - 1);
  // Keeps the call from becoming a tail call.
  asm volatile("" ::: "memory");
  return trace;
}

// Counts newline characters, so a last line without one would be missed; the test below first
// makes sure that the trace ends with a newline.
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DebugUtilTest, StackTraceHasOneLinePerFrame) {
  std::string shallow = TraceAtDepth(0);
  std::string deep = TraceAtDepth(5);
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(shallow.empty());
  EXPECT_EQ('\n', shallow.back());
  // Only the difference is fixed. The number of frames beneath the test depends on the test runner
  // and the C library, but it is the same for both traces and cancels out, leaving the five extra
  // calls.
  EXPECT_EQ(CountLines(shallow) + 5, CountLines(deep)) << shallow << "\n" << deep;
}

}  // namespace
}  // namespace orvex
