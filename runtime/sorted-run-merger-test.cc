// Copyright (c) the Orvex developers.
//
// The run merger over k sorted streams of BIGINT rows in batches of random
// sizes, with and without deep copies: every row once, in order, at most
// 2 x log2(k) + 1 comparisons per row; empty streams; capacity and eos.

#include "runtime/sorted-run-merger.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {
namespace {

class MergerTest : public testing::Test {
 protected:
  void SetUp() override {
    tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
    other_tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
    ASSERT_TRUE(fragment_.Init(builder_.descriptor_table()).ok());
    desc_ = RowDescriptor(fragment_.descs(), {tuple_}, {false});
    wide_desc_ = RowDescriptor(fragment_.descs(), {tuple_, other_tuple_}, {false, true});
    std::vector<TExpr> keys = {builder_.SlotRef(tuple_, 0)};
    ASSERT_TRUE(Expr::CreateExprTrees(&pool_, keys, &lhs_).ok());
    ASSERT_TRUE(Expr::CreateExprTrees(&pool_, keys, &rhs_).ok());
    ASSERT_TRUE(Expr::Prepare(lhs_, fragment_.state(), desc_, true).ok());
    ASSERT_TRUE(Expr::Prepare(rhs_, fragment_.state(), desc_, true).ok());
    ASSERT_TRUE(Expr::Open(lhs_, fragment_.state()).ok());
    ASSERT_TRUE(Expr::Open(rhs_, fragment_.state()).ok());
    tracker_.reset(new MemTracker(-1, "merger test"));
  }

  void TearDown() override {
    Expr::Close(lhs_, fragment_.state());
    Expr::Close(rhs_, fragment_.state());
  }

  // One stream: its values cut into batches of 1 to 'max_batch' rows.
  std::vector<RowBatch*> MakeStream(const std::vector<int64_t>& values, int max_batch,
                                    std::mt19937* rng) {
    std::vector<RowBatch*> batches;
    const TupleDescriptor* td = desc_.tuple_descriptors()[0];
    size_t i = 0;
    while (i < values.size()) {
      int n = 1 + static_cast<int>((*rng)() % max_batch);
      RowBatch* batch = pool_.Add(new RowBatch(desc_, n, tracker_.get()));
      for (int r = 0; r < n && i < values.size(); ++r, ++i) {
        Tuple* t = Tuple::Create(td->byte_size(), batch->tuple_data_pool());
        t->SetSlotValue<int64_t>(td->slots()[0]->tuple_offset(), values[i]);
        int idx = batch->AddRow();
        batch->GetRow(idx)->SetTuple(0, t);
        batch->CommitLastRow();
      }
      batches.push_back(batch);
    }
    return batches;
  }

  SortedRunMerger::RunBatchSupplier Supplier(std::vector<RowBatch*> batches) {
    auto next = std::make_shared<size_t>(0);
    return [batches, next](RowBatch** out) {
      *out = *next < batches.size() ? batches[(*next)++] : nullptr;
      return Status::OK;
    };
  }

  int64_t Value(TupleRow* row) {
    const TupleDescriptor* td = desc_.tuple_descriptors()[0];
    return row->GetTuple(0)->GetSlotValue<int64_t>(td->slots()[0]->tuple_offset());
  }

