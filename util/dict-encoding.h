// Copyright (c) the Orvex developers.
//
// Dictionary encoding of Parquet column chunks (PLAIN_DICTIONARY). The
// dictionary page holds every distinct value once, PLAIN-encoded, in the
// order first seen; a data page's value section is one byte of index bit
// width followed by the indices in the run-length / bit-packed hybrid
// (util/rle-encoding.h). DictEncoder writes exactly what DictDecoder reads.
//
// The decoder's input comes from files: building it from a page reads
// nothing outside the page (a last entry cut off, or a string of negative
// length, is an error), an index width above 32 is refused before any
// index is read, and an index outside the dictionary is a false result.

#ifndef ORVEX_UTIL_DICT_ENCODING_H
#define ORVEX_UTIL_DICT_ENCODING_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <glog/logging.h>

#include "common/status.h"
#include "exec/parquet-common.h"
#include "gutil/strings/substitute.h"
#include "runtime/decimal-value.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "util/bit-util.h"
#include "util/hash-util.h"
#include "util/rle-encoding.h"
#include "util/strided-prefetch.h"

namespace orvex {

class DictEncoderBase {
 public:
  // The indices are buffered in chunks of this many.
  static constexpr int kIndexChunk = 4096;

  // Indices still buffered at destruction are a broken invariant: the
  // column writer clears them with every page it finishes.
  virtual ~DictEncoderBase() { CHECK_EQ(0, num_buffered_indices()); }

  // The chunks' addresses are held in the encoder: it does not move.
  DictEncoderBase(const DictEncoderBase&) = delete;
  DictEncoderBase& operator=(const DictEncoderBase&) = delete;

  // The dictionary page body into 'buffer', which holds at least
  // dict_encoded_size() bytes.
  virtual void WriteDict(uint8_t* buffer) = 0;

  virtual int num_entries() const = 0;

  // Forgets the buffered indices, keeping their chunks for the next page;
  // the dictionary stays.
  void ClearIndices() {
    num_full_index_chunks_ = 0;
    if (!index_chunks_.empty()) {
      index_pos_ = index_chunks_[0].get();
      index_end_ = index_pos_ + kIndexChunk;
    }
  }

  // How many indices are buffered.
  int num_buffered_indices() const {
    if (index_end_ == nullptr) return 0;
    return num_full_index_chunks_ * kIndexChunk +
           (kIndexChunk - static_cast<int>(index_end_ - index_pos_));
  }

  // The bit width of the indices: 0 without entries, 1 for one, else the
  // ceiling of log2 of the count.
  int bit_width() const {
    const int n = num_entries();
    if (n <= 1) return n;
    return BitUtil::Log2(static_cast<uint64_t>(n));
  }

  // What WriteData would need for the buffered indices, by the hybrid's
  // estimate: mixed runs can take more, and WriteData then returns -1 (the
  // column writer retries with a larger buffer).
  int EstimatedDataEncodedSize() const {
    return 1 + RleEncoder::MaxBufferSize(bit_width(), num_buffered_indices());
  }

  int dict_encoded_size() const { return dict_encoded_size_; }

  // The data page's value section for the buffered indices: the bit width
  // byte, then the indices. Its length, or -1 when it does not fit (the
  // indices stay buffered). Needs an entry and a buffer of at least
  // 1 + RleEncoder::MinBufferSize(bit_width()) bytes.
  int WriteData(uint8_t* buffer, int buffer_len);

 protected:
  explicit DictEncoderBase(MemPool* pool) : dict_encoded_size_(0), pool_(pool) {}

  // Appends the index of a value put. Inlined into every caller's loop, it
  // is a compare and a store: the end of the chunk is the only test, and
  // the chunk change is a call out of line. (A vector's push_back kept its
  // reallocation inline and took the index by reference, which made the
  // caller's loop spill the index and reload the vector's three pointers
  // for every value.)
  __attribute__((always_inline)) void AppendIndex(int index) {
    if (__builtin_expect(index_pos_ == index_end_, 0)) NextIndexChunk();
    *index_pos_++ = index;
  }

  // Bytes of the dictionary page body.
  int dict_encoded_size_;
  // Where string entries are copied; not owned.
  MemPool* pool_;

