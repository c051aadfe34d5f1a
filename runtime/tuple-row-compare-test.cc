// Copyright (c) the Orvex developers.

#include "runtime/tuple-row-compare.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "util/cpu-info.h"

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

}  // namespace
}  // namespace orvex
