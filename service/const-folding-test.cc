// Copyright (c) the Orvex developers.
//
// Constant folding as the planner reaches it: the natives registered on the
// Java class by InitMorrow and called through the JVM (Morrow's static
// native method), with expressions the planner stand-in makes from SQL. Each
// folded value is checked against the same expression run in a plan by the
// back end's operators.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-runner.h"
#include "exprs/builtin-symbols.h"
#include "generated/Exprs_types.h"
#include "generated/Results_types.h"
#include "platform/java/planner-test-util.h"
#include "runtime/exec-env.h"
#include "service/morrow.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

class ConstFoldingTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    InitFragmentTestProcess();
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    env_ = ExecEnv::CreateForTests().release();
    InitMorrow();
    catalog_dir_ = new TempDir();
    WriteCatalogFiles(catalog_dir_->path(), FixtureObjects());
    hdfs_root_ = new TempDir();
    setenv("ORVEX_HDFS_ROOT", hdfs_root_->path().c_str(), 1);
    SetProperty(getJNIEnv(), "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
    Status status;
    frontend_ = new TestFrontend(&status);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  static void TearDownTestSuite() {
    delete catalog_dir_;
    catalog_dir_ = nullptr;
    delete hdfs_root_;
    hdfs_root_ = nullptr;
  }

  // Calls the native through Java with raw bytes; 'exception' gets the
  // InternalException's text (empty: none).
  static bool CallRaw(const std::string& batch_bytes, const std::string& ctx_bytes,
                      std::string* result_bytes, std::string* exception) {
    JNIEnv* env = getJNIEnv();
    JniLocalFrame frame;
    EXPECT_TRUE(frame.push(env, 20).ok());
    jclass morrow = env->FindClass("com/halvane/orvex/service/Morrow");
    jmethodID fold = env->GetStaticMethodID(morrow, "NativeEvalConstExprs", "([B[B)[B");
    auto array = [env](const std::string& bytes) {
      jbyteArray a = env->NewByteArray(static_cast<jsize>(bytes.size()));
      env->SetByteArrayRegion(a, 0, static_cast<jsize>(bytes.size()),
                              reinterpret_cast<const jbyte*>(bytes.data()));
      return a;
    };
    jobject out = env->CallStaticObjectMethod(morrow, fold, array(batch_bytes), array(ctx_bytes));
    exception->clear();
    jthrowable exc = env->ExceptionOccurred();
    if (exc != nullptr) {
      env->ExceptionClear();
      jclass internal = env->FindClass("com/halvane/orvex/common/InternalException");
      EXPECT_TRUE(env->IsInstanceOf(exc, internal));
      *exception = JniUtil::GetJniExceptionMsg(env).GetErrorMsg();
      env->Throw(exc);
      *exception = JniUtil::GetJniExceptionMsg(env, false).GetErrorMsg();
      EXPECT_EQ(nullptr, out);
      return false;
    }
    jbyteArray bytes = static_cast<jbyteArray>(out);
    result_bytes->resize(env->GetArrayLength(bytes));
    env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(result_bytes->size()),
                            reinterpret_cast<jbyte*>(&(*result_bytes)[0]));
    return true;
  }

  static bool Fold(const TExprBatch& batch, const TQueryCtx& ctx, TResultRow* row,
                   std::string* exception) {
    std::string out;
    if (!CallRaw(Binary(batch), Binary(ctx), &out, exception)) return false;
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_TRUE(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(out.data()), &len, false,
                                     row)
                    .ok());
    return true;
  }

  // The select list of a FROM-less SELECT, as the planner makes it.
  static std::vector<TExpr> Exprs(const std::string& select, TExecRequest* request) {
    // The trees as written: the planner would otherwise send their values.
    SetProperty(getJNIEnv(), "orvex.planner.fold_constants", "false");
    Status status = frontend_->Exec("SELECT " + select, request);
    SetProperty(getJNIEnv(), "orvex.planner.fold_constants", nullptr);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    for (const TPlanNode& n : request->query_exec_request.fragments[0].plan.nodes) {
      if (n.__isset.union_node && !n.union_node.const_expr_lists.empty()) {
        return n.union_node.const_expr_lists[0];
      }
    }
    ADD_FAILURE() << "no constant row in the plan of " << select;
    return {};
  }

  static ExecEnv* env_;
  static TestFrontend* frontend_;
  static TempDir* catalog_dir_;
  static TempDir* hdfs_root_;
};

