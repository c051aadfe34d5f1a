// Copyright (c) the Orvex developers.

#include "exec/hdfs-sequence-scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/stopwatch.h"

namespace orvex {

// Scans a Hadoop sequence file whose values are delimited text and turns each value into a row.
// ReadFileHeader checks the file and fills the header; Prepare sizes the location arrays;
// InitNewRange builds the parser and, if needed, the decompressor; ProcessRange then picks one of
// three paths by compression kind. Each path first locates values as start and length in
// record_locations_, then ParseValues splits them into field_locations_, and the writers build
// tuples from those. Between records or blocks the stream must stand at a length or at a sync
// marker, so every path consumes exactly what it accepted.
const uint8_t HdfsSequenceScanner::SEQFILE_VERSION_HEADER[4] = {'S', 'E', 'Q', 6};
// Values are read as a variable-length integer followed by that many bytes of text, so a file with
// another value class is refused in ReadFileHeader.
const char* const HdfsSequenceScanner::SEQFILE_VALUE_CLASS_NAME = "org.apache.hadoop.io.Text";

namespace {
// The largest compressed value section of a block.
const int64_t kMaxBlockSize = 1024LL * 1024 * 1024;
// How far ahead of the record walk its buffer's lines are fetched.
const int64_t kPrefetchDistance = 2048;
}  // namespace

// A zero block_records_left_ means that no decompressed block is pending; decompressed_data_ and
// next_block_record_ mean nothing until a record or block has been decompressed.
HdfsSequenceScanner::HdfsSequenceScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : BaseSequenceScanner(scan_node, state),
    record_length_(0),
    record_key_length_(0),
    decompressed_data_(nullptr),
    decompressed_len_(0),
    block_records_left_(0),
    next_block_record_(nullptr) {}

HdfsSequenceScanner::~HdfsSequenceScanner() {}

// Values are delimited text once located, so the text writer's generated code serves here too.
// Where no compiled function is set, the callers fall back to WriteAlignedTuples.
llvm::Function* HdfsSequenceScanner::Codegen(HdfsScanNode* scan_node,
                                         const std::vector<Expr*>& conjuncts) {
  return CodegenTextWriter(scan_node, conjuncts);
}

// Sizes the location arrays once for the largest slice: one entry per record, and one per slot of
// every record. With a batch size of 1024 and 3 slots that is 1024 records and 3072 fields. The
// slices located later index these arrays without growing them, so they must not exceed the batch
// size. With no slots, one field per record is still allotted.
Status HdfsSequenceScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(BaseSequenceScanner::Prepare(context));
  const size_t num_slots = std::max<size_t>(1, scan_node_->materialized_slots().size());
  record_locations_.resize(state_->batch_size());
  field_locations_.resize(state_->batch_size() * num_slots);
  return Status::OK;
}

