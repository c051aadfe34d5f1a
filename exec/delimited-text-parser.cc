// Copyright (c) the Orvex developers.

#include "exec/delimited-text-parser.h"

#include <cstring>
#include <sstream>

#include <immintrin.h>
#include <nmmintrin.h>

#include "util/cpu-info.h"

namespace orvex {

// Splits delimited text into rows and fields, recording pointers into the caller's buffer and
// copying no bytes. ParseFieldLocations loads the parser's state into a Cursor, moves it through
// passes from wide blocks down to single bytes until the buffer ends or enough rows are found,
// then stores the state back. That state (open column, escape flags, a carriage return at the
// buffer's end) lets a row span buffers, so buffers must come in order, with ParserReset before
// unrelated text. ParseSingleTuple and ParseRows take text already cut into rows and look for
// field delimiters only. FindFirstInstance finds where a row starts.
const char* FieldLocation::LLVM_CLASS_NAME = "struct.orvex::FieldLocation";

namespace {

// Equal-any over unsigned bytes, one bit per data byte. Both lengths are
// given: the search sets hold zeros beyond their length and the data may
// hold NUL bytes.
constexpr int kStrCmpMode = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ANY | _SIDD_BIT_MASK;

// Renders a delimiter for an error message, so that control bytes stay readable. Bytes outside
// printable ASCII come out in hex: a byte of value 1 gives '\x01'.
std::string ShowChar(char c) {
  std::ostringstream out;
  switch (c) {
    case '\n': out << "'\\n'"; break;
    case '\r': out << "'\\r'"; break;
    case '\t': out << "'\\t'"; break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        out << '\'' << c << '\'';
      } else {
        static const char kHex[] = "0123456789abcdef";
        // Where char is signed, bytes from 0x80 up are negative; without the cast the shift would
        // index kHex below its start.
        unsigned char u = static_cast<unsigned char>(c);
        out << "'\\x" << kHex[u >> 4] << kHex[u & 0xf] << '\'';
      }
  }
  return out.str();
}

}  // namespace

// A NUL argument means that the delimiter is not set. An unset field or collection delimiter takes
// the value of the other, so the block compares can test two characters without a special case:
// with ',' and no collection delimiter both members are ','. A carriage return ends lines too when
// the line delimiter is a line feed, unless it already serves as a field or collection delimiter.
DelimitedTextParser::DelimitedTextParser(int num_cols, int num_partition_keys,
                                         const bool* is_materialized_col, char tuple_delim,
                                         char field_delim, char collection_item_delim,
                                         char escape_char)
  : field_delim_(field_delim != '\0' ? field_delim : collection_item_delim),
    collection_item_delim_(collection_item_delim != '\0' ? collection_item_delim : field_delim),
    has_field_delim_(field_delim != '\0' || collection_item_delim != '\0'),
    tuple_delim_(tuple_delim),
    has_tuple_delim_(tuple_delim != '\0'),
    cr_is_tuple_delim_(tuple_delim == '\n' && field_delim != '\r' &&
                       collection_item_delim != '\r'),
    has_escape_char_(escape_char != '\0'),
    escape_char_(escape_char),
    column_has_escape_(false),
    prev_char_is_escape_(false),
    cr_offset_(-1),
    num_cols_(num_cols),
    num_partition_keys_(num_partition_keys),
    is_materialized_col_(is_materialized_col),
    count_only_(true),
    column_idx_(num_partition_keys) {
  // The parsers skip once column_idx is greater than skip_after_col_. With 2 partition keys, 6
  // columns and column 3 the last materialised one, the value is 3, and skipping starts when field
  // 3 has been added and the index is 4. If no column after the partition keys is materialised it
  // stays at num_cols.
  skip_after_col_ = num_cols;
  int last_materialized = -1;
  for (int i = 0; i < num_cols; ++i) {
    if (is_materialized_col[i]) {
      // A materialised partition key also clears this, although it takes no field from the text,
      // so the counting passes run only when no column at all is wanted.
      count_only_ = false;
      last_materialized = i;
    }
  }
  if (last_materialized >= num_partition_keys) skip_after_col_ = last_materialized;
  fields_per_row_ = 0;
  // Partition keys have no field in the text. This count is also the distance between the rows'
  // slots in the output of ParseRows.
  for (int i = num_partition_keys; i < num_cols; ++i) {
    if (is_materialized_col[i]) ++fields_per_row_;
  }
  memset(bits_from_mask_, 0, sizeof(bits_from_mask_));
  memset(bits_upto_mask_, 0, sizeof(bits_upto_mask_));
  if (has_escape_char_) {
    // Entry i of the first table keeps bits i to 15, entry i of the second bits 0 to i. For i = 3
    // they are 0xfff8 and 0x000f, so the two of them cut out the escape characters between two
    // delimiters of a block.
    for (int i = 0; i < 16; ++i) {
      bits_from_mask_[i] = static_cast<uint16_t>(0xffffu << i);
      bits_upto_mask_[i] = static_cast<uint16_t>(0xffffu >> (15 - i));
    }
  }
  memset(tuple_search_chars_, 0, sizeof(tuple_search_chars_));
  memset(delim_search_chars_, 0, sizeof(delim_search_chars_));
  memset(field_search_chars_, 0, sizeof(field_search_chars_));
  num_tuple_chars_ = 0;
  if (has_tuple_delim_) {
    // The line delimiter comes first and the optional carriage return last. The counting passes
    // compare with the first and the last entry, which are the same character when there is only
    // one.
    tuple_search_chars_[num_tuple_chars_++] = tuple_delim;
    if (cr_is_tuple_delim_) tuple_search_chars_[num_tuple_chars_++] = '\r';
  }
  num_field_delims_ = 0;
  if (field_delim != '\0') field_search_chars_[num_field_delims_++] = field_delim;
  // The character is left out when it repeats the field delimiter, so the search sets hold no
  // duplicate and num_field_delims_ counts distinct characters.
  if (collection_item_delim != '\0' && collection_item_delim != field_delim) {
    field_search_chars_[num_field_delims_++] = collection_item_delim;
  }
  memcpy(delim_search_chars_, tuple_search_chars_, num_tuple_chars_);
  memcpy(delim_search_chars_ + num_tuple_chars_, field_search_chars_, num_field_delims_);
  num_delims_ = num_tuple_chars_ + num_field_delims_;
  ParserReset();
}

