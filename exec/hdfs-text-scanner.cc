// Copyright (c) the Orvex developers.

#include "exec/hdfs-text-scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

namespace {

// A field of length 0 needs an address that is not null (null means the
// row had no such field).
char kEmptyField[1] = {0};

// The suffixes of compressed files that a text partition may hold by
// mistake.
const char* const kCompressedSuffixes[] = {".gz", ".bz2", ".snappy", ".deflate", ".lzo"};

}  // namespace

// Turns one byte range of a delimited text file into tuples. ProcessSplit drives the work: it sets
// up the parser for the partition, skips to the first row that belongs to the range, parses buffer
// after buffer, then reads past the range's end to complete one more row. A row cut by a buffer's
// end lives on in shared state: finished slots in pending_tuple_, with slot_idx_ as the next slot
// to fill, the open field's bytes in carried_column_, and the row's text, for error messages, in
// carried_row_. That state must be saved before the next buffer is fetched.
HdfsTextScanner::HdfsTextScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : HdfsTextScanner(scan_node, state, THdfsFileFormat::TEXT, THdfsCompression::NONE) {}

// carried_row_ and carried_column_ are built from carry_pool_.get(), so the class has to declare
// carry_pool_ before them: members are initialised in order of declaration, not in the order of
// this list.
HdfsTextScanner::HdfsTextScanner(HdfsScanNode* scan_node, RuntimeState* state,
                                 THdfsFileFormat::type format,
                                 THdfsCompression::type compression)
  : HdfsScanner(scan_node, state),
    byte_buffer_ptr_(nullptr),
    byte_buffer_end_(nullptr),
    byte_buffer_len_(0),
    carry_pool_(new MemPool(scan_node->mem_tracker())),
    carried_row_(carry_pool_.get()),
    carried_column_(carry_pool_.get()),
    slot_idx_(0),
    parse_start_ptr_(nullptr),
    pending_row_has_error_(false),
    pending_tuple_(nullptr),
    pending_tuple_empty_(true),
    delimiter_parse_timer_(nullptr),
    row_started_(false),
    last_row_end_was_cr_(false),
    cr_is_line_end_(false),
    format_(format),
    compression_(compression) {}

HdfsTextScanner::~HdfsTextScanner() {}

// Stops at the first file whose ranges cannot be added; files before it have been handed to the
// scan node by then.
Status HdfsTextScanner::IssueInitialRanges(HdfsScanNode* scan_node,
                                           const std::vector<HdfsFileDesc*>& files) {
  for (HdfsFileDesc* file : files) RETURN_IF_ERROR(scan_node->AddDiskIoRanges(file));
  return Status::OK;
}

Status HdfsTextScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(HdfsScanner::Prepare(context));
  delimiter_parse_timer_ = scan_node_->runtime_profile()->AddCounter(
      "DelimiterParseTime", TCounterType::TIME_NS, ScanNode::SCANNER_THREAD_TOTAL_WALLCLOCK_TIME);
  // At least one slot is assumed so that the array is not empty when a query only counts rows.
  // With a batch size of 1024 and 3 slots it holds 1025 * 3 = 3075 locations.
  const int num_slots = std::max<int>(1, static_cast<int>(scan_node_->materialized_slots().size()));
  // A step finishes at most batch-size rows; the unfinished row after them
  // adds fewer than a row's fields.
  field_locations_.resize(static_cast<size_t>(state_->batch_size() + 1) * num_slots);
  row_end_locations_.resize(state_->batch_size());
  return Status::OK;
}

// The steps depend on each other: FindFirstTuple needs the parser that InitNewRange makes, and
// FinishScanRange continues the unfinished row that ProcessRange leaves behind.
Status HdfsTextScanner::ProcessSplit() {
  RETURN_IF_ERROR(InitNewRange());
  // Only the range at offset 0 checks the name, so the file's other ranges do not repeat the
  // message.
  if (stream_->scan_range()->offset() == 0 && format_ == THdfsFileFormat::TEXT) {
    WarnIfCompressed();
  }
  bool found = false;
  RETURN_IF_ERROR(FindFirstTuple(&found));
  // No row belongs to this range: a row that began earlier runs through it, and the scanner of the
  // earlier range reads that row to its end.
  if (!found) return Status::OK;
  int num_tuples = 0;
  RETURN_IF_ERROR(ProcessRange(&num_tuples, false));
  RETURN_IF_ERROR(FinishScanRange());
  return parse_status_;
}

