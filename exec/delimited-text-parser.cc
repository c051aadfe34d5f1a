// Copyright (c) the Orvex developers.

#include "exec/delimited-text-parser.h"

#include <cstring>
#include <sstream>

#include <nmmintrin.h>

#include "util/cpu-info.h"

namespace orvex {

namespace {

// Equal-any over unsigned bytes, one bit per data byte. Both lengths are
// given: the search sets hold zeros beyond their length and the data may
// hold NUL bytes.
constexpr int kStrCmpMode = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ANY | _SIDD_BIT_MASK;

std::string ShowChar(char c) {
  std::ostringstream out;
  switch (c) {
    case '\n': out << "'\\n'"; break;
    case '\r': out << "'\\r'"; break;
    case '\t': out << "'\\t'"; break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        out << '\'' << c << '\'';
      } else {
        static const char kHex[] = "0123456789abcdef";
        unsigned char u = static_cast<unsigned char>(c);
        out << "'\\x" << kHex[u >> 4] << kHex[u & 0xf] << '\'';
      }
  }
  return out.str();
}

}  // namespace

DelimitedTextParser::DelimitedTextParser(int num_cols, int num_partition_keys,
                                         const bool* is_materialized_col, char tuple_delim,
                                         char field_delim, char collection_item_delim,
                                         char escape_char)
  : field_delim_(field_delim != '\0' ? field_delim : collection_item_delim),
    collection_item_delim_(collection_item_delim != '\0' ? collection_item_delim : field_delim),
    has_field_delim_(field_delim != '\0' || collection_item_delim != '\0'),
    tuple_delim_(tuple_delim),
    has_tuple_delim_(tuple_delim != '\0'),
    cr_is_tuple_delim_(tuple_delim == '\n' && field_delim != '\r' &&
                       collection_item_delim != '\r'),
    has_escape_char_(escape_char != '\0'),
    escape_char_(escape_char),
    column_has_escape_(false),
    prev_char_is_escape_(false),
    cr_offset_(-1),
    num_cols_(num_cols),
    num_partition_keys_(num_partition_keys),
    is_materialized_col_(is_materialized_col),
    column_idx_(num_partition_keys) {
  memset(bits_from_mask_, 0, sizeof(bits_from_mask_));
  memset(bits_upto_mask_, 0, sizeof(bits_upto_mask_));
  if (has_escape_char_) {
    for (int i = 0; i < 16; ++i) {
      bits_from_mask_[i] = static_cast<uint16_t>(0xffffu << i);
      bits_upto_mask_[i] = static_cast<uint16_t>(0xffffu >> (15 - i));
    }
  }
  memset(tuple_search_chars_, 0, sizeof(tuple_search_chars_));
  memset(delim_search_chars_, 0, sizeof(delim_search_chars_));
  memset(field_search_chars_, 0, sizeof(field_search_chars_));
  num_tuple_chars_ = 0;
  if (has_tuple_delim_) {
    tuple_search_chars_[num_tuple_chars_++] = tuple_delim;
    if (cr_is_tuple_delim_) tuple_search_chars_[num_tuple_chars_++] = '\r';
  }
  num_field_delims_ = 0;
  if (field_delim != '\0') field_search_chars_[num_field_delims_++] = field_delim;
  if (collection_item_delim != '\0' && collection_item_delim != field_delim) {
    field_search_chars_[num_field_delims_++] = collection_item_delim;
  }
  memcpy(delim_search_chars_, tuple_search_chars_, num_tuple_chars_);
  memcpy(delim_search_chars_ + num_tuple_chars_, field_search_chars_, num_field_delims_);
  num_delims_ = num_tuple_chars_ + num_field_delims_;
  ParserReset();
}

