// Copyright (c) the Orvex developers.

#include "exec/delimited-text-parser.h"

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/delimited-text-parser-fuzz.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

// Checks the delimited-text parser against hand-written tables and against random cases. The table
// tests compare offsets, masks, messages or rendered fields with literals; those that parse or
// search run with SSE4.2 on and again with it off, so one expectation binds the block path and the
// byte path. The random tests build a ParserCase and expect CheckParserCase to return an empty
// string. The CPU feature settings are shared by the whole process, so they are initialised before
// the first test and reset after each one.
class DelimitedTextParserTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }
  // Loops over {true, false} finish with SSE4.2 off, and a failed ASSERT can leave a test halfway
  // through; without this reset the next test's block path checks would run on the byte path.
  void TearDown() override {
    CpuInfo::Init();  // every test starts with the processor's own features
  }
};

// Takes a length because the text may hold NUL bytes. A backslash is copied unchanged, so an
// escaped line feed shows as two backslashes and an n, which is how the expected strings spell it.
std::string ShowBytes(const char* p, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    char ch = p[i];
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\0') {
      out += "\\0";
    } else {
      out += ch;
    }
  }
  return out;
}

// One character per column, '1' for materialised and anything else for not: "0001" selects just
// the fourth column.
std::vector<bool> Flags(const std::string& ones) {
  std::vector<bool> flags;
  for (char ch : ones) flags.push_back(ch == '1');
  return flags;
}

// Feeds the case's buffers through ParseFieldLocations as a scanner does
// (again while bytes remain) and renders each call as
//   [<field> ~<escaped field> null ... | row-end offsets | position/next field start]
// followed by the state left at the end.
std::string Render(const ParserCase& c) {
  const int num_cols = static_cast<int>(c.materialized.size());
  // std::vector<bool> packs its flags and has no bool array to point at, so they are copied into
  // one for the parser.
  std::unique_ptr<bool[]> materialized(new bool[num_cols]);
  for (int i = 0; i < num_cols; ++i) materialized[i] = c.materialized[i];
  DelimitedTextParser parser(num_cols, c.num_partition_keys, materialized.get(), c.tuple_delim,
                             c.field_delim, c.collection_delim, c.escape_char);
  // Room for one location per column in max_tuples rows plus one further row, and a spare entry:
  // two columns with max_tuples 1 give 5 entries.
  std::vector<FieldLocation> fields((c.max_tuples + 1) * num_cols + 1);
  std::vector<char*> rows(c.max_tuples + 1);
  std::ostringstream out;
  std::vector<int> cuts = c.cuts;
  // The end of the data closes the last buffer, so a case without cuts is parsed as one buffer.
  cuts.push_back(static_cast<int>(c.data.size()));
  int begin = 0;
  for (int end : cuts) {
    // The block is freed at the end of this iteration, so fields and row ends must be rendered
    // inside the loop; what passes to the next buffer is the parser's own state.
    std::unique_ptr<char[]> bytes(new char[end - begin]);
    std::copy(c.data.begin() + begin, c.data.begin() + end, bytes.get());
    char* pos = bytes.get();
    int64_t remaining = end - begin;
    // The body runs before the test, so an empty buffer still gets one call. With max_tuples 1,
    // "a\nb\n" takes two calls, the second resuming at offset 2.
    do {
      int num_tuples = 0;
      int num_fields = 0;
      char* next = nullptr;
      EXPECT_TRUE(parser.ParseFieldLocations(c.max_tuples, remaining, &pos, rows.data(),
                                             fields.data(), &num_tuples, &num_fields, &next)
                      .ok());
      // The call moves pos past what it consumed, while next stays at the start of the unfinished
      // field: "a,bc" ends at position 4 with next field start 2.
      remaining = bytes.get() + (end - begin) - pos;
      out << "[";
      for (int i = 0; i < num_fields; ++i) {
        if (i > 0) out << " ";
        const FieldLocation& f = fields[i];
        if (f.start == nullptr) {
          out << "null";
        } else {
          // A negative length marks a field with an escape character in it; the magnitude is the
          // raw byte count, escapes included, so a\,b has length -4.
          out << (f.len < 0 ? "~" : "") << "<" << ShowBytes(f.start, std::abs(f.len)) << ">";
        }
      }
      out << " |";
      // Row ends are shown only when there is a line delimiter; the single row of a file without
      // one leaves this part empty.
      for (int i = 0; i < num_tuples && c.tuple_delim != '\0'; ++i) {
        // Adding begin turns an offset within the buffer into one within the whole data. For
        // "x\r\ny\r\n" cut at 2, the second row ends at offset 2 of its buffer, printed as 4.
        out << " " << begin + (rows[i] - bytes.get());
      }
      out << " | " << begin + (pos - bytes.get()) << "/" << begin + (next - bytes.get())
          << "]";
    } while (remaining > 0);
    begin = end;
  }
  // State that outlives the last call. The value cr=1 means that the last byte was a carriage
  // return whose line feed may still come, which the parser reports as cr_offset() 0.
  out << " col=" << parser.column_idx() << " esc=" << parser.column_has_escape()
      << " prev=" << parser.prev_char_is_escape() << " cr=" << (parser.cr_offset() == 0);
  return out.str();
}

