// Copyright (c) the Orvex developers.
//
// The row ordering of sorts, top-N and the merging of sorted runs: a list of
// key expressions, each with a direction and a place for NULLs, as the
// strict "less than" that std::sort and friends expect.
//
// A sort compares each row some log2(n) times, so what one comparison costs
// is most of a sort's time. A key that is a reference to a slot of a type
// with a fixed order (the common case: the sort tuple's own slots) is read
// and compared in place, typed, without evaluating the expression or
// dispatching on its type through RawValue; any other key goes through its
// expression and RawValue::Compare. Both give the same order.

#ifndef ORVEX_RUNTIME_TUPLE_ROW_COMPARE_H
#define ORVEX_RUNTIME_TUPLE_ROW_COMPARE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "exprs/expr.h"
#include "exprs/slot-ref.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.inline.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/decimal-util.h"

namespace orvex {

class TupleRowComparator {
 public:
  // How keys are read: slot references in place where their type allows
  // (the default), or every key through its expression (what a comparator
  // did before keys were read in place; kept so that the two can be set
  // against each other).
  enum class KeyReading { SLOTS_IN_PLACE, EXPRESSIONS };

  // Key i is evaluated by key_exprs_lhs[i] on the left row and by
  // key_exprs_rhs[i] on the right row (the expressions are not owned); all
  // four lists have one entry per key. NULLs go first or last whatever the
  // direction. Slot references are read in place only once prepared (their
  // slot's place in the row known); one made later goes through its
  // expression.
  TupleRowComparator(const std::vector<Expr*>& key_exprs_lhs,
                     const std::vector<Expr*>& key_exprs_rhs, const std::vector<bool>& is_asc,
                     const std::vector<bool>& nulls_first,
                     KeyReading reading = KeyReading::SLOTS_IN_PLACE) {
    DCHECK_EQ(key_exprs_lhs.size(), key_exprs_rhs.size());
    DCHECK_EQ(key_exprs_lhs.size(), is_asc.size());
    DCHECK_EQ(key_exprs_lhs.size(), nulls_first.size());
    keys_.reserve(key_exprs_lhs.size());
    for (size_t i = 0; i < key_exprs_lhs.size(); ++i) {
      Key key;
      key.lhs_expr = key_exprs_lhs[i];
      key.rhs_expr = key_exprs_rhs[i];
      key.is_asc = is_asc[i];
      key.nulls_first = nulls_first[i];
      const ColumnType& type = key.lhs_expr->type();
      if (reading == KeyReading::SLOTS_IN_PLACE && type == key.rhs_expr->type() &&
          SlotInPlace(key.lhs_expr, &key.lhs_slot) && SlotInPlace(key.rhs_expr, &key.rhs_slot)) {
        key.kind = KindOf(type);
      }
      keys_.push_back(key);
    }
  }

  // True when 'lhs' orders strictly before 'rhs'. Keys read through their
  // expressions use the expressions' result buffers, which makes a
  // comparator serve one thread at a time. Inlined into the sorts' loops:
  // the call itself would be a good part of a comparison.
  __attribute__((always_inline)) bool operator()(TupleRow* lhs, TupleRow* rhs) const {
    for (const Key& key : keys_) {
      const void* lhs_value;
      const void* rhs_value;
      if (key.kind == Kind::EXPRESSION) {
        lhs_value = key.lhs_expr->GetValue(lhs);
        rhs_value = key.rhs_expr->GetValue(rhs);
      } else {
        lhs_value = key.lhs_slot.Read(lhs);
        rhs_value = key.rhs_slot.Read(rhs);
      }
      if (lhs_value == nullptr || rhs_value == nullptr) {
        if (lhs_value == rhs_value) continue;
        return lhs_value == nullptr ? key.nulls_first : !key.nulls_first;
      }
      int result = key.kind == Kind::EXPRESSION
                       ? RawValue::Compare(lhs_value, rhs_value, key.lhs_expr->type())
                       : CompareInPlace(key.kind, lhs_value, rhs_value);
      if (result != 0) return key.is_asc ? result < 0 : result > 0;
    }
    return false;
  }

  // The same for rows of one tuple each.
  __attribute__((always_inline)) bool operator()(Tuple* lhs, Tuple* rhs) const {
    return (*this)(reinterpret_cast<TupleRow*>(&lhs), reinterpret_cast<TupleRow*>(&rhs));
  }