  PlanBuilder builder_;
  TestFragment fragment_;
  int tuple_ = 0;
  int other_tuple_ = 0;
  RowDescriptor desc_;
  // The input's tuple first, then one more: a join's probe batch.
  RowDescriptor wide_desc_;
  // Outlives the batches in pool_ that it is charged for.
  std::unique_ptr<MemTracker> tracker_;
  ObjectPool pool_;
  ObjectPool profile_pool_;
  RuntimeProfile profile_{&profile_pool_, "merger"};
  std::vector<Expr*> lhs_, rhs_;
};

TEST_F(MergerTest, KStreamsInOrderWithinTheComparisonBound) {
  std::mt19937 rng(108);
  for (int k : {1, 2, 3, 5, 16, 17, 100, 256}) {
    for (bool deep_copy : {true, false}) {
      SCOPED_TRACE("k=" + std::to_string(k) + (deep_copy ? " deep" : " shallow"));
      std::vector<int64_t> all;
      std::vector<SortedRunMerger::RunBatchSupplier> streams;
      for (int s = 0; s < k; ++s) {
        // Some streams empty, many equal keys across streams.
        int n = rng() % 7 == 0 ? 0 : static_cast<int>(rng() % 60);
        std::vector<int64_t> values;
        for (int i = 0; i < n; ++i) values.push_back(rng() % 40);
        std::sort(values.begin(), values.end());
        all.insert(all.end(), values.begin(), values.end());
        streams.push_back(Supplier(MakeStream(values, 9, &rng)));
      }
      std::sort(all.begin(), all.end());
      TupleRowComparator less(lhs_, rhs_, {true}, {false});
      SortedRunMerger merger(less, &desc_, &profile_, deep_copy);
      ASSERT_TRUE(merger.Prepare(streams).ok());
      int64_t after_prepare = merger.num_comparisons();
      std::vector<int64_t> out;
      bool eos = false;
      while (!eos) {
        RowBatch batch(desc_, 1 + rng() % 50, tracker_.get());
        ASSERT_TRUE(merger.GetNext(&batch, &eos).ok());
        for (int i = 0; i < batch.num_rows(); ++i) out.push_back(Value(batch.GetRow(i)));
      }
      EXPECT_EQ(all, out);
      double bound = 2 * std::log2(std::max(k, 1)) + 1;
      EXPECT_LE(merger.num_comparisons() - after_prepare,
                static_cast<int64_t>(bound * out.size()));
      // Asking again after the end gives nothing.
      RowBatch batch(desc_, 4, tracker_.get());
      ASSERT_TRUE(merger.GetNext(&batch, &eos).ok());
      EXPECT_TRUE(eos);
      EXPECT_EQ(0, batch.num_rows());
    }
  }
}

// Equal rows of different streams leave in the order their streams reach
// the top of the heap (siblings that tie yield to the right child, a child
// that ties with its parent stays below it); the rows of one stream keep
// their order. Streams are named by letters and rows by their stream and
// position; every key is equal unless a case says otherwise.
TEST_F(MergerTest, OrderOfEqualRowsAcrossStreams) {
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> streams;
    std::string expected;  // stream letter and index of each output row
  };
  const std::vector<Case> cases = {
      {"three single rows: the right sibling wins the tie", {{5}, {5}, {5}}, "a0 c0 b0"},
      {"a stream that ties with its child keeps the top", {{5, 5}, {5, 5}}, "a0 a1 b0 b1"},
      {"four streams", {{5}, {5}, {5}, {5}}, "a0 d0 c0 b0"},
      {"a lesser key first, then the ties", {{5}, {5}, {1, 5}}, "c0 c1 a0 b0"},
      {"one stream keeps its order", {{5, 5, 5}}, "a0 a1 a2"},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<Tuple*, std::string> names;
    std::vector<SortedRunMerger::RunBatchSupplier> streams;
    for (size_t s = 0; s < c.streams.size(); ++s) {
      std::vector<RowBatch*> batches = MakeStream(c.streams[s], 1, &rng);
      int i = 0;
      for (RowBatch* batch : batches) {
        for (int r = 0; r < batch->num_rows(); ++r) {
          names[batch->GetRow(r)->GetTuple(0)] =
              std::string(1, static_cast<char>('a' + s)) + std::to_string(i++);
        }
      }
      streams.push_back(Supplier(batches));
    }
    TupleRowComparator less(lhs_, rhs_, {true}, {false});
    // Shallow: the output rows are the input tuples, which name them.
    SortedRunMerger merger(less, &desc_, &profile_, false);
    ASSERT_TRUE(merger.Prepare(streams).ok());
    std::string order;
    bool eos = false;
    while (!eos) {
      RowBatch batch(desc_, 2, tracker_.get());
      ASSERT_TRUE(merger.GetNext(&batch, &eos).ok());
      for (int i = 0; i < batch.num_rows(); ++i) {
        order += (order.empty() ? "" : " ") + names[batch.GetRow(i)->GetTuple(0)];
      }
    }
    EXPECT_EQ(c.expected, order);
  }
}