// The order matters: the carry pool's memory goes to the batch before the batch is handed over,
// and only then is the pool freed. A second call is not allowed, since carry_pool_ is null after
// the first.
void HdfsTextScanner::Close() {
  if (batch_ != nullptr) {
    // Completed tuples may point into the carry pool.
    AttachPool(carry_pool_.get(), false);
    AddFinalRowBatch();
  }
  // The scanner lives on in the fragment's pool after the node's tracker
  // is gone: nothing may be charged to it then.
  carry_pool_->FreeAll();
  carry_pool_.reset();
  scan_node_->RangeComplete(format_, compression_);
  if (write_tuples_fn_ != nullptr) {
    scan_node_->ReleaseCodegenFn(format_, reinterpret_cast<void*>(write_tuples_fn_));
    // Cleared so that the function is given back once.
    write_tuples_fn_ = nullptr;
  }
  HdfsScanner::Close();
}

void HdfsTextScanner::WarnIfCompressed() {
  const std::string name = stream_->filename();
  for (const char* suffix : kCompressedSuffixes) {
    const size_t len = strlen(suffix);
    // The name must be longer than the suffix, so a file called just ".gz" does not match. For
    // "a.gz" the comparison starts at 4 - 3 = 1. A match only logs a message; the scan goes on.
    if (name.size() > len && name.compare(name.size() - len, len, suffix) == 0) {
      state_->LogError("File " + name + " ends in " + suffix +
                       ", but text partitions are read uncompressed: its rows are its raw "
                       "bytes.");
      return;
    }
  }
}

Status HdfsTextScanner::InitNewRange() {
  HdfsPartitionDescriptor* partition = context_->partition_descriptor();
  const int num_cols = scan_node_->num_cols();
  // The parser made below is handed the raw pointer to this array, so the two are replaced
  // together.
  is_materialized_col_.reset(new bool[std::max(1, num_cols)]);
  for (int i = 0; i < num_cols; ++i) {
    is_materialized_col_[i] = scan_node_->is_materialized_col()[i] != 0;
  }
  char field_delim = partition->field_delim();
  char collection_delim = partition->collection_delim();
  // Without materialised slots only line ends matter, unless a field
  // delimiter is a carriage return: that keeps carriage returns from ending
  // lines, and a count must see the same lines as a select.
  if (scan_node_->materialized_slots().empty() && field_delim != '\r' &&
      collection_delim != '\r') {
    field_delim = '\0';
    collection_delim = '\0';
  }
  // A carriage return can end a line only if the line delimiter is a line feed and neither other
  // delimiter claims the carriage return. The parts of this class that step over a CR LF pair test
  // this flag first.
  cr_is_line_end_ =
      partition->line_delim() == '\n' && field_delim != '\r' && collection_delim != '\r';
  delimited_text_parser_.reset(new DelimitedTextParser(
      num_cols, scan_node_->num_partition_keys(), is_materialized_col_.get(),
      partition->line_delim(), field_delim, collection_delim, partition->escape_char()));
  text_converter_.reset(new TextConverter(partition->escape_char(),
                                          scan_node_->hdfs_table()->null_column_value(), true));
  // Must come after the parser is made, because the reset calls into it.
  ResetScanner();
  return Status::OK;
}

void HdfsTextScanner::ResetScanner() {
  DiscardUnfinishedRow();
  byte_buffer_ptr_ = nullptr;
  byte_buffer_end_ = nullptr;
  byte_buffer_len_ = 0;
  // Each reset takes a new tuple from the carry pool; the old one stays there until the pool is
  // freed.
  pending_tuple_ = reinterpret_cast<Tuple*>(carry_pool_->Allocate(tuple_byte_size_));
  // The status can be dropped because WriteFields does not depend on the generated function: it
  // calls WriteAlignedTuples while write_tuples_fn_ is null.
  Status ignored =
      InitializeWriteTuplesFn(context_->partition_descriptor(), format_, "HdfsTextScanner");
  (void)ignored;
}