ExecEnv* ConstFoldingTest::env_ = nullptr;
TestFrontend* ConstFoldingTest::frontend_ = nullptr;
TempDir* ConstFoldingTest::catalog_dir_ = nullptr;
TempDir* ConstFoldingTest::hdfs_root_ = nullptr;

TExpr Literal(TExprNodeType::type type, TPrimitiveType::type t, int precision = 0,
              int scale = 0) {
  TExprNode node;
  node.node_type = type;
  node.type = Type(t, precision, scale);
  node.num_children = 0;
  TExpr e;
  e.nodes.push_back(node);
  return e;
}

TEST_F(ConstFoldingTest, LiteralsOfEveryType) {
  TExprBatch batch;
  TExpr b = Literal(TExprNodeType::BOOL_LITERAL, TPrimitiveType::BOOLEAN);
  b.nodes[0].__set_bool_literal(TBoolLiteral());
  b.nodes[0].bool_literal.value = true;
  batch.exprs.push_back(b);
  const TPrimitiveType::type ints[] = {TPrimitiveType::TINYINT, TPrimitiveType::SMALLINT,
                                       TPrimitiveType::INT, TPrimitiveType::BIGINT};
  for (TPrimitiveType::type t : ints) {
    TExpr e = Literal(TExprNodeType::INT_LITERAL, t);
    e.nodes[0].__set_int_literal(TIntLiteral());
    e.nodes[0].int_literal.value = 100;
    batch.exprs.push_back(e);
  }
  TExpr d = Literal(TExprNodeType::FLOAT_LITERAL, TPrimitiveType::DOUBLE);
  d.nodes[0].__set_float_literal(TFloatLiteral());
  d.nodes[0].float_literal.value = 2.5;
  batch.exprs.push_back(d);
  TExpr s = Literal(TExprNodeType::STRING_LITERAL, TPrimitiveType::STRING);
  s.nodes[0].__set_string_literal(TStringLiteral());
  s.nodes[0].string_literal.value = "abc";
  batch.exprs.push_back(s);
  batch.exprs.push_back(Literal(TExprNodeType::NULL_LITERAL, TPrimitiveType::NULL_TYPE));

  TResultRow row;
  std::string exception;
  ASSERT_TRUE(Fold(batch, TestFrontend::Context("x"), &row, &exception)) << exception;
  ASSERT_EQ(batch.exprs.size(), row.colVals.size());
  EXPECT_TRUE(row.colVals[0].__isset.bool_val && row.colVals[0].bool_val);
  EXPECT_TRUE(row.colVals[1].__isset.byte_val && row.colVals[1].byte_val == 100);
  EXPECT_TRUE(row.colVals[2].__isset.short_val && row.colVals[2].short_val == 100);
  EXPECT_TRUE(row.colVals[3].__isset.int_val && row.colVals[3].int_val == 100);
  EXPECT_TRUE(row.colVals[4].__isset.long_val && row.colVals[4].long_val == 100);
  EXPECT_TRUE(row.colVals[5].__isset.double_val && row.colVals[5].double_val == 2.5);
  EXPECT_TRUE(row.colVals[6].__isset.string_val && row.colVals[6].string_val == "abc");
  // NULL sets no field.
  EXPECT_TRUE(row.colVals[7] == TColumnValue());

  TResultRow empty;
  ASSERT_TRUE(Fold(TExprBatch(), TestFrontend::Context("x"), &empty, &exception));
  EXPECT_TRUE(empty.colVals.empty());
}

TEST_F(ConstFoldingTest, FailuresThrowInternalException) {
  TResultRow row;
  std::string exception;
  // A call of a function the back end does not have fails to prepare; no
  // partial row comes back.
  TExecRequest request;
  TExprBatch batch;
  batch.exprs = Exprs("1 + 2, upper('a')", &request);
  ASSERT_EQ(2u, batch.exprs.size());
  batch.exprs[1].nodes[0].fn.scalar_fn.symbol = "NoSuchSymbol";
  EXPECT_FALSE(Fold(batch, TestFrontend::Context("x"), &row, &exception));
  EXPECT_NE(std::string::npos, exception.find("NoSuchSymbol")) << exception;

  std::string out;
  EXPECT_FALSE(CallRaw("\x0f\x01\x02garbage", Binary(TestFrontend::Context("x")), &out,
                       &exception));
  EXPECT_NE(std::string::npos, exception.find("couldn't deserialize TExprBatch")) << exception;
  EXPECT_FALSE(CallRaw(Binary(TExprBatch()), "\x0b", &out, &exception));
  EXPECT_NE(std::string::npos, exception.find("couldn't deserialize TQueryCtx")) << exception;
}