 private:
  // Moves to the next chunk, allocating it the first time: pages of a
  // column mostly hold alike numbers of values, so after the first page
  // no chunk is allocated again, and growth copies nothing.
  __attribute__((noinline, cold)) void NextIndexChunk() {
    if (index_end_ != nullptr) ++num_full_index_chunks_;
    if (static_cast<size_t>(num_full_index_chunks_) == index_chunks_.size()) {
      index_chunks_.emplace_back(new int[kIndexChunk]);
    }
    index_pos_ = index_chunks_[num_full_index_chunks_].get();
    index_end_ = index_pos_ + kIndexChunk;
  }

  // The index of every value put since the last ClearIndices, in order:
  // the first 'num_full_index_chunks_' chunks full, then the current chunk
  // up to 'index_pos_'. 'index_end_' is the current chunk's end (null
  // before the first chunk). Chunks after the current one are kept from
  // earlier pages.
  std::vector<std::unique_ptr<int[]>> index_chunks_;
  int num_full_index_chunks_ = 0;
  int* index_pos_ = nullptr;
  int* index_end_ = nullptr;
};

namespace dict_internal {

// Integers hash to themselves, sign-extended: the library's own hash, which
// the map knows to be cheap (it then keeps no hash codes in its nodes).
template <typename T>
struct DictHash : std::hash<T> {};

// Every NaN alike (though no NaN equals another), and 0.0 with -0.0.
template <typename F>
struct FloatDictHash {
  size_t operator()(F v) const {
    if (std::isnan(v)) return 0x7FF80000u;
    if (v == 0) return 0;
    uint64_t bits = 0;
    memcpy(&bits, &v, sizeof(v));
    // Fold the high bits in, which carry a float's exponent.
    return static_cast<size_t>(bits ^ (bits >> 29) ^ (bits >> 47));
  }
};
template <>
struct DictHash<float> : FloatDictHash<float> {};
template <>
struct DictHash<double> : FloatDictHash<double> {};

// The bytes of a string of at most 16 bytes as two words, read in place:
// two loads that overlap when the string is shorter than both, never a
// byte outside it. Equal strings of one length give equal words, and
// strings of one length with equal words are equal.
struct ShortStringWords {
  uint64_t a = 0;
  uint64_t b = 0;
  ShortStringWords() = default;
  explicit ShortStringWords(const StringValue& v) {
    const char* p = v.ptr;
    const int len = v.len;
    if (len >= 8) {
      memcpy(&a, p, 8);
      memcpy(&b, p + len - 8, 8);
    } else if (len >= 4) {
      uint32_t x;
      uint32_t y;
      memcpy(&x, p, 4);
      memcpy(&y, p + len - 4, 4);
      a = x;
      b = y;
    } else if (len > 0) {
      a = static_cast<uint8_t>(p[0]) | static_cast<uint32_t>(static_cast<uint8_t>(p[len / 2])) << 8 |
          static_cast<uint32_t>(static_cast<uint8_t>(p[len - 1])) << 16;
    }
  }
};
constexpr int kShortString = 16;

template <>
struct DictHash<TimestampValue> {
  size_t operator()(const TimestampValue& v) const { return v.Hash(0); }
};
// Decimals hash their unscaled value as the integers do, inline (a CRC call
// per value before); a 16-byte value folds its high half in.
template <typename T>
struct DictHash<DecimalValue<T>> {
  size_t operator()(const DecimalValue<T>& v) const {
    if constexpr (sizeof(T) <= sizeof(uint64_t)) {
      return static_cast<size_t>(static_cast<int64_t>(v.value()));
    } else {
      const uint128_t u = static_cast<uint128_t>(v.value());
      return static_cast<size_t>(static_cast<uint64_t>(u) ^
                                 static_cast<uint64_t>(u >> 64) * 0xC2B2AE3D27D4EB4FULL);
    }
  }
};

// Keys equal as the values are, except that 0.0 and -0.0 are two entries:
// one entry for both would turn every -0.0 after a 0.0 into 0.0 (and back).
template <typename T>
struct DictEqual : std::equal_to<T> {};
template <typename F>
struct FloatDictEqual {
  bool operator()(F a, F b) const { return a == b && std::signbit(a) == std::signbit(b); }
};
template <>
struct DictEqual<float> : FloatDictEqual<float> {};
template <>
struct DictEqual<double> : FloatDictEqual<double> {};

template <typename T>
inline bool IsNaN(const T& v) { return false; }
template <>
inline bool IsNaN(const float& v) { return std::isnan(v); }
template <>
inline bool IsNaN(const double& v) { return std::isnan(v); }

// 'n' copies of 'value' from 'out' on; 16 bytes a store for the narrow
// types (the plain loop stores one value a cycle).
template <typename T>
inline void Fill(T* out, int n, const T& value) {
  int i = 0;
#ifdef __SSE2__
  if constexpr (std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8)) {
    uint8_t pattern[16];
    for (size_t b = 0; b < 16; b += sizeof(T)) memcpy(pattern + b, &value, sizeof(T));
    __m128i v;
    memcpy(&v, pattern, sizeof(v));
    constexpr int kPerStore = static_cast<int>(16 / sizeof(T));
    for (; i + kPerStore <= n; i += kPerStore) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    }
  }
#endif
  for (; i < n; ++i) out[i] = value;
}

