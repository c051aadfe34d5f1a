// Copyright (c) the Orvex developers.

#include "exec/hdfs-rcfile-scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

#include <glog/logging.h>

#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

namespace orvex {

const uint8_t HdfsRCFileScanner::RCFILE_VERSION_HEADER[4] = {'R', 'C', 'F', 1};
const char* const HdfsRCFileScanner::RCFILE_KEY_CLASS_NAME =
    "org.apache.hadoop.hive.ql.io.RCFile$KeyBuffer";
const char* const HdfsRCFileScanner::RCFILE_VALUE_CLASS_NAME =
    "org.apache.hadoop.hive.ql.io.RCFile$ValueBuffer";
const char* const HdfsRCFileScanner::RCFILE_METADATA_KEY_NUM_COLS =
    "hive.io.rcfile.column.number";

namespace {
const uint8_t kSeqFileVersionHeader[4] = {'S', 'E', 'Q', 6};
// Read ahead past the guessed end of the next key section.
const int64_t kReadAheadSlack = 4096;
}  // namespace

HdfsRCFileScanner::HdfsRCFileScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : BaseSequenceScanner(scan_node, state),
    columns_(nullptr),
    num_columns_(0),
    slice_capacity_(0),
    key_pool_(new MemPool(scan_node->mem_tracker())),
    key_buffer_(nullptr),
    key_buffer_capacity_(0),
    num_rows_(0),
    row_pos_(0),
    key_length_(0),
    compressed_key_length_(0),
    row_group_buffer_reusable_(false),
    row_group_buffer_(nullptr),
    row_group_length_(0),
    row_group_buffer_capacity_(0) {}

HdfsRCFileScanner::~HdfsRCFileScanner() {}

Status HdfsRCFileScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(BaseSequenceScanner::Prepare(context));
  text_converter_.reset(
      new TextConverter('\0', scan_node_->hdfs_table()->null_column_value(), true));
  scan_node_->IncNumScannersCodegenDisabled();
  return Status::OK;
}

void HdfsRCFileScanner::Close() {
  BaseSequenceScanner::Close();
  // The key sections and the column array hold no tuple data.
  key_pool_->FreeAll();
}

Status HdfsRCFileScanner::ReadFileHeader() {
  RcFileHeader* header = static_cast<RcFileHeader*>(header_);
  uint8_t* magic;
  if (!stream_->ReadBytes(4, &magic, &parse_status_)) return parse_status_;
  if (memcmp(magic, kSeqFileVersionHeader, 4) == 0) {
    header->version = 0;
  } else if (memcmp(magic, RCFILE_VERSION_HEADER, 4) == 0) {
    header->version = 1;
  } else {
    return Status("Invalid RCFILE_VERSION_HEADER: '" + ReadWriteUtil::HexDump(magic, 4) + "'");
  }
  if (header->version == 0) {
    const char* expected[] = {RCFILE_KEY_CLASS_NAME, RCFILE_VALUE_CLASS_NAME};
    const char* what[] = {"RCFILE_KEY_CLASS_NAME", "RCFILE_VALUE_CLASS_NAME"};
    for (int i = 0; i < 2; ++i) {
      uint8_t* name;
      int len;
      if (!stream_->ReadText(&name, &len, &parse_status_)) return parse_status_;
      if (len != static_cast<int>(strlen(expected[i])) || memcmp(name, expected[i], len) != 0) {
        return Status(std::string("Invalid ") + what[i] + ": '" +
                      std::string(reinterpret_cast<char*>(name), len) +
                      "' len=" + std::to_string(len));
      }
    }
  }
  if (!stream_->ReadBoolean(&header->is_compressed, &parse_status_)) return parse_status_;
  if (header->version == 0) {
    bool is_blk_compressed;
    if (!stream_->ReadBoolean(&is_blk_compressed, &parse_status_)) return parse_status_;
    if (is_blk_compressed) return Status("RC files do no support block compression.");
  }
  if (header->is_compressed) {
    uint8_t* codec;
    int len;
    if (!stream_->ReadText(&codec, &len, &parse_status_)) return parse_status_;
    header->codec.assign(reinterpret_cast<char*>(codec), len);
  }
  RETURN_IF_ERROR(ResolveCodec(header));
  VLOG(2) << stream_->filename() << ": "
          << (header->is_compressed ? "compressed " + header->codec : "not compressed");
  RETURN_IF_ERROR(ReadNumColumnsMetadata());
  uint8_t* sync;
  if (!stream_->ReadBytes(SYNC_HASH_SIZE, &sync, &parse_status_)) return parse_status_;
  memcpy(header->sync, sync, SYNC_HASH_SIZE);
  // The first row group follows the header's own marker.
  header->header_size = stream_->file_offset() - SYNC_HASH_SIZE;
  return Status::OK;
}