// One table entry: the case to parse and its exact rendering. A delimiter of 0 means there is
// none. The data is a std::string, so entries with NUL bytes must pass their length explicitly.
struct ParseRow {
  const char* name;
  char tuple, field, collection, escape;
  int partition_keys;
  const char* materialized;
  int max_tuples;
  std::string data;
  std::vector<int> cuts;
  const char* expected;
};

// Fifteen bytes put the next character at offset 15, the last of a 16-byte block, and the one
// after it at the start of the next block.
const std::string k15x(15, 'x');

TEST_F(DelimitedTextParserTest, FieldLocationsRowEndsAndCarriedStateOnBothPaths) {
  const std::vector<ParseRow> rows = {
      {"missing columns are null", '\n', ',', 0, 0, 0, "111", 100, "a,b\nc\n", {},
       "[<a> <b> null <c> null null | 3 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"extra columns are dropped", '\n', ',', 0, 0, 0, "11", 100, "a,b,c,d\n", {},
       "[<a> <b> | 7 | 8/8] col=0 esc=0 prev=0 cr=0"},
      {"escaped delimiter", '\n', ',', 0, '\\', 0, "11", 100, "a\\,b,c\n", {},
       "[~<a\\,b> <c> | 6 | 7/7] col=0 esc=0 prev=0 cr=0"},
      {"escaped escape", '\n', ',', 0, '\\', 0, "11", 100, "a\\\\,b\n", {},
       "[~<a\\\\> <b> | 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"escape inside a block", '\n', ',', 0, '\\', 0, "11", 100, "a\\,b,c\nd,e\nf,g\nh,i\n", {},
       "[~<a\\,b> <c> <d> <e> <f> <g> <h> <i> | 6 10 14 18 | 19/19] col=0 esc=0 prev=0 cr=0"},
      {"escape ends a block, delimiter starts the next", '\n', ',', 0, '\\', 0, "11", 100,
       k15x + "\\,y,z\n", {},
       "[~<xxxxxxxxxxxxxxx\\,y> <z> | 20 | 21/21] col=0 esc=0 prev=0 cr=0"},
      {"escape in the last block, field goes on", '\n', ',', 0, '\\', 0, "11", 100,
       k15x + "\\" + k15x + "z,w\n", {},
       "[~<xxxxxxxxxxxxxxx\\xxxxxxxxxxxxxxxz> <w> | 34 | 35/35] col=0 esc=0 prev=0 cr=0"},
      {"escape across calls", '\n', ',', 0, '\\', 0, "11", 100, "a\\,b,c\n", {2},
       "[ | | 2/0][~<,b> <c> | 6 | 7/7] col=0 esc=0 prev=0 cr=0"},
      {"escape at a call's end escapes nothing more", '\n', ',', 0, '\\', 0, "11", 100,
       "a\\\\,b\n", {3}, "[ | | 3/0][<> <b> | 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"CR LF line ends", '\n', ',', 0, 0, 0, "1", 100, "x\r\ny\r\n", {},
       "[<x> <y> | 1 4 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"CR LF cut between CR and LF", '\n', ',', 0, 0, 0, "1", 100, "x\r\ny\r\n", {2},
       "[<x> | 1 | 2/2][<y> | 4 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"CR as a call's last byte is carried", '\n', ',', 0, 0, 0, "1", 100, "x\r", {},
       "[<x> | 1 | 2/2] col=0 esc=0 prev=0 cr=1"},
      {"lone CR ends a row", '\n', ',', 0, 0, 0, "1", 100, "a\rb\n", {},
       "[<a> <b> | 1 3 | 4/4] col=0 esc=0 prev=0 cr=0"},
      {"max_tuples 1", '\n', ',', 0, 0, 0, "1", 1, "a\nb\n", {},
       "[<a> | 1 | 2/2][<b> | 3 | 4/4] col=0 esc=0 prev=0 cr=0"},
      {"max_tuples stops after CR, LF follows in the next call", '\n', ',', 0, 0, 0, "1", 1,
       "a\r\nb\n", {}, "[<a> | 1 | 2/2][<b> | 4 | 5/5] col=0 esc=0 prev=0 cr=0"},
      {"buffer ends inside a field", '\n', ',', 0, 0, 0, "11", 100, "a,bc", {},
       "[<a> | | 4/2] col=1 esc=0 prev=0 cr=0"},
      {"no line delimiter: one row", 0, ',', 0, 0, 0, "11", 1, "a,b", {},
       "[<a> <b> | | 3/3] col=0 esc=0 prev=0 cr=0"},
      {"partition keys shift the first field", '\n', ',', 0, 0, 2, "1111", 100, "a,b,c\n", {},
       "[<a> <b> | 5 | 6/6] col=2 esc=0 prev=0 cr=0"},
      {"only materialised columns are recorded", '\n', ',', 0, 0, 2, "0001", 100, "a,b\n", {},
       "[<b> | 3 | 4/4] col=2 esc=0 prev=0 cr=0"},
      {"collection delimiter ends fields too", '\n', ',', ';', 0, 0, "111", 100, "a;b,c\n", {},
       "[<a> <b> <c> | 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"NUL bytes are data", '\n', ',', 0, 0, 0, "11", 100, std::string("a\0b,c\n", 6), {},
       "[<a\\0b> <c> | 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"NUL bytes are data in a block", '\n', ',', 0, 0, 0, "11", 100,
       std::string("a\0b,c\0\0\0\0\0\0\0\0\0\0\0\0\0\n", 19), {},
       "[<a\\0b> <c\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0> | 18 | 19/19] col=0 esc=0 prev=0 cr=0"},
      {"NUL field delimiter is none", '\n', 0, ';', 0, 0, "11", 100,
       std::string("a\0b;c\n", 6), {}, "[<a\\0b> <c> | 5 | 6/6] col=0 esc=0 prev=0 cr=0"},
      {"CR field delimiter with LF lines ends fields only", '\n', '\r', 0, 0, 0, "11", 100,
       "a\rb\nc\r\n", {}, "[<a> <b> <c> <> | 3 6 | 7/7] col=0 esc=0 prev=0 cr=0"},
      {"CR field delimiter in a block", '\n', '\r', 0, 0, 0, "11", 100,
       "a\rb\nc\r\nd\re\nf\rgggggg\n", {},
       "[<a> <b> <c> <> <d> <e> <f> <gggggg> | 3 6 10 19 | 20/20] col=0 esc=0 prev=0 cr=0"},
      {"escaped line delimiter", '\n', ',', 0, '\\', 0, "1", 100, "a\\\nb\n", {},
       "[~<a\\\\nb> | 4 | 5/5] col=0 esc=0 prev=0 cr=0"},
  };
  for (const ParseRow& row : rows) {
    ParserCase c;
    c.tuple_delim = row.tuple;
    c.field_delim = row.field;
    c.collection_delim = row.collection;
    c.escape_char = row.escape;
    c.num_partition_keys = row.partition_keys;
    c.materialized = Flags(row.materialized);
    c.max_tuples = row.max_tuples;
    c.data = row.data;
    c.cuts = row.cuts;
    // Without SSE4.2 the first rendering would not exercise the block path, and the line below
    // that turns the feature back on would claim support the processor lacks.
    ASSERT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_2)) << "this machine has SSE4.2";
    EXPECT_EQ(row.expected, Render(c)) << row.name << " (block path)";
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
    EXPECT_EQ(row.expected, Render(c)) << row.name << " (byte path)";
    // Must come before CheckParserCase, which leaves the settings as it finds them, and before the
    // next entry's block path run.
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, true);
    EXPECT_EQ("", CheckParserCase(c)) << row.name;
  }
}

