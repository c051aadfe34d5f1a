// Copyright (c) the Orvex developers.
//
// The external sorter over random schemas, orders and budgets against
// std::stable_sort by the same comparator; sorted-run corner cases (strings
// that are all NULL or empty, an empty value at the very end of a block, a
// tuple's strings at and beyond the block size); cancellation; and a
// quicksort killer input built by McIlroy's adversary.

#include "runtime/sorter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/expr.h"
#include "runtime/buffered-block-mgr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tmp-file-mgr.h"
#include "runtime/tuple-row-compare.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);

namespace fs = std::filesystem;

namespace orvex {

class SorterTestPeer {
 public:
  static int64_t Comparisons(Sorter* s) { return s->in_mem_sort_comparisons(); }
  static int MaxDepth(Sorter* s) { return s->in_mem_sort_max_depth(); }
  static Status SortRun(Sorter* s) { return s->SortRun(); }
  static Status MergeIntermediateRuns(Sorter* s) { return s->MergeIntermediateRuns(); }
  static size_t NumSortedRuns(Sorter* s) { return s->sorted_runs_.size(); }
  static Status UnpinFinalRun(Sorter* s) { return s->UnpinUnsortedRun(); }
};

namespace {

const int kPort = 22100;

struct Key {
  int column;
  bool asc;
  bool nulls_first;
};

// Rows of 'types' (text values, nullopt for NULL) sorted by 'keys' through
// a Sorter over a block manager of 'num_buffers' buffers of 'block_size'
// bytes (no limit with 'num_buffers' < 0).
class SortHarness {
 public:
  SortHarness(const std::vector<ColumnType>& types, const std::vector<Key>& keys,
              const std::string& scratch_dir, int batch_size = 256)
    : types_(types), keys_(keys), fragment_(batch_size) {
    in_tuple_ = builder_.AddTuple(types);
    sort_tuple_ = builder_.AddTuple(types);
    FLAGS_scratch_dirs = scratch_dir;
    TmpFileMgr::ResetForTests();
    EXPECT_TRUE(TmpFileMgr::Init(kPort).ok());
    Status status = fragment_.Init(builder_.descriptor_table());
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    in_desc_ = RowDescriptor(fragment_.descs(), {in_tuple_}, {false});
    sort_desc_ = RowDescriptor(fragment_.descs(), {sort_tuple_}, {false});
    std::vector<TExpr> slot_texprs;
    std::vector<TExpr> key_texprs;
    for (size_t i = 0; i < types.size(); ++i) slot_texprs.push_back(builder_.SlotRef(in_tuple_, i));
    for (const Key& k : keys) {
      key_texprs.push_back(builder_.SlotRef(sort_tuple_, k.column));
      is_asc_.push_back(k.asc);
      nulls_first_.push_back(k.nulls_first);
    }
    RuntimeState* state = fragment_.state();
    EXPECT_TRUE(Expr::CreateExprTrees(&pool_, slot_texprs, &slot_exprs_).ok());
    EXPECT_TRUE(Expr::CreateExprTrees(&pool_, key_texprs, &lhs_).ok());
    EXPECT_TRUE(Expr::CreateExprTrees(&pool_, key_texprs, &rhs_).ok());
    EXPECT_TRUE(Expr::Prepare(slot_exprs_, state, in_desc_, true).ok());
    EXPECT_TRUE(Expr::Prepare(lhs_, state, sort_desc_, true).ok());
    EXPECT_TRUE(Expr::Prepare(rhs_, state, sort_desc_, true).ok());
    EXPECT_TRUE(Expr::Open(slot_exprs_, state).ok());
    EXPECT_TRUE(Expr::Open(lhs_, state).ok());
    EXPECT_TRUE(Expr::Open(rhs_, state).ok());
    tracker_.reset(new MemTracker(-1, "Sort test", state->instance_mem_tracker()));
  }

  ~SortHarness() {
    sorter_.reset();
    if (block_mgr_ != nullptr) block_mgr_->Close();
    block_mgr_.reset();
    Expr::Close(slot_exprs_, fragment_.state());
    Expr::Close(lhs_, fragment_.state());
    Expr::Close(rhs_, fragment_.state());
    // Everything the sort charged is given back.
    input_tuples_.clear();
    batches_.clear();
    batch_pool_.reset();
    EXPECT_EQ(0, tracker_->consumption());
  }

  void CreateSorter(int64_t block_size, int num_buffers) {
    int64_t limit = num_buffers < 0 ? -1 : block_size * num_buffers;
    int initial = num_buffers < 0 ? Sorter::MinBuffersRequired(&sort_desc_) + 1 : num_buffers;
    block_mgr_.reset(BufferedBlockMgr::Create(fragment_.state(), tracker_.get(), &profile_, limit,
                                              block_size, initial));
    TupleRowComparator less(lhs_, rhs_, is_asc_, nulls_first_);
    sorter_.reset(new Sorter(less, slot_exprs_, block_mgr_.get(), &sort_desc_, tracker_.get(),
                             &profile_, fragment_.state()));
  }