Status HdfsRCFileScanner::ReadNumColumnsMetadata() {
  RcFileHeader* header = static_cast<RcFileHeader*>(header_);
  const std::string filename = stream_->filename();
  int32_t num_entries;
  if (!stream_->ReadInt(&num_entries, &parse_status_)) return parse_status_;
  bool found = false;
  const int key_len = static_cast<int>(strlen(RCFILE_METADATA_KEY_NUM_COLS));
  for (int32_t i = 0; i < num_entries; ++i) {
    uint8_t* key;
    int len;
    if (!stream_->ReadText(&key, &len, &parse_status_)) return parse_status_;
    const bool is_num_cols = len == key_len && memcmp(key, RCFILE_METADATA_KEY_NUM_COLS, len) == 0;
    uint8_t* value;
    int value_len;
    if (!stream_->ReadText(&value, &value_len, &parse_status_)) return parse_status_;
    if (!is_num_cols) {
      VLOG(3) << "Skipping metadata entry of " << filename;
      continue;
    }
    StringParser::ParseResult result;
    const int32_t num_cols = StringParser::StringToInt<int32_t>(
        reinterpret_cast<const char*>(value), value_len, &result);
    if (result != StringParser::PARSE_SUCCESS) {
      std::string msg = "Could not parse number of columns in file " + filename + ": " +
                        std::string(reinterpret_cast<char*>(value), value_len);
      if (result == StringParser::PARSE_OVERFLOW) msg += " (result overflowed)";
      return Status(msg);
    }
    // The last entry wins.
    header->num_cols = num_cols;
    found = true;
  }
  if (!found) {
    return Status("File " + filename + " has no number of columns (" +
                  RCFILE_METADATA_KEY_NUM_COLS + ") in its header.");
  }
  if (header->num_cols < 0) {
    return Status("Invalid number of columns in file " + filename + ": " +
                  std::to_string(header->num_cols));
  }
  return Status::OK;
}

Status HdfsRCFileScanner::InitNewRange() {
  DCHECK(header_ != nullptr);
  only_parsing_header_ = false;
  row_group_buffer_capacity_ = 0;
  row_group_buffer_reusable_ =
      scan_node_->requires_compaction() || scan_node_->tuple_desc()->string_slots().empty();
  // Every needed byte is copied into the row-group buffer.
  stream_->set_contains_tuple_data(false);
  if (header_->is_compressed) {
    RETURN_IF_ERROR(CreateDecompressor(nullptr, row_group_buffer_reusable_));
  }
  const RcFileHeader* header = static_cast<const RcFileHeader*>(header_);
  num_columns_ = header->num_cols;
  const int64_t bytes = static_cast<int64_t>(num_columns_) * sizeof(ColumnInfo);
  if (bytes > MemPool::MAX_CHUNK_SIZE) {
    return Status("Too many columns in file " + std::string(stream_->filename()) + ": " +
                  std::to_string(num_columns_));
  }
  columns_ = reinterpret_cast<ColumnInfo*>(key_pool_->TryAllocate(static_cast<int>(bytes)));
  if (columns_ == nullptr && bytes > 0) {
    return state_->SetMemLimitExceeded(scan_node_->mem_tracker(), bytes);
  }
  if (bytes > 0) memset(columns_, 0, bytes);
  const int num_table_cols = scan_node_->num_cols() - scan_node_->num_partition_keys();
  needed_columns_.clear();
  for (int i = 0; i < num_columns_; ++i) {
    columns_[i].materialize_column =
        i < num_table_cols &&
        scan_node_->GetMaterializedSlotIdx(scan_node_->num_partition_keys() + i) !=
            HdfsScanNode::SKIP_COLUMN;
    if (columns_[i].materialize_column) needed_columns_.push_back(i);
  }
  // Each materialised slot's place in needed_columns_, or -1 when the file
  // has fewer columns than the table.
  slot_needed_.clear();
  for (const SlotDescriptor* slot : scan_node_->materialized_slots()) {
    const int col_idx = slot->col_pos() - scan_node_->num_partition_keys();
    const auto needed = std::find(needed_columns_.begin(), needed_columns_.end(), col_idx);
    slot_needed_.push_back(needed == needed_columns_.end()
                               ? -1
                               : static_cast<int>(needed - needed_columns_.begin()));
  }
  return Status::OK;
}