// The merger against a model of the plain walk down (the lesser child, of
// two equal ones the right, swapped up while it orders strictly before its
// parent), on many streams with few and with many distinct keys: the same
// rows in the same order, equal rows of different streams included, at
// every heap depth.
TEST_F(MergerTest, SameOrderAsThePlainWalkDown) {
  std::mt19937 rng(2108);
  for (int distinct_keys : {3, 1000000}) {
    for (int k : {2, 3, 7, 15, 16, 31, 64, 200}) {
      SCOPED_TRACE("k=" + std::to_string(k) + " distinct keys " + std::to_string(distinct_keys));
      std::map<Tuple*, std::pair<int, int>> names;
      std::vector<std::vector<int64_t>> keys(k);
      std::vector<SortedRunMerger::RunBatchSupplier> streams;
      for (int s = 0; s < k; ++s) {
        int n = rng() % 9 == 0 ? 0 : static_cast<int>(rng() % 80);
        for (int i = 0; i < n; ++i) keys[s].push_back(rng() % distinct_keys);
        std::sort(keys[s].begin(), keys[s].end());
        std::vector<RowBatch*> batches = MakeStream(keys[s], 7, &rng);
        int i = 0;
        for (RowBatch* batch : batches) {
          for (int r = 0; r < batch->num_rows(); ++r) {
            names[batch->GetRow(r)->GetTuple(0)] = {s, i++};
          }
        }
        streams.push_back(Supplier(batches));
      }
      // The model: a heap of stream numbers over their positions.
      std::vector<int> pos(k, 0);
      auto less = [&](int a, int b) { return keys[a][pos[a]] < keys[b][pos[b]]; };
      std::vector<int> heap;
      for (int s = 0; s < k; ++s) {
        if (!keys[s].empty()) heap.push_back(s);
      }
      auto sift = [&](int p) {
        while (true) {
          int l = 2 * p + 1, r = l + 1, n = static_cast<int>(heap.size());
          if (l >= n) return;
          int c = (r >= n || less(heap[l], heap[r])) ? l : r;
          if (!less(heap[c], heap[p])) return;
          std::swap(heap[c], heap[p]);
          p = c;
        }
      };
      for (int i = static_cast<int>(heap.size()) / 2 - 1; i >= 0; --i) sift(i);
      std::vector<std::pair<int, int>> expected;
      while (!heap.empty()) {
        int s = heap[0];
        expected.push_back({s, pos[s]});
        if (++pos[s] == static_cast<int>(keys[s].size())) {
          heap[0] = heap.back();
          heap.pop_back();
          if (heap.empty()) break;
        }
        sift(0);
      }
      TupleRowComparator comparator(lhs_, rhs_, {true}, {false});
      SortedRunMerger merger(comparator, &desc_, &profile_, false);
      ASSERT_TRUE(merger.Prepare(streams).ok());
      std::vector<std::pair<int, int>> order;
      bool eos = false;
      while (!eos) {
        RowBatch batch(desc_, 1 + rng() % 40, tracker_.get());
        ASSERT_TRUE(merger.GetNext(&batch, &eos).ok());
        for (int i = 0; i < batch.num_rows(); ++i) {
          order.push_back(names[batch.GetRow(i)->GetTuple(0)]);
        }
      }
      ASSERT_EQ(expected, order);
    }
  }
}

// The output batch may be wider than the input rows (a sort under a join's
// probe side): the merger copies the input's tuples only, and the next
// position is left to the consumer. Input batches hold exactly their rows,
// so reading the output's width at the last row of one reads past it.
TEST_F(MergerTest, OutputRowsWiderThanTheInput) {
  std::mt19937 rng(11);
  for (bool deep_copy : {false, true}) {
    SCOPED_TRACE(deep_copy ? "deep" : "shallow");
    std::vector<SortedRunMerger::RunBatchSupplier> streams = {
        Supplier(MakeStream({1, 4, 4, 9}, 3, &rng)), Supplier(MakeStream({2, 4, 8}, 2, &rng))};
    TupleRowComparator less(lhs_, rhs_, {true}, {false});
    SortedRunMerger merger(less, &desc_, &profile_, deep_copy);
    ASSERT_TRUE(merger.Prepare(streams).ok());
    std::vector<int64_t> out;
    bool eos = false;
    while (!eos) {
      RowBatch batch(wide_desc_, 3, tracker_.get());
      ASSERT_TRUE(merger.GetNext(&batch, &eos).ok());
      for (int i = 0; i < batch.num_rows(); ++i) out.push_back(Value(batch.GetRow(i)));
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 4, 4, 8, 9}), out);
  }
}

TEST_F(MergerTest, CapacityAndEos) {
  std::mt19937 rng(1);
  TupleRowComparator less(lhs_, rhs_, {true}, {false});
  SortedRunMerger merger(less, &desc_, &profile_, true);
  ASSERT_TRUE(merger.Prepare({Supplier(MakeStream({1, 2, 3}, 1, &rng)),
                              Supplier(MakeStream({}, 1, &rng))})
                  .ok());
  RowBatch first(desc_, 2, tracker_.get());
  bool eos = true;
  ASSERT_TRUE(merger.GetNext(&first, &eos).ok());
  EXPECT_EQ(2, first.num_rows());
  EXPECT_FALSE(eos);
  RowBatch second(desc_, 2, tracker_.get());
  ASSERT_TRUE(merger.GetNext(&second, &eos).ok());
  EXPECT_EQ(1, second.num_rows());
  EXPECT_TRUE(eos);
}

TEST_F(MergerTest, AFailingStreamStopsTheMerge) {
  std::mt19937 rng(2);
  TupleRowComparator less(lhs_, rhs_, {true}, {false});
  SortedRunMerger merger(less, &desc_, &profile_, false);
  auto first = MakeStream({1}, 1, &rng);
  int calls = 0;
  SortedRunMerger::RunBatchSupplier failing = [&](RowBatch** out) {
    if (calls++ == 0) {
      *out = first[0];
      return Status::OK;
    }
    return Status("stream broke");
  };
  ASSERT_TRUE(merger.Prepare({failing}).ok());
  RowBatch batch(desc_, 4, tracker_.get());
  bool eos = false;
  Status status = merger.GetNext(&batch, &eos);
  EXPECT_EQ("stream broke", status.GetErrorMsg());
  EXPECT_EQ(1, batch.num_rows());
}

}  // namespace
}  // namespace orvex