// Refuses sets of characters whose roles overlap; the constructor does not repeat these tests.
// Field and collection delimiter may be equal, since both just end a field.
Status DelimitedTextParser::CheckDelimiters(char tuple_delim, char field_delim,
                                            char collection_item_delim, char escape_char) {
  if (tuple_delim == '\0' && field_delim == '\0' && collection_item_delim == '\0') {
    return Status("Unsupported text delimiters: no line, field or collection delimiter is set");
  }
  // NUL stands for "not set", so two unset delimiters are equal without being a clash; the first
  // test keeps them apart.
  if (tuple_delim != '\0' && field_delim == tuple_delim) {
    return Status("Unsupported text delimiters: the field delimiter " + ShowChar(field_delim) +
                  " equals the line delimiter");
  }
  if (tuple_delim != '\0' && collection_item_delim == tuple_delim) {
    return Status("Unsupported text delimiters: the collection delimiter " +
                  ShowChar(collection_item_delim) + " equals the line delimiter");
  }
  // From here on the escape character is not NUL, so it can't equal a delimiter that is not set,
  // and the comparisons below need no extra test for that.
  if (escape_char == '\0') return Status::OK;
  const char* clash = nullptr;
  if (escape_char == tuple_delim) {
    clash = "the line delimiter";
  } else if (escape_char == field_delim) {
    clash = "the field delimiter";
  } else if (escape_char == collection_item_delim) {
    clash = "the collection delimiter";
  } else if (escape_char == '\r' && tuple_delim == '\n') {
    clash = "the carriage return that also ends lines delimited by line feeds";
  }
  if (clash != nullptr) {
    return Status("Unsupported text delimiters: the escape character " + ShowChar(escape_char) +
                  " equals " + clash);
  }
  return Status::OK;
}

// Forgets everything carried from one buffer to the next; the delimiters and column settings stay.
// The next byte parsed is then the first of a row, whose first field belongs to the column after
// the partition keys.
void DelimitedTextParser::ParserReset() {
  column_has_escape_ = false;
  prev_char_is_escape_ = false;
  cr_offset_ = -1;
  column_idx_ = num_partition_keys_;
}

template <bool process_escapes>
inline void DelimitedTextParser::AddColumn(Cursor* c, int64_t len) const {
  // A field without a slot still moves the start and the index on, so the later fields keep their
  // right columns.
  if (ReturnColumn(c->column_idx)) {
    FieldLocation& location = c->fields[c->num_fields++];
    location.start = c->next_column_start;
    // A negative length tells the reader of the location that the field holds escape characters: 5
    // bytes with one among them are stored as -5. The length counts raw bytes, the escape
    // characters included.
    location.len = static_cast<int>(process_escapes && c->column_has_escape ? -len : len);
  }
  if (process_escapes) c->column_has_escape = false;
  // The extra one steps over the delimiter. At the end of a buffer there may be no such byte, and
  // the start then lies one past the end until the caller sets it anew.
  c->next_column_start += len + 1;
  ++c->column_idx;
}

template <bool process_escapes>
inline void DelimitedTextParser::FillColumns(Cursor* c, int64_t len,
                                             bool has_last_column) const {
  // The index can go beyond num_cols_ when a row has more fields than the table has columns, hence
  // the comparison with >= instead of ==.
  if (c->column_idx >= num_cols_) {
    // The row is complete; an escape in its dropped last field must not
    // mark the next row's first one.
    if (process_escapes) c->column_has_escape = false;
    return;
  }
  if (has_last_column) {
    AddColumn<process_escapes>(c, len);
  } else {
    // A missing field gets a null start, which tells it from an empty one, whose start points into
    // the text and whose length is also 0.
    if (ReturnColumn(c->column_idx)) c->fields[c->num_fields++] = FieldLocation{nullptr, 0};
    if (process_escapes) c->column_has_escape = false;
    ++c->column_idx;
  }
  // Each materialised column of the row gets a slot even when the text ends early, so the number
  // of fields per row is constant. With columns 2 to 5 all materialised and only two fields in the
  // text, columns 4 and 5 get null locations.
  for (; c->column_idx < num_cols_; ++c->column_idx) {
    if (is_materialized_col_[c->column_idx]) {
      c->fields[c->num_fields++] = FieldLocation{nullptr, 0};
    }
  }
}

template <bool process_escapes>
void DelimitedTextParser::FillColumns(int len, char** last_column, int* num_fields,
                                      FieldLocation* field_locations) {
  Cursor c;
  // A null last_column means that there is no unfinished field; the open column is then filled
  // with a null location like those after it.
  c.next_column_start = last_column != nullptr ? *last_column : nullptr;
  c.fields = field_locations;
  c.num_fields = *num_fields;
  c.column_idx = column_idx_;
  c.column_has_escape = column_has_escape_;
  FillColumns<process_escapes>(&c, len, last_column != nullptr);
  // The index grows only if the row was still incomplete. For a complete row the inner call adds
  // nothing, and the caller's pointer must stay where it is.
  if (last_column != nullptr && c.column_idx > column_idx_) *last_column = c.next_column_start;
  *num_fields = c.num_fields;
  // The index is left at the row's end, not at the first column of a new row, so a second call
  // adds no fields.
  column_idx_ = c.column_idx;
  column_has_escape_ = c.column_has_escape;
}

// The template's body is in this source file, so both forms are instantiated here for callers in
// other files to link against.
template void DelimitedTextParser::FillColumns<false>(int, char**, int*, FieldLocation*);
template void DelimitedTextParser::FillColumns<true>(int, char**, int*, FieldLocation*);

template <bool process_escapes>
inline void DelimitedTextParser::EndTuple(Cursor* c, char* delim) const {
  // AddColumn clears the escape flag and moves the start to the byte after the delimiter, which is
  // why the fill below can use the form without escapes. That fill only does something when the
  // row is short.
  AddColumn<process_escapes>(c, delim - c->next_column_start);
  FillColumns<false>(c, 0, false);
  c->column_idx = num_partition_keys_;
  c->row_ends[c->num_tuples++] = delim;
}