// All the state of a partial row is cleared together. A slot_idx_ left at 2, for example, would
// make WriteFields store the next row's first field in the third slot.
void HdfsTextScanner::DiscardUnfinishedRow() {
  pending_row_has_error_ = false;
  slot_idx_ = 0;
  carried_row_.Clear();
  carried_column_.Clear();
  delimited_text_parser_->ParserReset();
  pending_tuple_empty_ = true;
  row_started_ = false;
  last_row_end_was_cr_ = false;
}

// With num_bytes above 0 it asks the stream for that many bytes, as FinishScanRange does beyond
// the range; with 0 it takes the stream's next buffer. The previous buffer's bytes must not be
// needed any more, so callers carry an unfinished row first. On failure the buffer pointers keep
// their old values.
Status HdfsTextScanner::FillByteBuffer(bool* eosr, int num_bytes) {
  *eosr = false;
  uint8_t* buffer = nullptr;
  int len = 0;
  if (num_bytes > 0) {
    Status status;
    if (!stream_->GetBytes(num_bytes, &buffer, &len, &status)) return status;
  } else {
    RETURN_IF_ERROR(stream_->GetBuffer(false, &buffer, &len));
  }
  byte_buffer_ptr_ = reinterpret_cast<char*>(buffer);
  byte_buffer_len_ = len;
  byte_buffer_end_ = byte_buffer_ptr_ + len;
  *eosr = stream_->eosr();
  return Status::OK;
}

// Finds out how the bytes just before the range affect its first byte: how many escape characters
// in a row end there, and whether a carriage return there ends a line. Both results stay 0 and
// false at the start of the file, or when neither escapes nor carriage returns matter.
Status HdfsTextScanner::ReadBytesBeforeRange(int64_t* escapes_before, bool* after_cr_line_end) {
  *escapes_before = 0;
  *after_cr_line_end = false;
  const char escape = delimited_text_parser_->escape_char();
  const int64_t start = stream_->scan_range()->offset();
  if (start == 0 || (escape == '\0' && !cr_is_line_end_)) return Status::OK;
  // The lower bound of 1 makes each read move backwards, even if the manager reports a size of 0.
  const int64_t chunk =
      std::min<int64_t>(256, std::max(1, state_->io_mgr()->max_read_buffer_size()));
  // The bytes [from, start), read backwards chunk by chunk as far as an
  // escape run needs.
  std::string before;
  // Moves down as chunks are read. With start at 1000 and a chunk of 256, the first read covers
  // [744, 1000) and the next [488, 744).
  int64_t from = start;
  auto read_back = [&]() -> Status {
    const int64_t begin = std::max<int64_t>(0, from - chunk);
    DiskIoMgr::ScanRange* range = scan_node_->AllocateScanRange(
        stream_->filename(), from - begin, begin, -1, stream_->scan_range()->disk_id(), false);
    DiskIoMgr::BufferDescriptor* buffer = nullptr;
    RETURN_IF_ERROR(state_->io_mgr()->Read(scan_node_->reader_context(), range, &buffer));
    // The bytes are copied because the buffer is given back on the next line.
    std::string bytes(reinterpret_cast<const char*>(buffer->buffer()), buffer->len());
    buffer->Return();
    // A short read would leave a gap in the text and shift each index taken relative to 'from', so
    // it is an error.
    if (static_cast<int64_t>(bytes.size()) != from - begin) {
      return Status("Short read of " + std::string(stream_->filename()) + " at " +
                    std::to_string(begin) + ": " + std::to_string(bytes.size()) + " of " +
                    std::to_string(from - begin) + " bytes.");
    }
    // Inserting at the front keeps before[0] at file offset 'from'; the lookups below rely on
    // that.
    before.insert(0, bytes);
    from = begin;
    return Status::OK;
  };
  // The length of the escape run that ends 'end' bytes before 'start'.
  auto escape_run = [&](int64_t end, int64_t* run) -> Status {
    *run = 0;
    if (escape == '\0') return Status::OK;
    while (true) {
      // With start at 100, end 1 and a run of 2, bytes 98 and 97 were escapes and byte 96 is next.
      const int64_t pos = start - end - *run - 1;  // the byte examined
      // The run reaches back to the start of the file and ends there.
      if (pos < 0) return Status::OK;
      while (pos < from) RETURN_IF_ERROR(read_back());
      if (before[pos - from] != escape) return Status::OK;
      ++*run;
    }
  };
  RETURN_IF_ERROR(escape_run(0, escapes_before));
  if (cr_is_line_end_ && *escapes_before == 0) {
    // Without an escape character, escape_run has read nothing yet. After this line the last byte
    // of the text is the one just before the range.
    if (from == start) RETURN_IF_ERROR(read_back());
    if (before.back() == '\r') {
      // The carriage return ends a line only if it is not escaped itself. An even run before it,
      // such as 2, consists of escaped escapes and leaves it a line end; a run of 3 escapes it.
      int64_t cr_run = 0;
      RETURN_IF_ERROR(escape_run(1, &cr_run));
      *after_cr_line_end = cr_run % 2 == 0;
    }
  }
  return Status::OK;
}