void HdfsRCFileScanner::ResetRowGroup() {
  num_rows_ = 0;
  row_pos_ = 0;
  key_length_ = 0;
  compressed_key_length_ = 0;
  for (int i = 0; i < num_columns_; ++i) {
    ColumnInfo& c = columns_[i];
    c.stored_len = 0;
    c.uncompressed_buffer_len = 0;
    c.field_lengths_pos = 0;
    c.field_offset = 0;
    c.field_len = 0;
    c.field_len_repeats = 0;
  }
  if (!row_group_buffer_reusable_) {
    // Tuples point into the filled buffer: it goes with the batch.
    AttachPool(block_data_pool_.get(), true);
    row_group_buffer_capacity_ = 0;
  }
}

Status HdfsRCFileScanner::ReadRowGroupHeader() {
  int64_t offset = stream_->file_offset();
  int32_t record_length;
  if (!stream_->ReadInt(&record_length, &parse_status_)) return parse_status_;
  if (record_length < 0) {
    return Status("Bad record length: " + std::to_string(record_length) +
                  " at offset: " + std::to_string(offset));
  }
  offset = stream_->file_offset();
  if (!stream_->ReadInt(&key_length_, &parse_status_)) return parse_status_;
  if (key_length_ < 0) {
    return Status("Bad key length: " + std::to_string(key_length_) +
                  " at offset: " + std::to_string(offset));
  }
  offset = stream_->file_offset();
  if (!stream_->ReadInt(&compressed_key_length_, &parse_status_)) return parse_status_;
  if (compressed_key_length_ < 0) {
    return Status("Bad compressed key length: " + std::to_string(compressed_key_length_) +
                  " at offset: " + std::to_string(offset));
  }
  return Status::OK;
}

Status HdfsRCFileScanner::ReadKeyBuffers() {
  uint8_t* stored;
  const int stored_len = header_->is_compressed ? compressed_key_length_ : key_length_;
  // Read first: a length beyond the file fails before anything is
  // allocated for it.
  if (!stream_->ReadBytes(stored_len, &stored, &parse_status_)) return parse_status_;
  if (key_length_ > MemPool::MAX_CHUNK_SIZE) {
    return Status("Key length " + std::to_string(key_length_) +
                  " is larger than the largest buffer.");
  }
  if (key_length_ > key_buffer_capacity_) {
    // A length read from the file: allocated through the node's tracker.
    key_buffer_ = key_pool_->TryAllocate(key_length_);
    if (key_buffer_ == nullptr) {
      key_buffer_capacity_ = 0;
      return state_->SetMemLimitExceeded(scan_node_->mem_tracker(), key_length_);
    }
    key_buffer_capacity_ = key_length_;
  }
  const uint8_t* key = stored;
  if (header_->is_compressed) {
    int len = key_length_;
    {
      ScopedTimer<MonotonicStopWatch> timer(decompression_timer_);
      RETURN_IF_ERROR(decompressor_->ProcessBlock(true, stored_len, stored, &len, &key_buffer_));
    }
    VLOG(3) << "Decompressed " << stored_len << " to " << len;
    key_length_ = len;
    key = key_buffer_;
  }
  // An uncompressed section is read where the stream holds it: only the
  // needed columns' field lengths are copied (below), as the stream's
  // bytes do not outlast the reads of the column data.
  const uint8_t* pos = key;
  const uint8_t* end = key + key_length_;
  Status status;
  const int size = ReadWriteUtil::GetVInt(pos, end, &num_rows_, &status);
  if (size < 0) return Status("Bad row count in the key section: " + status.GetErrorMsg());
  if (num_rows_ < 0) return Status("Bad row count: " + std::to_string(num_rows_));
  pos += size;
  row_group_length_ = 0;
  for (int i = 0; i < num_columns_; ++i) {
    RETURN_IF_ERROR(GetCurrentKeyBuffer(i, !columns_[i].materialize_column, &pos, end));
  }
  if (pos != end) {
    return Status("Key section of " + std::to_string(key_length_) + " bytes not used up: " +
                  std::to_string(end - pos) + " bytes follow its column entries.");
  }
  if (row_group_length_ > MemPool::MAX_CHUNK_SIZE) {
    return Status("Row group of " + std::to_string(row_group_length_) +
                  " bytes in its needed columns is too large.");
  }
  if (key != key_buffer_) {
    uint8_t* copy = key_buffer_;
    for (int i : needed_columns_) {
      ColumnInfo& c = columns_[i];
      if (c.field_lengths_len > 0) memcpy(copy, c.field_lengths, c.field_lengths_len);
      c.field_lengths = copy;
      copy += c.field_lengths_len;
    }
  }
  return Status::OK;
}

