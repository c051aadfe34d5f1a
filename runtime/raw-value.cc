// Copyright (c) the Orvex developers.

#include "runtime/raw-value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <glog/logging.h>

#include "runtime/decimal-value.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"
#include "util/hash-util.h"

namespace orvex {

namespace {

// The in-memory form of each column type, as a tag that selects an overload
// of a visitor. Numbers carry their C++ type; a DECIMAL its unscaled integer
// of the type's width.
struct NullTag {};
struct BoolTag {};
// Holds no data; T lets a visitor read the slot with the right width through one template
// overload.
template <typename T> struct NumberTag { using type = T; };
struct TimestampTag {};
struct StringTag {};
struct CharTag {};
// Kept apart from NumberTag although both carry an integer type, because a DECIMAL needs its scale
// to be printed.
template <typename T> struct DecimalTag { using type = T; };
// Not a type a slot can hold (or a DECIMAL of an impossible width).
struct InvalidTag {};

// The one place that maps a column type to its in-memory form: calls 'visit'
// with the tag of 'type' and returns what it returns.
template <typename Visitor>
auto VisitType(const ColumnType& type, const Visitor& visit) {
  switch (type.type) {
    case TYPE_NULL: return visit(NullTag());
    case TYPE_BOOLEAN: return visit(BoolTag());
    case TYPE_TINYINT: return visit(NumberTag<int8_t>());
    case TYPE_SMALLINT: return visit(NumberTag<int16_t>());
    case TYPE_INT: return visit(NumberTag<int32_t>());
    case TYPE_BIGINT: return visit(NumberTag<int64_t>());
    case TYPE_FLOAT: return visit(NumberTag<float>());
    case TYPE_DOUBLE: return visit(NumberTag<double>());
    case TYPE_TIMESTAMP: return visit(TimestampTag());
    case TYPE_STRING: return visit(StringTag());
    case TYPE_CHAR: return visit(CharTag());
    case TYPE_DECIMAL:
      // The width follows from the type's precision, so two DECIMAL columns may take different
      // branches. An unexpected width leaves both switches and ends as InvalidTag.
      switch (type.GetByteSize()) {
        case 4: return visit(DecimalTag<int32_t>());
        case 8: return visit(DecimalTag<int64_t>());
        case 16: return visit(DecimalTag<int128_t>());
        default: break;
      }
      break;
    default:
      break;
  }
  return visit(InvalidTag());
}

template <typename T>
int CompareNumbers(T x, T y) {
  return x > y ? 1 : (x < y ? -1 : 0);
}

template <typename T>
int CompareFloats(T x, T y) {
  bool x_nan = std::isnan(x);
  bool y_nan = std::isnan(y);
  if (x_nan || y_nan) return x_nan && y_nan ? 0 : (x_nan ? -1 : 1);
  return CompareNumbers(x, y);
}

template <typename T>
void PrintFloat(T v, std::stringstream* stream) {
  if (std::isnan(v)) {
    *stream << "NaN";
  } else if (std::isinf(v)) {
    *stream << (v < 0 ? "-Infinity" : "Infinity");
  } else {
    *stream << v;
  }
}

// The bytes the hashes read; floating-point values in their canonical key
// form, so that -0.0 hashes as 0.0 (agreeing with Eq) and all NaNs alike. BOOLEAN is hashed apart (HashValue).
struct HashInput {
  // Points at the slot, at a string's characters or at scratch below. In the last case it refers
  // into this same object, so a filled HashInput must not be copied and then used after the first
  // one is gone.
  const void* data;
  int32_t len;
  union {
    float f;
    double d;
  } scratch;
};

// Fills in the length and, where the bytes to hash are not the slot itself, the data pointer.
// HashValue sets data to the slot beforehand, so the plain integer, decimal, timestamp and CHAR
// cases set only the length.
struct GetHashInput {
  const void* value;
  const ColumnType& type;
  HashInput* in;

