// Copyright (c) the Orvex developers.

#include "exec/hdfs-parquet-scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <glog/logging.h>
#include <snappy.h>

#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/parquet-common.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "gutil/strings/substitute.h"
#include "rpc/thrift-util.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/bit-stream-utils.h"
#include "util/bitmap.h"
#include "util/codec.h"
#include "util/debug-util.h"
#include "util/dict-encoding.h"
#include "util/rle-encoding.h"
#include "util/strided-prefetch.h"

namespace orvex {

namespace {

// The four bytes that ProcessFooter expects at the very end of a file. The array has no
// terminating zero, so it must be compared by length, as memcmp does there over 4 bytes, and not
// as a C string.
const char kParquetMagic[] = {'P', 'A', 'R', '1'};

// The Parquet codec as the system's compression kind; only the four values
// of the table exist (others are refused before any lookup).
THdfsCompression::type MapCodec(parquet::CompressionCodec::type codec) {
  switch (codec) {
    case parquet::CompressionCodec::UNCOMPRESSED:
      return THdfsCompression::NONE;
    case parquet::CompressionCodec::SNAPPY:
      return THdfsCompression::SNAPPY;
    case parquet::CompressionCodec::GZIP:
      return THdfsCompression::GZIP;
    case parquet::CompressionCodec::LZO:
      return THdfsCompression::LZO;
  }
  return THdfsCompression::NONE;
}

// Takes an int because the codec comes out of the file and may hold a number outside the enum.
// ValidateColumn asks here before any reader calls MapCodec, which would quietly map an unlisted
// value to NONE and let compressed bytes be read as plain ones.
bool IsKnownCodec(int codec) { return codec >= 0 && codec <= parquet::CompressionCodec::LZO; }


// Text of a Thrift enum for error messages: whatever operator<< writes for it, or its number if
// that writes nothing. A value the file made up therefore still shows up in the message instead of
// leaving a gap.
template <typename E>
std::string EnumText(E value) {
  std::stringstream ss;
  ss << value;
  const std::string name = ss.str();
  return name.empty() ? std::to_string(static_cast<int>(value)) : name;
}

std::string TypeText(const ColumnType& type) {
  std::stringstream ss;
  ss << type;
  return ss.str();
}

// A number of at most 9 digits (more saturate), without the undefined
// overflow of atoi.
int ParseVersionPart(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // The clamp comes after each digit, so v never exceeds the int maximum and the next v * 10 + 9
    // fits easily in 64 bits. "12" gives 1, then 12; "99999999999" sticks at 2147483647 from the
    // tenth digit on, and so does any longer number. A string without a leading digit gives 0.
    v = std::min<int64_t>(v * 10 + (c - '0'), std::numeric_limits<int>::max());
  }
  return static_cast<int>(v);
}

// Whether 'bytes' decompress by 'codec' to no more than a plausible length
// for 'uncompressed_size': SNAPPY states its own length, deflate expands at
// most about 1032 times.
bool PlausibleUncompressedSize(THdfsCompression::type codec, const uint8_t* bytes,
                               int compressed_size, int uncompressed_size) {
  if (codec == THdfsCompression::SNAPPY) {
    size_t stated;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(bytes), compressed_size,
                                       &stated)) {
      return false;
    }
    // The length Snappy keeps at the front of its data must be exactly the one in the page header.
    // Readers allocate by the header's size, so a mismatch is caught before memory is taken.
    return stated == static_cast<size_t>(uncompressed_size);
  }
  // Deflate data gives no length up front, so only an upper bound can be tested, with some slack
  // above the format's limit. For 1,000 compressed bytes up to 1,000 * 1100 + 65,536 = 1,165,536
  // uncompressed bytes pass. The product is formed in 64 bits, since a large page would overflow
  // an int. The exact length is compared after decompression.
  if (codec == THdfsCompression::GZIP) {
    return static_cast<int64_t>(uncompressed_size) <=
           static_cast<int64_t>(compressed_size) * 1100 + 64 * 1024;
  }
  return true;
}

}  // namespace

// The type a column chunk must have on disk for a table column of the given type; ValidateColumn
// compares it with the chunk's metadata. Parquet has no physical integer narrower than 32 bits, so
// TINYINT and SMALLINT share INT32 with INT, and the column reader's value type does the
// narrowing.
parquet::Type::type ParquetPhysicalType(PrimitiveType type) {
  switch (type) {
    case TYPE_BOOLEAN:
      return parquet::Type::BOOLEAN;
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
      return parquet::Type::INT32;
    case TYPE_BIGINT:
      return parquet::Type::INT64;
    case TYPE_FLOAT:
      return parquet::Type::FLOAT;
    case TYPE_DOUBLE:
      return parquet::Type::DOUBLE;
    case TYPE_TIMESTAMP:
      return parquet::Type::INT96;
    case TYPE_STRING:
    case TYPE_DATE:
    case TYPE_DATETIME:
    case TYPE_BINARY:
      return parquet::Type::BYTE_ARRAY;
    case TYPE_DECIMAL:
      return parquet::Type::FIXED_LEN_BYTE_ARRAY;
    default:
      return parquet::Type::BOOLEAN;
  }
}

// ---------------------------------------------------------------------------
// FileVersion

HdfsParquetScanner::FileVersion::FileVersion(const std::string& created_by) {
  // Lower-cased up front by hand, for ASCII letters, so that the comparisons below and those of
  // the callers can use lower-case literals whatever the writer's spelling or the process locale.
  std::string lower = created_by;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    const size_t space = lower.find(' ', start);
    if (space == std::string::npos) {
      // The rest of the string is pushed even if it is empty, so there is at least one token and
      // tokens[0] below exists for an empty signature too. Two spaces in a row produce an empty
      // token between them.
      tokens.push_back(lower.substr(start));
      break;
    }
    tokens.push_back(lower.substr(start, space - start));
    start = space + 1;
  }
  application = tokens[0];
  if (tokens.size() >= 3 && tokens[1] == "version") {
    const std::string& word = tokens[2];
    // The number ends at the first character that is neither a digit nor a dot: "1.2.0-internal"
    // leaves "1.2.0". If there is no such character, end is npos and substr takes the whole word.
    const size_t end = word.find_first_not_of("0123456789.");
    const std::string digits = word.substr(0, end);
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < digits.size()) {
      const size_t dot = digits.find('.', pos);
      const size_t stop = dot == std::string::npos ? digits.size() : dot;
      // Empty parts are dropped, so "1..2" is read as 1 and 2, and a trailing dot adds nothing.
      // Since pos moves to one past the dot, or past the end, the loop terminates.
      if (stop > pos) parts.push_back(digits.substr(pos, stop - pos));
      pos = stop + 1;
    }
    if (parts.size() > 0) version.major = ParseVersionPart(parts[0]);
    if (parts.size() > 1) version.minor = ParseVersionPart(parts[1]);
    if (parts.size() > 2) version.patch = ParseVersionPart(parts[2]);
    // Looks at the whole word, not at the digits, because the suffix was cut off above.
    // ReadDataPage uses the flag to tell an internal 1.2.0 from the released one.
    if (application == "orvex" && word.find("-internal") != std::string::npos) {
      is_internal_build = true;
    }
  }
}

// Compares numerically from the most significant part down; a lower part matters only if all
// higher ones are equal. 1.2.8 is less than 1.2.9, but 1.10.0 is not, because minor 10 is above 2
// and the patch is never looked at.
bool HdfsParquetScanner::FileVersion::VersionLt(int major, int minor, int patch) const {
  if (version.major != major) return version.major < major;
  if (version.minor != minor) return version.minor < minor;
  return version.patch < patch;
}

bool HdfsParquetScanner::FileVersion::VersionEq(int major, int minor, int patch) const {
  return version.major == major && version.minor == minor && version.patch == patch;
}

// ---------------------------------------------------------------------------
// Column readers

class HdfsParquetScanner::BaseColumnReader {
 public:
  // A reader serves one column for the whole file and is aimed at each row group's chunk by Reset,
  // which must run before any value is read: until then there is neither a stream nor metadata.
  // The bitmap filter is looked up by slot id once, here, so a filter dropped later stays dropped
  // for the remaining row groups.
  BaseColumnReader(HdfsParquetScanner* parent, const SlotDescriptor* desc, int file_idx)
    : parent_(parent),
      desc_(desc),
      file_idx_(file_idx),
      max_def_level_(1),
      metadata_(nullptr),
      stream_(nullptr),
      decompressed_data_pool_(new MemPool(parent->scan_node_->mem_tracker())),
      num_buffered_values_(0),
      data_(nullptr),
      data_end_(nullptr),
      dict_decoder_base_(nullptr),
      num_values_read_(0),
      bitmap_filter_(parent->state_->GetBitmapFilter(desc->id())),
      hash_seed_(static_cast<uint32_t>(parent->state_->fragment_hash_seed())),
      values_read_(0),
      filter_probes_(0),
      row_group_idx_(0) {}

  virtual ~BaseColumnReader() {}

  // Aims the reader at a new chunk: nothing of the previous chunk (its
  // dictionary, its decompressor) stays.
  Status Reset(const parquet::SchemaElement* element, const parquet::ColumnMetaData* metadata,
               ScannerContext::Stream* stream, int row_group_idx) {
    CHECK(stream != nullptr);
    CHECK(metadata != nullptr);
    // An OPTIONAL column stores one level per row, 0 for NULL and 1 for a value; a REQUIRED column
    // stores no levels at all, and its pages start directly with the values. ValidateColumn has
    // refused repeated columns by now, so 1 is the highest level needed.
    max_def_level_ = element->repetition_type == parquet::FieldRepetitionType::OPTIONAL ? 1 : 0;
    num_buffered_values_ = 0;
    data_ = nullptr;
    data_end_ = nullptr;
    stream_ = stream;
    metadata_ = metadata;
    row_group_idx_ = row_group_idx;
    // Counts start anew for the chunk, but page_values_in_tuples_ is left alone: it still
    // describes the last page of the previous chunk, whose strings may sit in rows of the current
    // batch. The next ReadDataPage hands that memory over before it decompresses anything.
    num_values_read_ = 0;
    // The base pointer is a plain alias of the decoder owned by the subclass, so both have to go
    // together. ReadDataPage also takes a non-null pointer as the sign that this chunk has already
    // had its dictionary; a leftover one would make the next chunk's dictionary look like a second
    // one.
    dict_decoder_base_ = nullptr;
    ClearDictionary();
    if (decompressor_ != nullptr) {
      decompressor_->Close();
      decompressor_.reset();
    }
    if (metadata->codec != parquet::CompressionCodec::UNCOMPRESSED) {
      RETURN_IF_ERROR(Codec::CreateDecompressor(nullptr, false, MapCodec(metadata->codec),
                                                &decompressor_));
    }
    return Status::OK;
  }

  // The next value of the chunk into 'tuple'; false at the end of the
  // chunk (parse_status_ OK) or on an error (in parse_status_).
  bool ReadValue(MemPool* pool, Tuple* tuple, bool* conjuncts_failed) {
    // Loading a page involves I/O and decompression, which has its own timer, so the assembly
    // timer is stopped meanwhile. On the failing return it stays stopped. ReadDataPage reports the
    // end of the chunk as OK with no buffered values, hence the two conditions.
    if (__builtin_expect(num_buffered_values_ == 0, 0)) {
      parent_->assemble_rows_timer_->Stop();
      parent_->parse_status_ = ReadDataPage();
      if (!parent_->parse_status_.ok() || num_buffered_values_ == 0) return false;
      parent_->assemble_rows_timer_->Start();
    }
    // The counter covers rows, NULLs included, because the page header counts them that way. It
    // goes down before the level is decoded, in step with the level stream, which also advances by
    // one for a NULL.
    --num_buffered_values_;
    const int level = ReadDefinitionLevel();
    if (__builtin_expect(level < 0, 0)) {
      parent_->parse_status_ = CorruptError("a definition level cannot be decoded");
      return false;
    }
    if (level == 0) {
      tuple->SetNull(desc_->null_indicator_offset());
      return true;
    }
    return ReadSlot(tuple->GetSlot(desc_->tuple_offset()), pool, conjuncts_failed);
  }