  // Input tuples built from text, in batches of the fragment's batch size.
  void AddRows(const std::vector<TestTable::Row>& rows) {
    for (const TestTable::Row& row : rows) rows_.push_back(row);
  }

  Status Feed() {
    RowBatch* batch = nullptr;
    const TupleDescriptor* desc = in_desc_.tuple_descriptors()[0];
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (batch == nullptr) {
        batch = batch_pool_->Add(new RowBatch(in_desc_, fragment_.state()->batch_size(), tracker_.get()));
      }
      Tuple* tuple = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
      for (size_t c = 0; c < types_.size(); ++c) {
        const SlotDescriptor* slot = desc->slots()[c];
        if (!rows_[i][c].has_value()) {
          tuple->SetNull(slot->null_indicator_offset());
        } else if (types_[c].type == TYPE_DECIMAL) {
          // Test tables hold no decimals: DECIMAL(18, 2) is its unscaled
          // 64-bit integer.
          int64_t unscaled = std::llround(std::stod(*rows_[i][c]) * 100);
          tuple->SetSlotValue<int64_t>(slot->tuple_offset(), unscaled);
        } else {
          RETURN_IF_ERROR(TestTable::WriteSlot(*rows_[i][c], types_[c],
                                               tuple->GetSlot(slot->tuple_offset()),
                                               batch->tuple_data_pool()));
        }
      }
      int idx = batch->AddRow();
      batch->GetRow(idx)->SetTuple(0, tuple);
      batch->CommitLastRow();
      input_tuples_.push_back(tuple);
      if (batch->AtCapacity() || i + 1 == rows_.size()) {
        RETURN_IF_ERROR(sorter_->AddBatch(batch));
        batches_.push_back(batch);
        batch = nullptr;
      }
    }
    return Status::OK;
  }

  // The rows added fed, the input ended and every output row as text.
  Status SortAll(std::vector<std::string>* out) {
    RETURN_IF_ERROR(Feed());
    RETURN_IF_ERROR(sorter_->InputDone());
    return Drain(out);
  }

  // The rows added sorted to the end, in the order of Expected, row for
  // row (for keys that leave no ties).
  void ExpectStableSortOrder() {
    std::vector<std::string> out;
    Status status = SortAll(&out);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    std::vector<std::pair<size_t, size_t>> groups;
    EXPECT_EQ(Expected(&groups), out);
  }

  // Every output row as text.
  Status Drain(std::vector<std::string>* out) {
    RowBatch batch(sort_desc_, fragment_.state()->batch_size(), tracker_.get());
    bool eos = false;
    while (!eos) {
      batch.Reset();
      RETURN_IF_ERROR(sorter_->GetNext(&batch, &eos));
      for (int i = 0; i < batch.num_rows(); ++i) {
        out->push_back(PlanRunner::RowText(batch.GetRow(i), sort_desc_));
      }
    }
    return Status::OK;
  }

  // Input rows as text in std::stable_sort order of the same keys, read
  // through their expressions: an order found apart from the sorter's own
  // comparator, which reads slot keys in place.
  std::vector<std::string> Expected(std::vector<std::pair<size_t, size_t>>* groups) {
    TupleRowComparator less(lhs_, rhs_, is_asc_, nulls_first_,
                            TupleRowComparator::KeyReading::EXPRESSIONS);
    std::vector<Tuple*> sorted = input_tuples_;
    std::stable_sort(sorted.begin(), sorted.end(), [&](Tuple* a, Tuple* b) { return less(a, b); });
    std::vector<std::string> text;
    for (size_t i = 0; i < sorted.size(); ++i) {
      text.push_back(PlanRunner::RowText(reinterpret_cast<TupleRow*>(&sorted[i]), in_desc_));
      if (i == 0 || less(sorted[i - 1], sorted[i])) groups->push_back({i, i + 1});
      else groups->back().second = i + 1;
    }
    return text;
  }

  // The output equals the stable sort, as a multiset within equal keys.
  void CheckOutput(const std::vector<std::string>& actual) {
    std::vector<std::pair<size_t, size_t>> groups;
    std::vector<std::string> expected = Expected(&groups);
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto& g : groups) {
      std::vector<std::string> e(expected.begin() + g.first, expected.begin() + g.second);
      std::vector<std::string> a(actual.begin() + g.first, actual.begin() + g.second);
      std::sort(e.begin(), e.end());
      std::sort(a.begin(), a.end());
      ASSERT_EQ(e, a) << "rows " << g.first << " to " << g.second;
    }
  }

  int64_t Counter(const std::string& name) { return profile_.GetCounter(name)->value(); }

