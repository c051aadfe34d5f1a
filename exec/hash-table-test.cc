// Copyright (c) the Orvex developers.

#include "exec/hash-table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/llvm-codegen.h"
#include "exec/testutil/colliding-keys.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/bitmap.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"
#include "util/log-capture.h"
#include "util/object-pool.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"

namespace orvex {
namespace {

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    Status _s = (expr);                                  \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();            \
  } while (false)

typedef std::vector<std::optional<std::string>> Values;

// Rows of one tuple with the given column types, and key expressions over
// them, in one fragment. The parameter chooses the hash path: CRC with
// SSE4.2, FNV without.
class HashTableTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  void SetUp() override {
    if (OrvexdMetrics::HASH_TABLE_TOTAL_BYTES == nullptr) {
      static Metrics* metrics = new Metrics();
      OrvexdMetrics::CreateMetrics(metrics);
    }
    sse42_was_on_ = CpuInfo::IsSupported(CpuInfo::SSE4_2);
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, GetParam());
    if (GetParam() && !CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
      GTEST_SKIP() << "no SSE4.2 on this processor";
    }
  }

  void TearDown() override {
    for (HashTable* t : tables_) t->Close();
    tables_.clear();
    if (fragment_ != nullptr) {
      Expr::Close(exprs_, fragment_->state());
    }
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse42_was_on_);
    mem_pool_.FreeAll();
  }

  // Declares the row layout; must come first.
  void Columns(const std::vector<ColumnType>& types) {
    types_ = types;
    tuple_id_ = builder_.AddTuple(types);
    fragment_.reset(new TestFragment());
    fragment_->query_options()->__set_disable_codegen(!codegen_);
    ASSERT_OK(fragment_->Init(builder_.descriptor_table()));
    row_desc_ = RowDescriptor(fragment_->descs(), {tuple_id_}, {false});
    tuple_desc_ = fragment_->descs().GetTupleDescriptor(tuple_id_);
  }

  // Prepared and opened expressions: slot references to the given columns.
  std::vector<Expr*> SlotRefs(const std::vector<int>& columns) {
    std::vector<TExpr> texprs;
    for (int c : columns) texprs.push_back(builder_.SlotRef(tuple_id_, c));
    return Exprs(texprs);
  }

  std::vector<Expr*> Exprs(const std::vector<TExpr>& texprs) {
    std::vector<Expr*> result;
    for (const TExpr& t : texprs) {
      Expr* e = nullptr;
      Status s = Expr::CreateExprTree(&pool_, t, &e);
      EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
      result.push_back(e);
    }
    Status s = Expr::Prepare(result, fragment_->state(), row_desc_, !codegen_);
    EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
    s = Expr::Open(result, fragment_->state());
    EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
    exprs_.insert(exprs_.end(), result.begin(), result.end());
    return result;
  }

  // A row of one tuple holding 'values' (nullopt is NULL).
  TupleRow* Row(const Values& values) {
    Tuple* tuple = Tuple::Create(tuple_desc_->byte_size(), &mem_pool_);
    for (size_t i = 0; i < values.size(); ++i) {
      SlotDescriptor* slot = tuple_desc_->slots()[i];
      if (!values[i]) {
        tuple->SetNull(slot->null_indicator_offset());
      } else {
        Status s = TestTable::WriteSlot(*values[i], slot->type(),
                                        tuple->GetSlot(slot->tuple_offset()), &mem_pool_);
        EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
      }
    }
    Tuple** row = reinterpret_cast<Tuple**>(mem_pool_.Allocate(sizeof(Tuple*)));
    *row = tuple;
    return reinterpret_cast<TupleRow*>(row);
  }

  TupleRow* IntRow(int64_t v) { return Row({std::to_string(v)}); }

  HashTable* Table(const std::vector<Expr*>& build, const std::vector<Expr*>& probe,
                   bool stores_nulls, bool finds_nulls,
                   HashTable::NanKeys nan_keys = HashTable::NanKeys::UNEQUAL) {
    HashTable* t = new HashTable(fragment_->state(), build, probe, 1, stores_nulls, finds_nulls,
                                 17, &tracker_, 1024, nan_keys);
    owned_.emplace_back(t);
    tables_.push_back(t);
    EXPECT_TRUE(t->init_status().ok());
    return t;
  }

  // The rows found for 'probe', in the order Next<true> gives them.
  std::vector<TupleRow*> FindAll(HashTable* t, TupleRow* probe) {
    std::vector<TupleRow*> result;
    for (HashTable::Iterator it = t->Find(probe); !it.AtEnd(); it.Next<true>()) {
      result.push_back(reinterpret_cast<TupleRow*>(it.GetRow()->GetTuple(0)));
    }
    return result;
  }

  // The tuple of a row, as FindAll gives it.
  static TupleRow* Id(TupleRow* row) { return reinterpret_cast<TupleRow*>(row->GetTuple(0)); }

  void Close(HashTable* t) {
    t->Close();
    tables_.erase(std::find(tables_.begin(), tables_.end(), t));
  }

  static int64_t Gauge() { return OrvexdMetrics::HASH_TABLE_TOTAL_BYTES->value(); }

  bool sse42_was_on_ = true;
  // Fragments with a code generator; set before Columns.
  bool codegen_ = false;
  PlanBuilder builder_;
  std::unique_ptr<TestFragment> fragment_;
  int tuple_id_ = -1;
  std::vector<ColumnType> types_;
  RowDescriptor row_desc_;
  TupleDescriptor* tuple_desc_ = nullptr;
  ObjectPool pool_;
  // Charged by the tables only; the rows' memory goes elsewhere.
  MemTracker tracker_;
  MemTracker rows_tracker_;
  MemPool mem_pool_{&rows_tracker_};
  std::vector<Expr*> exprs_;
  std::vector<std::unique_ptr<HashTable>> owned_;
  std::vector<HashTable*> tables_;
};

