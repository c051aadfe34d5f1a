// Copyright (c) the Orvex developers.

#include "exec/delimited-text-parser-fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "exec/delimited-text-parser.h"
#include "util/cpu-info.h"

#include <glog/logging.h>

namespace orvex {

namespace {

// Checks the delimited text parser by running the same input through its byte path, its block
// paths and a plain reference written here, and comparing what they return. Fuzz bytes are decoded
// into a case of delimiters, columns, buffer cuts and data, and the outcome is a text that is
// empty when all agree. Pointers are turned into offsets into the whole data, so that runs over
// different heap copies can be compared. Parser state carries over from buffer to buffer, so the
// real parser and the reference must make their calls in the same order. A difference is printed
// and aborts the process.
std::string Show(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (u >= 0x20 && u < 0x7f) {
      out += ch;
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

std::string ShowChar(char c) { return "'" + Show(std::string(1, c)) + "'"; }

// What one call returned, with pointers as offsets into the whole data (-1
// for a null field start).
struct CallTrace {
  // The counts are kept beside the vectors because the parser reports them separately. Without a
  // tuple delimiter a row is counted although row_ends stays empty.
  int num_tuples = 0;
  int num_fields = 0;
  // Start and length of the fields in output order. A negative length marks a field that contains
  // an escape character, so a 4-byte field with one is recorded as -4.
  std::vector<std::pair<int64_t, int>> fields;
  std::vector<int64_t> row_ends;
  int64_t position = 0;
  // Where the unfinished field begins when a call runs out of bytes. It can lie before position,
  // which is where reading stopped.
  int64_t next_column_start = 0;
  int column_idx = 0;
  bool column_has_escape = false;
  bool prev_char_is_escape = false;
  // Exact between the two real paths; only "a line end's carriage return
  // was the last byte" against the reference.
  int64_t cr_offset = -1;
  bool cr_pending = false;

  std::string DebugString() const {
    std::ostringstream out;
    out << "tuples=" << num_tuples << " fields=" << num_fields << " [";
    for (const auto& f : fields) out << " (" << f.first << "," << f.second << ")";
    out << " ] row_ends=[";
    for (int64_t r : row_ends) out << " " << r;
    out << " ] position=" << position << " next_column_start=" << next_column_start
        << " column_idx=" << column_idx << " column_has_escape=" << column_has_escape
        << " prev_char_is_escape=" << prev_char_is_escape << " cr_offset=" << cr_offset
        << " cr_pending=" << cr_pending;
    return out.str();
  }
};

// With exact_cr the stored offsets must be equal, which suits two runs of the real parser. The
// reference has no such offset, so against it just the pending flag is compared.
bool SameTrace(const CallTrace& a, const CallTrace& b, bool exact_cr) {
  return a.num_tuples == b.num_tuples && a.num_fields == b.num_fields && a.fields == b.fields &&
         a.row_ends == b.row_ends && a.position == b.position &&
         a.next_column_start == b.next_column_start && a.column_idx == b.column_idx &&
         a.column_has_escape == b.column_has_escape &&
         a.prev_char_is_escape == b.prev_char_is_escape &&
         (exact_cr ? a.cr_offset == b.cr_offset : a.cr_pending == b.cr_pending);
}

// The buffers the case cuts its data into.
std::vector<std::pair<int64_t, int64_t>> Buffers(const ParserCase& c) {
  std::vector<std::pair<int64_t, int64_t>> result;
  int64_t begin = 0;
  for (int cut : c.cuts) {
    // A cut is clamped to lie between the previous one and the end of the data. Cuts 3, 3 and 10
    // over 8 bytes give 0-3, 3-3, 3-8 and 8-8, so empty buffers occur and the count is always one
    // more than the cuts.
    int64_t at = std::min<int64_t>(std::max<int64_t>(cut, begin), c.data.size());
    result.emplace_back(begin, at);
    begin = at;
  }
  result.emplace_back(begin, c.data.size());
  return result;
}

// A copy of some bytes in a heap block of exactly their size.
std::unique_ptr<char[]> ExactCopy(const std::string& data, int64_t begin, int64_t end) {
  // With no spare bytes behind the data, a read past the end leaves the allocation, where a memory
  // checker can notice it. A longer shared buffer would hide such a read.
  std::unique_ptr<char[]> copy(new char[end - begin]);
  std::copy(data.begin() + begin, data.begin() + end, copy.get());
  return copy;
}

// Which block paths a run may take: none (bytes only), the 16-byte ones,
// or those and the AVX2 ones; restores the processor's settings after.
class PathSetting {
 public:
  // The order matters: CheckParserCase casts the run numbers 0, 1 and 2 to these values.
  enum Paths { kBytes, kSse, kAvx2 };
  // The current settings are saved before either is changed. Features are only switched off here,
  // so a processor without one is never made to use it.
  explicit PathSetting(Paths paths)
    : sse_(CpuInfo::IsSupported(CpuInfo::SSE4_2)), avx2_(CpuInfo::IsSupported(CpuInfo::AVX2)) {
    if (paths == kBytes) CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
    if (paths != kAvx2) CpuInfo::EnableFeature(CpuInfo::AVX2, false);
  }
  ~PathSetting() {
    // Puts back what was found and not simply true, which would enable a feature the processor may
    // lack. It also holds when the run leaves early.
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse_);
    CpuInfo::EnableFeature(CpuInfo::AVX2, avx2_);
  }

 private:
  const bool sse_;
  const bool avx2_;
};

struct RealRun {
  std::vector<CallTrace> calls;
  CallTrace single_tuple;
  // Each buffer as a row of its own, all parsed in one call.
  CallTrace rows;
};

// Drives one parser through three stages: the buffers as a stream, the whole data as a single row,
// then the buffers as separate rows. The same object is used throughout, so state left by one
// stage is visible to the next, and CheckParserCase has to mirror that order for the first two.
RealRun RunReal(const ParserCase& c) {
  const int num_cols = static_cast<int>(c.materialized.size());
  std::unique_ptr<bool[]> materialized(new bool[num_cols]);
  for (int i = 0; i < num_cols; ++i) materialized[i] = c.materialized[i];
  DelimitedTextParser parser(num_cols, c.num_partition_keys, materialized.get(), c.tuple_delim,
                             c.field_delim, c.collection_delim, c.escape_char);
  RealRun run;
  // Room for one row more than max_tuples, at one entry per column, plus one spare entry so that
  // the array is never empty.
  std::vector<FieldLocation> fields((c.max_tuples + 1) * static_cast<size_t>(num_cols) + 1);
  std::vector<char*> row_ends(c.max_tuples + 1);
  // Adding the buffer's start makes offsets comparable across copies. For a buffer starting at 10,
  // a pointer 3 bytes into its copy becomes 13.
  auto offset = [](const char* p, const char* base, int64_t begin) -> int64_t {
    return p == nullptr ? -1 : begin + (p - base);
  };
  for (const auto& buffer : Buffers(c)) {
    std::unique_ptr<char[]> bytes = ExactCopy(c.data, buffer.first, buffer.second);
    char* base = bytes.get();
    char* pos = base;
    int64_t remaining = buffer.second - buffer.first;
    // The body runs at least once, so an empty buffer is also handed to the parser. That matters
    // without a tuple delimiter, where even an empty buffer counts as a row.
    do {
      CallTrace t;
      char* next_column_start = nullptr;
      Status status =
          parser.ParseFieldLocations(c.max_tuples, remaining, &pos, row_ends.data(),
                                     fields.data(), &t.num_tuples, &t.num_fields,
                                     &next_column_start);
      CHECK(status.ok());
      // Computed from the position the parser moved to, since a call may stop early after
      // max_tuples rows. The next round then continues in the same buffer.
      remaining = base + (buffer.second - buffer.first) - pos;
      for (int i = 0; i < t.num_fields; ++i) {
        t.fields.emplace_back(offset(fields[i].start, base, buffer.first), fields[i].len);
      }
      // Without a tuple delimiter the row ends with the buffer and there is no delimiter to point
      // at, so the array is not read. The reference leaves its row_ends empty in that case too.
      for (int i = 0; i < t.num_tuples && c.tuple_delim != '\0'; ++i) {
        t.row_ends.push_back(offset(row_ends[i], base, buffer.first));
      }
      t.position = offset(pos, base, buffer.first);
      t.next_column_start = offset(next_column_start, base, buffer.first);
      t.column_idx = parser.column_idx();
      t.column_has_escape = parser.column_has_escape();
      t.prev_char_is_escape = parser.prev_char_is_escape();
      t.cr_offset = parser.cr_offset();
      t.cr_pending = parser.cr_offset() == 0;
      run.calls.push_back(t);
    } while (remaining > 0);
  }
  // The whole data as one row, with the escape state the stream left.
  std::unique_ptr<char[]> bytes = ExactCopy(c.data, 0, c.data.size());
  CallTrace& t = run.single_tuple;
  // The fields array from the stream is large enough for this too, since a single row yields at
  // most one entry per column.
  parser.ParseSingleTuple(c.data.size(), bytes.get(), fields.data(), &t.num_fields);
  for (int i = 0; i < t.num_fields; ++i) {
    t.fields.emplace_back(offset(fields[i].start, bytes.get(), 0), fields[i].len);
  }
  t.column_idx = parser.column_idx();
  t.column_has_escape = parser.column_has_escape();
  t.prev_char_is_escape = parser.prev_char_is_escape();
  // The buffers as separate rows, from whatever state the calls above left
  // (the rows must not see it); a row of no bytes comes without any.
  const auto buffers = Buffers(c);
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<TextRow> rows;
  for (const auto& buffer : buffers) {
    copies.push_back(ExactCopy(c.data, buffer.first, buffer.second));
    const int64_t len = buffer.second - buffer.first;
    // A row of no bytes gets a null pointer on purpose, to exercise that form of input.
    rows.push_back(TextRow{len == 0 ? nullptr : copies.back().get(), len});
  }
  const int per_row = parser.fields_per_row();
  // ParseRows writes a fixed number of fields per row, so field j of row i is at i * per_row + j.
  // The extra entry keeps the array non-empty when no column is materialized.
  std::vector<FieldLocation> row_fields(rows.size() * per_row + 1);
  parser.ParseRows(static_cast<int>(rows.size()), rows.data(), row_fields.data());
  CallTrace& r = run.rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (int j = 0; j < per_row; ++j) {
      const FieldLocation& f = row_fields[i * per_row + j];
      int64_t at = -1;
      if (f.start != nullptr) {
        // An empty row was passed with a null start, so subtracting it from a field pointer would
        // mean nothing. Its field is placed at the start of its buffer, which is where the
        // reference puts it.
        at = rows[i].len == 0 ? buffers[i].first : offset(f.start, rows[i].start, buffers[i].first);
      }
      r.fields.emplace_back(at, f.len);
    }
  }
  r.num_fields = static_cast<int>(r.fields.size());
  // These are recorded after the rows to confirm that the parser is back at a row's start, with no
  // escape or carriage return pending.
  r.column_idx = parser.column_idx();
  r.column_has_escape = parser.column_has_escape();
  r.prev_char_is_escape = parser.prev_char_is_escape();
  r.cr_offset = parser.cr_offset();
  return run;
}

// The rules written out once more, plainly, one byte at a time.
class ReferenceParser {
 public:
  // Keeps a reference to the case, which must therefore outlive the parser. Counting starts behind
  // the partition keys, which have columns but no text in the data.
  explicit ReferenceParser(const ParserCase& c)
    : c_(c), num_cols_(static_cast<int>(c.materialized.size())),
      column_idx_(c.num_partition_keys) {}

