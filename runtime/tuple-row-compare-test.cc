// Copyright (c) the Orvex developers.

#include "runtime/tuple-row-compare.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"
#include "util/decimal-util.h"

namespace orvex {
namespace {

// A key that reads one slot of one tuple of the row.
class SlotKey : public Expr {
 public:
  SlotKey(int tuple_idx, const SlotDescriptor* slot)
    : Expr(slot->type()), tuple_idx_(tuple_idx), slot_(slot) {
    set_compute_fn(Read);
  }

  static void* Read(Expr* e, TupleRow* row) {
    SlotKey* key = static_cast<SlotKey*>(e);
    Tuple* tuple = row->GetTuple(key->tuple_idx_);
    if (tuple == nullptr || tuple->IsNull(key->slot_->null_indicator_offset())) return nullptr;
    return tuple->GetSlot(key->slot_->tuple_offset());
  }

 private:
  int tuple_idx_;
  const SlotDescriptor* slot_;
};

class TupleRowCompareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  TupleRowCompareTest()
    : layout_({{TYPE_INT, TYPE_DOUBLE, TYPE_STRING}}, {false}),
      batch_(layout_.row_desc(), 512, &tracker_) {
    for (const SlotDescriptor* slot : layout_.row_desc().tuple_descriptors()[0]->slots()) {
      lhs_keys_.emplace_back(0, slot);
      rhs_keys_.emplace_back(0, slot);
    }
  }

  // A row of one tuple; a missing optional is NULL.
  struct Key {
    bool has_int;
    int32_t i;
    bool has_double;
    double d;
    bool has_string;
    std::string s;
  };

  TupleRow* AddRow(const Key& key) {
    const TupleDescriptor& desc = *layout_.row_desc().tuple_descriptors()[0];
    int idx = batch_.AddRow();
    EXPECT_NE(RowBatch::INVALID_ROW_INDEX, idx);
    TupleRow* row = batch_.GetRow(idx);
    Tuple* tuple = Tuple::Create(desc.byte_size(), batch_.tuple_data_pool());
    const std::vector<SlotDescriptor*>& slots = desc.slots();
    if (key.has_int) {
      tuple->SetSlotValue(slots[0]->tuple_offset(), key.i);
    } else {
      tuple->SetNull(slots[0]->null_indicator_offset());
    }
    if (key.has_double) {
      tuple->SetSlotValue(slots[1]->tuple_offset(), key.d);
    } else {
      tuple->SetNull(slots[1]->null_indicator_offset());
    }
    if (key.has_string) {
      char* chars = reinterpret_cast<char*>(batch_.tuple_data_pool()->Allocate(key.s.size()));
      if (!key.s.empty()) memcpy(chars, key.s.data(), key.s.size());
      tuple->SetSlotValue(slots[2]->tuple_offset(), StringValue(chars, key.s.size()));
    } else {
      tuple->SetNull(slots[2]->null_indicator_offset());
    }
    row->SetTuple(0, tuple);
    batch_.CommitLastRow();
    keys_.push_back(key);
    return row;
  }

  // A comparator over the first 'num_keys' slots, all with the same flags.
  TupleRowComparator Comparator(int num_keys, bool asc, bool nulls_first) {
    std::vector<Expr*> lhs, rhs;
    for (int i = 0; i < num_keys; ++i) {
      lhs.push_back(&lhs_keys_[i]);
      rhs.push_back(&rhs_keys_[i]);
    }
    return TupleRowComparator(lhs, rhs, std::vector<bool>(num_keys, asc),
                              std::vector<bool>(num_keys, nulls_first));
  }