// ParseSingleTuple is given exactly one record, so a line delimiter inside it is data and columns
// the record lacks are filled with null. The tail is what remains after the last full 16-byte
// block: fifteen x's and "\,q,r" make 20 bytes, with the escape at offset 15 and the comma it
// escapes first in the 4-byte tail.
TEST_F(DelimitedTextParserTest, SingleTupleInBlockAndTail) {
  struct Row {
    const char* name;
    char tuple;
    int num_cols;
    std::string data;
    // Whether the parser enters the record with an escape pending from the record before.
    bool carried_escape;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"short record", 0, 2, "a,b", false, "<a> <b>"},
      {"ragged record is filled", 0, 3, "a", false, "<a> null null"},
      {"escape in the tail", 0, 2, "a\\,b,c", false, "~<a\\,b> <c>"},
      {"escape in the block part", 0, 2, "a\\,b,c" + k15x + "yy", false,
       "~<a\\,b> <cxxxxxxxxxxxxxxxyy>"},
      {"escape ends the block, delimiter begins the tail", 0, 3, k15x + "\\,q,r", false,
       "~<xxxxxxxxxxxxxxx\\,q> <r> null"},
      {"escape carried in escapes the first byte", 0, 2, ",b,c", true, "<,b> <c>"},
      {"line delimiter is a plain byte here", '\n', 2, "a\nb,c", false, "<a\\nb> <c>"},
  };
  for (const Row& row : rows) {
    for (bool sse : {true, false}) {
      CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse);
      std::vector<bool> flags(row.num_cols, true);
      std::unique_ptr<bool[]> materialized(new bool[row.num_cols]);
      for (int i = 0; i < row.num_cols; ++i) materialized[i] = true;
      DelimitedTextParser parser(row.num_cols, 0, materialized.get(), row.tuple, ',', 0, '\\');
      if (row.carried_escape) {
        // A previous record that ended on an unescaped escape character.
        char prev[] = "z\\";
        // Needs a slot for each column although "z\" has one field, since the missing ones are
        // filled with null.
        std::vector<FieldLocation> scratch(row.num_cols);
        int n = 0;
        // Length 2 leaves out the NUL that ends the literal; counting it would make the escape no
        // longer the last byte.
        parser.ParseSingleTuple(2, prev, scratch.data(), &n);
        ASSERT_TRUE(parser.prev_char_is_escape());
      }
      std::unique_ptr<char[]> bytes(new char[row.data.size()]);
      std::copy(row.data.begin(), row.data.end(), bytes.get());
      std::vector<FieldLocation> fields(row.num_cols);
      int num_fields = 0;
      parser.ParseSingleTuple(row.data.size(), bytes.get(), fields.data(), &num_fields);
      std::ostringstream out;
      for (int i = 0; i < num_fields; ++i) {
        if (i > 0) out << " ";
        if (fields[i].start == nullptr) {
          out << "null";
        } else {
          out << (fields[i].len < 0 ? "~" : "") << "<"
              << ShowBytes(fields[i].start, std::abs(fields[i].len)) << ">";
        }
      }
      EXPECT_EQ(row.expected, out.str()) << row.name << (sse ? " (block path)" : " (byte path)");
      // A finished record leaves the parser at the start of a row, ready for another record
      // without a reset, even when this one was short.
      EXPECT_TRUE(parser.AtTupleStart());
    }
  }
}