Status HdfsRCFileScanner::GetCurrentKeyBuffer(int col_idx, bool skip,
                                              const uint8_t** key_buf_ptr,
                                              const uint8_t* key_end) {
  ColumnInfo& c = columns_[col_idx];
  int32_t* fields[] = {&c.stored_len, &c.uncompressed_buffer_len, &c.field_lengths_len};
  for (int32_t* field : fields) {
    Status status;
    const int size = ReadWriteUtil::GetVInt(*key_buf_ptr, key_end, field, &status);
    if (size < 0) {
      return Status("Key section ends inside the entry of column " + std::to_string(col_idx) +
                    ".");
    }
    if (*field < 0) {
      return Status("Bad length " + std::to_string(*field) + " in the key entry of column " +
                    std::to_string(col_idx) + ".");
    }
    *key_buf_ptr += size;
  }
  if (c.field_lengths_len > key_end - *key_buf_ptr) {
    return Status("The field lengths of column " + std::to_string(col_idx) +
                  " run past the key section.");
  }
  // An uncompressed column is copied into room sized by its uncompressed
  // length.
  if (!header_->is_compressed && c.stored_len > c.uncompressed_buffer_len) {
    return Status("Column " + std::to_string(col_idx) + " stores " +
                  std::to_string(c.stored_len) + " bytes, more than its uncompressed length " +
                  std::to_string(c.uncompressed_buffer_len) + ".");
  }
  if (!skip) {
    c.field_lengths = *key_buf_ptr;
    c.start_offset = static_cast<int32_t>(
        std::min<int64_t>(row_group_length_, std::numeric_limits<int32_t>::max()));
    row_group_length_ += c.uncompressed_buffer_len;
  }
  *key_buf_ptr += c.field_lengths_len;
  return Status::OK;
}

bool HdfsRCFileScanner::SkipColumns(int64_t length) {
  while (length > 0) {
    const int n = static_cast<int>(std::min<int64_t>(length, std::numeric_limits<int>::max()));
    if (!stream_->SkipBytesUnread(n, &parse_status_)) return false;
    length -= n;
  }
  return true;
}

Status HdfsRCFileScanner::ReadColumnBuffers() {
  // Runs of columns the query does not need are skipped in one step, so
  // that their bytes are not read at all where the run is long enough.
  int64_t skip = 0;
  for (int i = 0; i < num_columns_; ++i) {
    ColumnInfo& c = columns_[i];
    if (!c.materialize_column) {
      skip += c.stored_len;
      continue;
    }
    if (!SkipColumns(skip)) return parse_status_;
    skip = 0;
    uint8_t* stored;
    if (!stream_->ReadBytes(c.stored_len, &stored, &parse_status_)) return parse_status_;
    uint8_t* dst = row_group_buffer_ + c.start_offset;
    if (header_->is_compressed) {
      int len = c.uncompressed_buffer_len;
      {
        ScopedTimer<MonotonicStopWatch> timer(decompression_timer_);
        RETURN_IF_ERROR(decompressor_->ProcessBlock(true, c.stored_len, stored, &len, &dst));
      }
      VLOG(3) << "Decompressed " << c.stored_len << " to " << len;
      c.uncompressed_buffer_len = len;
    } else {
      if (c.stored_len > 0) memcpy(dst, stored, c.stored_len);
      // Fields are bounded by the stored bytes.
      c.uncompressed_buffer_len = c.stored_len;
    }
  }
  if (!SkipColumns(skip)) return parse_status_;
  return Status::OK;
}

Status HdfsRCFileScanner::ReadRowGroup() {
  ResetRowGroup();
  const int64_t group_start = stream_->file_offset();
  RETURN_IF_ERROR(ReadRowGroupHeader());
  RETURN_IF_ERROR(ReadKeyBuffers());
  const int64_t key_end = stream_->file_offset();
  if (!row_group_buffer_reusable_ || row_group_buffer_capacity_ < row_group_length_) {
    row_group_buffer_ = block_data_pool_->TryAllocate(static_cast<int>(row_group_length_));
    if (row_group_length_ > 0 && row_group_buffer_ == nullptr) {
      return state_->SetMemLimitExceeded(scan_node_->mem_tracker(), row_group_length_);
    }
    row_group_buffer_capacity_ = row_group_length_;
  }
  RETURN_IF_ERROR(ReadColumnBuffers());
  if (stream_->positioned() && stream_->bytes_left() > 0) {
    ReadNextRowGroupAhead(group_start, key_end);
  }
  return Status::OK;
}

