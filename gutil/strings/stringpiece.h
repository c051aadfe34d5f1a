// Copyright (c) the Orvex developers.
//
// StringPiece: a pointer and a signed 32-bit length naming characters it
// does not own. Functions that only read text take one by value; the text
// must outlive every view of it. Searches never allocate and return
// StringPiece::npos when nothing is found.
//
// Charmap: a set of byte values, one bit per value.

#ifndef ORVEX_GUTIL_STRINGS_STRINGPIECE_H
#define ORVEX_GUTIL_STRINGS_STRINGPIECE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>

#include <glog/logging.h>

class StringPiece {
 public:
  typedef size_t size_type;
  typedef const char* const_iterator;
  typedef const char* iterator;

  static const size_type npos;

  StringPiece() : ptr_(nullptr), length_(0) {}

  // A null 'str' gives an empty view with a null pointer.
  StringPiece(const char* str)  // NOLINT: implicit by design
      : ptr_(str), length_(0) {
    if (str != nullptr) {
      size_t len = strlen(str);
      DCHECK_LE(len, static_cast<size_t>(INT_MAX));
      length_ = static_cast<int>(len);
    }
  }

  StringPiece(const std::string& str)  // NOLINT: implicit by design
      : ptr_(str.data()), length_(0) {
    DCHECK_LE(str.size(), static_cast<size_t>(INT_MAX));
    length_ = static_cast<int>(str.size());
  }

  StringPiece(const char* offset, int len) : ptr_(offset), length_(len) {
    DCHECK_GE(len, 0);
  }

  // 'x' from 'pos' to its end.
  StringPiece(StringPiece x, int pos);
  // 'x' from 'pos', at most 'len' characters.
  StringPiece(StringPiece x, int pos, int len);

  const char* data() const { return ptr_; }
  int size() const { return length_; }
  int length() const { return length_; }
  bool empty() const { return length_ == 0; }
  const_iterator begin() const { return ptr_; }
  const_iterator end() const { return ptr_ + length_; }

  void clear() {
    ptr_ = nullptr;
    length_ = 0;
  }
  void set(const char* data, int len) {
    DCHECK_GE(len, 0);
    ptr_ = data;
    length_ = len;
  }
  void set(const char* str) { *this = StringPiece(str); }

  char operator[](int i) const {
    DCHECK_LE(0, i);
    DCHECK_LT(i, length_);
    return ptr_[i];
  }

  void remove_prefix(int n) {
    DCHECK_GE(n, 0);
    DCHECK_LE(n, length_);
    ptr_ += n;
    length_ -= n;
  }
  void remove_suffix(int n) {
    DCHECK_GE(n, 0);
    DCHECK_LE(n, length_);
    length_ -= n;
  }

  // Negative, zero or positive as this view sorts before, with or after 'x'
  // (unsigned bytes; on a common prefix the shorter view first).
  int compare(StringPiece x) const;

  bool starts_with(StringPiece x) const {
    return length_ >= x.length_ && (x.length_ == 0 || memcmp(ptr_, x.ptr_, x.length_) == 0);
  }
  bool ends_with(StringPiece x) const {
    return length_ >= x.length_ &&
           (x.length_ == 0 || memcmp(ptr_ + (length_ - x.length_), x.ptr_, x.length_) == 0);
  }

  // The target becomes (CopyToString) or is extended by (AppendToString)
  // the viewed text.
  void CopyToString(std::string* target) const;
  void AppendToString(std::string* target) const;

  // A new string; a view with a null pointer gives "".
  std::string ToString() const;
  std::string as_string() const { return ToString(); }

  // Copies min(size() - pos, n) characters from 'pos' to 'buf' (no NUL) and
  // returns that count. 'pos' must not exceed size().
  size_type copy(char* buf, size_type n, size_type pos = 0) const;

  bool contains(StringPiece s) const { return find(s, 0) != npos; }

  size_type find(StringPiece s, size_type pos = 0) const;
  size_type find(char c, size_type pos = 0) const;
  size_type rfind(StringPiece s, size_type pos = npos) const;
  size_type rfind(char c, size_type pos = npos) const;

  size_type find_first_of(StringPiece s, size_type pos = 0) const;
  size_type find_first_of(char c, size_type pos = 0) const { return find(c, pos); }
  size_type find_first_not_of(StringPiece s, size_type pos = 0) const;
  size_type find_first_not_of(char c, size_type pos = 0) const;
  size_type find_last_of(StringPiece s, size_type pos = npos) const;
  size_type find_last_of(char c, size_type pos = npos) const { return rfind(c, pos); }
  size_type find_last_not_of(StringPiece s, size_type pos = npos) const;
  size_type find_last_not_of(char c, size_type pos = npos) const;

  // 'pos' is first lowered to size(), then 'n' to size() - pos.
  StringPiece substr(size_type pos, size_type n = npos) const;

 private:
  const char* ptr_;
  int length_;
};

inline bool operator==(StringPiece x, StringPiece y) {
  if (x.size() != y.size()) return false;
  return x.data() == y.data() || x.size() == 0 ||
         memcmp(x.data(), y.data(), x.size()) == 0;
}
inline bool operator!=(StringPiece x, StringPiece y) { return !(x == y); }
inline bool operator<(StringPiece x, StringPiece y) { return x.compare(y) < 0; }
inline bool operator>(StringPiece x, StringPiece y) { return y < x; }
inline bool operator<=(StringPiece x, StringPiece y) { return !(y < x); }
inline bool operator>=(StringPiece x, StringPiece y) { return !(x < y); }

// Writes exactly size() bytes, NULs included; the field width is ignored.
std::ostream& operator<<(std::ostream& o, StringPiece piece);

// The string hash of hash containers keyed by text. Never 0xFFFFFFFF, so
// that value is free to mark an empty slot.
uint32_t HashTo32(const char* s, uint32_t len);

namespace std {
template <>
struct hash<StringPiece> {
  size_t operator()(StringPiece s) const {
    return HashTo32(s.data(), static_cast<uint32_t>(s.size()));
  }
};
}  // namespace std

// A set of byte values: bit c % 32 of word c / 32 stands for byte value c.
// The constructors are constexpr so that a process-wide Charmap is complete
// before any static initialiser can use it.
class Charmap {
 public:
  // The bytes of the NUL-terminated 'chars'.
  constexpr explicit Charmap(const char* chars) : m_() {
    int len = 0;
    while (chars[len] != '\0') ++len;
    Init(chars, len);
  }
  constexpr Charmap(const char* chars, int len) : m_() { Init(chars, len); }

  constexpr bool contains(unsigned char c) const {
    return (m_[c >> 5] >> (c & 31)) & 1;
  }

  // Clears the set, then adds the 'len' bytes at 'chars'.
  constexpr void Init(const char* chars, int len) {
    for (int i = 0; i < 8; ++i) m_[i] = 0;
    for (int i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(chars[i]);
      m_[c >> 5] |= uint32_t{1} << (c & 31);
    }
  }

 private:
  uint32_t m_[8];
};

#endif