// Removes the escaped delimiters from delim_mask. On entry last_char_escape tells whether the byte
// before the block escapes the block's first byte; on return it tells the same for the next block.
void ProcessEscapeMask(uint16_t escape_mask, bool* last_char_escape, uint16_t* delim_mask) {
  const bool first_char_escaped = *last_char_escape;
  // An escape character escapes the next byte unless it is escaped itself:
  // walk the escape characters in order, dropping each that directly
  // follows one that stayed.
  uint16_t resolved = 0;
  // The position that is escaped by the last escape character kept, or -1. With escapes at bits 3,
  // 4 and 5 and a delimiter at 6, bit 3 stays, 4 is dropped, 5 stays, and the delimiter is
  // removed. With escapes at 3 and 4 only, a delimiter at 5 counts.
  int escaped_pos = first_char_escaped ? 0 : -1;
  uint32_t pending = escape_mask;
  while (pending != 0) {
    int i = __builtin_ctz(pending);
    pending &= pending - 1;
    if (i == escaped_pos) continue;
    resolved = static_cast<uint16_t>(resolved | (1u << i));
    escaped_pos = i + 1;
  }
  *last_char_escape = (resolved & 0x8000) != 0;
  // Each remaining escape marks the byte after it. An escape at bit 15 is shifted out here and
  // reaches the next block through last_char_escape.
  const uint16_t escaped =
      static_cast<uint16_t>((resolved << 1) | (first_char_escaped ? 1 : 0));
  *delim_mask = static_cast<uint16_t>(*delim_mask & ~escaped);
}

namespace {

// The delimiters of the 16 bytes at 'block' (bit i: byte i) among the first
// 'num_chars' of 'chars'; with escapes, *escape_mask gets the block's escape
// characters and the escaped delimiters are dropped.
template <bool process_escapes>
__attribute__((target("sse4.2"))) inline uint16_t BlockDelimiters(
    const char* block, __m128i chars, int num_chars, __m128i escapes, bool* prev_char_is_escape,
    uint16_t* escape_mask) {
  const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  uint16_t delim_mask = static_cast<uint16_t>(
      _mm_extract_epi16(_mm_cmpestrm(chars, num_chars, data, 16, kStrCmpMode), 0));
  *escape_mask = 0;
  if (process_escapes) {
    *escape_mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(data, escapes)));
    // A carried escape needs resolving even if the block has no escape character: byte 0 may be an
    // escaped delimiter, and the flag must be cleared for the next block.
    if (*escape_mask != 0 || *prev_char_is_escape) {
      ProcessEscapeMask(*escape_mask, prev_char_is_escape, &delim_mask);
    }
  }
  return delim_mask;
}

}  // namespace

// Handles the 16 bytes at the cursor, which must all be readable. Returns true when max_tuples is
// reached, with the cursor just after that line end; otherwise the cursor moves on by the whole
// block and a field may stay open.
template <bool process_escapes>
__attribute__((target("sse4.2"), always_inline)) inline bool DelimitedTextParser::SseBlock(
    Cursor* cursor, __m128i delims, __m128i escapes, int max_tuples) const {
  Cursor& c = *cursor;
  char* block = c.pos;
  uint16_t escape_mask;
  uint16_t delim_mask = BlockDelimiters<process_escapes>(
      block, delims, num_delims_, escapes, &c.prev_char_is_escape, &escape_mask);
  int last = 0;
  while (delim_mask != 0) {
    const int n = __builtin_ctz(delim_mask);
    delim_mask = static_cast<uint16_t>(delim_mask & (delim_mask - 1));
    if (process_escapes) {
      // Checks the bytes from the previous delimiter to this one for escape characters, escaped
      // ones included. It must come before AddColumn, which turns the flag into the sign of the
      // length. The flag may already be set by an earlier block.
      if ((escape_mask & bits_from_mask_[last] & bits_upto_mask_[n]) != 0) {
        c.column_has_escape = true;
      }
      last = n;
    }
    const char ch = block[n];
    if (IsFieldDelim(ch)) {
      AddColumn<process_escapes>(&c, block + n - c.next_column_start);
      continue;
    }
    // cr_offset holds the number of bytes left, counted from the byte after a carriage return.
    // With 100 bytes left and the carriage return at byte 15 it is 84; in the next block 84 bytes
    // are left, so a line feed at byte 0 matches. Bytes left only shrink, so an unmatched value
    // can't match later.
    if (c.cr_offset == c.remaining - n && ch == '\n') {
      // The second half of a carriage return + line feed.
      ++c.next_column_start;
      c.cr_offset = -1;
      continue;
    }
    EndTuple<process_escapes>(&c, block + n);
    c.cr_offset = ch == '\r' ? c.remaining - n - 1 : -1;
    if (c.num_tuples == max_tuples) {
      c.pos += n + 1;
      c.remaining -= n + 1;
      // BlockDelimiters has set the flag for the byte after the whole block, but parsing resumes
      // after byte n. That byte is an unescaped delimiter, so what follows it is not escaped.
      if (process_escapes) c.prev_char_is_escape = false;
      // The next call may come with another length, so a carriage return as the last byte consumed
      // is stored as 0, the value ParseFieldLocations recognises.
      if (c.cr_offset == c.remaining) c.cr_offset = 0;
      return true;
    }
  }
  // Escape characters after the block's last delimiter belong to the
  // field that goes on into the next block.
  if (process_escapes && (escape_mask & bits_from_mask_[last]) != 0) {
    c.column_has_escape = true;
  }
  c.pos += 16;
  c.remaining -= 16;
  return false;
}

template <bool process_escapes>
__attribute__((target("sse4.2"))) bool DelimitedTextParser::ParseSse(int max_tuples,
                                                                    Cursor* cursor) const {
  Cursor c = *cursor;
  bool done = false;
  // The aligned load requires delim_search_chars_ to lie on a 16-byte boundary.
  const __m128i delims = _mm_load_si128(reinterpret_cast<const __m128i*>(delim_search_chars_));
  const __m128i escapes = _mm_set1_epi8(escape_char_);
  while (!done && c.remaining >= 16) {
    done = SseBlock<process_escapes>(&c, delims, escapes, max_tuples);
  }
  *cursor = c;
  return done;
}