// A hash spread over the bits a table uses (Fibonacci hashing): integers
// hash to themselves.
inline uint32_t MixHash(uint64_t h) {
  return static_cast<uint32_t>((h * 0x9E3779B97F4A7C15ULL) >> 32);
}

// Integer keys of up to 4 bytes keep no hash: the key is compared as
// cheaply, and it gives the hash again when the table grows. An INT slot
// is then 8 bytes instead of 12, so a table of a given number of entries
// takes two thirds of the cache it took.
template <typename T>
constexpr bool kSlotWithoutHash = std::is_integral_v<T> && sizeof(T) <= 4;

// A slot of the encoder's table: an entry's index + 1 (0: empty), its mixed
// hash and the entry.
template <typename T, typename = void>
struct DictSlot {
  uint32_t hash = 0;
  int32_t index_plus_one = 0;
  T key;
};
template <typename T>
struct DictSlot<T, std::enable_if_t<kSlotWithoutHash<T>>> {
  int32_t index_plus_one = 0;
  T key;
};

// A string slot keeps the length and, for a short string, its two words
// beside the hash instead of the entry: a lookup of a short string touches
// its slot only (32 bytes, two to a cache line), never the entry's bytes in
// the pool, which were a second cache miss per value. A longer string is
// compared with its entry after the hash and the length matched.
template <>
struct alignas(32) DictSlot<StringValue> {
  uint32_t hash = 0;
  int32_t index_plus_one = 0;
  int32_t len = 0;
  uint64_t a = 0;
  uint64_t b = 0;
};

// A value being looked up: its mixed hash, stored into a free slot or
// matched against a used one.
template <typename T>
struct DictKey {
  uint32_t hash;
  explicit DictKey(const T& v) : hash(MixHash(DictHash<T>()(v))) {}
  void Store(DictSlot<T>* slot, const T& entry) const {
    if constexpr (!kSlotWithoutHash<T>) slot->hash = hash;
    slot->key = entry;
  }
  bool Matches(const DictSlot<T>& slot, const T& v, const std::vector<T>&) const {
    if constexpr (kSlotWithoutHash<T>) {
      return slot.key == v;
    } else {
      return slot.hash == hash && DictEqual<T>()(slot.key, v);
    }
  }
  // The mixed hash of a used slot's entry, for moving it to a larger table.
  static uint32_t SlotHash(const DictSlot<T>& slot) {
    if constexpr (kSlotWithoutHash<T>) {
      return MixHash(DictHash<T>()(slot.key));
    } else {
      return slot.hash;
    }
  }
};

// Short strings, the usual dictionary entries, hash from their two words
// inline (a multiply each, the length folded in), read once for the hash
// and the compares; longer ones hash through HashUtil. The hash only places
// entries in the table, so it is free to differ between the two.
template <>
struct DictKey<StringValue> {
  uint32_t hash;
  int32_t len;
  ShortStringWords words;
  explicit DictKey(const StringValue& v) : len(v.len) {
    if (len <= kShortString) {
      words = ShortStringWords(v);
      const uint64_t h = (words.a * 0x9E3779B97F4A7C15ULL) ^
                         ((words.b + static_cast<uint64_t>(len)) * 0xC2B2AE3D27D4EB4FULL);
      hash = MixHash(h ^ (h >> 32));
    } else {
      hash = MixHash(HashUtil::Hash(v.ptr, len, 0));
    }
  }
  void Store(DictSlot<StringValue>* slot, const StringValue&) const {
    slot->hash = hash;
    slot->len = len;
    slot->a = words.a;
    slot->b = words.b;
  }
  static uint32_t SlotHash(const DictSlot<StringValue>& slot) { return slot.hash; }
  bool Matches(const DictSlot<StringValue>& slot, const StringValue& v,
               const std::vector<StringValue>& entries) const {
    if (slot.hash != hash || slot.len != len) return false;
    if (len <= kShortString) return slot.a == words.a && slot.b == words.b;
    return memcmp(entries[slot.index_plus_one - 1].ptr, v.ptr, len) == 0;
  }
};

}  // namespace dict_internal