// The select list's trees of a FROM-less SELECT folded in one batch under
// the client's memory limit 'mem_limit'.
bool FoldUnderLimit(const std::string& select, int64_t mem_limit, TResultRow* row, std::string* exception) {
  TExecRequest request;
  TExprBatch batch;
  batch.exprs = ConstFoldingTest::Exprs(select, &request);
  TQueryCtx ctx = TestFrontend::Context("x");
  ctx.request.query_options.__set_mem_limit(mem_limit);
  return ConstFoldingTest::Fold(batch, ctx, row, exception);
}

// A client's constant is bounded by the client's own memory limit.
TEST_F(ConstFoldingTest, MemoryLimitOfTheQuery) {
  TResultRow row;
  std::string exception;
  EXPECT_FALSE(FoldUnderLimit("repeat('x', 200000000)", 100LL << 20, &row, &exception));
  EXPECT_NE(std::string::npos, exception.find("Memory limit exceeded")) << exception;
  // The process goes on: a small constant under the same limit folds.
  ASSERT_TRUE(FoldUnderLimit("repeat('x', 10)", 100LL << 20, &row, &exception)) << exception;
  EXPECT_EQ("xxxxxxxxxx", row.colVals[0].string_val);
}

std::string Text(const TColumnValue& v) {
  std::stringstream out;
  if (v.__isset.bool_val) out << (v.bool_val ? "true" : "false");
  else if (v.__isset.byte_val) out << static_cast<int>(v.byte_val);
  else if (v.__isset.short_val) out << v.short_val;
  else if (v.__isset.int_val) out << v.int_val;
  else if (v.__isset.long_val) out << v.long_val;
  else if (v.__isset.double_val) out << v.double_val;
  else if (v.__isset.string_val) out << v.string_val;
  else out << "NULL";
  return out.str();
}

// Folded values equal the values a plan computes from the same expressions.
TEST_F(ConstFoldingTest, FoldedEqualsExecuted) {
  const std::vector<std::string> exprs = {
      "cast('12' as int) + 1",
      "cast(3.75 as bigint)",
      "cast(7 as string)",
      "cast('2020-02-29 12:34:56' as timestamp)",
      "cast(1.25 as decimal(9,3)) * cast(4.5 as decimal(5,1))",
      "cast(10.00 as decimal(5,2)) / cast(3 as decimal(3,0))",
      "cast(-1.5 as decimal(4,1)) + cast(2 as decimal(2,0))",
      "year(cast('2021-06-01 12:30:00' as timestamp))",
      "datediff(cast('2021-03-01 00:00:00' as timestamp), cast('2021-02-01 00:00:00' as timestamp))",
      "concat('a', upper('b'), lower('C'))",
      "length(repeat('ab', 3))",
      "1 = 1 and 2 < 3",
      "cast(null as int)",
      "coalesce(cast(null as string), 'z')",
  };
  for (const std::string& expr : exprs) {
    SCOPED_TRACE(expr);
    TExecRequest request;
    Status status = frontend_->Exec("SELECT " + expr, &request);
    if (!status.ok()) {
      // The stand-in's subset: a statement it refuses is skipped, loudly.
      ADD_FAILURE() << "not planned: " << status.GetErrorMsg();
      continue;
    }
    TExprBatch batch;
    batch.exprs = Exprs(expr, &request);
    TResultRow row;
    std::string exception;
    ASSERT_TRUE(Fold(batch, TestFrontend::Context("x"), &row, &exception)) << exception;
    ASSERT_EQ(1u, row.colVals.size());

    const TQueryExecRequest& q = request.query_exec_request;
    PlanRunner runner;
    std::vector<std::string> rows;
    ASSERT_TRUE(runner.Run(q.fragments[0].plan, q.desc_tbl, &rows).ok());
    ASSERT_EQ(1u, rows.size());
    std::string folded = Text(row.colVals[0]);
    const std::string& executed = rows[0];
    if (row.colVals[0].__isset.double_val) {
      EXPECT_NEAR(std::strtod(executed.c_str(), nullptr), row.colVals[0].double_val, 1e-9);
    } else {
      EXPECT_EQ(executed, folded);
    }
    // Planned as the planner sends it, the value folded ahead: the same row.
    TExecRequest folded_request;
    ASSERT_TRUE(frontend_->Exec("SELECT " + expr, &folded_request).ok());
    const TQueryExecRequest& fq = folded_request.query_exec_request;
    std::vector<std::string> folded_rows;
    PlanRunner folded_runner;
    ASSERT_TRUE(folded_runner.Run(fq.fragments[0].plan, fq.desc_tbl, &folded_rows).ok());
    EXPECT_EQ(rows, folded_rows);
    EXPECT_EQ(request.result_set_metadata, folded_request.result_set_metadata);
  }
}