  // The next values of the chunk for up to 'num_rows' rows, one into each
  // of the tuples at 'tuple_mem', 'tuple_size' bytes apart (a value or
  // NULL), decoded a page's run at a time: how many rows were filled.
  // Fewer at the end of the chunk ('*status' OK) or on an error (in
  // '*status'); the rows before are complete. 'filtered[r]' is row r's
  // bitmap-filter flag: once set, later columns do not probe for the row.
  int ReadValueBatch(MemPool* pool, int num_rows, uint8_t* tuple_mem, int tuple_size,
                     uint8_t* filtered, Status* status) {
    // A batch is built from steps that each stay within one page and, for optional columns, within
    // one run of levels. With 1,000 rows wanted and 300 left in the page, the first step covers at
    // most 300 rows, and the next round loads the following page and goes on at row 300.
    int done = 0;
    while (done < num_rows) {
      if (__builtin_expect(num_buffered_values_ == 0, 0)) {
        parent_->assemble_rows_timer_->Stop();
        *status = ReadDataPage();
        if (!status->ok() || num_buffered_values_ == 0) return done;
        parent_->assemble_rows_timer_->Start();
      }
      // A run never crosses a page: the next page has its own levels. The
      // levels are taken a run at a time: a repeated run of 1 (a page, or
      // a stretch, without NULLs) is stored without a look at any level,
      // one of 0 is NULLs only.
      const int n = std::min(num_rows - done, num_buffered_values_);
      // The offset is computed in 64 bits because rows times tuple size can pass the int range.
      // Moving the base here lets the step below number its rows from 0.
      uint8_t* tuples = tuple_mem + static_cast<int64_t>(done) * tuple_size;
      const uint8_t* levels = nullptr;
      int run = n;
      bool all_null = false;
      if (max_def_level_ > 0) {
        // Grows to the largest step seen and is then reused, which spares an allocation for every
        // step.
        if (static_cast<int>(level_buffer_.size()) < n) level_buffer_.resize(n);
        uint8_t* buffer = level_buffer_.data();
        bool repeated = false;
        if (current_page_header_.data_page_header.definition_level_encoding ==
            parquet::Encoding::RLE) {
          // A run may come back shorter than asked; the outer loop then takes the rest in another
          // round. The flag matters because for a repeated run only the first level in the buffer
          // is looked at below.
          run = rle_def_levels_.NextRun(n, n, buffer, &repeated);
        } else {
          run = bit_packed_def_levels_.UnpackBatch(1, n, buffer);
        }
        if (run == 0) {
          *status = CorruptError("a definition level cannot be decoded");
          return done;
        }
        // As for a single value, a level other than 0 is a value. (Of a
        // bit-packed run of width 1 the levels are 0 and 1 only.)
        if (repeated) {
          // A repeated run leaves levels null either way: zeros go to StoreNulls, and for ones a
          // null pointer tells ReadSlotBatch that every row has a value, which opens its direct
          // decoding path. A mixed run whose levels all turn out to be 1 gets the same treatment
          // through the count below.
          all_null = buffer[0] == 0;
        } else if (NumPresent(buffer, run) < run) {
          levels = buffer;
        }
      }
      const int filled = all_null ? StoreNulls(run, tuples, tuple_size)
                                  : ReadSlotBatch(levels, run, tuples, tuple_size, pool,
                                                  filtered + done, status);
      // Reduced by the rows actually filled, not by the run, so the count stays exact when a value
      // fails to decode. In that case ReadSlotBatch has set the status, and the rows before the
      // bad one are kept.
      num_buffered_values_ -= filled;
      done += filled;
      if (filled < run) return done;
    }
    return done;
  }

  // Releases the decompressor and the dictionary decoder, but not the decompressed pages: their
  // pool may still back strings in the last batch, so the scanner's Close hands it over and frees
  // it.
  void Close() {
    if (decompressor_ != nullptr) {
      decompressor_->Close();
      decompressor_.reset();
    }
    ClearDictionary();
  }

  int file_idx() const { return file_idx_; }
  const SlotDescriptor* desc() const { return desc_; }
  MemPool* decompressed_data_pool() { return decompressed_data_pool_.get(); }
  // NONE for a reader that was never aimed at a chunk, for example after an error in the first row
  // group. Close of the scanner relies on being able to ask at that point.
  THdfsCompression::type codec() const {
    return metadata_ == nullptr ? THdfsCompression::NONE : MapCodec(metadata_->codec);
  }
  // The filter, until it is dropped for being rarely consulted.
  const Bitmap* bitmap_filter() const { return bitmap_filter_; }
  int64_t filter_probes() const { return filter_probes_; }

  // A corrupt-file error naming the file, the column and the row group.
  Status CorruptError(const std::string& detail) const {
    return Status("File '" + parent_->filename() + "' is corrupt: column " +
                  std::to_string(file_idx_) + " of row group " + std::to_string(row_group_idx_) +
                  ": " + detail + ".");
  }

 protected:
  // On success the implementation must set dict_decoder_base_ to the new decoder: ReadDataPage
  // reads the entry count through it right after the call. The memory at 'values' comes from the
  // scanner's dictionary pool and outlives the decoder.
  virtual Status CreateDictionaryDecoder(uint8_t* values, int size) = 0;
  virtual void ClearDictionary() = 0;
  // Gets the page's value section, with the definition levels already cut off. It runs once for
  // every page that has rows, before the first value is read, and is where an unsupported value
  // encoding is refused.
  virtual Status InitDataPage(uint8_t* data, int size) = 0;
  // Decodes one value that is known not to be NULL. On false the implementation has put the reason
  // into the scanner's parse_status_, since ReadValue has no status of its own to return.
  virtual bool ReadSlot(void* slot, MemPool* pool, bool* conjuncts_failed) = 0;
  // The values of 'num_rows' rows of the current page into their tuples:
  // 'levels' (null for a REQUIRED column: every row has a value) tells
  // which rows are NULL. Returns the rows filled; fewer, with '*status'
  // set, when a value cannot be decoded.
  virtual int ReadSlotBatch(const uint8_t* levels, int num_rows, uint8_t* tuple_mem,
                            int tuple_size, MemPool* pool, uint8_t* filtered,
                            Status* status) = 0;

  // The rows of a ReadSlotBatch step that have a value: the levels are 0
  // and 1, so eight of them summed are the low byte of one multiply.
  static int NumPresent(const uint8_t* levels, int num_rows) {
    if (levels == nullptr) return num_rows;
    int n = 0;
    int r = 0;
    for (; r + 8 <= num_rows; r += 8) {
      uint64_t word;
      memcpy(&word, levels + r, sizeof(word));
      // Multiplying by a word of eight 0x01 bytes adds all eight bytes up in the top byte, which
      // the shift brings down. Levels 1,0,1,1,0,0,1,1 give 5. The sum is at most 8, so no carry
      // spoils it, but the trick works only while each level is 0 or 1.
      n += static_cast<int>((word * 0x0101010101010101ULL) >> 56);
    }
    for (; r < num_rows; ++r) n += levels[r];
    return n;
  }

  // NULL into the 'num_rows' tuples at 'tuple_mem': a run of level 0.
  int StoreNulls(int num_rows, uint8_t* tuple_mem, int tuple_size) {
    const NullIndicatorOffset& null_offset = desc_->null_indicator_offset();
    for (int r = 0; r < num_rows; ++r) {
      PrefetchStridedSlot(tuple_mem, r, tuple_size);
      reinterpret_cast<Tuple*>(tuple_mem + static_cast<int64_t>(r) * tuple_size)
          ->SetNull(null_offset);
    }
    return num_rows;
  }

  // 'values' (of which 'num_values' were decoded) into the rows whose level
  // is 1, NULL into the others, through 'store'(slot address, value); the
  // rows done: all, or those before the first row whose value is missing.
  template <typename V, typename Store>
  int StoreValues(const uint8_t* levels, int num_rows, const V* values, int num_values,
                  uint8_t* tuple_mem, int tuple_size, Store store) {
    const int slot_offset = desc_->tuple_offset();
    const NullIndicatorOffset& null_offset = desc_->null_indicator_offset();
    int v = 0;
    int r = 0;
    for (; r < num_rows; ++r) {
      PrefetchStridedSlot(tuple_mem, r, tuple_size);
      uint8_t* tuple = tuple_mem + static_cast<int64_t>(r) * tuple_size;
      if (levels != nullptr && levels[r] == 0) {
        reinterpret_cast<Tuple*>(tuple)->SetNull(null_offset);
        continue;
      }
      // A value is missing for a row that should have one, so the loop ends at this row and its
      // index is the result. NULL rows ahead of it count as done, since they need no value. With
      // levels 1,0,1 and a single decoded value, rows 0 and 1 are filled and the result is 2.
      if (v == num_values) break;
      store(tuple + slot_offset, values[v++]);
    }
    return r;
  }

  Status ReadDataPage();
  Status ReadPageHeader();
  int ReadDefinitionLevel() {
    // Without levels every row has a value, so the answer is 1 and nothing is consumed. The result
    // -1 is kept for a level stream that ran out, which ReadValue turns into a corrupt-file error.
    if (max_def_level_ == 0) return 1;
    uint8_t level;
    if (current_page_header_.data_page_header.definition_level_encoding ==
        parquet::Encoding::RLE) {
      if (!rle_def_levels_.Get(&level)) return -1;
    } else {
      bool bit;
      if (!bit_packed_def_levels_.GetValue(1, &bit)) return -1;
      level = bit;
    }
    return level;
  }

  HdfsParquetScanner* parent_;
  const SlotDescriptor* desc_;
  const int file_idx_;
  int max_def_level_;
  // Not owned: points into the scanner's file_metadata_, which must stay unchanged as long as the
  // reader is in use, including the codec() call in Close.
  const parquet::ColumnMetaData* metadata_;
  std::unique_ptr<Codec> decompressor_;
  ScannerContext::Stream* stream_;
  std::unique_ptr<MemPool> decompressed_data_pool_;
  parquet::PageHeader current_page_header_;
  // Rows of the current page not yet handed out, NULLs included. Zero means that the next read has
  // to load a page, and ReadDataPage may be entered only in that state.
  int num_buffered_values_;
  // The value section of the current data page.
  uint8_t* data_;
  uint8_t* data_end_;
  RleDecoder rle_def_levels_;
  BitReader bit_packed_def_levels_;
  // The subclass's decoder seen through its base, not owned here; null until the chunk's
  // dictionary page has been read.
  DictDecoderBase* dict_decoder_base_;
  // Rows in the data pages taken from the current chunk, counted per page as it is read. It never
  // passes the count in the chunk's metadata, and reaching that count is what ends the chunk.
  int64_t num_values_read_;
  const Bitmap* bitmap_filter_;
  uint32_t hash_seed_;
  // Non-NULL values decoded over all row groups; Reset does not touch it. Together with
  // filter_probes_ it decides in InitDataPage whether the bitmap filter is kept, which is a
  // different purpose from num_values_read_.
  int64_t values_read_;
  int64_t filter_probes_;
  int row_group_idx_;
  // The definition levels of the rows of one ReadValueBatch step.
  std::vector<uint8_t> level_buffer_;
  // The decompressed page in 'decompressed_data_pool_' holds values that
  // tuples point to (plain strings), so the pool goes with the batch.
  bool page_values_in_tuples_ = false;
};

