// Copyright (c) the Orvex developers.

#include "gutil/strings/stringpiece.h"

#include <algorithm>
#include <ostream>

#include "gutil/hash/string-hash.h"
#include "gutil/strings/memutil.h"

// Implements the out-of-line part of a non-owning text view: slicing, ordering, copying into
// strings or buffers, searching, and the hash of text. Searches settle empty input first, because
// an empty view may hold a null pointer, then scan and return an offset from the start of the
// view, not from pos. Backward scans clamp their start to the last possible index. Set searches
// hand a set of one character to the single-character methods and build a ByteTable for a larger
// one.
const StringPiece::size_type StringPiece::npos = static_cast<size_type>(-1);

namespace {

// One flag per byte value: a set of two or more characters costs one table
// lookup per character scanned.
struct ByteTable {
  explicit ByteTable(StringPiece set) : in_set() {
    // The cast keeps the index in 0 to 255 where char is signed: '\xff' would otherwise index at
    // -1.
    for (char c : set) in_set[static_cast<unsigned char>(c)] = true;
  }
  bool contains(char c) const { return in_set[static_cast<unsigned char>(c)]; }
  bool in_set[256];
};

}  // namespace

StringPiece::StringPiece(StringPiece x, int pos) {
  CHECK_LE(0, pos);
  // pos may equal the length, which gives an empty view at the end of x.
  CHECK_LE(pos, x.length_);
  ptr_ = x.ptr_ + pos;
  length_ = x.length_ - pos;
}

StringPiece::StringPiece(StringPiece x, int pos, int len) {
  CHECK_LE(0, pos);
  CHECK_LE(pos, x.length_);
  CHECK_GE(len, 0);
  ptr_ = x.ptr_ + pos;
  // Clipping against what is left, not comparing pos + len, avoids int overflow for a huge len: 5
  // characters, pos 3 and len 10 give min(10, 2) = 2.
  length_ = std::min(len, x.length_ - pos);
}

int StringPiece::compare(StringPiece x) const {
  int common = std::min(length_, x.length_);
  // With nothing in common either pointer may be null, so memcmp is not called. "ab" against "abc"
  // compares 2 bytes as equal, and the lengths then give -1.
  int r = common == 0 ? 0 : memcmp(ptr_, x.ptr_, common);
  if (r != 0) return r;
  if (length_ < x.length_) return -1;
  if (length_ > x.length_) return 1;
  return 0;
}

void StringPiece::CopyToString(std::string* target) const {
  if (length_ == 0) {
    target->clear();
  } else {
    target->assign(ptr_, length_);
  }
}

void StringPiece::AppendToString(std::string* target) const {
  if (length_ > 0) target->append(ptr_, length_);
}

std::string StringPiece::ToString() const {
  if (ptr_ == nullptr || length_ == 0) return std::string();
  return std::string(ptr_, length_);
}

StringPiece::size_type StringPiece::copy(char* buf, size_type n, size_type pos) const {
  DCHECK_LE(pos, static_cast<size_type>(length_));
  // The int length is converted to the unsigned size_type, so a pos beyond the length would wrap
  // to a huge count.
  size_type ret = std::min(length_ - pos, n);
  if (ret > 0) memcpy(buf, ptr_ + pos, ret);
  return ret;
}

StringPiece::size_type StringPiece::find(StringPiece s, size_type pos) const {
  if (length_ <= 0 || pos > static_cast<size_type>(length_)) {
    // In an empty view the one match is an empty s at 0.
    return (length_ == 0 && pos == 0 && s.length_ == 0) ? 0 : npos;
  }
  const char* result = memmatch(ptr_ + pos, length_ - pos, s.ptr_, s.length_);
  return result == nullptr ? npos : static_cast<size_type>(result - ptr_);
}

StringPiece::size_type StringPiece::find(char c, size_type pos) const {
  if (length_ <= 0 || pos >= static_cast<size_type>(length_)) return npos;
  const void* result = memchr(ptr_ + pos, c, length_ - pos);
  return result == nullptr ? npos
                           : static_cast<size_type>(static_cast<const char*>(result) - ptr_);
}