  bool IsTupleDelim(char x) const {
    if (c_.tuple_delim == '\0') return false;
    if (x == c_.tuple_delim) return true;
    // With a line feed as tuple delimiter a carriage return ends a row as well, unless it serves
    // as field or collection delimiter. For that reason this has to be asked before IsFieldDelim.
    return c_.tuple_delim == '\n' && x == '\r' && c_.field_delim != '\r' &&
           c_.collection_delim != '\r';
  }
  bool IsFieldDelim(char x) const {
    return (c_.field_delim != '\0' && x == c_.field_delim) ||
           (c_.collection_delim != '\0' && x == c_.collection_delim);
  }

  // Parses from begin until max_tuples rows are complete or end is reached. Column index, escape
  // state and a pending carriage return live in the object, so a row cut between buffers continues
  // in the next call, although its field then starts at the new begin.
  CallTrace Call(int64_t begin, int64_t end) {
    CallTrace t;
    int64_t field_start = begin;
    int64_t pos = begin;
    bool stopped = false;
    for (; pos < end; ++pos) {
      const char x = c_.data[pos];
      const bool after_cr = cr_pending_;
      // The flag is good for one byte only: a line feed further on is a row end of its own and not
      // half of a pair.
      cr_pending_ = false;
      if (!prev_escape_ && IsTupleDelim(x)) {
        // The row already ended at the carriage return, so the line feed is passed over and the
        // next field starts after it. For "a\r\nb" with max_tuples 1, the first call stops at
        // offset 2 and the second skips the line feed and reports its next column start as 3.
        if (after_cr && x == '\n') {
          field_start = pos + 1;
          continue;
        }
        // The last field is recorded before Fill, which supplies empty entries for the columns the
        // row did not reach. A row "a,b" with four materialized columns gives two real fields and
        // two of (-1, 0).
        Record(field_start, pos - field_start, &t);
        Fill(&t);
        column_idx_ = c_.num_partition_keys;
        t.row_ends.push_back(pos);
        ++t.num_tuples;
        field_start = pos + 1;
        cr_pending_ = x == '\r';
        if (t.num_tuples == c_.max_tuples) {
          // Leaving the loop skips its own increment, so the delimiter is stepped over here.
          // Otherwise the next call would see it again and report an extra empty row.
          ++pos;
          stopped = true;
          break;
        }
        continue;
      }
      if (!prev_escape_ && IsFieldDelim(x)) {
        Record(field_start, pos - field_start, &t);
        field_start = pos + 1;
        continue;
      }
      Escape(x);
    }
    // Without a tuple delimiter the end of the buffer ends the row, so the last field is recorded
    // here. With one, an unfinished row stays open for the next call.
    if (!stopped && c_.tuple_delim == '\0') {
      if (column_idx_ < num_cols_) {
        Record(field_start, end - field_start, &t);
        Fill(&t);
      }
      column_has_escape_ = false;
      column_idx_ = c_.num_partition_keys;
      ++t.num_tuples;
      field_start = end;
    }
    t.num_fields = static_cast<int>(t.fields.size());
    t.position = pos;
    t.next_column_start = field_start;
    State(&t);
    return t;
  }