  MemTracker tracker_;
  TestRowLayout layout_;
  RowBatch batch_;
  // Expressions are not copied: a deque keeps them in place.
  std::deque<SlotKey> lhs_keys_;
  std::deque<SlotKey> rhs_keys_;
  std::vector<Key> keys_;
};

TEST_F(TupleRowCompareTest, NullsAndDirections) {
  TupleRow* one = AddRow({true, 1, true, 0, true, ""});
  TupleRow* two = AddRow({true, 2, true, 0, true, ""});
  TupleRow* null = AddRow({false, 0, true, 0, true, ""});
  TupleRow* null2 = AddRow({false, 0, true, 0, true, ""});
  TupleRowComparator asc_last = Comparator(1, true, false);
  EXPECT_TRUE(asc_last(one, two));
  EXPECT_FALSE(asc_last(two, one));
  EXPECT_TRUE(asc_last(two, null));
  EXPECT_FALSE(asc_last(null, two));
  EXPECT_FALSE(asc_last(null, null2));
  EXPECT_FALSE(asc_last(null2, null));
  TupleRowComparator desc_first = Comparator(1, false, true);
  EXPECT_TRUE(desc_first(null, two));
  EXPECT_TRUE(desc_first(two, one));
  EXPECT_FALSE(desc_first(one, two));
  // NULLs keep their place whatever the direction.
  EXPECT_TRUE(Comparator(1, true, true)(null, one));
  EXPECT_TRUE(Comparator(1, false, false)(one, null));
  // Equal on every key: neither before the other.
  TupleRow* one_again = AddRow({true, 1, true, 0, true, ""});
  TupleRowComparator all = Comparator(3, true, true);
  EXPECT_FALSE(all(one, one_again));
  EXPECT_FALSE(all(one_again, one));
  // The tuple form compares the same.
  EXPECT_TRUE(asc_last(one->GetTuple(0), two->GetTuple(0)));
  EXPECT_FALSE(asc_last(two->GetTuple(0), one->GetTuple(0)));
}

// Sorting with the comparator gives the order an independent key ordering
// gives, for all four flag combinations, with many ties, NULLs, NaN and
// -0.0 among the keys.
TEST_F(TupleRowCompareTest, SortsConsistentlyWithStdSort) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double doubles[] = {kNaN, -0.0, 0.0, -1.5, 1.5, std::numeric_limits<double>::infinity()};
  const char* strings[] = {"", "a", "ab", "b", "\xff"};
  std::mt19937 rng(42);
  std::vector<TupleRow*> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back(AddRow({rng() % 5 != 0, static_cast<int32_t>(rng() % 4) - 2, rng() % 5 != 0,
                           doubles[rng() % 6], rng() % 5 != 0, strings[rng() % 5]}));
  }
  const Key* first_key = &keys_[0];
  auto key_of = [&](TupleRow* row) {
    return first_key + (std::find(rows.begin(), rows.end(), row) - rows.begin());
  };
  // -1, 0, 1 for one key of two rows, by the rules spelled out directly.
  auto reference = [](const Key& a, const Key& b, int key, bool asc, bool nulls_first) {
    bool a_has = key == 0 ? a.has_int : key == 1 ? a.has_double : a.has_string;
    bool b_has = key == 0 ? b.has_int : key == 1 ? b.has_double : b.has_string;
    if (!a_has || !b_has) {
      if (a_has == b_has) return 0;
      return (!a_has) == nulls_first ? -1 : 1;
    }
    int c;
    if (key == 0) {
      c = (a.i > b.i) - (a.i < b.i);
    } else if (key == 1) {
      bool an = std::isnan(a.d), bn = std::isnan(b.d);
      c = an || bn ? (bn - an) : (a.d > b.d) - (a.d < b.d);
    } else {
      c = a.s.compare(b.s);  // std::string compares as unsigned char
      c = (c > 0) - (c < 0);
    }
    return asc ? c : -c;
  };
  for (bool asc : {true, false}) {
    for (bool nulls_first : {true, false}) {
      SCOPED_TRACE(std::string(asc ? "asc" : "desc") + (nulls_first ? " first" : " last"));
      TupleRowComparator cmp = Comparator(3, asc, nulls_first);
      std::vector<TupleRow*> sorted = rows;
      std::stable_sort(sorted.begin(), sorted.end(), cmp);
      for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        const Key& a = *key_of(sorted[i]);
        const Key& b = *key_of(sorted[i + 1]);
        int c = 0;
        for (int key = 0; key < 3 && c == 0; ++key) c = reference(a, b, key, asc, nulls_first);
        ASSERT_LE(c, 0) << "rows " << i << " and " << i + 1 << " out of order";
        // Strict: a row never orders before an equal one, nor itself.
        EXPECT_EQ(c < 0, cmp(sorted[i], sorted[i + 1]));
        EXPECT_FALSE(cmp(sorted[i + 1], sorted[i]));
        EXPECT_FALSE(cmp(sorted[i], sorted[i]));
      }
    }
  }
}