Status DelimitedTextParser::CheckDelimiters(char tuple_delim, char field_delim,
                                            char collection_item_delim, char escape_char) {
  if (tuple_delim == '\0' && field_delim == '\0' && collection_item_delim == '\0') {
    return Status("Unsupported text delimiters: no line, field or collection delimiter is set");
  }
  if (tuple_delim != '\0' && field_delim == tuple_delim) {
    return Status("Unsupported text delimiters: the field delimiter " + ShowChar(field_delim) +
                  " equals the line delimiter");
  }
  if (tuple_delim != '\0' && collection_item_delim == tuple_delim) {
    return Status("Unsupported text delimiters: the collection delimiter " +
                  ShowChar(collection_item_delim) + " equals the line delimiter");
  }
  if (escape_char == '\0') return Status::OK;
  const char* clash = nullptr;
  if (escape_char == tuple_delim) {
    clash = "the line delimiter";
  } else if (escape_char == field_delim) {
    clash = "the field delimiter";
  } else if (escape_char == collection_item_delim) {
    clash = "the collection delimiter";
  } else if (escape_char == '\r' && tuple_delim == '\n') {
    clash = "the carriage return that also ends lines delimited by line feeds";
  }
  if (clash != nullptr) {
    return Status("Unsupported text delimiters: the escape character " + ShowChar(escape_char) +
                  " equals " + clash);
  }
  return Status::OK;
}

void DelimitedTextParser::ParserReset() {
  column_has_escape_ = false;
  prev_char_is_escape_ = false;
  cr_offset_ = -1;
  column_idx_ = num_partition_keys_;
}

template <bool process_escapes>
inline void DelimitedTextParser::AddColumn(int64_t len, char** next_column_start,
                                           int* num_fields, FieldLocation* field_locations) {
  if (ReturnCurrentColumn()) {
    FieldLocation& location = field_locations[*num_fields];
    location.start = *next_column_start;
    location.len = static_cast<int>(process_escapes && column_has_escape_ ? -len : len);
    ++*num_fields;
  }
  if (process_escapes) column_has_escape_ = false;
  *next_column_start += len + 1;
  ++column_idx_;
}

template <bool process_escapes>
void DelimitedTextParser::FillColumns(int len, char** last_column, int* num_fields,
                                      FieldLocation* field_locations) {
  if (column_idx_ >= num_cols_) {
    // The row is complete; an escape in its dropped last field must not
    // mark the next row's first one.
    if (process_escapes) column_has_escape_ = false;
    return;
  }
  if (last_column != nullptr) {
    AddColumn<process_escapes>(len, last_column, num_fields, field_locations);
  } else {
    if (ReturnCurrentColumn()) {
      field_locations[(*num_fields)++] = FieldLocation{nullptr, 0};
    }
    if (process_escapes) column_has_escape_ = false;
    ++column_idx_;
  }
  for (; column_idx_ < num_cols_; ++column_idx_) {
    if (ReturnCurrentColumn()) field_locations[(*num_fields)++] = FieldLocation{nullptr, 0};
  }
}

template void DelimitedTextParser::FillColumns<false>(int, char**, int*, FieldLocation*);
template void DelimitedTextParser::FillColumns<true>(int, char**, int*, FieldLocation*);

template <bool process_escapes>
inline void DelimitedTextParser::EndTuple(char* delim, char** next_column_start, int* num_fields,
                                          FieldLocation* field_locations,
                                          char** row_end_locations, int* num_tuples) {
  AddColumn<process_escapes>(delim - *next_column_start, next_column_start, num_fields,
                             field_locations);
  FillColumns<false>(0, nullptr, num_fields, field_locations);
  column_idx_ = num_partition_keys_;
  row_end_locations[*num_tuples] = delim;
  ++*num_tuples;
}

void ProcessEscapeMask(uint16_t escape_mask, bool* last_char_escape, uint16_t* delim_mask) {
  const bool first_char_escaped = *last_char_escape;
  // An escape character escapes the next byte unless it is escaped itself:
  // walk the escape characters in order, dropping each that directly
  // follows one that stayed.
  uint16_t resolved = 0;
  int escaped_pos = first_char_escaped ? 0 : -1;
  uint32_t pending = escape_mask;
  while (pending != 0) {
    int i = __builtin_ctz(pending);
    pending &= pending - 1;
    if (i == escaped_pos) continue;
    resolved = static_cast<uint16_t>(resolved | (1u << i));
    escaped_pos = i + 1;
  }
  *last_char_escape = (resolved & 0x8000) != 0;
  const uint16_t escaped =
      static_cast<uint16_t>((resolved << 1) | (first_char_escaped ? 1 : 0));
  *delim_mask = static_cast<uint16_t>(*delim_mask & ~escaped);
}

