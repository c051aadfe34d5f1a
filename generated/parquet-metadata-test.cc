// Copyright (c) the Orvex developers.
//
// The Parquet footer and page-header structures in the compact protocol:
// the reading rules for fields that are missing, unknown or of another wire
// type, defaults, the reuse of one header object, random structures through
// the wire, and footers whose lists announce far more elements than their
// bytes hold (memory counted by the allocation probe, which this program
// links in place of the global allocation functions).

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/parquet_types.h"
#include "rpc/allocation-probe.h"
#include "rpc/thrift-util.h"

namespace orvex {
namespace {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace protocol = apache::thrift::protocol;

// Compact-protocol bytes written field by field, so that a test can leave
// fields out, add unknown ones or give them another type.
class Wire {
 public:
  Wire() : buffer_(new TMemoryBuffer()), proto_(buffer_) {}

  Wire& Begin() {
    proto_.writeStructBegin("s");
    return *this;
  }
  Wire& End() {
    proto_.writeFieldStop();
    proto_.writeStructEnd();
    return *this;
  }
  Wire& Field(int16_t id, TType type) {
    proto_.writeFieldBegin("f", type, id);
    return *this;
  }
  Wire& FieldEnd() {
    proto_.writeFieldEnd();
    return *this;
  }
  Wire& I32(int16_t id, int32_t v) {
    Field(id, protocol::T_I32);
    proto_.writeI32(v);
    return FieldEnd();
  }
  Wire& I64(int16_t id, int64_t v) {
    Field(id, protocol::T_I64);
    proto_.writeI64(v);
    return FieldEnd();
  }
  Wire& Str(int16_t id, const std::string& v) {
    Field(id, protocol::T_STRING);
    proto_.writeString(v);
    return FieldEnd();
  }
  Wire& ListBegin(int16_t id, TType elem, uint32_t size) {
    Field(id, protocol::T_LIST);
    proto_.writeListBegin(elem, size);
    return *this;
  }
  // A list header of any count, also those the library's writer cannot
  // write (2^31 and more): element type, then the count as a varint.
  Wire& RawListBegin(int16_t id, uint8_t compact_elem_type, uint64_t count) {
    Field(id, protocol::T_LIST);
    std::string header(1, static_cast<char>(0xF0 | compact_elem_type));
    for (; count >= 0x80; count >>= 7) header.push_back(static_cast<char>((count & 0x7F) | 0x80));
    header.push_back(static_cast<char>(count));
    buffer_->write(reinterpret_cast<const uint8_t*>(header.data()),
                   static_cast<uint32_t>(header.size()));
    return *this;
  }
  Wire& ListEnd() {
    proto_.writeListEnd();
    return FieldEnd();
  }
  Wire& RawI32(int32_t v) {
    proto_.writeI32(v);
    return *this;
  }
  Wire& RawStr(const std::string& v) {
    proto_.writeString(v);
    return *this;
  }

  std::string bytes() const { return buffer_->getBufferAsString(); }

 private:
  std::shared_ptr<TMemoryBuffer> buffer_;
  TCompactProtocolT<TMemoryBuffer> proto_;
};

template <class T>
Status Read(const std::string& bytes, T* msg, uint32_t* len = nullptr) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                                       /*compact=*/true, msg, /*quiet=*/true);
  if (len != nullptr) *len = n;
  return status;
}

template <class T>
std::string Write(const T& msg) {
  ThriftSerializer serializer(/*compact=*/true);
  std::string out;
  EXPECT_TRUE(serializer.Serialize(msg, &out).ok());
  return out;
}

// A schema element with a name and, unless 'group', a type.
void SchemaElementFields(Wire* w, const std::string& name, bool group) {
  if (!group) w->I32(1, parquet::Type::INT64);
  w->I32(3, parquet::FieldRepetitionType::OPTIONAL);
  w->Str(4, name);
  if (group) w->I32(5, 1);
}