// A slot reference placed as Prepare would place it: tuple 'tuple_idx' of
// the row, the slot's offset and null bit.
class PlacedSlotRef : public SlotRef {
 public:
  PlacedSlotRef(int tuple_idx, const SlotDescriptor* slot)
    : SlotRef(slot->type(), slot->tuple_offset()) {
    tuple_idx_ = tuple_idx;
    null_indicator_offset_ = slot->null_indicator_offset();
    tuple_is_nullable_ = true;
  }
};

// One key type: its values in ascending order, in groups of values that
// compare equal; 'write' stores value j of the flattened groups into a slot.
struct KeyTypeCase {
  const char* name;
  ColumnType type;
  std::vector<int> group_of;  // the group (the model's rank) of each value
  std::function<void(int, void*, MemPool*)> write;
};

// The values of ascending groups in order, and the group of each.
template <typename T>
std::vector<int> Flatten(const std::vector<std::vector<T>>& groups, std::vector<T>* values) {
  std::vector<int> group_of;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const T& v : groups[g]) {
      values->push_back(v);
      group_of.push_back(static_cast<int>(g));
    }
  }
  return group_of;
}

template <typename T>
KeyTypeCase Ascending(const char* name, const ColumnType& type,
                      const std::vector<std::vector<T>>& groups) {
  std::vector<T> values;
  std::vector<int> group_of = Flatten(groups, &values);
  return {name, type, group_of,
          [values](int j, void* slot, MemPool*) { StoreSlot(slot, values[j]); }};
}

KeyTypeCase AscendingStrings(const char* name,
                             const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> values;
  std::vector<int> group_of = Flatten(groups, &values);
  return {name, ColumnType(TYPE_STRING), group_of, [values](int j, void* slot, MemPool* pool) {
            const std::string& v = values[j];
            char* chars = reinterpret_cast<char*>(pool->Allocate(v.size()));
            if (!v.empty()) memcpy(chars, v.data(), v.size());
            StoreSlot(slot, StringValue(chars, static_cast<int>(v.size())));
          }};
}

class TupleRowCompareInPlaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }
};