// FindFirstInstance returns the offset just past the first unescaped line end, or -1 when there is
// none. A line end counts if the run of escapes before it is even: after "ab" and three escapes
// the line feed at 5 is skipped and the one at 8 gives 9. A run of 17 is longer than a 16-byte
// block, so its parity must be counted across the block boundary.
TEST_F(DelimitedTextParserTest, FirstRowStartOnBothPaths) {
  struct Row {
    const char* name;
    char escape;
    std::string data;
    // Number of escape characters directly before the buffer, added to a run that reaches its
    // first byte. One before "\\\nab\n" makes the run two, so the line feed at offset 1 counts and
    // the result is 2.
    int64_t escapes_before;
    int expected;
  };
  // The carriage return is at offset 4 and the line feed at 25, beyond the first 16-byte block; a
  // search that looked for line feeds alone would return 26 instead of 5.
  const std::string long_cr = "aaaa\r" + std::string(20, 'b') + "\n";
  const std::vector<Row> rows = {
      {"first line feed", 0, "abc\ndef", 0, 4},
      {"none", 0, "abc", 0, -1},
      {"even escape run", '\\', "ab\\\\\ncd\n", 0, 5},
      {"odd escape run", '\\', "ab\\\\\\\ncd\n", 0, 9},
      {"lone CR inside a block", 0, long_cr, 0, 5},
      {"lone CR inside a block, escape on", '\\', long_cr, 0, 5},
      {"CR LF is one line end", 0, "ab\r\ncd", 0, 4},
      {"CR LF inside a block", 0, std::string(10, 'a') + "\r\n" + std::string(10, 'b'), 0, 12},
      {"escaped CR, then LF", '\\', "a\\\r\nb", 0, 4},
      {"run reaching the start, odd", '\\', "\\\nab\n", 0, 5},
      {"run reaching the start, even with the bytes before", '\\', "\\\nab\n", 1, 2},
      {"delimiter first, escaped by the bytes before", '\\', "\nab\n", 1, 4},
      {"delimiter first, even run before", '\\', "\nab\n", 2, 1},
      {"long run before a delimiter in a block", '\\', std::string(17, '\\') + "\n" + "x\n", 0,
       20},
  };
  for (const Row& row : rows) {
    for (bool sse : {true, false}) {
      CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse);
      bool materialized[] = {true};
      DelimitedTextParser parser(1, 0, materialized, '\n', ',', 0, row.escape);
      std::unique_ptr<char[]> bytes(new char[row.data.size()]);
      std::copy(row.data.begin(), row.data.end(), bytes.get());
      EXPECT_EQ(row.expected, parser.FindFirstInstance(bytes.get(),
                                                       static_cast<int>(row.data.size()),
                                                       row.escapes_before))
          << row.name << (sse ? " (block path)" : " (byte path)");
    }
  }
}

