// Copyright (c) the Orvex developers.
//
// Statements planned by the planner stand-in and run by the back end's
// operators in this process, against PostgreSQL running the same SQL over
// the same rows. Each plan's scans are served by test sources holding the
// fixture tables' rows (the columns the scan's tuple reads), so the rest of
// the plan (pushed-down conjuncts, joins, aggregation, sort, top-n, union,
// limit and every expression) runs as planned.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>

#include "codegen/llvm-codegen.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/builtin-symbols.h"
#include "runtime/descriptors.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "platform/java/planner-test-util.h"
#include "platform/java/statement-generator.h"

namespace orvex {
namespace {

ColumnType Ct(const TColumnType& t) { return ColumnType(t); }

std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

class PlannerRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    dir_ = new TempDir();
    WriteCatalogFiles(dir_->path(), FixtureObjects());
    SetProperty(getJNIEnv(), "orvex.planner.catalog_dir", dir_->path().c_str());
    Status status;
    frontend_ = new TestFrontend(&status);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // The fixture rows: NULLs in every column, duplicate keys.
    t1_ = new TestTable("t1", {{"a", ColumnType(TYPE_INT)}, {"b", ColumnType(TYPE_STRING)},
                               {"c", ColumnType(TYPE_DOUBLE)},
                               {"d", ColumnType::CreateDecimalType(10, 2)},
                               {"e", ColumnType(TYPE_BOOLEAN)}});
    ASSERT_TRUE(t1_->AddCsv("1,x1,1.5,10.25,true\n"
                            "2,y2,-2.25,3.50,false\n"
                            "2,x3,0,-1.00,true\n"
                            "3,\\N,7.75,\\N,\\N\n"
                            "\\N,z,\\N,2.00,false\n"
                            "5,xx,100,99999.99,true\n"
                            "5,xy,-100,0.01,false\n").ok());
    t2_ = new TestTable("t2", {{"a", ColumnType(TYPE_INT)}, {"x", ColumnType(TYPE_BIGINT)},
                               {"ts", ColumnType(TYPE_TIMESTAMP)}, {"s", ColumnType(TYPE_SMALLINT)}});
    ASSERT_TRUE(t2_->AddCsv("1,10,2020-01-01 00:00:00,1\n"
                            "2,20,2021-06-01 12:30:00,2\n"
                            "2,21,\\N,3\n"
                            "4,40,2019-12-31 23:59:59,\\N\n"
                            "\\N,50,2022-02-02 02:02:02,5\n"
                            "5,-5,2000-01-01 00:00:00,6\n").ok());
    t3_ = new TestTable("t3", {{"k", ColumnType(TYPE_STRING)}, {"a", ColumnType(TYPE_INT)},
                               {"y", ColumnType(TYPE_TINYINT)}});
    ASSERT_TRUE(t3_->AddCsv("p1,1,7\np1,2,8\np2,2,9\n\\N,5,\\N\n").ok());
    // The code generator over the IR module (the generic one, for any
    // processor): every planned tuple must get its struct.
    InitFragmentTestProcess();
    codegen_pool_ = new ObjectPool();
    Status loaded = LlvmCodeGen::LoadOrvexIRFromFile(codegen_pool_, ORVEX_IR_FILE, &codegen_);
    ASSERT_TRUE(loaded.ok()) << loaded.GetErrorMsg();
    postgres_ = new PostgresComparison();
    start_error_ = postgres_->Start();
    if (start_error_.empty()) start_error_ = postgres_->Load(*t1_);
    if (start_error_.empty()) start_error_ = postgres_->Load(*t2_);
    if (start_error_.empty()) start_error_ = postgres_->Load(*t3_);
  }
  static void TearDownTestSuite() {
    codegen_.reset();
    delete codegen_pool_;
    delete postgres_;
    delete frontend_;
    delete dir_;
    delete t1_;
    delete t2_;
    delete t3_;
  }

  // A test table of the columns a scan's tuple reads, in slot order.
  static TestTable* Project(const TestTable& full, const TQueryExecRequest& q, int tuple_id,
                            std::vector<std::unique_ptr<TestTable>>* keep) {
    std::vector<const TSlotDescriptor*> slots;
    for (const TSlotDescriptor& s : q.desc_tbl.slotDescriptors) {
      if (s.parent == tuple_id) slots.push_back(&s);
    }
    std::vector<TestColumn> cols;
    for (const TSlotDescriptor* s : slots) cols.push_back(full.columns()[s->columnPos]);
    auto t = std::make_unique<TestTable>(full.name(), cols);
    for (const TestTable::Row& row : full.rows()) {
      TestTable::Row r;
      for (const TSlotDescriptor* s : slots) r.push_back(row[s->columnPos]);
      t->AddRow(r);
    }
    keep->push_back(std::move(t));
    return keep->back().get();
  }