TEST(ParquetMetadataTest, FooterReadingRules) {
  // Version, a group root and one column, no rows, no row groups, no
  // created_by.
  Wire w;
  w.Begin().I32(1, 1).ListBegin(2, protocol::T_STRUCT, 2);
  w.Begin();
  SchemaElementFields(&w, "schema", true);
  w.End().Begin();
  SchemaElementFields(&w, "x", false);
  w.End().ListEnd().I64(3, 0).ListBegin(4, protocol::T_STRUCT, 0).ListEnd().End();
  parquet::FileMetaData footer;
  footer.created_by = "kept";
  ASSERT_TRUE(Read(w.bytes(), &footer).ok());
  EXPECT_FALSE(footer.__isset.created_by);
  // Reading does not reset the object first.
  EXPECT_EQ("kept", footer.created_by);
  parquet::FileMetaData fresh;
  ASSERT_TRUE(Read(w.bytes(), &fresh).ok());
  EXPECT_EQ("", fresh.created_by);
  ASSERT_EQ(2u, fresh.schema.size());
  EXPECT_FALSE(fresh.schema[0].__isset.type);
  EXPECT_EQ(1, fresh.schema[0].num_children);
  EXPECT_TRUE(fresh.schema[1].__isset.type);
  EXPECT_EQ(parquet::Type::INT64, fresh.schema[1].type);

  // A schema element without its name.
  Wire nameless;
  nameless.Begin().I32(1, parquet::Type::INT32).I32(2, 4).I32(3, 0).I32(5, 0).I32(6, 5)
      .I32(7, 2).I32(8, 9).I32(9, 3).End();
  parquet::SchemaElement element;
  Status status = Read(nameless.bytes(), &element);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos,
            status.GetErrorMsg().find(
                "couldn't deserialize thrift msg:\nTProtocolException: Invalid data"))
      << status.GetErrorMsg();
  // The fields read stay in the object.
  EXPECT_EQ(9, element.precision);

  // A column chunk without metadata.
  Wire chunk_wire;
  chunk_wire.Begin().I64(2, 4).End();
  parquet::ColumnChunk chunk;
  ASSERT_TRUE(Read(chunk_wire.bytes(), &chunk).ok());
  EXPECT_FALSE(chunk.__isset.meta_data);
  EXPECT_EQ(4, chunk.file_offset);
}

// Column metadata with every required field, an undeclared field 13 of a
// later revision, a declared optional field of the wrong wire type and the
// codec 4, which this revision does not name.
TEST(ParquetMetadataTest, UnknownFieldsWrongTypesAndEnumValues) {
  Wire w;
  w.Begin().I32(1, parquet::Type::BYTE_ARRAY);
  w.ListBegin(2, protocol::T_I32, 2).RawI32(0).RawI32(8).ListEnd();
  w.ListBegin(3, protocol::T_STRING, 1).RawStr("c").ListEnd();
  w.I32(4, 4).I64(5, 10).I64(6, 100).I64(7, 90).I64(9, 4);
  w.Str(10, "index offset as a string");
  // Field 13 as a structure with content of its own.
  w.Field(13, protocol::T_STRUCT).Begin().I32(1, 5).Str(2, "x").End().FieldEnd();
  w.I64(11, 77).End();
  parquet::ColumnMetaData meta;
  ASSERT_TRUE(Read(w.bytes(), &meta).ok());
  EXPECT_EQ(4, static_cast<int>(meta.codec));
  EXPECT_EQ((std::vector<parquet::Encoding::type>{parquet::Encoding::PLAIN,
                                                   parquet::Encoding::RLE_DICTIONARY}),
            meta.encodings);
  EXPECT_FALSE(meta.__isset.index_page_offset);
  EXPECT_TRUE(meta.__isset.dictionary_page_offset);
  EXPECT_EQ(77, meta.dictionary_page_offset);
  // And back: the codec number is written as it came.
  parquet::ColumnMetaData again;
  ASSERT_TRUE(Read(Write(meta), &again).ok());
  EXPECT_EQ(meta, again);
}

