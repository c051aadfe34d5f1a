// Copyright (c) the Orvex developers.

#include "exec/text-converter.h"

#include "runtime/types.h"

namespace orvex {

// Holds the converter's settings, the check of which types WriteSlot accepts, and unescaping,
// which the inline WriteSlot calls for strings.
TextConverter::TextConverter(char escape_char, const std::string& null_col_val, bool check_null)
  : escape_char_(escape_char), null_col_val_(null_col_val), check_null_(check_null) {}

bool TextConverter::WritesType(const ColumnType& type) {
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
      return true;
    case TYPE_DECIMAL: {
      int size = type.GetByteSize();
      // These are the decimal widths that WriteSlot has a case for; others would stop the process
      // there.
      return size == 4 || size == 8 || size == 16;
    }
    default:
      return false;
  }
}

void TextConverter::UnescapeString(const char* src, char* dest, int* len) const {
  char* out = dest;
  bool escape_next = false;
  for (int i = 0; i < *len; ++i) {
    const char c = src[i];
    if (c == escape_char_ && escape_char_ != '\0') {
      // Toggling makes the second of two escape characters ordinary: in \\, the first is dropped
      // and the second copied.
      escape_next = !escape_next;
    } else {
      escape_next = false;
    }
    if (!escape_next) *out++ = c;
  }
  *len = static_cast<int>(out - dest);
}

void TextConverter::UnescapeString(StringValue* value, MemPool* pool) const {
  if (value->len <= 0) return;
  // Unescaping only drops bytes, so the old length is always enough.
  char* dest = reinterpret_cast<char*>(pool->Allocate(value->len));
  UnescapeString(value->ptr, dest, &value->len);
  value->ptr = dest;
}

}  // namespace orvex
