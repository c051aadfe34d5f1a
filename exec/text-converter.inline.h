// Copyright (c) the Orvex developers.
//
// The per-field conversion, inline in the scanners' row loops: nothing is
// allocated and no string byte copied unless the caller asks.

#ifndef ORVEX_EXEC_TEXT_CONVERTER_INLINE_H
#define ORVEX_EXEC_TEXT_CONVERTER_INLINE_H

#include <cstring>

#include <glog/logging.h>

#include "exec/text-converter.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"

namespace orvex {

// Converts a field in a fixed order: missing or empty data, then the NULL marker, then the parser
// for the slot's type. NULL and failure both end in SetNull, and only the return value tells them
// apart. The null indicator is set here but never cleared, so the tuple must arrive with it clear.
// A parser's value may already be in the slot when its failure is noticed; the indicator then
// overrides it.
inline bool TextConverter::WriteSlot(const SlotDescriptor* slot_desc, Tuple* tuple,
                                     const char* data, int len, bool copy_string,
                                     bool need_escape, MemPool* pool) const {
  const ColumnType& type = slot_desc->type();
  if (data == nullptr || (len == 0 && type.type != TYPE_STRING)) {
    tuple->SetNull(slot_desc->null_indicator_offset());
    return true;
  }
  // Equal lengths are required before memcmp, which keeps it within both buffers. The raw text is
  // compared, before any unescaping, so the marker \N is still recognised when the backslash is
  // the escape character. An empty marker makes an empty STRING field NULL.
  if (check_null_ && len == static_cast<int>(null_col_val_.size()) &&
      memcmp(data, null_col_val_.data(), len) == 0) {
    tuple->SetNull(slot_desc->null_indicator_offset());
    return true;
  }
  StringParser::ParseResult result = StringParser::PARSE_SUCCESS;
  void* slot = tuple->GetSlot(slot_desc->tuple_offset());
  switch (type.type) {
    case TYPE_STRING: {
      StringValue value(const_cast<char*>(data), len);
      // An empty string needs no memory, so it passes even without a pool.
      if (len != 0 && (copy_string || need_escape)) {
        CHECK(pool != nullptr) << "a copied or unescaped string needs a pool";
        char* copy = reinterpret_cast<char*>(pool->Allocate(len));
        if (need_escape) {
          // This also shortens value.len, for instance from 4 to 3 for a\,b, so the value is
          // stored only afterwards.
          UnescapeString(data, copy, &value.len);
        } else {
          memcpy(copy, data, len);
        }
        value.ptr = copy;
      }
      StoreSlot(slot, value);
      break;
    }
    case TYPE_BOOLEAN:
      StoreSlot(slot, StringParser::StringToBool(data, len, &result));
      break;
    case TYPE_TINYINT:
      StoreSlot(slot, StringParser::StringToInt<signed char>(data, len, &result));
      break;
    case TYPE_SMALLINT:
      StoreSlot(slot, StringParser::StringToInt<short>(data, len, &result));
      break;
    case TYPE_INT:
      StoreSlot(slot, StringParser::StringToInt<int>(data, len, &result));
      break;
    case TYPE_BIGINT:
      StoreSlot(slot, StringParser::StringToInt<long>(data, len, &result));
      break;
    case TYPE_FLOAT:
      StoreSlot(slot, StringParser::StringToFloat<float>(data, len, &result));
      break;
    case TYPE_DOUBLE:
      StoreSlot(slot, StringParser::StringToFloat<double>(data, len, &result));
      break;
    case TYPE_TIMESTAMP: {
      TimestampValue value(data, len);
      StoreSlot(slot, value);
      // The constructor reports no parse result, so the value itself is asked whether the text was
      // a timestamp.
      if (value.NotADateTime()) result = StringParser::PARSE_FAILURE;
      break;
    }
    case TYPE_DECIMAL: {
      // The slot's width, not the declared precision, chooses the integer type, as StoreSlot must
      // write exactly that many bytes.
      switch (slot_desc->slot_size()) {
        case 4:
          StoreSlot(slot, StringParser::StringToDecimal<int32_t>(data, len, type, &result));
          break;
        case 8:
          StoreSlot(slot, StringParser::StringToDecimal<int64_t>(data, len, type, &result));
          break;
        case 12:
          LOG(FATAL) << "Planner should not generate this.";
          break;
        case 16:
          StoreSlot(slot, StringParser::StringToDecimal<int128_t>(data, len, type, &result));
          break;
        default:
          LOG(FATAL) << "Decimal slots can't be this size.";
      }
      // Overflow and truncation too: a decimal that does not fit its
      // column is not a value.
      if (result != StringParser::PARSE_SUCCESS) result = StringParser::PARSE_FAILURE;
      break;
    }
    default:
      LOG(FATAL) << "bad slot type: " << type;
  }
  // Integer overflow is not a failure here: 300 in a TINYINT stores 127 and returns true.
  if (__builtin_expect(result == StringParser::PARSE_FAILURE, 0)) {
    tuple->SetNull(slot_desc->null_indicator_offset());
    return false;
  }
  return true;
}

}  // namespace orvex

#endif