void HdfsRCFileScanner::ReadNextRowGroupAhead(int64_t group_start, int64_t key_end) {
  // Row groups of a file are much alike: the next one's header and key
  // section are guessed as long as this one's (with a marker before it),
  // and its needed columns where this one's lie, each with a margin of an
  // eighth of the key section either way. They are read while this
  // group's rows are written; a guess that misses only costs its reads.
  const int64_t next = stream_->file_offset();
  const int64_t head = key_end - group_start;
  const int64_t margin = head / 8 + kReadAheadSlack;
  stream_->ReadAhead(next, head + 4 + SYNC_HASH_SIZE + margin);
  int64_t pos = head + 4 + SYNC_HASH_SIZE;
  int64_t run_start = -1;
  for (int i = 0; i <= num_columns_; ++i) {
    const bool needed = i < num_columns_ && columns_[i].materialize_column;
    if (needed && run_start < 0) run_start = pos;
    if (!needed && run_start >= 0) {
      stream_->ReadAhead(next + std::max<int64_t>(0, run_start - margin),
                         pos - run_start + 2 * margin);
      run_start = -1;
    }
    if (i < num_columns_) pos += columns_[i].stored_len;
  }
}

inline bool HdfsRCFileScanner::NextField(int col_idx, Status* status) {
  ColumnInfo& c = columns_[col_idx];
  c.field_offset += c.field_len;
  if (c.field_len_repeats > 0) {
    --c.field_len_repeats;
  } else {
    int64_t v;
    const int size = ReadWriteUtil::GetVLong(c.field_lengths + c.field_lengths_pos,
                                             c.field_lengths + c.field_lengths_len, &v, status);
    if (__builtin_expect(size < 0, 0)) {
      *status = Status("Invalid column length at offset: " +
                       std::to_string(stream_->file_offset()));
      return false;
    }
    c.field_lengths_pos += size;
    if (v < 0) {
      c.field_len_repeats = static_cast<int32_t>(
          std::min<int64_t>(~v - 1, std::numeric_limits<int32_t>::max()));
    } else {
      if (__builtin_expect(v > std::numeric_limits<int32_t>::max(), 0)) {
        *status = Status("Invalid column length " + std::to_string(v) + " at offset: " +
                         std::to_string(stream_->file_offset()));
        return false;
      }
      c.field_len = static_cast<int32_t>(v);
    }
  }
  if (__builtin_expect(static_cast<int64_t>(c.field_offset) + c.field_len > c.uncompressed_buffer_len,
                       0)) {
    *status = Status("A field of column " + std::to_string(col_idx) + " runs past its " +
                     std::to_string(c.uncompressed_buffer_len) + " bytes of data.");
    return false;
  }
  return true;
}

int HdfsRCFileScanner::NextFields(int col_idx, int n, const char** data, int32_t* lens,
                                  Status* status) {
  ColumnInfo& c = columns_[col_idx];
  const char* base = reinterpret_cast<const char*>(row_group_buffer_ + c.start_offset);
  // The common encodings (a length or a run marker of one byte) are decoded
  // here on locals; anything else, and every error, goes through NextField
  // with the column's state written back.
  const uint8_t* const lengths_end = c.field_lengths + c.field_lengths_len;
  const int64_t limit = c.uncompressed_buffer_len;
  const uint8_t* pos = c.field_lengths + c.field_lengths_pos;
  int32_t offset = c.field_offset;
  int32_t len = c.field_len;
  int32_t repeats = c.field_len_repeats;
  int r = 0;
  for (; r < n; ++r) {
    // The row's state is taken only once its field is known to be good.
    const int32_t next_offset = offset + len;
    int32_t next_len = len;
    int32_t next_repeats = repeats;
    const uint8_t* next_pos = pos;
    if (repeats > 0) {
      --next_repeats;
    } else if (pos < lengths_end && static_cast<int8_t>(*pos) >= -112) {
      // One byte: a length, or (negative) how often the last one repeats.
      const int32_t v = static_cast<int8_t>(*pos);
      ++next_pos;
      if (v < 0) {
        next_repeats = ~v - 1;
      } else {
        next_len = v;
      }
    } else {
      break;
    }
    if (static_cast<int64_t>(next_offset) + next_len > limit) break;
    offset = next_offset;
    len = next_len;
    repeats = next_repeats;
    pos = next_pos;
    data[r] = base + offset;
    lens[r] = len;
  }
  c.field_lengths_pos = static_cast<int32_t>(pos - c.field_lengths);
  c.field_offset = offset;
  c.field_len = len;
  c.field_len_repeats = repeats;
  if (r == n) return n;
  // The row the loop stopped at, and all after it, one at a time.
  for (; r < n; ++r) {
    if (!NextField(col_idx, status)) return r;
    data[r] = base + c.field_offset;
    lens[r] = c.field_len;
  }
  return n;
}