// T: int8_t, int16_t, int32_t, int64_t, float, double, TimestampValue,
// StringValue, Decimal4Value, Decimal8Value, Decimal16Value.
template <typename T>
class DictEncoder : public DictEncoderBase {
 public:
  // 'encoded_value_size': the PLAIN size of one entry (the decimal fixed
  // length for decimals); ignored for strings (-1).
  DictEncoder(MemPool* pool, int encoded_value_size)
    : DictEncoderBase(pool), slots_(kInitialSlots), encoded_value_size_(encoded_value_size) {}

  // Records one value; returns by how much the dictionary page body grew (0
  // for a value already there). A value found is the probe and the index
  // append, with no call: a new entry goes out of line, so the caller's
  // loop keeps its own values in registers.
  int Put(const T& value) {
    if (__builtin_expect(dict_internal::IsNaN(value), 0)) return InsertNaN(value);
    const dict_internal::DictKey<T> key(value);
    const Slot* slots = slots_.data();
    const size_t mask = slots_.size() - 1;
    size_t i = key.hash & mask;
    while (true) {
      const Slot& slot = slots[i];
      if (slot.index_plus_one == 0) return Insert(value, key, i);
      if (key.Matches(slot, value, entries_)) {
        AppendIndex(slot.index_plus_one - 1);
        return 0;
      }
      i = (i + 1) & mask;
    }
  }

  void WriteDict(uint8_t* buffer) override {
    for (const T& entry : entries_) {
      buffer += ParquetPlainEncoder::Encode(buffer, encoded_value_size_, entry);
    }
  }

  int num_entries() const override { return static_cast<int>(entries_.size()); }

 private:
  // Open addressing over a power-of-two table, at most three quarters
  // full, probed linearly (dict_internal::DictSlot): a lookup touches one
  // slot or its neighbours, mostly in the same cache line, and a long
  // string's bytes when its hash matches. Half full took twice the cache
  // for the same entries: the writer's tables of a few thousand entries
  // per column then no longer fitted the core's cache together, and their
  // misses cost more than the longer probes.
  using Slot = dict_internal::DictSlot<T>;
  static constexpr size_t kInitialSlots = 16;

  // A new entry into the free slot 'at' that the probe for 'key' ended on;
  // its PLAIN size returned. The value by copy: a reference would make the
  // caller's loop store every value to memory for the call it rarely makes.
  __attribute__((noinline)) int Insert(const T value, const dict_internal::DictKey<T>& key,
                                       size_t at) {
    int index;
    const int bytes_added = AddToDict(value, &index);
    Slot& slot = slots_[at];
    slot.index_plus_one = index + 1;
    // The entry itself: for strings the copy in the pool.
    key.Store(&slot, entries_.back());
    if (++num_slots_used_ * 4 > slots_.size() * 3) Grow();
    AppendIndex(index);
    return bytes_added;
  }