// Node-array and bucket charges follow the table exactly, the first doubling
// happens on the insertion that finds 769 filled buckets of 1024, the next
// on the one that finds 1537 of 2048, and everything comes back at Close.
TEST_P(HashTableTest, GrowsAtTheThresholdsAndChargesExactAmounts) {
  Columns({TYPE_BIGINT});
  std::vector<Expr*> keys = SlotRefs({0});
  int64_t tracker_before = tracker_.consumption();
  int64_t gauge_before = Gauge();
  HashTable* t = Table(keys, keys, false, false);
  const int64_t node_size = 3 * 8;
  int64_t expected_capacity = 1024;
  EXPECT_EQ(1024 * HashTable::BUCKET_BYTES + 1024 * node_size, tracker_.consumption() - tracker_before);
  EXPECT_EQ(1024 * node_size, Gauge() - gauge_before);

  std::vector<int64_t> capacities = {1024};
  std::vector<std::pair<int64_t, int64_t>> doublings;  // (filled before, buckets before)
  for (int64_t i = 0; t->num_buckets() < 4096; ++i) {
    ASSERT_LT(i, 100000);
    int64_t buckets = t->num_buckets();
    int64_t filled = std::llround(t->load_factor() * buckets);
    t->Insert(IntRow(i * 7919));
    if (t->num_buckets() != buckets) doublings.emplace_back(filled, buckets);
    if (t->size() > expected_capacity) {
      expected_capacity += expected_capacity / 2;
      capacities.push_back(expected_capacity);
    }
    int64_t expected = t->num_buckets() * HashTable::BUCKET_BYTES + expected_capacity * node_size;
    ASSERT_EQ(expected, tracker_.consumption() - tracker_before) << "after row " << i;
    ASSERT_EQ(expected_capacity * node_size, Gauge() - gauge_before);
  }
  ASSERT_EQ(2u, doublings.size());
  typedef std::pair<int64_t, int64_t> FilledAndBuckets;
  EXPECT_EQ(FilledAndBuckets(769, 1024), doublings[0]);
  EXPECT_EQ(FilledAndBuckets(1537, 2048), doublings[1]);
  EXPECT_EQ(std::vector<int64_t>({1024, 1536, 2304, 3456}), capacities);

  // Every key is still found after the moves.
  for (int64_t i = 0; i < t->size(); ++i) {
    ASSERT_EQ(1u, FindAll(t, IntRow(i * 7919)).size()) << i;
  }
  Close(t);
  EXPECT_EQ(tracker_before, tracker_.consumption());
  EXPECT_EQ(gauge_before, Gauge());
}

// Duplicates are separate rows found newest first; a doubling that moves
// both reverses them, one that leaves them keeps their order.
TEST_P(HashTableTest, DuplicatesNewestFirstAndReversedByAMove) {
  Columns({TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0});
  HashTable* t = Table(keys, keys, false, false);
  // One key whose hash bit 1024 is set (its rows move at the first
  // doubling) and one whose bit is clear (they stay).
  std::optional<int> moving, staying;
  for (int k = 1; !moving || !staying; ++k) {
    t->EvalBuildRow(IntRow(k));
    bool moves = (t->HashCurrentRow() & 1024) != 0;
    if (moves && !moving) moving = k;
    if (!moves && !staying) staying = k;
  }
  TupleRow* m1 = IntRow(*moving);
  TupleRow* m2 = IntRow(*moving);
  TupleRow* s1 = IntRow(*staying);
  TupleRow* s2 = IntRow(*staying);
  for (TupleRow* r : {m1, m2, s1, s2}) t->Insert(r);
  EXPECT_EQ(4, t->size());
  EXPECT_EQ(std::vector<TupleRow*>({Id(m2), Id(m1)}), FindAll(t, IntRow(*moving)));
  EXPECT_EQ(std::vector<TupleRow*>({Id(s2), Id(s1)}), FindAll(t, IntRow(*staying)));

  for (int k = 100000; t->num_buckets() == 1024; ++k) t->Insert(IntRow(k));
  EXPECT_EQ(std::vector<TupleRow*>({Id(m1), Id(m2)}), FindAll(t, IntRow(*moving)));
  EXPECT_EQ(std::vector<TupleRow*>({Id(s2), Id(s1)}), FindAll(t, IntRow(*staying)));
}