// What folding left in a plan: each literal as "TYPE value", and each
// constant subtree that is not a literal ("left ...") where execution need
// not compute it: a call of a nondeterministic built-in is not constant, a
// TIMESTAMP has no literal form, and an AND of folded conjuncts keeps its
// conjuncts apart.
struct PlanConstants {
  std::vector<std::string> literals;
  std::vector<std::string> left;
};

size_t WalkConstants(const TExpr& e, size_t i, const std::set<std::string>& nondeterministic,
                     bool* constant, PlanConstants* out) {
  const TExprNode& n = e.nodes[i];
  size_t next = i + 1;
  bool children = true;
  for (int c = 0; c < n.num_children; ++c) {
    bool child = false;
    next = WalkConstants(e, next, nondeterministic, &child, out);
    children = children && child;
  }
  const ColumnType type(n.type);
  std::stringstream text;
  text << type.DebugString() << " ";
  switch (n.node_type) {
    case TExprNodeType::BOOL_LITERAL: text << (n.bool_literal.value ? "true" : "false"); break;
    case TExprNodeType::INT_LITERAL: text << n.int_literal.value; break;
    case TExprNodeType::FLOAT_LITERAL: text << n.float_literal.value; break;
    case TExprNodeType::STRING_LITERAL: text << n.string_literal.value; break;
    case TExprNodeType::NULL_LITERAL: text << "NULL"; break;
    case TExprNodeType::DECIMAL_LITERAL: {
      // Big-endian two's complement, at most 16 bytes.
      __int128 v = static_cast<signed char>(n.decimal_literal.value[0]);
      for (size_t b = 1; b < n.decimal_literal.value.size(); ++b) {
        v = v * 256 + static_cast<unsigned char>(n.decimal_literal.value[b]);
      }
      text << static_cast<int64_t>(v) << "e-" << type.scale;
      break;
    }
    default: {
      const bool own = n.node_type != TExprNodeType::SLOT_REF &&
                       n.node_type != TExprNodeType::AGGREGATE_EXPR &&
                       n.node_type != TExprNodeType::TUPLE_IS_NULL_PRED &&
                       !(n.__isset.fn && n.fn.__isset.scalar_fn &&
                         nondeterministic.count(n.fn.scalar_fn.symbol) != 0);
      *constant = children && own;
      const bool conjunction = n.node_type == TExprNodeType::COMPOUND_PRED &&
                               n.fn.name.function_name == "and";
      if (*constant && type.type != TYPE_TIMESTAMP && !conjunction) {
        out->left.push_back("left " + n.fn.name.function_name + " " + type.DebugString());
      }
      return next;
    }
  }
  *constant = true;
  out->literals.push_back(text.str());
  return next;
}

PlanConstants Constants(const TQueryExecRequest& q) {
  std::set<std::string> nondeterministic;
  for (const BuiltinSymbol& b : BuiltinSymbolTable()) {
    if (b.nondeterministic) nondeterministic.insert(b.symbol);
  }
  PlanConstants out;
  for (const TExpr* e : PlanExprs(q)) {
    bool constant = false;
    if (!e->nodes.empty()) WalkConstants(*e, 0, nondeterministic, &constant, &out);
  }
  return out;
}

// Counts the planner's calls of the folding native: registered on the Java
// class in place of the library's entry point for one test.
std::atomic<int> eval_calls{0};

jbyteArray JNICALL CountedEval(JNIEnv* env, jclass caller, jbyteArray batch, jbyteArray ctx) {
  eval_calls++;
  return Java_com_halvane_orvex_service_Morrow_NativeEvalConstExprs(env, caller, batch, ctx);
}

class CountedFolding {
 public:
  CountedFolding() { Register(reinterpret_cast<void*>(&CountedEval)); }
  ~CountedFolding() {
    Register(reinterpret_cast<void*>(&Java_com_halvane_orvex_service_Morrow_NativeEvalConstExprs));
  }
  // Calls since the last Take.
  int Take() { return eval_calls.exchange(0); }

 private:
  static void Register(void* fn) {
    JNIEnv* env = getJNIEnv();
    JniLocalFrame frame;
    ASSERT_TRUE(frame.push(env).ok());
    jclass morrow = env->FindClass("com/halvane/orvex/service/Morrow");
    ASSERT_NE(nullptr, morrow);
    JNINativeMethod m{const_cast<char*>("NativeEvalConstExprs"), const_cast<char*>("([B[B)[B"), fn};
    ASSERT_EQ(0, env->RegisterNatives(morrow, &m, 1));
  }
};