namespace {

// Bytes equal to 'a' or 'b': bit i for byte i of the 16 at 'p'.
inline uint64_t Matches16(const char* p, __m128i a, __m128i b) {
  const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(data, a), _mm_cmpeq_epi8(data, b))));
}

// The same for the 64 bytes at 'p'.
__attribute__((target("avx2"), always_inline)) inline uint64_t Matches64(const char* p,
                                                                        __m256i a, __m256i b) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint32_t lo_mask = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(lo, a), _mm256_cmpeq_epi8(lo, b))));
  const uint32_t hi_mask = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(hi, a), _mm256_cmpeq_epi8(hi, b))));
  return lo_mask | (uint64_t{hi_mask} << 32);
}

}  // namespace

// Catches up on the field delimiters between 'from' and the cursor that a pass left uncounted. The
// range must hold no line end, as the column index is only added to. Locations are not written, so
// this fits only stretches without a needed field.
void DelimitedTextParser::CountFields(Cursor* c, const char* from) const {
  if (!has_field_delim_) return;
  const __m128i f0 = _mm_set1_epi8(field_delim_);
  const __m128i f1 = _mm_set1_epi8(collection_item_delim_);
  const char* p = from;
  const char* last = nullptr;
  int count = 0;
  for (; c->pos - p >= 16; p += 16) {
    const uint64_t mask = Matches16(p, f0, f1);
    if (mask == 0) continue;
    count += __builtin_popcountll(mask);
    // The highest set bit is the last delimiter of the block: for bits 2 and 9 the leading zeros
    // are 54, which gives 9.
    last = p + (63 - __builtin_clzll(mask));
  }
  for (; p < c->pos; ++p) {
    if (IsFieldDelim(*p)) {
      ++count;
      last = p;
    }
  }
  // Without a delimiter the open field goes on, and its start, perhaps before 'from', must stay.
  if (count == 0) return;
  c->column_idx += count;
  c->next_column_start = const_cast<char*>(last) + 1;
}

// Records the line ends in 'mask', where bit i stands for byte i at the cursor, and then moves on
// by 'step' bytes. Fields are ignored; after_line_end tells the caller where the last row begins.
__attribute__((always_inline)) inline bool DelimitedTextParser::VisitLineEnds(
    Cursor* c, uint64_t mask, int step, int max_tuples, char** after_line_end) const {
  char* block = c->pos;
  while (mask != 0) {
    const int n = __builtin_ctzll(mask);
    mask &= mask - 1;
    const char ch = block[n];
    *after_line_end = block + n + 1;
    // The line feed of a pair adds no row, but after_line_end has already moved past it, so the
    // next row does not begin with it.
    if (c->cr_offset == c->remaining - n && ch == '\n') {
      c->cr_offset = -1;
      continue;
    }
    c->row_ends[c->num_tuples++] = block + n;
    c->cr_offset = ch == '\r' ? c->remaining - n - 1 : -1;
    if (c->num_tuples == max_tuples) {
      c->pos += n + 1;
      c->remaining -= n + 1;
      if (c->cr_offset == c->remaining) c->cr_offset = 0;
      return true;
    }
  }
  c->pos += step;
  c->remaining -= step;
  return false;
}

__attribute__((target("avx2"))) bool DelimitedTextParser::CountAvx2(int max_tuples,
                                                                   Cursor* cursor) const {
  Cursor c = *cursor;
  const __m256i first = _mm256_set1_epi8(tuple_search_chars_[0]);
  // Index num_tuple_chars_ - 1 needs at least one line-end character; ParseFieldLocations comes
  // here only when a line delimiter is set.
  const __m256i second = _mm256_set1_epi8(tuple_search_chars_[num_tuple_chars_ - 1]);
  char* after_line_end = c.pos;
  bool done = false;
  while (!done && c.remaining >= 64) {
    const uint64_t mask = Matches64(c.pos, first, second);
    if (mask == 0) {
      c.pos += 64;
      c.remaining -= 64;
      continue;
    }
    done = VisitLineEnds(&c, mask, 64, max_tuples, &after_line_end);
  }
  // Some line end was passed, so the open row is a new one and its columns count from the start.
  // Otherwise the index and field start carried in still hold.
  if (after_line_end != cursor->pos) {
    c.column_idx = num_partition_keys_;
    c.next_column_start = after_line_end;
  }
  // No line end lies between after_line_end and the position: only field
  // delimiters move the column on there.
  if (!done) CountFields(&c, after_line_end);
  *cursor = c;
  return done;
}

__attribute__((target("sse4.2"))) bool DelimitedTextParser::CountSse(int max_tuples,
                                                                    Cursor* cursor) const {
  Cursor c = *cursor;
  // One or two line-end characters: byte compares find them in 32 bytes a
  // step for less than one string compare costs.
  const __m128i first = _mm_set1_epi8(tuple_search_chars_[0]);
  const __m128i second = _mm_set1_epi8(tuple_search_chars_[num_tuple_chars_ - 1]);
  // Where the bytes after the last line end start: the fields there are
  // counted once the blocks are done.
  char* after_line_end = c.pos;
  bool done = false;
  // Two 16-byte masks make one of 32 bits, the second in the upper half. At most one 16-byte step
  // can follow, and ParseBytes takes the rest.
  while (!done && c.remaining >= 32) {
    done = VisitLineEnds(&c, Matches16(c.pos, first, second) |
                                 (Matches16(c.pos + 16, first, second) << 16),
                         32, max_tuples, &after_line_end);
  }
  if (!done && c.remaining >= 16) {
    done = VisitLineEnds(&c, Matches16(c.pos, first, second), 16, max_tuples, &after_line_end);
  }
  if (after_line_end != cursor->pos) {
    c.column_idx = num_partition_keys_;
    c.next_column_start = after_line_end;
  }
  if (!done) CountFields(&c, after_line_end);
  *cursor = c;
  return done;
}

