// Copyright (c) the Orvex developers.
//
// A page reader for tests made only of the Parquet metadata structures, the
// bit streams, the hybrid, the PLAIN and dictionary decoders and the Snappy
// and gzip codecs: the footer, then one column chunk page by page (the
// dictionary page, the definition levels and the values of every data
// page, version 1 or 2), with every page header kept for checks of the
// layout. Independent of the scanner, so that files can be checked below
// it.

#ifndef ORVEX_EXEC_TESTUTIL_PARQUET_PAGE_READER_H
#define ORVEX_EXEC_TESTUTIL_PARQUET_PAGE_READER_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status.h"
#include "exec/parquet-common.h"
#include "generated/parquet_types.h"
#include "rpc/thrift-util.h"
#include "util/bit-stream-utils.h"
#include "util/codec.h"
#include "util/debug-util.h"
#include "util/dict-encoding.h"
#include "util/rle-encoding.h"

namespace orvex {

// The text of an unscaled decimal at 'scale', as DuckDB prints it (a digit
// before the point).
inline std::string DecimalText(__int128 unscaled, int scale) {
  const bool negative = unscaled < 0;
  // Negating in unsigned arithmetic also works for the smallest __int128, whose magnitude does not
  // fit the signed type.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(unscaled)
               : static_cast<unsigned __int128>(unscaled);
  std::string digits;
  // The body runs at least once, so zero gives "0" rather than an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    // Pads until one digit stands before the point. For 5 at scale 2, two zeros make "005" and the
    // point goes in at index 1, giving "0.05". The sign is added last so that it does not count as
    // a digit here.
    if (static_cast<int>(digits.size()) <= scale) {
      digits.insert(0, scale + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

// 'v' formatted by printf's 'format'.
inline std::string Printf(const char* format, double v) {
  char buffer[64];
  // Output longer than 63 characters is cut off, still with its terminating zero.
  snprintf(buffer, sizeof(buffer), format, v);
  return buffer;
}

// One flat column of the file.
struct ColumnInfo {
  parquet::SchemaElement element;
  // Zero means that the column has no definition levels in its pages. ReadChunk decodes levels one
  // bit wide, so it distinguishes just 0 (null) and 1 (present).
  int max_def_level;
};

// Everything one column chunk held, and the buffers its values point into.
template <typename T>
struct ChunkValues {
  // Shorter than def_levels when there are nulls: the n-th value belongs to the n-th row whose
  // level is 1, or simply to the n-th row of a column without levels.
  std::vector<T> values;         // the non-null values, in order
  std::vector<int> def_levels;   // one per row
  int num_pages = 0;
  int num_dict_pages = 0;
  std::map<std::string, int> encodings;  // value encodings of the data pages
  // Every page's header and the offset at which the header starts.
  std::vector<std::pair<parquet::PageHeader, int64_t>> pages;
};

// Holds the whole file in memory. A caller takes the column metadata from ReadFooter and passes it
// to ReadChunk, which appends to its output, so each chunk wants a fresh ChunkValues. Decompressed
// pages pile up in buffers_ until the reader goes away; keep the reader as long as values that
// point into them.
class PageReader {
 public:
  explicit PageReader(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  Status ReadFooter(parquet::FileMetaData* footer) {
    // Twelve bytes are the leading magic, the footer length and the trailing magic. The size is
    // tested first because size() - 4 would wrap around on a shorter file.
    if (file_.size() < 12 || file_.compare(0, 4, "PAR1") != 0 ||
        file_.compare(file_.size() - 4, 4, "PAR1") != 0) {
      return Status("not a Parquet file");
    }
    uint32_t len;
    memcpy(&len, file_.data() + file_.size() - 8, 4);
    // In a file of 100 bytes the footer may take at most 88, which makes it start at offset 4,
    // right behind the leading magic.
    if (len > file_.size() - 12) return Status("footer length beyond the file");
    const uint8_t* start = bytes() + file_.size() - 8 - len;
    // Goes in as the number of bytes available and comes back as the number consumed, so a
    // difference reveals bytes the footer structure did not use.
    uint32_t read_len = len;
    RETURN_IF_ERROR(DeserializeThriftMsg(start, &read_len, true, footer));
    if (read_len != len) return Status("footer shorter than its length");
    return Status::OK;
  }

  // Reads the chunk page by page. 'fixed_len' is the decimal fixed length.
  template <typename T>
  Status ReadChunk(const parquet::ColumnMetaData& meta, const ColumnInfo& column, int fixed_len,
                   ChunkValues<T>* out) {
    // An empty chunk succeeds at once, with its offsets and codec unchecked and the output
    // untouched.
    if (meta.num_values == 0) return Status::OK;
    int64_t pos = meta.data_page_offset;
    // The walk begins at the dictionary page if it lies before the data pages. An offset of 0 is
    // ignored, since the file's magic is there.
    if (meta.__isset.dictionary_page_offset && meta.dictionary_page_offset > 0) {
      pos = std::min(pos, meta.dictionary_page_offset);
    }
    // Stays null for an uncompressed chunk, which Decompress takes as the sign to hand the page
    // through.
    std::unique_ptr<Codec> decompressor;
    if (meta.codec == parquet::CompressionCodec::SNAPPY) {
      RETURN_IF_ERROR(Codec::CreateDecompressor(nullptr, false, THdfsCompression::SNAPPY,
                                                &decompressor));
    } else if (meta.codec == parquet::CompressionCodec::GZIP) {
      RETURN_IF_ERROR(Codec::CreateDecompressor(nullptr, false, THdfsCompression::GZIP,
                                                &decompressor));
    } else if (meta.codec != parquet::CompressionCodec::UNCOMPRESSED) {
      std::ostringstream codec;
      codec << meta.codec;
      return Status("unexpected codec " + codec.str());
    }
    std::unique_ptr<DictDecoder<T>> dict;
    int64_t values_read = 0;
    // Progress is counted in rows, nulls included. A dictionary page moves pos but not
    // values_read, so the loop goes on to the data pages behind it.
    while (values_read < meta.num_values) {
      parquet::PageHeader header;
      if (pos < 0 || pos >= static_cast<int64_t>(file_.size())) return Status("page beyond the file");
      // The header's size is not known beforehand: the rest of the file is offered and the bytes
      // consumed are returned in the same variable.
      uint32_t header_len = static_cast<uint32_t>(file_.size() - pos);
      RETURN_IF_ERROR(DeserializeThriftMsg(bytes() + pos, &header_len, true, &header));
      pos += header_len;
      if (header.compressed_page_size < 0 ||
          pos + header.compressed_page_size > static_cast<int64_t>(file_.size())) {
        return Status("page data beyond the file");
      }
      const uint8_t* page = bytes() + pos;
      // Recorded before the page is decoded, so the header of a page that fails below is still
      // there to inspect.
      out->pages.push_back({header, pos - static_cast<int64_t>(header_len)});
      pos += header.compressed_page_size;
      ++out->num_pages;

      if (header.type == parquet::PageType::DICTIONARY_PAGE) {
        if (dict != nullptr) return Status("two dictionary pages");
        const uint8_t* data;
        RETURN_IF_ERROR(Decompress(decompressor.get(), page, header.compressed_page_size,
                                   header.uncompressed_page_size, &data));
        Status status;
        dict.reset(new DictDecoder<T>(data, header.uncompressed_page_size, fixed_len, &status));
        RETURN_IF_ERROR(status);
        // The count in the header is checked against the entries the decoder found in the page's
        // bytes.
        if (!header.__isset.dictionary_page_header ||
            header.dictionary_page_header.num_values != dict->num_entries()) {
          return Status("dictionary entry count differs");
        }
        ++out->num_dict_pages;
        continue;
      }

      int num_values;
      parquet::Encoding::type encoding;
      const uint8_t* data;
      int data_len;
      // Definition levels: [def_begin, def_begin + def_len).
      const uint8_t* def_begin = nullptr;
      int def_len = 0;
      if (header.type == parquet::PageType::DATA_PAGE) {
        const parquet::DataPageHeader& h = header.data_page_header;
        num_values = h.num_values;
        encoding = h.encoding;
        // In version 1 the levels and values are compressed together, so the page is expanded
        // before the levels can be split off.
        RETURN_IF_ERROR(Decompress(decompressor.get(), page, header.compressed_page_size,
                                   header.uncompressed_page_size, &data));
        data_len = header.uncompressed_page_size;
        if (column.max_def_level > 0) {
          if (h.definition_level_encoding != parquet::Encoding::RLE) {
            return Status("definition levels of encoding " +
                          PrintEncoding(h.definition_level_encoding));
          }
          if (data_len < 4) return Status("no level length");
          // A 4-byte length precedes the levels. With 100 bytes of data and a length of 6, the
          // levels occupy bytes 4 to 9 and the values the remaining 90.
          int32_t len;
          memcpy(&len, data, 4);
          if (len < 0 || len > data_len - 4) return Status("bad level length");
          def_begin = data + 4;
          def_len = len;
          data += 4 + len;
          data_len -= 4 + len;
        }
      } else if (header.type == parquet::PageType::DATA_PAGE_V2) {
        const parquet::DataPageHeaderV2& h = header.data_page_header_v2;
        num_values = h.num_values;
        encoding = h.encoding;
        // In version 2 the levels stand uncompressed before the values and have their lengths in
        // the header. With sizes 60 compressed and 110 uncompressed and 10 bytes of levels, 50
        // bytes must expand to 100.
        const int levels = h.repetition_levels_byte_length + h.definition_levels_byte_length;
        if (levels < 0 || levels > header.compressed_page_size) return Status("bad levels");
        def_begin = page + h.repetition_levels_byte_length;
        def_len = h.definition_levels_byte_length;
        // A page can be stored raw even in a chunk that has a codec, so the page's own flag
        // decides too.
        if (h.is_compressed && decompressor != nullptr) {
          RETURN_IF_ERROR(Decompress(decompressor.get(), page + levels,
                                     header.compressed_page_size - levels,
                                     header.uncompressed_page_size - levels, &data));
        } else {
          data = page + levels;
        }
        data_len = header.uncompressed_page_size - levels;
      } else {
        return Status("unexpected page type");
      }

      // Definition levels, then the values of the rows that have one.
      int num_non_null = num_values;
      if (column.max_def_level > 0) {
        RleDecoder levels(def_begin, def_len, 1);
        num_non_null = 0;
        for (int i = 0; i < num_values; ++i) {
          uint8_t level;
          if (!levels.Get(&level)) return Status("definition levels end early");
          out->def_levels.push_back(level);
          // Levels are 0 or 1, so their sum counts the stored values: 1,0,1,1,0 means that three
          // values follow for five rows.
          num_non_null += level;
        }
      } else {
        // A column without levels gets a 0 for each row, which keeps def_levels at one entry per
        // row.
        out->def_levels.insert(out->def_levels.end(), num_values, 0);
      }
      ++out->encodings[PrintEncoding(encoding)];
      const uint8_t* end = data + data_len;
      if (encoding == parquet::Encoding::PLAIN_DICTIONARY ||
          encoding == parquet::Encoding::RLE_DICTIONARY) {
        // A compile-time choice, so that the dictionary lookup below is not instantiated for
        // booleans.
        if constexpr (std::is_same<T, bool>::value) {
          return Status("dictionary page of booleans");
        } else {
          if (dict == nullptr) return Status("no dictionary");
          RETURN_IF_ERROR(dict->SetData(data, data_len));
          for (int i = 0; i < num_non_null; ++i) {
            T v;
            if (!dict->GetValue(&v)) return Status("dictionary index");
            out->values.push_back(v);
          }
        }
      } else if (encoding == parquet::Encoding::PLAIN) {
        if constexpr (std::is_same<T, bool>::value) {
          // Plain booleans are packed one bit each and cannot be stepped through by whole bytes
          // like the other types.
          BitReader reader(data, data_len);
          for (int i = 0; i < num_non_null; ++i) {
            bool v;
            if (!reader.GetValue(1, &v)) return Status("booleans end early");
            out->values.push_back(v);
          }
        } else {
          for (int i = 0; i < num_non_null; ++i) {
            T v;
            // Decode returns the bytes the value took, by which data advances, or a negative
            // number if the value would run past end.
            const int len = ParquetPlainEncoder::Decode(data, end, fixed_len, &v);
            if (len < 0) return Status("plain value past the page");
            data += len;
            out->values.push_back(v);
          }
        }
      } else {
        return Status("value encoding " + PrintEncoding(encoding));
      }
      values_read += num_values;
    }
    return Status::OK;
  }

 private:
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(file_.data()); }

  // The page's bytes uncompressed; they live as long as the reader.
  Status Decompress(Codec* codec, const uint8_t* page, int compressed, int uncompressed,
                    const uint8_t** data) {
    if (codec == nullptr) {
      // Without a codec both sizes describe the same bytes, and the result points straight into
      // file_.
      if (compressed != uncompressed) return Status("page sizes differ");
      *data = page;
      return Status::OK;
    }
    if (uncompressed < 0) return Status("bad page size");
    // The spare byte gives even an empty page a real allocation behind data().
    buffers_.emplace_back(uncompressed + 1);
    uint8_t* out = buffers_.back().data();
    int len = uncompressed;
    RETURN_IF_ERROR(codec->ProcessBlock(true, compressed, page, &len, &out));
    if (len != uncompressed) return Status("decompressed length differs");
    *data = out;
    return Status::OK;
  }

  std::string file_;
  // A deque leaves its elements in place when it grows at the end, so pointers into earlier pages,
  // such as the dictionary's, stay valid.
  std::deque<std::vector<uint8_t>> buffers_;
};

}  // namespace orvex

#endif