// What a table stores and finds for keys holding NULLs, by its two NULL
// modes. Stored rows: (NULL,1), (NULL,2), (0,1), (NULL,NULL).
TEST_P(HashTableTest, NullKeyModes) {
  Columns({TYPE_INT, TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0, 1});
  const Values stored[] = {{std::nullopt, "1"}, {std::nullopt, "2"}, {"0", "1"},
                           {std::nullopt, std::nullopt}};
  struct Case {
    bool stores, finds;
    int64_t size;
    // Number of rows found for each of the stored keys, in order.
    std::vector<size_t> found;
  };
  const Case cases[] = {
      {false, false, 1, {0, 0, 1, 0}},
      {true, false, 4, {0, 0, 1, 0}},
      {true, true, 4, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stores=" << c.stores << " finds=" << c.finds);
    HashTable* t = Table(keys, keys, c.stores, c.finds);
    std::vector<TupleRow*> rows;
    for (const Values& v : stored) {
      rows.push_back(Row(v));
      t->Insert(rows.back());
    }
    EXPECT_EQ(c.size, t->size());
    int64_t iterated = 0;
    for (HashTable::Iterator it = t->Begin(); !it.AtEnd(); it.Next<false>()) ++iterated;
    EXPECT_EQ(c.size, iterated);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<TupleRow*> found = FindAll(t, Row(stored[i]));
      ASSERT_EQ(c.found[i], found.size()) << "key " << i;
      // A NULL never equals 0: what is found is the row itself.
      if (!found.empty()) {
        EXPECT_EQ(Id(rows[i]), found[0]);
      }
    }
    // (NULL, 3) was never stored.
    EXPECT_TRUE(t->Find(Row({std::nullopt, "3"})).AtEnd());
  }
}

// NULL STRING keys hash as their placeholder bytes, never as characters,
// and stay apart from the empty string.
TEST_P(HashTableTest, NullAndEmptyStringKeys) {
  Columns({TYPE_STRING, TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0, 1});
  HashTable* t = Table(keys, keys, true, true);
  TupleRow* null_key = Row({std::nullopt, "1"});
  TupleRow* empty_key = Row({"", "1"});
  TupleRow* a_key = Row({"a", "1"});
  for (TupleRow* r : {null_key, empty_key, a_key}) t->Insert(r);
  EXPECT_EQ(std::vector<TupleRow*>({Id(null_key)}), FindAll(t, Row({std::nullopt, "1"})));
  EXPECT_EQ(std::vector<TupleRow*>({Id(empty_key)}), FindAll(t, Row({"", "1"})));
  EXPECT_EQ(std::vector<TupleRow*>({Id(a_key)}), FindAll(t, Row({"a", "1"})));
  EXPECT_TRUE(t->Find(Row({"a", "2"})).AtEnd());
}

// Without keys every row hashes alike and equals every other: one group.
TEST_P(HashTableTest, NoKeysIsOneGroup) {
  Columns({TYPE_INT});
  std::vector<Expr*> none;
  HashTable* t = Table(none, none, true, true);
  EXPECT_TRUE(t->Begin().AtEnd());
  EXPECT_FALSE(t->Begin() != t->End());
  TupleRow* first = IntRow(1);
  EXPECT_TRUE(t->Find(first).AtEnd());
  t->Insert(first);
  HashTable::Iterator it = t->Find(IntRow(2));
  ASSERT_FALSE(it.AtEnd());
  EXPECT_EQ(first->GetTuple(0), it.GetRow()->GetTuple(0));
  it.Next<true>();
  EXPECT_TRUE(it.AtEnd());
  it.Next<false>();  // nothing happens at the end
  EXPECT_TRUE(it.AtEnd());
}