  // Treats the whole data as one row, so tuple delimiters are ordinary bytes here. The column
  // state is reset at the start, but prev_escape_ is kept: if the stream ended on an unpaired
  // escape, a delimiter in first place counts as escaped.
  CallTrace SingleTuple() {
    CallTrace t;
    column_idx_ = c_.num_partition_keys;
    column_has_escape_ = false;
    int64_t field_start = 0;
    const int64_t len = c_.data.size();
    for (int64_t pos = 0; pos < len; ++pos) {
      const char x = c_.data[pos];
      if (!prev_escape_ && IsFieldDelim(x)) {
        Record(field_start, pos - field_start, &t);
        field_start = pos + 1;
        prev_escape_ = false;
        continue;
      }
      Escape(x);
    }
    if (column_idx_ < num_cols_) {
      Record(field_start, len - field_start, &t);
      Fill(&t);
    }
    column_has_escape_ = false;
    column_idx_ = c_.num_partition_keys;
    t.num_fields = static_cast<int>(t.fields.size());
    State(&t);
    t.cr_pending = false;  // a row on its own has no line ends
    return t;
  }

 private:
  void Escape(char x) {
    if (c_.escape_char != '\0' && x == c_.escape_char) {
      // An escape toggles the state, so pairs cancel out. With a backslash as escape, one before a
      // comma makes it data, while two before it leave it a delimiter. The column is marked in
      // either case.
      column_has_escape_ = true;
      prev_escape_ = !prev_escape_;
    } else {
      prev_escape_ = false;
    }
  }
  void Record(int64_t start, int64_t len, CallTrace* t) {
    // Fields beyond the last column are dropped, though the index keeps growing past num_cols_.
    // That lets the callers tell that the row needs no filling.
    if (column_idx_ < num_cols_ && c_.materialized[column_idx_]) {
      const bool negate = c_.escape_char != '\0' && column_has_escape_;
      t->fields.emplace_back(start, static_cast<int>(negate ? -len : len));
    }
    // The mark belongs to the field just finished, so it is cleared even when that field was not
    // stored.
    column_has_escape_ = false;
    ++column_idx_;
  }
  void Fill(CallTrace* t) {
    for (; column_idx_ < num_cols_; ++column_idx_) {
      if (c_.materialized[column_idx_]) t->fields.emplace_back(-1, 0);
    }
  }
  void State(CallTrace* t) const {
    t->column_idx = column_idx_;
    t->column_has_escape = column_has_escape_;
    t->prev_char_is_escape = prev_escape_;
    t->cr_pending = cr_pending_;
  }