std::vector<KeyTypeCase> KeyTypeCases() {
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  const int128_t max38 = DecimalUtil::GetScaleMultiplier<int128_t>(38) - 1;
  const int128_t two64 = static_cast<int128_t>(1) << 64;
  const std::string long_a(40, 'a');
  return {
      Ascending<uint8_t>("BOOLEAN", ColumnType(TYPE_BOOLEAN), {{0}, {1}}),
      Ascending<int8_t>("TINYINT", ColumnType(TYPE_TINYINT), {{-128}, {-1}, {0}, {1}, {127}}),
      // 255 and 256 differ only above the low byte.
      Ascending<int16_t>("SMALLINT", ColumnType(TYPE_SMALLINT),
                         {{-32768}, {-300}, {-1}, {0}, {255}, {256}, {32767}}),
      Ascending<int32_t>("INT", ColumnType(TYPE_INT),
                         {{INT32_MIN}, {-65536}, {-1}, {0}, {1}, {65536}, {INT32_MAX}}),
      // Values a comparison through 32 bits would confuse.
      Ascending<int64_t>("BIGINT", ColumnType(TYPE_BIGINT),
                         {{INT64_MIN}, {-(1LL << 32)}, {-1}, {0}, {1}, {1LL << 32},
                          {(1LL << 32) + 1}, {INT64_MAX}}),
      Ascending<float>("FLOAT", ColumnType(TYPE_FLOAT),
                       {{fnan, -fnan}, {-finf}, {-3.5f}, {-0.0f, 0.0f}, {1e-30f}, {2.5f}, {finf}}),
      Ascending<double>("DOUBLE", ColumnType(TYPE_DOUBLE),
                        {{dnan, -dnan}, {-dinf}, {-1e300}, {-1.5}, {-0.0, 0.0}, {5e-324}, {1.5},
                         {1e300}, {dinf}}),
      // Same date at different times, days either side, and no date at all
      // (after every dated value).
      Ascending<TimestampValue>(
          "TIMESTAMP", ColumnType(TYPE_TIMESTAMP),
          {{TimestampValue(int64_t{-10000000000}, int64_t{0})}, {TimestampValue(int64_t{-1}, int64_t{999999999})},
           {TimestampValue(int64_t{0}, int64_t{0})}, {TimestampValue(int64_t{0}, int64_t{1})},
           {TimestampValue(int64_t{86399}, int64_t{999999999})}, {TimestampValue(int64_t{86400}, int64_t{0})},
           {TimestampValue(int64_t{10000000000}, int64_t{0})}, {TimestampValue()}}),
      // Unsigned bytes, a proper prefix first, a zero byte an ordinary one,
      // and strings longer than one 16-byte compare step.
      AscendingStrings("STRING", {{""},
                                  {std::string(1, '\0')},
                                  {"A"},
                                  {"a"},
                                  {std::string("a\0", 2)},
                                  {long_a},
                                  {long_a + "a"},
                                  {long_a.substr(0, 20) + "b"},
                                  {"ab"},
                                  {"b"},
                                  {"\x7f"},
                                  {"\x80"},
                                  {"\xff"},
                                  {"\xff\xff"}}),
      Ascending<int32_t>("DECIMAL(9,2)", ColumnType::CreateDecimalType(9, 2),
                         {{-999999999}, {-256}, {-1}, {0}, {1}, {255}, {999999999}}),
      Ascending<int64_t>("DECIMAL(18,4)", ColumnType::CreateDecimalType(18, 4),
                         {{-999999999999999999LL}, {-(1LL << 33)}, {0}, {1LL << 33},
                          {999999999999999999LL}}),
      // Values a comparison through 64 bits would confuse.
      Ascending<int128_t>("DECIMAL(38,10)", ColumnType::CreateDecimalType(38, 10),
                          {{-max38}, {-two64}, {-1}, {0}, {1}, {two64}, {two64 + 1}, {max38}}),
  };
}