  // The keys the sorter's comparator reads in place.
  int KeysInPlace() const {
    return TupleRowComparator(lhs_, rhs_, is_asc_, nulls_first_).num_keys_in_place();
  }

  Sorter* sorter() { return sorter_.get(); }
  BufferedBlockMgr* block_mgr() { return block_mgr_.get(); }
  MemTracker* tracker() { return tracker_.get(); }
  RuntimeState* state() { return fragment_.state(); }
  const RowDescriptor& sort_desc() const { return sort_desc_; }

 private:
  std::vector<ColumnType> types_;
  std::vector<Key> keys_;
  PlanBuilder builder_;
  TestFragment fragment_;
  int in_tuple_;
  int sort_tuple_;
  RowDescriptor in_desc_;
  RowDescriptor sort_desc_;
  // Outlives the batches in pool_ that it is charged for.
  std::unique_ptr<MemTracker> tracker_;
  ObjectPool pool_;
  // The input batches.
  std::unique_ptr<ObjectPool> batch_pool_{new ObjectPool};
  ObjectPool profile_pool_;
  RuntimeProfile profile_{&profile_pool_, "sorter"};
  std::vector<Expr*> slot_exprs_, lhs_, rhs_;
  std::vector<bool> is_asc_, nulls_first_;
  std::unique_ptr<BufferedBlockMgr> block_mgr_;
  std::unique_ptr<Sorter> sorter_;
  std::vector<TestTable::Row> rows_;
  std::vector<Tuple*> input_tuples_;
  std::vector<RowBatch*> batches_;
};

class SorterTest : public testing::Test {
 protected:
  void TearDown() override {
    // No scratch file outlives its block manager.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    TmpFileMgr::ResetForTests();
  }
  ScopedTempDir dir_;
};

std::string RandomValue(const ColumnType& type, std::mt19937_64* rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  switch (type.type) {
    case TYPE_BIGINT:
      // Few distinct values: many ties.
      return std::to_string(static_cast<int64_t>((*rng)() % 50) - 25);
    case TYPE_BOOLEAN:
      return (*rng)() % 2 == 0 ? "true" : "false";
    case TYPE_TINYINT:
      return std::to_string(static_cast<int>((*rng)() % 256) - 128);
    case TYPE_SMALLINT:
      // Values that differ above the low byte as well as within it.
      return std::to_string((static_cast<int>((*rng)() % 40) - 20) * 251);
    case TYPE_INT:
      return std::to_string((static_cast<int64_t>((*rng)() % 60) - 30) * 70001);
    case TYPE_FLOAT: {
      static const char* specials[] = {"NaN", "-0.0", "0.0", "Infinity", "-Infinity"};
      if (pick(*rng) < 3) return specials[(*rng)() % 5];
      return std::to_string(static_cast<double>((*rng)() % 100) / 4 - 12);
    }
    case TYPE_DOUBLE: {
      static const char* specials[] = {"NaN", "-0.0", "0.0", "Infinity", "-Infinity"};
      if (pick(*rng) < 3) return specials[(*rng)() % 5];
      return std::to_string(static_cast<double>((*rng)() % 1000) / 8 - 60);
    }
    case TYPE_STRING: {
      if (pick(*rng) < 2) return "";
      int len = static_cast<int>((*rng)() % 40);
      std::string s;
      for (int i = 0; i < len; ++i) s += static_cast<char>('a' + (*rng)() % 3);
      return s;
    }
    case TYPE_DECIMAL: {
      int64_t v = static_cast<int64_t>((*rng)() % 200000) - 100000;
      std::string s = std::to_string(std::abs(v) / 100) + "." + std::to_string(std::abs(v) % 100 / 10) +
                      std::to_string(std::abs(v) % 10);
      return (v < 0 ? "-" : "") + s;
    }
    case TYPE_TIMESTAMP: {
      char buf[64];
      snprintf(buf, sizeof(buf), "20%02d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>((*rng)() % 30),
               static_cast<int>(1 + (*rng)() % 12), static_cast<int>(1 + (*rng)() % 28),
               static_cast<int>((*rng)() % 24), static_cast<int>((*rng)() % 60),
               static_cast<int>((*rng)() % 60), static_cast<int>((*rng)() % 1000));
      return buf;
    }
    default:
      return "0";
  }
}

// The runs and merges a sorter makes for 'runs' initial runs with 'merge_width'
// runs per final merge.
int64_t ExpectedMerges(int64_t runs, int64_t merge_width) {
  if (runs <= 1) return 0;
  int64_t merges = 1;
  while (runs > merge_width) {
    int64_t k = std::min(merge_width - 1, runs - (merge_width - 1));
    runs = runs - k + 1;
    ++merges;
  }
  return merges;
}