  template <typename T>
  void operator()(NumberTag<T>) const { in->len = sizeof(T); }
  template <typename T>
  void operator()(DecimalTag<T>) const { in->len = sizeof(T); }
  void operator()(NumberTag<float>) const {
    // The canonical form is stored in scratch because the hash runs after this call has returned
    // and a local variable would be gone by then.
    in->scratch.f = RawValue::CanonicalKey(LoadSlot<float>(value));
    in->data = &in->scratch.f;
    in->len = 4;
  }
  void operator()(NumberTag<double>) const {
    in->scratch.d = RawValue::CanonicalKey(LoadSlot<double>(value));
    in->data = &in->scratch.d;
    in->len = 8;
  }
  // Covers just the value's bytes; the slot can be wider, and its remaining bytes may differ
  // between equal timestamps.
  void operator()(TimestampTag) const { in->len = TimestampValue::Size(); }
  void operator()(StringTag) const {
    // Hashes the characters instead of the slot, which holds an address: equal strings stored in
    // different places must hash alike.
    StringValue s = LoadSlot<StringValue>(value);
    in->data = s.ptr;
    in->len = s.len;
  }
  void operator()(CharTag) const { in->len = type.len; }
  // Takes NULL, BOOLEAN and invalid types. BOOLEAN does not get here because HashValue returns
  // before visiting. Where DCHECK is compiled out, the length of 0 keeps the hash from reading any
  // bytes.
  template <typename Tag>
  void operator()(Tag) const {
    DCHECK(false) << "no hash for type: " << type.DebugString();
    in->len = 0;
  }
};

// The hash function is a template argument, so both public hashes share the same choice of bytes
// and the same handling of NULL and BOOLEAN and differ only in the final call.
template <uint32_t (*HashFn)(const void*, int32_t, uint32_t)>
uint32_t HashValue(const void* value, const ColumnType& type, uint32_t seed) {
  // Handled before anything reads the slot. The result depends on the seed alone, so NULLs of
  // different types hash alike.
  if (value == nullptr) return RawValue::HashCombine32(0, seed);
  // Mixes the stored byte directly into the seed, without using HashFn; true with seed 0 gives the
  // combining constant plus 1.
  if (type.type == TYPE_BOOLEAN) return RawValue::HashCombine32(LoadSlot<uint8_t>(value), seed);
  HashInput in;
  in.data = value;
  // Must come before the hash call: it sets in.len, which is uninitialized until then.
  VisitType(type, GetHashInput{value, type, &in});
  return HashFn(in.data, in.len, seed);
}

struct PrintToStream {
  const void* value;
  const ColumnType& type;
  std::stringstream* stream;

  void operator()(BoolTag) const {
    *stream << (LoadSlot<uint8_t>(value) != 0 ? "true" : "false");
  }
  // Widened so that a TINYINT prints as a number, not a character.
  void operator()(NumberTag<int8_t>) const {
    *stream << static_cast<int>(LoadSlot<int8_t>(value));
  }
  // Used for SMALLINT, INT and BIGINT; the plain overloads for int8_t, float and double are
  // preferred over this template.
  template <typename T>
  void operator()(NumberTag<T>) const { *stream << LoadSlot<T>(value); }
  void operator()(NumberTag<float>) const { PrintFloat(LoadSlot<float>(value), stream); }
  void operator()(NumberTag<double>) const { PrintFloat(LoadSlot<double>(value), stream); }
  void operator()(TimestampTag) const { *stream << LoadSlot<TimestampValue>(value); }
  void operator()(StringTag) const { *stream << LoadSlot<StringValue>(value); }
  void operator()(CharTag) const {
    // Writes exactly type.len characters, since a CHAR slot has no terminator to stop at.
    stream->write(static_cast<const char*>(value), type.len);
  }
  template <typename T>
  void operator()(DecimalTag<T>) const {
    *stream << DecimalValue<T>(LoadSlot<T>(value)).ToString(type);
  }
  template <typename Tag>
  void operator()(Tag) const { DCHECK(false) << "cannot print type: " << type.DebugString(); }
};

// Hands the value's bytes to 'append': fixed-width types as stored, a string
// as its characters, after its length when 'length_prefix' is set.
template <typename AppendFn>
struct AppendValueBytes {
  const void* value;
  const ColumnType& type;
  bool length_prefix;
  const AppendFn& append;

  const char* bytes() const { return static_cast<const char*>(value); }
  void operator()(BoolTag) const { append(bytes(), type.GetByteSize()); }
  template <typename T>
  void operator()(NumberTag<T>) const { append(bytes(), type.GetByteSize()); }
  template <typename T>
  void operator()(DecimalTag<T>) const { append(bytes(), type.GetByteSize()); }
  // Leaves out the slot bytes behind the value, so they cannot make the output of equal timestamps
  // differ.
  void operator()(TimestampTag) const { append(bytes(), TimestampValue::Size()); }
  void operator()(StringTag) const {
    StringValue s = LoadSlot<StringValue>(value);
    // The prefix has a fixed size, so a reader knows where the characters end whatever they
    // contain. Without it, lists such as ("a", "bc") and ("ab", "c") would give the same
    // characters.
    if (length_prefix) append(reinterpret_cast<const char*>(&s.len), sizeof(s.len));
    append(s.ptr, s.len);
  }
  void operator()(CharTag) const { append(bytes(), type.len); }
  template <typename Tag>
  void operator()(Tag) const {
    DCHECK(false) << "no byte form for type: " << type.DebugString();
  }
};

template <typename AppendFn>
void AppendBytes(const void* value, const ColumnType& type, bool length_prefix,
                 const AppendFn& append) {
  VisitType(type, AppendValueBytes<AppendFn>{value, type, length_prefix, append});
}

// Visitor for Compare. Only the sign of the result has a meaning shared by all types; the
// magnitude depends on the type.
struct CompareValues {
  const void* v1;
  const void* v2;
  const ColumnType& type;

