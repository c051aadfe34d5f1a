// Copyright (c) the Orvex developers.

#include "exec/hdfs-parquet-table-writer.h"

#include "exec/hdfs-parquet-scanner.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>
#include <type_traits>

#include <glog/logging.h>

#include "common/version.h"
#include "exec/hdfs-table-sink.h"
#include "exec/parquet-common.h"
#include "exprs/expr.h"
#include "rpc/thrift-util.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/bit-stream-utils.h"
#include "util/codec.h"
#include "util/decimal-util.h"
#include "util/dict-encoding.h"
#include "util/object-pool.h"
#include "util/rle-encoding.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// Page sizes in the file's headers are signed 32-bit numbers, so lengths are added up as int64_t
// and compared with this before they are narrowed. Adding two int32_t lengths first could overflow
// before the check sees the sum.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Zero means no override. The value is shared by every table writer in the process; relaxed order
// is enough because it is a lone number that guards no other data.
std::atomic<int32_t> max_page_values_for_testing{0};

// AppendRowTo calls this for each row, so a change takes effect on pages already open. With an
// override of 3, the fourth row finds three rows in its page and starts a new one.
int32_t MaxPageValues() {
  const int32_t n = max_page_values_for_testing.load(std::memory_order_relaxed);
  return n > 0 ? n : HdfsParquetTableWriter::MAX_PAGE_VALUES;
}

// Lets Init refuse a column type with an error status. The list must match the switch in Init that
// creates the writers: a type added only here would reach that switch's LOG(FATAL) and end the
// process.
bool HasColumnWriter(const ColumnType& type) {
  switch (type.type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_TIMESTAMP:
    case TYPE_STRING:
    case TYPE_DECIMAL:
      return true;
    default:
      return false;
  }
}

// Init accepts just the three codecs handled here before it creates a column writer, so a codec
// added there needs a case here as well, or the process ends in the default branch.
parquet::CompressionCodec::type ParquetCodec(THdfsCompression::type codec) {
  switch (codec) {
    case THdfsCompression::NONE:
      return parquet::CompressionCodec::UNCOMPRESSED;
    case THdfsCompression::GZIP:
      return parquet::CompressionCodec::GZIP;
    case THdfsCompression::SNAPPY:
      return parquet::CompressionCodec::SNAPPY;
    default:
      LOG(FATAL) << "no Parquet codec for " << codec;
      return parquet::CompressionCodec::UNCOMPRESSED;
  }
}

std::string CodecName(THdfsCompression::type codec) {
  std::ostringstream out;
  out << codec;
  return out.str();
}