TEST_F(SorterTest, RandomSchemasOrdersAndBudgets) {
  const std::vector<ColumnType> all_types = {
      ColumnType(TYPE_BIGINT), ColumnType(TYPE_DOUBLE), ColumnType(TYPE_STRING),
      ColumnType::CreateDecimalType(18, 2), ColumnType(TYPE_TIMESTAMP)};
  struct Budget {
    const char* name;
    int64_t block_size;
    int num_buffers;  // -1: no limit
  };
  const Budget budgets[] = {{"unlimited", 64 * 1024, -1},
                            {"few blocks", 4096, 0},  // 0: the least the schema allows, + 1
                            {"512 KiB blocks", 512 * 1024, 0}};
  std::mt19937_64 rng(39);
  for (int trial = 0; trial < 8; ++trial) {
    // A random schema of two to four columns and one to three keys.
    std::vector<ColumnType> types;
    int num_columns = 2 + static_cast<int>(rng() % 3);
    for (int c = 0; c < num_columns; ++c) types.push_back(all_types[rng() % all_types.size()]);
    if (trial % 2 == 0) types[0] = ColumnType(TYPE_STRING);
    std::vector<Key> keys;
    int num_keys = 1 + static_cast<int>(rng() % std::min(3, num_columns));
    for (int k = 0; k < num_keys; ++k) {
      keys.push_back({static_cast<int>(rng() % num_columns), rng() % 2 == 0, rng() % 2 == 0});
    }
    for (const Budget& budget : budgets) {
      SCOPED_TRACE(std::string(budget.name) + " trial " + std::to_string(trial));
      SortHarness h(types, keys, dir_.path());
      int min_buffers = Sorter::MinBuffersRequired(&h.sort_desc());
      // One buffer more for the write-out reserve of the scratch directory.
      int num_buffers = budget.num_buffers < 0 ? -1 : min_buffers + 1;
      h.CreateSorter(budget.block_size, num_buffers);
      int num_rows = budget.block_size > 100000 ? 30000 : 3000;
      std::vector<TestTable::Row> rows;
      for (int r = 0; r < num_rows; ++r) {
        TestTable::Row row;
        for (const ColumnType& t : types) {
          if (rng() % 8 == 0) {
            row.push_back(std::nullopt);
          } else {
            row.push_back(RandomValue(t, &rng));
          }
        }
        rows.push_back(row);
      }
      h.AddRows(rows);
      std::vector<std::string> out;
      Status status = h.SortAll(&out);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      h.CheckOutput(out);
      int64_t runs = h.Counter("InitialRunsCreated");
      if (budget.num_buffers < 0) {
        EXPECT_EQ(1, runs);
      } else if (budget.block_size == 4096) {
        EXPECT_GT(runs, min_buffers);  // enough runs for intermediate merges
      }
      int bpr = min_buffers / 3;
      EXPECT_EQ(ExpectedMerges(runs, h.block_mgr()->available_allocated_buffers() / bpr),
                h.Counter("TotalMergesPerformed"));
    }
  }
}

// The sorter's comparator reads slot keys in place; for every key type, both
// directions and both NULL placements, with many duplicates and NULLs, in
// memory and spilled through intermediate merges, the rows come out in the
// order of a stable sort by the same keys read through their expressions.
// The row number breaks ties (the other way round), so the order is total
// and must match row for row.
TEST_F(SorterTest, KeysReadInPlaceSortAsTheirExpressions) {
  const std::vector<ColumnType> key_types = {
      ColumnType(TYPE_BOOLEAN),  ColumnType(TYPE_TINYINT), ColumnType(TYPE_SMALLINT),
      ColumnType(TYPE_INT),      ColumnType(TYPE_BIGINT),  ColumnType(TYPE_FLOAT),
      ColumnType(TYPE_DOUBLE),   ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_STRING),
      ColumnType::CreateDecimalType(18, 2)};
  std::mt19937_64 rng(59);
  for (const ColumnType& type : key_types) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool asc = flags & 1;
      const bool nulls_first = flags & 2;
      for (bool spill : {false, true}) {
        SCOPED_TRACE(type.DebugString() + (asc ? " asc" : " desc") +
                     (nulls_first ? " nulls first" : " nulls last") +
                     (spill ? " spilled" : " in memory"));
        SortHarness h({type, ColumnType(TYPE_BIGINT)}, {{0, asc, nulls_first}, {1, !asc, false}},
                      dir_.path());
        // Else the test would only set the expressions against themselves.
        ASSERT_EQ(2, h.KeysInPlace());
        const int min_buffers = Sorter::MinBuffersRequired(&h.sort_desc());
        h.CreateSorter(4096, spill ? min_buffers + 1 : -1);
        std::vector<TestTable::Row> rows;
        for (int r = 0; r < 3000; ++r) {
          rows.push_back({rng() % 8 == 0 ? std::nullopt
                                         : std::optional<std::string>(RandomValue(type, &rng)),
                          std::to_string(r)});
        }
        h.AddRows(rows);
        ASSERT_NO_FATAL_FAILURE(h.ExpectStableSortOrder());
        if (spill) {
          EXPECT_GT(h.Counter("TotalMergesPerformed"), 1);
        } else {
          EXPECT_EQ(1, h.Counter("InitialRunsCreated"));
        }
      }
    }
  }
}