  // The slots are not read, so two values of TYPE_NULL rank as equal.
  int operator()(NullTag) const { return 0; }
  // The narrow types compare by difference, which cannot overflow an int.
  int operator()(BoolTag) const { return LoadSlot<uint8_t>(v1) - LoadSlot<uint8_t>(v2); }
  int operator()(NumberTag<int8_t>) const { return LoadSlot<int8_t>(v1) - LoadSlot<int8_t>(v2); }
  // The extreme case is -32768 - 32767 = -65535, well within an int.
  int operator()(NumberTag<int16_t>) const {
    return LoadSlot<int16_t>(v1) - LoadSlot<int16_t>(v2);
  }
  template <typename T>
  int operator()(NumberTag<T>) const { return CompareNumbers(LoadSlot<T>(v1), LoadSlot<T>(v2)); }
  int operator()(NumberTag<float>) const {
    return CompareFloats(LoadSlot<float>(v1), LoadSlot<float>(v2));
  }
  int operator()(NumberTag<double>) const {
    return CompareFloats(LoadSlot<double>(v1), LoadSlot<double>(v2));
  }
  int operator()(TimestampTag) const {
    return CompareNumbers(LoadSlot<TimestampValue>(v1), LoadSlot<TimestampValue>(v2));
  }
  int operator()(StringTag) const {
    return LoadSlot<StringValue>(v1).Compare(LoadSlot<StringValue>(v2));
  }
  int operator()(CharTag) const {
    // Both lengths are type.len, so the comparison is bounded by the column's width and expects no
    // terminator.
    return StringCompare(static_cast<const char*>(v1), type.len,
                         static_cast<const char*>(v2), type.len, type.len);
  }
  template <typename T>
  int operator()(DecimalTag<T>) const { return CompareNumbers(LoadSlot<T>(v1), LoadSlot<T>(v2)); }
  int operator()(InvalidTag) const {
    DCHECK(false) << "invalid type: " << type.DebugString();
    return 0;
  }
};

// Visitor for Eq. For floating-point types it applies == and so differs from CompareValues on NaN:
// Compare gives 0 for two NaNs, Eq gives false. The two agree that -0.0 equals 0.0.
struct EqualValues {
  const void* v1;
  const void* v2;
  const ColumnType& type;

  bool operator()(BoolTag) const { return LoadSlot<uint8_t>(v1) == LoadSlot<uint8_t>(v2); }
  template <typename T>
  bool operator()(NumberTag<T>) const { return LoadSlot<T>(v1) == LoadSlot<T>(v2); }
  bool operator()(TimestampTag) const {
    return LoadSlot<TimestampValue>(v1) == LoadSlot<TimestampValue>(v2);
  }
  bool operator()(StringTag) const {
    return LoadSlot<StringValue>(v1).Eq(LoadSlot<StringValue>(v2));
  }
  bool operator()(CharTag) const { return CompareValues{v1, v2, type}(CharTag()) == 0; }
  template <typename T>
  bool operator()(DecimalTag<T>) const { return LoadSlot<T>(v1) == LoadSlot<T>(v2); }
  // Takes TYPE_NULL as well as invalid types, so TYPE_NULL can be passed to Compare but not to Eq.
  template <typename Tag>
  bool operator()(Tag) const {
    DCHECK(false) << type.DebugString();
    return false;
  }
};

// Visitor for Write. Fixed-width values are copied as bytes, which works for unaligned addresses
// on either side; strings depend on the pool.
struct WriteValue {
  const void* value;
  void* dst;
  const ColumnType& type;
  MemPool* pool;