  __attribute__((noinline, cold)) int InsertNaN(const T& value) {
    int index;
    const int bytes_added = AddToDict(value, &index);
    AppendIndex(index);
    return bytes_added;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index_plus_one == 0) continue;
      size_t i = dict_internal::DictKey<T>::SlotHash(slot) & mask;
      while (slots_[i].index_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // A new entry: its index through 'index', its PLAIN size returned.
  int AddToDict(const T& value, int* index);

  // A NaN equals nothing, itself included, so each one is an entry of its
  // own; such entries stay out of the table (whose lookups assume every key
  // equals itself) and only take a place in 'entries_'.
  std::vector<Slot> slots_;
  size_t num_slots_used_ = 0;
  std::vector<T> entries_;
  int encoded_value_size_;
};

template <typename T>
inline int DictEncoder<T>::AddToDict(const T& value, int* index) {
  CHECK_GT(encoded_value_size_, 0);
  *index = static_cast<int>(entries_.size());
  entries_.push_back(value);
  dict_encoded_size_ += encoded_value_size_;
  return encoded_value_size_;
}

// The caller's bytes are copied into the pool: the dictionary does not
// change when they do.
template <>
inline int DictEncoder<StringValue>::AddToDict(const StringValue& value, int* index) {
  char* copy = nullptr;
  if (value.len > 0) {
    copy = reinterpret_cast<char*>(pool_->Allocate(value.len));
    memcpy(copy, value.ptr, value.len);
  }
  StringValue entry(copy, value.len);
  *index = static_cast<int>(entries_.size());
  entries_.push_back(entry);
  const int bytes_added = ParquetPlainEncoder::ByteSize(entry);
  dict_encoded_size_ += bytes_added;
  return bytes_added;
}

inline int DictEncoderBase::WriteData(uint8_t* buffer, int buffer_len) {
  CHECK_GT(num_entries(), 0);
  const int width = bit_width();
  CHECK_GE(buffer_len - 1, RleEncoder::MinBufferSize(width));
  buffer[0] = static_cast<uint8_t>(width);
  RleEncoder encoder(buffer + 1, buffer_len - 1, width);
  // Chunk by chunk: PutValues writes the bytes of one call over all the
  // values, however they are split.
  const int n = num_buffered_indices();
  for (int chunk = 0, done = 0; done < n; ++chunk) {
    const int count = std::min(kIndexChunk, n - done);
    if (!encoder.PutValues(index_chunks_[chunk].get(), count)) return -1;
    done += count;
  }
  return 1 + encoder.Flush();
}

namespace dict_internal {

// True when every one of the 'n' indices, read as unsigned, is below
// 'limit' (negative ones never are). Four at a time with SSE2: a running
// maximum would be one long dependency chain.
inline bool AllBelow(const int32_t* indices, int n, uint64_t limit) {
  if (limit == 0) return n == 0;
  if (limit > std::numeric_limits<uint32_t>::max()) return true;
  int i = 0;
  bool ok = true;
#ifdef __SSE2__
  // Unsigned order through the signed compare: both sides with the top
  // bit flipped.
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
  const __m128i top = _mm_set1_epi32(static_cast<int32_t>(
      static_cast<uint32_t>(limit - 1) ^ 0x80000000u));
  __m128i bad = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    __m128i v;
    memcpy(&v, indices + i, sizeof(v));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_xor_si128(v, flip), top));
  }
  ok = _mm_movemask_epi8(bad) == 0;
#endif
  for (; i < n; ++i) ok &= static_cast<uint32_t>(indices[i]) < limit;
  return ok;
}

}  // namespace dict_internal

class DictDecoderBase {
 public:
  virtual int num_entries() const = 0;

  // Points the decoder at a data page's value section: the index bit width
  // byte, then the indices. An empty section or a width above 32 is a
  // corrupt page, refused before any index is read.
  Status SetData(const uint8_t* buffer, int buffer_len) {
    if (buffer_len <= 0) {
      return Status(strings::Substitute(
          "Corrupt Parquet data page: dictionary-encoded values of $0 bytes", buffer_len));
    }
    const int bit_width = buffer[0];
    if (bit_width > 32) {
      return Status(strings::Substitute(
          "Corrupt Parquet data page: dictionary index bit width $0 is above 32", bit_width));
    }
    data_decoder_ = RleDecoder(buffer + 1, buffer_len - 1, bit_width);
    has_data_ = true;
    return Status::OK;
  }

 protected:
  // Owners hold the concrete decoder and destroy it as such.
  ~DictDecoderBase() = default;

  RleDecoder data_decoder_;
  bool has_data_ = false;
};

// T as for DictEncoder.
template <typename T>
class DictDecoder : public DictDecoderBase {
 public:
  // Builds the dictionary from the 'dict_len' bytes of a (decompressed)
  // dictionary page; string entries point into them, so they must outlive
  // the decoder and every value read through it. 'fixed_len_size' is the
  // decimal fixed length (ignored otherwise). A page whose last entry runs
  // past its end, or holds a string of negative length, sets '*status' to
  // an error and leaves the dictionary empty.
  DictDecoder(const uint8_t* dict_buffer, int dict_len, int fixed_len_size, Status* status);

  int num_entries() const override { return static_cast<int>(entries_.size()); }