// Visits the delimiters of a block in which none is escaped. The masks must not share a bit. While
// 'skipping' is true the open row has no needed field left, so only line ends are visited, and the
// cursor's column index and field start are out of date until the row ends or CountFields is run
// from skip_from.
template <bool process_escapes>
__attribute__((always_inline)) inline bool DelimitedTextParser::VisitNoEscapes(
    Cursor* c, uint64_t tuple_mask, uint64_t field_mask, int step, int max_tuples,
    bool* skipping, char** skip_from) const {
  char* block = c->pos;
  uint64_t mask = *skipping ? tuple_mask : (tuple_mask | field_mask);
  while (mask != 0) {
    const int n = __builtin_ctzll(mask);
    mask &= mask - 1;
    if ((field_mask >> n) & 1) {
      AddColumn<process_escapes>(c, block + n - c->next_column_start);
      // With escapes every field is visited: the open field's escape flag
      // must stay exact.
      if (!process_escapes && c->column_idx > skip_after_col_) {
        *skipping = true;
        *skip_from = c->next_column_start;
        mask &= tuple_mask;
      }
      continue;
    }
    const char ch = block[n];
    if (c->cr_offset == c->remaining - n && ch == '\n') {
      // The second half of a carriage return + line feed (never while
      // skipping: the carriage return began a new row).
      ++c->next_column_start;
      c->cr_offset = -1;
      continue;
    }
    // The field bits dropped earlier come back for bytes after n only. At n = 63 the shifted 2
    // becomes 0, subtracting 1 gives all ones, and no bit is added.
    if (*skipping) {
      // What EndTuple does for a row with nothing materialised left; the
      // column index it would pass over is not needed.
      c->row_ends[c->num_tuples++] = block + n;
      c->column_idx = num_partition_keys_;
      c->next_column_start = block + n + 1;
      *skipping = false;
      // A new row: its fields count again.
      mask |= field_mask & ~((uint64_t{2} << n) - 1);
    } else {
      EndTuple<process_escapes>(c, block + n);
    }
    c->cr_offset = ch == '\r' ? c->remaining - n - 1 : -1;
    if (c->num_tuples == max_tuples) {
      c->pos += n + 1;
      c->remaining -= n + 1;
      if (c->cr_offset == c->remaining) c->cr_offset = 0;
      return true;
    }
  }
  c->pos += step;
  c->remaining -= step;
  return false;
}

__attribute__((target("avx2"))) bool DelimitedTextParser::ParseNoEscapesAvx2(
    int max_tuples, Cursor* cursor) const {
  Cursor c = *cursor;
  // Zero delimiters never match: without a line or field delimiter its
  // mask stays empty.
  const __m256i t0 = _mm256_set1_epi8(tuple_delim_);
  const __m256i t1 = _mm256_set1_epi8(cr_is_tuple_delim_ ? '\r' : tuple_delim_);
  const __m256i f0 = _mm256_set1_epi8(field_delim_);
  const __m256i f1 = _mm256_set1_epi8(collection_item_delim_);
  // A row continued from an earlier buffer or pass may already be past its last needed column.
  bool skipping = c.column_idx > skip_after_col_;
  char* skip_from = c.next_column_start;
  bool done = false;
  while (!done && c.remaining >= 64) {
    const uint64_t tuple_mask = has_tuple_delim_ ? Matches64(c.pos, t0, t1) : 0;
    // Without a line end the whole block belongs to the skipped part of the row, so its field
    // delimiters need not even be searched for here.
    if (skipping && tuple_mask == 0) {
      c.pos += 64;
      c.remaining -= 64;
      continue;
    }
    const uint64_t field_mask = has_field_delim_ ? Matches64(c.pos, f0, f1) : 0;
    // Taking the field bits out of the line mask keeps the two masks disjoint, as VisitNoEscapes
    // requires.
    done = VisitNoEscapes<false>(&c, tuple_mask & ~field_mask, field_mask, 64, max_tuples,
                                 &skipping, &skip_from);
  }
  // The row is still open, and the next pass or buffer relies on the exact column index. After an
  // early stop 'skipping' is false, since the line end that caused the stop cleared it.
  if (skipping) CountFields(&c, skip_from);
  *cursor = c;
  return done;
}

__attribute__((target("avx2"))) bool DelimitedTextParser::ParseEscapesAvx2(
    int max_tuples, Cursor* cursor) const {
  Cursor c = *cursor;
  const __m256i t0 = _mm256_set1_epi8(tuple_delim_);
  const __m256i t1 = _mm256_set1_epi8(cr_is_tuple_delim_ ? '\r' : tuple_delim_);
  const __m256i f0 = _mm256_set1_epi8(field_delim_);
  const __m256i f1 = _mm256_set1_epi8(collection_item_delim_);
  const __m256i e = _mm256_set1_epi8(escape_char_);
  const __m128i delims = _mm_load_si128(reinterpret_cast<const __m128i*>(delim_search_chars_));
  const __m128i escapes = _mm_set1_epi8(escape_char_);
  // These only satisfy the signature: with escapes VisitNoEscapes never starts to skip.
  bool skipping = false;
  char* skip_from = nullptr;
  bool done = false;
  while (!done && c.remaining >= 64) {
    // An escape carried in matters even if these 64 bytes hold none, because it may make the first
    // byte plain data.
    if (c.prev_char_is_escape || Matches64(c.pos, e, e) != 0) {
      // Escapes to resolve: the 16-byte steps do it.
      for (int i = 0; i < 4 && !done; ++i) {
        done = SseBlock<true>(&c, delims, escapes, max_tuples);
      }
      continue;
    }
    // No escape character in these bytes and none carried in: every
    // delimiter counts, and the open field's escape flag stays as it is.
    const uint64_t tuple_mask = has_tuple_delim_ ? Matches64(c.pos, t0, t1) : 0;
    const uint64_t field_mask = has_field_delim_ ? Matches64(c.pos, f0, f1) : 0;
    done = VisitNoEscapes<true>(&c, tuple_mask & ~field_mask, field_mask, 64, max_tuples,
                                &skipping, &skip_from);
  }
  *cursor = c;
  return done;
}