// Grouping puts -0.0 with +0.0 and every NaN in one group; a join matches
// -0.0 with +0.0 and a NaN with nothing.
TEST_P(HashTableTest, FloatingKeysByTheOwnersNanRule) {
  Columns({TYPE_DOUBLE, TYPE_FLOAT});
  std::vector<Expr*> keys = SlotRefs({0, 1});
  for (HashTable::NanKeys rule : {HashTable::NanKeys::EQUAL, HashTable::NanKeys::UNEQUAL}) {
    bool nan_equal = rule == HashTable::NanKeys::EQUAL;
    SCOPED_TRACE(nan_equal ? "grouping" : "join");
    HashTable* t = Table(keys, keys, true, true, rule);
    TupleRow* zero = Row({"-0", "-0"});
    TupleRow* nan = Row({"NaN", "NaN"});
    // A NaN with another payload and sign.
    double other_nan = -std::numeric_limits<double>::quiet_NaN();
    uint64_t bits;
    memcpy(&bits, &other_nan, sizeof(bits));
    bits |= 0x1234;
    memcpy(&other_nan, &bits, sizeof(bits));
    TupleRow* nan2 = Row({"0", "0"});
    SlotDescriptor* d = tuple_desc_->slots()[0];
    nan2->GetTuple(0)->SetSlotValue<double>(d->tuple_offset(), other_nan);
    SlotDescriptor* f = tuple_desc_->slots()[1];
    nan2->GetTuple(0)->SetSlotValue<float>(f->tuple_offset(), -std::nanf("7"));

    t->Insert(zero);
    t->Insert(nan);
    EXPECT_EQ(std::vector<TupleRow*>({Id(zero)}), FindAll(t, Row({"0", "0"})));
    EXPECT_EQ(nan_equal ? 1u : 0u, FindAll(t, nan).size());
    EXPECT_EQ(nan_equal ? 1u : 0u, FindAll(t, nan2).size());
    // All NaNs and both zeros hash alike.
    t->EvalProbeRow(nan);
    uint32_t h_nan = t->HashCurrentRow();
    t->EvalProbeRow(nan2);
    EXPECT_EQ(h_nan, t->HashCurrentRow());
    t->EvalProbeRow(zero);
    uint32_t h_zero = t->HashCurrentRow();
    t->EvalProbeRow(Row({"0", "0"}));
    EXPECT_EQ(h_zero, t->HashCurrentRow());
  }
  // The value hash of bitmap filters and partitioning agrees.
  ColumnType dbl(TYPE_DOUBLE);
  double a = -0.0, b = 0.0, n1 = std::nan("1"), n2 = -std::nan("99");
  EXPECT_EQ(RawValue::GetHashValue(&a, dbl, 5), RawValue::GetHashValue(&b, dbl, 5));
  EXPECT_EQ(RawValue::GetHashValue(&n1, dbl, 5), RawValue::GetHashValue(&n2, dbl, 5));
  EXPECT_EQ(RawValue::GetHashValueFnv(&n1, dbl, 5), RawValue::GetHashValueFnv(&n2, dbl, 5));
  ColumnType flt(TYPE_FLOAT);
  float fa = -0.0f, fb = 0.0f, fn1 = std::nanf("1"), fn2 = -std::nanf("3");
  EXPECT_EQ(RawValue::GetHashValue(&fa, flt, 5), RawValue::GetHashValue(&fb, flt, 5));
  EXPECT_EQ(RawValue::GetHashValue(&fn1, flt, 5), RawValue::GetHashValue(&fn2, flt, 5));
}

// A refused doubling drops that row and every later one and reports
// MEM_LIMIT_EXCEEDED to the fragment once; Find keeps working.
TEST_P(HashTableTest, RefusedDoublingStopsInserting) {
  Columns({TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0});
  // Room for the first node-array growth (512 nodes), not for the first
  // doubling (1024 more buckets).
  const int64_t allowed = 1024 * HashTable::BUCKET_BYTES + 1536 * 3 * 8;
  MemTracker limited(allowed + 100, "limited");
  // Where an unlimited table doubles on the same keys.
  int64_t doubling_row = -1;
  {
    HashTable* reference = Table(keys, keys, false, false);
    for (int i = 0; doubling_row < 0; ++i) {
      reference->Insert(IntRow(i * 7919));
      if (reference->num_buckets() != 1024) doubling_row = i;
    }
    ASSERT_LT(doubling_row, 1536);
  }
  HashTable t(fragment_->state(), keys, keys, 1, false, false, 17, &limited, 1024);
  for (int i = 0; i < 3000; ++i) t.Insert(IntRow(i * 7919));
  EXPECT_TRUE(t.mem_limit_exceeded());
  EXPECT_EQ(1024, t.num_buckets());
  EXPECT_EQ(doubling_row, t.size());
  EXPECT_EQ(allowed, limited.consumption());
  Status s = fragment_->state()->CheckQueryState();
  EXPECT_TRUE(s.IsMemLimitExceeded()) << s.GetErrorMsg();
  std::string log = fragment_->state()->ErrorLog();
  size_t first = log.find("Memory Limit Exceeded");
  EXPECT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, log.find("Memory Limit Exceeded", first + 1));
  EXPECT_EQ(1u, FindAll(&t, IntRow(5 * 7919)).size());
  t.Close();
  EXPECT_EQ(0, limited.consumption());
}

void* FailGrowth(void* ptr, size_t size) {
  if (ptr != nullptr) return nullptr;
  return std::realloc(ptr, size);
}

