// Copyright (c) the Orvex developers.
//
// The scanner of delimited-text files. One instance reads one scan range
// through its context's stream, finds field and row boundaries with the
// delimited-text parser and writes tuples through the scanner base. Fields
// are parsed in place in the I/O buffers; only what crosses a buffer
// boundary is copied (the unfinished field, and the unfinished row's text
// for error messages), and a tuple whose fields span buffers is built in a
// pending tuple in the scanner's own pool.
//
// Split ownership: a row belongs to the range that holds the line end
// before it (the range at offset 0 owns the file's first row). So a
// scanner not at offset 0 skips through the first line end in its range,
// and every scanner reads on past its range's end until one more row is
// complete. Whether the bytes at a range's start continue a line end or an
// escape run is decided from the bytes before the range, so that both
// scanners of a boundary agree: a line feed right after a carriage return
// is half of one line end, and a line delimiter after an odd run of escape
// characters is no line end at all.
//
// The scanner decompresses nothing: a compressed file in a text partition
// is parsed as its raw bytes (the scanner of the split at offset 0 logs a
// warning naming the file).

#ifndef ORVEX_EXEC_HDFS_TEXT_SCANNER_H
#define ORVEX_EXEC_HDFS_TEXT_SCANNER_H

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "exec/hdfs-scanner.h"
#include "exec/string-buffer.h"
#include "util/runtime-profile.h"

namespace llvm {
class Function;
}

namespace orvex {

struct HdfsFileDesc;

class HdfsTextScanner : public HdfsScanner {
 public:
  // Past its range a scanner reads this many bytes at a time.
  static const int NEXT_BLOCK_READ_SIZE = 1024;

  HdfsTextScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~HdfsTextScanner() override;

  // Issues every split of every file at once; the first error stops.
  static Status IssueInitialRanges(HdfsScanNode* scan_node,
                                   const std::vector<HdfsFileDesc*>& files);
  // The compiled block writer for the node's text files over 'conjuncts',
  // or null (run interpreted).
  static llvm::Function* Codegen(HdfsScanNode* scan_node, const std::vector<Expr*>& conjuncts);

  Status Prepare(ScannerContext* context) override;
  Status ProcessSplit() override;
  void Close() override;

 protected:
  void LogRowParseError(int row_idx, std::stringstream* ss) override;

  // Makes the next bytes current: with 'num_bytes' > 0 that many (fewer only
  // at the end of the file, reading past the range), else the rest of the
  // current I/O buffer (nothing once the range is used up).
  virtual Status FillByteBuffer(bool* eosr, int num_bytes = 0);

  // For a scanner that supplies its bytes differently (FillByteBuffer): the
  // format and compression its ranges complete with and its compiled
  // writers are kept under.
  HdfsTextScanner(HdfsScanNode* scan_node, RuntimeState* state, THdfsFileFormat::type format,
                  THdfsCompression::type compression);
  // Forgets the unfinished row (its carried text and pending slots): the
  // bytes that would finish it are lost, so it is no row.
  void DiscardUnfinishedRow();

 private:
  Status InitNewRange();
  void ResetScanner();
  // Skips to the first row this range owns; *found is false when the range
  // holds no line end.
  Status FindFirstTuple(bool* found);
  // Where the bytes before this range's start leave the first byte: the
  // length of the escape run that ends just before it, and whether the
  // byte before it is a carriage return that ends a line.
  Status ReadBytesBeforeRange(int64_t* escapes_before, bool* after_cr_line_end);
  // Parses and writes rows until the range (or, 'past_scan_range', one
  // more row) is done.
  Status ProcessRange(int* num_tuples, bool past_scan_range);
  // Reads on past the range until one more row is complete, or completes
  // the unterminated last row of the file.
  Status FinishScanRange();
  // Writes the rows of one parse step; returns the number added.
  int WriteFields(MemPool* pool, TupleRow* tuple_row, int num_fields, int num_tuples);
  void WritePartialTuple(FieldLocation* fields, int num_fields);
  // Joins the carried bytes of a field and its rest in 'pool'.
  Status CopyBoundaryField(FieldLocation* data, MemPool* pool);
  // Keeps the unfinished row's text (and field) of this step.
  Status CarryUnfinishedRow(int num_tuples, char* col_start);
  // A note in the error log when the file's name says it is compressed.
  void WarnIfCompressed();


 protected:
  // The bytes being parsed; FillByteBuffer sets them.
  char* byte_buffer_ptr_;
  char* byte_buffer_end_;
  int32_t byte_buffer_len_;

 private:
  std::unique_ptr<MemPool> carry_pool_;
  StringBuffer carried_row_;
  StringBuffer carried_column_;
  int32_t slot_idx_;
  std::unique_ptr<DelimitedTextParser> delimited_text_parser_;
  std::vector<FieldLocation> field_locations_;
  std::vector<char*> row_end_locations_;
  char* parse_start_ptr_;
  bool pending_row_has_error_;
  Tuple* pending_tuple_;
  bool pending_tuple_empty_;
  RuntimeProfile::Counter* delimiter_parse_timer_;

  // The partition's materialisation flags as the parser takes them.
  std::unique_ptr<bool[]> is_materialized_col_;
  // Bytes of an unterminated row have been parsed (in any column,
  // materialised or not): at the end of the file it is one more row.
  bool row_started_;
  // The last row end of the previous step was a carriage return (its line
  // feed may open the next step).
  bool last_row_end_was_cr_;
  bool cr_is_line_end_;
  // What Close reports and which compiled writers the scanner takes.
  THdfsFileFormat::type format_;
  THdfsCompression::type compression_;
};

}  // namespace orvex

#endif