namespace {

// The value of the 'n' (1 to 8) decimal digits at 's', read as one 8-byte
// word that may run past them (the caller keeps it inside its buffer);
// false when one of the 'n' bytes is no digit.
inline bool ParseDigits8(const char* s, int n, uint64_t* value) {
  uint64_t x;
  memcpy(&x, s, sizeof(x));
  // The first digit is the lowest byte: shifting left drops the bytes past
  // the digits and puts leading zeros ('0' bytes) in front of them.
  const int shift = (8 - n) * 8;
  x <<= shift;
  if (shift > 0) x |= 0x3030303030303030ULL >> (64 - shift);
  const uint64_t high = 0xF0F0F0F0F0F0F0F0ULL;
  if ((x & high) != 0x3030303030303030ULL ||
      ((x + 0x0606060606060606ULL) & high) != 0x3030303030303030ULL) {
    return false;
  }
  x -= 0x3030303030303030ULL;
  // Pairs, then groups of four, then all eight, the earlier digit the more
  // significant at each step.
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  x = (x * 10000 + (x >> 32)) & 0x00000000FFFFFFFFULL;
  *value = x;
  return true;
}

// An optional '-' and 1 to 'max_digits' decimal digits, where 'max_digits'
// digits cannot overflow T: the value the text parser gives, without its
// general checks. False for any other text (the caller then converts it the
// general way). Words of 8 bytes are read where they end inside
// 'buffer_end'.
template <typename T, int max_digits>
inline bool ParsePlainInt(const char* s, int len, const char* buffer_end, T* value) {
  typedef typename std::make_unsigned<T>::type UT;
  if (len <= 0) return false;
  // The sign is taken without a branch: in a column of mixed signs a
  // branch on it is mispredicted about every other row.
  const int first = s[0] == '-';
  const int digits = len - first;
  if (digits < 1 || digits > max_digits) return false;
  const char* d = s + first;
  UT v = 0;
  if (digits <= 8 && buffer_end - d >= 8) {
    uint64_t x;
    if (!ParseDigits8(d, digits, &x)) return false;
    v = static_cast<UT>(x);
  } else if (digits > 8 && digits <= 16) {
    // Both words lie inside the field.
    uint64_t hi;
    uint64_t lo;
    if (!ParseDigits8(d, digits - 8, &hi) || !ParseDigits8(d + digits - 8, 8, &lo)) {
      return false;
    }
    v = static_cast<UT>(hi * 100000000ULL + lo);
  } else {
    for (int i = 0; i < digits; ++i) {
      const unsigned c = static_cast<unsigned char>(d[i]) - '0';
      if (c > 9) return false;
      v = static_cast<UT>(v * 10 + c);
    }
  }
  // Two's complement negation by the sign's mask: (v ^ 0) + 0 or (v ^ ~0) + 1.
  const UT mask = static_cast<UT>(0) - static_cast<UT>(first);
  *value = static_cast<T>(static_cast<UT>((v ^ mask) + static_cast<UT>(first)));
  return true;
}

}  // namespace

template <typename T, int max_digits>
bool HdfsRCFileScanner::WriteIntSlot(const SlotDescriptor* slot, int num_rows,
                                     const char* const* data, const int32_t* lens,
                                     uint8_t* errors) {
  const int offset = slot->tuple_offset();
  const std::string& null_value = text_converter_->null_col_val();
  const int null_len = text_converter_->check_null() ? static_cast<int>(null_value.size()) : -1;
  const char* const buffer_end = reinterpret_cast<const char*>(row_group_buffer_ + row_group_length_);
  uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
  bool any_error = false;
  for (int r = 0; r < num_rows; ++r, mem += tuple_byte_size_) {
    const int len = lens[r];
    T value;
    // The text that equals the table's NULL form is NULL even when it is
    // a number.
    if (__builtin_expect(len != null_len, 1) &&
        ParsePlainInt<T, max_digits>(data[r], len, buffer_end, &value)) {
      memcpy(mem + offset, &value, sizeof(T));
      continue;
    }
    if (!text_converter_->WriteSlot(slot, reinterpret_cast<Tuple*>(mem), data[r], len, false,
                                    false, nullptr)) {
      errors[r] = 1;
      any_error = true;
    }
  }
  return any_error;
}