// Reads the header fields strictly in file order, since each one starts where the previous one
// ended. A failed stream read returns parse_status_, while content that does not match returns a
// Status of its own.
Status HdfsSequenceScanner::ReadFileHeader() {
  SeqFileHeader* header = static_cast<SeqFileHeader*>(header_);
  uint8_t* magic;
  if (!stream_->ReadBytes(4, &magic, &parse_status_)) return parse_status_;
  if (memcmp(magic, SEQFILE_VERSION_HEADER, 4) != 0) {
    return Status("Invalid SEQFILE_VERSION_HEADER: '" + ReadWriteUtil::HexDump(magic, 4) + "'");
  }
  // Any key class: keys are skipped.
  if (!stream_->SkipText(&parse_status_)) return parse_status_;
  uint8_t* class_name;
  int len;
  if (!stream_->ReadText(&class_name, &len, &parse_status_)) return parse_status_;
  // The length is compared first, so memcmp runs only when both names have the same number of
  // bytes. A 24-byte name fails here without being compared to the 25-byte expected one.
  if (len != static_cast<int>(strlen(SEQFILE_VALUE_CLASS_NAME)) ||
      memcmp(class_name, SEQFILE_VALUE_CLASS_NAME, len) != 0) {
    return Status("Invalid SEQFILE_VALUE_CLASS_NAME: '" +
                  std::string(reinterpret_cast<char*>(class_name), len) + "'");
  }
  bool is_blk_compressed;
  if (!stream_->ReadBoolean(&header->is_compressed, &parse_status_)) return parse_status_;
  if (!stream_->ReadBoolean(&is_blk_compressed, &parse_status_)) return parse_status_;
  // The block flag matters only when the file is compressed. Flags (true, false) mean record
  // compression, (true, true) block compression and (false, anything) none, so later code
  // recognises block compression as is_compressed without is_record_compressed.
  header->is_record_compressed = header->is_compressed && !is_blk_compressed;
  // The codec name is present in the header only for compressed files. Reading it unconditionally
  // would take the metadata count for a text length.
  if (header->is_compressed) {
    uint8_t* codec;
    if (!stream_->ReadText(&codec, &len, &parse_status_)) return parse_status_;
    header->codec.assign(reinterpret_cast<char*>(codec), len);
  }
  RETURN_IF_ERROR(ResolveCodec(header));
  VLOG(2) << stream_->filename() << ": "
          << (header->is_compressed
                  ? (header->is_record_compressed ? "row compressed" : "block compressed")
                  : "not compressed")
          << (header->is_compressed ? " " + header->codec : "");
  int32_t num_entries;
  if (!stream_->ReadInt(&num_entries, &parse_status_)) return parse_status_;
  // Each metadata entry is a key and a value, hence two skips per turn. The contents are not used,
  // but they must be passed over to reach the sync marker.
  for (int32_t i = 0; i < num_entries; ++i) {
    if (!stream_->SkipText(&parse_status_)) return parse_status_;
    if (!stream_->SkipText(&parse_status_)) return parse_status_;
  }
  uint8_t* sync;
  if (!stream_->ReadBytes(SYNC_HASH_SIZE, &sync, &parse_status_)) return parse_status_;
  // The marker is copied because the header outlives this read, whereas the pointer refers to
  // bytes handed out by the stream.
  memcpy(header->sync, sync, SYNC_HASH_SIZE);
  // A block-compressed file has an escape and a marker before its first
  // block; the first record of the others follows the header's marker.
  header->header_size = stream_->file_offset();
  if (!header->is_compressed || header->is_record_compressed) {
    header->header_size -= SYNC_HASH_SIZE;
  }
  return Status::OK;
}

// Needs a parsed header, since the choice of buffers and decompressor depends on it. The column
// flags are filled before the parser is constructed, because the parser is given a raw pointer to
// them.
Status HdfsSequenceScanner::InitNewRange() {
  DCHECK(header_ != nullptr);
  only_parsing_header_ = false;
  HdfsPartitionDescriptor* partition = context_->partition_descriptor();
  text_converter_.reset(new TextConverter(partition->escape_char(),
                                          scan_node_->hdfs_table()->null_column_value(), true));
  const int num_cols = scan_node_->num_cols();
  is_materialized_col_.reset(new bool[std::max(1, num_cols)]);
  for (int i = 0; i < num_cols; ++i) {
    is_materialized_col_[i] = scan_node_->is_materialized_col()[i] != 0;
  }
  text_parser_.reset(new DelimitedTextParser(
      num_cols, scan_node_->num_partition_keys(), is_materialized_col_.get(), '\0',
      partition->field_delim(), partition->collection_delim(), partition->escape_char()));
  // Each value gives one field per materialised slot, as the writers take
  // them.
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  // The writers step through field_locations_ by num_slots per row, so the parser must produce the
  // same stride. With 2 fields per value and 3 slots, the second row would start at field 2 while
  // the writer looked at field 3.
  if (text_parser_->fields_per_row() != num_slots) {
    return Status("A value of " + std::string(stream_->filename()) + " parses into " +
                  std::to_string(text_parser_->fields_per_row()) + " fields for " +
                  std::to_string(num_slots) + " slots.");
  }
  block_records_left_ = 0;
  // Uncompressed values are parsed where they lie, a batch of them at a
  // time: the stream's buffers (and stitched bytes) stay with the batch.
  if (!header_->is_compressed) stream_->set_contains_tuple_data(true);
  // String slots may point into the decompressed bytes, so whether there are any is passed to the
  // decompressor set-up. ReadCompressedBlock later asks the decompressor whether its output is
  // reused before it hands the pool on.
  if (header_->is_compressed) {
    RETURN_IF_ERROR(CreateDecompressor(block_data_pool_.get(),
                                       scan_node_->tuple_desc()->string_slots().empty()));
  }
  return InitializeWriteTuplesFn(partition, THdfsFileFormat::SEQUENCE_FILE,
                                 "HdfsSequenceScanner");
}