// Only builds the status; the caller has to return or store it. The size can be an estimate:
// Compress passes twice the input length when it has no usable figure.
Status SizeTooLarge(const std::string& column, const char* what, int64_t size) {
  return Status("Cannot write column '" + column + "' to a Parquet file: " + what + " of " +
                std::to_string(size) + " bytes would be larger than the largest a Parquet file "
                "can describe (" + std::to_string(kMaxInt32) + " bytes)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Column writers

class HdfsParquetTableWriter::BaseColumnWriter {
 public:
  // A page of the row group; its body lives in the table writer's per-file
  // pool.
  struct DataPage {
    // The header's uncompressed_page_size counts value bytes alone while the page fills, and
    // FinalizeCurrentPage then adds the level section. With 1000 bytes of values and 20 bytes of
    // levels it goes from 1000 to 1024, as the levels carry a 4-byte length.
    parquet::PageHeader header;
    // The definition-level section with its 4-byte length.
    int32_t def_levels_len = 0;
    // Null until the page is finalized. The pool must not be cleared before Flush has written
    // these bytes.
    uint8_t* data = nullptr;
    // Makes a second finalize a no-op. That is needed because EncodeValue can finalize the page
    // itself and then return false, upon which AppendRowTo finalizes the same page again.
    bool finalized = false;
    // Raised before the value is encoded, so it can be one too high when the value ends up on the
    // next page. It is only compared with zero, to detect a page of NULLs.
    int32_t non_null_count = 0;
  };

  // A slot reference is resolved once, here, so that GetValue can read the tuple directly for each
  // row instead of evaluating the expression.
  BaseColumnWriter(HdfsParquetTableWriter* parent, Expr* expr, const std::string& name,
                   THdfsCompression::type codec)
    : parent_(parent), expr_(expr), name_(name), codec_(codec) {
    if (expr->is_slotref()) {
      const SlotRef* ref = static_cast<const SlotRef*>(expr);
      tuple_idx_ = ref->tuple_idx();
      slot_offset_ = ref->slot_offset();
      null_indicator_ = ref->null_indicator_offset();
    }
  }
  virtual ~BaseColumnWriter() {}

  // What construction can fail at: the compressor and the buffers.
  virtual Status Init() {
    // Whether pages are compressed is decided everywhere else in the class by testing compressor_
    // for null, not by looking at codec_.
    RETURN_IF_ERROR(parent_->CreateCompressor(codec_, &compressor_));
    uint8_t* levels = parent_->column_pool_->Allocate(DATA_PAGE_SIZE);
    // One bit per level is enough because each column is a top-level optional field: 1 for a
    // value, 0 for NULL. The encoder's buffer has a fixed size, so Put can refuse a level, and
    // AppendRowTo then ends the page.
    def_levels_ = parent_->state_->obj_pool()->Add(new RleEncoder(levels, DATA_PAGE_SIZE, 1));
    values_buffer_len_ = DATA_PAGE_SIZE;
    values_buffer_ = parent_->column_pool_->Allocate(values_buffer_len_);
    return Status::OK;
  }

  // Ready for a new row group.
  virtual void Reset() {
    // The entries of pages_ are kept so that NewPage can reuse them; just the count restarts. The
    // level encoder is not touched here, since finalizing the last page has already cleared it.
    num_data_pages_ = 0;
    current_page_ = nullptr;
    num_values_ = 0;
    total_compressed_size_ = 0;
    total_uncompressed_size_ = 0;
    current_encoding_ = parquet::Encoding::PLAIN;
  }

  // Appends the value of 'row' (or NULL); adds to '*bytes_added' what the
  // file's size estimate grew by.
  virtual Status AppendRow(TupleRow* row, int64_t* bytes_added) = 0;

  // Writes the row group's pages at '*file_pos', advancing it; the first
  // data page's and the dictionary page's offsets (-1: none).
  Status Flush(int64_t* file_pos, int64_t* first_data_page, int64_t* first_dictionary_page);

  // The null tests cover uncompressed columns and boolean columns, which have no dictionary
  // encoder. Indices can still be buffered here when writing stopped in the middle of a page.
  void Close() {
    if (compressor_ != nullptr) compressor_->Close();
    if (dict_encoder_base_ != nullptr) dict_encoder_base_->ClearIndices();
  }

  int64_t num_values() const { return num_values_; }
  int64_t total_compressed_size() const { return total_compressed_size_; }
  int64_t total_uncompressed_size() const { return total_uncompressed_size_; }
  parquet::CompressionCodec::type codec() const { return ParquetCodec(codec_); }
  const std::string& name() const { return name_; }

 protected:
  // Ends the current page: its levels and values, compressed when the
  // column has a codec, and its header measured. Adds the bytes this adds
  // to the estimate to '*bytes_added'.
  virtual Status FinalizeCurrentPage(int64_t* bytes_added);

  void NewPage();

  // AppendRow of the column writer 'W', whose EncodeValue is called
  // directly: one virtual call per value instead of two. 'W::EncodeValue'
  // encodes a value into the current page: true when it was, false when
  // the page cannot take it (a new page then gets it) or on an error,
  // which goes to '*status'.
  template <typename W>
  Status AppendRowTo(W* writer, TupleRow* row, int64_t* bytes_added);

  // The value of 'row' (null for NULL). A plain column reference, the usual
  // output expression, is read in place.
  void* GetValue(TupleRow* row) const {
    // A negative offset marks an expression that is not a plain slot reference and has to be
    // evaluated.
    if (slot_offset_ < 0) return expr_->GetValue(row);
    const Tuple* tuple = row->GetTuple(tuple_idx_);
    if (tuple == nullptr || tuple->IsNull(null_indicator_)) return nullptr;
    return const_cast<Tuple*>(tuple)->GetSlot(slot_offset_);
  }

  // The value section of a dictionary page: the buffered indices.
  Status WriteDictDataPage(int64_t* bytes_added);

  // Makes room for 'len' bytes in the value buffer (which keeps what it
  // holds).
  void GrowValuesBuffer(int64_t len);

  // Compresses 'len' bytes at 'body' into the per-file pool.
  Status Compress(const uint8_t* body, int32_t len, uint8_t** out, int32_t* out_len);

  HdfsParquetTableWriter* parent_;
  Expr* expr_;
  const std::string name_;
  const THdfsCompression::type codec_;
  std::unique_ptr<Codec> compressor_;
  std::vector<DataPage> pages_;
  int32_t num_data_pages_ = 0;
  // Points into pages_, so growing that vector invalidates it; NewPage sets it again right after
  // adding an entry. Null means that the row group has not received a row in this column.
  DataPage* current_page_ = nullptr;
  // Rows of the row group, NULLs included. A row counts once even when its value is tried on two
  // pages.
  int64_t num_values_ = 0;
  // Both totals include page headers. Data pages are added when they are finalized and the
  // dictionary page when it is written, so the totals are complete only after Flush.
  int64_t total_compressed_size_ = 0;
  int64_t total_uncompressed_size_ = 0;
  // Within a row group this moves only from dictionary to PLAIN, never back; a Reset starts over.
  parquet::Encoding::type current_encoding_ = parquet::Encoding::PLAIN;
  // Not owned: ColumnWriter points it at its current encoder in each Reset. It stays null for
  // booleans.
  DictEncoderBase* dict_encoder_base_ = nullptr;
  RleEncoder* def_levels_ = nullptr;
  // Holds the values of the current page only; finalizing copies them out. It comes from
  // column_pool_, so it lives on from one file to the next.
  uint8_t* values_buffer_ = nullptr;
  int64_t values_buffer_len_ = 0;
  // Where a column reference reads its slot; 'slot_offset_' -1 for any
  // other expression.
  int tuple_idx_ = 0;
  int slot_offset_ = -1;
  NullIndicatorOffset null_indicator_{0, -1};
};

// Opens an empty page, reusing an entry left from an earlier row group where there is one. A
// reused header keeps its type and level encodings, and its value encoding is set when the page is
// finalized. The page before must be finalized first, because all pages of a column share one
// level encoder and one value buffer.
void HdfsParquetTableWriter::BaseColumnWriter::NewPage() {
  if (num_data_pages_ < static_cast<int32_t>(pages_.size())) {
    current_page_ = &pages_[num_data_pages_];
    current_page_->header.data_page_header.num_values = 0;
    current_page_->header.compressed_page_size = 0;
    current_page_->header.uncompressed_page_size = 0;
  } else {
    pages_.emplace_back();
    current_page_ = &pages_.back();
    parquet::DataPageHeader header;
    header.num_values = 0;
    header.encoding = parquet::Encoding::PLAIN;
    header.definition_level_encoding = parquet::Encoding::RLE;
    header.repetition_level_encoding = parquet::Encoding::BIT_PACKED;
    current_page_->header.type = parquet::PageType::DATA_PAGE;
    current_page_->header.compressed_page_size = 0;
    current_page_->header.uncompressed_page_size = 0;
    current_page_->header.__set_data_page_header(header);
  }
  current_page_->def_levels_len = 0;
  current_page_->data = nullptr;
  current_page_->finalized = false;
  current_page_->non_null_count = 0;
  ++num_data_pages_;
}

// Doubles the size until it is enough: a buffer of 64 KB asked for 200 KB goes through 128 KB to
// 256 KB. The capped size must still cover the request. The old buffer is not given back; it stays
// in column_pool_ until Close.
void HdfsParquetTableWriter::BaseColumnWriter::GrowValuesBuffer(int64_t len) {
  if (len <= values_buffer_len_) return;
  int64_t new_len = values_buffer_len_;
  while (new_len < len) new_len *= 2;
  new_len = std::min<int64_t>(new_len, MemPool::MAX_CHUNK_SIZE);
  DCHECK_GE(new_len, len);
  uint8_t* buffer = parent_->column_pool_->Allocate(static_cast<int>(new_len));
  memcpy(buffer, values_buffer_, values_buffer_len_);
  values_buffer_ = buffer;
  values_buffer_len_ = new_len;
}

// Tries the value on the current page and, if it does not fit, finalizes that page and tries again
// on a new one. The level is stored before the value is tried, so a full page can hold one level
// more than its header counts. If row 501 does not fit, the page has 501 levels but a count of
// 500, and the row starts the next page with a level of its own. Readers go by the count.
template <typename W>
inline Status HdfsParquetTableWriter::BaseColumnWriter::AppendRowTo(W* writer, TupleRow* row,
                                                                    int64_t* bytes_added) {
  ++num_values_;
  void* value = GetValue(row);
  if (current_page_ == nullptr) NewPage();
  // A page ends before its value count could leave the range of its header.
  if (current_page_->header.data_page_header.num_values >= MaxPageValues()) {
    RETURN_IF_ERROR(FinalizeCurrentPage(bytes_added));
    NewPage();
  }
  while (true) {
    if (!def_levels_->Put(value != nullptr ? 1 : 0)) {
      RETURN_IF_ERROR(FinalizeCurrentPage(bytes_added));
      NewPage();
      // Finalizing cleared the level encoder, so one more bit must fit. Going on without it would
      // leave a value with no level, hence a CHECK that is active in all builds.
      const bool ret = def_levels_->Put(value != nullptr ? 1 : 0);
      CHECK(ret);
    }
    if (value == nullptr) break;
    ++current_page_->non_null_count;
    Status status;
    if (writer->W::EncodeValue(value, bytes_added, &status)) break;
    // False with an OK status means that the page is full. An error has to leave the loop here,
    // because a value that can never be stored would otherwise be retried on new pages without
    // end.
    RETURN_IF_ERROR(status);
    // The page is full: the value, with its level, goes on a new one.
    RETURN_IF_ERROR(FinalizeCurrentPage(bytes_added));
    NewPage();
  }
  // Raised only once the row has found its place. Until then a count of zero tells EncodeValue
  // that the value would be the first row of the page.
  ++current_page_->header.data_page_header.num_values;
  return Status::OK;
}

// Reserves the worst-case size in the pool, compresses straight into it and gives back the unused
// tail. With a bound of 1200 bytes and a result of 700, 500 bytes go back. Nothing else may be
// allocated from the pool between the two steps.
Status HdfsParquetTableWriter::BaseColumnWriter::Compress(const uint8_t* body, int32_t len,
                                                          uint8_t** out, int32_t* out_len) {
  const int max_compressed_size = compressor_->MaxOutputLen(len, body);
  // Without a positive bound there is no output size to reserve or to report, so the message uses
  // twice the input length as its figure.
  if (max_compressed_size <= 0) {
    return SizeTooLarge(name_, "a compressed page", static_cast<int64_t>(len) * 2);
  }
  MemPool* pool = parent_->file_pool_.get();
  uint8_t* compressed = pool->Allocate(max_compressed_size);
  int compressed_len = max_compressed_size;
  Status status = compressor_->ProcessBlock(true, len, body, &compressed_len, &compressed);
  if (!status.ok()) {
    pool->ReturnPartialAllocation(max_compressed_size);
    status.AddErrorMsg("Failed to compress a page of column '" + name_ + "'");
    return status;
  }
  DCHECK_LE(compressed_len, max_compressed_size);
  pool->ReturnPartialAllocation(max_compressed_size - compressed_len);
  *out = compressed;
  *out_len = compressed_len;
  return Status::OK;
}

// Closes the page in a fixed order: settle the encoding, write buffered indices, flush the levels,
// build the body, then measure the header once its sizes are final. Nothing reaches the file here.
// The pages wait in file_pool_ until Flush, because the dictionary page precedes them in the file
// and is complete only when the row group ends.
Status HdfsParquetTableWriter::BaseColumnWriter::FinalizeCurrentPage(int64_t* bytes_added) {
  DCHECK(current_page_ != nullptr);
  if (current_page_->finalized) return Status::OK;
  parquet::PageHeader& header = current_page_->header;
  // A page of NULLs only is written PLAIN, and so is the rest of the row
  // group.
  if (current_page_->non_null_count == 0) current_encoding_ = parquet::Encoding::PLAIN;
  int64_t added = 0;
  if (current_encoding_ == parquet::Encoding::PLAIN_DICTIONARY) {
    RETURN_IF_ERROR(WriteDictDataPage(&added));
  }
  header.data_page_header.encoding = current_encoding_;

  const int32_t levels_len = def_levels_->Flush();
  current_page_->def_levels_len = levels_len + static_cast<int32_t>(sizeof(int32_t));
  // Still the size of the values alone. It has to be read after WriteDictDataPage, which sets it
  // for a dictionary page, and before the level section is added below.
  const int64_t values_len = header.uncompressed_page_size;
  const int64_t body_len = values_len + current_page_->def_levels_len;
  if (body_len > kMaxInt32) return SizeTooLarge(name_, "a page", body_len);
  header.uncompressed_page_size = static_cast<int32_t>(body_len);
  added += current_page_->def_levels_len;

  // The body: the levels' length, the levels, the values.
  MemPool* pool = parent_->file_pool_.get();
  uint8_t* body;
  if (compressor_ == nullptr) {
    body = pool->Allocate(static_cast<int>(body_len));
  } else {
    // One buffer serves all columns of the table writer. That works because a page is assembled
    // and compressed in one go, and the compressed copy goes to the pool. The buffer only grows
    // until Close.
    if (static_cast<int64_t>(parent_->compress_buffer_.size()) < body_len) {
      parent_->compress_buffer_.resize(body_len);
    }
    body = parent_->compress_buffer_.data();
  }
  // The prefix counts the levels without its own four bytes: 20 bytes of levels store the number
  // 20, and the values begin at offset 24.
  memcpy(body, &levels_len, sizeof(levels_len));
  memcpy(body + sizeof(levels_len), def_levels_->buffer(), levels_len);
  if (values_len > 0) memcpy(body + current_page_->def_levels_len, values_buffer_, values_len);

  if (compressor_ == nullptr) {
    current_page_->data = body;
    header.compressed_page_size = header.uncompressed_page_size;
  } else {
    uint8_t* compressed;
    int32_t compressed_len;
    RETURN_IF_ERROR(Compress(body, header.uncompressed_page_size, &compressed, &compressed_len));
    current_page_->data = compressed;
    header.compressed_page_size = compressed_len;
  }
  added += header.compressed_page_size;

  uint32_t header_len;
  uint8_t* header_bytes;
  // Serialized only to learn its length; the bytes are dropped and Flush serializes the header
  // again. The header must not change after this point, or the totals and the file would disagree.
  RETURN_IF_ERROR(parent_->serializer_->Serialize(header, &header_len, &header_bytes));
  added += header_len;

  current_page_->finalized = true;
  total_compressed_size_ += header.compressed_page_size + header_len;
  total_uncompressed_size_ += header.uncompressed_page_size + header_len;
  // The levels have been copied into the body by now. The value buffer needs no clearing, since
  // the size of the next page starts at zero and its values overwrite the old ones.
  def_levels_->Clear();
  *bytes_added += added;
  return Status::OK;
}

// While a dictionary page fills, its values exist only as indices inside the dictionary encoder.
// The value buffer is unused until now, which is why the page size must still be zero.
Status HdfsParquetTableWriter::BaseColumnWriter::WriteDictDataPage(int64_t* bytes_added) {
  DCHECK(dict_encoder_base_ != nullptr);
  DCHECK_EQ(current_page_->header.uncompressed_page_size, 0);
  if (current_page_->non_null_count == 0) return Status::OK;
  int len;
  // A negative result means that the buffer is too small, so the loop enlarges it and encodes the
  // same indices again.
  while ((len = dict_encoder_base_->WriteData(
              values_buffer_, static_cast<int>(std::min(values_buffer_len_, kMaxInt32)))) < 0) {
    if (values_buffer_len_ >= MemPool::MAX_CHUNK_SIZE) {
      return SizeTooLarge(name_, "a page of dictionary indices", 2 * values_buffer_len_);
    }
    // The written bytes do not matter: they are written again.
    GrowValuesBuffer(2 * values_buffer_len_);
  }
  // Cleared only after a successful write, because each retry above needs the indices. The
  // dictionary itself stays for the pages that follow.
  dict_encoder_base_->ClearIndices();
  current_page_->header.uncompressed_page_size = len;
  *bytes_added += len;
  return Status::OK;
}

// Finalizes the last page, then writes the dictionary page, if the column has one, and the data
// pages in order. Each page is its header followed by its body. The offsets handed back are
// absolute positions in the file.
Status HdfsParquetTableWriter::BaseColumnWriter::Flush(int64_t* file_pos,
                                                       int64_t* first_data_page,
                                                       int64_t* first_dictionary_page) {
  if (current_page_ == nullptr) {
    // No row in this row group.
    *first_data_page = *file_pos;
    *first_dictionary_page = -1;
    return Status::OK;
  }
  // The size estimate only decides when to start a new file, and at this point the row group is
  // already being written out.
  int64_t ignored = 0;
  RETURN_IF_ERROR(FinalizeCurrentPage(&ignored));
  *first_dictionary_page = -1;

  // This depends on the kind of column, not on how its pages were encoded: a column with only
  // NULLs still gets a dictionary page, with zero entries.
  if (dict_encoder_base_ != nullptr) {
    *first_dictionary_page = *file_pos;
    parquet::PageHeader header;
    header.type = parquet::PageType::DICTIONARY_PAGE;
    header.uncompressed_page_size = dict_encoder_base_->dict_encoded_size();
    parquet::DictionaryPageHeader dict_header;
    dict_header.num_values = dict_encoder_base_->num_entries();
    dict_header.encoding = parquet::Encoding::PLAIN_DICTIONARY;
    header.__set_dictionary_page_header(dict_header);
    MemPool* pool = parent_->file_pool_.get();
    uint8_t* body = pool->Allocate(header.uncompressed_page_size);
    dict_encoder_base_->WriteDict(body);
    if (compressor_ == nullptr) {
      header.compressed_page_size = header.uncompressed_page_size;
    } else {
      int32_t compressed_len;
      // The input pointer is passed by value, so body can be replaced by the compressed copy in
      // the same call. The uncompressed dictionary stays in file_pool_ until the pool is cleared.
      RETURN_IF_ERROR(Compress(body, header.uncompressed_page_size, &body, &compressed_len));
      header.compressed_page_size = compressed_len;
    }
    uint32_t header_len;
    RETURN_IF_ERROR(parent_->WriteThrift(header, &header_len));
    *file_pos += header_len;
    total_compressed_size_ += header_len;
    total_uncompressed_size_ += header_len;
    RETURN_IF_ERROR(parent_->Write(body, header.compressed_page_size));
    *file_pos += header.compressed_page_size;
    total_compressed_size_ += header.compressed_page_size;
    total_uncompressed_size_ += header.uncompressed_page_size;
  }

  *first_data_page = *file_pos;
  // Bounded by num_data_pages_ and not by the size of pages_, which may still hold entries of an
  // earlier, larger row group.
  for (int i = 0; i < num_data_pages_; ++i) {
    DataPage& page = pages_[i];
    DCHECK(page.finalized);
    if (page.header.data_page_header.num_values == 0) {
      // Only a page that was opened and never given a row.
      DCHECK_EQ(page.header.compressed_page_size, 0);
      DCHECK_EQ(i, num_data_pages_ - 1);
      continue;
    }
    uint32_t header_len;
    RETURN_IF_ERROR(parent_->WriteThrift(page.header, &header_len));
    *file_pos += header_len;
    RETURN_IF_ERROR(parent_->Write(page.data, page.header.compressed_page_size));
    *file_pos += page.header.compressed_page_size;
  }
  return Status::OK;
}

// Stores booleans PLAIN at one bit each, with no dictionary. The bit writer is built once over
// values_buffer_ and keeps that address, so a boolean column must never replace the buffer through
// GrowValuesBuffer.
class HdfsParquetTableWriter::BoolColumnWriter final : public BaseColumnWriter {
 public:
  BoolColumnWriter(HdfsParquetTableWriter* parent, Expr* expr, const std::string& name,
                   THdfsCompression::type codec)
    : BaseColumnWriter(parent, expr, name, codec) {
    DCHECK_EQ(expr->type().type, TYPE_BOOLEAN);
  }

  Status Init() override {
    RETURN_IF_ERROR(BaseColumnWriter::Init());
    bool_values_ = parent_->state_->obj_pool()->Add(
        new BitWriter(values_buffer_, static_cast<int>(values_buffer_len_)));
    return Status::OK;
  }

  Status AppendRow(TupleRow* row, int64_t* bytes_added) override {
    return AppendRowTo(this, row, bytes_added);
  }

 protected:
  friend class BaseColumnWriter;

  bool EncodeValue(void* value, int64_t* bytes_added, Status* status) {
    // When the buffer has no room this returns false and leaves the status OK, which AppendRowTo
    // takes as a full page.
    return bool_values_->PutValue(*reinterpret_cast<bool*>(value), 1);
  }

  // The bits are flushed and their length is recorded before the base class runs, because it
  // copies that many bytes out of the value buffer. 1001 booleans take 126 bytes, the last one
  // partly used. The writer may be cleared only after that copy.
  Status FinalizeCurrentPage(int64_t* bytes_added) override {
    DCHECK(current_page_ != nullptr);
    if (current_page_->finalized) return Status::OK;
    bool_values_->Flush();
    const int len = bool_values_->bytes_written();
    current_page_->header.uncompressed_page_size += len;
    *bytes_added += len;
    RETURN_IF_ERROR(BaseColumnWriter::FinalizeCurrentPage(bytes_added));
    bool_values_->Clear();
    return Status::OK;
  }

 private:
  BitWriter* bool_values_ = nullptr;
};

// Begins each row group with dictionary encoding and turns to PLAIN for the rest of it once the
// dictionary reaches MAX_DICTIONARY_ENTRIES or a page holds only NULLs. Pages already finalized
// keep their encoding, so one column chunk can contain both kinds.
template <typename T>
class HdfsParquetTableWriter::ColumnWriter final : public BaseColumnWriter {
 public:
  ColumnWriter(HdfsParquetTableWriter* parent, Expr* expr, const std::string& name,
               THdfsCompression::type codec)
    : BaseColumnWriter(parent, expr, name, codec) {
    DCHECK_NE(expr->type().type, TYPE_BOOLEAN);
    plain_value_size_ = ParquetPlainEncoder::ByteSize(expr->type());
    if (expr->type().type == TYPE_DECIMAL) {
      // The largest unscaled value of the precision. A precision of 5 gives 99999, so CheckValue
      // refuses 100000 and -100000 whatever the scale is.
      max_unscaled_ = decimal_internal::AllNines128(expr->type().precision);
    }
  }

  ~ColumnWriter() override {
    if (dict_encoder_ != nullptr) dict_encoder_->ClearIndices();
  }

  // The base class sets PLAIN, so the dictionary encoding has to be chosen after it. Each row
  // group needs a fresh encoder because its indices refer to the dictionary page written with that
  // same row group.
  void Reset() override {
    BaseColumnWriter::Reset();
    current_encoding_ = parquet::Encoding::PLAIN_DICTIONARY;
    if (dict_encoder_ != nullptr) dict_encoder_->ClearIndices();
    dict_encoder_.reset(new DictEncoder<T>(parent_->file_pool_.get(), plain_value_size_));
    dict_encoder_base_ = dict_encoder_.get();
  }

  Status AppendRow(TupleRow* row, int64_t* bytes_added) override {
    return AppendRowTo(this, row, bytes_added);
  }

 protected:
  friend class BaseColumnWriter;

  // In dictionary mode the value is added first and the limits are checked afterwards. A false
  // result can therefore leave its index in the old page, beyond the rows counted there, and the
  // value is encoded again on the next page.
  bool EncodeValue(void* value, int64_t* bytes_added, Status* status) {
    // Slots are not aligned to the value's type (16-byte decimals).
    alignas(T) uint8_t copy[sizeof(T)];
    memcpy(copy, value, sizeof(T));
    const T& v = *reinterpret_cast<const T*>(copy);
    if (!CheckValue(v, status)) return false;
    if (current_encoding_ == parquet::Encoding::PLAIN_DICTIONARY) {
      if constexpr (std::is_same<T, StringValue>::value) {
        // Checked before the value is added, since the dictionary page's size must fit its header.
        // The 4 is the length prefix of a plain string. The sum treats each string as new, without
        // looking up whether the dictionary already has it.
        const int64_t grown = static_cast<int64_t>(dict_encoder_->dict_encoded_size()) + 4 + v.len;
        if (grown > kMaxInt32) {
          *status = SizeTooLarge(name_, "a dictionary", grown);
          return false;
        }
      }
      *bytes_added += dict_encoder_->Put(v);
      if (dict_encoder_->num_entries() >= MAX_DICTIONARY_ENTRIES) {
        if (current_page_->header.data_page_header.num_values == 0) {
          // The value is the page's first row: the page turns PLAIN, with
          // the value as its first plain value, rather than ending with no
          // row of its own.
          dict_encoder_->ClearIndices();
          current_encoding_ = parquet::Encoding::PLAIN;
          return EncodePlain(v, bytes_added, status);
        }
        // The page ends as a dictionary page that holds this value's index
        // past its last counted value; the value goes on a new PLAIN page.
        *status = FinalizeCurrentPage(bytes_added);
        current_encoding_ = parquet::Encoding::PLAIN;
        return false;
      }
      // The size is estimated only at every 100th value: the counter passes 99 when it reaches
      // 100. A page can thus run somewhat past DATA_PAGE_SIZE, and WriteDictDataPage enlarges the
      // buffer if it has to.
      if (++values_since_dict_check_ > 99) {
        values_since_dict_check_ = 0;
        if (dict_encoder_->EstimatedDataEncodedSize() > DATA_PAGE_SIZE - 1) return false;
      }
      return true;
    }
    DCHECK_EQ(current_encoding_, parquet::Encoding::PLAIN);
    return EncodePlain(v, bytes_added, status);
  }

 private:
  // False, with the error in '*status', for a value the column cannot
  // store.
  bool CheckValue(const T& v, Status* status) {
    if constexpr (std::is_same<T, Decimal4Value>::value || std::is_same<T, Decimal8Value>::value ||
                  std::is_same<T, Decimal16Value>::value) {
      // In the value's own width (the largest value of its precision fits
      // it): a 128-bit absolute value and compare per value before.
      using Int = std::remove_const_t<std::remove_reference_t<decltype(v.value())>>;
      const Int max = static_cast<Int>(max_unscaled_);
      const Int x = v.value();
      if (__builtin_expect(x > max || x < -max, 0)) {
        std::ostringstream type;
        type << expr_->type();
        *status = Status("Cannot write column '" + name_ + "' to a Parquet file: a value has more "
                         "digits than its type " + type.str() + " holds");
        return false;
      }
    }
    return true;
  }

  // The bytes already in the page are also the offset to write at. A value that would pass
  // DATA_PAGE_SIZE is refused unless the page is empty. If the limit were 1000, a 300-byte value
  // arriving at 800 would go to a new page, and a 3000-byte value would fill a page alone, with
  // the next one refused.
  bool EncodePlain(const T& v, int64_t* bytes_added, Status* status) {
    int64_t encoded_len;
    if constexpr (std::is_same<T, StringValue>::value) {
      // A plain string is a 4-byte length followed by its characters, so "hello" takes 9 bytes.
      encoded_len = static_cast<int64_t>(sizeof(int32_t)) + v.len;
    } else {
      encoded_len = plain_value_size_;
    }
    const int64_t page_len = current_page_->header.uncompressed_page_size;
    if (page_len + encoded_len > DATA_PAGE_SIZE) {
      if (page_len > 0) return false;
      // Larger than any page: a page of its own, as large as it needs.
      if (encoded_len + 2 * RleEncoder::MinBufferSize(1) > kMaxInt32 ||
          encoded_len > MemPool::MAX_CHUNK_SIZE) {
        *status = SizeTooLarge(name_, "a value", encoded_len);
        return false;
      }
      // The buffer starts out at DATA_PAGE_SIZE, so only an oversized value needs this. It must
      // happen before the value is encoded, because it changes values_buffer_.
      GrowValuesBuffer(encoded_len);
    }
    const int written_len =
        ParquetPlainEncoder::Encode(values_buffer_ + page_len, plain_value_size_, v);
    DCHECK_EQ(encoded_len, written_len);
    current_page_->header.uncompressed_page_size += written_len;
    *bytes_added += written_len;
    return true;
  }

  std::unique_ptr<DictEncoder<T>> dict_encoder_;
  int32_t values_since_dict_check_ = 0;
  int32_t plain_value_size_;
  int128_t max_unscaled_ = 0;
};

// ---------------------------------------------------------------------------
// The table writer

HdfsParquetTableWriter::HdfsParquetTableWriter(HdfsTableSink* parent, RuntimeState* state,
                                               OutputPartition* output,
                                               const HdfsPartitionDescriptor* partition_desc,
                                               const HdfsTableDescriptor* table_desc,
                                               const std::vector<Expr*>& output_exprs)
  : HdfsTableWriter(parent, state, output, partition_desc, table_desc, output_exprs),
    serializer_(new ThriftSerializer(true, 1024)),
    column_pool_(new MemPool(parent->mem_tracker())),
    file_pool_(new MemPool(parent->mem_tracker())) {}

HdfsParquetTableWriter::~HdfsParquetTableWriter() {}

std::string HdfsParquetTableWriter::CreatedBy() {
  return std::string("orvex version ") + ORVEX_BUILD_VERSION + " (build " + ORVEX_BUILD_HASH + ")";
}

void HdfsParquetTableWriter::SetMaxPageValuesForTesting(int32_t n) {
  max_page_values_for_testing.store(n, std::memory_order_relaxed);
}

Status HdfsParquetTableWriter::CreateCompressor(THdfsCompression::type codec,
                                                std::unique_ptr<Codec>* out) {
  return Codec::CreateCompressor(nullptr, false, codec, out);
}

// Checks the options and column types, then creates one writer per non-partition column and the
// schema. What belongs to a single file is set up by InitNewFile instead.
Status HdfsParquetTableWriter::Init() {
  const int num_cols = table_desc_->num_cols() - table_desc_->num_clustering_cols();
  if (num_cols < 0 || static_cast<int>(output_exprs_.size()) < num_cols) {
    return Status("Cannot write a Parquet file: the table has " + std::to_string(num_cols) +
                  " non-partition columns but the insert gives " +
                  std::to_string(output_exprs_.size()) + " values per row");
  }
  const TQueryOptions& options = state_->query_options();
  if (options.__isset.parquet_file_size && options.parquet_file_size > MAX_FILE_SIZE) {
    return Status("Invalid value of the query option parquet_file_size: " +
                  std::to_string(options.parquet_file_size) + " bytes is larger than the largest "
                  "value allowed, " + std::to_string(MAX_FILE_SIZE) + " bytes (2047 MB)");
  }
  file_meta_.version = 1;
  file_meta_.__set_created_by(CreatedBy());
  codec_ = options.__isset.parquet_compression_codec ? options.parquet_compression_codec
                                                     : THdfsCompression::SNAPPY;
  if (codec_ != THdfsCompression::NONE && codec_ != THdfsCompression::GZIP &&
      codec_ != THdfsCompression::SNAPPY) {
    return Status("Invalid parquet compression codec: " + CodecName(codec_));
  }
  VLOG(2) << "Using compression codec: " << codec_;

  // Partition columns come first in the table's column list and are not stored in the file, while
  // output_exprs_ starts at the first stored column. With 5 columns, 2 of them partition columns,
  // expression 0 gets the name at index 2.
  const int first_col = table_desc_->num_clustering_cols();
  // The entries are null until the loop fills them. An early error return leaves some that way,
  // which is why Close tests each one.
  columns_.resize(num_cols);
  for (int i = 0; i < num_cols; ++i) {
    Expr* expr = output_exprs_[i];
    const ColumnType& type = expr->type();
    const std::string& name = table_desc_->col_names()[first_col + i];
    if (!HasColumnWriter(type)) {
      std::ostringstream text;
      text << type;
      return Status("Cannot write column '" + name + "' of type " + text.str() +
                    " to a Parquet file: Parquet tables cannot hold values of that type");
    }
    BaseColumnWriter* writer;
    switch (type.type) {
      case TYPE_BOOLEAN:
        writer = new BoolColumnWriter(this, expr, name, codec_);
        break;
      case TYPE_TINYINT:
        writer = new ColumnWriter<int8_t>(this, expr, name, codec_);
        break;
      case TYPE_SMALLINT:
        writer = new ColumnWriter<int16_t>(this, expr, name, codec_);
        break;
      case TYPE_INT:
        writer = new ColumnWriter<int32_t>(this, expr, name, codec_);
        break;
      case TYPE_BIGINT:
        writer = new ColumnWriter<int64_t>(this, expr, name, codec_);
        break;
      case TYPE_FLOAT:
        writer = new ColumnWriter<float>(this, expr, name, codec_);
        break;
      case TYPE_DOUBLE:
        writer = new ColumnWriter<double>(this, expr, name, codec_);
        break;
      case TYPE_TIMESTAMP:
        writer = new ColumnWriter<TimestampValue>(this, expr, name, codec_);
        break;
      case TYPE_STRING:
        writer = new ColumnWriter<StringValue>(this, expr, name, codec_);
        break;
      case TYPE_DECIMAL:
        switch (type.GetByteSize()) {
          case 4:
            writer = new ColumnWriter<Decimal4Value>(this, expr, name, codec_);
            break;
          case 8:
            writer = new ColumnWriter<Decimal8Value>(this, expr, name, codec_);
            break;
          default:
            writer = new ColumnWriter<Decimal16Value>(this, expr, name, codec_);
            break;
        }
        break;
      default:
        LOG(FATAL) << "no column writer for " << type;
        return Status::OK;
    }
    // Handed to the object pool before Init can fail, so an error return does not leak the writer.
    // The pointers in columns_ do not own anything.
    state_->obj_pool()->Add(writer);
    columns_[i] = writer;
    RETURN_IF_ERROR(writer->Init());
    // Creates the dictionary encoder of a non-boolean column, so no row may be appended before
    // this.
    writer->Reset();
  }
  return CreateSchema();
}

// Needs columns_ to be filled. Parquet stores the schema tree as a flat list: element 0 is the
// root, its child count says how many of the elements after it are columns, and column i sits at i
// + 1. Declaring each column OPTIONAL matches the one definition level written per row.
Status HdfsParquetTableWriter::CreateSchema() {
  const int num_cols = static_cast<int>(columns_.size());
  file_meta_.schema.resize(num_cols + 1);
  file_meta_.schema[0].name = "schema";
  file_meta_.schema[0].__set_num_children(num_cols);
  for (int i = 0; i < num_cols; ++i) {
    parquet::SchemaElement& element = file_meta_.schema[i + 1];
    const ColumnType& type = output_exprs_[i]->type();
    element.name = columns_[i]->name();
    element.__set_type(ParquetPhysicalType(type.type));
    element.__set_repetition_type(parquet::FieldRepetitionType::OPTIONAL);
    if (type.type == TYPE_DECIMAL) {
      element.__set_converted_type(parquet::ConvertedType::DECIMAL);
      element.__set_type_length(ParquetPlainEncoder::DecimalSize(type));
      element.__set_scale(type.scale);
      element.__set_precision(type.precision);
    }
  }
  return Status::OK;
}

// Rounds the requested size up to a multiple of HDFS_BLOCK_ALIGNMENT. If that were 1000, a request
// for 2001 would give 3000 and one for 2000 would stay. An option that is unset, zero or negative
// gives the default.
int64_t HdfsParquetTableWriter::default_block_size() const {
  const TQueryOptions& options = state_->query_options();
  if (options.__isset.parquet_file_size && options.parquet_file_size > 0) {
    const int64_t size = options.parquet_file_size;
    return (size + HDFS_BLOCK_ALIGNMENT - 1) / HDFS_BLOCK_ALIGNMENT * HDFS_BLOCK_ALIGNMENT;
  }
  return HDFS_BLOCK_SIZE;
}

// The previous row group must have been flushed, as the CHECK demands: clearing the pool gives up
// the page bodies that a pending flush would still read.
Status HdfsParquetTableWriter::InitNewFile() {
  CHECK(current_row_group_ == nullptr);
  file_pool_->Clear();
  RETURN_IF_ERROR(HdfsTableSink::GetFileBlockSize(output_, &file_size_limit_));
  if (file_size_limit_ < HDFS_MIN_FILE_SIZE) {
    return Status("Hdfs file size (" + std::to_string(file_size_limit_) + ") is too small.");
  }
  const int64_t num_cols = static_cast<int64_t>(columns_.size());
  // Each column keeps room for its last pages, and must still have a page's
  // worth of file to itself.
  if (file_size_limit_ <= num_cols * (PER_COLUMN_RESERVE + DATA_PAGE_SIZE)) {
    return Status("Hdfs file size (" + std::to_string(file_size_limit_) + ") is too small for " +
                  std::to_string(num_cols) + " columns: a Parquet file of this table needs more "
                  "than " + std::to_string(num_cols * (PER_COLUMN_RESERVE + DATA_PAGE_SIZE)) +
                  " bytes (raise parquet_file_size)");
  }
  // AppendRowBatch compares its estimate with this reduced limit, so the reserve is left for what
  // is written after the last row. With 10 columns and a reserve of 1000 bytes each, a limit of
  // 100000 would become 90000.
  file_size_limit_ -= num_cols * PER_COLUMN_RESERVE;
  file_pos_ = 0;
  file_row_count_ = 0;
  file_size_estimate_ = 0;
  file_meta_.row_groups.clear();
  // No row group is open here, so this only prepares metadata and writes nothing. The file header
  // below is still the first thing in the file.
  RETURN_IF_ERROR(AddRowGroup());
  return WriteFileHeader();
}

// These four bytes also keep every page offset above zero, which a CHECK in FlushCurrentRowGroup
// relies on.
Status HdfsParquetTableWriter::WriteFileHeader() {
  DCHECK_EQ(file_pos_, 0);
  RETURN_IF_ERROR(Write("PAR1", 4));
  file_pos_ += 4;
  file_size_estimate_ += 4;
  return Status::OK;
}

Status HdfsParquetTableWriter::AddRowGroup() {
  // current_row_group_ points into the vector that grows below, so the old row group has to be
  // finished before the pointer could go stale.
  if (current_row_group_ != nullptr) RETURN_IF_ERROR(FlushCurrentRowGroup());
  file_meta_.row_groups.emplace_back();
  current_row_group_ = &file_meta_.row_groups.back();
  current_row_group_->columns.resize(columns_.size());
  current_row_group_->num_rows = 0;
  current_row_group_->total_byte_size = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    parquet::ColumnMetaData meta;
    meta.type = ParquetPhysicalType(output_exprs_[i]->type().type);
    meta.encodings = {parquet::Encoding::RLE, parquet::Encoding::PLAIN_DICTIONARY,
                      parquet::Encoding::PLAIN};
    meta.path_in_schema = {columns_[i]->name()};
    meta.codec = columns_[i]->codec();
    current_row_group_->columns[i].__set_meta_data(meta);
  }
  return Status::OK;
}

// Can stop in the middle of a batch. When the file is full it sets '*new_file' and keeps
// next_row_; the caller then finishes the file, starts another and passes the same batch again. If
// row 299 of 1024 passes the limit, the next call goes on at row 300. Only a completed batch sets
// next_row_ back to zero.
Status HdfsParquetTableWriter::AppendRowBatch(RowBatch* batch,
                                              const std::vector<int32_t>& row_group_indices,
                                              bool* new_file) {
  ScopedTimer<MonotonicStopWatch> timer(parent_->encode_timer());
  *new_file = false;
  // An empty index list stands for the whole batch, so it cannot be used to say that no row is
  // selected.
  const bool all_rows = row_group_indices.empty();
  const int num_rows = all_rows ? batch->num_rows() : static_cast<int>(row_group_indices.size());
  const size_t num_cols = columns_.size();
  while (next_row_ < num_rows) {
    TupleRow* row = batch->GetRow(all_rows ? next_row_ : row_group_indices[next_row_]);
    int64_t bytes_added = 0;
    for (size_t i = 0; i < num_cols; ++i) {
      RETURN_IF_ERROR(columns_[i]->AppendRow(row, &bytes_added));
    }
    file_size_estimate_ += bytes_added;
    ++next_row_;
    ++file_row_count_;
    ++output_->num_rows;
    // Tested between rows and not between columns, so that all columns of a file end with the same
    // number of values.
    if (file_size_estimate_ > file_size_limit_) {
      *new_file = true;
      return Status::OK;
    }
  }
  next_row_ = 0;
  return Status::OK;
}

// Does not move file_pos_; callers that track the position add '*len' themselves.
template <typename T>
Status HdfsParquetTableWriter::WriteThrift(const T& msg, uint32_t* len) {
  uint8_t* buffer;
  RETURN_IF_ERROR(serializer_->Serialize(msg, len, &buffer));
  return Write(buffer, *len);
}

// Writes the columns one after another, each followed by its own chunk metadata. The metadata can
// be filled in only after the column's Flush, which yields the offsets and completes the totals.
Status HdfsParquetTableWriter::FlushCurrentRowGroup() {
  if (current_row_group_ == nullptr) return Status::OK;
  for (size_t i = 0; i < columns_.size(); ++i) {
    BaseColumnWriter* column = columns_[i];
    int64_t data_page_offset;
    int64_t dictionary_page_offset;
    RETURN_IF_ERROR(column->Flush(&file_pos_, &data_page_offset, &dictionary_page_offset));
    CHECK_GT(data_page_offset, 0);
    parquet::ColumnChunk& chunk = current_row_group_->columns[i];
    parquet::ColumnMetaData& meta = chunk.meta_data;
    meta.data_page_offset = data_page_offset;
    // The setter also marks the optional field as present. With -1 it stays unset, so readers are
    // told of no dictionary page.
    if (dictionary_page_offset >= 0) meta.__set_dictionary_page_offset(dictionary_page_offset);
    meta.num_values = column->num_values();
    meta.total_uncompressed_size = column->total_uncompressed_size();
    meta.total_compressed_size = column->total_compressed_size();
    current_row_group_->total_byte_size += meta.total_compressed_size;
    current_row_group_->num_rows = column->num_values();
    // Flush has moved file_pos_ past the column's pages, so this is the position at which the
    // chunk metadata is written next.
    chunk.file_offset = file_pos_;
    parquet_insert_stats_.per_column_size[column->name()] += meta.total_compressed_size;
    CHECK_EQ(current_row_group_->columns[0].meta_data.num_values, column->num_values());
    uint32_t len;
    RETURN_IF_ERROR(WriteThrift(chunk, &len));
    file_pos_ += len;
    // Clears the counters, so it has to wait until the metadata above has taken them.
    column->Reset();
  }
  // Makes another call a no-op and lets InitNewFile pass its CHECK.
  current_row_group_ = nullptr;
  return Status::OK;
}

// Readers find the metadata from the end of the file: the last 8 bytes are its length and the
// magic, so 500 bytes of metadata make a footer of 508. Parquet fixes the length at four bytes, so
// 'len' has to stay a 32-bit type.
Status HdfsParquetTableWriter::WriteFileFooter() {
  uint32_t len;
  RETURN_IF_ERROR(WriteThrift(file_meta_, &len));
  RETURN_IF_ERROR(Write(len));
  return Write("PAR1", 4);
}

// The row group must be flushed before the footer is written, because flushing fills in the
// offsets, sizes and row counts that the footer stores.
Status HdfsParquetTableWriter::Finalize() {
  ScopedTimer<MonotonicStopWatch> timer(parent_->hdfs_write_timer());
  file_meta_.num_rows = file_row_count_;
  RETURN_IF_ERROR(FlushCurrentRowGroup());
  RETURN_IF_ERROR(WriteFileFooter());
  stats_.__set_parquet_stats(parquet_insert_stats_);
  parent_->rows_inserted_counter()->Update(file_row_count_);
  return Status::OK;
}

// The column writers belong to the object pool and outlive this call, but their buffers do not, so
// no row may be appended afterwards. Clearing a vector keeps its capacity, hence the request to
// shrink it.
void HdfsParquetTableWriter::Close() {
  for (BaseColumnWriter* column : columns_) {
    if (column != nullptr) column->Close();
  }
  column_pool_->FreeAll();
  file_pool_->FreeAll();
  compress_buffer_.clear();
  compress_buffer_.shrink_to_fit();
}

}  // namespace orvex
