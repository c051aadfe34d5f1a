// Copyright (c) the Orvex developers.

#include "runtime/row-batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "generated/Results_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/mem-tracker.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/codec.h"
#include "util/streaming-writer.h"

using strings::Substitute;

namespace orvex {

namespace {

// Offsets in the message are 32-bit, and so is the length a codec call
// takes; a pool allocation, rounded up to 8 bytes, must stay within the
// largest chunk.
const int64_t kMaxTupleDataSize = MemPool::MAX_CHUNK_SIZE;
// Where a rebuilt tuple must start: its widest slots are 8 bytes.
const int64_t kTupleAlignment = 8;

Status Malformed(const std::string& detail) {
  return Status("Malformed row batch: " + detail);
}

}  // namespace

RowBatch::RowBatch(const RowDescriptor& row_desc, int capacity, int num_tuples_per_row,
                   MemTracker* mem_tracker)
  : mem_tracker_(mem_tracker),
    has_in_flight_row_(false),
    num_rows_(0),
    capacity_(capacity),
    num_tuples_per_row_(num_tuples_per_row),
    row_desc_(row_desc),
    tuple_ptrs_(nullptr),
    tuple_ptrs_size_(static_cast<int64_t>(capacity) * num_tuples_per_row * sizeof(Tuple*)),
    auxiliary_mem_usage_(0),
    tuple_data_pool_(new MemPool(mem_tracker)) {
  DCHECK(mem_tracker_ != nullptr);
  // Zeroed, so that a row nobody has filled reads as null tuples.
  tuple_ptrs_ = static_cast<Tuple**>(calloc(static_cast<size_t>(tuple_ptrs_size_) + 1, 1));
  CHECK(tuple_ptrs_ != nullptr) << "out of memory for " << tuple_ptrs_size_ << " bytes";
  mem_tracker_->Consume(tuple_ptrs_size_);
}

RowBatch::RowBatch(const RowDescriptor& row_desc, int capacity, MemTracker* mem_tracker)
  : RowBatch(row_desc, capacity, static_cast<int>(row_desc.tuple_descriptors().size()),
             mem_tracker) {
  DCHECK_GT(capacity, 0);
}

RowBatch::~RowBatch() {
  tuple_data_pool_->FreeAll();
  ReturnIoBuffers();
  mem_tracker_->Release(tuple_ptrs_size_);
  free(tuple_ptrs_);
}

void RowBatch::ReturnIoBuffers() {
  for (DiskIoMgr::BufferDescriptor* buffer : io_buffers_) buffer->Return();
  io_buffers_.clear();
}

void RowBatch::AddIoBuffer(DiskIoMgr::BufferDescriptor* buffer) {
  DCHECK(buffer != nullptr);
  io_buffers_.push_back(buffer);
  auxiliary_mem_usage_ += buffer->buffer_len();
  buffer->SetMemTracker(mem_tracker_);
}

void RowBatch::TransferResourceOwnership(RowBatch* dest) {
  dest->auxiliary_mem_usage_ += tuple_data_pool_->total_allocated_bytes();
  dest->tuple_data_pool_->AcquireData(tuple_data_pool_.get(), false);
  for (DiskIoMgr::BufferDescriptor* buffer : io_buffers_) dest->AddIoBuffer(buffer);
  io_buffers_.clear();
  auxiliary_mem_usage_ = 0;
  Reset();
}

void RowBatch::AcquireState(RowBatch* src) {
  DCHECK(row_desc_.Equals(src->row_desc_));
  DCHECK_EQ(num_tuples_per_row_, src->num_tuples_per_row_);
  DCHECK_EQ(tuple_ptrs_size_, src->tuple_ptrs_size_);
  DCHECK_EQ(capacity_, src->capacity_);
  DCHECK_EQ(auxiliary_mem_usage_, 0);
  DCHECK(!has_in_flight_row_);
  DCHECK_EQ(num_rows_, 0);

  for (DiskIoMgr::BufferDescriptor* buffer : src->io_buffers_) AddIoBuffer(buffer);
  src->io_buffers_.clear();
  src->auxiliary_mem_usage_ = 0;

  has_in_flight_row_ = src->has_in_flight_row_;
  num_rows_ = src->num_rows_;
  capacity_ = src->capacity_;
  std::swap(tuple_ptrs_, src->tuple_ptrs_);

  auxiliary_mem_usage_ += src->tuple_data_pool_->total_allocated_bytes();
  tuple_data_pool_->AcquireData(src->tuple_data_pool_.get(), false);
}

void RowBatch::Reset() {
  DCHECK(tuple_data_pool_.get() != nullptr);
  num_rows_ = 0;
  has_in_flight_row_ = false;
  tuple_data_pool_->FreeAll();
  tuple_data_pool_.reset(new MemPool(mem_tracker_));
  ReturnIoBuffers();
  auxiliary_mem_usage_ = 0;
}

int64_t RowBatch::TotalByteSize() {
  int64_t result = 0;
  const std::vector<TupleDescriptor*>& descs = row_desc_.tuple_descriptors();
  Tuple** row = tuple_ptrs_;
  for (int i = 0; i < num_rows_; ++i, row += num_tuples_per_row_) {
    for (int j = 0; j < num_tuples_per_row_; ++j) {
      if (row[j] != nullptr) result += row[j]->TotalByteSize(*descs[j]);
    }
  }
  return result;
}

int64_t RowBatch::GetBatchSize(const TRowBatch& batch) {
  return static_cast<int64_t>(batch.tuple_data.size()) +
         static_cast<int64_t>(batch.row_tuples.size()) * sizeof(int32_t) +
         static_cast<int64_t>(batch.tuple_offsets.size()) * sizeof(int32_t);
}

uint8_t* SerializeBuffer::Reserve(int64_t size) {
  if (size <= capacity_ && data_ != nullptr) return data_.get();
  // A quarter more than asked: batches of slowly growing size would
  // otherwise reallocate on every call. The old bytes are not kept. Never
  // null, even for no bytes.
  const int64_t capacity = std::max({size, capacity_ + capacity_ / 4, int64_t{1}});
  data_.reset();
  // Default-initialised: not zero-filled.
  data_.reset(new uint8_t[capacity]);
  capacity_ = capacity;
  return data_.get();
}

Status RowBatch::Serialize(TRowBatch* output_batch, int64_t* uncompressed_size) {
  int64_t size = 0;
  RETURN_IF_ERROR(SerializeUncompressed(output_batch, &serialize_data_, &size));
  SetTupleData(serialize_data_.data(), size, &compression_scratch_, output_batch);
  if (uncompressed_size != nullptr) {
    *uncompressed_size =
        GetBatchSize(*output_batch) + size - static_cast<int64_t>(output_batch->tuple_data.size());
  }
  return Status::OK;
}

Status RowBatch::SerializeUncompressed(TRowBatch* output_batch, SerializeBuffer* data,
                                       int64_t* data_size, bool for_another_thread) {
  output_batch->row_tuples.clear();
  output_batch->tuple_offsets.clear();
  output_batch->tuple_data.clear();
  output_batch->__set_compression_type(THdfsCompression::NONE);
  output_batch->__set_num_rows(num_rows_);
  row_desc_.ToThrift(&output_batch->row_tuples);
  output_batch->__isset.tuple_offsets = true;
  output_batch->__isset.tuple_data = true;
  *data_size = 0;

  int64_t size = TotalByteSize();
  if (size > kMaxTupleDataSize) {
    output_batch->__set_uncompressed_size(0);
    return Status(Substitute(
        "Row batch of $0 rows holds $1 bytes of tuple data; a serialised batch holds at most $2",
        num_rows_, size, kMaxTupleDataSize));
  }
  output_batch->__set_uncompressed_size(static_cast<int32_t>(size));
  output_batch->tuple_offsets.resize(static_cast<size_t>(num_rows_) * num_tuples_per_row_);

  const std::vector<TupleDescriptor*>& descs = row_desc_.tuple_descriptors();
  // Every byte of the data is written below: each tuple's bytes, then its
  // strings' characters, back to back.
  char* cursor = reinterpret_cast<char*>(data->Reserve(size));
  std::unique_ptr<StreamingWriter> writer;
  std::vector<uint8_t> scratch;
  if (for_another_thread) {
    writer.reset(new StreamingWriter(reinterpret_cast<uint8_t*>(cursor)));
    int max_tuple = 0;
    for (const TupleDescriptor* desc : descs) max_tuple = std::max(max_tuple, desc->byte_size());
    scratch.resize(max_tuple);
  }
  int32_t* tuple_offset = output_batch->tuple_offsets.data();
  int64_t offset = 0;
  Tuple** row = tuple_ptrs_;
  for (int i = 0; i < num_rows_; ++i, row += num_tuples_per_row_) {
    for (int j = 0; j < num_tuples_per_row_; ++j) {
      Tuple* tuple = row[j];
      if (tuple == nullptr) {
        *tuple_offset++ = -1;
        continue;
      }
      *tuple_offset++ = static_cast<int32_t>(offset);
      if (writer != nullptr) {
        tuple->DeepCopy(*descs[j], writer.get(), &offset, scratch.data());
      } else {
        tuple->DeepCopy(*descs[j], &cursor, &offset, true);
      }
      DCHECK_LE(offset, size);
    }
  }
  if (writer != nullptr) writer->Finish();
  DCHECK_EQ(offset, size);
  *data_size = size;
  return Status::OK;
}

void RowBatch::SetTupleData(const uint8_t* data, int64_t size, SerializeBuffer* scratch,
                            TRowBatch* output_batch) {
  output_batch->__set_compression_type(THdfsCompression::NONE);
  if (size == 0) {
    output_batch->tuple_data.clear();
    return;
  }
  std::unique_ptr<Codec> compressor;
  Status status = Codec::CreateCompressor(nullptr, false, THdfsCompression::SNAPPY, &compressor);
  DCHECK(status.ok()) << status.GetErrorMsg();
  // Beyond about 1.8 GB the bound no longer fits the codec's int; such
  // data goes uncompressed.
  int max_length = compressor->MaxOutputLen(static_cast<int>(size));
  int compressed_length = max_length;
  if (max_length > 0) {
    uint8_t* output = scratch->Reserve(max_length);
    if (!compressor->ProcessBlock(true, static_cast<int>(size), data, &compressed_length,
                                  &output).ok()) {
      compressed_length = max_length;
    }
    if (compressed_length < size) {
      output_batch->tuple_data.assign(reinterpret_cast<const char*>(output), compressed_length);
      output_batch->__set_compression_type(THdfsCompression::SNAPPY);
    }
  }
  VLOG(3) << "uncompressed size: " << size << ", compressed size: " << compressed_length;
  if (output_batch->compression_type == THdfsCompression::NONE) {
    output_batch->tuple_data.assign(reinterpret_cast<const char*>(data), size);
  }
}

Status RowBatch::FromThrift(const RowDescriptor& row_desc, const TRowBatch& input,
                            MemTracker* mem_tracker, std::unique_ptr<RowBatch>* batch) {
  batch->reset();
  const std::vector<TupleDescriptor*>& descs = row_desc.tuple_descriptors();
  if (input.num_rows < 0) return Malformed(Substitute("$0 rows", input.num_rows));
  if (input.row_tuples.size() != descs.size()) {
    return Malformed(Substitute("$0 tuples per row, expected $1", input.row_tuples.size(),
                                descs.size()));
  }
  for (size_t i = 0; i < descs.size(); ++i) {
    if (input.row_tuples[i] != descs[i]->id()) {
      return Malformed(Substitute("tuple $0 of the row has id $1, expected $2", i,
                                  input.row_tuples[i], descs[i]->id()));
    }
  }
  int64_t num_offsets = static_cast<int64_t>(input.num_rows) * descs.size();
  if (static_cast<int64_t>(input.tuple_offsets.size()) != num_offsets) {
    return Malformed(Substitute("$0 tuple offsets for $1 rows of $2 tuples",
                                input.tuple_offsets.size(), input.num_rows, descs.size()));
  }
  // The offsets are in the message, 4 bytes each at least on the wire, so
  // the row array is bounded by the message's size.
  std::unique_ptr<RowBatch> result(
      new RowBatch(row_desc, input.num_rows, static_cast<int>(descs.size()), mem_tracker));
  RETURN_IF_ERROR(result->Deserialize(input));
  *batch = std::move(result);
  return Status::OK;
}

Status RowBatch::ReadTupleData(const TRowBatch& input, uint8_t** data, int64_t* data_len) {
  const int64_t input_len = static_cast<int64_t>(input.tuple_data.size());
  if (input_len > kMaxTupleDataSize) return Malformed(Substitute("$0 bytes of data", input_len));
  const uint8_t* input_data = reinterpret_cast<const uint8_t*>(input.tuple_data.data());

  if (input.compression_type == THdfsCompression::NONE) {
    *data_len = input_len;
    *data = tuple_data_pool_->Allocate(static_cast<int>(input_len));
    if (input_len > 0) memcpy(*data, input_data, input_len);
    return Status::OK;
  }
  // Only the sender's own compression is accepted: each other codec would
  // have to be trusted with a buffer of the stated size.
  if (input.compression_type != THdfsCompression::SNAPPY) {
    return Malformed(Substitute("compression type $0", static_cast<int>(input.compression_type)));
  }
  if (input.uncompressed_size < 0 || input.uncompressed_size > kMaxTupleDataSize) {
    return Malformed(Substitute("uncompressed size $0", input.uncompressed_size));
  }
  std::unique_ptr<Codec> decompressor;
  Status status =
      Codec::CreateDecompressor(nullptr, false, THdfsCompression::SNAPPY, &decompressor);
  DCHECK(status.ok()) << status.GetErrorMsg();
  // The block states its length; it must be one the block can produce and
  // the one the message states, and nothing is allocated before that is
  // known.
  int stated = decompressor->MaxOutputLen(static_cast<int>(input_len), input_data);
  if (stated < 0) {
    return Malformed(Substitute("invalid Snappy block of $0 bytes (uncompressed size $1)",
                                input_len, input.uncompressed_size));
  }
  if (stated != input.uncompressed_size) {
    return Malformed(Substitute("Snappy block of $0 bytes, uncompressed size $1", stated,
                                input.uncompressed_size));
  }
  *data_len = stated;
  *data = tuple_data_pool_->Allocate(stated);
  uint8_t empty;
  uint8_t* output = stated > 0 ? *data : &empty;
  int output_len = stated;
  status = decompressor->ProcessBlock(true, static_cast<int>(input_len), input_data, &output_len,
                                      &output);
  decompressor->Close();
  if (!status.ok()) return Malformed("RowBatch decompression failed: " + status.GetErrorMsg());
  if (output_len != stated) {
    return Malformed(Substitute("Snappy block of $0 bytes decompressed to $1", stated,
                                output_len));
  }
  return Status::OK;
}

Status RowBatch::Deserialize(const TRowBatch& input) {
  uint8_t* data;
  int64_t data_len;
  RETURN_IF_ERROR(ReadTupleData(input, &data, &data_len));
  // The data is the pool's first and only allocation, so offset k is byte k.
  DCHECK_EQ(tuple_data_pool_->total_allocated_bytes(), (data_len + 7) / 8 * 8);

  // Each tuple must lie within the data, and after the previous one: the
  // sender lays them out in order without sharing, and two tuples that
  // overlapped would have their string fields rewritten twice below.
  const std::vector<TupleDescriptor*>& descs = row_desc_.tuple_descriptors();
  int64_t tuples_end = 0;
  for (int i = 0; i < capacity_; ++i) {
    for (int j = 0; j < num_tuples_per_row_; ++j) {
      int64_t idx = static_cast<int64_t>(i) * num_tuples_per_row_ + j;
      int32_t offset = input.tuple_offsets[idx];
      const TupleDescriptor& desc = *descs[j];
      if (offset == -1) {
        // Readers follow a tuple that cannot be null without checking it;
        // only an empty tuple (no bytes) is null wherever it stands.
        if (!row_desc_.TupleIsNullable(j) && desc.byte_size() > 0) {
          num_rows_ = 0;
          return Malformed(Substitute("null tuple $0 of row $1, which cannot be null", j, i));
        }
        tuple_ptrs_[idx] = nullptr;
        continue;
      }
      if (offset < tuples_end || offset + static_cast<int64_t>(desc.byte_size()) > data_len) {
        num_rows_ = 0;
        return Malformed(Substitute("tuple $0 of row $1 at offset $2 of $3 bytes", j, i, offset,
                                    data_len));
      }
      tuples_end = offset + static_cast<int64_t>(desc.byte_size());
      Tuple* tuple = reinterpret_cast<Tuple*>(data + offset);
      // The format packs each tuple right after the previous tuple's
      // strings, so a tuple lands at any byte; its 8-byte slots (string
      // pointers, BIGINT, DOUBLE) must not be read there. Such a tuple's
      // fixed bytes move to memory of their own from the same pool (its
      // strings stay where they are).
      if (offset % kTupleAlignment != 0 && desc.byte_size() > 0) {
        uint8_t* aligned = tuple_data_pool_->Allocate(desc.byte_size());
        memcpy(aligned, tuple, desc.byte_size());
        tuple = reinterpret_cast<Tuple*>(aligned);
      }
      tuple_ptrs_[idx] = tuple;
      // Each string's offset (a 64-bit integer in the pointer field) becomes
      // the address of its characters.
      for (const SlotDescriptor* slot : desc.string_slots()) {
        DCHECK_EQ(slot->type().type, TYPE_STRING);
        if (tuple->IsNull(slot->null_indicator_offset())) continue;
        StringValue value = tuple->GetSlotValue<StringValue>(slot->tuple_offset());
        int64_t string_offset = reinterpret_cast<int64_t>(value.ptr);
        // Compared against what is left after the offset: the sum of an
        // offset near the 64-bit maximum and a length would overflow.
        if (value.len < 0 || string_offset < 0 || string_offset > data_len ||
            value.len > data_len - string_offset) {
          num_rows_ = 0;
          return Malformed(Substitute(
              "string of $0 bytes at offset $1 of $2 bytes (tuple $3 of row $4)", value.len,
              string_offset, data_len, j, i));
        }
        // Only the pointer field is written: the rest of the slot stays as
        // it came.
        StoreSlot(tuple->GetSlot(slot->tuple_offset()), data + string_offset);
      }
    }
  }
  num_rows_ = capacity_;
  return Status::OK;
}

}  // namespace orvex