// A reallocation the allocator cannot serve is a memory-limit failure, not
// a crash; the rows stored so far stay readable and every charge returns.
TEST_P(HashTableTest, FailedReallocationIsMemLimitExceeded) {
  Columns({TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0});
  int64_t before = tracker_.consumption();
  HashTable::SetReallocForTesting(FailGrowth);
  HashTable* t = Table(keys, keys, false, false);
  for (int i = 0; i < 1100; ++i) t->Insert(IntRow(i));
  HashTable::SetReallocForTesting(nullptr);
  EXPECT_TRUE(t->mem_limit_exceeded());
  EXPECT_EQ(1024, t->size());
  EXPECT_EQ(1024 * HashTable::BUCKET_BYTES + 1024 * 3 * 8, tracker_.consumption() - before);
  EXPECT_TRUE(fragment_->state()->CheckQueryState().IsMemLimitExceeded());
  EXPECT_EQ(1u, FindAll(t, IntRow(1023)).size());
  EXPECT_TRUE(t->Find(IntRow(1024)).AtEnd());
  Close(t);
  EXPECT_EQ(before, tracker_.consumption());
}

// Bitmaps are published only for probe positions that are plain slot
// references, and hold the bit of every stored value.
TEST_P(HashTableTest, BitmapFiltersOnlyForSlotReferences) {
  Columns({TYPE_INT, TYPE_INT});
  std::vector<Expr*> build = SlotRefs({0, 1});
  std::vector<Expr*> probe = SlotRefs({0});
  std::vector<Expr*> literal = Exprs({ExprBuilder::IntLiteral(ColumnType(TYPE_INT), 4)});
  probe.push_back(literal[0]);
  HashTable* t = Table(build, probe, false, false);
  for (int i : {3, 50, 700}) t->Insert(Row({std::to_string(i), "4"}));
  t->AddBitmapFilters();
  RuntimeState* state = fragment_->state();
  const Bitmap* bitmap = state->GetBitmapFilter(builder_.SlotId(tuple_id_, 0));
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(nullptr, state->GetBitmapFilter(builder_.SlotId(tuple_id_, 1)));
  ColumnType int_type(TYPE_INT);
  int set_bits = 0;
  for (int32_t v = 0; v < 1000; ++v) {
    bool set = bitmap->Get<true>(RawValue::GetHashValue(&v, int_type, 17));
    if (v == 3 || v == 50 || v == 700) {
      EXPECT_TRUE(set) << v;
    }
    set_bits += set;
  }
  EXPECT_LT(set_bits, 10);
}

// The two hash paths really differ, so each parameter tests its own path.
TEST_P(HashTableTest, HashPathFollowsTheProcessor) {
  Columns({TYPE_INT});
  std::vector<Expr*> keys = SlotRefs({0});
  HashTable* t = Table(keys, keys, false, false);
  t->EvalBuildRow(IntRow(42));
  int32_t v = 42;
  uint32_t expected = GetParam() ? HashUtil::CrcHash(&v, 4, 17) : HashUtil::FnvHash64to32(&v, 4, 17);
  EXPECT_EQ(expected, t->HashCurrentRow());
}

// Generated row operations ----------------------------------------------------

typedef bool (*EvalRowFn)(HashTable*, TupleRow*);
typedef uint32_t (*HashFn)(HashTable*);
typedef bool (*EqualsFn)(HashTable*, TupleRow*);

// The key values and NULL flags the last evaluation left in the table, as
// bytes: a value's own bytes (a STRING's pointer and length), the NULL
// placeholder's for a NULL (a STRING's 16).
std::string KeyBytes(HashTable* t, const std::vector<Expr*>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    bool is_null = t->last_expr_value_null(static_cast<int>(i));
    out += is_null ? 'N' : 'V';
    const char* loc = static_cast<const char*>(t->last_expr_value(static_cast<int>(i)));
    const ColumnType& type = keys[i]->type();
    int size = type.type != TYPE_STRING ? type.GetByteSize() : is_null ? 16 : 12;
    out.append(loc, size);
  }
  return out;
}

