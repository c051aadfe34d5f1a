// Copyright (c) the Orvex developers.

#include "exec/parquet-fuzz.h"

#include <cstring>
#include <memory>

#include <glog/logging.h>

#include "generated/parquet_types.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-util.h"
#include "runtime/mem-tracker.h"
#include "util/bit-stream-utils.h"
#include "util/cpu-info.h"
#include "util/dict-encoding.h"
#include "util/rle-encoding.h"

namespace orvex {

namespace {

// A heap copy of exactly the bytes.
class Exact {
 public:
  // The block is as long as the input, so a sanitizer can notice a read just past the end. An
  // empty input gets one byte of storage while size() stays 0, and memcpy is skipped because its
  // pointers have to be valid even for a length of 0. The object owns the bytes and has to outlive
  // every decoder that reads them.
  Exact(const uint8_t* data, size_t size) : size_(static_cast<int>(size)) {
    bytes_.reset(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) memcpy(bytes_.get(), data, size);
  }
  const uint8_t* data() const { return bytes_.get(); }
  int size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  int size_;
};

// Values read per input at most: the streams are short, but a run header
// can announce 2^30 values of width 0.
const int kMaxValues = 1 << 16;

// Reads until the decoder refuses or the limit is reached, and looks at none of the values: the
// aim is to walk the decoder over the bytes. T has to hold bit_width bits, so FuzzRleDecoder pairs
// uint8_t with at most 8 and int32_t with at most 32.
template <typename T>
void DecodeStream(const Exact& stream, int bit_width) {
  RleDecoder decoder(stream.data(), stream.size(), bit_width);
  T v;
  for (int i = 0; i < kMaxValues && decoder.Get(&v); ++i) {
  }
}

// Takes page as the dictionary and section as the encoded indices. A refused page must leave no
// entries behind, and an accepted one cannot have more entries than bytes.
template <typename T>
void FuzzDict(const Exact& page, const Exact& section, int fixed_len_size) {
  Status status;
  DictDecoder<T> decoder(page.data(), page.size(), fixed_len_size, &status);
  if (!status.ok()) {
    CHECK_EQ(decoder.num_entries(), 0);
    return;
  }
  // Every entry takes at least one byte (four for all but decimals).
  CHECK_LE(decoder.num_entries(), page.size());
  // SetData and the check on its first byte need at least one byte.
  if (section.size() == 0) return;
  if (!decoder.SetData(section.data(), section.size()).ok()) {
    // The first byte is the bit width of the indices. With empty sections ruled out, a width above
    // 32 is the only accepted reason for a refusal.
    CHECK_GT(section.data()[0], 32);
    return;
  }
  T v;
  for (int i = 0; i < kMaxValues && decoder.GetValue(&v); ++i) {
  }
}

// String entries point into the page, wholly.
template <>
void FuzzDict<StringValue>(const Exact& page, const Exact& section, int fixed_len_size) {
  Status status;
  DictDecoder<StringValue> decoder(page.data(), page.size(), fixed_len_size, &status);
  if (!status.ok() || section.size() == 0) return;
  if (!decoder.SetData(section.data(), section.size()).ok()) return;
  StringValue v;
  const char* begin = reinterpret_cast<const char*>(page.data());
  for (int i = 0; i < kMaxValues && decoder.GetValue(&v); ++i) {
    // Comes first because a negative length would move ptr + len backwards and could let the range
    // check pass.
    CHECK_GE(v.len, 0);
    // The upper bound is inclusive, so an empty string may sit right at the end of the page.
    CHECK(v.ptr >= begin && v.ptr + v.len <= begin + page.size());
  }
}

// Encodes values for the seeds. Each has to fit in bit_width bits, and the buffer is larger than
// MaxBufferSize because mixed runs can exceed that figure.
std::string Encoded(int bit_width, const std::vector<uint64_t>& values) {
  std::vector<uint8_t> buffer(
      2 * RleEncoder::MaxBufferSize(bit_width, static_cast<int>(values.size())) + 64);
  RleEncoder encoder(buffer.data(), static_cast<int>(buffer.size()), bit_width);
  for (uint64_t v : values) CHECK(encoder.Put(v));
  // Flush is evaluated before the string constructor copies anything, so the last run is already
  // in the buffer.
  return std::string(reinterpret_cast<char*>(buffer.data()), encoder.Flush());
}

}  // namespace

// The first byte is control and the rest is the stream. Its top bit picks the output type and its
// low seven bits the width: 0x88 reads 8-bit values into uint8_t, and 0x11 reads 17-bit values
// into int32_t.
int FuzzRleDecoder(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool narrow = (data[0] & 0x80) != 0;
  Exact stream(data + 1, size - 1);
  if (narrow) {
    DecodeStream<uint8_t>(stream, (data[0] & 0x7F) % 9);
  } else {
    DecodeStream<int32_t>(stream, (data[0] & 0x7F) % 33);
  }
  return 0;
}

// Up to eight leading bytes form a small program, and the others are the data it reads. The
// program is repeated for 64 rounds, so at most 512 operations run on one reader, many of them
// possibly after the data has ended.
int FuzzBitReader(const uint8_t* data, size_t size) {
  const size_t program_len = size < 8 ? size : 8;
  Exact bytes(data + program_len, size - program_len);
  BitReader reader(bytes.data(), bytes.size());
  for (int round = 0; round < 64; ++round) {
    for (size_t p = 0; p < program_len; ++p) {
      const uint8_t op = data[p];
      const int before = reader.bytes_consumed();
      // The top two bits choose the operation and the whole byte gives the width: 0x5A is 90, so
      // it falls in case 1 and asks for 90 % 33 = 24 bits.
      switch (op >> 6) {
        case 0:
        case 1: {
          int32_t v = 0;
          const int num_bits = op % 33;
          if (reader.GetValue(num_bits, &v)) {
            // Width 32 is tested apart, since shifting a 32-bit value by 32 is undefined. The cast
            // to unsigned makes the shift fill with zeros, so any bit above the width shows.
            CHECK(num_bits == 32 || (static_cast<uint32_t>(v) >> num_bits) == 0);
          } else {
            // A failed read must not move the reader.
            CHECK_EQ(before, reader.bytes_consumed());
          }
          break;
        }
        case 2: {
          int32_t v = 0;
          // Asks for 0 to 4 bytes, which is as much as an int32_t holds.
          if (!reader.GetAligned(op % 5, &v)) CHECK_EQ(before, reader.bytes_consumed());
          break;
        }
        default: {
          int32_t v;
          reader.GetVlqInt(&v);
          // Success is not looked at. Either way, a long chain of continuation bytes must not
          // consume more than this bound.
          CHECK_LE(reader.bytes_consumed() - before, BitWriter::MAX_VLQ_BYTE_LEN + 1);
          break;
        }
      }
      CHECK_LE(reader.bytes_consumed(), bytes.size());
    }
    if (program_len == 0) break;
  }
  return 0;
}

int FuzzDictDecoder(const uint8_t* data, size_t size) {
  // A function-local static runs the initialisation once, before the first dictionary is decoded,
  // however often the fuzzer calls in.
  static const bool init = (CpuInfo::Init(), true);
  (void)init;
  // The header is four bytes: the type, the fixed length and two bytes for the page length.
  if (size < 4) return 0;
  const int type = data[0] % 11;
  // Read as signed, so that 0xFF becomes -1, the value the seeds use when no fixed length applies.
  const int fixed_len_size = static_cast<int8_t>(data[1]);
  const size_t rest = size - 4;
  // Taking the remainder by rest + 1 keeps the page between empty and everything that is left, and
  // never divides by zero. With rest 10 and bytes 1 and 2, 258 % 11 gives a page of 5 bytes and a
  // section of 5.
  const size_t page_len = (static_cast<size_t>(data[2]) << 8 | data[3]) % (rest + 1);
  // Two separate copies, so that reading past the page does not land unnoticed in the section.
  Exact page(data + 4, page_len);
  Exact section(data + 4 + page_len, rest - page_len);
  // DictFuzzSeeds writes these numbers into its seeds, so renumbering a case means changing them
  // there too.
  switch (type) {
    case 0: FuzzDict<int8_t>(page, section, fixed_len_size); break;
    case 1: FuzzDict<int16_t>(page, section, fixed_len_size); break;
    case 2: FuzzDict<int32_t>(page, section, fixed_len_size); break;
    case 3: FuzzDict<int64_t>(page, section, fixed_len_size); break;
    case 4: FuzzDict<float>(page, section, fixed_len_size); break;
    case 5: FuzzDict<double>(page, section, fixed_len_size); break;
    case 6: FuzzDict<TimestampValue>(page, section, fixed_len_size); break;
    case 7: FuzzDict<StringValue>(page, section, fixed_len_size); break;
    case 8: FuzzDict<Decimal4Value>(page, section, fixed_len_size); break;
    case 9: FuzzDict<Decimal8Value>(page, section, fixed_len_size); break;
    default: FuzzDict<Decimal16Value>(page, section, fixed_len_size); break;
  }
  return 0;
}

// The parity of the first byte picks the structure, and the rest is its compact Thrift form.
int FuzzParquetMetadata(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Exact bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    ReadAndRoundTrip<parquet::FileMetaData>(bytes.data(), bytes.size(), /*compact=*/true);
  } else {
    ReadAndRoundTrip<parquet::PageHeader>(bytes.data(), bytes.size(), /*compact=*/true);
  }
  return 0;
}

