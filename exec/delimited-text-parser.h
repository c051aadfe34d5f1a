// Copyright (c) the Orvex developers.
//
// Finds where the fields of delimited text lie and where each row ends. It
// never copies, converts or unescapes a byte: it records, for the fields of
// materialised columns only, a pointer into the caller's buffer and a
// length (negative when the field holds escape characters), and the address
// of every row's line-delimiter byte.
//
// Every scan has a 16-bytes-a-step path (SSE4.2 string compare) and a
// byte-by-byte path for the tail and for processors without SSE4.2. Both
// give the same field positions, row ends and carried state for every
// input: the rules below are written once, for both.
//
// Rules that matter for odd table metadata:
// - A delimiter of 0 means none, for the line, field and collection-item
//   delimiters alike, so NUL bytes in the data are ordinary bytes.
// - With line feed as line delimiter a lone carriage return also ends a
//   row, and carriage return + line feed is one line end; except when the
//   field or collection-item delimiter is a carriage return: it then ends
//   fields only, and rows end at line feeds alone.
// - Delimiter sets that cannot be parsed consistently (an escape character
//   equal to a delimiter, a field delimiter equal to the line delimiter, no
//   delimiter at all) are refused by CheckDelimiters before a scan starts; a
//   parser built from one anyway stays memory-safe but its fields are
//   unspecified.

#ifndef ORVEX_EXEC_DELIMITED_TEXT_PARSER_H
#define ORVEX_EXEC_DELIMITED_TEXT_PARSER_H

#include <emmintrin.h>

#include <cstdint>
#include <string>

#include "common/status.h"

namespace orvex {

// Where one field of delimited text lies. 'len' < 0: the field holds escape
// characters, is -len bytes long and must be unescaped. A column filled in
// because its row had too few fields has a null 'start' and length 0.
struct FieldLocation {
  char* start;
  int len;
  // The type in the code generator's IR module.
  static const char* LLVM_CLASS_NAME;
};

// One row of text that stands alone (a record's value in a container
// format): 'len' bytes at 'start'; 'start' may be null when 'len' is 0.
struct TextRow {
  char* start;
  int64_t len;
};

class DelimitedTextParser {
 public:
  // 'is_materialized_col' (borrowed, 'num_cols' flags indexed by table
  // column, partition keys first) says which columns get field locations.
  // A zero byte for a delimiter or the escape character means none.
  DelimitedTextParser(int num_cols, int num_partition_keys, const bool* is_materialized_col,
                      char tuple_delim, char field_delim = '\0',
                      char collection_item_delim = '\0', char escape_char = '\0');

  // OK when a parser of these delimiters is supported; otherwise an error
  // saying which rule the set breaks.
  static Status CheckDelimiters(char tuple_delim, char field_delim, char collection_item_delim,
                                char escape_char);

  // Starts a new stream: no field open, no escape or carriage return carried.
  void ParserReset();

  // Parses from *byte_buffer_ptr ('remaining_len' bytes), finishing at most
  // 'max_tuples' (> 0) rows. Adds to *num_tuples and *num_fields, which are
  // also the next free index of 'row_end_locations' and 'field_locations'
  // (the caller sizes them: max_tuples row ends, max_tuples x materialised
  // columns fields). Advances *byte_buffer_ptr over what was consumed; on
  // return *next_column_start is the start of the field not yet finished
  // (equal to *byte_buffer_ptr just after a delimiter). A field or row may
  // span calls: the caller keeps the unfinished field's bytes. Without a
  // line delimiter the whole buffer is one row. Always OK.
  Status ParseFieldLocations(int max_tuples, int64_t remaining_len, char** byte_buffer_ptr,
                             char** row_end_locations, FieldLocation* field_locations,
                             int* num_tuples, int* num_fields, char** next_column_start);

  // Parses 'len' bytes as exactly one row: only field and collection-item
  // delimiters end fields; missing columns are filled in. The escape state
  // carried in is whatever the previous call left.
  void ParseSingleTuple(int64_t len, char* buffer, FieldLocation* field_locations,
                        int* num_fields);

  // Parses each of 'n' rows as ParseSingleTuple parses one from a fresh
  // state: no escape carries into a row or out of it, so the rows do not
  // depend on each other. Row i's fields go to field_locations +
  // i * fields_per_row(); a row of no bytes is an empty first field, never
  // a null one. Leaves the parser reset.
  void ParseRows(int n, const TextRow* rows, FieldLocation* field_locations);
  // The fields each row gives: one per materialised non-partition column.
  int fields_per_row() const { return fields_per_row_; }