// A row belongs to the range that holds the line end before it, so a range that does not start the
// file skips everything up to its first line end. When a row is found, byte_buffer_ptr_ stands on
// its first byte and ProcessRange goes on from there in the same buffer. At offset 0 no buffer is
// read here; ProcessRange fetches the first.
Status HdfsTextScanner::FindFirstTuple(bool* found) {
  *found = true;
  if (stream_->scan_range()->offset() == 0) return Status::OK;
  *found = false;
  int64_t escapes_before = 0;
  bool after_cr = false;
  DelimitedTextParser* parser = delimited_text_parser_.get();
  // Without an escape character the bytes before the range matter only
  // when it starts with a line feed (the half of a CR LF pair): the
  // synchronous read, which waits behind the disk threads' buffer reads,
  // is then left out for almost every range.
  const bool has_escape = parser->escape_char() != '\0';
  if (has_escape) RETURN_IF_ERROR(ReadBytesBeforeRange(&escapes_before, &after_cr));
  parser->ParserReset();
  bool first_buffer = true;
  while (true) {
    bool eosr = false;
    RETURN_IF_ERROR(FillByteBuffer(&eosr, 0));
    if (byte_buffer_len_ == 0) break;
    if (first_buffer && !has_escape && *byte_buffer_ptr_ == '\n') {
      RETURN_IF_ERROR(ReadBytesBeforeRange(&escapes_before, &after_cr));
    }
    // Suppose the carriage return is byte 99 and the line feed byte 100, where this range starts.
    // The range before reads the row at 101. If the line feed counted as a line end here, this
    // range would read that row too.
    if (first_buffer && after_cr && *byte_buffer_ptr_ == '\n') {
      // The second half of a line end that the range before owns.
      ++byte_buffer_ptr_;
    }
    first_buffer = false;
    // Can be 0 when the skipped line feed was the buffer's only byte.
    const int len = static_cast<int>(byte_buffer_end_ - byte_buffer_ptr_);
    if (len > 0) {
      ScopedTimer<MonotonicStopWatch> timer(delimiter_parse_timer_);
      // The parser keeps a carriage return that ends one buffer across to
      // the next, so it is not reset between buffers.
      const int offset = parser->FindFirstInstance(byte_buffer_ptr_, len, escapes_before);
      if (offset != -1) {
        byte_buffer_ptr_ += offset;
        *found = true;
        break;
      }
      // An escape run may span buffers. If the whole buffer is escapes, the run grows: 3 from
      // before and 4 here make 7. Otherwise only the escapes at this buffer's end count for the
      // next one.
      const int64_t trailing = parser->TrailingEscapes(byte_buffer_ptr_, len);
      escapes_before = trailing == len ? escapes_before + len : trailing;
    }
    if (eosr) break;
  }
  if (!*found && parser->cr_offset() == 0) {
    // The range's last byte is a carriage return that ends a line: the
    // row after it is this range's. The parser keeps the carriage return
    // so that a line feed after it is skipped.
    byte_buffer_ptr_ = byte_buffer_end_;
    *found = true;
  } else {
    parser->ParserReset();
  }
  CHECK(parser->AtTupleStart());
  return Status::OK;
}