  static const TestTable& FullTable(const TQueryExecRequest& q, const TPlanNode& scan) {
    int tuple = scan.row_tuples[0];
    int table_id = -1;
    for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
      if (t.id == tuple) table_id = t.tableId;
    }
    const std::string& name = q.desc_tbl.tableDescriptors[table_id].tableName;
    return name == "t1" ? *t1_ : name == "t2" ? *t2_ : *t3_;
  }

  // A slot's value in the text TestTable reads back exactly.
  static std::optional<std::string> SlotText(Tuple* t, const SlotDescriptor* s) {
    if (t == nullptr || t->IsNull(s->null_indicator_offset())) return std::nullopt;
    void* v = t->GetSlot(s->tuple_offset());
    double d;
    switch (s->type().type) {
      case TYPE_BOOLEAN:
        return std::string(*static_cast<bool*>(v) ? "true" : "false");
      case TYPE_FLOAT:
        d = *static_cast<float*>(v);
        break;
      case TYPE_DOUBLE:
        d = *static_cast<double*>(v);
        break;
      default: {
        std::string str;
        RawValue::PrintValue(v, s->type(), -1, &str);
        return str;
      }
    }
    if (std::isnan(d)) return std::string("NaN");
    if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", d);
    return std::string(buf);
  }

  // Runs one instance of a scan fragment over 'input' and appends the rows
  // its sink would send to 'out'.
  static Status RunInstance(const TQueryExecRequest& q, const TPlanFragment& f, int scan_id,
                            const TestTable* input, TestTable* out) {
    PlanRunner runner;
    runner.AddSource(scan_id, input);
    RETURN_IF_ERROR(runner.Build(f.plan, q.desc_tbl));
    Status st = runner.Prepare();
    if (st.ok()) st = runner.Open();
    if (st.ok()) {
      const RowDescriptor& rd = runner.root()->row_desc();
      const TupleDescriptor* td = rd.tuple_descriptors()[0];
      RowBatch batch(rd, runner.state()->batch_size(), runner.state()->instance_mem_tracker());
      bool eos = false;
      while (st.ok() && !eos) {
        batch.Reset();
        st = runner.root()->GetNext(runner.state(), &batch, &eos);
        for (int i = 0; st.ok() && i < batch.num_rows(); ++i) {
          TestTable::Row r;
          for (const SlotDescriptor* slot : td->slots()) r.push_back(SlotText(batch.GetRow(i)->GetTuple(0), slot));
          out->AddRow(r);
        }
      }
    }
    runner.Close();
    return st;
  }

  static TExpr SlotRefOf(const TSlotDescriptor& s) {
    TExprNode n;
    n.node_type = TExprNodeType::SLOT_REF;
    n.type = s.slotType;
    n.num_children = 0;
    TSlotRef ref;
    ref.slot_id = s.id;
    n.__set_slot_ref(ref);
    TExpr e;
    e.nodes.push_back(n);
    return e;
  }

  // Plans 'sql' for every node and runs it as a cluster of 'instances'
  // backends would: each scan fragment once per instance over its share of
  // the table's rows (round robin), the root over what its exchanges
  // received. A merging exchange runs as a top-n of its sort order, limit
  // and offset over the instances' streams, which is what merging them
  // gives.
  static Status RunDistributed(const std::string& sql, int instances, std::vector<std::string>* rows,
                               std::vector<ColumnType>* types, TQueryExecRequest* plan = nullptr) {
    TExecRequest r;
    RETURN_IF_ERROR(frontend_->Exec(sql, &r));
    EXPECT_EQ("", AllContractProblems(r.query_exec_request)) << sql << " (distributed)";
    TQueryExecRequest q = r.query_exec_request;
    if (plan != nullptr) *plan = q;
    for (const TColumn& c : r.result_set_metadata.columns) types->push_back(Ct(c.columnType));
    std::vector<std::unique_ptr<TestTable>> keep;
    std::map<int, TestTable*> received;
    for (size_t f = 1; f < q.fragments.size(); ++f) {
      const TPlanFragment& frag = q.fragments[f];
      if (frag.partition.type != TPartitionType::RANDOM || !frag.output_sink.__isset.stream_sink) {
        return Status("fragment " + std::to_string(f) + " is no scan fragment sending to the root");
      }
      const TPlanNode* scan = nullptr;
      for (const TPlanNode& n : frag.plan.nodes) {
        if (n.node_type == TPlanNodeType::HDFS_SCAN_NODE) scan = &n;
      }
      if (scan == nullptr) return Status("fragment " + std::to_string(f) + " has no scan");
      TestTable* projected = Project(FullTable(q, *scan), q, scan->row_tuples[0], &keep);
      std::vector<TestColumn> cols;
      for (const TSlotDescriptor& s : q.desc_tbl.slotDescriptors) {
        if (s.parent == frag.plan.nodes[0].row_tuples[0]) {
          cols.push_back({"c" + std::to_string(cols.size()), ColumnType(s.slotType)});
        }
      }
      keep.push_back(std::make_unique<TestTable>("exchange", cols));
      TestTable* out = keep.back().get();
      for (int i = 0; i < instances; ++i) {
        auto share = std::make_unique<TestTable>(projected->name(), projected->columns());
        for (size_t k = i; k < projected->rows().size(); k += instances) share->AddRow(projected->rows()[k]);
        RETURN_IF_ERROR(RunInstance(q, frag, scan->node_id, share.get(), out));
      }
      received[frag.output_sink.stream_sink.dest_node_id] = out;
    }
    TPlan root = q.fragments[0].plan;
    std::vector<TPlanNode> nodes;
    int next_id = 10000;
    std::map<int, TestTable*> sources;
    for (const TPlanNode& n : root.nodes) {
      if (n.node_type != TPlanNodeType::EXCHANGE_NODE) {
        nodes.push_back(n);
        continue;
      }
      if (received.count(n.node_id) == 0) return Status("no fragment sends to exchange " + std::to_string(n.node_id));
      if (!n.exchange_node.__isset.sort_info) {
        sources[n.node_id] = received[n.node_id];
        nodes.push_back(n);
        continue;
      }
      TPlanNode sort = n;
      sort.node_type = TPlanNodeType::SORT_NODE;
      sort.num_children = 1;
      sort.__isset.exchange_node = false;
      TSortNode sn;
      sn.sort_info = n.exchange_node.sort_info;
      for (const TSlotDescriptor& s : q.desc_tbl.slotDescriptors) {
        if (s.parent == n.row_tuples[0]) sn.sort_info.sort_tuple_slot_exprs.push_back(SlotRefOf(s));
      }
      sn.sort_info.__isset.sort_tuple_slot_exprs = true;
      sn.use_top_n = n.limit >= 0;
      if (n.exchange_node.__isset.offset) sn.__set_offset(n.exchange_node.offset);
      sort.__set_sort_node(sn);
      nodes.push_back(sort);
      TPlanNode source = n;
      source.node_id = next_id++;
      source.limit = -1;
      nodes.push_back(source);
      sources[source.node_id] = received[n.node_id];
    }
    root.nodes = nodes;
    PlanRunner runner;
    for (const auto& s : sources) runner.AddSource(s.first, s.second);
    return runner.Run(root, q.desc_tbl, rows);
  }

  // Plans 'sql' for one node, runs the plan; the root's rows as text, or an error.
  static Status Run(const std::string& sql, std::vector<std::string>* rows, std::vector<ColumnType>* types) {
    TExecRequest r;
    RETURN_IF_ERROR(frontend_->Exec(sql, &r, "default", 1));
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ("", AllContractProblems(q)) << sql;
    for (const TColumn& c : r.result_set_metadata.columns) types->push_back(Ct(c.columnType));
    PlanRunner runner;
    std::vector<std::unique_ptr<TestTable>> keep;
    for (const TPlanNode& n : q.fragments[0].plan.nodes) {
      if (n.node_type != TPlanNodeType::HDFS_SCAN_NODE) continue;
      int tuple = n.row_tuples[0];
      int table_id = -1;
      for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
        if (t.id == tuple) table_id = t.tableId;
      }
      const std::string& name = q.desc_tbl.tableDescriptors[table_id].tableName;
      const TestTable& full = name == "t1" ? *t1_ : name == "t2" ? *t2_ : *t3_;
      runner.AddSource(n.node_id, Project(full, q, tuple, &keep));
    }
    return runner.Run(q.fragments[0].plan, q.desc_tbl, rows);
  }

  // What the code generator makes of the plan's tuples: each gets a struct
  // whose size is the tuple's and whose field of each materialized slot sits
  // at the slot's offset. "" when every tuple does.
  static std::string StructProblems(const TQueryExecRequest& q) {
    ObjectPool pool;
    DescriptorTbl* tbl = nullptr;
    Status s = DescriptorTbl::Create(&pool, q.desc_tbl, &tbl);
    if (!s.ok()) return "descriptor table: " + s.GetErrorMsg();
    std::stringstream problems;
    const llvm::DataLayout& layout = codegen_->execution_engine()->getDataLayout();
    for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
      TupleDescriptor* desc = tbl->GetTupleDescriptor(t.id);
      llvm::StructType* st = desc->GenerateLlvmStruct(codegen_.get());
      if (st == nullptr) {
        problems << "tuple " << t.id << ": no struct\n";
        continue;
      }
      const llvm::StructLayout* sl = layout.getStructLayout(st);
      if (static_cast<int64_t>(sl->getSizeInBytes()) != desc->byte_size()) {
        problems << "tuple " << t.id << ": struct of " << sl->getSizeInBytes() << " bytes, tuple of "
                 << desc->byte_size() << "\n";
      }
      for (const SlotDescriptor* slot : desc->slots()) {
        if (!slot->is_materialized()) continue;
        if (static_cast<int64_t>(sl->getElementOffset(slot->field_idx())) != slot->tuple_offset()) {
          problems << "tuple " << t.id << " slot " << slot->id() << ": field at "
                   << sl->getElementOffset(slot->field_idx()) << ", slot at " << slot->tuple_offset() << "\n";
        }
      }
    }
    return problems.str();
  }

  // Every contract of the back end on a planned request (ContractProblems)
  // and the code generator's structs.
  static std::string AllContractProblems(const TQueryExecRequest& q) {
    return ContractProblems(q) + StructProblems(q);
  }

  static TestFrontend* frontend_;
  static TempDir* dir_;
  static ObjectPool* codegen_pool_;
  static std::unique_ptr<LlvmCodeGen> codegen_;
  static TestTable* t1_;
  static TestTable* t2_;
  static TestTable* t3_;
  static PostgresComparison* postgres_;
  static std::string start_error_;
};