  // The offset just after the first unescaped line end in the buffer (after
  // the line feed of a carriage return + line feed pair), or -1 when there
  // is none. 'escapes_before' is the length of the run of escape
  // characters that ends just before the buffer (from the previous buffer,
  // or the bytes before a scan range): it decides whether a line delimiter
  // at the buffer's start, or after a run reaching the start, is escaped.
  // A carriage return that is the buffer's last byte may be half of a pair:
  // the call returns -1 and the next call (without ParserReset) returns 1
  // when its buffer starts with a line feed, else 0.
  int FindFirstInstance(const char* buffer, int len, int64_t escapes_before = 0);

  // The length of the run of escape characters the bytes end with (0
  // without an escape character): what FindFirstInstance wants as
  // 'escapes_before' for the bytes that follow.
  int64_t TrailingEscapes(const char* buffer, int64_t len) const;

  // Closes a row that ends without a line delimiter: records the last
  // column ('len' bytes at *last_column, or nothing when 'last_column' is
  // null) and then fills the missing columns with null fields. Nothing is
  // added once the row has all its columns.
  template <bool process_escapes>
  void FillColumns(int len, char** last_column, int* num_fields, FieldLocation* field_locations);

  bool AtTupleStart() const { return column_idx_ == num_partition_keys_; }
  // Whether the field being parsed belongs to a materialised column.
  bool ReturnCurrentColumn() const {
    return column_idx_ < num_cols_ && is_materialized_col_[column_idx_];
  }
  char escape_char() const { return escape_char_; }

  // The state carried between calls, for tests and the scanners' checks.
  int column_idx() const { return column_idx_; }
  bool column_has_escape() const { return column_has_escape_; }
  bool prev_char_is_escape() const { return prev_char_is_escape_; }
  int64_t cr_offset() const { return cr_offset_; }

 private:
  // The parse state of one call, kept in locals (registers) while a path
  // runs and written back when the call ends.
  struct Cursor {
    char* pos;
    int64_t remaining;
    char* next_column_start;
    FieldLocation* fields;
    int num_fields;
    char** row_ends;
    int num_tuples;
    int column_idx;
    bool column_has_escape;
    bool prev_char_is_escape;
    int64_t cr_offset;
  };

  bool ReturnColumn(int column_idx) const {
    return column_idx < num_cols_ && is_materialized_col_[column_idx];
  }
  template <bool process_escapes>
  void AddColumn(Cursor* c, int64_t len) const;
  template <bool process_escapes>
  void FillColumns(Cursor* c, int64_t len, bool has_last_column) const;
  // Ends the row whose line delimiter is at 'delim'.
  template <bool process_escapes>
  void EndTuple(Cursor* c, char* delim) const;

  // The block path, while at least 16 bytes remain, and the byte path over
  // what remains. True when they stopped because max_tuples rows are done.
  template <bool process_escapes>
  bool ParseSse(int max_tuples, Cursor* cursor) const;
  // One 16-byte step of the block path at the position (true: max_tuples
  // rows are done).
  template <bool process_escapes>
  bool SseBlock(Cursor* cursor, __m128i delims, __m128i escapes, int max_tuples) const;
  // With AVX2 and an escape character: 64 bytes that hold no escape
  // character (and carry none in) are parsed as without escapes; others
  // go through four 16-byte steps.
  bool ParseEscapesAvx2(int max_tuples, Cursor* cursor) const;
  template <bool process_escapes>
  bool ParseBytes(int max_tuples, Cursor* cursor) const;
  // Without materialised columns and escapes only line ends matter: 64
  // bytes a step with AVX2, then 32 and 16 with SSE.
  bool CountAvx2(int max_tuples, Cursor* cursor) const;
  bool CountSse(int max_tuples, Cursor* cursor) const;
  // The line ends of 'mask' (bit i: byte i at the position), then 'step'
  // bytes consumed unless max_tuples rows are done (true).
  // *after_line_end: just after the last line end seen.
  bool VisitLineEnds(Cursor* c, uint64_t mask, int step, int max_tuples,
                     char** after_line_end) const;
  // The block path without escapes: byte compares instead of a string
  // compare, 64 bytes a step with AVX2, then 16 with SSE. Past the row's
  // last materialised column only line ends are visited; the field
  // delimiters passed meanwhile are counted once, when the call ends inside
  // such a row, so the carried state is the same as the other paths'.
  bool ParseNoEscapesAvx2(int max_tuples, Cursor* cursor) const;
  bool ParseNoEscapesSse(int max_tuples, Cursor* cursor) const;
  // One step of 'step' bytes at the position, its line ends and field
  // delimiters in the masks (a byte in both counts as a field delimiter
  // only). *skipping: past the last materialised column, the field
  // delimiters from *skip_from on not counted yet.
  template <bool process_escapes>
  bool VisitNoEscapes(Cursor* c, uint64_t tuple_mask, uint64_t field_mask, int step,
                      int max_tuples, bool* skipping, char** skip_from) const;
  // Counts the field delimiters in [from, position) into the column index
  // and the next field start.
  void CountFields(Cursor* c, const char* from) const;