// Each pass parses at most as many rows as the batch has room for, writes them, carries the
// unfinished rest and commits. The carry comes before the next fill, which replaces the buffer.
// With past_scan_range set, it makes one pass for at most one row over the buffer that
// FinishScanRange has filled. num_tuples counts rows parsed, including those that the conjuncts
// reject.
Status HdfsTextScanner::ProcessRange(int* num_tuples, bool past_scan_range) {
  bool eosr = past_scan_range || stream_->eosr();
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  DelimitedTextParser* parser = delimited_text_parser_.get();
  while (true) {
    // A buffer with bytes left, as when the batch filled up first, is parsed further before a new
    // one is fetched.
    if (!eosr && byte_buffer_ptr_ == byte_buffer_end_) {
      RETURN_IF_ERROR(FillByteBuffer(&eosr, 0));
    }
    MemPool* pool;
    TupleRow* tuple_row;
    int max_tuples = GetMemory(&pool, &tuple_, &tuple_row);
    if (past_scan_range) {
      max_tuples = 1;
      eosr = true;
    }
    int num_tuples_step = 0;
    int num_fields = 0;
    char* col_start = byte_buffer_ptr_;
    // Marks where row 0 of this step begins in the buffer, for the carried text and for error
    // messages.
    parse_start_ptr_ = byte_buffer_ptr_;
    {
      ScopedTimer<MonotonicStopWatch> timer(delimiter_parse_timer_);
      RETURN_IF_ERROR(parser->ParseFieldLocations(
          max_tuples, byte_buffer_end_ - byte_buffer_ptr_, &byte_buffer_ptr_,
          row_end_locations_.data(), field_locations_.data(), &num_tuples_step, &num_fields,
          &col_start));
    }
    int num_added = 0;
    if (num_slots > 0 && (num_fields > 0 || num_tuples_step > 0)) {
      // Only the row carried into this step can end without a new field, when all its materialised
      // columns came in earlier buffers. This accounts for the extra 1.
      CHECK_LE(num_tuples_step, num_fields + 1);
      if (!carried_column_.Empty()) {
        // The first location holds just the rest of a field that began in an earlier buffer. It is
        // replaced by a joined copy before any slot is written from it.
        RETURN_IF_ERROR(CopyBoundaryField(&field_locations_[0], pool));
        carried_column_.Clear();
      }
      num_added = WriteFields(pool, tuple_row, num_fields, num_tuples_step);
      // A bad slot of a pending row fails the scan once the row is
      // complete and logged.
      if (!parse_status_.ok() && !pending_row_has_error_) return parse_status_;
      // The old text served messages about row 0. It has to go before CarryUnfinishedRow appends
      // the text of the next unfinished row.
      if (num_tuples_step > 0) carried_row_.Clear();
    } else if (num_tuples_step > 0) {
      ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
      carried_row_.Clear();
      num_added = WriteEmptyTuples(context_, tuple_row, num_tuples_step);
    }
    RETURN_IF_ERROR(CarryUnfinishedRow(num_tuples_step, col_start));
    if (scan_node_->rows_read_counter() != nullptr) {
      scan_node_->rows_read_counter()->Update(num_tuples_step);
    }
    RETURN_IF_ERROR(CommitRows(num_added));
    *num_tuples += num_tuples_step;
    if ((byte_buffer_ptr_ == byte_buffer_end_ && eosr) || past_scan_range ||
        scan_node_->ScannersReachedLimit()) {
      return Status::OK;
    }
  }
}