Status HdfsParquetScanner::BaseColumnReader::ReadPageHeader() {
  // Usually the whole header lies in the current I/O buffer; a header that
  // straddles buffers, or is long (statistics), is parsed again from more
  // stitched bytes, up to the chunk's end or the bound.
  uint8_t* buffer;
  int num_bytes;
  // The bytes are peeked at, not consumed, because the header's length is known only after
  // parsing. What follows the header in the buffer is page data and must stay in the stream.
  RETURN_IF_ERROR(stream_->GetBuffer(true, &buffer, &num_bytes));
  const int64_t chunk_left = stream_->bytes_left();
  const int64_t limit = std::min<int64_t>(chunk_left, MAX_PAGE_HEADER_SIZE);
  while (true) {
    // An in-out argument: it goes in as the number of bytes available and comes back as the number
    // the header took up, which is what gets skipped on success.
    uint32_t header_size = static_cast<uint32_t>(num_bytes);
    // Cleared before each attempt, because a failed parse may leave fields and __isset flags
    // behind, and a later header lacking an optional part would then seem to have it.
    current_page_header_ = parquet::PageHeader();
    Status status = num_bytes == 0
                        ? Status("no bytes")
                        : DeserializeThriftMsg(buffer, &header_size, true,
                                               &current_page_header_, true);
    if (status.ok()) {
      Status skip;
      if (!stream_->SkipBytes(static_cast<int>(header_size), &skip)) return skip;
      return Status::OK;
    }
    // All the bytes a header may use have been offered, so more input cannot help and the parse
    // error is final. This also ends the loop for a chunk with nothing left, where the limit is 0.
    if (num_bytes >= limit) {
      status.AddErrorMsg("ParquetScanner: Could not deserialize page header.");
      return status;
    }
    // At least doubles the window, from a minimum of 1,024 bytes: starting with 300 bytes in the
    // buffer, the attempts see 300, 1,024, 2,048, 4,096 bytes and so on up to the limit. Few
    // parses are repeated, and a damaged header cannot pull in the whole chunk.
    const int64_t want = std::min<int64_t>(limit, std::max<int64_t>(2L * num_bytes, 1024));
    Status read;
    if (!stream_->GetBytes(static_cast<int>(want), &buffer, &num_bytes, &read, true)) return read;
    if (num_bytes == 0) {
      status.AddErrorMsg("ParquetScanner: Could not deserialize page header");
      return status;
    }
  }
}

Status HdfsParquetScanner::BaseColumnReader::ReadDataPage() {
  // Only plain string values point into their page, so only such pages
  // must travel with the batch. Every other page (values of other types
  // copied into tuples by now, dictionary strings pointing into the
  // dictionary) is done with, and the next page decompresses into the same
  // memory (fresh memory for every page cost a page fault for every 4 KiB).
  if (page_values_in_tuples_) {
    parent_->AttachPool(decompressed_data_pool_.get(), false);
    page_values_in_tuples_ = false;
  } else {
    decompressed_data_pool_->Clear();
  }
  RuntimeState* state = parent_->state_;
  while (true) {
    DCHECK_EQ(num_buffered_values_, 0);
    // The normal end of a chunk is decided by the row count from the metadata, not by running out
    // of bytes, so bytes beyond the last page (such as padding added to the range) are never
    // parsed. The caller sees OK with no buffered values.
    if (num_values_read_ >= metadata_->num_values) return Status::OK;
    uint8_t* peek;
    int peek_len;
    RETURN_IF_ERROR(stream_->GetBuffer(true, &peek, &peek_len));
    if (peek_len == 0) {
      const std::string msg = "Column metadata states there are " +
                              std::to_string(metadata_->num_values) +
                              " values, but only read " + std::to_string(num_values_read_) +
                              " values from column " + std::to_string(file_idx_);
      if (state->abort_on_error()) return Status(msg);
      state->LogError(msg);
    }
    RETURN_IF_ERROR(ReadPageHeader());
    const parquet::PageHeader& header = current_page_header_;
    int data_size = header.compressed_page_size;
    const int uncompressed_size = header.uncompressed_page_size;
    // Both sizes are signed numbers straight from the file. They are checked here, before either
    // is used as an allocation size, a read length or a pointer offset.
    if (data_size < 0 || uncompressed_size < 0) {
      return CorruptError("a page header states " + std::to_string(data_size) + " bytes (" +
                          std::to_string(uncompressed_size) + " uncompressed)");
    }
    // Compared with what the chunk still holds before anything is read, so a wrong size gives an
    // error that names the column instead of a failed or oversized read.
    if (data_size > stream_->bytes_left()) {
      return CorruptError("a page of " + std::to_string(data_size) +
                          " bytes runs past the end of its column chunk (" +
                          std::to_string(std::max<int64_t>(0, stream_->bytes_left())) +
                          " bytes left)");
    }
    // Without a codec both sizes describe the same bytes. The code below goes by data_size alone
    // in that case, so a header that contradicts itself is refused.
    if (decompressor_ == nullptr && data_size != uncompressed_size) {
      return CorruptError("an uncompressed page states " + std::to_string(data_size) +
                          " bytes stored and " + std::to_string(uncompressed_size) +
                          " uncompressed");
    }
    if (header.type == parquet::PageType::DICTIONARY_PAGE) {
      // A second dictionary would replace the decoder while indexes already handed out refer to
      // the first. It is treated as corruption, not as an update.
      if (dict_decoder_base_ != nullptr) {
        return Status("Column chunk should not contain two dictionary pages.");
      }
      if (desc_->type().type == TYPE_BOOLEAN) {
        return Status("Unexpected dictionary page. Dictionary page is not supported for booleans.");
      }
      const parquet::DictionaryPageHeader* dict_header = nullptr;
      if (header.__isset.dictionary_page_header) {
        dict_header = &header.dictionary_page_header;
      } else {
        // The dictionary header may be absent only in files of these two writer versions. For them
        // dict_header stays null, and the encoding and entry-count checks further down are left
        // out, as there is nothing to compare with.
        const FileVersion& v = parent_->file_version_;
        const bool old_writer = v.application == "orvex" &&
                                (v.VersionEq(1, 1, 0) ||
                                 (v.VersionEq(1, 2, 0) && v.is_internal_build));
        if (!old_writer) return Status("Dictionary page does not have dictionary header set.");
      }
      if (dict_header != nullptr && dict_header->encoding != parquet::Encoding::PLAIN &&
          dict_header->encoding != parquet::Encoding::PLAIN_DICTIONARY) {
        return Status(
            "Only PLAIN and PLAIN_DICTIONARY encodings are supported for dictionary pages.");
      }
      uint8_t* data;
      Status status;
      if (!stream_->ReadBytes(data_size, &data, &status)) return status;
      uint8_t* dict_values;
      if (decompressor_ != nullptr) {
        if (!PlausibleUncompressedSize(codec(), data, data_size, uncompressed_size)) {
          return CorruptError("a dictionary page states " + std::to_string(uncompressed_size) +
                              " uncompressed bytes, which its " + std::to_string(data_size) +
                              " compressed bytes cannot hold");
        }
        ScopedTimer<MonotonicStopWatch> timer(parent_->decompress_timer_);
        // Dictionary memory comes from a pool shared by all columns and kept until the scanner's
        // Close, because string values point into it from rows that may already have left with a
        // batch. Asking for at least 1 byte keeps an empty dictionary apart from a failed
        // allocation, which is what null means here.
        dict_values = parent_->dictionary_pool_->TryAllocate(std::max(1, uncompressed_size));
        if (dict_values == nullptr) {
          return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                        "Failed to allocate " + std::to_string(uncompressed_size) +
                            " bytes for a dictionary page of " + parent_->filename() + ".");
        }
        int out_len = uncompressed_size;
        RETURN_IF_ERROR(
            decompressor_->ProcessBlock(true, data_size, data, &out_len, &dict_values));
        VLOG(2) << "Decompressed " << data_size << " to " << out_len;
        // Decoding below goes by the stated size, so a shorter result would leave unwritten memory
        // at the end to be taken for values.
        if (out_len != uncompressed_size) {
          return CorruptError("a dictionary page decompressed to " + std::to_string(out_len) +
                              " bytes, not the " + std::to_string(uncompressed_size) +
                              " its header states");
        }
        // From here on the size means the decompressed bytes, as it does in the branch without a
        // codec, so both can share the call that builds the decoder.
        data_size = uncompressed_size;
      } else {
        dict_values = parent_->dictionary_pool_->TryAllocate(std::max(1, data_size));
        if (dict_values == nullptr) {
          return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                        "Failed to allocate " + std::to_string(data_size) +
                            " bytes for a dictionary page of " + parent_->filename() + ".");
        }
        // Copied although it needs no decompression: the bytes read belong to the stream's
        // buffers, while the dictionary has to last as long as any string that points into it.
        if (data_size > 0) memcpy(dict_values, data, data_size);
      }
      RETURN_IF_ERROR(CreateDictionaryDecoder(dict_values, data_size));
      // The decoder finds its entries by walking the bytes, so its count is independent of the
      // header's, and a difference means a damaged page. Going on would let indexes refer to
      // entries that do not exist or are wrong.
      if (dict_header != nullptr && dict_header->num_values != dict_decoder_base_->num_entries()) {
        return Status(strings::Substitute(
            "Invalid dictionary. Expected $0 entries but data contained $1 entries",
            dict_header->num_values, dict_decoder_base_->num_entries()));
      }
      // A dictionary holds no rows, so the loop goes on to the first data page. The caller never
      // sees the dictionary as a page of its own.
      continue;
    }
    // Page types without rows for this reader, such as index pages, are passed over by their
    // stored size, which was checked against the chunk above.
    if (header.type != parquet::PageType::DATA_PAGE) {
      Status status;
      if (!stream_->SkipBytes(data_size, &status)) return status;
      continue;
    }
    if (!header.__isset.data_page_header) {
      return CorruptError("a data page has no data page header");
    }
    const int num_values = header.data_page_header.num_values;
    // Written as a subtraction because num_values_read_ never exceeds the metadata's count, so the
    // right side cannot be negative or overflow. With 100 values stated and 80 read, a page of 25
    // is refused.
    if (num_values < 0 || num_values > metadata_->num_values - num_values_read_) {
      return CorruptError("the pages hold more values than the " +
                          std::to_string(metadata_->num_values) + " the metadata states");
    }
    Status status;
    uint8_t* data;
    if (!stream_->ReadBytes(data_size, &data, &status)) return status;
    num_values_read_ += num_values;
    if (decompressor_ != nullptr) {
      if (!PlausibleUncompressedSize(codec(), data, data_size, uncompressed_size)) {
        return CorruptError("a data page states " + std::to_string(uncompressed_size) +
                            " uncompressed bytes, which its " + std::to_string(data_size) +
                            " compressed bytes cannot hold");
      }
      ScopedTimer<MonotonicStopWatch> timer(parent_->decompress_timer_);
      uint8_t* decompressed = decompressed_data_pool_->TryAllocate(std::max(1, uncompressed_size));
      if (decompressed == nullptr) {
        return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                      "Failed to allocate " + std::to_string(uncompressed_size) +
                          " bytes for a data page of " + parent_->filename() + ".");
      }
      int out_len = uncompressed_size;
      RETURN_IF_ERROR(decompressor_->ProcessBlock(true, data_size, data, &out_len, &decompressed));
      VLOG(2) << "Decompressed " << data_size << " to " << out_len;
      // As for dictionaries, data_end_ is later derived from the stated size, so the real length
      // must match it or the value decoder would run over bytes nobody wrote.
      if (out_len != uncompressed_size) {
        return CorruptError("a data page decompressed to " + std::to_string(out_len) +
                            " bytes, not the " + std::to_string(uncompressed_size) +
                            " its header states");
      }
      data = decompressed;
      data_size = uncompressed_size;
      // Plain strings point into the page: it then goes with the batch.
      page_values_in_tuples_ =
          desc_->type().type == TYPE_STRING &&
          header.data_page_header.encoding != parquet::Encoding::PLAIN_DICTIONARY;
    }
    // A page of no values carries nothing to decode: the next page follows.
    if (num_values == 0) continue;
    if (max_def_level_ > 0) {
      const parquet::Encoding::type level_encoding =
          header.data_page_header.definition_level_encoding;
      int num_definition_bytes;
      // An RLE level section is preceded by its length in 4 bytes, which memcpy reads because the
      // address need not be aligned. BIT_PACKED has no length field: at one bit per row it takes
      // the rows divided by 8, rounded up, so 10 rows take 2 bytes.
      if (level_encoding == parquet::Encoding::RLE) {
        if (data_size < 4) return CorruptError("the definition levels' length is cut off");
        int32_t len;
        memcpy(&len, data, sizeof(len));
        data += 4;
        data_size -= 4;
        num_definition_bytes = len;
      } else if (level_encoding == parquet::Encoding::BIT_PACKED) {
        num_definition_bytes = (num_values + 7) / 8;
      } else {
        return Status("Unsupported definition level encoding: " + EnumText(level_encoding));
      }
      // The RLE length comes from the page itself and may be negative or too large. It is refused
      // here, before it moves the data pointer. Zero is refused as well, since a page that gets
      // this far has at least one row and needs a level for it.
      if (num_definition_bytes <= 0 || num_definition_bytes > data_size) {
        return CorruptError("a definition level section of " +
                            std::to_string(num_definition_bytes) + " bytes in a page of " +
                            std::to_string(data_size));
      }
      if (level_encoding == parquet::Encoding::RLE) {
        rle_def_levels_ = RleDecoder(data, num_definition_bytes, 1);
      } else {
        bit_packed_def_levels_ = BitReader(data, num_definition_bytes);
      }
      data += num_definition_bytes;
      data_size -= num_definition_bytes;
    }
    // The value section starts right after the levels. PLAIN decoding advances data_ towards
    // data_end_, which is the bound that stops a value from running past the page.
    data_ = data;
    data_end_ = data + data_size;
    num_buffered_values_ = num_values;
    return InitDataPage(data, data_size);
  }
}