// The index refers to the slice most recently located in record_locations_, so this must run
// before the next slice overwrites it. The check is against the array's size, not against the
// number of records in the slice.
void HdfsSequenceScanner::LogRowParseError(int row_idx, std::stringstream* ss) {
  CHECK_LT(row_idx, static_cast<int>(record_locations_.size()));
  const TextRow& record = record_locations_[row_idx];
  AppendQuoted(record.start, record.len, ss);
}

// Expects the first n entries of record_locations_ to be filled. The fields of value i then start
// at i times the number of slots in field_locations_.
void HdfsSequenceScanner::ParseValues(int n) {
  // Every value is parsed from a fresh state: no escape carries into the
  // next one.
  text_parser_->ParseRows(n, record_locations_.data(), field_locations_.data());
}

// Block-compressed and uncompressed files have their own loops. Record-compressed files are
// handled here one record at a time: GetRecord decompresses into entry 0, and that row is written
// and committed before the next record is fetched.
Status HdfsSequenceScanner::ProcessRange() {
  block_records_left_ = 0;
  const SeqFileHeader* header = static_cast<const SeqFileHeader*>(header_);
  if (header->is_compressed && !header->is_record_compressed) {
    return ProcessBlockCompressedScanRange();
  }
  if (!header->is_compressed) return ProcessUncompressedRecords();
  const bool has_slots = !scan_node_->materialized_slots().empty();
  ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
  while (!finished_) {
    RETURN_IF_ERROR(GetRecord(&record_locations_[0]));
    MemPool* pool;
    TupleRow* tuple_row;
    GetMemory(&pool, &tuple_, &tuple_row);
    int num_added;
    if (has_slots) {
      ParseValues(1);
      uint8_t error_in_row = false;
      const bool keep = WriteCompleteTuple(pool, field_locations_.data(), tuple_, tuple_row,
                                           template_tuple_, error_fields_.data(), &error_in_row);
      // A field that fails to convert does not by itself end the scan: the row is still counted
      // according to keep, and the scan stops only when ReportTupleParseError returns false.
      if (error_in_row &&
          !ReportTupleParseError(field_locations_.data(), error_fields_.data(), 0)) {
        return parse_status_;
      }
      num_added = keep ? 1 : 0;
    } else {
      num_added = WriteEmptyTuples(context_, tuple_row, 1);
    }
    if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(1);
    RETURN_IF_ERROR(CommitScannerRows(num_added));
    // End of stream is tested after the commit, so the file's last record is delivered before
    // returning. Nothing follows that record, and reading a further length would fail.
    if (ReachedLimit() || stream_->eof()) return Status::OK;
    int32_t sync_indicator;
    // The last argument makes this a look ahead. If the four bytes are not the marker they are the
    // next record's length, which GetRecord must still find in the stream; only a marker is
    // skipped explicitly.
    if (!stream_->ReadInt(&sync_indicator, &parse_status_, true)) return parse_status_;
    if (sync_indicator == SYNC_MARKER) {
      if (!stream_->SkipBytes(4, &parse_status_)) return parse_status_;
      RETURN_IF_ERROR(ReadSync());
    }
  }
  return Status::OK;
}