TEST(ParquetMetadataTest, PageHeaderDefaultsAndReuse) {
  parquet::DataPageHeaderV2 v2;
  EXPECT_TRUE(v2.is_compressed);
  EXPECT_TRUE(v2.__isset.is_compressed);
  parquet::PageHeader header;
  header.type = parquet::PageType::DATA_PAGE_V2;
  header.__set_data_page_header_v2(v2);
  parquet::PageHeader read_back;
  ASSERT_TRUE(Read(Write(header), &read_back).ok());
  ASSERT_TRUE(read_back.__isset.data_page_header_v2);
  EXPECT_TRUE(read_back.data_page_header_v2.__isset.is_compressed);
  // The flag is on the wire: a header read into an object whose flag is off.
  parquet::PageHeader cleared;
  cleared.data_page_header_v2.__isset.is_compressed = false;
  cleared.data_page_header_v2.is_compressed = false;
  ASSERT_TRUE(Read(Write(header), &cleared).ok());
  EXPECT_TRUE(cleared.data_page_header_v2.is_compressed);
  EXPECT_TRUE(cleared.data_page_header_v2.__isset.is_compressed);

  // An empty index page header: a field header, a stop; reading skips any
  // content.
  parquet::DataPageHeader v1;
  const std::string v1_bytes = Write(v1);
  parquet::IndexPageHeader index;
  EXPECT_EQ(std::string(1, '\0'), Write(index));
  ASSERT_TRUE(Read(v1_bytes, &index).ok());
  // No statistics in a default data page header: four i32 fields and a stop.
  EXPECT_EQ(std::string("\x15\x00\x15\x00\x15\x00\x15\x00\x00", 9), v1_bytes);

  // A dictionary page header, then a data page header into the same object:
  // the dictionary header stays, so readers decide by the page type.
  parquet::PageHeader dict;
  dict.type = parquet::PageType::DICTIONARY_PAGE;
  dict.uncompressed_page_size = 12;
  dict.compressed_page_size = 12;
  parquet::DictionaryPageHeader dict_header;
  dict_header.num_values = 3;
  dict.__set_dictionary_page_header(dict_header);
  parquet::PageHeader data;
  data.type = parquet::PageType::DATA_PAGE;
  data.uncompressed_page_size = 20;
  data.compressed_page_size = 20;
  parquet::DataPageHeader data_header;
  data_header.num_values = 5;
  data_header.encoding = parquet::Encoding::PLAIN_DICTIONARY;
  data.__set_data_page_header(data_header);
  parquet::PageHeader reused;
  ASSERT_TRUE(Read(Write(dict), &reused).ok());
  // A page's bytes follow its header: the length says where they start.
  std::string with_page = Write(data);
  const size_t header_size = with_page.size();
  with_page += std::string(20, '\x07');
  uint32_t len = 0;
  ASSERT_TRUE(Read(with_page, &reused, &len).ok());
  EXPECT_EQ(header_size, len);
  EXPECT_EQ(parquet::PageType::DATA_PAGE, reused.type);
  EXPECT_TRUE(reused.__isset.data_page_header);
  EXPECT_TRUE(reused.__isset.dictionary_page_header);
  EXPECT_EQ(3, reused.dictionary_page_header.num_values);

  // A truncated header fails and leaves the length alone.
  uint32_t short_len = 0;
  EXPECT_FALSE(Read(with_page.substr(0, header_size - 1), &reused, &short_len).ok());
  EXPECT_EQ(header_size - 1, short_len);
}

// Random structures with every field kind survive the wire unchanged.
class RandomMetadata {
 public:
  explicit RandomMetadata(uint64_t seed) : rng_(seed) {}

  parquet::FileMetaData Footer() {
    parquet::FileMetaData f;
    f.version = Int();
    for (int i = Count(); i > 0; --i) f.schema.push_back(Element());
    f.num_rows = Long();
    for (int i = Count(); i > 0; --i) f.row_groups.push_back(Group());
    if (Coin()) f.__set_key_value_metadata(KeyValues());
    if (Coin()) f.__set_created_by(Text());
    return f;
  }