template <typename T>
class HdfsParquetScanner::ColumnReader : public HdfsParquetScanner::BaseColumnReader {
 public:
  // The value size is fixed by the column type for decimals, whose digits fill a set number of
  // bytes; -1 stands for every other type. String copying depends on the scan node and is settled
  // here for the reader's lifetime.
  ColumnReader(HdfsParquetScanner* parent, const SlotDescriptor* desc, int file_idx)
    : BaseColumnReader(parent, desc, file_idx),
      fixed_len_size_(desc->type().type == TYPE_DECIMAL
                          ? ParquetPlainEncoder::DecimalSize(desc->type())
                          : -1),
      page_encoding_(parquet::Encoding::PLAIN),
      copy_strings_(parent->scan_node_->requires_compaction()) {
    CHECK(desc->type().type != TYPE_BOOLEAN);
  }

 protected:
  Status CreateDictionaryDecoder(uint8_t* values, int size) override {
    Status status;
    dict_decoder_.reset(new DictDecoder<T>(values, size, fixed_len_size_, &status));
    // The constructor reports failure through the status, so the half-built decoder is dropped and
    // the base pointer stays null. Otherwise a later page could be decoded with it.
    if (!status.ok()) {
      dict_decoder_.reset();
      return status;
    }
    dict_decoder_base_ = dict_decoder_.get();
    return Status::OK;
  }

  void ClearDictionary() override { dict_decoder_.reset(); }

  Status InitDataPage(uint8_t* data, int size) override {
    page_encoding_ = current_page_header_.data_page_header.encoding;
    if (page_encoding_ == parquet::Encoding::PLAIN_DICTIONARY) {
      // Pages refer to dictionary entries by index, so the dictionary must have been read earlier
      // in the same chunk. Reset clears it, so one from another row group cannot stand in for it.
      if (dict_decoder_base_ == nullptr) return Status("File corrupt. Missing dictionary page.");
      // A page of NULLs only may carry no index section; a value read from
      // it is then refused in ReadSlot.
      empty_dict_page_ = size == 0;
      if (!empty_dict_page_) RETURN_IF_ERROR(dict_decoder_->SetData(data, size));
    } else if (page_encoding_ != parquet::Encoding::PLAIN) {
      return Status("File '" + parent_->filename() + "' uses an unsupported encoding: " +
                    EnumText(page_encoding_) + " for column '" + std::to_string(file_idx_) +
                    "' (a data page).");
    }
    // A filter that rejects little is not worth its probes.
    if (bitmap_filter_ != nullptr && values_read_ > 10000 &&
        values_read_ * 0.1 > static_cast<double>(filter_probes_)) {
      bitmap_filter_ = nullptr;
    }
    return Status::OK;
  }

  bool ReadSlot(void* slot, MemPool* pool, bool* conjuncts_failed) override {
    T value;
    if (page_encoding_ == parquet::Encoding::PLAIN_DICTIONARY) {
      if (__builtin_expect(empty_dict_page_ || !dict_decoder_->GetValue(&value), 0)) {
        parent_->parse_status_ = CorruptError("a dictionary index cannot be decoded");
        return false;
      }
    } else {
      // Returns the bytes the value took up, by which data_ advances, or a negative number if
      // fewer remain than it needs. The pointer is moved only after that test, so it never passes
      // data_end_.
      const int len = ParquetPlainEncoder::Decode(data_, data_end_, fixed_len_size_, &value);
      if (__builtin_expect(len < 0, 0)) {
        parent_->parse_status_ = CorruptError("a value runs past the end of its page");
        return false;
      }
      data_ += len;
      if (copy_strings_ && !CopySlot(&value, pool, &parent_->parse_status_)) return false;
    }
    // Copied byte by byte, since nothing here guarantees that the slot is aligned for T.
    memcpy(slot, &value, sizeof(T));
    ++values_read_;
    // Hashing and probing cost time for each value, so a row that has already failed is not probed
    // again. The value is in its slot by then, because the hash is taken from the slot.
    if (*conjuncts_failed || bitmap_filter_ == nullptr) return true;
    const uint32_t hash = RawValue::GetHashValue(slot, desc_->type(), hash_seed_);
    *conjuncts_failed = !bitmap_filter_->Get<true>(hash);
    ++filter_probes_;
    return true;
  }

  int ReadSlotBatch(const uint8_t* levels, int num_rows, uint8_t* tuple_mem, int tuple_size,
                    MemPool* pool, uint8_t* filtered, Status* status) override {
    const bool dictionary = page_encoding_ == parquet::Encoding::PLAIN_DICTIONARY;
    const int slot_offset = desc_->tuple_offset();
    int r = 0;
    // Three paths, from cheap to costly: straight into the slots if there are no NULLs, filter or
    // copies; through value_buffer_ if only NULLs intervene; one value at a time if a filter or
    // copying asks for work on each. All three leave r at the number of rows filled.
    if (levels == nullptr && bitmap_filter_ == nullptr && !copy_strings_) {
      // The common case: every row a value, decoded straight into the
      // slots (a dictionary's repeated runs are one entry stored n times).
      uint8_t* slots = tuple_mem + slot_offset;
      if (dictionary) {
        r = empty_dict_page_ ? 0 : dict_decoder_->GetValues(slots, tuple_size, num_rows);
      } else {
        const uint8_t* pos = data_;
        r = ParquetPlainEncoder::DecodeBatch<T>(&pos, data_end_, fixed_len_size_, num_rows, slots,
                                                tuple_size);
        // The decoder takes a pointer to const while data_ is not const, so the progress is
        // carried over as a difference. Values decoded before a failure are counted as consumed.
        data_ += pos - data_;
      }
      values_read_ += r;
    } else {
      // Pages store nothing for a NULL, so the number of values to decode is that of the rows with
      // level 1: for levels 1,0,1,1 three values are decoded and then spread over four rows.
      const int num_values = NumPresent(levels, num_rows);
      if (static_cast<int>(value_buffer_.size()) < num_values) value_buffer_.resize(num_values);
      T* values = value_buffer_.data();
      int got;
      if (dictionary) {
        got = empty_dict_page_ ? 0 : dict_decoder_->GetValues(values, num_values);
      } else {
        const uint8_t* pos = data_;
        got =
            ParquetPlainEncoder::DecodeBatch(&pos, data_end_, fixed_len_size_, num_values, values);
        data_ += pos - data_;
      }
      if (bitmap_filter_ == nullptr && !copy_strings_) {
        // NULLs among the values, nothing else to do per value.
        r = StoreValues(levels, num_rows, values, got, tuple_mem, tuple_size,
                        [](uint8_t* slot, const T& value) { memcpy(slot, &value, sizeof(T)); });
        // Counts values, not rows, so that the share used for dropping the filter keeps its
        // meaning for columns with many NULLs. Only the levels of the r finished rows are summed.
        values_read_ += NumPresent(levels, r);
      } else {
        const NullIndicatorOffset& null_offset = desc_->null_indicator_offset();
        int v = 0;
        for (; r < num_rows; ++r) {
          Tuple* tuple =
              reinterpret_cast<Tuple*>(tuple_mem + static_cast<int64_t>(r) * tuple_size);
          if (levels != nullptr && levels[r] == 0) {
            tuple->SetNull(null_offset);
            continue;
          }
          if (v == got) break;
          T* value = &values[v++];
          // Returns directly, because CopySlot has already set a memory error that the general
          // check at the end would replace with a corruption message. Row r is not counted as
          // filled.
          if (copy_strings_ && !CopySlot(value, pool, status)) return r;
          void* slot = tuple->GetSlot(slot_offset);
          memcpy(slot, value, sizeof(T));
          ++values_read_;
          // Marks the row as rejected but still stores its value and goes on: every column has to
          // stay on the same row. AssembleRows leaves the marked rows out later, and readers of
          // later columns see the mark and save their probe.
          if (bitmap_filter_ != nullptr && !filtered[r]) {
            const uint32_t hash = RawValue::GetHashValue(slot, desc_->type(), hash_seed_);
            filtered[r] = !bitmap_filter_->Get<true>(hash);
            ++filter_probes_;
          }
        }
      }
    }
    // Reached with too few rows when the page had fewer values than its levels or header promised.
    // An empty dictionary page ends up here too, with r at the first row that needs a value.
    if (r < num_rows) {
      *status = CorruptError(dictionary ? "a dictionary index cannot be decoded"
                                        : "a value runs past the end of its page");
    }
    return r;
  }

 private:
  // For value types that hold no pointer there is nothing to copy. StringValue has its own version
  // below.
  bool CopySlot(T* value, MemPool* pool, Status* status) { return true; }

  std::unique_ptr<DictDecoder<T>> dict_decoder_;
  const int fixed_len_size_;
  parquet::Encoding::type page_encoding_;
  bool empty_dict_page_ = false;
  // If set, strings are copied into the batch's pool, so the rows do not depend on page or
  // dictionary memory; the price is that the direct decoding path is closed to this reader.
  const bool copy_strings_;
  // The decoded values of one ReadSlotBatch step.
  std::vector<T> value_buffer_;
};

