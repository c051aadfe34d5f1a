// Copyright (c) the Orvex developers.
//
// The scanner of SequenceFiles (version 6) whose values are Text: keys are
// ignored, each value is one row of delimited text in the partition's
// delimiters. Uncompressed, record-compressed and block-compressed files
// are read with any codec of the codec map. The header range, the split
// rule, the sync markers and the recovery from bad blocks are the base's.
//
// Every value is parsed from a fresh parser state: an escape character
// that ends one value does not escape the first byte of the next, so the
// rows of a file do not depend on where its splits fall.

#ifndef ORVEX_EXEC_HDFS_SEQUENCE_SCANNER_H
#define ORVEX_EXEC_HDFS_SEQUENCE_SCANNER_H

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "exec/base-sequence-scanner.h"
#include "exec/delimited-text-parser.h"

namespace llvm {
class Function;
}

namespace orvex {

class HdfsSequenceScanner : public BaseSequenceScanner {
 public:
  static const uint8_t SEQFILE_VERSION_HEADER[4];
  static const char* const SEQFILE_VALUE_CLASS_NAME;

  struct SeqFileHeader : public FileHeader {
    bool is_record_compressed = false;
  };

  HdfsSequenceScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~HdfsSequenceScanner() override;

  // The compiled block writer over 'conjuncts', or null.
  static llvm::Function* Codegen(HdfsScanNode* scan_node, const std::vector<Expr*>& conjuncts);

  Status Prepare(ScannerContext* context) override;

 protected:
  void LogRowParseError(int row_idx, std::stringstream* ss) override;
  FileHeader* AllocateFileHeader() override { return new SeqFileHeader; }
  Status ReadFileHeader() override;
  Status InitNewRange() override;
  Status ProcessRange() override;
  THdfsFileFormat::type file_format() const override { return THdfsFileFormat::SEQUENCE_FILE; }

 private:
  // The record length and key length, checked.
  Status ReadBlockHeader();
  // The next record's value.
  Status GetRecord(TextRow* location);
  // The records of an uncompressed range, a batch at a time.
  Status ProcessUncompressedRecords();
  // Locates up to 'max' records that lie whole in the stream's current
  // buffer, each followed there by the start of another record (not a sync
  // marker, not the file's end), into 'locations', and moves the stream
  // past them. Anything else (a record across buffers, a marker, a bad
  // length) is left to GetRecord, which reports it. Returns the number
  // located, or -1 with *status set when the stream fails.
  int LocateBufferedRecords(int max, TextRow* locations, Status* status);
  // Parses and writes the first 'n' records of record_locations_ and
  // commits them.
  Status WriteRecords(MemPool* pool, TupleRow* tuple_row, int n);
  Status ProcessBlockCompressedScanRange();
  Status ReadCompressedBlock();
  Status ProcessDecompressedBlock();
  // Splits the values of the first 'n' records of record_locations_ into
  // field_locations_, all in one pass of the text parser.
  void ParseValues(int n);

  std::unique_ptr<DelimitedTextParser> text_parser_;
  std::unique_ptr<bool[]> is_materialized_col_;
  std::vector<FieldLocation> field_locations_;
  std::vector<TextRow> record_locations_;
  int32_t record_length_;
  int32_t record_key_length_;
  uint8_t* decompressed_data_;
  int64_t decompressed_len_;
  int64_t block_records_left_;
  uint8_t* next_block_record_;
};

}  // namespace orvex

#endif