// The generated evaluation, hash and comparison leave the same key bytes and
// give the same results as the interpreted ones, for every NULL mode and NaN
// rule, on key lists with and without a fixed-length part before a STRING
// (the hash then runs in pieces), on both hash paths.
TEST_P(HashTableTest, GeneratedRowOperationsMatchTheInterpretedOnes) {
  codegen_ = true;
  Columns({TYPE_INT, TYPE_STRING, TYPE_DOUBLE, TYPE_BOOLEAN, TYPE_BIGINT, TYPE_FLOAT,
           TYPE_SMALLINT, TYPE_TINYINT, TYPE_STRING});
  const std::vector<std::vector<int>> key_lists = {
      {0, 2, 3, 4, 5, 6, 7},  // fixed length only
      {1, 8},                 // strings only
      {0, 1, 2, 3, 8},        // a fixed-length part, then strings
  };
  const std::vector<Values> values = {
      {"1", "a", "1.5", "true", "7", "2.5", "3", "4", "xy"},
      {"1", "a", "1.5", "true", "7", "2.5", "3", "4", "xy"},
      {"-1", "", "-0", "false", "-7", "-0", "-3", "-4", ""},
      {"-1", "", "0", "false", "-7", "0", "-3", "-4", ""},
      {"2", "bb", "NaN", "true", "0", "NaN", "0", "0", "z"},
      {"2", "bb", "NaN", "true", "0", "NaN", "0", "0", "z"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"1", std::nullopt, "1.5", std::nullopt, "7", "2.5", std::nullopt, "4", "xy"},
      {std::nullopt, "a", std::nullopt, "true", std::nullopt, std::nullopt, "3", std::nullopt,
       std::nullopt},
  };
  struct Mode {
    bool stores_nulls;
    HashTable::NanKeys nan_keys;
  };
  const std::vector<Mode> modes = {{false, HashTable::NanKeys::UNEQUAL},
                                   {true, HashTable::NanKeys::UNEQUAL},
                                   {true, HashTable::NanKeys::EQUAL}};
  LlvmCodeGen* codegen = fragment_->state()->codegen();
  ASSERT_TRUE(codegen != nullptr);
  struct Generated {
    HashTable* table;
    std::vector<Expr*> keys;
    HashTable::NanKeys nan_keys;
    EvalRowFn eval_build = nullptr;
    EvalRowFn eval_probe = nullptr;
    HashFn hash = nullptr;
    EqualsFn equals = nullptr;
  };
  std::vector<Generated> generated;
  generated.reserve(key_lists.size() * modes.size());
  for (const std::vector<int>& columns : key_lists) {
    for (const Mode& mode : modes) {
      std::vector<Expr*> build = SlotRefs(columns);
      std::vector<Expr*> probe = SlotRefs(columns);
      generated.push_back(
          Generated{Table(build, probe, mode.stores_nulls, true, mode.nan_keys), build, mode.nan_keys});
      Generated& g = generated.back();
      llvm::Function* eval_build = g.table->CodegenEvalTupleRow(codegen, true);
      llvm::Function* eval_probe = g.table->CodegenEvalTupleRow(codegen, false);
      llvm::Function* hash = g.table->CodegenHashCurrentRow(codegen);
      llvm::Function* equals = g.table->CodegenEquals(codegen);
      ASSERT_TRUE(eval_build != nullptr && eval_probe != nullptr && hash != nullptr &&
                  equals != nullptr);
      codegen->AddFunctionToJit(eval_build, reinterpret_cast<void**>(&g.eval_build));
      codegen->AddFunctionToJit(eval_probe, reinterpret_cast<void**>(&g.eval_probe));
      codegen->AddFunctionToJit(hash, reinterpret_cast<void**>(&g.hash));
      codegen->AddFunctionToJit(equals, reinterpret_cast<void**>(&g.equals));
    }
  }
  ASSERT_OK(codegen->FinalizeModule());

  std::vector<TupleRow*> rows;
  for (const Values& v : values) rows.push_back(Row(v));
  for (size_t g_idx = 0; g_idx < generated.size(); ++g_idx) {
    Generated& g = generated[g_idx];
    SCOPED_TRACE("table " + std::to_string(g_idx));
    ASSERT_TRUE(g.eval_build != nullptr);
    for (size_t a = 0; a < rows.size(); ++a) {
      SCOPED_TRACE("row " + std::to_string(a));
      bool interpreted_null = g.table->EvalProbeRow(rows[a]);
      std::string interpreted_bytes = KeyBytes(g.table, g.keys);
      bool stopped = interpreted_null && !g.table->stores_nulls();
      uint32_t interpreted_hash = stopped ? 0 : g.table->HashCurrentRow();
      std::vector<bool> interpreted_equals;
      for (TupleRow* b : rows) interpreted_equals.push_back(!stopped && g.table->Equals(b));

      for (EvalRowFn eval : {g.eval_probe, g.eval_build}) {
        EXPECT_EQ(interpreted_null, eval(g.table, rows[a]));
        if (stopped) continue;
        EXPECT_EQ(interpreted_bytes, KeyBytes(g.table, g.keys));
        EXPECT_EQ(interpreted_hash, g.hash(g.table));
        for (size_t b = 0; b < rows.size(); ++b) {
          EXPECT_EQ(interpreted_equals[b], g.equals(g.table, rows[b])) << "against row " << b;
        }
      }
    }
    // A table filled through the generated operations is read by the
    // interpreted Find, which finds what it finds in one filled by Insert.
    HashTable* interpreted = Table(g.keys, g.keys, g.table->stores_nulls(), true, g.nan_keys);
    for (TupleRow* r : rows) {
      interpreted->Insert(r);
      if (!g.table->ReadyToInsert()) break;
      if (g.eval_build(g.table, r) && !g.table->stores_nulls()) continue;
      g.table->InsertHashed(r, g.hash(g.table));
    }
    EXPECT_EQ(interpreted->size(), g.table->size());
    for (TupleRow* r : rows) {
      EXPECT_EQ(FindAll(interpreted, r).size(), FindAll(g.table, r).size());
    }
  }
}