// String keys that share a long common start (around eight bytes, which a
// merge's key prefix covers, and far past it), with duplicates, empty
// strings, zero bytes and NULLs, in memory and spilled within several
// budgets: the rows come out in the order of a stable sort by the keys read
// through their expressions, row for row (the row number breaks ties).
TEST_F(SorterTest, StringKeysSharingLongStartsSortInMemoryAndSpilled) {
  std::mt19937_64 rng(2109);
  for (int shared : {7, 8, 9, 30}) {
    for (int extra_buffers : {-1, 1, 4}) {
      for (bool asc : {true, false}) {
        SCOPED_TRACE(std::to_string(shared) + " bytes shared, " +
                     (extra_buffers < 0 ? "in memory" : std::to_string(extra_buffers) +
                                                            " buffers over the least") +
                     (asc ? " asc" : " desc"));
        SortHarness h({ColumnType(TYPE_STRING), ColumnType(TYPE_BIGINT)},
                      {{0, asc, !asc}, {1, !asc, false}}, dir_.path());
        ASSERT_EQ(2, h.KeysInPlace());
        const int min_buffers = Sorter::MinBuffersRequired(&h.sort_desc());
        h.CreateSorter(4096, extra_buffers < 0 ? -1 : min_buffers + extra_buffers);
        const std::string start = std::string(shared - 1, 'k') + std::string(1, '\0');
        std::vector<TestTable::Row> rows;
        for (int r = 0; r < 2500; ++r) {
          std::optional<std::string> key;
          const int pick = static_cast<int>(rng() % 10);
          if (pick == 0) {
            key = std::nullopt;
          } else if (pick == 1) {
            // The start itself, cut short, or nothing.
            key = start.substr(0, rng() % (start.size() + 1));
          } else {
            std::string tail;
            for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
              tail += static_cast<char>("\0a\x7f\x80\xff"[rng() % 5]);
            }
            key = start + tail;
          }
          rows.push_back({key, std::to_string(r)});
        }
        h.AddRows(rows);
        ASSERT_NO_FATAL_FAILURE(h.ExpectStableSortOrder());
        if (extra_buffers >= 0) {
          EXPECT_GT(h.Counter("InitialRunsCreated"), 1);
        } else {
          EXPECT_EQ(1, h.Counter("InitialRunsCreated"));
        }
      }
    }
  }
}

// A run of at most 16 tuples is finished by insertion sort alone, which
// never moves equal tuples past each other: the output is the stable sort,
// row for row. From 17 tuples on the quicksort partitions first, and only
// the multiset within equal keys is fixed.
TEST_F(SorterTest, InsertionSortBoundary) {
  std::mt19937 rng(1609);
  for (int n : {2, 3, 15, 16, 17, 40}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << n << " rows, round " << round);
      SortHarness h({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)}, {{0, true, false}},
                    dir_.path());
      h.CreateSorter(4096, -1);
      std::vector<TestTable::Row> rows;
      // Few keys, so most rows tie; the second column tells them apart.
      for (int i = 0; i < n; ++i) rows.push_back({std::to_string(rng() % 3), std::to_string(i)});
      h.AddRows(rows);
      ASSERT_TRUE(h.Feed().ok());
      ASSERT_TRUE(h.sorter()->InputDone().ok());
      std::vector<std::string> out;
      ASSERT_TRUE(h.Drain(&out).ok());
      h.CheckOutput(out);
      if (n <= 16) {
        std::vector<std::pair<size_t, size_t>> groups;
        EXPECT_EQ(h.Expected(&groups), out);
      }
    }
  }
}

TEST_F(SorterTest, EmptyInputAndEmptyBatch) {
  SortHarness h({ColumnType(TYPE_BIGINT)}, {{0, true, false}}, dir_.path());
  h.CreateSorter(4096, -1);
  ASSERT_TRUE(h.Feed().ok());
  ASSERT_TRUE(h.sorter()->InputDone().ok());
  std::vector<std::string> out;
  ASSERT_TRUE(h.Drain(&out).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(1, h.Counter("InitialRunsCreated"));
  EXPECT_EQ(0, h.Counter("TotalMergesPerformed"));
}

// Strings that are all NULL or empty: runs without a variable-length block
// are unpinned, merged and read back.
TEST_F(SorterTest, RunsWithoutStringBytes) {
  SortHarness h({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, false, true}},
                dir_.path());
  h.CreateSorter(4096, 7);
  std::vector<TestTable::Row> rows;
  for (int i = 0; i < 5000; ++i) {
    rows.push_back({std::to_string(i * 7919 % 5000), i % 2 == 0 ? std::nullopt
                                                                : std::optional<std::string>("")});
  }
  h.AddRows(rows);
  ASSERT_TRUE(h.Feed().ok());
  Status status = h.sorter()->InputDone();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::vector<std::string> out;
  status = h.Drain(&out);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  h.CheckOutput(out);
  EXPECT_GT(h.Counter("InitialRunsCreated"), 3);
}