  parquet::PageHeader Header() {
    parquet::PageHeader h;
    h.type = static_cast<parquet::PageType::type>(Int() % 5);
    h.uncompressed_page_size = Int();
    h.compressed_page_size = Int();
    if (Coin()) h.__set_crc(Int());
    if (Coin()) {
      parquet::DataPageHeader d;
      d.num_values = Int();
      d.encoding = Encoding();
      d.definition_level_encoding = Encoding();
      d.repetition_level_encoding = Encoding();
      if (Coin()) d.__set_statistics(Stats());
      h.__set_data_page_header(d);
    }
    if (Coin()) h.__set_index_page_header(parquet::IndexPageHeader());
    if (Coin()) {
      parquet::DictionaryPageHeader d;
      d.num_values = Int();
      d.encoding = Encoding();
      if (Coin()) d.__set_is_sorted(Coin());
      h.__set_dictionary_page_header(d);
    }
    if (Coin()) {
      parquet::DataPageHeaderV2 d;
      d.num_values = Int();
      d.num_nulls = Int();
      d.num_rows = Int();
      d.encoding = Encoding();
      d.definition_levels_byte_length = Int();
      d.repetition_levels_byte_length = Int();
      // Left unset it reads back set: a fresh header has the flag on.
      if (Coin()) d.__set_is_compressed(Coin());
      if (Coin()) d.__set_statistics(Stats());
      h.__set_data_page_header_v2(d);
    }
    return h;
  }