  // The entry of the next index; false, '*value' unchanged, when no index
  // can be read or it is outside the dictionary.
  __attribute__((always_inline)) bool GetValue(T* value) {
    CHECK(has_data_);
    // Unsigned: an index of 2^31 or more (negative as a 32-bit signed
    // number) is above any dictionary's size, which a page's int length
    // keeps below 2^31, and fails the one test.
    uint32_t index;
    if (__builtin_expect(!data_decoder_.Get(&index), 0)) return false;
    if (__builtin_expect(index >= entries_.size(), 0)) return false;
    *value = entries_[index];
    return true;
  }

  // The entries of up to 'num_values' next indices into 'values[0..]':
  // how many, fewer when no further index can be read or one lies outside
  // the dictionary (the entries before it are delivered; 'values' from
  // the count on is unchanged). A short count is the end of the page for
  // the caller: the indices decoded with the bad one are dropped.
  int GetValues(T* values, int num_values) {
    return Gather(num_values, [values](int at, int n, const T& value) {
      dict_internal::Fill(values + at, n, value);
    }, [values](int at, const T& value) { values[at] = value; });
  }

  // The same with entry i stored at 'out' + i * 'stride' (one slot of
  // consecutive tuples), without a copy through a buffer.
  int GetValues(uint8_t* out, int64_t stride, int num_values) {
    if (stride == static_cast<int64_t>(sizeof(T))) {
      return GetValues(reinterpret_cast<T*>(out), num_values);
    }
    return Gather(num_values, [out, stride](int at, int n, const T& value) {
      for (int i = at; i < at + n; ++i) {
        PrefetchStridedSlot(out, i, stride);
        memcpy(static_cast<void*>(out + i * stride), static_cast<const void*>(&value), sizeof(T));
      }
    }, [out, stride](int at, const T& value) {
      PrefetchStridedSlot(out, at, stride);
      memcpy(static_cast<void*>(out + at * stride), static_cast<const void*>(&value), sizeof(T));
    });
  }

 private:
  // The loop of both GetValues: 'fill'(at, n, entry) for a repeated run,
  // 'set'(at, entry) for each value of a bit-packed one.
  template <typename FillRun, typename Set>
  __attribute__((always_inline)) int Gather(int num_values, FillRun fill, Set set) {
    CHECK(has_data_);
    const uint64_t num_entries = entries_.size();
    const T* entries = entries_.data();
    int done = 0;
    int32_t indices[kIndexBatch];
    while (done < num_values) {
      // A repeated run is one test and a fill, however long; a bit-packed
      // one is unpacked a block at a time, tested at once, then looked up.
      bool repeated;
      const int n =
          data_decoder_.NextRun(num_values - done, std::min(kIndexBatch, num_values - done),
                                indices, &repeated);
      if (n == 0) break;
      if (repeated) {
        if (__builtin_expect(static_cast<uint64_t>(static_cast<int64_t>(indices[0])) >=
                                 num_entries,
                             0)) {
          return done;
        }
        fill(done, n, entries[indices[0]]);
      } else {
        if (__builtin_expect(!dict_internal::AllBelow(indices, n, num_entries), 0)) {
          for (int i = 0; i < n; ++i) {
            if (static_cast<uint64_t>(static_cast<int64_t>(indices[i])) >= num_entries) {
              return done + i;
            }
            set(done + i, entries[indices[i]]);
          }
        }
        for (int i = 0; i < n; ++i) set(done + i, entries[indices[i]]);
      }
      done += n;
    }
    return done;
  }

  static constexpr int kIndexBatch = 1024;

  std::vector<T> entries_;
};

template <typename T>
DictDecoder<T>::DictDecoder(const uint8_t* dict_buffer, int dict_len, int fixed_len_size,
                            Status* status) {
  *status = Status::OK;
  if (dict_len < 0) {
    *status = Status(strings::Substitute(
        "Corrupt Parquet dictionary page: length $0", dict_len));
    return;
  }
  const uint8_t* pos = dict_buffer;
  const uint8_t* end = dict_buffer + dict_len;
  while (pos < end) {
    T value;
    const int len = ParquetPlainEncoder::Decode(pos, end, fixed_len_size, &value);
    if (len <= 0) {
      *status = Status(strings::Substitute(
          "Corrupt Parquet dictionary page: entry $0 at byte $1 of $2 is cut off or has an "
          "invalid length", entries_.size(), pos - dict_buffer, dict_len));
      entries_.clear();
      return;
    }
    pos += len;
    entries_.push_back(value);
  }
}

}  // namespace orvex

#endif