// The smallest budget that holds a sort's buffers: inputs of exactly two
// initial runs (with and without string data) are merged by one final
// merge of both, with no intermediate merge, and come out sorted.
TEST_F(SorterTest, ABudgetForExactlyTwoRunsMergesThemOnce) {
  for (bool strings : {false, true}) {
    SCOPED_TRACE(strings ? "strings" : "no strings");
    std::vector<ColumnType> types{ColumnType(TYPE_BIGINT)};
    if (strings) types.push_back(ColumnType(TYPE_STRING));
    bool found = false;
    // The row count that fills two runs depends on the tuple layout: grow
    // it until the sorter makes exactly two.
    for (int n = 64; n <= 200000 && !found; n = n * 5 / 4) {
      SortHarness h(types, {{0, true, false}}, dir_.path());
      h.CreateSorter(4096, strings ? 7 : 4);
      std::vector<TestTable::Row> rows;
      for (int i = 0; i < n; ++i) {
        TestTable::Row row{std::to_string((i * 7919) % n - n / 2)};
        if (strings) row.push_back(std::string(i % 13, 'a' + i % 5));
        rows.push_back(row);
      }
      h.AddRows(rows);
      ASSERT_TRUE(h.Feed().ok());
      if (h.Counter("InitialRunsCreated") < 2) continue;
      ASSERT_EQ(2, h.Counter("InitialRunsCreated")) << n << " rows skipped past two runs";
      found = true;
      Status status = h.sorter()->InputDone();
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(1, h.Counter("TotalMergesPerformed"));
      std::vector<std::string> out;
      status = h.Drain(&out);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      h.CheckOutput(out);
    }
    EXPECT_TRUE(found);
  }
}