// Constant subtrees in every clause are evaluated by the back end while
// planning: the plan carries their values, typed as the subtree was (a
// NULL too), and nothing constant is left for execution except what it
// must compute itself. A failed evaluation is the statement's error.
TEST_F(ConstFoldingTest, ConstantSubtreesFoldInEveryClause) {
  struct Case {
    const char* stmt;
    // Literals the plan must hold (the folded values, "TYPE value").
    std::vector<std::string> literals;
    // What may stay unfolded ("left FUNCTION TYPE").
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"select a + (2 * 3) from t1", {"BIGINT 6"}, {}},
      {"select a from t1 where b = concat('x', upper('y'))", {"STRING xY"}, {}},
      {"select a from t1 where c > cast('1.5' as double) and 1 + 1 = 2",
       {"DOUBLE 1.5", "BOOL true"}, {}},
      {"select b, count(*) from t1 group by b having count(*) > length('abc')", {"BIGINT 3"}, {}},
      {"select a from t1 order by a * (1 + 1)", {"BIGINT 2"}, {}},
      {"select t1.a from t1 join t2 on t1.a = t2.a and t2.x > 2 * 2", {"BIGINT 4"}, {}},
      {"select t1.a from t1 left join t2 on t1.a = t2.a and t2.x < 10 - 1 where t1.c < 3 * 3",
       {"BIGINT 9", "DOUBLE 9"}, {}},
      {"select d * cast(2.5 as decimal(3,1)) from t1", {"DECIMAL(3, 1) 25e-1"}, {}},
      {"select cast(null as int) + cast(1 as int), a from t1", {"BIGINT NULL"}, {}},
      {"select a from t1 where a in (1 + 1, 3 * 3)", {"INT 2", "INT 9"}, {}},
      {"select a from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > 5 + 5)",
       {"BIGINT 10"}, {}},
      {"select case when 1 > 2 then 'a' else b end from t1", {"BOOL false"}, {}},
      {"select sum(a + (1 + 2)) from t1", {"BIGINT 3"}, {}},
      {"select a from t1 union all select length('abcd') from t2", {"INT 4"}, {}},
      // Against the query context's now_string (2026-12-19 10:00:00).
      {"select year(now()) + a from t1", {"BIGINT 2026"}, {}},
      // Never ahead of execution: rand() and what uses it stay.
      {"select rand() + (1 + 1) from t1", {"DOUBLE 2"}, {}},
      // No literal form: the TIMESTAMP stays, its constant parts fold.
      {"select months_add(now(), 1 + 1) from t1", {"INT 2"}, {}},
  };
  CountedFolding counted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    TExecRequest request;
    counted.Take();
    Status status = frontend_->Exec(c.stmt, &request);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // All of a statement's constants in one call of the back end.
    EXPECT_EQ(1, counted.Take());
    PlanConstants found = Constants(request.query_exec_request);
    for (const std::string& l : c.literals) {
      EXPECT_NE(found.literals.end(), std::find(found.literals.begin(), found.literals.end(), l))
          << l << " in " << testing::PrintToString(found.literals);
    }
    EXPECT_EQ(c.left, found.left);
    // The same plan types as the statement planned without folding.
    SetProperty(getJNIEnv(), "orvex.planner.fold_constants", "false");
    TExecRequest unfolded;
    status = frontend_->Exec(c.stmt, &unfolded);
    SetProperty(getJNIEnv(), "orvex.planner.fold_constants", nullptr);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(unfolded.result_set_metadata, request.result_set_metadata);
    EXPECT_EQ(unfolded.query_exec_request.desc_tbl, request.query_exec_request.desc_tbl);
    EXPECT_FALSE(Constants(unfolded.query_exec_request).left.empty());
  }

  // A subtree the back end cannot evaluate fails the statement with the
  // text a LIMIT's gives; the next statement folds.
  TQueryCtx ctx = TestFrontend::Context("select a from t1 where b = repeat('x', 200000000)");
  ctx.request.query_options.__set_mem_limit(100LL << 20);
  TExecRequest request;
  Status status = frontend_->Call("createExecRequest", ctx, &request);
  EXPECT_EQ(0u, status.GetErrorMsg().find("Error evaluating the constant expression "
                                          "repeat('x', 200000000): Memory limit exceeded"))
      << status.GetErrorMsg();
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("at line 1, column 28"))
      << status.GetErrorMsg();
  ASSERT_TRUE(frontend_->Exec("select a from t1 where b = repeat('x', 2)", &request).ok());
  EXPECT_EQ(std::vector<std::string>{}, Constants(request.query_exec_request).left);
}