// For every key type, direction and NULL placement: slot references read in
// place order rows as the same keys read through their expressions, and both
// as an independent model (each value's rank in its type's ascending list,
// NULLs and absent tuples placed by the flags), over every pair of rows with
// many duplicates, NULLs and NULL tuples. The rows have two tuples; the keys
// are the type's slot in each, with opposite flags, and an INT tiebreak read
// through an expression, so in-place and expression keys mix in one
// comparator.
TEST_F(TupleRowCompareInPlaceTest, KeysReadInPlaceOrderAsTheirExpressions) {
  MemTracker tracker;
  std::mt19937_64 rng(59);
  for (const KeyTypeCase& c : KeyTypeCases()) {
    SCOPED_TRACE(c.name);
    TestRowLayout layout({{c.type, ColumnType(TYPE_INT)}, {c.type}}, {false, true});
    const std::vector<TupleDescriptor*>& descs = layout.row_desc().tuple_descriptors();
    const SlotDescriptor* key0 = descs[0]->slots()[0];
    const SlotDescriptor* tiebreak = descs[0]->slots()[1];
    const SlotDescriptor* key1 = descs[1]->slots()[0];
    PlacedSlotRef lhs0(0, key0), rhs0(0, key0), lhs1(1, key1), rhs1(1, key1);
    SlotKey lhs2(0, tiebreak), rhs2(0, tiebreak);
    std::vector<Expr*> lhs = {&lhs0, &lhs1, &lhs2};
    std::vector<Expr*> rhs = {&rhs0, &rhs1, &rhs2};

    // The model's view of a row: per key, -1 for NULL, else the rank.
    const int num_rows = 160;
    const int num_values = static_cast<int>(c.group_of.size());
    RowBatch batch(layout.row_desc(), num_rows, &tracker);
    std::vector<std::vector<int>> ranks;
    for (int r = 0; r < num_rows; ++r) {
      TupleRow* row = batch.GetRow(batch.AddRow());
      std::vector<int> rank(3, -1);
      // A new tuple whose key slot is NULL now and then, else a random
      // value; the value's rank goes to '*key_rank'.
      auto make_tuple = [&](const TupleDescriptor* desc, const SlotDescriptor* key,
                            int* key_rank) {
        Tuple* t = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
        if (rng() % 6 == 0) {
          t->SetNull(key->null_indicator_offset());
        } else {
          int j = static_cast<int>(rng() % num_values);
          c.write(j, t->GetSlot(key->tuple_offset()), batch.tuple_data_pool());
          *key_rank = c.group_of[j];
        }
        return t;
      };
      Tuple* t0 = make_tuple(descs[0], key0, &rank[0]);
      rank[2] = static_cast<int>(rng() % 3);
      t0->SetSlotValue<int32_t>(tiebreak->tuple_offset(), rank[2]);
      row->SetTuple(0, t0);
      // A NULL tuple reads as a NULL key.
      row->SetTuple(1, rng() % 8 == 0 ? nullptr : make_tuple(descs[1], key1, &rank[1]));
      batch.CommitLastRow();
      ranks.push_back(rank);
    }

    for (bool asc : {true, false}) {
      for (bool nulls_first : {true, false}) {
        SCOPED_TRACE(std::string(asc ? "asc" : "desc") + (nulls_first ? " first" : " last"));
        const std::vector<bool> is_asc = {asc, !asc, true};
        const std::vector<bool> first = {nulls_first, !nulls_first, false};
        TupleRowComparator in_place(lhs, rhs, is_asc, first);
        TupleRowComparator by_expr(lhs, rhs, is_asc, first,
                                   TupleRowComparator::KeyReading::EXPRESSIONS);
        // Else this test would only compare the expressions with themselves.
        ASSERT_EQ(2, in_place.num_keys_in_place());
        ASSERT_EQ(0, by_expr.num_keys_in_place());
        // The first key's prefix, for the types that have one, orders as
        // the model's first key: a lesser prefix orders first, equal keys
        // have equal prefixes.
        const std::set<std::string> with_prefix = {
            "BOOLEAN", "TINYINT", "SMALLINT",     "INT",
            "BIGINT",  "STRING",  "DECIMAL(9,2)", "DECIMAL(18,4)"};
        const bool prefixed = in_place.has_first_key_prefix();
        EXPECT_EQ(with_prefix.count(c.name) > 0, prefixed);
        EXPECT_FALSE(by_expr.has_first_key_prefix());
        auto model_first_key_before = [&](int a, int b) {
          int x = ranks[a][0], y = ranks[b][0];
          if (x == y) return false;
          if (x < 0 || y < 0) return (x < 0) == first[0];
          return is_asc[0] ? x < y : x > y;
        };
        int prefix_mismatches = 0;
        auto model_less = [&](int a, int b) {
          for (int k = 0; k < 3; ++k) {
            int x = ranks[a][k], y = ranks[b][k];
            if (x == y) continue;
            if (x < 0 || y < 0) return (x < 0) == first[k];
            return is_asc[k] ? x < y : x > y;
          }
          return false;
        };
        int mismatches = 0;
        for (int a = 0; a < num_rows; ++a) {
          for (int b = 0; b < num_rows; ++b) {
            bool expected = model_less(a, b);
            bool got_in_place = in_place(batch.GetRow(a), batch.GetRow(b));
            bool got_by_expr = by_expr(batch.GetRow(a), batch.GetRow(b));
            if ((got_in_place != expected || got_by_expr != expected) && ++mismatches <= 5) {
              ADD_FAILURE() << "rows " << a << " and " << b << ": model " << expected
                            << ", in place " << got_in_place << ", by expression "
                            << got_by_expr;
            }
            if (!prefixed) continue;
            const uint64_t pa = in_place.FirstKeyPrefix(batch.GetRow(a));
            const uint64_t pb = in_place.FirstKeyPrefix(batch.GetRow(b));
            const bool wrong = (pa < pb && !model_first_key_before(a, b)) ||
                               (ranks[a][0] == ranks[b][0] && pa != pb);
            if (wrong && ++prefix_mismatches <= 5) {
              ADD_FAILURE() << "rows " << a << " and " << b << ": prefixes " << pa << " and "
                            << pb << ", first-key ranks " << ranks[a][0] << " and "
                            << ranks[b][0];
            }
          }
        }
        EXPECT_EQ(0, mismatches);
        EXPECT_EQ(0, prefix_mismatches);
        // A stable sort by either gives the same row order.
        std::vector<TupleRow*> x, y;
        for (int r = 0; r < num_rows; ++r) x.push_back(batch.GetRow(r));
        y = x;
        std::stable_sort(x.begin(), x.end(), in_place);
        std::stable_sort(y.begin(), y.end(), by_expr);
        EXPECT_TRUE(x == y);
      }
    }
  }
}