// Without keys the interpreted hash is that of zero bytes, which is not the
// seed: no generated hash is offered.
TEST_P(HashTableTest, NoGeneratedHashWithoutKeys) {
  codegen_ = true;
  Columns({TYPE_INT});
  std::vector<Expr*> none;
  HashTable* t = Table(none, none, true, true);
  EXPECT_TRUE(t->CodegenHashCurrentRow(fragment_->state()->codegen()) == nullptr);
}

// Keys the generated operations do not take leave a table with its
// interpreted operations, and each generator says why.
TEST_P(HashTableTest, TimestampAndDecimalKeysAreNotGenerated) {
  codegen_ = true;
  Columns({TYPE_INT, TYPE_TIMESTAMP, ColumnType::CreateDecimalType(10, 2)});
  LlvmCodeGen* codegen = fragment_->state()->codegen();
  ASSERT_TRUE(codegen != nullptr);
  for (int column : {1, 2}) {
    std::vector<Expr*> keys = SlotRefs({0, column});
    HashTable* t = Table(keys, keys, true, true);
    LogCapture log(1);
    EXPECT_TRUE(t->CodegenEvalTupleRow(codegen, true) == nullptr);
    EXPECT_TRUE(t->CodegenEvalTupleRow(codegen, false) == nullptr);
    EXPECT_TRUE(t->CodegenHashCurrentRow(codegen) == nullptr);
    EXPECT_TRUE(t->CodegenEquals(codegen) == nullptr);
    std::vector<std::string> lines = log.lines();
    for (const char* operation : {"EvalTupleRow", "HashCurrentRow", "Equals"}) {
      std::string line = std::string("Could not codegen ") + operation +
                         " because one of the exprs could not be codegen'd.";
      EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
    }
  }
}