// A carriage return as the last byte cannot be settled yet, because a line feed may open the next
// buffer. The search returns -1 and keeps cr_offset() at 0; the next call then answers 1 if a line
// feed comes first, or 0 if the row starts at once, and clears the state to -1.
TEST_F(DelimitedTextParserTest, FirstRowStartAfterCarriageReturnAtBufferEnd) {
  for (bool sse : {true, false}) {
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse);
    bool materialized[] = {true};
    for (const char* next : {"\ncd", "cd"}) {
      // A new parser for each continuation, so the carried carriage return comes from this round's
      // first buffer.
      DelimitedTextParser parser(1, 0, materialized, '\n', ',', 0, 0);
      char first[] = {'a', 'b', '\r'};
      EXPECT_EQ(-1, parser.FindFirstInstance(first, 3));
      EXPECT_EQ(0, parser.cr_offset());
      std::string second = next;
      EXPECT_EQ(second[0] == '\n' ? 1 : 0,
                parser.FindFirstInstance(second.data(), static_cast<int>(second.size())));
      EXPECT_EQ(-1, parser.cr_offset());
    }
  }
}

// A NUL delimiter means none, so two NULs do not clash, but at least one of line, field and
// collection delimiter must be set. The collection delimiter may equal the field delimiter, as
// both end a field; it may not equal the line delimiter.
TEST_F(DelimitedTextParserTest, RefusedDelimiterSets) {
  struct Row {
    char tuple, field, collection, escape;
    const char* error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {'\n', ',', 0, '\\', ""},
      {'\n', '\r', 0, 0, ""},
      {0, ',', 0, '\\', ""},
      {'\r', '\n', 0, 0, ""},
      {'\n', ',', ',', 0, ""},
      {0, 0, 0, 0, "no line, field or collection delimiter"},
      {'\n', '\n', 0, 0, "the field delimiter '\\n' equals the line delimiter"},
      {'|', ',', '|', 0, "the collection delimiter '|' equals the line delimiter"},
      {'\n', ',', 0, ',', "the escape character ',' equals the field delimiter"},
      {'\n', ',', ';', ';', "the escape character ';' equals the collection delimiter"},
      {'|', ',', 0, '|', "the escape character '|' equals the line delimiter"},
      {'\n', ',', 0, '\r', "the escape character '\\r' equals the carriage return"},
      {'\n', '\x01', 0, '\x01', "the escape character '\\x01' equals the field delimiter"},
  };
  for (const Row& row : rows) {
    Status status =
        DelimitedTextParser::CheckDelimiters(row.tuple, row.field, row.collection, row.escape);
    if (row.error[0] == '\0') {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    } else {
      ASSERT_FALSE(status.ok()) << row.error;
      // Looks for the expected text within the message, so wording around it may differ.
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(row.error)) << status.GetErrorMsg();
    }
  }
}