  // Whether FirstKeyPrefix summarises rows: the first key is read in place,
  // from the same place on both sides, and is an integer, a DECIMAL of 4 or
  // 8 bytes, a BOOLEAN or a STRING.
  bool has_first_key_prefix() const {
    if (keys_.empty()) return false;
    const Key& key = keys_[0];
    if (!(key.lhs_slot == key.rhs_slot)) return false;
    switch (key.kind) {
      case Kind::BOOLEAN:
      case Kind::TINYINT:
      case Kind::SMALLINT:
      case Kind::INT:
      case Kind::BIGINT:
      case Kind::DECIMAL4:
      case Kind::DECIMAL8:
      case Kind::STRING: return true;
      default: return false;
    }
  }

  // A number whose unsigned order is the order of rows by the first key,
  // direction and NULL place included (has_first_key_prefix() must hold):
  // of two rows whose prefixes differ, the one with the lesser prefix
  // orders first; equal prefixes say nothing, the full comparison decides.
  // A merge keeps it beside each stream's current row and compares the
  // prefixes first, so that most comparisons read no tuple. NULL takes the
  // least or the greatest number, which a value may share; a string is
  // summed up by its first eight bytes, a shorter one padded with zeros.
  uint64_t FirstKeyPrefix(TupleRow* row) const {
    const Key& key = keys_[0];
    const void* value = key.lhs_slot.Read(row);
    if (value == nullptr) return key.nulls_first ? 0 : ~uint64_t{0};
    uint64_t prefix;
    const uint64_t kSign = uint64_t{1} << 63;
    switch (key.kind) {
      case Kind::BOOLEAN: prefix = LoadSlot<uint8_t>(value); break;
      case Kind::TINYINT: prefix = static_cast<uint64_t>(LoadSlot<int8_t>(value)) ^ kSign; break;
      case Kind::SMALLINT:
        prefix = static_cast<uint64_t>(LoadSlot<int16_t>(value)) ^ kSign;
        break;
      case Kind::INT:
      case Kind::DECIMAL4:
        prefix = static_cast<uint64_t>(LoadSlot<int32_t>(value)) ^ kSign;
        break;
      case Kind::BIGINT:
      case Kind::DECIMAL8:
        prefix = static_cast<uint64_t>(LoadSlot<int64_t>(value)) ^ kSign;
        break;
      case Kind::STRING: {
        const StringValue s = LoadSlot<StringValue>(value);
        uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (s.len > 0) memcpy(bytes, s.ptr, std::min<size_t>(s.len, sizeof(bytes)));
        prefix = 0;
        for (uint8_t b : bytes) prefix = (prefix << 8) | b;
        break;
      }
      default: DCHECK(false) << "no prefix for this key"; return 0;
    }
    return key.is_asc ? prefix : ~prefix;
  }

  // How many keys are read in place (the rest through their expressions).
  int num_keys_in_place() const {
    int n = 0;
    for (const Key& key : keys_) n += key.kind != Kind::EXPRESSION;
    return n;
  }

 private:
  // The in-memory form of a key read in place; EXPRESSION: not read in place.
  enum class Kind : uint8_t {
    EXPRESSION,
    BOOLEAN,
    TINYINT,
    SMALLINT,
    INT,
    BIGINT,
    FLOAT,
    DOUBLE,
    TIMESTAMP,
    STRING,
    DECIMAL4,
    DECIMAL8,
    DECIMAL16,
  };

  // Where a slot reference finds its value in a row: what
  // SlotRef::ComputeFn reads, without the call.
  struct SlotInRow {
    int tuple_idx = 0;
    int offset = 0;
    NullIndicatorOffset null_indicator{0, -1};

    const void* Read(TupleRow* row) const {
      const Tuple* t = row->GetTuple(tuple_idx);
      if (t == nullptr || t->IsNull(null_indicator)) return nullptr;
      return t->GetSlot(offset);
    }

    bool operator==(const SlotInRow& other) const {
      return tuple_idx == other.tuple_idx && offset == other.offset &&
             null_indicator.byte_offset == other.null_indicator.byte_offset &&
             null_indicator.bit_mask == other.null_indicator.bit_mask;
    }
  };