// Each bucket keeps a copy of its chain's head (hash, whether the chain
// goes on, first tuple) so that lookups pass over other keys without
// reading nodes. The copies must follow every insertion at a head and every
// doubling that moves heads or shortens chains. Keys here share whole
// hashes in groups (only Equals tells them apart), come several times,
// include NULLs beside the value whose bytes the NULL placeholder holds, and
// the tables double in the middle; after each doubling and at the end,
// Find, the window lookups of the operators' loops and whole-table
// iteration must see exactly the rows stored, and each group's key that was
// never stored must find nothing.
TEST_P(HashTableTest, BucketCopiesOfChainHeadsFollowInsertsAndDoublings) {
  Columns({TYPE_BIGINT});
  std::vector<Expr*> keys = SlotRefs({0});
  const std::vector<std::vector<int64_t>> groups = EqualHashBigints(6, 5, 17);
  ASSERT_FALSE(groups.empty());
  {
    HashTable* probe = Table(keys, keys, false, false);
    for (const std::vector<int64_t>& group : groups) {
      probe->EvalProbeRow(IntRow(group[0]));
      const uint32_t hash = probe->HashCurrentRow();
      for (int64_t k : group) {
        probe->EvalProbeRow(IntRow(k));
        ASSERT_EQ(hash, probe->HashCurrentRow()) << k;
      }
    }
    Close(probe);
  }
  // The NULL placeholder's bytes read as a BIGINT.
  const int64_t placeholder_value = static_cast<int64_t>(HashUtil::FNV_SEED);
  typedef std::optional<int64_t> Key;
  struct Case {
    const char* name;
    int64_t buckets;
    int random_keys;
    int copies;
    bool nulls;
    int tuples;
  };
  const Case cases[] = {
      {"equal hashes, unequal keys", 1024, 0, 1, false, 1},
      {"equal-hash keys stored several times", 1024, 0, 3, false, 1},
      {"doublings in the middle of the build", 1024, 5000, 2, false, 1},
      {"a table that starts with one bucket", 1, 300, 1, false, 1},
      {"NULL keys and the placeholder's value", 1024, 4000, 2, true, 1},
      {"rows of two tuples, doubling", 1024, 3000, 2, true, 2},
      // Large enough for the window lookups' prefetch passes.
      {"one-tuple rows in a table past the prefetch size", 1024, 14000, 1, true, 1},
      {"two-tuple rows in a table past the prefetch size", 1024, 14000, 1, false, 2},
  };
  std::mt19937_64 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashTable* t = new HashTable(fragment_->state(), keys, keys, c.tuples, c.nulls, c.nulls, 17,
                                 &tracker_, c.buckets);
    owned_.emplace_back(t);
    tables_.push_back(t);
    auto make_row = [&](const Key& key) {
      TupleRow* one = key ? IntRow(*key) : Row({std::nullopt});
      if (c.tuples == 1) return one;
      Tuple** row = reinterpret_cast<Tuple**>(mem_pool_.Allocate(c.tuples * sizeof(Tuple*)));
      row[0] = one->GetTuple(0);
      for (int i = 1; i < c.tuples; ++i) row[i] = nullptr;
      return reinterpret_cast<TupleRow*>(row);
    };
    std::vector<Key> inserts;
    std::vector<Key> absent;
    for (const std::vector<int64_t>& group : groups) {
      absent.push_back(group.back());
      for (int copy = 0; copy < c.copies; ++copy) {
        for (size_t m = 0; m + 1 < group.size(); ++m) inserts.push_back(group[m]);
      }
    }
    for (int i = 0; i < c.random_keys; ++i) inserts.push_back(static_cast<int64_t>(rng()));
    if (c.nulls) {
      for (int copy = 0; copy < c.copies; ++copy) {
        inserts.push_back(std::nullopt);
        inserts.push_back(placeholder_value);
      }
    } else {
      absent.push_back(placeholder_value);
    }
    std::shuffle(inserts.begin(), inserts.end(), rng);

    std::map<Key, std::multiset<Tuple*>> expected;
    auto check = [&]() {
      for (const auto& entry : expected) {
        std::multiset<Tuple*> found;
        TupleRow* probe = make_row(entry.first);
        for (HashTable::Iterator it = t->Find(probe); !it.AtEnd(); it.Next<true>()) {
          ASSERT_EQ(it.GetRow()->GetTuple(0), it.CandidateRow()->GetTuple(0));
          found.insert(it.GetRow()->GetTuple(0));
        }
        ASSERT_EQ(entry.second, found) << (entry.first ? std::to_string(*entry.first) : "NULL");
      }
      for (const Key& key : absent) {
        ASSERT_TRUE(t->Find(make_row(key)).AtEnd()) << *key;
      }
      // The operators' window lookups find what Find finds first.
      std::vector<Key> lookups;
      for (const auto& entry : expected) lookups.push_back(entry.first);
      lookups.insert(lookups.end(), absent.begin(), absent.end());
      for (size_t start = 0; start < lookups.size(); start += HashTable::BATCH_WINDOW) {
        const int n = static_cast<int>(
            std::min<size_t>(HashTable::BATCH_WINDOW, lookups.size() - start));
        std::vector<TupleRow*> rows;
        for (int i = 0; i < n; ++i) {
          rows.push_back(make_row(lookups[start + i]));
          bool skip = t->EvalProbeRow(rows.back()) && !t->finds_null_keys();
          uint32_t hash = t->HashCurrentRow();
          t->SaveCurrentRow(i, hash, skip);
          if (!skip) t->PrefetchBucket(hash);
        }
        t->PrefetchWindowNodes(n);
        t->PrefetchWindowRows(n);
        for (int i = 0; i < n; ++i) {
          Tuple* windowed = nullptr;
          if (!t->WindowRowSkipped(i)) {
            HashTable::Iterator it = t->ChainStart(t->RestoreRow(i));
            while (!it.AtEnd() && !(it.HashMatches() && t->Equals(it.CandidateRow()))) {
              it.NextInChain();
            }
            if (!it.AtEnd()) windowed = it.CandidateRow()->GetTuple(0);
          }
          HashTable::Iterator first = t->Find(rows[i]);
          ASSERT_EQ(first.AtEnd() ? nullptr : first.GetRow()->GetTuple(0), windowed)
              << "window row " << start + i;
        }
      }
      std::multiset<Tuple*> all;
      for (HashTable::Iterator it = t->Begin(); !it.AtEnd(); it.Next<false>()) {
        all.insert(it.GetRow()->GetTuple(0));
      }
      std::multiset<Tuple*> stored;
      for (const auto& entry : expected) stored.insert(entry.second.begin(), entry.second.end());
      ASSERT_EQ(stored, all);
      ASSERT_EQ(static_cast<int64_t>(stored.size()), t->size());
    };

    int doublings = 0;
    for (const Key& key : inserts) {
      const int64_t buckets = t->num_buckets();
      TupleRow* row = make_row(key);
      t->Insert(row);
      expected[key].insert(row->GetTuple(0));
      if (t->num_buckets() != buckets) {
        ++doublings;
        SCOPED_TRACE(testing::Message() << "after doubling " << doublings);
        if (c.random_keys > 0) {
          ASSERT_NO_FATAL_FAILURE(check());
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(check());
    if (c.random_keys >= 2000) {
      EXPECT_GE(doublings, 2);
    }
    if (c.random_keys >= 14000) {
      EXPECT_GE(t->num_buckets(), HashTable::PREFETCH_MIN_BUCKETS);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HashPaths, HashTableTest, ::testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Crc") : std::string("Fnv");
                         });

}  // namespace
}  // namespace orvex