// Bit i of each mask stands for byte i of a 16-byte block. Escapes pair off from the start of a
// run, and a delimiter bit is cleared when the byte before it is an active escape. With all 16
// bits set and nothing carried in, the pairs end at byte 15 and nothing is carried out; with a
// carry, byte 0 is escaped, the pairs shift by one and byte 15 carries out.
TEST_F(DelimitedTextParserTest, ProcessEscapeMaskResolvesRuns) {
  struct Row {
    uint16_t escapes;
    bool carried;
    uint16_t delims;
    uint16_t expected_delims;
    bool expected_carry;
  };
  const std::vector<Row> rows = {
      // Escapes at 3, 4, 5 and a delimiter at 6: 5 escapes 6.
      {0x0038, false, 0x0040, 0x0000, false},
      // Escapes at 3, 4: the delimiter at 6 stays.
      {0x0018, false, 0x0040, 0x0040, false},
      // Carried in: byte 0 is escaped, so the escape at 0 escapes nothing.
      {0x0001, true, 0x0002, 0x0002, false},
      {0x0000, true, 0x0001, 0x0000, false},
      // An escape as the last byte is carried out.
      {0x8000, false, 0x0000, 0x0000, true},
      {0xc000, false, 0x0000, 0x0000, false},
      {0xffff, false, 0x0000, 0x0000, false},
      {0xffff, true, 0x0000, 0x0000, true},
  };
  for (const Row& row : rows) {
    // ProcessEscapeMask updates the carry and the delimiter mask in place, so it works on copies
    // of the table's values.
    bool carry = row.carried;
    uint16_t delims = row.delims;
    ProcessEscapeMask(row.escapes, &carry, &delims);
    EXPECT_EQ(row.expected_delims, delims) << std::hex << row.escapes;
    EXPECT_EQ(row.expected_carry, carry) << std::hex << row.escapes;
  }
}