// Saves what is left after the last complete row of a step. Calls add up: a row that spans three
// buffers appends its text each time, until a row end clears it.
Status HdfsTextScanner::CarryUnfinishedRow(int num_tuples, char* col_start) {
  DelimitedTextParser* parser = delimited_text_parser_.get();
  // The parser leaves col_start at the open field, so the two pointers differ when part of a field
  // has been read.
  const bool in_field = col_start != byte_buffer_ptr_;
  // After "a," no field is open, yet the row has begun; the parser's own state shows that.
  const bool in_row = in_field || !parser->AtTupleStart();
  if (num_tuples > 0) {
    last_row_end_was_cr_ = *row_end_locations_[num_tuples - 1] == '\r';
    row_started_ = in_row;
  } else {
    // Once a row has begun it stays begun until a row end is seen. FinishScanRange relies on this
    // flag when there are no slots, as then no text or field is carried.
    row_started_ = row_started_ || in_row;
  }
  if (scan_node_->materialized_slots().empty() || !in_row) return Status::OK;
  // The bytes of a column that the query does not need are not kept.
  if (in_field && parser->ReturnCurrentColumn()) {
    CHECK(byte_buffer_ptr_ == byte_buffer_end_) << "a field is carried only at a buffer's end";
    RETURN_IF_ERROR(carried_column_.Append(col_start, byte_buffer_end_ - col_start));
  }
  char* row_start =
      num_tuples == 0 ? parse_start_ptr_ : row_end_locations_[num_tuples - 1] + 1;
  // Here the line feed belongs to the line end before it, not to the new row's text.
  if (num_tuples > 0 && last_row_end_was_cr_ && cr_is_line_end_ && row_start < byte_buffer_end_ &&
      *row_start == '\n') {
    ++row_start;
  }
  return carried_row_.Append(row_start, std::max<int64_t>(0, byte_buffer_end_ - row_start));
}

// Reads blocks beyond the range until one more row is complete. The row is read even if it starts
// exactly where the next range does, because the scanner of that range skips to its first line
// end.
Status HdfsTextScanner::FinishScanRange() {
  if (scan_node_->ScannersReachedLimit()) return Status::OK;
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  while (true) {
    bool eosr = false;
    Status status = FillByteBuffer(&eosr, NEXT_BLOCK_READ_SIZE);
    if (!status.ok() || byte_buffer_len_ == 0) {
      // Cancellation is passed on as it is. Any other read failure is logged, and unless the query
      // aborts on errors, the unfinished row is dropped and the range ends normally.
      if (status.IsCancelled()) return status;
      if (!status.ok()) {
        std::stringstream ss;
        ss << "Read failed while trying to finish scan range: " << stream_->filename() << ":"
           << stream_->file_offset() << std::endl
           << status.GetErrorMsg();
        if (state_->LogHasSpace()) state_->LogError(ss.str());
        if (state_->abort_on_error()) return Status(ss.str());
        return Status::OK;
      }
      // The end of the file. An unterminated last row is one more row.
      if (pending_tuple_empty_ && carried_column_.Empty() && carried_row_.Empty() &&
          !row_started_) {
        // Nothing is pending, so the file ended right after a line end and there is no further
        // row.
        return Status::OK;
      }
      MemPool* pool;
      TupleRow* tuple_row;
      const int max_tuples = GetMemory(&pool, &tuple_, &tuple_row);
      CHECK_GE(max_tuples, 1);
      int num_added;
      if (num_slots == 0) {
        num_added = WriteEmptyTuples(context_, tuple_row, 1);
      } else {
        // The last field, copied next to the row's other memory.
        char* last_column = kEmptyField;
        const int len = carried_column_.Size();
        if (len > 0) {
          last_column = reinterpret_cast<char*>(pool->TryAllocate(len));
          if (last_column == nullptr) {
            return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                          "Failed to allocate " + std::to_string(len) +
                              " bytes for the last field of " + stream_->filename() + ".");
          }
          memcpy(last_column, carried_column_.str().ptr, len);
        }
        carried_column_.Clear();
        // WriteFields needs a location for each slot the row still lacks: with 5 slots and 2
        // already written, 3 of them.
        int num_fields = 0;
        delimited_text_parser_->FillColumns<true>(len, &last_column, &num_fields,
                                                  field_locations_.data());
        // Row 0's text is the carried text alone.
        parse_start_ptr_ = kEmptyField;
        row_end_locations_[0] = kEmptyField;
        num_added = WriteFields(pool, tuple_row, num_fields, 1);
        if (!parse_status_.ok()) return parse_status_;
        carried_row_.Clear();
      }
      row_started_ = false;
      if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(1);
      return CommitRows(num_added);
    }
    CHECK(stream_->eosr());
    int num_tuples = 0;
    RETURN_IF_ERROR(ProcessRange(&num_tuples, true));
    if (num_tuples == 1) return Status::OK;
    // The block held no row end. ProcessRange has carried its bytes, and the loop reads on.
    CHECK_EQ(num_tuples, 0);
  }
}