  template <bool process_escapes>
  void ParseSingleTupleImpl(int64_t len, char* buffer, FieldLocation* field_locations,
                            int* num_fields);
  template <bool process_escapes>
  void SingleTupleSse(Cursor* cursor) const;
  // In a single tuple without escapes: once the last materialised column
  // is behind, moves the cursor to the end of the bytes and returns true.
  template <bool process_escapes>
  bool PastLastNeededColumn(Cursor* c) const;

  // ParseRows without an escape character: 64 bytes a step with AVX2,
  // then 16 (unless 'blocks' is false: the byte path alone), then bytes; a
  // row's parse ends at its last materialised column.
  void RowsNoEscapesAvx2(int n, const TextRow* rows, FieldLocation* field_locations) const;
  void RowsNoEscapes(int n, const TextRow* rows, FieldLocation* field_locations,
                     bool blocks) const;
  // A fresh state at the start of 'row', its fields to go to 'fields'.
  Cursor RowStart(const TextRow& row, FieldLocation* fields) const;
  // The rest of one row from 'c' (fresh state at the row's start, moved by
  // any 64-byte steps): 16-byte steps, bytes, then the filled-in columns.
  // 'done': the last materialised column is already behind.
  void FinishRowNoEscapes(Cursor* c, bool done, bool blocks) const;
  // The field delimiters of 'mask' (bit i: byte i at the position); true
  // once the last materialised column is behind.
  bool VisitRowFields(Cursor* c, uint64_t mask) const;

  // Offset of the first line-delimiter byte at or after 'from', or -1.
  int FindTupleDelim(const char* buffer, int from, int len) const;
  int FindTupleDelimSse(const char* buffer, int* from, int len) const;

  bool IsTupleDelim(char c) const {
    return has_tuple_delim_ && (c == tuple_delim_ || (cr_is_tuple_delim_ && c == '\r'));
  }
  bool IsFieldDelim(char c) const {
    return has_field_delim_ && (c == field_delim_ || c == collection_item_delim_);
  }

  // The search sets: line-delimiter characters; all delimiter characters
  // (line ones first); the field delimiters alone.
  alignas(16) char tuple_search_chars_[16];
  alignas(16) char delim_search_chars_[16];
  alignas(16) char field_search_chars_[16];
  int num_tuple_chars_;
  int num_delims_;
  int num_field_delims_;

  // Zero delimiters are replaced: a zero collection-item delimiter by the
  // field delimiter and the other way round, so that a compare with either
  // never matches a NUL byte; has_field_delim_ says whether there is any.
  char field_delim_;
  char collection_item_delim_;
  bool has_field_delim_;
  char tuple_delim_;
  bool has_tuple_delim_;
  // Line feed ends lines and no field delimiter is a carriage return.
  bool cr_is_tuple_delim_;
  bool has_escape_char_;
  char escape_char_;

  // The column being parsed has held an escape character so far.
  bool column_has_escape_;
  // The last byte examined was an unescaped escape character.
  bool prev_char_is_escape_;
  // -1, or the remaining length at which the byte after a carriage-return
  // line end is examined (0 between calls: the last buffer ended just
  // after one).
  int64_t cr_offset_;

  // Entry i: bits i..15 and bits 0..i.
  uint16_t bits_from_mask_[16];
  uint16_t bits_upto_mask_[16];

  int num_cols_;
  int num_partition_keys_;
  const bool* is_materialized_col_;
  // No column is materialised: rows are only counted.
  bool count_only_;
  // Past this column a row's fields are not visited one by one (the last
  // materialised column; every column's index when none is).
  int skip_after_col_;
  int fields_per_row_;
  int column_idx_;
};

// Resolves the escape characters of one 16-byte block (bit i = byte i):
// drops from 'escape_mask' the escape characters that are themselves
// escaped, and from 'delim_mask' the delimiters that are escaped.
// 'last_char_escape' says on entry whether the block's first byte is
// escaped, and on return whether the next block's is.
void ProcessEscapeMask(uint16_t escape_mask, bool* last_char_escape, uint16_t* delim_mask);

}  // namespace orvex

#endif