// Fills a slice from two sources: LocateBufferedRecords walks the records lying whole in the
// current buffer, and GetRecord takes the one it stopped at. If 1024 rows are allowed and the
// buffer holds 300 complete records, GetRecord reads the 301st across the buffer's edge and the
// walk resumes behind it.
Status HdfsSequenceScanner::ProcessUncompressedRecords() {
  while (!finished_) {
    MemPool* pool;
    TupleRow* tuple_row;
    const int max_tuples = GetMemory(&pool, &tuple_, &tuple_row);
    // Capping the slice by the row allowance before anything is read keeps the stream from moving
    // past records that would not be written.
    const int allowed = static_cast<int>(RowAllowance(max_tuples));
    if (allowed == 0) return Status::OK;
    // The values of a batch's worth of records, located in the stream's
    // buffers (which stay until the batch is committed), then written in
    // one call. A record that fails ends the slice after the ones before
    // it are written.
    int n = 0;
    bool done = false;
    Status status;
    while (n < allowed) {
      const int located = LocateBufferedRecords(allowed - n, &record_locations_[n], &status);
      // On failure the count is negative and must not be added to n; the records located in
      // earlier turns are still written below.
      if (located < 0) break;
      n += located;
      if (n == allowed) break;
      // The walk stops at a record that crosses the buffer's end, precedes a sync marker, ends the
      // file or has implausible lengths. This slower read handles the first three and turns a bad
      // length into an error message.
      status = GetRecord(&record_locations_[n]);
      if (!status.ok()) break;
      ++n;
      if (stream_->eof()) {
        done = true;
        break;
      }
      int32_t sync_indicator;
      if (!stream_->ReadInt(&sync_indicator, &parse_status_, true)) {
        status = parse_status_;
        break;
      }
      if (sync_indicator == SYNC_MARKER) {
        if (!stream_->SkipBytes(4, &parse_status_)) {
          status = parse_status_;
          break;
        }
        status = ReadSync();
        // Reaching the end of the range after a marker stops the slice early, and the outer loop
        // then ends through the same flag once the slice is written.
        if (!status.ok() || finished_) break;
      }
    }
    // Writing comes before the status check so that good records ahead of a bad one are not lost.
    // If writing fails too, its error is the one returned.
    RETURN_IF_ERROR(WriteRecords(pool, tuple_row, n));
    RETURN_IF_ERROR(status);
    if (done || ReachedLimit()) return Status::OK;
  }
  return Status::OK;
}

// Returns how many records were located, possibly 0, or -1 with status set. The buffer is only
// looked at; the stream advances at the end, past the accepted records alone, so a rejected record
// stays whole for GetRecord.
int HdfsSequenceScanner::LocateBufferedRecords(int max, TextRow* locations,
                                               Status* status) {
  uint8_t* buf;
  int buf_len;
  *status = stream_->GetBuffer(true, &buf, &buf_len);
  if (!status->ok()) return -1;
  const uint8_t* const end = buf + buf_len;
  const uint8_t* p = buf;
  int n = 0;
  // Each record's place is read from the one before, so the walk waits on
  // every cache line it first touches (the buffer was filled on another
  // core): the lines ahead are asked for while it walks, independently of
  // the chain.
  const uint8_t* fetched = buf;
  // The record length and the key length, the key, the value's length and
  // the value, and then the next record's length (a sync marker's -1 stops
  // here).
  while (n < max && end - p >= 8) {
    const uint8_t* const ahead = end - p > kPrefetchDistance ? p + kPrefetchDistance : end;
    // The fetched pointer only moves forward, so a line is requested once. At offset 0 the loop
    // asks for 32 lines of 64 bytes; when the walk reaches offset 100, the limit is 2148 and only
    // the lines at 2048 and 2112 are added.
    for (; fetched < ahead; fetched += 64) __builtin_prefetch(fetched);
    const int32_t record_length = static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(p));
    const int32_t key_length = static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(p + 4));
    // Besides rejecting negative lengths, this guarantees at least one byte after the key, which
    // the next step reads to learn the size of the value's length.
    if (record_length < 0 || key_length < 0 || end - p - 8 <= key_length) break;
    const uint8_t* value = p + 8 + key_length;
    const int size = ReadWriteUtil::DecodeVIntSize(static_cast<int8_t>(*value));
    // The GetVLong call below takes no end pointer, so the whole encoded length must be known to
    // lie in the buffer first.
    if (end - value < size) break;
    int64_t len;
    ReadWriteUtil::GetVLong(value, &len);
    // The extra 4 bytes are the next record's length, read just below. With a 4-byte key and a
    // 10-byte text, the value starts at p + 12, the text at p + 13 and the next record at p + 23,
    // so the buffer must hold 27 bytes from p.
    if (len < 0 || len > end - value - size - 4) break;
    const uint8_t* next = value + size + len;
    // The record before a marker is left for GetRecord, because the caller checks for a marker
    // only after that call. Accepting it here would leave the stream at the marker, where a record
    // length is expected.
    if (static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(next)) == SYNC_MARKER) break;
    locations[n].start = reinterpret_cast<char*>(const_cast<uint8_t*>(value + size));
    locations[n].len = len;
    ++n;
    p = next;
  }
  if (p > buf && !stream_->SkipBytes(static_cast<int>(p - buf), status)) return -1;
  return n;
}