std::string InList(int n, const std::string& prefix = "", const std::string& suffix = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", " : "") + prefix + std::to_string(i) + suffix;
  return out;
}

// The planner widens each literal of a long IN list to the column's type,
// and all the casts are evaluated in one call of the back end: the plan
// holds their values, typed as the column, and its rows are those the list
// names.
TEST_F(ConstFoldingTest, LongInListsFoldInOneCall) {
  CountedFolding counted;
  struct Case {
    std::string where;
    TestColumn column;
    std::vector<std::string> values;  // rows of the scanned column
    std::vector<std::string> expected;
    std::vector<std::string> literals;  // some of the plan's
  };
  const Case cases[] = {
      {"a in (" + InList(2000) + ")", {"a", ColumnType(TYPE_INT)},
       {"0", "1", "127", "128", "2000", "2001", "-1", "\\N"}, {"1", "127", "128", "2000"},
       {"INT 1", "INT 127", "INT 128", "INT 2000"}},
      // DECIMAL literals widened to DOUBLE: the back end's cast gives each.
      {"c in (" + InList(1500, "", ".1") + ")", {"c", ColumnType(TYPE_DOUBLE)},
       {"0.1", "1.1", "7.1", "1500.1", "1501.1", "7"}, {"1.1", "7.1", "1500.1"},
       {"DOUBLE 1.1", "DOUBLE 1500.1"}},
      // Integers widened to the column's DECIMAL(10,2).
      {"d in (" + InList(1200) + ") or d = 0.5", {"d", ColumnType::CreateDecimalType(10, 2)},
       {"0.50", "1.00", "1.50", "1200.00", "1201.00"}, {"0.50", "1.00", "1200.00"},
       {"DECIMAL(10, 2) 100e-2", "DECIMAL(10, 2) 120000e-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where.substr(0, 40));
    const std::string stmt = "select " + c.column.name + " from t1 where " + c.where;
    for (int num_nodes : {1, 3}) {
      TExecRequest request;
      counted.Take();
      Status status = frontend_->Exec(stmt, &request, "default", num_nodes);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(1, counted.Take()) << "native calls, num_nodes " << num_nodes;
      PlanConstants found = Constants(request.query_exec_request);
      EXPECT_EQ(std::vector<std::string>{}, found.left);
      for (const std::string& l : c.literals) {
        EXPECT_NE(found.literals.end(), std::find(found.literals.begin(), found.literals.end(), l)) << l;
      }
      if (num_nodes != 1) continue;
      // The rows: the scan served from a table of the column, its
      // conjuncts (the folded list) evaluated on each row.
      const TQueryExecRequest& q = request.query_exec_request;
      const TPlanNode& scan = q.fragments[0].plan.nodes[0];
      ASSERT_EQ(TPlanNodeType::HDFS_SCAN_NODE, scan.node_type);
      TestTable table("t1", {c.column});
      std::string csv;
      for (const std::string& v : c.values) csv += v + "\n";
      ASSERT_TRUE(table.AddCsv(csv).ok());
      PlanRunner runner;
      runner.AddSource(scan.node_id, &table);
      std::vector<std::string> rows;
      ASSERT_TRUE(runner.Run(q.fragments[0].plan, q.desc_tbl, &rows).ok());
      EXPECT_EQ(c.expected, rows);
      // The same rows as the list left to execution.
      SetProperty(getJNIEnv(), "orvex.planner.fold_constants", "false");
      TExecRequest unfolded;
      status = frontend_->Exec(stmt, &unfolded, "default", 1);
      SetProperty(getJNIEnv(), "orvex.planner.fold_constants", nullptr);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(0, counted.Take());
      const TQueryExecRequest& u = unfolded.query_exec_request;
      PlanRunner unfolded_runner;
      unfolded_runner.AddSource(u.fragments[0].plan.nodes[0].node_id, &table);
      std::vector<std::string> unfolded_rows;
      ASSERT_TRUE(unfolded_runner.Run(u.fragments[0].plan, u.desc_tbl, &unfolded_rows).ok());
      EXPECT_EQ(c.expected, unfolded_rows);
    }
  }

  // The constant subtrees of every clause go in the same one call, with the
  // planner's widenings of their values.
  TExecRequest request;
  ASSERT_TRUE(frontend_->Exec("select a + (1 + 1), upper('x') from t1 where a in (" + InList(300, "1 + ") +
                                  ") and b = concat('a', 'b') group by a, b having count(*) > 2 * 2",
                              &request, "default", 1)
                  .ok());
  EXPECT_EQ(1, counted.Take());
  EXPECT_EQ(std::vector<std::string>{}, Constants(request.query_exec_request).left);

  // A string that is not UTF-8 text has no literal form: its own constant
  // parts fold in a second call.
  ASSERT_TRUE(frontend_->Exec("select concat(unhex('ff'), upper('x')), a from t1", &request, "default", 1).ok());
  EXPECT_EQ(2, counted.Take());
  PlanConstants found = Constants(request.query_exec_request);
  EXPECT_NE(found.literals.end(), std::find(found.literals.begin(), found.literals.end(), "STRING X"));
  EXPECT_EQ((std::vector<std::string>{"left unhex STRING", "left concat STRING"}), found.left);
}

// The back end answers a batch whole or fails it whole; each tree still
// gets its own outcome. A failing tree fails the statement with its own
// text, the first in the statement's order when several fail; good trees
// beside it do not hide it, and trees that only fail together (their values
// passing the client's memory limit as one batch) do not fail the statement.
TEST_F(ConstFoldingTest, FailuresAmongGoodTrees) {
  CountedFolding counted;
  struct Case {
    std::string stmt;
    int64_t mem_limit;
    std::string error;  // prefix of the error; empty: planned
  };
  const std::string many = "a in (" + InList(200, "2 * ") + ")";
  // The values folding makes are bounded by the client's memory limit.
  const int64_t small = 4LL << 20;
  const Case cases[] = {
      {"select a from t1 where " + many + " and b = repeat('x', 8000000)", small,
       "Error evaluating the constant expression repeat('x', 8000000): Memory limit exceeded"},
      {"select a from t1 where b = repeat('x', 8000000) and " + many, small,
       "Error evaluating the constant expression repeat('x', 8000000): Memory limit exceeded"},
      // Two failing trees: the first in the statement's order is named.
      {"select repeat('y', 9000000), a from t1 where " + many + " and b = repeat('x', 8000000)", small,
       "Error evaluating the constant expression repeat('x', 8000000): "},
      {"select a, repeat('y', 9000000) from t1 where " + many, small,
       "Error evaluating the constant expression repeat('y', 9000000): "},
      // Each alone fits the limit; all three together would not.
      {"select a from t1 where b in (repeat('x', 5000000), repeat('y', 5000000), repeat('z', 5000000)) and " +
           many,
       12LL << 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt.substr(0, 60));
    TQueryCtx ctx = TestFrontend::Context(c.stmt);
    ctx.request.query_options.__set_mem_limit(c.mem_limit);
    TExecRequest request;
    counted.Take();
    Status status = frontend_->Call("createExecRequest", ctx, &request);
    // Halving a failed batch: a few calls more, never one per tree.
    EXPECT_LE(counted.Take(), 20);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      PlanConstants found = Constants(request.query_exec_request);
      EXPECT_EQ(std::vector<std::string>{}, found.left);
      EXPECT_NE(found.literals.end(), std::find(found.literals.begin(), found.literals.end(), "INT 400"));
      size_t long_strings = 0;
      for (const std::string& l : found.literals) long_strings += l.size() == 7 + 5000000;
      EXPECT_EQ(3u, long_strings);
    } else {
      EXPECT_EQ(0u, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg().substr(0, 300);
    }
  }
  // The three strings of the last case do fail as one batch.
  {
    TResultRow row;
    std::string exception;
    EXPECT_FALSE(FoldUnderLimit("repeat('x', 5000000), repeat('y', 5000000), repeat('z', 5000000)",
                                12LL << 20, &row, &exception));
    EXPECT_NE(std::string::npos, exception.find("Memory limit exceeded")) << exception;
  }
  // The next statement folds as ever.
  TExecRequest request;
  ASSERT_TRUE(frontend_->Exec("select a from t1 where " + many, &request).ok());
  EXPECT_EQ(std::vector<std::string>{}, Constants(request.query_exec_request).left);
}

// Where a statement needs a literal (LIMIT, OFFSET), the planner folds a
// constant expression through the native and plans its value; what cannot
// be a count is refused with a message naming the clause and the text.
TEST_F(ConstFoldingTest, LimitAndOffsetFoldThroughTheBackEnd) {
  struct Case {
    const char* stmt;
    // "limit=L offset=O" of the plan's root, or the planner's error.
    const char* outcome;
  };
  const char* five = "select 1 as x union all select 2 union all select 3 union all select 4 "
                     "union all select 5 order by 1 ";
  const Case cases[] = {
      {"select 1 limit 2 * 5", "limit=10 offset=0"},
      {"select 1 limit 7", "limit=7 offset=0"},
      {"select 1 limit cast('3' as int) + length('ab')", "limit=5 offset=0"},
      {"select 1 limit cast(cast(2.75 as decimal(5,2)) * 4 as bigint)", "limit=11 offset=0"},
      {"select 1 limit year(now()) - 2000", "limit=26 offset=0"},
      {"select 1 limit 9223372036854775807", "limit=9223372036854775807 offset=0"},
      {"ORDER BY 1 LIMIT 1 + 1 OFFSET 4 - 3", "limit=2 offset=1"},
      {"ORDER BY 1 OFFSET 0 * 5", "limit=-1 offset=0"},
      {"select 1 limit 10 - 11",
       "LIMIT must be a non-negative integer below 2^63: 10 - 11 is -1 at line 1, column 16"},
      {"select 1 limit -1", "LIMIT must be a non-negative integer below 2^63: -1 at line 1, column 16"},
      {"ORDER BY 1 LIMIT 1 OFFSET -2",
       "OFFSET must be a non-negative integer below 2^63: -2 at line 1, column 117"},
      {"select 1 limit rand()", "LIMIT must be a constant expression: rand() at line 1, column 16"},
      {"select 1 limit cast(rand() * 10 as int)",
       "LIMIT must be a constant expression: cast(rand() * 10 as int) at line 1, column 16"},
      {"select 1 limit x", "LIMIT must be a constant expression: x at line 1, column 16"},
      {"select 1 limit count(*)", "LIMIT must be a constant expression: count(*) at line 1, column 16"},
      {"select 1 limit sum(1)", "Aggregate function not allowed in LIMIT: sum(1) at line 1, column 16"},
      {"select 1 limit 1.5 + 1",
       "LIMIT must be an integer expression, not DECIMAL(5,1): 1.5 + 1 at line 1, column 16"},
      {"select 1 limit cast(null as int)", "LIMIT must not be NULL: cast(null as int) at line 1, column 16"},
      {"select 1 limit cast('x' as int)", "LIMIT must not be NULL: cast('x' as int) at line 1, column 16"},
      {"select 1 limit 'a'", "LIMIT must be a non-negative integer literal at line 1, column 16"},
      {"select 1 limit 1 + 'a'", "No matching function: add(TINYINT, STRING) at line 1, column 16"},
      {"select 1 limit (select 1)", "LIMIT must be a constant expression: (select 1) at line 1, column 16"},
  };
  for (const Case& c : cases) {
    std::string stmt = c.stmt;
    if (stmt.compare(0, 8, "ORDER BY") == 0) stmt = std::string(five) + stmt.substr(11);
    SCOPED_TRACE(stmt);
    TExecRequest request;
    Status status = frontend_->Exec(stmt, &request);
    std::string outcome;
    if (!status.ok()) {
      outcome = status.GetErrorMsg();
    } else {
      const TPlanNode& root = request.query_exec_request.fragments[0].plan.nodes[0];
      int64_t offset = root.__isset.sort_node ? root.sort_node.offset : 0;
      outcome = "limit=" + std::to_string(root.limit) + " offset=" + std::to_string(offset);
    }
    EXPECT_EQ(c.outcome, outcome);
  }

  // A constant past the largest string the back end makes is NULL there,
  // as in execution: refused as a count; the process goes on and the next
  // statement folds.
  {
    TExecRequest request;
    Status status =
        frontend_->Exec("select 1 limit length(repeat(repeat('x', 100000), 100000))", &request);
    EXPECT_EQ("LIMIT must not be NULL: length(repeat(repeat('x', 100000), 100000)) at line 1, "
              "column 16",
              status.GetErrorMsg());
  }

  // The folded counts are what the rows come out as.
  TExecRequest request;
  ASSERT_TRUE(frontend_->Exec(std::string(five) + "LIMIT 3 - 1 OFFSET 1 * 2", &request).ok());
  const TQueryExecRequest& q = request.query_exec_request;
  PlanRunner runner;
  std::vector<std::string> rows;
  ASSERT_TRUE(runner.Run(q.fragments[0].plan, q.desc_tbl, &rows).ok());
  EXPECT_EQ((std::vector<std::string>{"3", "4"}), rows);
}

}  // namespace
}  // namespace orvex