template <>
bool HdfsParquetScanner::ColumnReader<StringValue>::CopySlot(StringValue* value, MemPool* pool,
                                                             Status* status) {
  // An empty string has no bytes to bring along, so its pointer is left as it is and no memory is
  // requested.
  if (value->len <= 0) return true;
  char* copy = reinterpret_cast<char*>(pool->TryAllocate(value->len));
  if (copy == nullptr) {
    *status = Status(StatusCode::MEM_LIMIT_EXCEEDED,
                                    "Failed to allocate " + std::to_string(value->len) +
                                        " bytes for a string of " + parent_->filename() + ".");
    return false;
  }
  memcpy(copy, value->ptr, value->len);
  // Only the pointer is redirected; the length stays. The copy belongs to the pool passed in,
  // which is the batch's for real rows and a scratch pool for the extra value read at the end of a
  // row group.
  value->ptr = copy;
  return true;
}

// Booleans have a reader of their own because a PLAIN page packs them one bit each, so there is no
// whole-byte value for the general decoder to step over. It has no dictionary and does not probe a
// bitmap filter, so it never marks a row.
class HdfsParquetScanner::BoolColumnReader : public HdfsParquetScanner::BaseColumnReader {
 public:
  BoolColumnReader(HdfsParquetScanner* parent, const SlotDescriptor* desc, int file_idx)
    : BaseColumnReader(parent, desc, file_idx) {
    CHECK(desc->type().type == TYPE_BOOLEAN);
  }

 protected:
  // ReadDataPage refuses a dictionary page for a boolean column before it gets to this call; the
  // error guards that assumption.
  Status CreateDictionaryDecoder(uint8_t* values, int size) override {
    return Status("Dictionary encoding is not supported for bools. Should never "
                  "have gotten this far.");
  }
  void ClearDictionary() override {}

  Status InitDataPage(uint8_t* data, int size) override {
    const parquet::Encoding::type encoding = current_page_header_.data_page_header.encoding;
    // Booleans are bit-packed in PLAIN pages; any other encoding read as
    // such would give wrong values.
    if (encoding != parquet::Encoding::PLAIN) {
      return Status("File '" + parent_->filename() + "' uses an unsupported encoding: " +
                    EnumText(encoding) + " for column '" + std::to_string(file_idx_) +
                    "' (a boolean data page).");
    }
    bool_values_ = BitReader(data, size);
    return Status::OK;
  }

  bool ReadSlot(void* slot, MemPool* pool, bool* conjuncts_failed) override {
    bool value;
    if (!bool_values_.GetValue(1, &value)) {
      parent_->parse_status_ = Status("Invalid bool column.");
      return false;
    }
    memcpy(slot, &value, sizeof(bool));
    return true;
  }

  int ReadSlotBatch(const uint8_t* levels, int num_rows, uint8_t* tuple_mem, int tuple_size,
                    MemPool* pool, uint8_t* filtered, Status* status) override {
    const int num_values = NumPresent(levels, num_rows);
    if (static_cast<int>(bit_buffer_.size()) < num_values) bit_buffer_.resize(num_values);
    // Bits are unpacked into one byte each, so StoreValues can spread them over the rows exactly
    // as it does for the other types. A short count shows up as fewer rows than asked, which sets
    // the error below.
    const int got = bool_values_.UnpackBatch(1, num_values, bit_buffer_.data());
    const int r = StoreValues(levels, num_rows, bit_buffer_.data(), got, tuple_mem, tuple_size,
                              [](uint8_t* slot, uint8_t bit) {
                                const bool value = bit != 0;
                                memcpy(slot, &value, sizeof(bool));
                              });
    if (r < num_rows) *status = Status("Invalid bool column.");
    return r;
  }

 private:
  BitReader bool_values_;
  std::vector<uint8_t> bit_buffer_;
};

// ---------------------------------------------------------------------------
// The scanner

HdfsParquetScanner::HdfsParquetScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : HdfsScanner(scan_node, state),
    metadata_range_(nullptr),
    file_length_(0),
    dictionary_pool_(new MemPool(scan_node->mem_tracker())),
    metadata_pool_(new MemPool(scan_node->mem_tracker())),
    assemble_rows_timer_(new ScopedTimer<MonotonicStopWatch>(scan_node->materialize_tuple_timer())),
    decompress_timer_(nullptr),
    num_cols_counter_(nullptr) {
  // Column at a time, row assembly takes any batch capacity.
  batch_capacity_ = std::max(batch_capacity_, scan_node->scan_batch_capacity());
  // A scoped timer runs from construction, so it is stopped at once. AssembleRows starts it, and
  // page loading pauses it, which keeps footer reading and I/O out of the materialization time.
  assemble_rows_timer_->Stop();
}

HdfsParquetScanner::~HdfsParquetScanner() {}

// Schedules the first read for each file, which is its tail, since the metadata that says where
// the columns lie is stored at the end. The column chunks themselves are read later by the
// scanner, once ProcessFooter knows them.
Status HdfsParquetScanner::IssueInitialRanges(HdfsScanNode* scan_node,
                                              const std::vector<HdfsFileDesc*>& files) {
  std::vector<DiskIoMgr::ScanRange*> footer_ranges;
  const int64_t max_buffer = scan_node->runtime_state()->io_mgr()->max_read_buffer_size();
  for (HdfsFileDesc* file : files) {
    bool has_first_split = false;
    for (DiskIoMgr::ScanRange* split : file->splits) {
      // A file is read as a whole through the split that starts at offset 0. Other splits carry no
      // work, but each one must still be reported as complete, because the scan node expects an
      // answer for every split it was given.
      if (split->offset() != 0) {
        scan_node->runtime_state()->LogError(
            "Parquet file should not be split into multiple hdfs-blocks. file=" + file->filename);
        scan_node->RangeComplete(THdfsFileFormat::PARQUET, THdfsCompression::NONE);
        continue;
      }
      if (has_first_split) {
        // The same split twice: the file is read once.
        scan_node->RangeComplete(THdfsFileFormat::PARQUET, THdfsCompression::NONE);
        continue;
      }
      has_first_split = true;
      CHECK_GT(file->file_length, 0) << "files[i]->file_length > 0";
      // The smallest of three bounds: the usual footer size, the file itself if it is shorter, and
      // one I/O buffer. The range ends exactly at the end of the file; a footer longer than the
      // range is completed by ProcessFooter.
      const int64_t footer_len = std::min({FOOTER_SIZE, file->file_length, max_buffer});
      const ScanRangeMetadata* meta = static_cast<const ScanRangeMetadata*>(split->meta_data());
      footer_ranges.push_back(scan_node->AllocateScanRange(
          file->filename.c_str(), footer_len, file->file_length - footer_len,
          meta->partition_id, split->disk_id(), split->try_cache()));
    }
    // Without its first split (another instance reads the file) no
    // scanner here marks the file issued.
    if (!has_first_split) scan_node->MarkFileDescIssued(file);
  }
  if (footer_ranges.empty()) return Status::OK;
  return scan_node->AddDiskIoRanges(footer_ranges);
}

Status HdfsParquetScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(HdfsScanner::Prepare(context));
  decompress_timer_ =
      scan_node_->runtime_profile()->AddCounter("DecompressionTime", TCounterType::TIME_NS);
  num_cols_counter_ = scan_node_->runtime_profile()->AddCounter("NumColumns", TCounterType::UNIT);
  scan_node_->IncNumScannersCodegenDisabled();
  filename_ = stream_->filename();
  const HdfsFileDesc* desc = stream_->file_desc();
  // Without a descriptor the length is 0. ProcessFooter then finds file_length_ - 8 negative and
  // refuses any metadata length, instead of computing offsets from an unknown size.
  file_length_ = desc == nullptr ? 0 : desc->file_length;
  return Status::OK;
}

Status HdfsParquetScanner::FileError(const std::string& detail) const {
  return Status("File " + filename_ + " has invalid file metadata: " + detail);
}

Status HdfsParquetScanner::LogOrFail(const std::string& message) {
  // Checks made ahead log nothing: the row group's own turn logs it, in order.
  if (checking_ahead_ || state_->abort_on_error()) return Status(message);
  state_->LogError(message);
  return Status::OK;
}

// Runs the whole file: footer, one reader per column, then the row groups in file order.
// ProcessFooter sets eosr when it has already produced all the rows, or there are none, and no
// column has to be read.
Status HdfsParquetScanner::ProcessSplit() {
  HdfsFileDesc* file_desc = scan_node_->GetFileDesc(filename_);
  CHECK(file_desc != nullptr) << "file_desc != __null";
  bool eosr = false;
  RETURN_IF_ERROR(ProcessFooter(&eosr));
  if (eosr) return Status::OK;
  RETURN_IF_ERROR(CreateColumnReaders());
  num_cols_counter_->Set(static_cast<int64_t>(column_readers_.size()));
  for (int i = 0; i < static_cast<int>(file_metadata_.row_groups.size()); ++i) {
    // What the context still holds from the footer or the previous row group goes to the batch
    // before streams for this one are added, because rows in the batch may point into those
    // buffers. The result of the empty commit can be ignored: AssembleRows tests for the limit and
    // for cancellation itself before it reads.
    context_->AttachCompletedResources(batch_, true);
    Status ignored = CommitRows(0);
    (void)ignored;
    RETURN_IF_ERROR(InitColumns(i));
    // Comes after InitColumns so that the current chunks are queued first, and before AssembleRows
    // so that the next ones can load while these are decoded. It returns nothing, since a row
    // group not issued early is issued in its own turn.
    IssueNextRowGroup(i + 1);
    RETURN_IF_ERROR(AssembleRows(i));
  }
  return Status::OK;
}