std::vector<std::string> RleFuzzSeeds() {
  std::vector<std::string> seeds;
  std::vector<uint64_t> values;
  // The first 100 values are all 3 and make a long repeated run. After them neighbours always
  // differ (4, 3, 2, 1, 0, 7 and so on), which calls for literal runs.
  for (int i = 0; i < 300; ++i) values.push_back(i < 100 ? 3 : (i * 7) % 8);
  for (int width : {1, 3, 8, 17, 32}) {
    std::vector<uint64_t> masked;
    // Cuts the values to the width, as Encoded requires: at width 1 a 3 becomes 1. The 64-bit
    // constant keeps the shift defined at width 32.
    for (uint64_t v : values) masked.push_back(v & ((1ULL << width) - 1));
    seeds.push_back(std::string(1, static_cast<char>(width)) + Encoded(width, masked));
  }
  std::vector<uint64_t> bytes(40, 200);
  bytes.push_back(7);
  // The top bit sends this seed down the uint8_t path, with 8 % 9 = 8 as its width.
  seeds.push_back(std::string(1, static_cast<char>(0x80 | 8)) + Encoded(8, bytes));
  return seeds;
}

// The lengths are explicit, so a zero byte would not cut a seed short. FuzzBitReader runs the
// first eight bytes of each seed as the program and reads what follows.
std::vector<std::string> BitReaderFuzzSeeds() {
  return {std::string("\x01\x07\x20\x83\xC0\x11\x1F\x85", 8) + std::string(40, '\x5A'),
          std::string("\xC0\xC0\x08\x82", 4) + std::string("\xAC\x02\xFF\xFF\xFF\xFF\x07", 7)};
}