  struct Key {
    Kind kind = Kind::EXPRESSION;
    bool is_asc = true;
    bool nulls_first = false;
    SlotInRow lhs_slot;
    SlotInRow rhs_slot;
    Expr* lhs_expr = nullptr;
    Expr* rhs_expr = nullptr;
  };

  static bool SlotInPlace(Expr* expr, SlotInRow* slot) {
    if (!expr->is_slotref()) return false;
    const SlotRef* ref = static_cast<const SlotRef*>(expr);
    // Not prepared yet: its place in the row is not known.
    if (ref->slot_offset() < 0) return false;
    slot->tuple_idx = ref->tuple_idx();
    slot->offset = ref->slot_offset();
    slot->null_indicator = ref->null_indicator_offset();
    return true;
  }

  static Kind KindOf(const ColumnType& type) {
    switch (type.type) {
      case TYPE_BOOLEAN: return Kind::BOOLEAN;
      case TYPE_TINYINT: return Kind::TINYINT;
      case TYPE_SMALLINT: return Kind::SMALLINT;
      case TYPE_INT: return Kind::INT;
      case TYPE_BIGINT: return Kind::BIGINT;
      case TYPE_FLOAT: return Kind::FLOAT;
      case TYPE_DOUBLE: return Kind::DOUBLE;
      case TYPE_TIMESTAMP: return Kind::TIMESTAMP;
      case TYPE_STRING: return Kind::STRING;
      case TYPE_DECIMAL:
        switch (type.GetByteSize()) {
          case 4: return Kind::DECIMAL4;
          case 8: return Kind::DECIMAL8;
          case 16: return Kind::DECIMAL16;
          default: return Kind::EXPRESSION;
        }
      default:
        // The rest (CHAR, which no tuple lays out, among them) keep
        // RawValue's order.
        return Kind::EXPRESSION;
    }
  }

  template <typename T>
  static int Order(const T& x, const T& y) {
    return x > y ? 1 : (x < y ? -1 : 0);
  }

  // NaN before every number and equal to NaN; -0.0 equal to 0.0.
  template <typename T>
  static int OrderFloats(T x, T y) {
    bool x_nan = std::isnan(x);
    bool y_nan = std::isnan(y);
    if (x_nan || y_nan) return x_nan && y_nan ? 0 : (x_nan ? -1 : 1);
    return Order(x, y);
  }

  // RawValue::Compare of two non-null values of the key's kind. Inlined
  // into the loop over the keys, where the switch on a kind that never
  // changes costs a predicted branch; a call would cost more than most
  // comparisons.
  __attribute__((always_inline)) static int CompareInPlace(Kind kind, const void* x,
                                                          const void* y) {
    switch (kind) {
      // The narrow types compare by difference, which cannot overflow an
      // int; a BOOLEAN by its byte, as RawValue does.
      case Kind::BOOLEAN: return LoadSlot<uint8_t>(x) - LoadSlot<uint8_t>(y);
      case Kind::TINYINT: return LoadSlot<int8_t>(x) - LoadSlot<int8_t>(y);
      case Kind::SMALLINT: return LoadSlot<int16_t>(x) - LoadSlot<int16_t>(y);
      case Kind::INT:
      case Kind::DECIMAL4: return Order(LoadSlot<int32_t>(x), LoadSlot<int32_t>(y));
      case Kind::BIGINT:
      case Kind::DECIMAL8: return Order(LoadSlot<int64_t>(x), LoadSlot<int64_t>(y));
      case Kind::DECIMAL16: return Order(LoadSlot<int128_t>(x), LoadSlot<int128_t>(y));
      case Kind::FLOAT: return OrderFloats(LoadSlot<float>(x), LoadSlot<float>(y));
      case Kind::DOUBLE: return OrderFloats(LoadSlot<double>(x), LoadSlot<double>(y));
      case Kind::TIMESTAMP:
        return Order(LoadSlot<TimestampValue>(x), LoadSlot<TimestampValue>(y));
      case Kind::STRING: return LoadSlot<StringValue>(x).Compare(LoadSlot<StringValue>(y));
      case Kind::EXPRESSION: break;
    }
    DCHECK(false);
    return 0;
  }

  std::vector<Key> keys_;
};

}  // namespace orvex

#endif