StringPiece::size_type StringPiece::rfind(StringPiece s, size_type pos) const {
  if (length_ < s.length_) return npos;
  const size_type ulen = static_cast<size_type>(length_);
  if (s.length_ == 0) return std::min(ulen, pos);
  // pos bounds where a match may start, not where it ends: in "abab", the search for "ab" starts
  // at min(4 - 2, npos) = 2.
  size_type i = std::min(ulen - s.length_, pos);
  for (;; --i) {
    if (memcmp(ptr_ + i, s.ptr_, s.length_) == 0) return i;
    // Tested before the decrement, since an unsigned i would wrap below 0 and the loop has no
    // other end.
    if (i == 0) return npos;
  }
}

StringPiece::size_type StringPiece::rfind(char c, size_type pos) const {
  if (length_ <= 0) return npos;
  for (size_type i = std::min(pos, static_cast<size_type>(length_ - 1));; --i) {
    if (ptr_[i] == c) return i;
    if (i == 0) return npos;
  }
}

StringPiece::size_type StringPiece::find_first_of(StringPiece s, size_type pos) const {
  if (length_ <= 0 || s.length_ <= 0) return npos;
  if (s.length_ == 1) return find(s.ptr_[0], pos);
  ByteTable table(s);
  for (size_type i = pos; i < static_cast<size_type>(length_); ++i) {
    if (table.contains(ptr_[i])) return i;
  }
  return npos;
}

StringPiece::size_type StringPiece::find_first_not_of(StringPiece s, size_type pos) const {
  if (length_ <= 0) return npos;
  if (s.length_ <= 0) return 0;
  if (s.length_ == 1) return find_first_not_of(s.ptr_[0], pos);
  ByteTable table(s);
  for (size_type i = pos; i < static_cast<size_type>(length_); ++i) {
    if (!table.contains(ptr_[i])) return i;
  }
  return npos;
}

StringPiece::size_type StringPiece::find_first_not_of(char c, size_type pos) const {
  if (length_ <= 0) return npos;
  for (size_type i = pos; i < static_cast<size_type>(length_); ++i) {
    if (ptr_[i] != c) return i;
  }
  return npos;
}

StringPiece::size_type StringPiece::find_last_of(StringPiece s, size_type pos) const {
  if (length_ <= 0 || s.length_ <= 0) return npos;
  if (s.length_ == 1) return rfind(s.ptr_[0], pos);
  ByteTable table(s);
  for (size_type i = std::min(pos, static_cast<size_type>(length_ - 1));; --i) {
    if (table.contains(ptr_[i])) return i;
    if (i == 0) return npos;
  }
}

StringPiece::size_type StringPiece::find_last_not_of(StringPiece s, size_type pos) const {
  if (length_ <= 0) return npos;
  size_type i = std::min(pos, static_cast<size_type>(length_ - 1));
  // Every character is outside an empty set, so the clamped start is the answer.
  if (s.length_ <= 0) return i;
  if (s.length_ == 1) return find_last_not_of(s.ptr_[0], pos);
  ByteTable table(s);
  for (;; --i) {
    if (!table.contains(ptr_[i])) return i;
    if (i == 0) return npos;
  }
}

StringPiece::size_type StringPiece::find_last_not_of(char c, size_type pos) const {
  if (length_ <= 0) return npos;
  for (size_type i = std::min(pos, static_cast<size_type>(length_ - 1));; --i) {
    if (ptr_[i] != c) return i;
    if (i == 0) return npos;
  }
}

StringPiece StringPiece::substr(size_type pos, size_type n) const {
  const size_type ulen = static_cast<size_type>(length_);
  if (pos > ulen) pos = ulen;
  // Compared with what remains after pos, so n = npos cannot overflow a sum.
  if (n > ulen - pos) n = ulen - pos;
  return StringPiece(ptr_ + pos, static_cast<int>(n));
}

std::ostream& operator<<(std::ostream& o, StringPiece piece) {
  if (piece.size() > 0) o.write(piece.data(), piece.size());
  return o;
}

uint32_t HashTo32(const char* s, uint32_t len) {
  uint32_t hash = Hash32StringWithSeed(s, len, 314159265);
  // The reserved value is folded onto its neighbour, so both raw hashes give 0xFFFFFFFE; equal
  // hashes still need a text comparison.
  return hash == 0xFFFFFFFFu ? 0xFFFFFFFEu : hash;
}