template <bool process_escapes>
__attribute__((target("sse4.2"))) bool DelimitedTextParser::ParseSse(
    int max_tuples, int64_t* remaining_len, char** byte_buffer_ptr, char** row_end_locations,
    FieldLocation* field_locations, int* num_tuples, int* num_fields, char** next_column_start) {
  const __m128i delims = _mm_load_si128(reinterpret_cast<const __m128i*>(delim_search_chars_));
  const __m128i escapes = _mm_set1_epi8(escape_char_);
  while (*remaining_len >= 16) {
    char* block = *byte_buffer_ptr;
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    uint16_t delim_mask = static_cast<uint16_t>(
        _mm_extract_epi16(_mm_cmpestrm(delims, num_delims_, data, 16, kStrCmpMode), 0));
    uint16_t escape_mask = 0;
    if (process_escapes) {
      escape_mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(data, escapes)));
      if (escape_mask != 0 || prev_char_is_escape_) {
        ProcessEscapeMask(escape_mask, &prev_char_is_escape_, &delim_mask);
      }
    }
    int last = 0;
    while (delim_mask != 0) {
      const int n = __builtin_ctz(delim_mask);
      delim_mask = static_cast<uint16_t>(delim_mask & (delim_mask - 1));
      if (process_escapes) {
        if ((escape_mask & bits_from_mask_[last] & bits_upto_mask_[n]) != 0) {
          column_has_escape_ = true;
        }
        last = n;
      }
      const char c = block[n];
      if (IsFieldDelim(c)) {
        AddColumn<process_escapes>(block + n - *next_column_start, next_column_start,
                                   num_fields, field_locations);
        continue;
      }
      if (cr_offset_ == *remaining_len - n && c == '\n') {
        // The second half of a carriage return + line feed.
        ++*next_column_start;
        cr_offset_ = -1;
        continue;
      }
      EndTuple<process_escapes>(block + n, next_column_start, num_fields, field_locations,
                                row_end_locations, num_tuples);
      cr_offset_ = c == '\r' ? *remaining_len - n - 1 : -1;
      if (*num_tuples == max_tuples) {
        *byte_buffer_ptr += n + 1;
        *remaining_len -= n + 1;
        if (process_escapes) prev_char_is_escape_ = false;
        if (cr_offset_ == *remaining_len) cr_offset_ = 0;
        return true;
      }
    }
    // Escape characters after the block's last delimiter belong to the
    // field that goes on into the next block.
    if (process_escapes && (escape_mask & bits_from_mask_[last]) != 0) {
      column_has_escape_ = true;
    }
    *byte_buffer_ptr += 16;
    *remaining_len -= 16;
  }
  return false;
}

template <bool process_escapes>
bool DelimitedTextParser::ParseBytes(int max_tuples, int64_t* remaining_len,
                                     char** byte_buffer_ptr, char** row_end_locations,
                                     FieldLocation* field_locations, int* num_tuples,
                                     int* num_fields, char** next_column_start) {
  while (*remaining_len > 0) {
    char* p = *byte_buffer_ptr;
    const char c = *p;
    bool tuple_end = false;
    bool field_end = false;
    if (!process_escapes || !prev_char_is_escape_) {
      tuple_end = IsTupleDelim(c);
      field_end = !tuple_end && IsFieldDelim(c);
    }
    if (process_escapes) {
      if (c == escape_char_) {
        column_has_escape_ = true;
        prev_char_is_escape_ = !prev_char_is_escape_;
      } else {
        prev_char_is_escape_ = false;
      }
    }
    if (tuple_end) {
      if (cr_offset_ == *remaining_len && c == '\n') {
        ++*next_column_start;
        cr_offset_ = -1;
      } else {
        EndTuple<process_escapes>(p, next_column_start, num_fields, field_locations,
                                  row_end_locations, num_tuples);
        cr_offset_ = c == '\r' ? *remaining_len - 1 : -1;
        if (*num_tuples == max_tuples) {
          ++*byte_buffer_ptr;
          --*remaining_len;
          if (cr_offset_ == *remaining_len) cr_offset_ = 0;
          return true;
        }
      }
    } else if (field_end) {
      AddColumn<process_escapes>(p - *next_column_start, next_column_start, num_fields,
                                 field_locations);
    }
    ++*byte_buffer_ptr;
    --*remaining_len;
  }
  return false;
}