// An n of 0 is allowed and simply commits no rows, which happens when the first record of a slice
// fails. Without slots there is nothing to parse, and only the number of rows matters.
Status HdfsSequenceScanner::WriteRecords(MemPool* pool, TupleRow* tuple_row, int n) {
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
  int num_added = 0;
  if (n > 0 && num_slots == 0) {
    num_added = WriteEmptyTuples(context_, tuple_row, n);
  } else if (n > 0) {
    ParseValues(n);
    const int row_size = batch_->row_byte_size();
    num_added = write_tuples_fn_ != nullptr
                    ? write_tuples_fn_(this, pool, tuple_row, row_size, field_locations_.data(), n,
                                       n, num_slots, 0)
                    : WriteAlignedTuples(pool, tuple_row, row_size, field_locations_.data(), n, n,
                                         num_slots, 0);
    // A count of -1 means that the writer gave up on a parse error, with the reason in
    // parse_status_; it must not reach CommitScannerRows.
    if (num_added == -1) return parse_status_;
  }
  if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(n);
  return CommitScannerRows(num_added);
}

// Reads the two lengths in front of a single record into record_length_ and record_key_length_ for
// GetRecord. The offset is taken before each read so that an error names the place of the bad
// field itself.
Status HdfsSequenceScanner::ReadBlockHeader() {
  int64_t offset = stream_->file_offset();
  if (!stream_->ReadInt(&record_length_, &parse_status_)) return parse_status_;
  if (record_length_ < 0) {
    return Status("Bad block length: " + std::to_string(record_length_) + " at offset " +
                  std::to_string(offset));
  }
  offset = stream_->file_offset();
  if (!stream_->ReadInt(&record_key_length_, &parse_status_)) return parse_status_;
  if (record_key_length_ < 0) {
    return Status("Bad key length: " + std::to_string(record_key_length_) + " at offset " +
                  std::to_string(offset));
  }
  return Status::OK;
}