std::vector<std::string> DictFuzzSeeds() {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::vector<std::string> seeds;
  // Writes the layout that FuzzDictDecoder takes apart. The indices are cleared only after
  // WriteData has encoded them.
  auto seed = [&seeds](int type, int fixed_len, DictEncoderBase* encoder) {
    std::string page(encoder->dict_encoded_size(), '\0');
    encoder->WriteDict(reinterpret_cast<uint8_t*>(&page[0]));
    std::string section(2 * encoder->EstimatedDataEncodedSize() + 64, '\0');
    const int len =
        encoder->WriteData(reinterpret_cast<uint8_t*>(&section[0]), static_cast<int>(section.size()));
    CHECK_GT(len, 0);
    section.resize(len);
    encoder->ClearIndices();
    std::string out;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(fixed_len));
    // High byte first, so a page has to stay below 65536 bytes. The 13 distinct integers below
    // take 52 bytes, stored as 0 and 52. The page is never longer than what follows the header, so
    // the remainder in FuzzDictDecoder leaves its length unchanged.
    out.push_back(static_cast<char>(page.size() >> 8));
    out.push_back(static_cast<char>(page.size() & 0xFF));
    seeds.push_back(out + page + section);
  };
  CpuInfo::Init();
  DictEncoder<int32_t> ints(&pool, 4);
  for (int i = 0; i < 200; ++i) ints.Put(i % 13);
  seed(2, -1, &ints);
  DictEncoder<StringValue> strings(&pool, -1);
  // Holds an empty string and a repeated one, so 50 Puts yield four dictionary entries.
  const char* words[] = {"a", "", "xyz", "parquet", "a"};
  for (int i = 0; i < 50; ++i) strings.Put(StringValue(words[i % 5]));
  seed(7, -1, &strings);
  DictEncoder<Decimal8Value> decimals(&pool, 5);
  // Runs from -7 to 29000080, which covers a negative value and fits in the five bytes of each
  // entry.
  for (int i = 0; i < 30; ++i) decimals.Put(Decimal8Value(i * 1000003LL - 7));
  seed(9, 5, &decimals);
  DictEncoder<TimestampValue> timestamps(&pool, 12);
  for (int i = 0; i < 20; ++i) timestamps.Put(TimestampValue(int64_t{i % 4} * 86400, int64_t{0}));
  seed(6, -1, &timestamps);
  pool.FreeAll();
  return seeds;
}