void HdfsRCFileScanner::WriteStringSlot(const SlotDescriptor* slot, int num_rows,
                                        const char* const* data, const int32_t* lens) {
  const int offset = slot->tuple_offset();
  const std::string& null_value = text_converter_->null_col_val();
  const int null_len = text_converter_->check_null() ? static_cast<int>(null_value.size()) : -1;
  uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
  for (int r = 0; r < num_rows; ++r, mem += tuple_byte_size_) {
    const int len = lens[r];
    // An empty field may have no buffer behind it (data is null then).
    if (__builtin_expect(len == null_len, 0) &&
        (len == 0 || memcmp(data[r], null_value.data(), len) == 0)) {
      reinterpret_cast<Tuple*>(mem)->SetNull(slot->null_indicator_offset());
      continue;
    }
    const StringValue value(const_cast<char*>(data[r]), len);
    memcpy(mem + offset, &value, sizeof(value));
  }
}

bool HdfsRCFileScanner::WriteSlots(const SlotDescriptor* slot, int num_rows, bool copy_strings,
                                   MemPool* pool, const char* const* data, const int32_t* lens,
                                   uint8_t* errors) {
  switch (slot->type().type) {
    case TYPE_TINYINT:
      return WriteIntSlot<int8_t, 2>(slot, num_rows, data, lens, errors);
    case TYPE_SMALLINT:
      return WriteIntSlot<int16_t, 4>(slot, num_rows, data, lens, errors);
    case TYPE_INT:
      return WriteIntSlot<int32_t, 9>(slot, num_rows, data, lens, errors);
    case TYPE_BIGINT:
      return WriteIntSlot<int64_t, 18>(slot, num_rows, data, lens, errors);
    case TYPE_STRING:
      if (copy_strings) break;
      WriteStringSlot(slot, num_rows, data, lens);
      return false;
    default:
      break;
  }
  bool any_error = false;
  uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
  for (int r = 0; r < num_rows; ++r, mem += tuple_byte_size_) {
    if (__builtin_expect(!text_converter_->WriteSlot(slot, reinterpret_cast<Tuple*>(mem), data[r],
                                                     lens[r], copy_strings, false, pool),
                         0)) {
      errors[r] = 1;
      any_error = true;
    }
  }
  return any_error;
}