// Random texts over the bytes that matter, random delimiter sets (refused
// ones included), cuts and max_tuples: both paths and the reference agree.
TEST_F(DelimitedTextParserTest, RandomInputsAgreeWithReference) {
  // The fixed seed makes the iteration number in a failure enough to reproduce the case. Adding or
  // removing a draw changes the cases that follow it.
  std::mt19937 rng(20261219);
  // Repeated entries weight the choice: '\n' is drawn two times in five. The brace lists add no
  // terminating NUL, so sizeof is the number of entries.
  const char kTuple[] = {'\n', '\n', '\r', '|', 0};
  const char kField[] = {',', ',', '\r', 0, '\n', '\\'};
  const char kCollection[] = {0, 0, ';', '\r', ','};
  const char kEscape[] = {0, '\\', '\\', '\r', ','};
  for (int iteration = 0; iteration < 4000; ++iteration) {
    ParserCase c;
    c.tuple_delim = kTuple[rng() % sizeof(kTuple)];
    c.field_delim = kField[rng() % sizeof(kField)];
    c.collection_delim = kCollection[rng() % sizeof(kCollection)];
    c.escape_char = kEscape[rng() % sizeof(kEscape)];
    const int num_cols = 1 + rng() % 6;
    // Less than num_cols, so at least one column is left for the file's fields.
    c.num_partition_keys = rng() % 3 == 0 ? static_cast<int>(rng() % num_cols) : 0;
    // A quarter of the cases only count rows (no column materialised).
    const bool count_only = rng() % 4 == 0;
    for (int i = 0; i < num_cols; ++i) c.materialized.push_back(!count_only && rng() % 4 != 0);
    // Small limits make the parser stop and resume within a buffer; 1000 is out of reach, as the
    // data has at most 119 bytes.
    c.max_tuples = rng() % 2 == 0 ? 1 + rng() % 3 : 1000;
    // The escape is listed twice to make runs of it more frequent. A delimiter that is 0 adds NUL
    // bytes, which are then plain data.
    const char alphabet[] = {'a', 'b', c.field_delim, c.collection_delim, c.tuple_delim,
                             '\r', '\n', c.escape_char, c.escape_char, '\0'};
    const int len = static_cast<int>(rng() % 120);
    for (int i = 0; i < len; ++i) c.data.push_back(alphabet[rng() % sizeof(alphabet)]);
    const int num_cuts = static_cast<int>(rng() % 5);
    // Cuts may repeat or be 0, which gives empty buffers. The length test keeps the modulus from
    // being zero.
    for (int i = 0; i < num_cuts && len > 0; ++i) c.cuts.push_back(static_cast<int>(rng() % len));
    std::sort(c.cuts.begin(), c.cuts.end());
    std::string difference = CheckParserCase(c);
    ASSERT_EQ("", difference) << "iteration " << iteration;
  }
}

