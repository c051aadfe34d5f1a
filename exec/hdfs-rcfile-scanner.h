// Copyright (c) the Orvex developers.
//
// The scanner of RCFiles: row groups, each a key section with the row count
// and every column's field lengths, then one data section per column. Only
// the sections of the columns the query needs are read and decompressed;
// the others are skipped in the stream. Fields are plain text (no escapes)
// converted by the text converter. Every length read from the file is
// bounded by the buffer it indexes: a bad length is an error of the range,
// which resumes at the next sync marker. The header range, the split rule,
// the sync markers and the recovery are the base's.

#ifndef ORVEX_EXEC_HDFS_RCFILE_SCANNER_H
#define ORVEX_EXEC_HDFS_RCFILE_SCANNER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/base-sequence-scanner.h"

namespace orvex {

class HdfsRCFileScanner : public BaseSequenceScanner {
 public:
  static const uint8_t RCFILE_VERSION_HEADER[4];
  static const char* const RCFILE_KEY_CLASS_NAME;
  static const char* const RCFILE_VALUE_CLASS_NAME;
  static const char* const RCFILE_METADATA_KEY_NUM_COLS;

  struct RcFileHeader : public FileHeader {
    // 0: the "SEQ" 6 form; 1: "RCF" 1.
    int32_t version = 0;
    int32_t num_cols = -1;
  };

  HdfsRCFileScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~HdfsRCFileScanner() override;

  Status Prepare(ScannerContext* context) override;
  void Close() override;

 protected:
  FileHeader* AllocateFileHeader() override { return new RcFileHeader; }
  Status ReadFileHeader() override;
  Status InitNewRange() override;
  Status ProcessRange() override;
  THdfsFileFormat::type file_format() const override { return THdfsFileFormat::RC_FILE; }

 private:
  struct ColumnInfo {
    bool materialize_column;
    int32_t stored_len;
    int32_t uncompressed_buffer_len;
    const uint8_t* field_lengths;
    int32_t field_lengths_len;
    int32_t field_lengths_pos;
    int32_t start_offset;
    int32_t field_offset;
    int32_t field_len;
    int32_t field_len_repeats;
  };

  Status ReadNumColumnsMetadata();
  void ResetRowGroup();
  Status ReadRowGroup();
  // Asks the stream ahead for the next row group's header, key section and
  // needed columns, guessed from the group that began at 'group_start'
  // and whose key section ended at 'key_end'.
  void ReadNextRowGroupAhead(int64_t group_start, int64_t key_end);
  Status ReadRowGroupHeader();
  Status ReadKeyBuffers();
  Status GetCurrentKeyBuffer(int col_idx, bool skip, const uint8_t** key_buf_ptr,
                             const uint8_t* key_end);
  Status ReadColumnBuffers();
  // Passes over 'length' bytes of unneeded columns without reading them
  // (where the stream can); false with parse_status_ set on failure.
  bool SkipColumns(int64_t length);
  // Moves column 'col_idx' to its next field; false with *status set when
  // the field's length cannot be decoded or the field runs past the
  // column's data.
  bool NextField(int col_idx, Status* status);
  // The next 'n' fields of column 'col_idx': their bytes in 'data' and
  // their lengths in 'lens'. Returns how many were decoded; fewer than 'n'
  // with *status set when the next one fails.
  int NextFields(int col_idx, int n, const char** data, int32_t* lens, Status* status);
  // Converts the next 'n' rows of the row group into the tuples from
  // tuple_ on and adds the rows the conjuncts accept, at most 'allowed',
  // from 'tuple_row' on; *num_added counts them. A column at a time: the
  // fields of every needed column are decoded first, then every slot is
  // written for all rows, then the rows are reported (conversion errors in
  // row order) and filtered in order. Rows before a field that fails are
  // still converted and reported, then its error is returned.
  Status WriteRows(int n, int allowed, MemPool* pool, TupleRow* tuple_row, int* num_added);
  // Writes 'slot' of the 'num_rows' tuples from tuple_ on from their fields
  // ('data', 'lens'), in one loop of the slot's type; sets errors[r] for
  // each row that does not convert (the slot is then NULL) and returns
  // whether any did not.
  bool WriteSlots(const SlotDescriptor* slot, int num_rows, bool copy_strings, MemPool* pool,
                  const char* const* data, const int32_t* lens, uint8_t* errors);
  // Integers: plain decimal texts are converted in the loop, the rest (and
  // the NULL form) by the text converter.
  template <typename T, int max_digits>
  bool WriteIntSlot(const SlotDescriptor* slot, int num_rows, const char* const* data,
                    const int32_t* lens, uint8_t* errors);
  // Strings pointing into the row-group buffer (no copy).
  void WriteStringSlot(const SlotDescriptor* slot, int num_rows, const char* const* data,
                       const int32_t* lens);

  // One entry per column of the file, from a pool charged to the node.
  ColumnInfo* columns_;
  int num_columns_;
  // The file's columns the query needs, in order.
  std::vector<int> needed_columns_;
  // Per materialised slot: its column's index in needed_columns_, or -1.
  std::vector<int> slot_needed_;
  // The fields of the rows being written, needed column by needed column,
  // and which rows each materialised slot failed to convert, slot by slot
  // (each 'slice_capacity_' entries).
  std::vector<const char*> slice_data_;
  std::vector<int32_t> slice_lens_;
  std::vector<uint8_t> slot_errors_;
  int slice_capacity_;
  std::unique_ptr<MemPool> key_pool_;
  uint8_t* key_buffer_;
  int32_t key_buffer_capacity_;
  int32_t num_rows_;
  int32_t row_pos_;
  int32_t key_length_;
  int32_t compressed_key_length_;
  bool row_group_buffer_reusable_;
  uint8_t* row_group_buffer_;
  int64_t row_group_length_;
  int64_t row_group_buffer_capacity_;
};

}  // namespace orvex

#endif