__attribute__((target("sse4.2"))) bool DelimitedTextParser::ParseNoEscapesSse(
    int max_tuples, Cursor* cursor) const {
  Cursor c = *cursor;
  const __m128i t0 = _mm_set1_epi8(tuple_delim_);
  const __m128i t1 = _mm_set1_epi8(cr_is_tuple_delim_ ? '\r' : tuple_delim_);
  const __m128i f0 = _mm_set1_epi8(field_delim_);
  const __m128i f1 = _mm_set1_epi8(collection_item_delim_);
  bool skipping = c.column_idx > skip_after_col_;
  char* skip_from = c.next_column_start;
  bool done = false;
  while (!done && c.remaining >= 16) {
    const uint64_t tuple_mask = has_tuple_delim_ ? Matches16(c.pos, t0, t1) : 0;
    if (skipping && tuple_mask == 0) {
      c.pos += 16;
      c.remaining -= 16;
      continue;
    }
    const uint64_t field_mask = has_field_delim_ ? Matches16(c.pos, f0, f1) : 0;
    done = VisitNoEscapes<false>(&c, tuple_mask & ~field_mask, field_mask, 16, max_tuples,
                                 &skipping, &skip_from);
  }
  if (skipping) CountFields(&c, skip_from);
  *cursor = c;
  return done;
}

// Takes one byte at a time: the tail too short for a block, or the whole buffer without SSE4.2. It
// follows the same rules as the block passes, so the cursor can be handed over between them at any
// byte.
template <bool process_escapes>
bool DelimitedTextParser::ParseBytes(int max_tuples, Cursor* cursor) const {
  Cursor c = *cursor;
  bool done = false;
  while (c.remaining > 0) {
    char* p = c.pos;
    const char ch = *p;
    bool tuple_end = false;
    bool field_end = false;
    // The test uses the flag as the previous byte left it, so it has to come before the update
    // below.
    if (!process_escapes || !c.prev_char_is_escape) {
      tuple_end = IsTupleDelim(ch);
      field_end = !tuple_end && IsFieldDelim(ch);
    }
    if (process_escapes) {
      if (ch == escape_char_) {
        c.column_has_escape = true;
        // An escape character that is itself escaped does not escape the next byte. For two
        // escapes and a comma the flag goes true, then false, and the comma ends the field.
        c.prev_char_is_escape = !c.prev_char_is_escape;
      } else {
        c.prev_char_is_escape = false;
      }
    }
    if (tuple_end) {
      if (c.cr_offset == c.remaining && ch == '\n') {
        ++c.next_column_start;
        c.cr_offset = -1;
      } else {
        EndTuple<process_escapes>(&c, p);
        c.cr_offset = ch == '\r' ? c.remaining - 1 : -1;
        if (c.num_tuples == max_tuples) {
          ++c.pos;
          --c.remaining;
          if (c.cr_offset == c.remaining) c.cr_offset = 0;
          done = true;
          break;
        }
      }
    } else if (field_end) {
      AddColumn<process_escapes>(&c, p - c.next_column_start);
    }
    ++c.pos;
    --c.remaining;
  }
  *cursor = c;
  return done;
}

// Adds to the counts passed in, so max_tuples limits the total in num_tuples, not the rows of this
// call, and num_tuples must start below it. On return byte_buffer_ptr is the first byte not
// consumed, and next_column_start the start of the field still open.
Status DelimitedTextParser::ParseFieldLocations(int max_tuples, int64_t remaining_len,
                                                char** byte_buffer_ptr,
                                                char** row_end_locations,
                                                FieldLocation* field_locations,
                                                int* num_tuples, int* num_fields,
                                                char** next_column_start) {
  DCHECK_GT(max_tuples, 0);
  Cursor c;
  c.pos = *byte_buffer_ptr;
  c.remaining = remaining_len;
  // A field begun in an earlier buffer continues at the first byte here, so the first location
  // returned may hold only that field's last part.
  c.next_column_start = c.pos;
  c.fields = field_locations;
  c.num_fields = *num_fields;
  c.row_ends = row_end_locations;
  c.num_tuples = *num_tuples;
  c.column_idx = column_idx_;
  c.column_has_escape = column_has_escape_;
  c.prev_char_is_escape = prev_char_is_escape_;
  // Only 0 means that the last byte consumed was a carriage-return line end. Setting it to the
  // full length makes a line feed at byte 0 match as the second half of the pair; a value left by
  // an earlier row end is dropped.
  c.cr_offset = cr_offset_ == 0 ? remaining_len : -1;
  const bool sse = CpuInfo::IsSupported(CpuInfo::SSE4_2);
  bool done;
  if (has_escape_char_) {
    // Each pass starts where the previous one stopped for lack of a full block, and none may run
    // once 'done' is set, as max_tuples is compared for equality only.
    done = sse && CpuInfo::IsSupported(CpuInfo::AVX2) && ParseEscapesAvx2(max_tuples, &c);
    if (!done && sse) done = ParseSse<true>(max_tuples, &c);
    if (!done) done = ParseBytes<true>(max_tuples, &c);
  } else {
    done = false;
    if (sse) {
      const bool avx2 = CpuInfo::IsSupported(CpuInfo::AVX2);
      if (count_only_ && has_tuple_delim_) {
        done = avx2 && CountAvx2(max_tuples, &c);
        if (!done) done = CountSse(max_tuples, &c);
      } else {
        done = avx2 && ParseNoEscapesAvx2(max_tuples, &c);
        if (!done) done = ParseNoEscapesSse(max_tuples, &c);
      }
    }
    if (!done) done = ParseBytes<false>(max_tuples, &c);
  }
  // This closes the row at the buffer's end even if the buffer is empty, so a text without line
  // delimiter has to be passed in one call.
  if (!done && !has_tuple_delim_) {
    // Without a line delimiter the buffer is one whole row.
    const int64_t len = c.pos - c.next_column_start;
    if (has_escape_char_) {
      FillColumns<true>(&c, len, true);
    } else {
      FillColumns<false>(&c, len, true);
    }
    c.column_idx = num_partition_keys_;
    c.next_column_start = c.pos;
    ++c.num_tuples;
  }
  *byte_buffer_ptr = c.pos;
  *next_column_start = c.next_column_start;
  *num_fields = c.num_fields;
  *num_tuples = c.num_tuples;
  column_idx_ = c.column_idx;
  column_has_escape_ = c.column_has_escape;
  prev_char_is_escape_ = c.prev_char_is_escape;
  cr_offset_ = c.cr_offset;
  return Status::OK;
}