// Rows as tables hold them: many columns of which few are materialised,
// fields of every length (some longer than a 64-byte step), line ends of
// LF, CR LF and lone CR, buffers cut anywhere (on and next to delimiters,
// between CR and LF), so the block paths' skipping past the last
// materialised column, its count of the skipped fields when a buffer ends
// inside such a row, and row ends at step edges all meet the reference.
TEST_F(DelimitedTextParserTest, LongRowsWithSparseColumnsAgreeWithReference) {
  std::mt19937 rng(20261220);
  const char kField[] = {',', ',', '|', '\t', '\r'};
  for (int iteration = 0; iteration < 1500; ++iteration) {
    ParserCase c;
    c.tuple_delim = rng() % 8 == 0 ? '|' : '\n';
    c.field_delim = kField[rng() % sizeof(kField)];
    // Equal field and line delimiters would be refused, and the case would then compare no parsing
    // at all.
    if (c.field_delim == c.tuple_delim) c.field_delim = ',';
    c.collection_delim = rng() % 6 == 0 ? ';' : '\0';
    c.escape_char = rng() % 5 == 0 ? '\\' : '\0';
    const int num_cols = 1 + rng() % 20;
    c.num_partition_keys = rng() % 5 == 0 ? static_cast<int>(rng() % num_cols) : 0;
    const int shape = rng() % 4;  // none, the first, one random, random few
    for (int i = 0; i < num_cols; ++i) {
      bool m = false;
      // Partition keys take the leading columns, so this is the first column filled from the file.
      if (shape == 1) m = i == c.num_partition_keys;
      if (shape == 2) m = i == static_cast<int>(rng() % num_cols);
      if (shape == 3) m = rng() % 4 == 0;
      c.materialized.push_back(m);
    }
    c.max_tuples = rng() % 3 == 0 ? 1 + rng() % 4 : 1000;
    const int rows = 1 + rng() % 12;
    for (int r = 0; r < rows; ++r) {
      // From none to num_cols + 2 fields, so rows come out short, full and too long; a row of none
      // is just its line end.
      const int fields = static_cast<int>(rng() % (num_cols + 3));
      for (int f = 0; f < fields; ++f) {
        if (f > 0) c.data.push_back(rng() % 7 == 0 && c.collection_delim ? ';' : c.field_delim);
        // One field in ten may reach 149 bytes; the others have 0 to 8, so empty fields occur as
        // well.
        const int len =
            static_cast<int>(rng() % 10 == 0 ? rng() % 150 : rng() % 9);
        for (int i = 0; i < len; ++i) {
          const int k = rng() % 40;
          char ch = static_cast<char>('a' + k % 26);
          // An escape drawn as a field's last byte applies to the delimiter or line end written
          // after it, which joins fields or rows.
          if (k == 0 && c.escape_char) ch = c.escape_char;
          if (k == 1) ch = '\0';
          c.data.push_back(ch);
        }
      }
      // With line feed rows, 0 to 2 gives LF, 3 and 4 give CR LF and 5 a lone CR; any other line
      // delimiter is written as it is.
      const int end = rng() % 6;
      if (c.tuple_delim != '\n' || end < 3) {
        c.data.push_back(c.tuple_delim);
      } else if (end < 5) {
        c.data += "\r\n";
      } else {
        c.data.push_back('\r');
      }
    }
    // There is always a byte to remove, since each row appends at least its line end. A CR LF
    // loses just its LF, so the data then ends on a carriage return. A single row without fields
    // can leave the data empty, which the cut loop below allows for.
    if (rng() % 3 == 0) c.data.pop_back();  // no line end after the last row
    const int len = static_cast<int>(c.data.size());
    const int num_cuts = static_cast<int>(rng() % 6);
    for (int i = 0; i < num_cuts && len > 0; ++i) {
      int cut = static_cast<int>(rng() % len);
      // Half of the cuts on a delimiter or just after one.
      if (rng() % 2 == 0) {
        // Moves forward to the next delimiter or carriage return, or to the end if none follows.
        // In "ab,c" a cut at 0 moves to 2; the step below leaves it there, so the comma opens the
        // next buffer, or makes it 3, so the comma closes this one.
        while (cut < len && c.data[cut] != c.field_delim && c.data[cut] != c.tuple_delim &&
               c.data[cut] != '\r') {
          ++cut;
        }
        cut = std::min(len, cut + static_cast<int>(rng() % 2));
      }
      c.cuts.push_back(cut);
    }
    std::sort(c.cuts.begin(), c.cuts.end());
    ASSERT_EQ("", CheckParserCase(c)) << "iteration " << iteration;
  }
}

// The fuzz target's entry over its seeds and fixed random byte strings, as
// CI runs it.
TEST_F(DelimitedTextParserTest, FuzzEntryOverFixedSet) {
  std::vector<std::string> inputs = DelimitedTextParserFuzzSeeds();
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 0 to 299, so the decoder may also be handed an empty input.
    std::string bytes(rng() % 300, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    inputs.push_back(bytes);
  }
  for (const std::string& input : inputs) {
    EXPECT_EQ("", CheckParserCase(DecodeParserCase(
                      reinterpret_cast<const uint8_t*>(input.data()), input.size())));
  }
}

}  // namespace
}  // namespace orvex