// Keys that cannot be read in place go through their expressions: a slot
// reference not prepared yet (its place in the row unknown), one whose two
// sides differ in type, a type without an order of its own here, and any
// other expression. The comparator still orders by them.
TEST_F(TupleRowCompareInPlaceTest, KeysThatGoThroughTheirExpressions) {
  TestRowLayout layout({{ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT)}}, {false});
  const std::vector<SlotDescriptor*>& slots = layout.row_desc().tuple_descriptors()[0]->slots();
  SlotRef unprepared(slots[0]);
  PlacedSlotRef int_ref(0, slots[0]), bigint_ref(0, slots[1]);
  SlotKey int_key(0, slots[0]);
  SlotRef date_ref(ColumnType(TYPE_DATE), slots[0]->tuple_offset());
  struct Case {
    const char* name;
    Expr* lhs;
    Expr* rhs;
    int in_place;
  };
  const Case cases[] = {{"prepared slot reference", &int_ref, &int_ref, 1},
                        {"unprepared slot reference", &unprepared, &unprepared, 0},
                        {"sides of different types", &int_ref, &bigint_ref, 0},
                        {"type without an order here", &date_ref, &date_ref, 0},
                        {"other expression", &int_key, &int_key, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TupleRowComparator cmp({c.lhs}, {c.rhs}, {true}, {false});
    EXPECT_EQ(c.in_place, cmp.num_keys_in_place());
  }
  // The mixed pair of sides still orders the rows by their values.
  MemTracker tracker;
  RowBatch batch(layout.row_desc(), 2, &tracker);
  for (int v : {1, 2}) {
    TupleRow* row = batch.GetRow(batch.AddRow());
    Tuple* t = Tuple::Create(layout.row_desc().tuple_descriptors()[0]->byte_size(),
                             batch.tuple_data_pool());
    t->SetSlotValue<int32_t>(slots[0]->tuple_offset(), v);
    t->SetSlotValue<int64_t>(slots[1]->tuple_offset(), v);
    row->SetTuple(0, t);
    batch.CommitLastRow();
  }
  TupleRowComparator prepared({&int_ref}, {&int_ref}, {true}, {false});
  EXPECT_TRUE(prepared(batch.GetRow(0), batch.GetRow(1)));
  EXPECT_FALSE(prepared(batch.GetRow(1), batch.GetRow(0)));
}

}  // namespace
}  // namespace orvex