TestFrontend* PlannerRunTest::frontend_ = nullptr;
TempDir* PlannerRunTest::dir_ = nullptr;
TestTable* PlannerRunTest::t1_ = nullptr;
TestTable* PlannerRunTest::t2_ = nullptr;
TestTable* PlannerRunTest::t3_ = nullptr;
PostgresComparison* PlannerRunTest::postgres_ = nullptr;
std::string PlannerRunTest::start_error_;
ObjectPool* PlannerRunTest::codegen_pool_ = nullptr;
std::unique_ptr<LlvmCodeGen> PlannerRunTest::codegen_;

// Each statement ends in a sort or a union, whose tuple is exactly the
// select list, so the root's rows are the result. The PostgreSQL text is
// the same statement unless given.
TEST_F(PlannerRunTest, ResultsEqualPostgres) {
  ASSERT_EQ("", start_error_);
  struct Case {
    const char* sql;
    const char* postgres;  // null: the same text
  };
  const Case cases[] = {
      {"select a, b from t1 order by 1, 2", nullptr},
      {"select a, b, c, d, e from t1 where a > 1 and b like 'x%' order by 1, 2", nullptr},
      {"select a + 1, c * 2, d + 1, upper(b), a * 3 - 1 from t1 order by 1, 2, 3, 4", nullptr},
      {"select a, count(*), count(b), sum(d), min(b), max(c) from t1 group by a order by 1", nullptr},
      {"select a, count(*) from t1 group by a having count(*) > 1 order by a desc", nullptr},
      {"select count(*), sum(a), avg(c) from t1 where a > 100 order by 1",
       "select count(*), sum(a), avg(c) from t1 where a > 100"},
      {"select a, avg(c) from t1 group by a order by 1", nullptr},
      {"select b from t1 order by b desc nulls last limit 3", nullptr},
      {"select a, b from t1 order by a nulls first, b limit 4 offset 2", nullptr},
      {"select t1.a, t1.b, t2.x from t1 join t2 on t1.a = t2.a order by 1, 2, 3", nullptr},
      {"select t1.a, t2.x from t1, t2 where t1.a = t2.a and t2.x > 15 order by 1, 2", nullptr},
      {"select t1.a, t2.x from t1 join t2 on t1.c < t2.x order by 1, 2", nullptr},
      {"select t1.a, t1.b, t2.x from t1 left outer join t2 on t1.a = t2.a and t2.x > 20 order by 1, 2, 3",
       nullptr},
      {"select t1.a, t2.x from t1 right join t2 on t1.a = t2.a order by 2, 1", nullptr},
      {"select t1.a, t2.a, t2.x from t1 full outer join t2 on t2.a = t1.a order by 1, 2, 3", nullptr},
      {"select t1.a, t2.x from t1 left join t2 on t1.a = t2.a where t2.x is null order by 1, 2", nullptr},
      {"select a, b from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > 15) order by 1, 2",
       nullptr},
      {"select a, b from t1 where a in (select a from t2 where x < 30) order by 1, 2", nullptr},
      {"select a from t1 union all select a from t2 union all select 7 order by 1", nullptr},
      {"select a, case when a > 2 then 'big' else 'small' end, cast(a as bigint) from t1 order by 1, 2",
       nullptr},
      {"select a, x, s from t2 where a between 2 and 5 and s is not null order by 1, 2", nullptr},
      {"select 1 + 2, 'x', 2.5 * 2 order by 1", nullptr},
      {"select a, b from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > t1.c * 10) "
       "order by 1, 2", nullptr},
      {"select a from t1 where a in (select a from t2) and exists (select 1 from t2 where t2.x = t1.a * 10) "
       "order by 1", nullptr},
      {"select t1.a, t2.x, t3.y from t1 join t2 on t1.a = t2.a left join t3 on t3.a = t2.a order by 1, 2, 3",
       nullptr},
      {"select s, count(*), sum(x), min(ts), max(ts) from t2 group by s order by 1", nullptr},
      {"select a, sum(x) from t2 where ts is not null group by a order by 2 desc limit 2", nullptr},
      // SELECT DISTINCT and GROUP BY positions.
      {"select distinct b from t1 order by 1", nullptr},
      {"select distinct a % 3, e from t1 order by 1, 2", nullptr},
      {"select distinct * from t3 order by 1, 2, 3", nullptr},
      {"select distinct t1.a, t2.x from t1 join t2 on t1.a = t2.a order by 1, 2", nullptr},
      {"select distinct b, 7 from t1 where a > 1 order by b nulls first limit 3", nullptr},
      {"select distinct b from t1 where a in (select distinct a from t2) order by 1", nullptr},
      {"select a from t1 union all select distinct a from t2 order by 1", nullptr},
      {"select a % 4, count(*) from t1 group by 1 order by 1", nullptr},
      {"select upper(b), a % 2, max(c) from t1 group by 1, 2 order by 1, 2", nullptr},
      {"select a % 4 as m, sum(a) from t1 group by 1, a % 4 having sum(a) > 2 order by m", nullptr},
      // DISTINCT aggregates.
      {"select count(distinct b) from t1", nullptr},
      {"select count(distinct x), sum(distinct x) from t2 where a > 1000000", nullptr},
      {"select a % 3, count(distinct b), min(distinct b), max(distinct b) from t1 group by 1 order by 1", nullptr},
      {"select e, sum(distinct a % 5), avg(distinct a % 5), count(distinct a % 5) from t1 group by e order by 1",
       nullptr},
      {"select t1.b, count(distinct t2.x) from t1 join t2 on t1.a = t2.a group by t1.b "
       "having count(distinct t2.x) > 1 order by 1", nullptr},
      {"select k, count(distinct y) from t3 group by k order by count(distinct y), k", nullptr},
      {"select count(distinct null) from t1", "select count(distinct null::int) from t1"},
      {"select count(distinct a) from t1 where a < 0", nullptr},
      // Named queries of a WITH, each use planned again.
      {"with v as (select a, b from t1 where a > 1) select * from v order by 1, 2", nullptr},
      {"with v as (select a, count(*) as n from t1 group by a) "
       "select v.a, v.n, w.n from v join v as w on v.a = w.a order by 1", nullptr},
      {"with j (k, total) as (select t1.a, t2.x + 1 from t1 join t2 on t1.a = t2.a) "
       "select k, sum(total), count(*) from j group by k order by 1", nullptr},
      {"with u as (select a from t1 where a is not null), w as (select a, count(*) as c from u group by a) "
       "select * from w where c > 1 order by 1", nullptr},
      {"with t2 as (select a, b from t1 where a < 3) select * from t2 order by 1, 2", nullptr},
      {"with v as (select a, b from t1 where a > 100) select count(*), max(b) from v", nullptr},
      {"with v as (select null as n, a from t1) select a, count(n), count(*) from v group by a order by 1",
       nullptr},
      {"select a, b from t1 where a in (with v as (select a from t2 where x < 30) select a from v) "
       "order by 1, 2", nullptr},
      {"with top3 as (select a, x from t2 order by x desc limit 3) select a, x from top3 order by 1, 2", nullptr},
      {"with u as (select a from t1 union all select a from t2) select a, count(*) from u group by a order by 1",
       nullptr},
      {"with v as (select a, x from t2 where x > 20) "
       "select t1.a, v.x from t1 left join v on t1.a = v.a order by 1, 2", nullptr},
      {"with v as (with w as (select a from t1) select a from w where a > 1) select count(*) from v", nullptr},
      {"with v as (select a, x from t2) select a from t1 where exists (select 1 from v where v.a = t1.a) "
       "order by 1", nullptr},
      {"with v as (select distinct b from t1) select v.b, t1.a from v join t1 on v.b = t1.b "
       "where t1.a > 1 order by 1, 2", nullptr},
      // Subqueries in FROM.
      {"select v.a, v.n from (select a, count(*) as n from t1 group by a) v where v.n > 1 order by 1", nullptr},
      {"select * from (select a, x from t2 order by x desc limit 3) as top3 order by 1, 2", nullptr},
      {"select a, count(*) from (select a from t1 union all select a from t2) u group by a order by 1", nullptr},
      {"select v.b, t1.a from (select distinct b from t1) v join t1 on v.b = t1.b order by 1, 2", nullptr},
      {"select v.a, w.s from (select a, b from t1 where a > 1) v "
       "join (select a, sum(x) as s from t2 group by a) w on v.a = w.a order by 1, 2", nullptr},
      {"select t1.a, v.x from t1 left join (select a, x from t2 where x > 20) v on t1.a = v.a order by 1, 2",
       nullptr},
      {"select a, b from t1 where a in (select v.a from (select a from t2 where x < 30) v) order by 1, 2",
       nullptr},
      {"select a from t1 where exists (select 1 from (select a, x from t2) v where v.a = t1.a) order by 1",
       nullptr},
      {"select count(*), max(m) from (select a, max(z) as m from (select a, x + 1 as z from t2) i "
       "group by a) o", nullptr},
      {"with w as (select a, x from t2) select v.a, v.x from (select * from w where x > 15) v order by 1, 2",
       nullptr},
      {"select count(*), sum(a) from (select a from t1 where a > 100) v", nullptr},
      {"select v.a, v.x from (select a, x from t2) v, (select a from t1 where a > 1) w "
       "where v.a = w.a order by 1, 2", nullptr},
      {"select n, count(*) from (select t1.a, count(t2.x) as n from t1 left join t2 on t1.a = t2.a "
       "group by t1.a) v group by n order by 1", nullptr},
      // IN and EXISTS of subqueries that group, aggregate or are a UNION.
      {"select a, b from t1 where a in (select a from t2 group by a having count(*) > 1) order by 1, 2", nullptr},
      {"select a, b from t1 where a in (select max(a) from t2) order by 1, 2", nullptr},
      {"select b from t1 where a in (select count(*) from t2 group by a) order by 1", nullptr},
      {"select a, b from t1 where a in (select a from t2 where x > 15 union select a from t3) order by 1, 2",
       nullptr},
      {"select a, b from t1 where a in (select a from t2 where x > 30 union all select null) order by 1, 2",
       nullptr},
      {"select a, d from t1 where d in (select s from t2 union select 10.25) order by 1, 2", nullptr},
      // Empty subqueries: an aggregate of no rows is NULL, a grouping of none has no row.
      {"select a from t1 where a in (select max(a) from t2 where x > 1000) order by 1", nullptr},
      {"select a from t1 where a in (select a from t2 where x > 1000 group by a) order by 1", nullptr},
      // Correlated by equalities: the subquery's side becomes a group of its own.
      {"select a, b from t1 where exists (select t2.a from t2 where t2.a = t1.a group by t2.a "
       "having count(*) > 1) order by 1, 2", nullptr},
      {"select a, b from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > 0 group by t2.s "
       "having sum(t2.x) > 15) order by 1, 2", nullptr},
      {"select a, b from t1 where a + 1 in (select count(*) + 1 from t2 where t1.a = t2.a group by t2.a) "
       "order by 1, 2", nullptr},
      {"select t1.a, t1.b from t1 where exists (select 1 from t2 join t3 on t2.a = t3.a "
       "where t2.a = t1.a and t1.a = t3.a group by t3.k having count(*) > 0) order by 1, 2",
       nullptr},
      // Nested.
      {"select a from t1 where a in (select a from t2 where a in (select max(a) from t3 group by k) "
       "group by a) order by 1", nullptr},
      {"select a from t1 where a in (select a from t2 where exists (select t3.a from t3 where t3.a = t2.a "
       "group by t3.a, t3.k) group by a) and a in (select a from t3 union select 5) order by 1", nullptr},
      // Scalar subqueries: an aggregate without GROUP BY or a LIMIT 1, its value on every row; an
      // empty one is NULL.
      {"select a, b from t1 where c > (select avg(c) from t1) order by 1, 2", nullptr},
      {"select a, (select max(x) from t2) from t1 order by 1", nullptr},
      {"select a, (select max(x) from t2 where a > 100), (select count(*) from t2 having count(*) > 100) "
       "from t1 order by 1", nullptr},
      {"select a, coalesce((select max(a) from t2 where x > 1000), -1) from t1 order by 1", nullptr},
      {"select a from t1 where a > (select max(a) from t2 where x > 1000) order by 1", nullptr},
      {"select a from t1 where a = (select a from t2 where a is not null order by x limit 1) order by 1", nullptr},
      {"select a, (select a from t2 union select a from t3 order by 1 limit 1) from t1 order by 1", nullptr},
      {"select e, count(*) + (select count(*) from t3), max(c) - (select min(x) from t2) from t1 group by e "
       "order by 1", nullptr},
      {"select b from t1 where b = (select max(b) from t1) or d < (select min(s) from t2) order by 1", nullptr},
      {"select t1.a, t2.x from t1 join t2 on t1.a = t2.a where t2.x * 2 >= (select avg(x) from t2) "
       "and t1.c < (select max(c) from t1) order by 1, 2", nullptr},
      {"select a, (select max(a) from t2) - a as gap from t1 where a < (select max(a) from t2 "
       "where x > (select avg(x) from t2)) order by 1", nullptr},
      {"select a from t1 where a in (select a from t2 where x < (select avg(x) from t2)) order by 1", nullptr},
      {"with m as (select max(x) as mx from t2) select a, (select max(mx) + 1 from m) from t1 "
       "where a > (select count(*) from m) order by 1", nullptr},
      {"select v.a, v.m from (select a, (select max(x) from t2) as m from t1 where a > 2) v order by 1", nullptr},
      {"select t1.a, t2.x from t1 left join t2 on t1.a = t2.a where coalesce(t2.x, 0) < (select avg(x) from t2) "
       "order by 1, 2", nullptr},
      {"select v.a, v.m from (select a, (select max(x) from t2) - a as m from t1) v where v.m > 46 order by 1",
       nullptr},
      {"select a, (select max(x) from t2) as m, count(*) from t1 group by a order by m, 1", nullptr},
      {"select a, (select cast(null as int) from t2 limit 1) from t1 order by 1", nullptr},
      // NOT EXISTS, correlated by equalities and not: an outer row NULL in its key meets nothing.
      {"select a, b from t1 where not exists (select 1 from t2 where t2.a = t1.a) order by 1, 2", nullptr},
      {"select a, b from t1 where not exists (select * from t2 where t2.a = t1.a and t2.x > 15) order by 1, 2",
       nullptr},
      {"select a, b from t1 where not exists (select 1 from t3 where t3.a = t1.a and t3.y = t1.a + 6) "
       "order by 1, 2", nullptr},
      {"select a, b from t1 where not exists (select 1 from t2 where t2.x = t1.a * 10) order by 1, 2", nullptr},
      {"select a, b from t1 where not (exists (select 1 from t2 where t2.a = t1.a)) and a > 1 order by 1, 2",
       nullptr},
      {"select a from t1 where not exists (select 1 from t2 where x > 1000) order by 1", nullptr},
      {"select a from t1 where not exists (select a from t2) order by 1", nullptr},
      {"select a from t1 where not exists (select a from t2 where x > 1000 union select a from t3 where y > 100) "
       "order by 1", nullptr},
      {"select a from t1 where not exists (select max(a) from t2 where x > 1000) order by 1", nullptr},
      {"select a, b from t1 where not exists (select t2.a from t2 where t2.a = t1.a group by t2.a "
       "having count(*) > 1) order by 1, 2", nullptr},
      {"select a, b from t1 where exists (select 1 from t2 where t2.a = t1.a) and not exists (select 1 from t3 "
       "where t3.a = t1.a and t3.k = 'p2') order by 1, 2", nullptr},
      {"select a from t1 where not exists (select 1 from t2 where t2.a = t1.a and not exists (select 1 from t3 "
       "where t3.a = t2.a)) order by 1", nullptr},
      {"select t1.a, t2.x from t1 left join t2 on t1.a = t2.a where not exists (select 1 from t3 "
       "where t3.a = t2.a) order by 1, 2", nullptr},
      {"select a from t3 where a in (select a from t1 where not exists (select 1 from t2 where t2.a = t1.a)) "
       "and k is not null order by 1", nullptr},
      {"select a from t1 where a in (select a from t2 where exists (select 1 from t3 where t3.a = t2.a and "
       "t3.y > 7)) order by 1", nullptr},
      {"select a from t1 where exists (select t2.a from t2 where t2.a = t1.a and not exists (select 1 from t3 "
       "where t3.a = t2.a) group by t2.a) order by 1", nullptr},
      {"select v.a, v.n from (select a, count(*) as n from t1 where not exists (select 1 from t2 "
       "where t2.x = t1.a * 10) group by a) v order by 1", nullptr},
      // NOT IN: TRUE over an empty subquery (x NULL too), NULL where x is NULL or a NULL is among
      // values x does not meet, FALSE where x meets one.
      {"select a, b from t1 where a not in (select a from t2 where a is not null) order by 1, 2", nullptr},
      {"select a, b from t1 where a not in (select a from t2) order by 1, 2", nullptr},
      {"select a, b from t1 where a not in (select a from t2 where x > 1000) order by 1, 2", nullptr},
      {"select a, b from t1 where a not in (select a from t3) order by 1, 2", nullptr},
      {"select a, d from t1 where d not in (select s from t2 where s is not null) order by 1, 2", nullptr},
      {"select a, c from t1 where c not in (select x from t2 where x < 30) order by 1, 2", nullptr},
      {"select a from t1 where a not in (select a from t3 where a > 1 union select 7) order by 1", nullptr},
      {"select a from t1 where a not in (select a from t3 union all select null) order by 1", nullptr},
      {"select a from t1 where a not in (select max(a) from t2 group by s is null) order by 1", nullptr},
      {"select a from t1 where a not in (select max(a) from t2 where x > 1000) order by 1", nullptr},
      {"select a from t1 where a not in (select null from t2 where x > 1000) order by 1",
       "select a from t1 where a not in (select null::int from t2 where x > 1000) order by 1"},
      {"select a from t1 where a not in (select null from t2) order by 1",
       "select a from t1 where a not in (select null::int from t2) order by 1"},
      {"select a, b from t1 where not (a in (select a from t3)) and b not in (select k from t3 where k is not null) "
       "order by 1, 2", nullptr},
      {"select a, b from t1 where not (a not in (select a from t3)) order by 1, 2", nullptr},
      {"select b from t1 where b not in (select k from t3) order by 1", nullptr},
      {"select a from t1 where null not in (select a from t2 where x > 1000) and (select max(a) from t3) not in "
       "(select a + (2 - 2) from t2 where a < 5) order by 1",
       "select a from t1 where null::int not in (select a from t2 where x > 1000) and (select max(a) from t3) not in "
       "(select a + (2 - 2) from t2 where a < 5) order by 1"},
      // Correlated NOT IN: per outer row its own values (none for a NULL key).
      {"select a, b from t1 where a not in (select t3.y - 6 from t3 where t3.a = t1.a) order by 1, 2", nullptr},
      {"select a, b from t1 where b not in (select t3.k from t3 where t3.a = t1.a) order by 1, 2", nullptr},
      {"select a, b from t1 where a not in (select max(t2.a) from t2 where t2.x = t1.a * 10 group by t2.s) "
       "order by 1, 2", nullptr},
      {"select a from t1 where a not in (select a from t2 where a not in (select a from t3)) order by 1", nullptr},
      // Correlated scalar subqueries: grouped by their keys; an outer row no group meets reads the
      // aggregates over no rows (NULL, a count 0).
      {"select a, (select max(x) from t2 where t2.a = t1.a) from t1 order by 1", nullptr},
      {"select a, b, (select count(*) from t2 where t2.a = t1.a) from t1 order by 1, 2", nullptr},
      {"select a, b, (select count(*) + 1 from t2 where t2.a = t1.a), (select count(*) from t3 where t3.a = t1.a) "
       "from t1 order by 1, 2", nullptr},
      {"select a, (select coalesce(sum(x), 0) - count(x) * 2 from t2 where t2.a = t1.a) from t1 order by 1, 2",
       nullptr},
      {"select a, (select avg(u.c) from t1 u where u.a = t1.a), (select count(distinct y) from t3 "
       "where t3.a = t1.a) from t1 order by 1, 2", nullptr},
      {"select a, (select sum(y) from t3 where t3.a = t1.a and t3.k = 'p1'), (select min(x) from t2 "
       "where t2.a = t1.a and t2.s = t1.a) from t1 order by 1, 2, 3", nullptr},
      {"select a, (select max(t2.s) from t2 where t2.x = t1.a * 10) from t1 order by 1, 2", nullptr},
      {"select a, (select count(*) * (1 + 1) - cast(1 as bigint) from t2 where t2.a = t1.a + (2 - 2)) from t1 "
       "order by 1, 2", nullptr},
      {"select a, b from t1 where c < (select max(x) from t2 where t2.a = t1.a) order by 1, 2", nullptr},
      {"select a, b from t1 where (select count(*) from t2 where t2.a = t1.a) = 0 order by 1, 2", nullptr},
      {"select a, b from t1 where (select count(*) from t2 where t2.a = t1.a) < (select count(*) from t3 "
       "where t3.a = t1.a) + 1 order by 1, 2", nullptr},
      {"select a from t1 where a in (select a from t3 where y < (select max(x) from t2 where t2.a = t3.a)) "
       "order by 1", nullptr},
      {"select v.a, v.m from (select a, (select max(x) from t2 where t2.a = t1.a) as m from t1) v "
       "where v.m is null order by 1", nullptr},
      {"select a, (select max(x) from t2 where t2.a = t1.a) as m from t1 order by m desc, 1", nullptr},
      {"select a, (select count(*) from t2 where t2.a = t1.a and not exists (select 1 from t3 where t3.a = t2.a)) "
       "from t1 order by 1, 2", nullptr},
      // Without FROM: one row, its values the subqueries'.
      {"select (select max(a) from t1), (select count(*) from t2 where x > 1000), "
       "(select min(b) from t1 where a > 1000) order by 1", nullptr},
      {"select 1 + (select sum(x) from t2) where (select count(*) from t1) > 3 order by 1", nullptr},
      {"select 2 where (select count(*) from t1) > 100 order by 1", nullptr},
      // DISTINCT aggregates beside plain ones.
      {"select count(distinct a), count(*), count(a), sum(a), min(b), max(c) from t1 order by 1",
       "select count(distinct a), count(*), count(a), sum(a), min(b), max(c) from t1"},
      {"select e, count(distinct a % 3), count(*), sum(d), avg(a), avg(distinct a % 3) from t1 group by e "
       "order by 1", nullptr},
      // A count of no rows at all is 0, not the NULL a sum of no counts is.
      {"select count(distinct x), count(*), sum(x) from t2 where a > 1000000 order by 1",
       "select count(distinct x), count(*), sum(x) from t2 where a > 1000000"},
      {"select a, count(distinct y), count(y), max(k) from t3 group by a having count(*) >= 1 "
       "order by 2, 1", nullptr},
      {"select t1.b, sum(distinct t2.x), count(*) from t1 join t2 on t1.a = t2.a group by t1.b "
       "having count(*) > 0 order by 1", nullptr},
      {"select count(distinct null), count(*) from t1 order by 1",
       "select count(distinct null::int), count(*) from t1"},
      // SELECT DISTINCT over groups and aggregates.
      {"select distinct count(*) from t1 group by a order by 1", nullptr},
      {"select distinct a % 2, count(*) from t1 group by a order by 1, 2", nullptr},
      {"select distinct e, count(*) from t1 group by e, a % 2 having count(*) >= 1 order by e, count(*)",
       nullptr},
      {"select distinct count(distinct b) from t1 group by a order by 1", nullptr},
      {"select distinct sum(x) + 1 as s1 from t2 group by a order by s1 desc limit 2", nullptr},
      {"select distinct count(*), max(b) from t1 where a > 100", nullptr},
      {"select distinct a, count(*) from t1 where a > 100 group by a", nullptr},
      {"select distinct t1.e, count(t2.x) from t1 join t2 on t1.a = t2.a group by t1.a, t1.e order by 1, 2",
       nullptr},
      {"select distinct * from t3 group by k, a, y order by 1, 2, 3", nullptr},
      // UNION (DISTINCT): duplicates within and across terms removed, NULLs equal.
      {"select a from t1 union select a from t2 order by 1", nullptr},
      {"select a, e from t1 union distinct select a, e from t1 order by 1, 2", nullptr},
      {"select b from t1 union select null union select b from t1 where a > 2 order by 1", nullptr},
      // Left to right: a later distinct union removes the earlier ones' duplicates too,
      // a later UNION ALL keeps its own.
      {"select a from t1 union all select a from t2 union select a from t1 order by 1", nullptr},
      {"select a from t1 union select a from t2 union all select a from t1 order by 1", nullptr},
      {"select a from t1 union all (select a from t2 union select a from t2) order by 1", nullptr},
      {"select a from t1 union all select a from t2 union select a from t2 union all select a from t2 "
       "order by 1", nullptr},
      {"select a from t1 union select a from t2 order by 1 desc nulls last limit 3", nullptr},
      {"select a as k from t1 union select x from t2 order by k limit 4 offset 1", nullptr},
      {"select count(*), count(a), sum(a) from (select a from t1 union select a from t2) u", nullptr},
      {"with u as (select a, b from t1 union select a, 'w' from t2) select a, count(*) from u group by a "
       "order by 1", nullptr},
      {"select a from t1 where a > 100 union select a from t2 where a > 100", nullptr},
      {"select a from t1 union select a from t2 where a > 100 order by 1", nullptr},
      {"values (1), (1), (null) union values (null), (2) order by 1", nullptr},
      // The terms' types widened: INT, BIGINT, DOUBLE; INT, SMALLINT, DECIMAL.
      {"select a, x from t2 union select a, c from t1 order by 1, 2", nullptr},
      // The common type is DECIMAL(10,2): 2 and 2.00 are one row; PostgreSQL's numeric keeps
      // each value's own scale, so it is given the type.
      {"select s from t2 union select a from t1 union select d from t1 order by 1",
       "select s::numeric(10,2) from t2 union select a::numeric(10,2) from t1 union select d from t1 "
       "order by 1"},
      // VALUES as a query.
      {"values (1, 'a'), (2, null), (null, 'c') order by 1", nullptr},
      {"select a from t1 union all values (7), (null) order by 1", nullptr},
      {"with v (n, s) as (values (1, 'x'), (2, 'y'), (2, 'z')) "
       "select t1.a, v.s from t1 join v on t1.a = v.n order by 1, 2", nullptr},
      {"values (1 + 2, upper('a')), (10 % 3, concat('b', 'c')) order by 1", nullptr},
      // The rows' common type is DECIMAL(3,2), which PostgreSQL's numeric keeps per value.
      {"values (1.5, 2), (2.25, 300), (null, -1) order by 2",
       "values (1.50, 2), (2.25, 300), (null, -1) order by 2"},
      // '/' of integers is the DOUBLE quotient (no DECIMAL of four fraction digits), also
      // of two columns and of a NULL; a DECIMAL operand keeps it DECIMAL.
      {"select a / 2, x / 3, x / a, s / 0, null / a from t2 order by 1, 2",
       "select a::float8 / 2, x::float8 / 3, x::float8 / a, case when s is not null then "
       "'Infinity'::float8 end, null::float8 from t2 order by 1, 2"},
      {"select a, d / 4 from t1 order by 1, 2",
       "select a, trunc(d / 4, 6) from t1 order by 1, 2"},
      // 38 digits: an add, subtract or remainder keeps the larger operand scale and a
      // quotient the dividend's, giving up whole digits rather than fraction digits the
      // operators cannot drop.
      {"select a, cast(d as decimal(38,10)) + 1, cast(d as decimal(38,10)) - a, "
       "cast(d as decimal(38,10)) % 3, cast(d as decimal(38,10)) / cast(a as decimal(5,2)) "
       "from t1 order by 1, 2",
       "select a, cast(d as numeric(38,10)) + 1, cast(d as numeric(38,10)) - a, "
       "cast(d as numeric(38,10)) % 3, trunc(cast(d as numeric(38,10)) / a, 10) "
       "from t1 order by 1, 2"},
      // round and truncate of a DECIMAL to a scale below its own drop the digits (a half
      // away from zero); to tens and hundreds give whole numbers; a scale above its own
      // keeps the value and its type.
      {"select a, round(d, 1), round(-d, 1), truncate(d, 1), round(d, -1), truncate(d, -2), "
       "round(d, 0), round(d, 5) from t1 order by 1, 2",
       "select a, round(d, 1), round(-d, 1), trunc(d, 1), round(d, -1), trunc(d, -2), round(d, 0), d "
       "from t1 order by 1, 2"},
      // Integer + - * compute one type wider than the wider operand, so literals (typed the
      // smallest type that holds them) and TINYINT, SMALLINT and INT columns at their extremes
      // give the exact value. PostgreSQL computes smallint and int in their own type and
      // refuses what overflows, so it is given the wider operands.
      {"select 100 * 3, 127 + 1, -128 - 1, 32767 + 1, -32768 * 2, 2147483647 + 1, -2147483648 - 1, "
       "1000 * 1000 * 1000 * 10",
       "select 300, 128, -129, 32768, -65536, 2147483648, -2147483649, 10000000000"},
      {"select a, y, y * 100, y + y, -y - 128, cast(y + 118 as tinyint) * cast(y + 118 as tinyint), "
       "cast(-y - 119 as tinyint) * cast(-y - 119 as tinyint), cast(-y - 119 as tinyint) - 1 "
       "from t3 order by 1, 2",
       "select a, y, y * 100, y + y, -y - 128, (y + 118) * (y + 118), (-y - 119) * (-y - 119), "
       "-y - 119 - 1 from t3 order by 1, 2"},
      {"select a, s, cast(s + 32761 as smallint) + cast(s + 32761 as smallint), "
       "cast(-s - 32762 as smallint) + cast(-s - 32762 as smallint), "
       "cast(s + 32761 as smallint) * cast(-s - 32762 as smallint), "
       "cast(a + 2147483642 as int) + cast(a + 2147483642 as int), "
       "cast(-a - 2147483643 as int) * cast(a + 2147483642 as int) from t2 order by 1, 2",
       "select a, s, (s::int + 32761) * 2, (-s::int - 32762) * 2, (s::int + 32761) * (-s::int - 32762), "
       "(a::bigint + 2147483642) * 2, (-a::bigint - 2147483643) * (a::bigint + 2147483642) "
       "from t2 order by 1, 2"},
      // Mixed widths take the wider operand's next type; % and the bit operations keep the
      // wider operand's type, which always holds their result.
      {"select t2.a, t3.y, t3.y + t2.s, t2.s * t3.a, t2.x - t3.y, t3.y * 2147483647, t2.s % t3.y, "
       "t3.y & t2.s, t3.y | 64 from t2 join t3 on t2.a = t3.a order by 1, 2",
       "select t2.a, t3.y, t3.y + t2.s, t2.s::bigint * t3.a, t2.x - t3.y, t3.y::bigint * 2147483647, "
       "t2.s % t3.y, t3.y & t2.s, t3.y | 64 from t2 join t3 on t2.a = t3.a order by 1, 2"},
      // least, greatest and nullif of DECIMALs of different scales, and of an integer with a
      // DECIMAL: each argument is compared at the common type (an INT taken at the DECIMAL's
      // scale unscaled made least(1, 0.5) 0.1). A NULL argument gives NULL, where
      // PostgreSQL's greatest and least skip it.
      {"select a, d, greatest(a, d), least(a, d), greatest(d, 0.5, cast(d as decimal(20,6))), "
       "least(2, 0.25, 1), nullif(d, cast(d as decimal(12,4))), nullif(cast(d as decimal(12,4)), 2), "
       "nullif(d, a) from t1 order by 1, 2",
       "select a, d, (case when a is not null and d is not null then greatest(a, d) end)::numeric(12,2), "
       "(case when a is not null and d is not null then least(a, d) end)::numeric(12,2), "
       "(case when d is not null then greatest(d, 0.5) end)::numeric(20,6), 0.25, nullif(d, d), "
       "nullif(d, 2)::numeric(12,4), nullif(d, a) from t1 order by 1, 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows;
    std::vector<ColumnType> types;
    Status s = Run(c.sql, &rows, &types);
    ASSERT_TRUE(s.ok()) << c.sql << ": " << s.GetErrorMsg();
    EXPECT_EQ("", postgres_->Compare(c.postgres != nullptr ? c.postgres : c.sql, types, rows)) << c.sql;
    // The same statement over one and three backends: the same rows.
    for (int instances : {1, 3}) {
      std::vector<std::string> distributed;
      std::vector<ColumnType> dtypes;
      s = RunDistributed(c.sql, instances, &distributed, &dtypes);
      ASSERT_TRUE(s.ok()) << c.sql << " (distributed): " << s.GetErrorMsg();
      EXPECT_EQ(Sorted(rows), Sorted(distributed)) << c.sql << " on " << instances;
    }
  }
}

// STRING keys computed by a function, grouped and joined on: the batched
// lookups save a window of keys before looking any up, and a computed key's
// bytes live in the function's result, which the next row overwrites.
// The result type of integer arithmetic, and BIGINT arithmetic wrapping in two's
// complement as the operators do (PostgreSQL refuses it, so the rows are written here).
TEST_F(PlannerRunTest, IntegerArithmeticTypesAndBigintWrap) {
  ASSERT_EQ("", start_error_);
  struct Case {
    const char* sql;
    const char* types;
    const char* row;
  };
  const Case cases[] = {
      {"select 1 + 1, 1 - 1000, 1000 * 100000, 100000 + 1, 1 + 9223372036854775807", "SMALLINT INT BIGINT BIGINT BIGINT",
       nullptr},
      {"select 7 % 2, 1000 % 3, 1 & 1000, 100000 | 1, 1 ^ 1, -(1 + 1), null + 1, 1.5 + 1, cast(1 as double) * 2",
       "TINYINT SMALLINT SMALLINT INT TINYINT SMALLINT SMALLINT DECIMAL(5, 1) DOUBLE", nullptr},
      {"select 9223372036854775807 + 1, -9223372036854775808 - 1, 9223372036854775807 * 2, "
       "-9223372036854775808 * -1",
       "BIGINT BIGINT BIGINT BIGINT", "-9223372036854775808|9223372036854775807|-2|-9223372036854775808"},
      {"select max(x) * 922337203685477581, min(x) - 9223372036854775807 from t2 order by 1",
       "BIGINT BIGINT", "-9223372036854775798|9223372036854775804"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> rows;
    std::vector<ColumnType> types;
    Status st = Run(c.sql, &rows, &types);
    ASSERT_TRUE(st.ok()) << st.GetErrorMsg();
    std::string shown;
    for (const ColumnType& t : types) shown += (shown.empty() ? "" : " ") + t.DebugString();
    EXPECT_EQ(c.types, shown);
    if (c.row != nullptr) {
      EXPECT_EQ(std::vector<std::string>{c.row}, rows);
    }
  }
}

TEST_F(PlannerRunTest, ComputedStringKeys) {
  ASSERT_EQ("", start_error_);
  for (const std::string sql :
       {"select upper(b), count(*) from t1 group by upper(b) order by 1, 2",
        "select concat(b, 'x'), min(a), count(*) from t1 where b is not null "
        "group by concat(b, 'x') order by 1",
        "select count(*) from t1 join t1 u on upper(t1.b) = upper(u.b)"}) {
    std::vector<std::string> rows;
    std::vector<ColumnType> types;
    Status st = Run(sql, &rows, &types);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.GetErrorMsg();
    EXPECT_EQ("", postgres_->Compare(sql, types, rows)) << sql;
  }
}

// The checks every planned request passes refuse a plan broken in each way
// they look at: a slot moved off its offset (no struct of the code
// generator, not DescriptorTblBuilder's layout), a call of a built-in of
// other argument types, an aggregate naming another aggregate's entry point.
TEST_F(PlannerRunTest, ContractChecksRefuseBrokenPlans) {
  TExecRequest r;
  ASSERT_TRUE(frontend_->Exec("select a, b, count(*) from t1 where a = 2 group by a, b", &r, "default", 1).ok());
  const TQueryExecRequest& good = r.query_exec_request;
  ASSERT_EQ("", AllContractProblems(good));

  TQueryExecRequest moved = good;
  for (TSlotDescriptor& slot : moved.desc_tbl.slotDescriptors) {
    if (slot.slotType.type == TPrimitiveType::STRING) slot.byteOffset += 4;
  }
  EXPECT_NE("", StructProblems(moved));
  EXPECT_NE("", ContractProblems(moved));

  std::string eq_string;
  for (const BuiltinSymbol& b : BuiltinSymbolTable()) {
    if (std::string(b.sql_name) == "eq" && std::string(b.arg_types) == "STRING,STRING") eq_string = b.symbol;
  }
  ASSERT_NE("", eq_string);
  TQueryExecRequest other_types = good;
  int calls = 0;
  for (TPlanNode& n : other_types.fragments[0].plan.nodes) {
    for (TExpr& e : n.conjuncts) {
      for (TExprNode& x : e.nodes) {
        if (x.__isset.fn && x.fn.name.function_name == "eq") {
          x.fn.scalar_fn.symbol = eq_string;
          ++calls;
        }
      }
    }
  }
  ASSERT_EQ(1, calls);
  EXPECT_NE(std::string::npos, ContractProblems(other_types).find(eq_string + ": argument 1 is INT"))
      << ContractProblems(other_types);

  TQueryExecRequest other_entry = good;
  calls = 0;
  for (TPlanNode& n : other_entry.fragments[0].plan.nodes) {
    for (TExpr& e : n.agg_node.aggregate_functions) {
      e.nodes[0].fn.aggregate_fn.update_fn_symbol = agg_builder::Count().update;
      ++calls;
    }
  }
  ASSERT_EQ(1, calls);
  EXPECT_NE("", ContractProblems(other_entry));
}

// Random statements over the subset: inner, outer and semi joins, UNION
// ALL, grouping with HAVING, ORDER BY with LIMIT and OFFSET, conjuncts
// drawn from small pools. A fixed seed and a bounded run here;
// ORVEX_PLANNER_FUZZ_SEED and ORVEX_PLANNER_FUZZ_COUNT choose others. A
// mismatch is reduced to a smaller statement that still mismatches.
TEST_F(PlannerRunTest, RandomStatementsEqualPostgres) {
  ASSERT_EQ("", start_error_);
  const char* env_seed = getenv("ORVEX_PLANNER_FUZZ_SEED");
  const char* env_count = getenv("ORVEX_PLANNER_FUZZ_COUNT");
  unsigned seed = env_seed != nullptr ? static_cast<unsigned>(atoi(env_seed)) : 73u;
  int count = env_count != nullptr ? atoi(env_count) : 60;
  GeneratorOptions options;
  options.always_order = true;
  options.with_tables = true;
  options.inline_tables = true;
  StatementGenerator gen(seed, options);
  for (int i = 0; i < count; ++i) {
    const GeneratedStatement statement = gen.Next();
    const int instances = 1 + i % 3;
    // "" when the statement runs and its rows equal PostgreSQL's, on one
    // node and distributed.
    auto diff = [&](const GeneratedStatement& st) -> std::string {
      const std::string sql = st.Sql();
      std::vector<std::string> rows;
      std::vector<ColumnType> types;
      Status s = Run(sql, &rows, &types);
      if (!s.ok()) return "failed: " + s.GetErrorMsg();
      std::string d = postgres_->Compare(sql, types, rows);
      if (!d.empty()) return d;
      std::vector<std::string> distributed;
      std::vector<ColumnType> dtypes;
      s = RunDistributed(sql, instances, &distributed, &dtypes);
      if (!s.ok()) return "failed distributed: " + s.GetErrorMsg();
      if (Sorted(rows) != Sorted(distributed)) return "distributed on " + std::to_string(instances) + " differs";
      return "";
    };
    const std::string d = diff(statement);
    if (d.empty()) continue;
    const GeneratedStatement reduced =
        ReduceStatement(statement, [&](const GeneratedStatement& st) { return !diff(st).empty(); });
    ADD_FAILURE() << "seed " << seed << ", statement " << i << ": " << statement.Sql() << "\n  " << d
                  << "\nreduced: " << reduced.Sql() << "\n  " << diff(reduced);
  }
}

}  // namespace
}  // namespace orvex