 private:
  bool Coin() { return rng_() % 2 == 0; }
  int Count() { return static_cast<int>(rng_() % 4); }
  int32_t Int() { return static_cast<int32_t>(rng_()); }
  int64_t Long() { return static_cast<int64_t>(rng_()); }
  std::string Text() {
    std::string s(rng_() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  parquet::Encoding::type Encoding() { return static_cast<parquet::Encoding::type>(rng_() % 10); }

  parquet::Statistics Stats() {
    parquet::Statistics s;
    if (Coin()) s.__set_max(Text());
    if (Coin()) s.__set_min(Text());
    if (Coin()) s.__set_null_count(Long());
    if (Coin()) s.__set_distinct_count(Long());
    return s;
  }
  std::vector<parquet::KeyValue> KeyValues() {
    std::vector<parquet::KeyValue> out;
    for (int i = Count(); i > 0; --i) {
      parquet::KeyValue kv;
      kv.key = Text();
      if (Coin()) kv.__set_value(Text());
      out.push_back(kv);
    }
    return out;
  }
  parquet::SchemaElement Element() {
    parquet::SchemaElement e;
    e.name = Text();
    if (Coin()) e.__set_type(static_cast<parquet::Type::type>(rng_() % 9));
    if (Coin()) e.__set_type_length(Int());
    if (Coin()) e.__set_repetition_type(static_cast<parquet::FieldRepetitionType::type>(rng_() % 3));
    if (Coin()) e.__set_num_children(Int());
    if (Coin()) e.__set_converted_type(static_cast<parquet::ConvertedType::type>(rng_() % 7));
    if (Coin()) e.__set_scale(Int());
    if (Coin()) e.__set_precision(Int());
    if (Coin()) e.__set_field_id(Int());
    return e;
  }
  parquet::RowGroup Group() {
    parquet::RowGroup g;
    for (int i = Count(); i > 0; --i) {
      parquet::ColumnChunk c;
      if (Coin()) c.__set_file_path(Text());
      c.file_offset = Long();
      if (Coin()) {
        parquet::ColumnMetaData m;
        m.type = static_cast<parquet::Type::type>(rng_() % 8);
        for (int j = Count(); j > 0; --j) m.encodings.push_back(Encoding());
        for (int j = Count(); j > 0; --j) m.path_in_schema.push_back(Text());
        m.codec = static_cast<parquet::CompressionCodec::type>(rng_() % 5);
        m.num_values = Long();
        m.total_uncompressed_size = Long();
        m.total_compressed_size = Long();
        if (Coin()) m.__set_key_value_metadata(KeyValues());
        m.data_page_offset = Long();
        if (Coin()) m.__set_index_page_offset(Long());
        if (Coin()) m.__set_dictionary_page_offset(Long());
        if (Coin()) m.__set_statistics(Stats());
        c.__set_meta_data(m);
      }
      g.columns.push_back(c);
    }
    g.total_byte_size = Long();
    g.num_rows = Long();
    if (Coin()) {
      std::vector<parquet::SortingColumn> sorting;
      for (int i = Count(); i > 0; --i) {
        parquet::SortingColumn s;
        s.column_idx = Int();
        s.descending = Coin();
        s.nulls_first = Coin();
        sorting.push_back(s);
      }
      g.__set_sorting_columns(sorting);
    }
    return g;
  }

  std::mt19937_64 rng_;
};

TEST(ParquetMetadataTest, RandomStructuresRoundTrip) {
  RandomMetadata random(79);
  for (int i = 0; i < 300; ++i) {
    const parquet::FileMetaData footer = random.Footer();
    parquet::FileMetaData footer_back;
    const std::string bytes = Write(footer);
    uint32_t len = 0;
    ASSERT_TRUE(Read(bytes, &footer_back, &len).ok());
    EXPECT_EQ(bytes.size(), len);
    EXPECT_TRUE(footer == footer_back) << i;
    const parquet::PageHeader header = random.Header();
    parquet::PageHeader header_back;
    ASSERT_TRUE(Read(Write(header), &header_back).ok());
    EXPECT_TRUE(header == header_back) << i;
    // Every proper prefix of a footer is refused.
    if (i % 10 == 0) {
      for (size_t cut = 0; cut < bytes.size(); ++cut) {
        parquet::FileMetaData partial;
        EXPECT_FALSE(Read(bytes.substr(0, cut), &partial).ok()) << cut;
      }
    }
  }
}

// A footer of about 'size' bytes whose list field 'field' announces 'count'
// structures, followed by bytes that are no structure.
std::string Announcing(int16_t field, uint64_t count, size_t size) {
  const uint8_t kCompactStruct = 12;
  Wire w;
  w.Begin().I32(1, 1);
  w.RawListBegin(field, kCompactStruct, count);
  std::string bytes = w.bytes();
  bytes.append(size > bytes.size() ? size - bytes.size() : 0, '\xFF');
  return bytes;
}

// Lists inside lists: a row group whose chunk list announces one chunk per
// remaining byte.
std::string AnnouncingNested(size_t size) {
  Wire w;
  w.Begin().I32(1, 1).ListBegin(2, protocol::T_STRUCT, 0).ListEnd().I64(3, 0);
  w.ListBegin(4, protocol::T_STRUCT, 1).Begin();
  w.ListBegin(1, protocol::T_STRUCT, static_cast<uint32_t>(size));
  std::string bytes = w.bytes();
  bytes.append(size - bytes.size(), '\xFF');
  return bytes;
}

TEST(ParquetMetadataTest, ListsAnnouncingMoreThanTheBytesHold) {
  const size_t kSize = 1 << 20;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"schema, one element a byte", Announcing(2, kSize, kSize)},
      {"row groups, one element a byte", Announcing(4, kSize, kSize)},
      {"schema of 2^31 elements", Announcing(2, uint64_t{1} << 31, kSize)},
      {"row groups of 2^31 - 1 elements", Announcing(4, (uint64_t{1} << 31) - 1, kSize)},
      {"schema of 2^32 + 1 elements", Announcing(2, (uint64_t{1} << 32) + 1, kSize)},
      {"chunks of a row group", AnnouncingNested(kSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parquet::FileMetaData footer;
    ResetPeakAllocatedBytes();
    const int64_t before = AllocatedBytes();
    Status status = Read(c.bytes, &footer);
    const int64_t held = PeakAllocatedBytes() - before;
    EXPECT_FALSE(status.ok());
    // Refused before anything like the announced count is allocated: a
    // small multiple of the footer.
    EXPECT_LT(held, 4 * static_cast<int64_t>(c.bytes.size()));
  }
  // A footer of many real schema elements reads, at a cost that follows
  // its size.
  Wire w;
  const int kElements = 20000;
  w.Begin().I32(1, 1).ListBegin(2, protocol::T_STRUCT, kElements);
  for (int i = 0; i < kElements; ++i) w.Begin().Str(4, "c").End();
  w.ListEnd().I64(3, 0).ListBegin(4, protocol::T_STRUCT, 0).ListEnd().End();
  parquet::FileMetaData big;
  ASSERT_TRUE(Read(w.bytes(), &big).ok());
  EXPECT_EQ(static_cast<size_t>(kElements), big.schema.size());
}

}  // namespace
}  // namespace orvex
