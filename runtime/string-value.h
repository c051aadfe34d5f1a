// Copyright (c) the Orvex developers.
//
// The value of a STRING slot: a view of bytes owned by a memory pool, a row
// batch, a literal or a string. Copying a StringValue copies the view only.

#ifndef ORVEX_RUNTIME_STRING_VALUE_H
#define ORVEX_RUNTIME_STRING_VALUE_H

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "udf/udf.h"
#include "util/hash-util.h"

namespace orvex {

struct StringValue {
  static const char* LLVM_CLASS_NAME;

  // Not NUL-terminated; may be null when len is 0.
  char* ptr;
  int32_t len;

  StringValue() : ptr(nullptr), len(0) {}
  StringValue(char* ptr, int len) : ptr(ptr), len(len) {}
  // The length by strlen.
  explicit StringValue(const char* ptr)
    : ptr(const_cast<char*>(ptr)), len(static_cast<int32_t>(strlen(ptr))) {}
  // The string must outlive the view.
  explicit StringValue(const std::string& s)
    : ptr(const_cast<char*>(s.data())), len(static_cast<int32_t>(s.size())) {}

  inline int Compare(const StringValue& other) const;
  inline bool Eq(const StringValue& other) const;
  bool Ne(const StringValue& other) const { return !Eq(other); }
  bool Lt(const StringValue& other) const { return Compare(other) < 0; }
  bool Le(const StringValue& other) const { return Compare(other) <= 0; }
  bool Gt(const StringValue& other) const { return Compare(other) > 0; }
  bool Ge(const StringValue& other) const { return Compare(other) >= 0; }
  bool operator==(const StringValue& other) const { return Eq(other); }
  bool operator!=(const StringValue& other) const { return Ne(other); }
  bool operator<(const StringValue& other) const { return Lt(other); }
  bool operator>(const StringValue& other) const { return Gt(other); }

  // 'len' bytes from 'start', or up to the end for a negative 'len'. The
  // caller keeps within the value: nothing is checked.
  StringValue Substring(int start, int len) const {
    return StringValue(ptr + start, len >= 0 ? len : this->len - start);
  }
  StringValue Substring(int start) const { return Substring(start, -1); }

  // Without leading and trailing blanks (0x20 only).
  StringValue Trim() const;

  // A copy of the bytes.
  std::string DebugString() const { return std::string(ptr, len); }

  void ToStringVal(orvex_udf::StringVal* sv) const {
    *sv = orvex_udf::StringVal(reinterpret_cast<uint8_t*>(ptr), len);
  }
  // The null flag is the caller's to test.
  static StringValue FromStringVal(const orvex_udf::StringVal& sv) {
    return StringValue(reinterpret_cast<char*>(sv.ptr), sv.len);
  }
};

// Writes exactly the bytes.
std::ostream& operator<<(std::ostream& os, const StringValue& string_value);

// The hash of hash containers keyed by StringValue.
inline std::size_t hash_value(const StringValue& v) {
  return HashUtil::Hash(v.ptr, v.len, 0);
}

}  // namespace orvex

// The comparison, on the path of every sort, merge and string predicate.
#include "runtime/string-value.inline.h"

#endif