Status HdfsParquetScanner::ProcessFooter(bool* eosr) {
  *eosr = false;
  metadata_range_ = stream_->scan_range();
  const int64_t range_len = metadata_range_->len();
  // The last 8 bytes are the metadata length and the magic, 4 bytes each. A shorter range cannot
  // hold them, and the arithmetic below subtracts 8 without asking again.
  if (range_len < 8) {
    return Status("File " + filename_ + " is invalid.  Missing metadata.");
  }
  // Through the stream, whatever its buffers: a cached read or a small
  // buffer size hands the range out in pieces, which ReadBytes stitches.
  uint8_t* buffer;
  Status status;
  if (!stream_->ReadBytes(static_cast<int>(range_len), &buffer, &status)) return status;
  const int64_t len = range_len;
  const uint8_t* magic = buffer + len - 4;
  if (memcmp(magic, kParquetMagic, 4) != 0) {
    return Status("File " + filename_ + " is invalid.  Invalid file footer: " +
                  std::string(reinterpret_cast<const char*>(magic), 4));
  }
  uint32_t metadata_len;
  memcpy(&metadata_len, buffer + len - 8, sizeof(metadata_len));
  // The metadata and the 8 bytes after it must fit in the file, or the start computed below would
  // be negative. The second bound keeps the length in the range of an int, to which it is cast for
  // the allocation.
  if (static_cast<int64_t>(metadata_len) > file_length_ - 8 ||
      metadata_len >= (1u << 31)) {
    return Status("File " + filename_ + " has invalid file metadata at file offset " +
                  std::to_string(static_cast<int64_t>(metadata_len) + 8) + ". Error = " +
                  "the metadata length " + std::to_string(metadata_len) +
                  " does not fit in the file's " + std::to_string(file_length_) + " bytes");
  }
  const uint8_t* metadata_ptr;
  // The metadata lies directly before the last 8 bytes. With a range of 100,000 bytes and 2,000
  // bytes of metadata, it starts at 100,000 - 8 - 2,000 = 97,992. The subtraction is safe in
  // unsigned form, as len is at least 8 here.
  if (static_cast<uint64_t>(len - 8) >= metadata_len) {
    metadata_ptr = buffer + len - 8 - metadata_len;
  } else {
    // The footer range did not hold all the metadata: read the rest
    // directly, in pieces no larger than an I/O buffer.
    DiskIoMgr* io_mgr = state_->io_mgr();
    const int64_t metadata_start = file_length_ - metadata_len - 8;
    uint8_t* metadata = metadata_pool_->TryAllocate(static_cast<int>(metadata_len));
    if (metadata == nullptr) {
      return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                    "Failed to allocate " + std::to_string(metadata_len) +
                        " bytes for the metadata of " + filename_ + ".");
    }
    int64_t copied = 0;
    while (copied < metadata_len) {
      // For 20 MB of metadata and 8 MB buffers the pieces are 8, 8 and 4 MB, placed one after the
      // other in the allocated block. The whole metadata is read again, including the part that
      // the footer range already had, so one loop does it all.
      const int64_t piece =
          std::min<int64_t>(io_mgr->max_read_buffer_size(), metadata_len - copied);
      DiskIoMgr::ScanRange* range = scan_node_->AllocateScanRange(
          filename_.c_str(), piece, metadata_start + copied, -1, metadata_range_->disk_id(),
          metadata_range_->try_cache());
      DiskIoMgr::BufferDescriptor* io_buffer = nullptr;
      RETURN_IF_ERROR(io_mgr->Read(scan_node_->reader_context(), range, &io_buffer));
      const int64_t got = io_buffer->len();
      // The file is shorter than its descriptor says or changed meanwhile. The buffer goes back
      // before the error leaves, as it does on the normal path; otherwise it would be missing from
      // the I/O manager.
      if (got != piece) {
        io_buffer->Return();
        return Status("File " + filename_ + " has invalid file metadata at file offset " +
                      std::to_string(static_cast<int64_t>(metadata_len) + 8) +
                      ". Error = read " + std::to_string(got) + " bytes of " +
                      std::to_string(piece));
      }
      memcpy(metadata + copied, io_buffer->buffer(), got);
      io_buffer->Return();
      copied += piece;
    }
    metadata_ptr = metadata;
  }
  uint32_t deserialized_len = metadata_len;
  status = DeserializeThriftMsg(metadata_ptr, &deserialized_len, true, &file_metadata_);
  // The parsed structure holds its own copies, so the raw bytes can go at once, whether or not
  // parsing worked. If the footer range held all the metadata, the pool is empty and nothing
  // happens.
  metadata_pool_->FreeAll();
  if (!status.ok()) {
    return Status("File " + filename_ + " has invalid file metadata at file offset " +
                  std::to_string(static_cast<int64_t>(metadata_len) + 8) + ". " +
                  "Error = " + status.GetErrorMsg());
  }
  // Has to pass before anything uses the counts: the shortcuts below turn them straight into rows,
  // and the column readers index the schema and the chunks by them.
  RETURN_IF_ERROR(ValidateFileMetadata());
  // The counterpart of the mark in IssueInitialRanges, which covers the files whose first split is
  // read elsewhere.
  scan_node_->MarkFileDescIssued(scan_node_->GetFileDesc(filename_));

  // Tested ahead of the empty-slot case, because such a scan has a slot to fill with counts and
  // needs far fewer rows than one for each row of the file.
  if (scan_node_->count_star_slot() != nullptr) {
    RETURN_IF_ERROR(WriteRowGroupCounts());
    *eosr = true;
    return Status::OK;
  }
  if (scan_node_->materialized_slots().empty()) {
    // Only a row count: no column is read.
    int64_t rows_left = file_metadata_.num_rows;
    scan_node_->rows_read_counter()->Update(rows_left);
    while (rows_left > 0) {
      MemPool* pool;
      Tuple* tuple;
      TupleRow* row;
      const int capacity = GetMemory(&pool, &tuple, &row);
      const int n = static_cast<int>(std::min<int64_t>(capacity, rows_left));
      // The remainder falls by the rows considered, not by those committed, so the loop ends even
      // if conjuncts reject all of them.
      rows_left -= n;
      const int committed = WriteEmptyTuples(context_, row, n);
      RETURN_IF_ERROR(CommitRows(committed));
    }
    *eosr = true;
    return Status::OK;
  }
  if (file_metadata_.num_rows == 0) {
    *eosr = true;
    return Status::OK;
  }
  if (file_metadata_.row_groups.empty()) {
    return Status("Invalid file. This file: " + filename_ + " has no row groups");
  }
  return Status::OK;
}

Status HdfsParquetScanner::WriteRowGroupCounts() {
  // One row per row group instead of a row per row: the footer's counts
  // were checked against the file's total, and nothing of the chunks is
  // read, so the sum of these rows is what a count of empty rows gives.
  const SlotDescriptor* slot = scan_node_->count_star_slot();
  scan_node_->rows_read_counter()->Update(file_metadata_.num_rows);
  for (const parquet::RowGroup& group : file_metadata_.row_groups) {
    // A group without rows would add 0 to the sum, so it gets no row. Groups of 1,000, 0 and 500
    // rows give two rows, 1,000 and 500, which add up to 1,500.
    if (group.num_rows == 0) continue;
    MemPool* pool;
    Tuple* tuple;
    TupleRow* row;
    GetMemory(&pool, &tuple, &row);
    InitTuple(template_tuple_, tuple);
    // The null bit is cleared explicitly because the tuple starts as a copy of the template, and
    // the count is written into the slot whatever the template said about it.
    tuple->SetNotNull(slot->null_indicator_offset());
    const int64_t num_rows = group.num_rows;
    memcpy(tuple->GetSlot(slot->tuple_offset()), &num_rows, sizeof(num_rows));
    row->SetTuple(scan_node_->tuple_idx(), tuple);
    // Only conjuncts on partition keys (or constant ones) reach such a scan.
    const bool keep = ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row);
    // Zero rows committed leaves the prepared row out of the batch. The status still matters,
    // since cancellation can be reported by it.
    RETURN_IF_ERROR(CommitRows(keep ? 1 : 0));
  }
  return Status::OK;
}

Status HdfsParquetScanner::ValidateFileMetadata() {
  // Accepts 0 and 1. The cast turns a negative version into a very large number, so one comparison
  // refuses both ends.
  if (static_cast<uint32_t>(file_metadata_.version) > 1) {
    return Status("File: " + filename_ + " is of an unsupported version. " +
                  "file version: " + std::to_string(file_metadata_.version));
  }
  if (file_metadata_.__isset.created_by) {
    file_version_ = FileVersion(file_metadata_.created_by);
  }
  // The counts the readers index by, checked before any reader exists.
  const std::vector<parquet::SchemaElement>& schema = file_metadata_.schema;
  if (schema.empty()) return FileError("the schema is empty");
  const int64_t num_children =
      schema[0].__isset.num_children ? schema[0].num_children : 0;
  // The schema lists the root first and then its columns, so three columns need at least four
  // elements. Later code reads schema[col_idx + 1] without a further test and relies on this one.
  if (num_children < 0 || num_children + 1 > static_cast<int64_t>(schema.size())) {
    return FileError("the schema's root announces " + std::to_string(num_children) +
                     " columns, but the schema holds " + std::to_string(schema.size() - 1));
  }
  if (file_metadata_.num_rows < 0) {
    return FileError("the file states " + std::to_string(file_metadata_.num_rows) + " rows");
  }
  int64_t total_rows = 0;
  for (size_t i = 0; i < file_metadata_.row_groups.size(); ++i) {
    const parquet::RowGroup& group = file_metadata_.row_groups[i];
    // Chunks are looked up by column number in every row group, so each group needs at least as
    // many as the root has children.
    if (static_cast<int64_t>(group.columns.size()) < num_children) {
      return FileError("row group " + std::to_string(i) + " holds " +
                       std::to_string(group.columns.size()) + " column chunks for " +
                       std::to_string(num_children) + " columns");
    }
    // Compares with the rows still unaccounted for instead of adding first. Since total_rows never
    // exceeds the file's count, the difference cannot be negative, and huge numbers in the footer
    // cannot overflow the sum.
    if (group.num_rows < 0 || group.num_rows > file_metadata_.num_rows - total_rows) {
      return FileError("row group " + std::to_string(i) + " states " +
                       std::to_string(group.num_rows) + " rows, more than the file's " +
                       std::to_string(file_metadata_.num_rows));
    }
    total_rows += group.num_rows;
  }
  // A count would otherwise return the rows a damaged footer claims.
  if (file_metadata_.row_groups.empty() && file_metadata_.num_rows > 0) {
    return Status("Invalid file. This file: " + filename_ + " has no row groups");
  }
  // The loop above has excluded too many rows, so a difference here means too few. The shortcuts
  // in ProcessFooter use either the total or the per-group counts, and this makes both give the
  // same answer.
  if (!file_metadata_.row_groups.empty() && total_rows != file_metadata_.num_rows) {
    return FileError("the row groups hold " + std::to_string(total_rows) +
                     " rows, but the file states " + std::to_string(file_metadata_.num_rows));
  }
  return Status::OK;
}

Status HdfsParquetScanner::CreateColumnReaders() {
  CHECK(column_readers_.empty()) << "column_readers_.empty()";
  const int num_columns = file_metadata_.schema[0].__isset.num_children
                              ? file_metadata_.schema[0].num_children
                              : 0;
  for (SlotDescriptor* slot : scan_node_->materialized_slots()) {
    // Table positions count the partition keys first, and those are not stored in the file. With 2
    // keys, the slot at position 5 is column 3 of the file, whose schema element is number 4
    // behind the root.
    const int file_idx = slot->col_pos() - scan_node_->num_partition_keys();
    if (file_idx < num_columns) {
      column_readers_.push_back(CreateReader(slot, file_idx));
    } else {
      // The column was added after the file was written: NULL in every row.
      if (template_tuple_ == nullptr) template_tuple_ = scan_node_->InitEmptyTemplateTuple();
      // Every tuple starts as a copy of the template, so setting the null bit once there covers
      // all rows and the column needs no reader. If that is true of every slot, column_readers_
      // stays empty and AssembleRows takes its path without readers.
      template_tuple_->SetNull(slot->null_indicator_offset());
    }
  }
  return Status::OK;
}

// Picks the reader by the type the value has in the tuple, not by its type on disk. The reader
// goes into the fragment's object pool, which owns it, so the pointers in column_readers_ are
// never deleted here.
HdfsParquetScanner::BaseColumnReader* HdfsParquetScanner::CreateReader(SlotDescriptor* desc,
                                                                       int file_idx) {
  BaseColumnReader* reader = nullptr;
  switch (desc->type().type) {
    case TYPE_BOOLEAN:
      reader = new BoolColumnReader(this, desc, file_idx);
      break;
    case TYPE_TINYINT:
      reader = new ColumnReader<int8_t>(this, desc, file_idx);
      break;
    case TYPE_SMALLINT:
      reader = new ColumnReader<int16_t>(this, desc, file_idx);
      break;
    case TYPE_INT:
      reader = new ColumnReader<int32_t>(this, desc, file_idx);
      break;
    case TYPE_BIGINT:
      reader = new ColumnReader<int64_t>(this, desc, file_idx);
      break;
    case TYPE_FLOAT:
      reader = new ColumnReader<float>(this, desc, file_idx);
      break;
    case TYPE_DOUBLE:
      reader = new ColumnReader<double>(this, desc, file_idx);
      break;
    case TYPE_TIMESTAMP:
      reader = new ColumnReader<TimestampValue>(this, desc, file_idx);
      break;
    case TYPE_STRING:
      reader = new ColumnReader<StringValue>(this, desc, file_idx);
      break;
    case TYPE_DECIMAL:
      // A decimal's precision decides how many bytes its in-memory form takes, and the value class
      // has to match that, because the reader copies sizeof(T) bytes into the slot.
      switch (desc->type().GetByteSize()) {
        case 4:
          reader = new ColumnReader<Decimal4Value>(this, desc, file_idx);
          break;
        case 8:
          reader = new ColumnReader<Decimal8Value>(this, desc, file_idx);
          break;
        case 16:
          reader = new ColumnReader<Decimal16Value>(this, desc, file_idx);
          break;
      }
      break;
    default:
      break;
  }
  // A type without a case ends here, before a null reader can get into the list, whose users call
  // through it without a test.
  CHECK(reader != nullptr) << "no Parquet reader for " << desc->type();
  return state_->obj_pool()->Add(reader);
}