// Works in three phases: complete the pending row, write the whole rows, start a new pending row
// with the rest. With 3 slots, slot_idx_ at 1, 9 fields and 3 row ends, 2 fields complete the
// pending row, 6 fill two whole rows and 1 starts the next. The result counts the rows that passed
// the conjuncts, not the rows parsed.
int HdfsTextScanner::WriteFields(MemPool* pool, TupleRow* tuple_row, int num_fields,
                                 int num_tuples) {
  ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
  const int num_slots = static_cast<int>(scan_node_->materialized_slots().size());
  FieldLocation* fields = field_locations_.data();
  int num_tuples_processed = 0;
  int num_tuples_materialized = 0;
  if (slot_idx_ != 0) {
    CHECK(tuple_ != nullptr);
    const int n = std::min(num_slots - slot_idx_, num_fields);
    WritePartialTuple(fields, n);
    // Full slots are not enough: columns that are not materialised may still follow in the next
    // buffer, so the row's end must have been seen too.
    if (slot_idx_ == num_slots && num_tuples > 0) {
      if (pending_row_has_error_) {
        if (state_->LogHasSpace()) {
          std::stringstream ss;
          ss << "file: " << stream_->filename() << std::endl << "record: ";
          LogRowParseError(0, &ss);
          state_->LogError(ss.str());
        }
        if (state_->abort_on_error()) parse_status_ = Status(state_->ErrorLog());
        if (!parse_status_.ok()) return 0;
        pending_row_has_error_ = false;
      }
      carried_row_.Clear();
      // Copies only the fixed-size part. String slots still point into carry_pool_, which is why
      // Close attaches that pool to the batch.
      memcpy(tuple_, pending_tuple_, tuple_byte_size_);
      pending_tuple_empty_ = true;
      tuple_row->SetTuple(scan_node_->tuple_idx(), tuple_);
      slot_idx_ = 0;
      ++num_tuples_processed;
      --num_tuples;
      // If the row fails, neither pointer moves and the next row overwrites this tuple.
      if (ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, tuple_row)) {
        ++num_tuples_materialized;
        tuple_ = next_tuple(tuple_);
        tuple_row = next_row(tuple_row);
      }
    }
    num_fields -= n;
    fields += n;
  }
  if (num_tuples > 0) {
    int max_added = num_tuples;
    if (scan_node_->limit() != -1) {
      max_added = static_cast<int>(std::min<int64_t>(
          num_tuples, scan_node_->limit() - scan_node_->rows_returned_for_scanners()));
    }
    int added = 0;
    if (max_added > 0) {
      const int row_size = batch_->row_byte_size();
      added = write_tuples_fn_ != nullptr
                  ? write_tuples_fn_(this, pool, tuple_row, row_size, fields, num_tuples,
                                     max_added, num_slots, num_tuples_processed)
                  : WriteAlignedTuples(pool, tuple_row, row_size, fields, num_tuples, max_added,
                                       num_slots, num_tuples_processed);
    }
    if (added == -1) return 0;
    CHECK_EQ(slot_idx_, 0);
    num_tuples_materialized += added;
    // Skips the fields of all rows parsed, whatever number was added, so that rejected rows do not
    // shift the fields of the unfinished row.
    num_fields -= num_tuples * num_slots;
    fields += num_tuples * num_slots;
  }
  CHECK_GE(num_fields, 0);
  CHECK_LE(num_fields, num_slots);
  if (num_fields > 0) {
    CHECK(tuple_ != nullptr);
    // Only the first piece of a row starts from the template. Later pieces enter through the
    // slot_idx_ branch above and keep the slots already written.
    InitTuple(template_tuple_, pending_tuple_);
    WritePartialTuple(fields, num_fields);
    pending_tuple_empty_ = false;
  }
  CHECK_LE(slot_idx_, num_slots);
  return num_tuples_materialized;
}