// The stream must stand at a record length, and on success it is left just behind the value. The
// location points into the stream's bytes for uncompressed records and into decompressed_data_ for
// compressed ones; no text is copied here.
Status HdfsSequenceScanner::GetRecord(TextRow* location) {
  RETURN_IF_ERROR(ReadBlockHeader());
  if (!stream_->SkipBytes(record_key_length_, &parse_status_)) return parse_status_;
  if (static_cast<const SeqFileHeader*>(header_)->is_record_compressed) {
    // The record length covers key and value together: a record of 40 bytes with a 4-byte key
    // leaves 36 compressed bytes. A key longer than its record gives a negative size and is
    // refused before the read.
    const int in_size = record_length_ - record_key_length_;
    if (in_size < 0) return Status("Invalid record size: " + std::to_string(in_size));
    uint8_t* compressed;
    if (!stream_->ReadBytes(in_size, &compressed, &parse_status_)) return parse_status_;
    int out_len = 0;
    {
      ScopedTimer<MonotonicStopWatch> timer(decompression_timer_);
      RETURN_IF_ERROR(
          decompressor_->ProcessBlock(false, in_size, compressed, &out_len, &decompressed_data_));
    }
    VLOG(3) << "Decompressed " << in_size << " to " << out_len;
    int64_t len;
    Status status;
    const int size = ReadWriteUtil::GetVLong(decompressed_data_, decompressed_data_ + out_len,
                                             &len, &status);
    if (size < 0) return Status("Invalid record sizse");
    // The text must lie inside the decompressed bytes.
    if (len < 0 || len > out_len - size) {
      return Status("Invalid record length " + std::to_string(len) + " in a record of " +
                    std::to_string(out_len) + " decompressed bytes.");
    }
    location->start = reinterpret_cast<char*>(decompressed_data_ + size);
    location->len = len;
    return Status::OK;
  }
  int64_t len;
  if (!stream_->ReadVLong(&len, &parse_status_)) return parse_status_;
  // ReadBytes takes an int, so the upper bound keeps the cast below from changing the length.
  if (len < 0 || len > std::numeric_limits<int32_t>::max()) {
    return Status("Invalid record length: " + std::to_string(len));
  }
  uint8_t* value;
  if (!stream_->ReadBytes(static_cast<int>(len), &value, &parse_status_)) return parse_status_;
  location->start = reinterpret_cast<char*>(value);
  location->len = len;
  return Status::OK;
}

// Expects the stream just behind a sync marker, at a block's record count. A block may fill
// several row batches, so it is drained completely before the next one is read. Stopping midway at
// the limit is fine, as ProcessRange clears the leftover count when it starts.
Status HdfsSequenceScanner::ProcessBlockCompressedScanRange() {
  while (!finished_ && !ReachedLimit()) {
    RETURN_IF_ERROR(ReadCompressedBlock());
    while (block_records_left_ > 0) {
      RETURN_IF_ERROR(ProcessDecompressedBlock());
      if (ReachedLimit()) return Status::OK;
    }
    if (stream_->eof()) break;
    const int64_t offset = stream_->file_offset();
    int32_t sync_indicator;
    if (!stream_->ReadInt(&sync_indicator, &parse_status_)) return parse_status_;
    // Unlike single records, where a marker is optional, every further block must be introduced by
    // one. Any other value means the position is wrong, so the scan of this range ends with an
    // error.
    if (sync_indicator != SYNC_MARKER) {
      if (state_->LogHasSpace()) {
        std::stringstream ss;
        ss << "Expecting sync indicator (-1) at file offset " << offset << ".  "
           << "Sync indicator found " << sync_indicator << ".";
        state_->LogError(ss.str());
      }
      return Status("Bad sync hash");
    }
    RETURN_IF_ERROR(ReadSync());
  }
  return Status::OK;
}