// Decides whether a chunk can be read into its slot, before any of its bytes are requested.
// Differences that would give wrong values are errors; those that only make the metadata doubtful
// go through LogOrFail. It is called from CreateColumnRanges, possibly ahead of the row group's
// turn.
Status HdfsParquetScanner::ValidateColumn(const SlotDescriptor* desc, int col_idx,
                                          int row_group_idx) {
  const parquet::ColumnChunk& chunk = file_metadata_.row_groups[row_group_idx].columns[col_idx];
  const parquet::SchemaElement& element = file_metadata_.schema[col_idx + 1];
  const std::string& F = filename_;
  const std::string& N = element.name;
  const std::string P = "File '" + F + "' column '" + N;
  // Comes first, since everything below looks at the chunk's metadata, and a chunk without them
  // would show default values that look real.
  if (!chunk.__isset.meta_data) {
    return Status(P + "' has no column metadata in row group " + std::to_string(row_group_idx) +
                  ".");
  }
  const parquet::ColumnMetaData& meta = chunk.meta_data;
  for (parquet::Encoding::type encoding : meta.encodings) {
    switch (encoding) {
      case parquet::Encoding::PLAIN:
      case parquet::Encoding::PLAIN_DICTIONARY:
      case parquet::Encoding::RLE:
      case parquet::Encoding::BIT_PACKED:
        break;
      default:
        // The format dropped value 1, so the generated names lack it.
        const std::string name =
            encoding == 1 ? std::string("GROUP_VAR_INT") : EnumText(encoding);
        return Status("File '" + F + "' uses an unsupported encoding: " + name +
                      " for column '" + N + "'.");
    }
  }
  // LZO has an entry in MapCodec but no support in this scanner, so it is refused together with
  // the unknown numbers. The readers can then create a decompressor for any codec that passes.
  if (!IsKnownCodec(meta.codec) || meta.codec == parquet::CompressionCodec::LZO) {
    return Status("File '" + F + "' uses an unsupported compression: " + EnumText(meta.codec) +
                  " for column '" + N + "'.");
  }
  const parquet::Type::type expected = ParquetPhysicalType(desc->type().type);
  // The value readers choose their decoding by the table's type alone, so a file with another
  // physical type would be cut into values of the wrong width.
  if (meta.type != expected) {
    return Status("File '" + F + "' has an incompatible type with the" +
                  " table schema for column '" + N + "'.  Expected type: " +
                  EnumText(expected) + ".  Actual type: " + EnumText(meta.type));
  }
  if (meta.path_in_schema.size() != 1) {
    return Status("File '" + F + "' contains a nested schema for column '" + N +
                  "'.  This is currently not supported.");
  }
  // Excludes repeated columns, whose pages would carry repetition levels and more than one value
  // per row; the readers handle definition levels of 0 and 1 and nothing else.
  if (element.repetition_type != parquet::FieldRepetitionType::REQUIRED &&
      element.repetition_type != parquet::FieldRepetitionType::OPTIONAL) {
    return Status(P + "' contains an unsupported column repetition type: " +
                  std::to_string(static_cast<int>(element.repetition_type)));
  }
  const bool is_converted_to_decimal =
      element.__isset.converted_type && element.converted_type == parquet::ConvertedType::DECIMAL;
  if (desc->type().type == TYPE_DECIMAL) {
    if (!element.__isset.type || element.type != parquet::Type::FIXED_LEN_BYTE_ARRAY) {
      return Status(P + "' should be a decimal column encoded using FIXED_LEN_BYTE_ARRAY.");
    }
    if (!element.__isset.type_length) return Status(P + "' does not have type_length set.");
    const int expected_len = ParquetPlainEncoder::DecimalSize(desc->type());
    // The readers take the byte count of a decimal from the table's type, so a file with another
    // length would put every value after the first at the wrong place.
    if (element.type_length != expected_len) {
      return Status(P + "' has an invalid type length. Expecting: " +
                    std::to_string(expected_len) + " len in file: " +
                    std::to_string(element.type_length));
    }
    if (!element.__isset.scale) return Status(P + "' does not have the scale set.");
    // The stored number carries no scale of its own: 12345 means 123.45 at scale 2 and 12.345 at
    // scale 3. A mismatch would change every value without a trace, so it is refused, whereas a
    // differing precision leaves the values readable and is only reported.
    if (element.scale != desc->type().scale) {
      return Status(P + "' has a scale that does not match the table metadata scale." +
                    " File metadata scale: " + std::to_string(element.scale) +
                    " Table metadata scale: " + std::to_string(desc->type().scale));
    }
    if (element.__isset.precision) {
      if (element.precision != desc->type().precision) {
        RETURN_IF_ERROR(LogOrFail(
            P + "' has a precision that does not match the table metadata precision." +
            " File metadata precision: " + std::to_string(element.precision) +
            " Table metadata precision: " + std::to_string(desc->type().precision)));
      }
    } else {
      RETURN_IF_ERROR(LogOrFail(P + "' does not have the precision set."));
    }
    if (!is_converted_to_decimal) {
      RETURN_IF_ERROR(LogOrFail(P + "' does not have converted type set to DECIMAL."));
    }
  } else if (element.__isset.scale || element.__isset.precision || is_converted_to_decimal) {
    RETURN_IF_ERROR(LogOrFail(P + "' contains decimal data but the table metadata has type " +
                              TypeText(desc->type())));
  }
  return Status::OK;
}

// Builds one range per column reader, in the order of column_readers_; InitColumns pairs them by
// index. The ranges are allocated, not issued. Nothing in the scanner is changed, so the same row
// group can be checked ahead and then again in its turn.
Status HdfsParquetScanner::CreateColumnRanges(int row_group_idx,
                                              std::vector<DiskIoMgr::ScanRange*>* ranges) {
  const parquet::RowGroup& group = file_metadata_.row_groups[row_group_idx];
  // Chunks of these writers may be longer than their metadata state, so the range is extended
  // further down. 1.2.8 gets the padding, 1.2.9 and 1.3.0 do not.
  const bool parquet_mr_padding =
      file_version_.application == "parquet-mr" && file_version_.VersionLt(1, 2, 9);
  for (BaseColumnReader* reader : column_readers_) {
    const int col_idx = reader->file_idx();
    const parquet::ColumnChunk& chunk = group.columns[col_idx];
    RETURN_IF_ERROR(ValidateColumn(reader->desc(), col_idx, row_group_idx));
    const parquet::ColumnMetaData& meta = chunk.meta_data;
    const std::string where = "File " + filename_ + ": metadata is corrupt. Column " +
                              std::to_string(col_idx) + " of row group " +
                              std::to_string(row_group_idx);
    int64_t start = meta.data_page_offset;
    if (meta.__isset.dictionary_page_offset) {
      // The dictionary has to be read before the pages that refer to it, and the chunk is read
      // front to back from 'start'. An offset at or after the data pages would make the range
      // begin too late.
      if (meta.dictionary_page_offset >= meta.data_page_offset) {
        return Status("File " + filename_ + ": metadata is corrupt. " +
                      "Dictionary page (offset=" + std::to_string(meta.dictionary_page_offset) +
                      ") must come before any data pages (offset=" +
                      std::to_string(meta.data_page_offset) + ").");
      }
      start = meta.dictionary_page_offset;
    }
    if (meta.total_compressed_size <= 0) {
      return Status(where + " states " + std::to_string(meta.total_compressed_size) +
                    " bytes.");
    }
    if (meta.num_values < 0) {
      return Status(where + " states " + std::to_string(meta.num_values) + " values.");
    }
    // The order of the tests matters: with start inside the file, file_length_ - start is
    // positive, and once the size fits into it the last sum cannot overflow. In a file of 1,000
    // bytes, a chunk at 900 with 200 bytes is refused, since 200 > 100. The last test wants the
    // first data page inside the chunk.
    if (start < 0 || start >= file_length_ ||
        meta.total_compressed_size > file_length_ - start ||
        meta.data_page_offset >= start + meta.total_compressed_size) {
      return Status(where + " lies outside the file (offset " + std::to_string(start) +
                    ", length " + std::to_string(meta.total_compressed_size) + ", file length " +
                    std::to_string(file_length_) + ").");
    }
    int64_t length = meta.total_compressed_size;
    if (parquet_mr_padding) {
      // Cut off at the end of the file, as the last chunk may have less behind it than the
      // padding. The surplus bytes do no harm: the reader stops after the stated number of values.
      length = std::min(length + PARQUET_MR_CHUNK_PADDING, file_length_ - start);
    }
    if (chunk.__isset.file_path) {
      const std::string& path = chunk.file_path;
      const size_t slash = filename_.rfind('/');
      const std::string base = slash == std::string::npos ? filename_ : filename_.substr(slash + 1);
      // The range below is always opened on this file, so a chunk stored elsewhere would be read
      // from the wrong bytes. A path that names this file, in full or by its last component, is
      // accepted.
      if (path != filename_ && path != base) {
        return Status("File " + filename_ + ": column " + std::to_string(col_idx) +
                      " of row group " + std::to_string(row_group_idx) +
                      " lies in another file ('" + path + "'), which is not supported.");
      }
    }
    ranges->push_back(scan_node_->AllocateScanRange(filename_.c_str(), length, start, -1,
                                                    metadata_range_->disk_id(),
                                                    metadata_range_->try_cache()));
  }
  return Status::OK;
}

// Requests the chunks of a coming row group early. It is an optimization that may give up at any
// point without an error; next_ranges_group_ then does not match, and InitColumns creates the
// ranges itself and reports whatever is wrong with them.
void HdfsParquetScanner::IssueNextRowGroup(int row_group_idx) {
  if (row_group_idx >= static_cast<int>(file_metadata_.row_groups.size()) ||
      column_readers_.empty() || scan_node_->ScannersReachedLimit() || context_->cancelled()) {
    return;
  }
  std::vector<DiskIoMgr::ScanRange*> ranges;
  checking_ahead_ = true;
  const bool valid = CreateColumnRanges(row_group_idx, &ranges).ok();
  checking_ahead_ = false;
  if (!valid) return;
  int64_t bytes = 0;
  for (DiskIoMgr::ScanRange* range : ranges) bytes += range->len();
  // Room for the chunks being read and these as well.
  if (scan_node_->mem_tracker()->SpareCapacity() / 2 < bytes) return;
  if (!state_->io_mgr()->AddScanRanges(scan_node_->reader_context(), ranges, true).ok()) {
    for (DiskIoMgr::ScanRange* range : ranges) range->Cancel(Status::CANCELLED);
    return;
  }
  // From here the ranges belong to the scanner: either InitColumns takes them over for this row
  // group, or Close cancels them.
  next_ranges_.swap(ranges);
  next_ranges_group_ = row_group_idx;
}