template <bool process_escapes>
inline bool DelimitedTextParser::PastLastNeededColumn(Cursor* c) const {
  // Without escapes nothing after the last needed field changes the
  // result: the rest of the value is one more unneeded column.
  if (process_escapes || c->column_idx <= skip_after_col_) return false;
  c->pos += c->remaining;
  c->remaining = 0;
  return true;
}

template <bool process_escapes>
__attribute__((target("sse4.2"))) void DelimitedTextParser::SingleTupleSse(
    Cursor* cursor) const {
  Cursor c = *cursor;
  // Only field delimiters are searched for: the text is one row, so line-end characters in it are
  // data.
  const __m128i delims = _mm_load_si128(reinterpret_cast<const __m128i*>(field_search_chars_));
  const __m128i escapes = _mm_set1_epi8(escape_char_);
  while (c.remaining >= 16) {
    char* block = c.pos;
    uint16_t escape_mask;
    uint16_t delim_mask = BlockDelimiters<process_escapes>(
        block, delims, num_field_delims_, escapes, &c.prev_char_is_escape, &escape_mask);
    int last = 0;
    while (delim_mask != 0) {
      const int n = __builtin_ctz(delim_mask);
      delim_mask = static_cast<uint16_t>(delim_mask & (delim_mask - 1));
      if (process_escapes) {
        if ((escape_mask & bits_from_mask_[last] & bits_upto_mask_[n]) != 0) {
          c.column_has_escape = true;
        }
        last = n;
      }
      AddColumn<process_escapes>(&c, block + n - c.next_column_start);
    }
    if (process_escapes && (escape_mask & bits_from_mask_[last]) != 0) {
      c.column_has_escape = true;
    }
    c.pos += 16;
    c.remaining -= 16;
    // Tested once per block: further fields in the same block add no locations, since none of
    // their columns is materialised.
    if (PastLastNeededColumn<process_escapes>(&c)) break;
  }
  *cursor = c;
}

template <bool process_escapes>
void DelimitedTextParser::ParseSingleTupleImpl(int64_t len, char* buffer,
                                               FieldLocation* field_locations, int* num_fields) {
  Cursor c;
  c.pos = buffer;
  c.remaining = len;
  c.next_column_start = buffer;
  c.fields = field_locations;
  c.num_fields = *num_fields;
  c.column_idx = num_partition_keys_;
  c.column_has_escape = false;
  // The pending escape comes from the parser's state, unlike the column and its escape flag, which
  // start afresh.
  c.prev_char_is_escape = prev_char_is_escape_;
  if (CpuInfo::IsSupported(CpuInfo::SSE4_2)) SingleTupleSse<process_escapes>(&c);
  for (; c.remaining > 0; ++c.pos, --c.remaining) {
    const char ch = *c.pos;
    const bool field_end = (!process_escapes || !c.prev_char_is_escape) && IsFieldDelim(ch);
    if (process_escapes) {
      if (ch == escape_char_) {
        c.column_has_escape = true;
        c.prev_char_is_escape = !c.prev_char_is_escape;
      } else {
        c.prev_char_is_escape = false;
      }
    }
    if (field_end) {
      AddColumn<process_escapes>(&c, c.pos - c.next_column_start);
      if (PastLastNeededColumn<process_escapes>(&c)) break;
    }
  }
  // The last field has no delimiter after it and is added here, followed by null locations for
  // missing columns. After an early exit no materialised column is left, so this adds nothing.
  FillColumns<process_escapes>(&c, c.pos - c.next_column_start, true);
  *num_fields = c.num_fields;
  column_idx_ = num_partition_keys_;
  column_has_escape_ = c.column_has_escape;
  prev_char_is_escape_ = c.prev_char_is_escape;
}

void DelimitedTextParser::ParseSingleTuple(int64_t len, char* buffer,
                                           FieldLocation* field_locations, int* num_fields) {
  if (has_escape_char_) {
    ParseSingleTupleImpl<true>(len, buffer, field_locations, num_fields);
  } else {
    ParseSingleTupleImpl<false>(len, buffer, field_locations, num_fields);
  }
}

// Adds the fields that end in this block. True means that the last needed column is done and the
// rest of the row can be ignored. The cursor's position is not moved; the callers do that.
inline bool DelimitedTextParser::VisitRowFields(Cursor* c, uint64_t mask) const {
  char* block = c->pos;
  while (mask != 0) {
    const int n = __builtin_ctzll(mask);
    mask &= mask - 1;
    AddColumn<false>(c, block + n - c->next_column_start);
    if (c->column_idx > skip_after_col_) return true;
  }
  return false;
}

// Completes a row from where the cursor stands. 'done' tells that a wider pass has already found
// all needed fields, and 'blocks' allows the 16-byte steps.
__attribute__((always_inline)) inline void DelimitedTextParser::FinishRowNoEscapes(
    Cursor* c, bool done, bool blocks) const {
  if (has_field_delim_) {
    const __m128i f0 = _mm_set1_epi8(field_delim_);
    const __m128i f1 = _mm_set1_epi8(collection_item_delim_);
    while (blocks && !done && c->remaining >= 16) {
      done = VisitRowFields(c, Matches16(c->pos, f0, f1));
      c->pos += 16;
      c->remaining -= 16;
    }
    // When 'done' is set the position may already be past the last field used, but nothing reads
    // it afterwards.
    for (; !done && c->remaining > 0; ++c->pos, --c->remaining) {
      if (!IsFieldDelim(*c->pos)) continue;
      AddColumn<false>(c, c->pos - c->next_column_start);
      done = c->column_idx > skip_after_col_;
    }
  } else {
    c->pos += c->remaining;
    c->remaining = 0;
  }
  // Past the last materialised column nothing is left to fill in.
  if (!done) FillColumns<false>(c, c->pos - c->next_column_start, true);
}

namespace {

// A row of no bytes is parsed from this empty text, so that no field
// position is computed from a null start.
char kEmptyRow[1] = {'\0'};

}  // namespace