// Spilled runs read through merges, each run reading its next block ahead
// while the merge works on the one before. The merge width is the budget's
// buffers over the blocks a run pins: with 3 usable buffers (6 with
// strings) every intermediate merge reads exactly two runs and the final
// merge three. With room beside the runs' pinned blocks the final merge
// reads every block after a run's first ahead: each read-ahead is taken by
// the pin that follows (none past a run's last block, none given up), and
// the rows come out sorted either way.
TEST_F(SorterTest, MergeWidthFromTheBudgetAndRunsReadAhead) {
  struct Case {
    const char* what;
    bool strings;
    int num_buffers;  // the budget plus one for the write-out reserve
    int num_rows;
    bool room_to_read_ahead;
    bool read_ahead;
  };
  const Case cases[] = {
      {"two-run merges", false, 4, 6000, false, true},
      {"two-run merges with strings", true, 7, 4000, false, true},
      {"a wide final merge", false, 20, 20000, true, true},
      {"a wide final merge with strings", true, 30, 15000, true, true},
      {"a wide final merge, reading ahead off", true, 30, 15000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ColumnType> types{ColumnType(TYPE_BIGINT)};
    if (c.strings) types.push_back(ColumnType(TYPE_STRING));
    SortHarness h(types, {{0, true, false}}, dir_.path());
    h.CreateSorter(4096, c.num_buffers);
    h.sorter()->set_read_ahead(c.read_ahead);
    std::mt19937_64 rng(c.num_rows);
    std::vector<TestTable::Row> rows;
    for (int i = 0; i < c.num_rows; ++i) {
      TestTable::Row row{std::to_string(static_cast<int64_t>(rng() % 1000000) - 500000)};
      if (c.strings) row.push_back(std::string(i % 13, static_cast<char>('a' + rng() % 26)));
      rows.push_back(row);
    }
    h.AddRows(rows);
    std::vector<std::string> out;
    Status status = h.SortAll(&out);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    h.CheckOutput(out);
    const int bpr = c.strings ? 2 : 1;
    const int width = h.block_mgr()->available_allocated_buffers() / bpr;
    const int64_t runs = h.Counter("InitialRunsCreated");
    const int64_t issued = h.Counter("BlockPrefetchesIssued");
    const int64_t pins = h.Counter("PrefetchedPins");
    if (!c.read_ahead) {
      EXPECT_EQ(0, issued);
      EXPECT_GT(h.Counter("BlockReadsIssued"), runs);
    } else if (c.room_to_read_ahead) {
      ASSERT_GT(width, runs);
      EXPECT_GT(runs, 2);
      EXPECT_EQ(1, h.Counter("TotalMergesPerformed"));
      EXPECT_GT(issued, runs);
      EXPECT_EQ(issued, pins);
    } else {
      ASSERT_EQ(3, width);
      EXPECT_GT(runs, 2 * width);
      EXPECT_EQ(ExpectedMerges(runs, width), h.Counter("TotalMergesPerformed"));
      EXPECT_LE(pins, issued);
    }
    EXPECT_TRUE(h.block_mgr()->Validate());
  }
}

// The block size follows the budget: enough buffers for a wide merge, a
// power of two between the smallest block and the largest I/O buffer.
TEST_F(SorterTest, BlockSizeForBudget) {
  const int64_t KiB = 1024;
  const int64_t MiB = 1024 * KiB;
  struct Case {
    int64_t budget, max_block, expected;
  };
  for (const Case& c : std::vector<Case>{{0, 8 * MiB, 8 * MiB},
                                         {-1, 8 * MiB, 8 * MiB},
                                         {1 * MiB, 8 * MiB, 512 * KiB},
                                         {16 * MiB, 8 * MiB, 512 * KiB},
                                         {64 * MiB, 8 * MiB, 1 * MiB},
                                         {127 * MiB, 8 * MiB, 1 * MiB},
                                         {128 * MiB, 8 * MiB, 2 * MiB},
                                         {512 * MiB, 8 * MiB, 8 * MiB},
                                         {64 * 1024 * MiB, 8 * MiB, 8 * MiB},
                                         {64 * 1024 * MiB, 3 * MiB, 2 * MiB},
                                         {16 * MiB, 256 * KiB, 256 * KiB}}) {
    EXPECT_EQ(c.expected, Sorter::BlockSizeForBudget(c.budget, c.max_block))
        << c.budget << " " << c.max_block;
  }
}

// Each run fills its string blocks exactly, and every run's last tuple
// (after sorting) ends with an empty value whose offset names the block after
// the last one.
TEST_F(SorterTest, EmptyValueAtTheEndOfAFullBlock) {
  SortHarness h({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING), ColumnType(TYPE_STRING)},
                {{0, true, true}}, dir_.path());
  // Six buffers for runs plus the write-out reserve; a run holds four string
  // blocks of four 1 KiB values each.
  h.CreateSorter(4096, 7);
  std::vector<TestTable::Row> rows;
  for (int i = 0; i < 64; ++i) {
    std::string big(1024, static_cast<char>('a' + i % 26));
    rows.push_back({std::to_string(i), big, std::string()});
  }
  h.AddRows(rows);
  ASSERT_TRUE(h.Feed().ok());
  Status status = h.sorter()->InputDone();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::vector<std::string> out;
  status = h.Drain(&out);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  h.CheckOutput(out);
  EXPECT_EQ(4, h.Counter("InitialRunsCreated"));
}

TEST_F(SorterTest, StringsAtAndBeyondTheBlockSize) {
  for (int extra : {0, 1}) {
    SortHarness h({ColumnType(TYPE_STRING), ColumnType(TYPE_STRING)}, {{0, true, true}},
                  dir_.path());
    h.CreateSorter(4096, -1);
    h.AddRows({{std::string(3000, 'x'), std::string(1096 + extra, 'y')}});
    Status status = h.Feed();
    if (extra == 0) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      ASSERT_TRUE(h.sorter()->InputDone().ok());
      std::vector<std::string> out;
      ASSERT_TRUE(h.Drain(&out).ok());
      h.CheckOutput(out);
    } else {
      EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      EXPECT_EQ("Variable length data in a single tuple larger than block size 4097 > 4096",
                status.GetErrorMsg());
    }
  }
}

TEST_F(SorterTest, TooFewBuffersIsAnError) {
  SortHarness h({ColumnType(TYPE_STRING)}, {{0, true, true}}, dir_.path());
  // Four buffers, one kept for writing out: three where six are needed.
  h.CreateSorter(4096, 4);
  h.AddRows({{std::string("a")}});
  Status status = h.Feed();
  EXPECT_EQ(StatusCode::MEM_LIMIT_EXCEEDED, status.code()) << status.GetErrorMsg();
  EXPECT_EQ(StatusCode::MEM_LIMIT_EXCEEDED, h.sorter()->InputDone().code());
}