Status DelimitedTextParser::ParseFieldLocations(int max_tuples, int64_t remaining_len,
                                                char** byte_buffer_ptr,
                                                char** row_end_locations,
                                                FieldLocation* field_locations,
                                                int* num_tuples, int* num_fields,
                                                char** next_column_start) {
  DCHECK_GT(max_tuples, 0);
  *next_column_start = *byte_buffer_ptr;
  cr_offset_ = cr_offset_ == 0 ? remaining_len : -1;
  const bool sse = CpuInfo::IsSupported(CpuInfo::SSE4_2);
  bool done;
  if (has_escape_char_) {
    done = sse && ParseSse<true>(max_tuples, &remaining_len, byte_buffer_ptr, row_end_locations,
                                 field_locations, num_tuples, num_fields, next_column_start);
    if (!done) {
      done = ParseBytes<true>(max_tuples, &remaining_len, byte_buffer_ptr, row_end_locations,
                              field_locations, num_tuples, num_fields, next_column_start);
    }
  } else {
    done = sse && ParseSse<false>(max_tuples, &remaining_len, byte_buffer_ptr,
                                  row_end_locations, field_locations, num_tuples, num_fields,
                                  next_column_start);
    if (!done) {
      done = ParseBytes<false>(max_tuples, &remaining_len, byte_buffer_ptr, row_end_locations,
                               field_locations, num_tuples, num_fields, next_column_start);
    }
  }
  if (!done && !has_tuple_delim_) {
    // Without a line delimiter the buffer is one whole row.
    int len = static_cast<int>(*byte_buffer_ptr - *next_column_start);
    if (has_escape_char_) {
      FillColumns<true>(len, next_column_start, num_fields, field_locations);
    } else {
      FillColumns<false>(len, next_column_start, num_fields, field_locations);
    }
    column_idx_ = num_partition_keys_;
    *next_column_start = *byte_buffer_ptr;
    ++*num_tuples;
  }
  return Status::OK;
}

template <bool process_escapes>
__attribute__((target("sse4.2"))) void DelimitedTextParser::SingleTupleSse(
    int64_t* len, char** buffer, char** next_column_start, FieldLocation* field_locations,
    int* num_fields) {
  const __m128i delims = _mm_load_si128(reinterpret_cast<const __m128i*>(field_search_chars_));
  const __m128i escapes = _mm_set1_epi8(escape_char_);
  while (*len >= 16) {
    char* block = *buffer;
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    uint16_t delim_mask = static_cast<uint16_t>(
        _mm_extract_epi16(_mm_cmpestrm(delims, num_field_delims_, data, 16, kStrCmpMode), 0));
    uint16_t escape_mask = 0;
    if (process_escapes) {
      escape_mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(data, escapes)));
      if (escape_mask != 0 || prev_char_is_escape_) {
        ProcessEscapeMask(escape_mask, &prev_char_is_escape_, &delim_mask);
      }
    }
    int last = 0;
    while (delim_mask != 0) {
      const int n = __builtin_ctz(delim_mask);
      delim_mask = static_cast<uint16_t>(delim_mask & (delim_mask - 1));
      if (process_escapes) {
        if ((escape_mask & bits_from_mask_[last] & bits_upto_mask_[n]) != 0) {
          column_has_escape_ = true;
        }
        last = n;
      }
      AddColumn<process_escapes>(block + n - *next_column_start, next_column_start, num_fields,
                                 field_locations);
    }
    if (process_escapes && (escape_mask & bits_from_mask_[last]) != 0) {
      column_has_escape_ = true;
    }
    *buffer += 16;
    *len -= 16;
  }
}