std::vector<std::string> MetadataFuzzSeeds() {
  parquet::FileMetaData footer;
  footer.version = 1;
  parquet::SchemaElement root;
  root.name = "schema";
  // For optional Thrift fields the setter also marks the field as present. A plain assignment
  // would leave it out of the serialized bytes.
  root.__set_num_children(2);
  parquet::SchemaElement a;
  a.name = "a";
  a.__set_type(parquet::Type::INT32);
  a.__set_repetition_type(parquet::FieldRepetitionType::OPTIONAL);
  parquet::SchemaElement d;
  d.name = "d";
  d.__set_type(parquet::Type::FIXED_LEN_BYTE_ARRAY);
  d.__set_type_length(5);
  d.__set_converted_type(parquet::ConvertedType::DECIMAL);
  d.__set_precision(10);
  d.__set_scale(2);
  footer.schema = {root, a, d};
  footer.num_rows = 100;
  parquet::RowGroup group;
  group.num_rows = 100;
  group.total_byte_size = 4096;
  for (const char* name : {"a", "d"}) {
    parquet::ColumnChunk chunk;
    chunk.file_offset = 4;
    parquet::ColumnMetaData meta;
    meta.type = parquet::Type::INT32;
    meta.encodings = {parquet::Encoding::PLAIN_DICTIONARY, parquet::Encoding::RLE};
    meta.path_in_schema = {name};
    meta.codec = parquet::CompressionCodec::SNAPPY;
    meta.num_values = 100;
    meta.total_uncompressed_size = 2000;
    meta.total_compressed_size = 1000;
    meta.data_page_offset = 40;
    meta.__set_dictionary_page_offset(4);
    parquet::Statistics stats;
    // The length is given because a string built from the literal alone would end at the first
    // zero byte and be empty.
    stats.__set_min(std::string("\0\0\0\0", 4));
    stats.__set_null_count(3);
    meta.__set_statistics(stats);
    chunk.__set_meta_data(meta);
    group.columns.push_back(chunk);
  }
  footer.row_groups = {group};
  parquet::KeyValue kv;
  kv.key = "k";
  kv.__set_value("v");
  footer.__set_key_value_metadata({kv});
  footer.__set_created_by("orvex version 1.0");

  parquet::PageHeader header;
  header.type = parquet::PageType::DATA_PAGE;
  header.uncompressed_page_size = 100;
  header.compressed_page_size = 80;
  parquet::DataPageHeader data_header;
  data_header.num_values = 25;
  data_header.encoding = parquet::Encoding::PLAIN_DICTIONARY;
  data_header.definition_level_encoding = parquet::Encoding::RLE;
  data_header.repetition_level_encoding = parquet::Encoding::BIT_PACKED;
  header.__set_data_page_header(data_header);
  parquet::PageHeader dict_header;
  dict_header.type = parquet::PageType::DICTIONARY_PAGE;
  parquet::DictionaryPageHeader dict;
  dict.num_values = 4;
  dict.__set_is_sorted(false);
  dict_header.__set_dictionary_page_header(dict);
  // One seed carries two optional page headers at once, so the reader meets the version 2
  // structure as well.
  dict_header.__set_data_page_header_v2(parquet::DataPageHeaderV2());

  // Must be the compact protocol, since FuzzParquetMetadata reads with it.
  ThriftSerializer serializer(/*compact=*/true);
  std::vector<std::string> seeds;
  std::string bytes;
  CHECK(serializer.Serialize(footer, &bytes).ok());
  // The leading byte is the selector: an even one leads to FileMetaData, and the odd one on the
  // two seeds below to PageHeader.
  seeds.push_back(std::string(1, '\0') + bytes);
  CHECK(serializer.Serialize(header, &bytes).ok());
  seeds.push_back(std::string(1, '\1') + bytes);
  CHECK(serializer.Serialize(dict_header, &bytes).ok());
  seeds.push_back(std::string(1, '\1') + bytes);
  return seeds;
}

}  // namespace orvex