// Writes the next num_fields slots from slot_idx_ on, which persists between calls; the caller
// makes sure that this many slots remain.
void HdfsTextScanner::WritePartialTuple(FieldLocation* fields, int num_fields) {
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  for (int i = 0; i < num_fields; ++i) {
    int len = fields[i].len;
    // The sign carries a flag: a length of -5 means 5 bytes that contain escapes to be resolved.
    const bool need_escape = len < 0;
    if (need_escape) len = -len;
    const SlotDescriptor* slot = slots[slot_idx_];
    // The I/O buffer is gone before the tuple completes: strings are copied.
    if (!text_converter_->WriteSlot(slot, pending_tuple_, fields[i].start, len, true, need_escape,
                                    carry_pool_.get())) {
      // A bad field does not stop the row. slot_idx_ still advances, so later fields reach their
      // own slots, and the row is logged once it is complete.
      ReportColumnParseError(slot, fields[i].start, len);
      pending_row_has_error_ = true;
    }
    ++slot_idx_;
  }
}

// Joins the carried start of a field with its rest in the current buffer and points the location
// at the copy. For "ab" carried and "cd" here, the length becomes 4, or -4 if the field holds
// escapes. On failure the location is left unchanged.
Status HdfsTextScanner::CopyBoundaryField(FieldLocation* data, MemPool* pool) {
  const int fixed_len = data->len < 0 ? -data->len : data->len;
  // An empty last part cannot carry the escape flag in its sign: the
  // carried bytes say whether the field holds escape characters.
  const char escape = delimited_text_parser_->escape_char();
  const bool needs_escape =
      data->len < 0 || (escape != '\0' && memchr(carried_column_.str().ptr, escape,
                                                   carried_column_.Size()) != nullptr);
  // Added in 64 bits, since the sum of two valid int lengths can exceed the int range that the
  // location can store.
  const int64_t copy_len = static_cast<int64_t>(carried_column_.Size()) + fixed_len;
  if (copy_len > std::numeric_limits<int32_t>::max()) {
    return Status("A field of " + std::string(stream_->filename()) + " is longer than " +
                  std::to_string(std::numeric_limits<int32_t>::max()) + " bytes.");
  }
  char* mem = reinterpret_cast<char*>(pool->TryAllocate(static_cast<int>(copy_len)));
  if (mem == nullptr) {
    return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                  "Failed to allocate " + std::to_string(copy_len) +
                      " bytes for a field that spans I/O buffers.");
  }
  memcpy(mem, carried_column_.str().ptr, carried_column_.Size());
  if (fixed_len > 0) memcpy(mem + carried_column_.Size(), data->start, fixed_len);
  data->start = mem;
  data->len = static_cast<int>(needs_escape ? -copy_len : copy_len);
  return Status::OK;
}

// row_idx counts the rows of the current parse step. A row's text runs from just after the
// previous row's end to its own end, without the line end. In "abc\r\ndef\n" the ends are at 3 and
// 8: row 1 would start at 4, moves past the line feed to 5 and yields "def".
void HdfsTextScanner::LogRowParseError(int row_idx, std::stringstream* ss) {
  CHECK_LT(row_idx, static_cast<int>(row_end_locations_.size()));
  char* start = row_idx == 0 ? parse_start_ptr_ : row_end_locations_[row_idx - 1] + 1;
  if (row_idx > 0 && cr_is_line_end_ && *row_end_locations_[row_idx - 1] == '\r' &&
      start < row_end_locations_[row_idx] && *start == '\n') {
    ++start;
  }
  std::string text;
  // Row 0 may have begun in earlier buffers, whose text comes first.
  if (row_idx == 0 && !carried_row_.Empty()) {
    text.assign(carried_row_.str().ptr, carried_row_.Size());
  }
  text.append(start, std::max<int64_t>(0, row_end_locations_[row_idx] - start));
  AppendQuoted(text.data(), static_cast<int64_t>(text.size()), ss);
}

llvm::Function* HdfsTextScanner::Codegen(HdfsScanNode* scan_node,
                                         const std::vector<Expr*>& conjuncts) {
  return CodegenTextWriter(scan_node, conjuncts);
}

}  // namespace orvex