// Sets up a cursor for one row without escapes. The members for line ends and for a pending escape
// are not set here, so it must not be given to the passes that read them.
inline DelimitedTextParser::Cursor DelimitedTextParser::RowStart(const TextRow& row,
                                                                 FieldLocation* fields) const {
  Cursor c;
  c.pos = row.len == 0 ? kEmptyRow : row.start;
  c.remaining = row.len;
  c.next_column_start = c.pos;
  c.fields = fields;
  c.num_fields = 0;
  c.column_idx = num_partition_keys_;
  c.column_has_escape = false;
  return c;
}

__attribute__((target("avx2"))) void DelimitedTextParser::RowsNoEscapesAvx2(
    int n, const TextRow* rows, FieldLocation* field_locations) const {
  const __m256i f0 = _mm256_set1_epi8(field_delim_);
  const __m256i f1 = _mm256_set1_epi8(collection_item_delim_);
  for (int i = 0; i < n; ++i) {
    // Row i writes from slot i * fields_per_row_: with 3 fields per row, row 5 fills slots 15 to
    // 17. The product is formed in 64 bits, so that many rows can't overflow an int.
    Cursor c = RowStart(rows[i], field_locations + static_cast<int64_t>(i) * fields_per_row_);
    bool done = false;
    while (has_field_delim_ && !done && c.remaining >= 64) {
      done = VisitRowFields(&c, Matches64(c.pos, f0, f1));
      c.pos += 64;
      c.remaining -= 64;
    }
    FinishRowNoEscapes(&c, done, true);
  }
}

void DelimitedTextParser::RowsNoEscapes(int n, const TextRow* rows,
                                        FieldLocation* field_locations, bool blocks) const {
  for (int i = 0; i < n; ++i) {
    Cursor c = RowStart(rows[i], field_locations + static_cast<int64_t>(i) * fields_per_row_);
    FinishRowNoEscapes(&c, false, blocks);
  }
}

// Parses n independent rows into field_locations, which needs room for n * fields_per_row_
// entries. The parser's carried state is reset at the end, so a text being read buffer by buffer
// must not be interrupted by this call.
void DelimitedTextParser::ParseRows(int n, const TextRow* rows, FieldLocation* field_locations) {
  if (has_escape_char_) {
    for (int i = 0; i < n; ++i) {
      // A row that ends in an escape character must not escape the first byte of the next one.
      prev_char_is_escape_ = false;
      int num_fields = 0;
      char* start = rows[i].len == 0 ? kEmptyRow : rows[i].start;
      ParseSingleTupleImpl<true>(rows[i].len, start,
                                 field_locations + static_cast<int64_t>(i) * fields_per_row_,
                                 &num_fields);
      DCHECK_EQ(num_fields, fields_per_row_);
    }
  } else if (CpuInfo::IsSupported(CpuInfo::AVX2)) {
    RowsNoEscapesAvx2(n, rows, field_locations);
  } else {
    RowsNoEscapes(n, rows, field_locations, CpuInfo::IsSupported(CpuInfo::SSE4_2));
  }
  ParserReset();
}

// Searches whole blocks only. When nothing is found, 'from' is left at the first byte not
// searched, where FindTupleDelim goes on byte by byte. Escapes are not considered.
__attribute__((target("sse4.2"))) int DelimitedTextParser::FindTupleDelimSse(
    const char* buffer, int* from, int len) const {
  const __m128i chars = _mm_load_si128(reinterpret_cast<const __m128i*>(tuple_search_chars_));
  for (; *from + 16 <= len; *from += 16) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + *from));
    const int mask = _mm_extract_epi16(
        _mm_cmpestrm(chars, num_tuple_chars_, data, 16, kStrCmpMode), 0);
    if (mask != 0) return *from + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return -1;
}

int DelimitedTextParser::FindTupleDelim(const char* buffer, int from, int len) const {
  if (CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    int found = FindTupleDelimSse(buffer, &from, len);
    if (found >= 0) return found;
  }
  for (; from < len; ++from) {
    if (IsTupleDelim(buffer[from])) return from;
  }
  return -1;
}

// Returns the offset just after the first unescaped line end, or -1 if there is none; the offset
// equals len when the line end is the last byte. escapes_before is the number of escape characters
// directly before the buffer, as TrailingEscapes counts them.
int DelimitedTextParser::FindFirstInstance(const char* buffer, int len, int64_t escapes_before) {
  if (cr_offset_ != -1) {
    // The previous buffer ended with a carriage-return line end.
    if (len <= 0) return -1;
    cr_offset_ = -1;
    return buffer[0] == '\n' ? 1 : 0;
  }
  if (!has_tuple_delim_) return -1;
  int from = 0;
  while (true) {
    const int found = FindTupleDelim(buffer, from, len);
    if (found < 0) return -1;
    if (has_escape_char_) {
      // Only after a match: the length of the escape run before it, the
      // bytes before the buffer included.
      int64_t run = 0;
      int i = found - 1;
      while (i >= 0 && buffer[i] == escape_char_) {
        ++run;
        --i;
      }
      // The run reaches the buffer's start, so it may go on before it. With one escape before the
      // buffer, one at byte 0 and a line feed at byte 1 the run is 2, and the line feed counts;
      // without the one before, it would be escaped.
      if (i < 0) run += escapes_before;
      if ((run & 1) != 0) {
        from = found + 1;
        continue;
      }
    }
    if (buffer[found] == '\r' && cr_is_tuple_delim_) {
      // Whether a line feed completes the pair is known only from the next buffer. The 0 makes the
      // next call answer from its first byte: 1 if that is a line feed, otherwise 0.
      if (found + 1 == len) {
        cr_offset_ = 0;
        return -1;
      }
      if (buffer[found + 1] == '\n') return found + 2;
    }
    return found + 1;
  }
}

// Counts the escape characters that end the buffer, for use as escapes_before with the buffer that
// follows. The run stops at the buffer's start: if all len bytes are escape characters the result
// is len, without any from earlier buffers.
int64_t DelimitedTextParser::TrailingEscapes(const char* buffer, int64_t len) const {
  if (!has_escape_char_) return 0;
  int64_t run = 0;
  while (run < len && buffer[len - 1 - run] == escape_char_) ++run;
  return run;
}

}  // namespace orvex