template <bool process_escapes>
void DelimitedTextParser::ParseSingleTupleImpl(int64_t len, char* buffer,
                                               FieldLocation* field_locations, int* num_fields) {
  char* next_column_start = buffer;
  column_idx_ = num_partition_keys_;
  column_has_escape_ = false;
  if (CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    SingleTupleSse<process_escapes>(&len, &buffer, &next_column_start, field_locations,
                                    num_fields);
  }
  for (; len > 0; ++buffer, --len) {
    const char c = *buffer;
    const bool field_end = (!process_escapes || !prev_char_is_escape_) && IsFieldDelim(c);
    if (process_escapes) {
      if (c == escape_char_) {
        column_has_escape_ = true;
        prev_char_is_escape_ = !prev_char_is_escape_;
      } else {
        prev_char_is_escape_ = false;
      }
    }
    if (field_end) {
      AddColumn<process_escapes>(buffer - next_column_start, &next_column_start, num_fields,
                                 field_locations);
    }
  }
  FillColumns<process_escapes>(static_cast<int>(buffer - next_column_start), &next_column_start,
                               num_fields, field_locations);
  column_idx_ = num_partition_keys_;
}

void DelimitedTextParser::ParseSingleTuple(int64_t len, char* buffer,
                                           FieldLocation* field_locations, int* num_fields) {
  if (has_escape_char_) {
    ParseSingleTupleImpl<true>(len, buffer, field_locations, num_fields);
  } else {
    ParseSingleTupleImpl<false>(len, buffer, field_locations, num_fields);
  }
}

__attribute__((target("sse4.2"))) int DelimitedTextParser::FindTupleDelimSse(
    const char* buffer, int* from, int len) const {
  const __m128i chars = _mm_load_si128(reinterpret_cast<const __m128i*>(tuple_search_chars_));
  for (; *from + 16 <= len; *from += 16) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + *from));
    const int mask = _mm_extract_epi16(
        _mm_cmpestrm(chars, num_tuple_chars_, data, 16, kStrCmpMode), 0);
    if (mask != 0) return *from + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return -1;
}

int DelimitedTextParser::FindTupleDelim(const char* buffer, int from, int len) const {
  if (CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    int found = FindTupleDelimSse(buffer, &from, len);
    if (found >= 0) return found;
  }
  for (; from < len; ++from) {
    if (IsTupleDelim(buffer[from])) return from;
  }
  return -1;
}

int DelimitedTextParser::FindFirstInstance(const char* buffer, int len, int64_t escapes_before) {
  if (cr_offset_ != -1) {
    // The previous buffer ended with a carriage-return line end.
    if (len <= 0) return -1;
    cr_offset_ = -1;
    return buffer[0] == '\n' ? 1 : 0;
  }
  if (!has_tuple_delim_) return -1;
  int from = 0;
  while (true) {
    const int found = FindTupleDelim(buffer, from, len);
    if (found < 0) return -1;
    if (has_escape_char_) {
      // Only after a match: the length of the escape run before it, the
      // bytes before the buffer included.
      int64_t run = 0;
      int i = found - 1;
      while (i >= 0 && buffer[i] == escape_char_) {
        ++run;
        --i;
      }
      if (i < 0) run += escapes_before;
      if ((run & 1) != 0) {
        from = found + 1;
        continue;
      }
    }
    if (buffer[found] == '\r' && cr_is_tuple_delim_) {
      if (found + 1 == len) {
        cr_offset_ = 0;
        return -1;
      }
      if (buffer[found + 1] == '\n') return found + 2;
    }
    return found + 1;
  }
}

int64_t DelimitedTextParser::TrailingEscapes(const char* buffer, int64_t len) const {
  if (!has_escape_char_) return 0;
  int64_t run = 0;
  while (run < len && buffer[len - 1 - run] == escape_char_) ++run;
  return run;
}

}  // namespace orvex