Status HdfsParquetScanner::InitColumns(int row_group_idx) {
  std::vector<DiskIoMgr::ScanRange*> col_ranges;
  const bool issued = next_ranges_group_ == row_group_idx;
  if (issued) {
    // Takes the ranges over and clears the mark, so Close does not cancel ranges that now belong
    // to streams.
    col_ranges.swap(next_ranges_);
    next_ranges_group_ = -1;
  } else {
    RETURN_IF_ERROR(CreateColumnRanges(row_group_idx, &col_ranges));
  }
  CHECK_EQ(col_ranges.size(), column_readers_.size()) << "col_ranges.size() == column_readers_.size()";
  CHECK_GE(scan_node_->materialized_slots().size(), column_readers_.size());
  // Every range gets its stream first: a stream's range is cancelled with
  // it, issued or not, whatever a reader's Reset says.
  std::vector<ScannerContext::Stream*> streams;
  for (DiskIoMgr::ScanRange* range : col_ranges) streams.push_back(context_->AddStream(range));
  const parquet::RowGroup& group = file_metadata_.row_groups[row_group_idx];
  for (size_t i = 0; i < column_readers_.size(); ++i) {
    BaseColumnReader* reader = column_readers_[i];
    const int col_idx = reader->file_idx();
    const parquet::ColumnMetaData& meta = group.columns[col_idx].meta_data;
    RETURN_IF_ERROR(
        reader->Reset(&file_metadata_.schema[col_idx + 1], &meta, streams[i], row_group_idx));
    // Strings of an uncompressed chunk point straight into the I/O buffers, so the stream has to
    // keep those with the batch. Compressed pages are unpacked into the reader's own pool, and
    // values of other types are copied into the slots.
    const bool holds_values = reader->desc()->type().type == TYPE_STRING &&
                              meta.codec == parquet::CompressionCodec::UNCOMPRESSED;
    streams[i]->set_contains_tuple_data(holds_values);
  }
  // The footer's stream is finished. From now on each reader uses its own stream, and nothing
  // should go through the scanner's.
  stream_ = nullptr;
  if (issued) return Status::OK;
  // Issued only after every reader has been reset and the streams know whether they hold tuple
  // data. If the ranges went out ahead of time, they are already being read, and issuing them
  // again would be an error.
  return state_->io_mgr()->AddScanRanges(scan_node_->reader_context(), col_ranges, true);
}

Status HdfsParquetScanner::AssembleRows(int row_group_idx) {
  assemble_rows_timer_->Start();
  const int64_t expected = file_metadata_.row_groups[row_group_idx].num_rows;
  int64_t rows_read = 0;
  bool reached_limit = scan_node_->ScannersReachedLimit();
  bool cancelled = context_->cancelled();
  const int num_readers = static_cast<int>(column_readers_.size());
  const int tuple_idx = scan_node_->tuple_idx();
  while (!reached_limit && !cancelled && rows_read < expected) {
    MemPool* pool;
    Tuple* tuple;
    TupleRow* row;
    const int capacity = GetMemory(&pool, &tuple, &row);
    // Never more than the row group still owes, so a reader with surplus values is not asked for
    // them here; the check after the loop finds them.
    const int num_rows = static_cast<int>(std::min<int64_t>(expected - rows_read, capacity));
    int to_commit = 0;
    if (num_readers == 0) {
      CHECK_GT(num_rows, 0) << "num_rows > 0";
      InitTuple(template_tuple_, tuple);
      row->SetTuple(tuple_idx, tuple);
      // With no column to read, all rows are copies of the template and share one result. The
      // conjuncts run once, on the first row, and the whole block is committed or dropped by it.
      if (ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row)) {
        InitTuples(template_tuple_, next_tuple(tuple), num_rows - 1);
        for (int i = 1; i < num_rows; ++i) {
          tuple = next_tuple(tuple);
          row = next_row(row);
          row->SetTuple(tuple_idx, tuple);
        }
        to_commit = num_rows;
      }
    } else {
      // Column at a time: every tuple from the template, then each reader
      // fills its slot of all of them. In row order the data ends at the
      // first row some column cannot fill, and of the columns ending there
      // the first one counts; later readers need only read that far.
      uint8_t* tuple_mem = reinterpret_cast<uint8_t*>(tuple);
      InitTuples(template_tuple_, tuple, num_rows);
      if (static_cast<int>(row_filtered_.size()) < num_rows) row_filtered_.resize(num_rows);
      uint8_t* filtered = row_filtered_.data();
      memset(filtered, 0, num_rows);
      // Only readers with a bitmap filter mark rows. (Taken before they read:
      // a filter may be dropped at a page within the batch, after marking.)
      bool any_filter = false;
      for (int c = 0; c < num_readers; ++c) {
        any_filter |= column_readers_[c]->bitmap_filter() != nullptr;
      }
      int complete = num_rows;
      int failed_reader = -1;
      for (int c = 0; c < num_readers; ++c) {
        Status status;
        const int n = column_readers_[c]->ReadValueBatch(pool, complete, tuple_mem,
                                                         tuple_byte_size_, filtered, &status);
        // Each shorter column lowers the mark for those after it. With 1,024 rows wanted, if
        // column 0 fills all, column 1 fills 700 and column 2 then 650 of 700, the result is 650
        // complete rows and column 2 as the cause. Earlier columns are then ahead by some values,
        // which does not matter, because the row group ends here.
        if (__builtin_expect(n < complete, 0)) {
          complete = n;
          failed_reader = c;
          parse_status_ = status;
        }
      }
      // The conjuncts over the complete rows; the tuples of the rows that
      // pass move down so that committed tuples stay contiguous. (Row
      // pointers advance by the batch's row size here, and the conjuncts
      // are called only when there are some: this loop runs for every row.)
      Tuple* out = tuple;
      uint8_t* row_mem = reinterpret_cast<uint8_t*>(row);
      const int row_size = batch_->row_byte_size();
      const bool has_conjuncts = num_conjuncts_ > 0;
      if (!has_conjuncts && !any_filter) {
        // Every complete row is committed where it lies.
        for (int i = 0; i < complete; ++i) {
          reinterpret_cast<TupleRow*>(row_mem + static_cast<int64_t>(i) * row_size)
              ->SetTuple(tuple_idx, reinterpret_cast<Tuple*>(
                                        tuple_mem + static_cast<int64_t>(i) * tuple_byte_size_));
        }
        to_commit = complete;
      }
      for (int i = to_commit; i < complete; ++i) {
        if (filtered[i]) continue;
        Tuple* t = reinterpret_cast<Tuple*>(tuple_mem + static_cast<int64_t>(i) * tuple_byte_size_);
        TupleRow* r = reinterpret_cast<TupleRow*>(row_mem);
        // Set before the conjuncts run, since they reach the tuple through the row. A rejected
        // row's pointer is simply overwritten by the next candidate.
        r->SetTuple(tuple_idx, t);
        if (!has_conjuncts || ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, r)) {
          // If rows 1 and 3 of five are rejected, tuple 0 stays, 2 moves to place 1 and 4 to place
          // 2. The target is never behind the source's successor, so no unread tuple is
          // overwritten; as long as nothing has been rejected, both are the same and no copy is
          // made.
          if (t != out) {
            memcpy(out, t, tuple_byte_size_);
            r->SetTuple(tuple_idx, out);
          }
          out = next_tuple(out);
          row_mem += row_size;
          ++to_commit;
        }
      }
      if (__builtin_expect(failed_reader >= 0, 0)) {
        // The end of the data inside row 'complete'.
        assemble_rows_timer_->Stop();
        // If a later column ends cleanly while the ones before it still had the row, the columns
        // disagree and the chunk is damaged. If column 0 ends cleanly, it is reported below as a
        // row count that differs from the metadata.
        if (failed_reader > 0 && parse_status_.ok()) {
          parse_status_ = column_readers_[failed_reader]->CorruptError(
              "the column ends before row " + std::to_string(rows_read + complete) + " of " +
              std::to_string(expected));
        }
        scan_node_->rows_read_counter()->Update(complete);
        // The rows before the bad one are whole, so they are passed on before the error is
        // reported.
        RETURN_IF_ERROR(CommitRows(to_commit));
        rows_read += complete;
        if (rows_read != expected) {
          const std::string msg = "Metadata states that in group " + filename_ + "[" +
                                  std::to_string(row_group_idx) + "] there are " +
                                  std::to_string(expected) + " rows, but only " +
                                  std::to_string(rows_read) + " rows were read.";
          // In abort mode a plain shortage becomes the error itself. Otherwise it is logged, and
          // with parse_status_ still OK the scan goes on to the next row group. A decoding error
          // is returned in either mode, after the log entry.
          if (state_->abort_on_error() && parse_status_.ok()) return Status(msg);
          state_->LogError(msg);
        }
        return parse_status_;
      }
    }
    rows_read += num_rows;
    scan_node_->rows_read_counter()->Update(num_rows);
    Status status = CommitRows(to_commit);
    if (!status.ok()) {
      assemble_rows_timer_->Stop();
      return status;
    }
    reached_limit = scan_node_->ScannersReachedLimit();
    cancelled = context_->cancelled();
  }
  // The metadata's rows are all read, and now the first column is asked for one more. It should
  // report the end of its chunk; a value means that the file holds more rows than stated. After a
  // limit or a cancellation the readers stopped midway, so the question would make no sense.
  if (!reached_limit && !cancelled && num_readers > 0) {
    CHECK_EQ(rows_read, expected) << "rows_read == expected_rows_in_group";
    std::vector<uint8_t> scratch(std::max(1, tuple_byte_size_));
    Tuple* extra = reinterpret_cast<Tuple*>(scratch.data());
    InitTuple(template_tuple_, extra);
    bool conjuncts_failed = false;
    // The extra value's memory goes nowhere: it lives in a scratch pool.
    MemPool scratch_pool(scan_node_->mem_tracker());
    if (column_readers_[0]->ReadValue(&scratch_pool, extra, &conjuncts_failed)) {
      Status status = LogOrFail("Metadata states that in group " + filename_ + "[" +
                                std::to_string(row_group_idx) + "] there are " +
                                std::to_string(expected) + " rows, but" +
                                " there is at least one more row in the file.");
      scratch_pool.FreeAll();
      if (!status.ok()) {
        assemble_rows_timer_->Stop();
        return status;
      }
    }
    scratch_pool.FreeAll();
  }
  assemble_rows_timer_->Stop();
  // Usually OK, but the attempt to read one more value may have met a damaged page behind the last
  // row, and its error comes out here.
  return parse_status_;
}

void HdfsParquetScanner::Close() {
  // Chunks issued ahead for a row group the scan did not reach.
  for (DiskIoMgr::ScanRange* range : next_ranges_) range->Cancel(Status::CANCELLED);
  next_ranges_.clear();
  next_ranges_group_ = -1;
  std::vector<THdfsCompression::type> compression_types;
  for (BaseColumnReader* reader : column_readers_) {
    // Rows in the last batch may point into the last decompressed page, so its memory goes along
    // with the batch. It has to happen before AddFinalRowBatch, after which the batch is out of
    // the scanner's hands.
    if (batch_ != nullptr) AttachPool(reader->decompressed_data_pool(), false);
    reader->Close();
    compression_types.push_back(reader->codec());
  }
  if (batch_ != nullptr) {
    // The dictionaries of all row groups leave in one piece here, because strings in the batches
    // refer to them until the end.
    AttachPool(dictionary_pool_.get(), false);
    AddFinalRowBatch();
  }
  // The scanner lives on in the fragment's pool after the node's tracker
  // is gone: nothing may stay charged to it.
  for (BaseColumnReader* reader : column_readers_) reader->decompressed_data_pool()->FreeAll();
  dictionary_pool_->FreeAll();
  metadata_pool_->FreeAll();
  // Without any reader, as in a scan that only counts rows, the file is reported as uncompressed,
  // so the range still comes with one type.
  if (compression_types.empty()) compression_types.push_back(THdfsCompression::NONE);
  scan_node_->RangeComplete(THdfsFileFormat::PARQUET, compression_types);
  assemble_rows_timer_->Stop();
  // The scanner object outlives the node, as said above, so the timer lets go of the node's
  // counter now instead of touching it when it is destroyed.
  assemble_rows_timer_->ReleaseCounter();
  HdfsScanner::Close();
}

}  // namespace orvex