  void operator()(NullTag) const {}
  void operator()(BoolTag) const { memcpy(dst, value, type.GetByteSize()); }
  template <typename T>
  void operator()(NumberTag<T>) const { memcpy(dst, value, type.GetByteSize()); }
  template <typename T>
  void operator()(DecimalTag<T>) const { memcpy(dst, value, type.GetByteSize()); }
  void operator()(TimestampTag) const {
    // Skips a copy onto itself, as memcpy must not be given overlapping ranges.
    if (dst != value) memcpy(dst, value, TimestampValue::Size());
  }
  void operator()(CharTag) const {
    if (dst != value) memmove(dst, value, type.len);
  }
  void operator()(StringTag) const {
    StringValue src = LoadSlot<StringValue>(value);
    // The new StringValue is completed in a local variable and stored last, so dst is written in
    // one step and may be unaligned.
    StringValue result = src;
    // With a pool the characters are copied and live as long as the pool's memory. Without one,
    // the result points at the source's characters, which must then outlive dst.
    if (pool != nullptr) {
      result.ptr = reinterpret_cast<char*>(pool->Allocate(src.len));
      if (src.len > 0) memcpy(result.ptr, src.ptr, src.len);
    }
    memcpy(dst, &result, sizeof(result));
  }
  void operator()(InvalidTag) const {
    DCHECK(false) << "RawValue::Write(): bad type: " << type.DebugString();
  }
};

// The text of the fixed-width types into a buffer: the same forms as
// PrintToStream at ASCII_PRECISION digits (the C library's %.16g, which is
// what the stream's general notation is defined as).
struct PrintToBuffer {
  const void* value;
  const ColumnType& type;
  char* buffer;