Status HdfsRCFileScanner::WriteRows(int n, int allowed, MemPool* pool, TupleRow* tuple_row,
                                    int* num_added) {
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  const int num_slots = static_cast<int>(slots.size());
  const int num_needed = static_cast<int>(needed_columns_.size());
  if (slice_capacity_ < n) {
    slice_capacity_ = n;
    slice_data_.resize(static_cast<size_t>(num_needed) * n);
    slice_lens_.resize(static_cast<size_t>(num_needed) * n);
    slot_errors_.resize(static_cast<size_t>(num_slots) * n);
  }
  // A field that fails ends the rows at its row; at the same row the
  // column that comes first in the file is the one reported, as when the
  // fields are taken row by row.
  int num_rows = n;
  Status field_status;
  for (int j = 0; j < num_needed; ++j) {
    Status status;
    const int decoded =
        NextFields(needed_columns_[j], num_rows, &slice_data_[static_cast<size_t>(j) * slice_capacity_],
                   &slice_lens_[static_cast<size_t>(j) * slice_capacity_], &status);
    if (decoded < num_rows) {
      num_rows = decoded;
      field_status = status;
    }
  }
  row_pos_ += num_rows;

  InitTuples(template_tuple_, tuple_, num_rows);
  const bool copy_strings = scan_node_->requires_compaction();
  // One typed loop per slot over all rows; each slot flags its failed rows
  // in its own part of slot_errors_.
  bool any_error = false;
  for (int s = 0; s < num_slots; ++s) {
    const SlotDescriptor* slot = slots[s];
    const int j = slot_needed_[s];
    uint8_t* errors = &slot_errors_[static_cast<size_t>(s) * slice_capacity_];
    if (num_rows > 0) memset(errors, 0, num_rows);
    if (j < 0) {
      // A table column the file does not have.
      uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
      for (int r = 0; r < num_rows; ++r, mem += tuple_byte_size_) {
        reinterpret_cast<Tuple*>(mem)->SetNull(slot->null_indicator_offset());
      }
      continue;
    }
    any_error |= WriteSlots(slot, num_rows, copy_strings, pool,
                            &slice_data_[static_cast<size_t>(j) * slice_capacity_],
                            &slice_lens_[static_cast<size_t>(j) * slice_capacity_], errors);
  }

  const int tuple_idx = scan_node_->tuple_idx();
  const int row_size = batch_->row_byte_size();
  if (!any_error && num_conjuncts_ == 0) {
    // Every row is kept, its tuple where it was written.
    const int keep = std::min(num_rows, allowed - *num_added);
    uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
    uint8_t* row = reinterpret_cast<uint8_t*>(tuple_row);
    for (int r = 0; r < keep; ++r, mem += tuple_byte_size_, row += row_size) {
      reinterpret_cast<TupleRow*>(row)->SetTuple(tuple_idx, reinterpret_cast<Tuple*>(mem));
    }
    *num_added += std::max(keep, 0);
    return field_status;
  }

  const std::string filename = any_error ? stream_->filename() : std::string();
  Tuple* out = tuple_;
  uint8_t* mem = reinterpret_cast<uint8_t*>(tuple_);
  for (int r = 0; r < num_rows; ++r, mem += tuple_byte_size_) {
    if (__builtin_expect(any_error, 0)) {
      bool row_failed = false;
      for (int s = 0; s < num_slots; ++s) {
        const int j = slot_needed_[s];
        if (!slot_errors_[static_cast<size_t>(s) * slice_capacity_ + r]) continue;
        row_failed = true;
        ReportColumnParseError(slots[s], slice_data_[static_cast<size_t>(j) * slice_capacity_ + r],
                               slice_lens_[static_cast<size_t>(j) * slice_capacity_ + r]);
      }
      if (row_failed) {
        if (state_->LogHasSpace()) state_->LogError("file: " + filename);
        ++num_errors_in_file_;
        if (state_->abort_on_error()) {
          state_->ReportFileErrors(filename, 1);
          return Status(state_->ErrorLog());
        }
      }
    }
    if (*num_added >= allowed) continue;
    Tuple* tuple = reinterpret_cast<Tuple*>(mem);
    tuple_row->SetTuple(tuple_idx, tuple);
    if (!ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, tuple_row)) continue;
    // Accepted rows are kept back to back: a rejected row's tuple is
    // written over.
    if (out != tuple) {
      memcpy(out, tuple, tuple_byte_size_);
      tuple_row->SetTuple(tuple_idx, out);
    }
    ++*num_added;
    out = next_tuple(out);
    tuple_row = reinterpret_cast<TupleRow*>(reinterpret_cast<uint8_t*>(tuple_row) + row_size);
  }
  return field_status;
}

Status HdfsRCFileScanner::ProcessRange() {
  ResetRowGroup();
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  while (!finished_) {
    DCHECK_EQ(row_pos_, num_rows_);
    RETURN_IF_ERROR(ReadRowGroup());
    while (row_pos_ < num_rows_) {
      ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
      MemPool* pool;
      TupleRow* tuple_row;
      const int max_tuples = GetMemory(&pool, &tuple_, &tuple_row);
      const int n = std::min(max_tuples, num_rows_ - row_pos_);
      int num_added = 0;
      if (slots.empty()) {
        row_pos_ += n;
        const int allowed = static_cast<int>(RowAllowance(n));
        num_added = allowed == 0 ? 0 : WriteEmptyTuples(context_, tuple_row, allowed);
      } else {
        const int allowed = static_cast<int>(RowAllowance(n));
        RETURN_IF_ERROR(WriteRows(n, allowed, pool, tuple_row, &num_added));
      }
      if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(n);
      RETURN_IF_ERROR(CommitScannerRows(num_added));
      if (ReachedLimit()) return Status::OK;
    }
    if (stream_->eof()) return Status::OK;
    int32_t sync_indicator;
    if (!stream_->ReadInt(&sync_indicator, &parse_status_, true)) return parse_status_;
    if (sync_indicator == SYNC_MARKER) {
      if (!stream_->SkipBytes(4, &parse_status_)) return parse_status_;
      RETURN_IF_ERROR(ReadSync());
    }
  }
  return Status::OK;
}

}  // namespace orvex