// Skips the three sections before the values, decompresses the values as a whole and leaves
// next_block_record_ at the first one. Must be called only when the previous block is used up,
// because its output may be handed to the batch or overwritten.
Status HdfsSequenceScanner::ReadCompressedBlock() {
  // Rows of the previous block point into its output.
  if (!decompressor_->reuse_output_buffer()) AttachPool(block_data_pool_.get(), true);
  int64_t num_records;
  if (!stream_->ReadVLong(&num_records, &parse_status_)) return parse_status_;
  if (num_records < 0) {
    if (state_->LogHasSpace()) {
      state_->LogError("Bad compressed block record count: " + std::to_string(num_records));
    }
    return Status("bad record count");
  }
  // Key lengths, keys and value lengths.
  for (int i = 0; i < 3; ++i) {
    int64_t len;
    if (!stream_->ReadVLong(&len, &parse_status_)) return parse_status_;
    if (len < 0 || len > std::numeric_limits<int32_t>::max()) {
      return Status("Bad length of a compressed block section: " + std::to_string(len));
    }
    if (!stream_->SkipBytes(static_cast<int>(len), &parse_status_)) return parse_status_;
  }
  int64_t block_size;
  if (!stream_->ReadVLong(&block_size, &parse_status_)) return parse_status_;
  // The limit of 1 GiB also fits an int, so the casts of block_size below keep its value.
  if (block_size > kMaxBlockSize || block_size < 0) {
    return Status("Compressed block size is: " + std::to_string(block_size));
  }
  uint8_t* compressed;
  if (!stream_->ReadBytes(static_cast<int>(block_size), &compressed, &parse_status_)) {
    return parse_status_;
  }
  int out_len = 0;
  {
    ScopedTimer<MonotonicStopWatch> timer(decompression_timer_);
    RETURN_IF_ERROR(decompressor_->ProcessBlock(false, static_cast<int>(block_size), compressed,
                                                &out_len, &decompressed_data_));
  }
  VLOG(3) << "Decompressed " << block_size << " to " << out_len;
  // Each value takes at least its one-byte length.
  if (num_records > out_len) {
    return Status("Block record count " + std::to_string(num_records) + " exceeds the " +
                  std::to_string(out_len) + " decompressed bytes of its values.");
  }
  // The block's state is set only after every check has passed, so a positive block_records_left_
  // implies a complete decompressed block to walk.
  decompressed_len_ = out_len;
  next_block_record_ = decompressed_data_;
  block_records_left_ = num_records;
  return Status::OK;
}

// Writes one batch's worth of the current block and keeps its place in next_block_record_ for the
// next call. With room for 1024 rows per batch, a block of 2500 records takes three calls, of
// 1024, 1024 and 452 records.
Status HdfsSequenceScanner::ProcessDecompressedBlock() {
  MemPool* pool;
  TupleRow* tuple_row;
  const int max_tuples = GetMemory(&pool, &tuple_, &tuple_row);
  const int n = static_cast<int>(std::min<int64_t>(max_tuples, block_records_left_));
  block_records_left_ -= n;
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  const uint8_t* end = decompressed_data_ + decompressed_len_;
  // Locate every value of the slice first, checking it lies inside the
  // decompressed bytes.
  for (int i = 0; i < n; ++i) {
    int64_t len;
    Status status;
    const int size = ReadWriteUtil::GetVLong(next_block_record_, end, &len, &status);
    if (size < 0) return Status("Invalid record sizes in compressed block.");
    next_block_record_ += size;
    // The text length is compared with the bytes left after its own prefix. With 20 bytes left a
    // length of 20 passes, leaving the pointer at end, and 21 is refused.
    if (len < 0 || len > end - next_block_record_) {
      return Status("Invalid record length " + std::to_string(len) + " in a compressed block (" +
                    std::to_string(end - next_block_record_) + " bytes left).");
    }
    record_locations_[i].start = reinterpret_cast<char*>(next_block_record_);
    record_locations_[i].len = len;
    next_block_record_ += len;
  }
  ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
  // Close to the limit the allowance may be below n. All n values are still located, parsed and
  // counted as read, but only the allowed number can become rows.
  const int allowed = static_cast<int>(RowAllowance(n));
  int num_added = 0;
  if (num_slots == 0) {
    num_added = allowed == 0 ? 0 : WriteEmptyTuples(context_, tuple_row, allowed);
  } else {
    ParseValues(n);
    if (allowed > 0) {
      const int row_size = batch_->row_byte_size();
      num_added = write_tuples_fn_ != nullptr
                      ? write_tuples_fn_(this, pool, tuple_row, row_size, field_locations_.data(),
                                         n, allowed, num_slots, 0)
                      : WriteAlignedTuples(pool, tuple_row, row_size, field_locations_.data(), n,
                                           allowed, num_slots, 0);
      // As in WriteRecords, -1 is a failure signal and not a row count, so it must be caught
      // before the commit.
      if (num_added == -1) return parse_status_;
    }
  }
  if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(n);
  return CommitScannerRows(num_added);
}

}  // namespace orvex