  const ParserCase& c_;
  const int num_cols_;
  int column_idx_;
  bool column_has_escape_ = false;
  bool prev_escape_ = false;
  bool cr_pending_ = false;
};

// States the delimiter rules independently of CheckDelimiters, so the two can be compared. Field
// and collection delimiter may be equal, and a carriage return may separate fields while a line
// feed ends rows. As an escape it is refused there, because it already ends lines.
bool ReferenceRefuses(const ParserCase& c) {
  const char t = c.tuple_delim, f = c.field_delim, k = c.collection_delim, e = c.escape_char;
  if (t == '\0' && f == '\0' && k == '\0') return true;
  if (t != '\0' && (f == t || k == t)) return true;
  if (e != '\0' && (e == t || e == f || e == k || (e == '\r' && t == '\n'))) return true;
  return false;
}

// Where rows start in the whole data, by the reference: just after each
// line end (after the line feed of a carriage return + line feed).
std::vector<int64_t> RowStarts(const ParserCase& c) {
  ParserCase whole = c;
  // There cannot be more rows than bytes, so this cap is never reached and a single call covers
  // all the data.
  whole.max_tuples = static_cast<int>(c.data.size()) + 1;
  ReferenceParser ref(whole);
  CallTrace t = ref.Call(0, c.data.size());
  std::vector<int64_t> starts;
  for (int64_t r : t.row_ends) {
    int64_t s = r + 1;
    // For "a\r\nb\n" the row ends are 1 and 4 and the starts become 3 and 5. A start may equal the
    // data's size when the data ends with a line end.
    if (c.data[r] == '\r' && c.tuple_delim == '\n' && s < static_cast<int64_t>(c.data.size()) &&
        c.data[s] == '\n') {
      ++s;
    }
    starts.push_back(s);
  }
  return starts;
}

// The length of the escape run just before 'end' decides whether the next byte is escaped: odd
// means yes. The run can reach back to the start of the data.
int64_t TrailingRun(const std::string& data, int64_t end, char escape) {
  if (escape == '\0') return 0;
  int64_t run = 0;
  while (run < end && data[end - 1 - run] == escape) ++run;
  return run;
}

// The first row start after 'k' by FindFirstInstance, over [k, end) as one
// buffer or, with 'mid', as two. -2 when the search ended on a carriage
// return at the end of the data whose pair is not known yet.
int64_t FirstRowStart(const ParserCase& c, int64_t k, int64_t mid) {
  const int num_cols = static_cast<int>(c.materialized.size());
  std::unique_ptr<bool[]> materialized(new bool[num_cols]);
  for (int i = 0; i < num_cols; ++i) materialized[i] = c.materialized[i];
  DelimitedTextParser parser(num_cols, c.num_partition_keys, materialized.get(), c.tuple_delim,
                             c.field_delim, c.collection_delim, c.escape_char);
  const int64_t len = c.data.size();
  // The search starts in mid-data and cannot see the bytes before k, so the run of escapes there
  // is handed in.
  const int64_t before = TrailingRun(c.data, k, c.escape_char);
  if (mid <= k || mid >= len) mid = len;
  std::unique_ptr<char[]> first = ExactCopy(c.data, k, mid);
  int r = parser.FindFirstInstance(first.get(), static_cast<int>(mid - k), before);
  if (r >= 0) return k + r;
  if (mid < len) {
    int64_t run = parser.TrailingEscapes(first.get(), mid - k);
    // If the first buffer consists of escapes alone, the run reaches back beyond it and the part
    // before k is added. With 1 before k and 2 in the buffer, the second search is told 3, and its
    // first byte counts as escaped.
    if (run == mid - k) run += before;
    std::unique_ptr<char[]> second = ExactCopy(c.data, mid, len);
    r = parser.FindFirstInstance(second.get(), static_cast<int>(len - mid), run);
    if (r >= 0) return mid + r;
  }
  // A remembered carriage return means that a line end was found but the byte after it has not
  // been seen, which differs from having found none.
  return parser.cr_offset() != -1 ? -2 : -1;
}

std::string CheckFirstInstance(const ParserCase& c) {
  const int64_t len = c.data.size();
  const std::vector<int64_t> starts = RowStarts(c);
  std::vector<int64_t> offsets = {0, len / 3, len / 2, len - 1};
  for (int cut : c.cuts) offsets.push_back(cut);
  for (int64_t k : offsets) {
    // Drops the offset -1 that empty data produces, as well as anything at or past the end, where
    // there is nothing to search.
    if (k < 0 || k >= len) continue;
    // Strictly greater than k: a search that begins at a row start looks for the next row. The
    // starts are in ascending order, as the binary search requires.
    auto next = std::upper_bound(starts.begin(), starts.end(), k);
    int64_t expected = next == starts.end() ? -1 : *next;
    // Covers one buffer, a split halfway, and a first buffer of a single byte. The last one
    // separates a carriage return at k from its line feed.
    for (int64_t mid : {int64_t{-1}, k + (len - k) / 2, k + 1}) {
      int64_t got[2];
      for (int sse = 0; sse < 2; ++sse) {
        PathSetting setting(sse == 1 ? PathSetting::kSse : PathSetting::kBytes);
        got[sse] = FirstRowStart(c, k, mid);
      }
      // A carriage return that ends the data ends its row: the search only
      // cannot know yet.
      int64_t want = expected;
      if (want == len && c.data[len - 1] == '\r' && c.tuple_delim == '\n') want = -2;
      if (got[0] != got[1] || got[0] != want) {
        std::ostringstream out;
        out << "first row start from " << k << " (second buffer at " << mid
            << "): byte path " << got[0] << ", block path " << got[1] << ", row starts say "
            << want;
        return out.str();
      }
    }
  }
  return "";
}

}  // namespace

std::string ParserCase::DebugString() const {
  std::ostringstream out;
  out << "tuple=" << ShowChar(tuple_delim) << " field=" << ShowChar(field_delim)
      << " collection=" << ShowChar(collection_delim) << " escape=" << ShowChar(escape_char)
      << " partition_keys=" << num_partition_keys << " materialized=";
  for (bool m : materialized) out << (m ? '1' : '0');
  out << " max_tuples=" << max_tuples << " cuts=[";
  for (int cut : cuts) out << " " << cut;
  out << " ] data=\"" << Show(data) << "\"";
  return out.str();
}

std::string CheckParserCase(const ParserCase& c) {
  // Both sides must agree on refusal before anything is parsed. A combination that both refuse
  // counts as agreement and ends the check, since the parser is not meant to run on it.
  const bool refused = !DelimitedTextParser::CheckDelimiters(c.tuple_delim, c.field_delim,
                                                             c.collection_delim, c.escape_char)
                            .ok();
  if (refused != ReferenceRefuses(c)) {
    return std::string("delimiters ") + (refused ? "refused" : "accepted") +
           " against the rules: " + c.DebugString();
  }
  if (refused) return "";
  // Bytes only, the 16-byte block paths, and with AVX2 the 64-byte ones;
  // on a processor without a feature its run repeats the one before.
  RealRun runs[3];
  const char* kRunNames[3] = {"byte path:  ", "16-byte:    ", "64-byte:    "};
  for (int r = 0; r < 3; ++r) {
    // Lives for one round, so the settings are restored before the next run saves and changes
    // them.
    PathSetting setting(static_cast<PathSetting::Paths>(r));
    runs[r] = RunReal(c);
  }
  ReferenceParser ref(c);
  std::vector<CallTrace> ref_calls;
  for (const auto& buffer : Buffers(c)) {
    int64_t pos = buffer.first;
    // Follows the loop shape of RunReal, including the one call for an empty buffer, so that calls
    // can be compared one by one. It ends because a call either reaches the buffer's end or moves
    // past a delimiter.
    do {
      ref_calls.push_back(ref.Call(pos, buffer.second));
      pos = ref_calls.back().position;
    } while (pos < buffer.second);
  }
  // Must follow the stream calls on the same object, as in RunReal, because the escape state they
  // leave affects the result.
  CallTrace ref_single = ref.SingleTuple();
  for (int r = 1; r < 3; ++r) {
    // Compared before the traces, since the loop below indexes all the lists with one counter.
    if (runs[r].calls.size() != ref_calls.size() ||
        runs[0].calls.size() != ref_calls.size()) {
      return "different numbers of calls (" + std::to_string(runs[0].calls.size()) + ", " +
             std::to_string(runs[r].calls.size()) + ", reference " +
             std::to_string(ref_calls.size()) + ") for " + c.DebugString();
    }
  }
  for (size_t i = 0; i < ref_calls.size(); ++i) {
    for (int r = 1; r < 3; ++r) {
      // The real runs are held to exact equality with the byte path, and the byte path to the
      // reference. Together this ties the block paths to the reference as well.
      if (!SameTrace(runs[0].calls[i], runs[r].calls[i], true) ||
          !SameTrace(runs[0].calls[i], ref_calls[i], false)) {
        return "call " + std::to_string(i) + " differs for " + c.DebugString() + "\n  " +
               kRunNames[0] + runs[0].calls[i].DebugString() + "\n  " + kRunNames[r] +
               runs[r].calls[i].DebugString() + "\n  reference:  " +
               ref_calls[i].DebugString();
      }
    }
  }
  for (int r = 1; r < 3; ++r) {
    if (!SameTrace(runs[0].single_tuple, runs[r].single_tuple, true) ||
        !SameTrace(runs[0].single_tuple, ref_single, false)) {
      return "single row differs for " + c.DebugString() + "\n  " + kRunNames[0] +
             runs[0].single_tuple.DebugString() + "\n  " + kRunNames[r] +
             runs[r].single_tuple.DebugString() + "\n  reference:  " + ref_single.DebugString();
    }
  }
  // Each buffer as a row on its own, by the reference from a fresh state;
  // the parser is reset after the rows.
  CallTrace ref_rows;
  for (const auto& buffer : Buffers(c)) {
    ParserCase row = c;
    row.data = c.data.substr(buffer.first, buffer.second - buffer.first);
    // A new parser for each buffer, since these rows must not depend on each other or on the
    // stream.
    ReferenceParser row_ref(row);
    for (const auto& f : row_ref.SingleTuple().fields) {
      // Offsets within the row are moved to the whole data, so 2 in a buffer starting at 10
      // becomes 12. Null starts stay -1 and must not be shifted.
      ref_rows.fields.emplace_back(f.first < 0 ? -1 : f.first + buffer.first, f.second);
    }
  }
  ref_rows.num_fields = static_cast<int>(ref_rows.fields.size());
  ref_rows.column_idx = c.num_partition_keys;
  for (int r = 0; r < 3; ++r) {
    // An exact comparison works here although one side is the reference: its untouched cr_offset
    // is -1, and the parser must report the same after its rows.
    if (!SameTrace(runs[r].rows, ref_rows, true)) {
      return "rows on their own differ for " + c.DebugString() + "\n  " + kRunNames[r] +
             runs[r].rows.DebugString() + "\n  reference:  " + ref_rows.DebugString();
    }
  }
  std::string first = CheckFirstInstance(c);
  if (!first.empty()) return first + " for " + c.DebugString();
  return "";
}

// Turns arbitrary bytes into a valid case, with choices first and data after. Input that is too
// short reads as zeros, so even no bytes at all give a case with one column and empty data.
ParserCase DecodeParserCase(const uint8_t* data, size_t size) {
  static const char kTuple[] = {'\n', '\n', '\n', '\r', '|', '\0', ',', '\x01'};
  static const char kField[] = {',', ',', '\r', '\0', '\n', '|', '\t', '\\'};
  static const char kCollection[] = {'\0', '\0', ';', ',', '\r', '\0', '|', '\n'};
  static const char kEscape[] = {'\0', '\\', '\\', '\\', '\0', '\r', '"', ','};
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  ParserCase c;
  c.tuple_delim = kTuple[next() % 8];
  c.field_delim = kField[next() % 8];
  c.collection_delim = kCollection[next() % 8];
  c.escape_char = kEscape[next() % 8];
  const int num_cols = next() % 8 + 1;
  const uint8_t keys = next();
  // The remainder keeps the number of keys below the number of columns, so at least one column is
  // left for the data. With 6 columns, a byte of 4 gives one key, and a byte of 5 gives none.
  c.num_partition_keys = keys % 4 == 0 ? (keys / 4) % num_cols : 0;
  const uint8_t mask = next();
  // A set bit leaves its column out, so a zero mask materializes all of them. A mask of 2 drops
  // column 1.
  for (int col = 0; col < num_cols; ++col) c.materialized.push_back(((mask >> col) & 1) == 0);
  const uint8_t max = next();
  // Low caps of 1 to 3 make calls stop in the middle of a buffer, while 1000 allows long runs
  // without a stop.
  c.max_tuples = max < 160 ? 1 + max % 3 : 1000;
  const int num_cuts = next() % 6;
  std::vector<uint8_t> cut_bytes;
  // The cut bytes are read ahead of the data but can be scaled only once its length is known.
  for (int n = 0; n < num_cuts; ++n) cut_bytes.push_back(next());
  const char alphabet[] = {'a', 'b', c.field_delim, c.collection_delim, c.tuple_delim,
                           '\r', '\n', c.escape_char, '\0', c.escape_char};
  for (; i < size; ++i) {
    const uint8_t b = data[i];
    // Bytes below 200 pick from the ten entries, so delimiters are frequent, and the escape
    // appears twice and gets a double share. Higher bytes are taken as they are, which brings in
    // values outside ASCII.
    c.data.push_back(b < 200 ? alphabet[b % 10] : static_cast<char>(b));
  }
  // A byte is a fraction of the length in 256ths: 77 over 216 bytes gives 64. The result is below
  // the length for non-empty data, so the last buffer then has at least one byte.
  for (uint8_t b : cut_bytes) c.cuts.push_back(static_cast<int>(b * c.data.size() / 256));
  // Buffers raises a cut that lies before its predecessor, so unsorted cuts would collapse into
  // empty buffers.
  std::sort(c.cuts.begin(), c.cuts.end());
  return c;
}

int FuzzDelimitedTextParser(const uint8_t* data, size_t size) {
  std::string difference = CheckParserCase(DecodeParserCase(data, size));
  if (!difference.empty()) {
    // The message goes out before the abort, as it is the readable form of the failing case.
    fprintf(stderr, "%s\n", difference.c_str());
    abort();
  }
  return 0;
}

std::vector<std::string> DelimitedTextParserFuzzSeeds() {
  // Header bytes: tuple, field, collection, escape choices, columns, keys,
  // materialisation, max_tuples, number of cuts, cuts; then data over the
  // alphabet (0 'a', 1 'b', 2 field, 3 collection, 4 tuple, 5 CR, 6 LF,
  // 7 escape, 8 NUL, 9 escape).
  std::vector<std::string> seeds;
  auto seed = [&](std::vector<uint8_t> header, const std::vector<uint8_t>& body) {
    header.insert(header.end(), body.begin(), body.end());
    seeds.emplace_back(header.begin(), header.end());
  };
  std::vector<uint8_t> rows;
  for (int r = 0; r < 12; ++r) {
    // With comma and backslash this is three rows: a first field of 7 bytes holding an escaped
    // comma and an escape pair, then "b" and a carriage return with line feed; a second row ended
    // by a lone carriage return; and a third by a line feed. Twelve rounds give 216 bytes.
    for (uint8_t b : {0, 1, 7, 2, 0, 7, 7, 2, 1, 5, 6, 0, 2, 8, 1, 5, 0, 6}) rows.push_back(b);
  }
  seed({0, 0, 0, 1, 3, 0, 0, 200, 2, 77, 150}, rows);
  // Cut bytes 15, 16 and 17 fall at offsets 12, 13 and 14, which leaves two buffers of one byte
  // each. The cap works out at 2 rows per call.
  seed({0, 0, 0, 1, 3, 0, 0, 1, 3, 15, 16, 17}, rows);
  // Here the carriage return is the field delimiter, so it no longer ends rows.
  seed({0, 2, 0, 0, 2, 0, 0, 200, 1, 128}, rows);
  // No tuple delimiter and no cuts, so the whole data is one row with more fields than its five
  // columns.
  seed({5, 0, 2, 1, 4, 0, 0, 200, 0}, rows);
  seed({3, 1, 0, 2, 5, 4, 2, 2, 2, 31, 97}, rows);
  return seeds;
}

}  // namespace orvex