  int operator()(BoolTag) const {
    bool b = LoadSlot<uint8_t>(value) != 0;
    memcpy(buffer, b ? "true" : "false", b ? 4 : 5);
    return b ? 4 : 5;
  }
  template <typename T>
  int operator()(NumberTag<T>) const {
    char* end =
        std::to_chars(buffer, buffer + RawValue::MAX_FIXED_TEXT_LEN, LoadSlot<T>(value)).ptr;
    return static_cast<int>(end - buffer);
  }
  template <typename T>
  int PrintFloat(T v) const {
    const char* text = nullptr;
    if (std::isnan(v)) {
      text = "NaN";
    } else if (std::isinf(v)) {
      text = v < 0 ? "-Infinity" : "Infinity";
    }
    if (text != nullptr) {
      int n = static_cast<int>(strlen(text));
      memcpy(buffer, text, n);
      return n;
    }
    // A float prints the digits of its exact value, as the stream does: 0.1f gives
    // 0.1000000014901161 and not 0.1.
    char* end = std::to_chars(buffer, buffer + RawValue::MAX_FIXED_TEXT_LEN, v,
                              std::chars_format::general, RawValue::ASCII_PRECISION)
                    .ptr;
    return static_cast<int>(end - buffer);
  }
  int operator()(NumberTag<float>) const { return PrintFloat(LoadSlot<float>(value)); }
  int operator()(NumberTag<double>) const { return PrintFloat(LoadSlot<double>(value)); }
  int operator()(TimestampTag) const { return LoadSlot<TimestampValue>(value).ToText(buffer); }
  template <typename T>
  int operator()(DecimalTag<T>) const {
    // Scales above 38 are refused here, and PrintValue then falls back on the stream form.
    if (type.scale > 38) return -1;
    return DecimalValue<T>(LoadSlot<T>(value)).ToText(type, buffer);
  }
  // STRING and CHAR arrive here too. Their length is not bounded by the buffer, so they are
  // declined without a DCHECK.
  template <typename Tag>
  int operator()(Tag) const { return -1; }
};

}  // namespace

// Returns the length of the text in buffer, or -1 when the caller must use another form. A scale
// of 0 or more on FLOAT or DOUBLE is such a case, because PrintToBuffer knows only general
// notation; for other types scale has no effect.
int RawValue::PrintFixedValue(const void* value, const ColumnType& type, int scale,
                              char* buffer) {
  DCHECK(value != nullptr);
  if (scale >= 0 && (type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE)) return -1;
  return VisitType(type, PrintToBuffer{value, type, buffer});
}

// Prints with the precision the stream already has unless scale is 0 or more, in which case
// floating-point values get that many decimals: 0.1 with scale 3 gives 0.100.
void RawValue::PrintValue(const void* value, const ColumnType& type, int scale,
                          std::stringstream* stream) {
  if (value == nullptr) {
    *stream << "NULL";
    return;
  }
  // Saved before any change and put back after printing, so the setting for one value does not
  // carry over to the next thing the caller writes.
  std::streamsize old_precision = stream->precision();
  std::ios_base::fmtflags old_flags = stream->flags();
  if (scale >= 0) {
    stream->precision(scale);
    *stream << std::fixed;
  }
  VisitType(type, PrintToStream{value, type, stream});
  stream->precision(old_precision);
  stream->flags(old_flags);
}

// Replaces the contents of str. Strings, CHARs and booleans are assigned directly, other types go
// through PrintFixedValue, and the stream is built only when that declines, which avoids its cost
// for most values.
void RawValue::PrintValue(const void* value, const ColumnType& type, int scale,
                          std::string* str) {
  if (value == nullptr) {
    *str = "NULL";
    return;
  }
  switch (type.type) {
    case TYPE_STRING: {
      StringValue s = LoadSlot<StringValue>(value);
      // Uses the length, so NUL characters inside the string are kept.
      str->assign(s.ptr, s.len);
      return;
    }
    case TYPE_CHAR:
      str->assign(static_cast<const char*>(value), type.len);
      return;
    case TYPE_BOOLEAN:
      *str = LoadSlot<uint8_t>(value) != 0 ? "true" : "false";
      return;
    default: {
      char buffer[MAX_FIXED_TEXT_LEN];
      int n = PrintFixedValue(value, type, scale, buffer);
      if (n >= 0) {
        str->assign(buffer, n);
        return;
      }
      std::stringstream out;
      // Matches the digits of the buffer form, so the text does not depend on which path was
      // taken. A scale of 0 or more overrides it inside the call.
      out.precision(ASCII_PRECISION);
      PrintValue(value, type, scale, &out);
      *str = out.str();
    }
  }
}

// Writes no marker and no length, so the output is not unique: NULL and an empty string both add
// nothing. Use AppendGroupingKey where lists of values must be told apart.
void RawValue::PrintValueAsBytes(const void* value, const ColumnType& type,
                                 std::stringstream* stream) {
  if (value == nullptr) return;
  AppendBytes(value, type, false,
              [stream](const char* p, int64_t n) { stream->write(p, n); });
}

// Appends to key, so the columns of a row can be added one after another. For the same list of
// column types, the marker and the string length show where each value ends: a NULL string adds
// one zero byte, an empty string adds the marker 1 and a length of 0.
void RawValue::AppendGroupingKey(const void* value, const ColumnType& type, std::string* key) {
  if (value == nullptr) {
    key->push_back('\0');
    return;
  }
  key->push_back('\1');
  AppendBytes(value, type, true, [key](const char* p, int64_t n) { key->append(p, n); });
}

// Returns a negative number, 0 or a positive number. NULLs must be handled by the caller, as
// neither pointer may be null.
int RawValue::Compare(const void* v1, const void* v2, const ColumnType& type) {
  DCHECK(v1 != nullptr);
  DCHECK(v2 != nullptr);
  return VisitType(type, CompareValues{v1, v2, type});
}

// Neither pointer may be null. Do not replace this with Compare(...) == 0, which gives a different
// answer for two NaNs.
bool RawValue::Eq(const void* v1, const void* v2, const ColumnType& type) {
  DCHECK(v1 != nullptr);
  DCHECK(v2 != nullptr);
  return VisitType(type, EqualValues{v1, v2, type});
}

// The value must not be null; the overload for tuples takes care of NULL. The pool matters only
// for strings.
void RawValue::Write(const void* value, void* dst, const ColumnType& type, MemPool* pool) {
  DCHECK(value != nullptr);
  VisitType(type, WriteValue{value, dst, type, pool});
}

void RawValue::Write(const void* value, Tuple* tuple, const SlotDescriptor* slot_desc,
                     MemPool* pool) {
  if (value == nullptr) {
    // Sets the indicator and leaves the slot's old bytes, so readers must test the indicator
    // before reading the slot.
    tuple->SetNull(slot_desc->null_indicator_offset());
  } else {
    // Writes the slot and nothing else; the null indicator is left as the caller set it.
    Write(value, tuple->GetSlot(slot_desc->tuple_offset()), slot_desc->type(), pool);
  }
}

// The same value, type and seed give the same result, and passing one column's hash as the next
// column's seed combines several columns into one hash.
uint32_t RawValue::GetHashValue(const void* value, const ColumnType& type, uint32_t seed) {
  return HashValue<HashUtil::Hash>(value, type, seed);
}

// Follows the same rules as GetHashValue but yields different numbers, so the two sides of a
// comparison must use the same one of the two.
uint32_t RawValue::GetHashValueFnv(const void* value, const ColumnType& type, uint32_t seed) {
  return HashValue<HashUtil::FnvHash64to32>(value, type, seed);
}

}  // namespace orvex