TEST_F(SorterTest, CancellationIsABareCancelledStatus) {
  std::vector<TestTable::Row> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back({std::to_string(i * 31 % 4000)});
  {
    // During the in-memory sort of the last run.
    SortHarness h({ColumnType(TYPE_BIGINT)}, {{0, true, true}}, dir_.path());
    h.CreateSorter(4096, -1);
    h.AddRows(rows);
    ASSERT_TRUE(h.Feed().ok());
    h.state()->set_is_cancelled(true);
    Status status = h.sorter()->InputDone();
    EXPECT_EQ(StatusCode::CANCELLED, status.code());
    EXPECT_EQ("", status.GetErrorMsg());
    EXPECT_EQ(0u, SorterTestPeer::NumSortedRuns(h.sorter()));
  }
  {
    // During an intermediate merge: many runs, three buffers.
    SortHarness h({ColumnType(TYPE_BIGINT)}, {{0, true, true}}, dir_.path());
    h.CreateSorter(4096, 4);
    h.AddRows(rows);
    ASSERT_TRUE(h.Feed().ok());
    ASSERT_TRUE(SorterTestPeer::SortRun(h.sorter()).ok());
    ASSERT_TRUE(SorterTestPeer::UnpinFinalRun(h.sorter()).ok());
    ASSERT_GT(SorterTestPeer::NumSortedRuns(h.sorter()), 3u);
    h.state()->set_is_cancelled(true);
    Status status = SorterTestPeer::MergeIntermediateRuns(h.sorter());
    EXPECT_EQ(StatusCode::CANCELLED, status.code());
    EXPECT_EQ("", status.GetErrorMsg());
  }
}

// McIlroy's adversary ("A Killer Adversary for Quicksort") run against a
// middle-pivot quicksort that always recurses into its right part: values
// are fixed lazily so that every pivot is nearly the smallest of its range.
class Adversary {
 public:
  explicit Adversary(int n) : gas_(n), val_(n, n) {}

  bool Less(int x, int y) {
    ++comparisons_;
    if (val_[x] == gas_ && val_[y] == gas_) Freeze(x == candidate_ ? x : y);
    if (val_[x] == gas_) {
      candidate_ = x;
    } else if (val_[y] == gas_) {
      candidate_ = y;
    }
    return val_[x] < val_[y];
  }

  // The victim: partition around a copy of the middle tuple, recurse right,
  // loop left, insertion sort at 16.
  void Sort() {
    std::vector<int> a(val_.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i);
    std::vector<std::pair<int, int>> stack = {{0, static_cast<int>(a.size())}};
    while (!stack.empty()) {
      auto [first, last] = stack.back();
      stack.pop_back();
      if (last - first > 16) {
        int pivot = a[first + (last - first) / 2];
        int l = first;
        int r = last - 1;
        while (true) {
          while (Less(a[l], pivot)) ++l;
          while (Less(pivot, a[r])) --r;
          if (l >= r) break;
          std::swap(a[l], a[r]);
          ++l;
          --r;
        }
        stack.push_back({first, l});
        stack.push_back({l, last});
        continue;
      }
      for (int p = first + 1; p < last; ++p) {
        int v = a[p];
        int q = p;
        while (q > first && Less(v, a[q - 1])) {
          a[q] = a[q - 1];
          --q;
        }
        a[q] = v;
      }
    }
  }

  const std::vector<int>& values() const { return val_; }
  int64_t comparisons() const { return comparisons_; }

 private:
  void Freeze(int x) { val_[x] = nsolid_++; }

  const int gas_;
  std::vector<int> val_;
  int nsolid_ = 0;
  int candidate_ = 0;
  int64_t comparisons_ = 0;
};

TEST_F(SorterTest, QuicksortStaysNLogNOnKillerInputs) {
  const int n = 20000;
  Adversary adversary(n);
  adversary.Sort();
  // The input is a killer for the plain middle-pivot quicksort.
  ASSERT_GT(adversary.comparisons(), static_cast<int64_t>(n) * n / 8);
  struct Input {
    const char* name;
    std::vector<int64_t> keys;
  };
  std::vector<Input> inputs(3);
  inputs[0].name = "adversary";
  for (int v : adversary.values()) inputs[0].keys.push_back(v);
  inputs[1].name = "sawtooth";
  for (int i = 0; i < n; ++i) inputs[1].keys.push_back(i % 100);
  inputs[2].name = "all equal";
  inputs[2].keys.assign(n, 7);
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    SortHarness h({ColumnType(TYPE_BIGINT)}, {{0, true, true}}, dir_.path());
    h.CreateSorter(1 << 20, -1);
    std::vector<TestTable::Row> rows;
    for (int64_t k : input.keys) rows.push_back({std::to_string(k)});
    h.AddRows(rows);
    ASSERT_TRUE(h.Feed().ok());
    ASSERT_TRUE(h.sorter()->InputDone().ok());
    const double n_log_n = n * std::log2(n);
    EXPECT_LT(SorterTestPeer::Comparisons(h.sorter()), 6 * n_log_n);
    EXPECT_LE(SorterTestPeer::MaxDepth(h.sorter()), static_cast<int>(std::log2(n)) + 1);
    std::vector<std::string> out;
    ASSERT_TRUE(h.Drain(&out).ok());
    h.CheckOutput(out);
  }
}

}  // namespace
}  // namespace orvex
