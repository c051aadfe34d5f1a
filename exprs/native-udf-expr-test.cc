// Copyright (c) the Orvex developers.
//
// Calls of functions written against the UDF interface: the fixture
// library (udf/test-data/test-udfs.cc) as a shared object and as an IR
// module in a fake HDFS, and the UDF-form built-ins, each with code
// generation on and off for the query.

#include "exprs/native-udf-expr.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/llvm-codegen.h"
#include "exec/testutil/expr-evaluator.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/runtime-state.h"
#include "udf/udf-internal.h"
#include "udf/udf.h"
#include "util/scoped-temp-dir.h"

namespace fs = std::filesystem;

namespace orvex {
namespace {

// Paths inside the fake HDFS, not on the local disk. They resolve because Environment::SetUp
// places a fixture file under each of them before the first test runs.
const char* kSoLib = "/user/orvex/udfs/test-udfs.so";
const char* kIrLib = "/user/orvex/udfs/test-udfs.ll";
const char* kBrokenIrLib = "/user/orvex/udfs/test-udfs-broken.ll";
// Named like an IR module, but SetUp puts the shared object's bytes here, so the parser is given a
// file that exists and can be read and still is not a module.
const char* kNotBitcodeLib = "/user/orvex/udfs/not-bitcode.ll";

// Lives as long as the process.
FakeHdfsLibraries* hdfs = nullptr;

// Shared setup for the whole test program. LLVM is initialized and the libraries are placed once,
// ahead of the tests, because the fragments load their functions from these paths. A failed ASSERT
// in SetUp is fatal, and gtest then runs no tests.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    LlvmCodeGen::InitializeLlvm();
    hdfs = new FakeHdfsLibraries();
    ASSERT_TRUE(hdfs->Init().ok());
    // Maps the HDFS path to a local fixture file. The shared object appears twice: once under its
    // own name and once as the file that is not bitcode.
    const std::pair<const char*, const char*> files[] = {
        {kSoLib, "test-udfs-gcc.so"}, {kIrLib, "test-udfs.ll"},
        {kBrokenIrLib, "test-udfs-broken.ll"}, {kNotBitcodeLib, "test-udfs-gcc.so"}};
    for (const auto& f : files) hdfs->Place(f.first, std::string(UDF_FIXTURE_DIR) + "/" + f.second);
  }
};
// Registration happens during static initialization, before RUN_ALL_TESTS looks for environments.
// gtest takes ownership of the object, so nothing here may delete it; the constant exists to let
// the call stand at namespace scope.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// Symbols of the fixture.
const char* kAddInts = "_ZN8test_udf7AddIntsEPN9orvex_udf15FunctionContextERKNS0_6IntValES5_";
// These are mangled names, so they encode the parameter types as well as the function name.
// Changing a fixture function's name, namespace or parameters means changing its string here, or
// the lookup fails.
const char* kIsNullMarker =
    "_ZN8test_udf12IsNullMarkerEPN9orvex_udf15FunctionContextERKNS0_6IntValE";
const char* kIntVarArgs =
    "_ZN8test_udf10IntVarArgsEPN9orvex_udf15FunctionContextERKNS0_6IntValEiPS4_";
// One symbol serves the 4-, 8- and 16-byte decimal cases, because the parameter type is DecimalVal
// whatever the precision. The width comes from the types given in the call.
const char* kDoubleDecimal =
    "_ZN8test_udf13DoubleDecimalEPN9orvex_udf15FunctionContextERKNS0_10DecimalValE";
const char* kConcat =
    "_ZN8test_udf6ConcatEPN9orvex_udf15FunctionContextERKNS0_9StringValES5_";
const char* kIdentityTimestamp =
    "_ZN8test_udf8IdentityEPN9orvex_udf15FunctionContextERKNS0_12TimestampValE";
const char* kCount = "_ZN8test_udf5CountEPN9orvex_udf15FunctionContextERKNS0_9BigIntValE";
// Prepare and close functions share one parameter list, the context and a state scope, and take
// none of the call's arguments directly.
const char* kCountPrepare =
    "_ZN8test_udf12CountPrepareEPN9orvex_udf15FunctionContextENS1_18FunctionStateScopeE";
const char* kCountClose =
    "_ZN8test_udf10CountCloseEPN9orvex_udf15FunctionContextENS1_18FunctionStateScopeE";
// Its runs are counted inside the shared object, and CloseRunsOnceForAnOpenedNodeOnly reads that
// counter through TestUdfCloseCalls.
const char* kCountingClose =
    "_ZN8test_udf13CountingCloseEPN9orvex_udf15FunctionContextENS1_18FunctionStateScopeE";
// Reports an error but has already attached state to the context, so the tests can tell whether
// close still runs after a failed prepare and gives that state back.
const char* kFailingPrepareWithState =
    "_ZN8test_udf23FailingPrepareWithStateEPN9orvex_udf15FunctionContextENS1_"
    "18FunctionStateScopeE";
const char* kLeak = "_ZN8test_udf4LeakEPN9orvex_udf15FunctionContextERKNS0_6IntValE";
const char* kCheckSign = "_ZN8test_udf9CheckSignEPN9orvex_udf15FunctionContextERKNS0_6IntValE";
// Looked up in the broken module. The function itself is found there, but it refers to a symbol
// with no definition, so the failure comes at compilation and not at lookup.
const char* kCallsMissing =
    "_ZN8test_udf12CallsMissingEPN9orvex_udf15FunctionContextERKNS0_6IntValE";

// The slots of the test rows.
enum Slot {
  // The enumerators are used as column indexes, both into a Row and in SlotRef, so their order
  // must match SlotTypes. kNumSlots must stay last because it gives the row width.
  I0, I1, I2, I3, BIG, S0, S1, D9, D18, D38, TS, DBL, UNIT, kNumSlots
};
// Types in the order of Slot. Precisions 9, 18 and 38 give decimals stored in 4, 8 and 16 bytes. A
// slot added to the enum needs its type at the same position here, or later slots are read with
// the wrong type.
std::vector<ColumnType> SlotTypes() {
  return {ColumnType(TYPE_INT),
          ColumnType(TYPE_INT),
          ColumnType(TYPE_INT),
          ColumnType(TYPE_INT),
          ColumnType(TYPE_BIGINT),
          ColumnType(TYPE_STRING),
          ColumnType(TYPE_STRING),
          ColumnType::CreateDecimalType(9, 2),
          ColumnType::CreateDecimalType(18, 4),
          ColumnType::CreateDecimalType(38, 10),
          ColumnType(TYPE_TIMESTAMP),
          ColumnType(TYPE_DOUBLE),
          ColumnType(TYPE_STRING)};
}

using Row = TestTable::Row;

// A row with the given slots set, the others NULL.
Row MakeRow(const std::vector<std::pair<Slot, std::string>>& values) {
  // Slots start without a value, which stands for NULL. An empty string is a value, so {S0, ""}
  // and a row that leaves S0 out are different inputs.
  Row row(kNumSlots);
  for (const auto& v : values) row[v.first] = v.second;
  return row;
}

// What a plan says about a function, apart from its types and arguments. An empty location,
// prepare or close means the plan leaves that field unset, and a vararg_start of -1 means no
// variable arguments.
struct UdfSpec {
  TFunctionBinaryType::type binary_type;
  std::string location;
  std::string symbol;
  std::string prepare;
  std::string close;
  int vararg_start;

  UdfSpec(TFunctionBinaryType::type binary_type, std::string location, std::string symbol,
          std::string prepare = "", std::string close = "", int vararg_start = -1)
    : binary_type(binary_type),
      location(std::move(location)),
      symbol(std::move(symbol)),
      prepare(std::move(prepare)),
      close(std::move(close)),
      vararg_start(vararg_start) {}
};

// A FUNCTION_CALL node of 'spec' over 'args'.
TExpr UdfCall(const UdfSpec& spec, const ColumnType& ret, const std::vector<TExpr>& args,
              const std::string& name = "udf") {
  // The expression is a flattened tree whose first node is the call itself, so the function's
  // fields are set on nodes[0]. The reference points into the vector and holds only while no nodes
  // are added.
  TExpr call = ExprBuilder::CallSymbol(name, spec.symbol, ret, args);
  TExprNode& node = call.nodes[0];
  node.fn.__set_binary_type(spec.binary_type);
  // Left unset when empty, and not set to "", so that the cases without a location reach the check
  // that refuses them.
  if (!spec.location.empty()) node.fn.__set_hdfs_location(spec.location);
  if (!spec.prepare.empty()) node.fn.scalar_fn.__set_prepare_fn_symbol(spec.prepare);
  if (!spec.close.empty()) node.fn.scalar_fn.__set_close_fn_symbol(spec.close);
  // Only -1 means "none". Other values, negative ones included, go into the plan unchanged, which
  // is how the -7 case gets to the engine's own range check.
  if (spec.vararg_start != -1) {
    node.__set_vararg_start_idx(spec.vararg_start);
    node.fn.__set_has_var_args(true);
  }
  return call;
}

// One fragment per call: the fragment's generated code is compiled once.
class Fragment {
 public:
  explicit Fragment(bool codegen, bool abort_on_error = false) {
    // The tuple has to exist before the evaluator, which is built from its id. The option callback
    // captures both flags by value, so it does not depend on the constructor's parameters still
    // being alive.
    tuple_ = builder_.AddTuple(SlotTypes());
    eval_.reset(new ExprEvaluator(&builder_, tuple_, [=](TQueryOptions* options) {
      options->__set_disable_codegen(!codegen);
      options->__set_abort_on_error(abort_on_error);
    }));
  }
  TExpr Slot(Slot s) const { return builder_.SlotRef(tuple_, s); }
  // The status covers opening as well as preparing: errors from a UDF's prepare function and from
  // compilation come back here. Some tests call Close through expr() after a failure, so they rely
  // on expr_ being set even then.
  Status Prepare(const TExpr& texpr) { return eval_->Prepare(texpr, &expr_); }
  // Gives the result as text, with "NULL" for SQL NULL. An error raised on the row is not returned
  // here; look for it in state()->CheckQueryState().
  std::string Eval(const Row& row) { return eval_->Eval(expr_, row); }
  Expr* expr() const { return expr_; }
  RuntimeState* state() { return eval_->state(); }
  std::string ErrorLog() { return state()->ErrorLog(); }

 private:
  // Declared before eval_, which was given a pointer to it. Members are destroyed in reverse
  // order, so the evaluator goes first.
  PlanBuilder builder_;
  int tuple_ = 0;
  std::unique_ptr<ExprEvaluator> eval_;
  Expr* expr_ = nullptr;
};

// The binary types of a user library and whether the query generates code.
struct Mode {
  TFunctionBinaryType::type binary_type;
  bool codegen;
};

// gtest needs suffixes that are unique and alphanumeric. The two flags give four of them, for
// example IrCodegen and NativeInterpreted.
std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.binary_type == TFunctionBinaryType::IR ? "Ir" : "Native") +
         (info.param.codegen ? "Codegen" : "Interpreted");
}

class UserUdfTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The symbol is the same for both binary types and only the library differs, so one test body
  // covers the shared object and the IR module.
  UdfSpec Spec(const std::string& symbol, const std::string& prepare = "",
               const std::string& close = "") const {
    return UdfSpec(GetParam().binary_type,
                   GetParam().binary_type == TFunctionBinaryType::IR ? kIrLib : kSoLib, symbol,
                   prepare, close);
  }
  bool codegen() const { return GetParam().codegen; }
};

// The main table: each function on rows, NULL arguments included.
TEST_P(UserUdfTest, FunctionsGiveTheirResultsOnEveryRow) {
  // The call is stored as a function because its slot references come from a Fragment, and each
  // case gets a new one inside the loop.
  struct Case {
    const char* what;
    std::function<TExpr(const Fragment&, const UdfSpec&)> call;
    const char* symbol;
    std::vector<std::pair<Row, std::string>> rows;
  };
  const ColumnType int_type(TYPE_INT);
  const std::vector<Case> cases = {
      {"AddInts",
       [&](const Fragment& f, const UdfSpec& s) {
         return UdfCall(s, int_type, {f.Slot(I0), f.Slot(I1)});
       },
       kAddInts,
       {{MakeRow({{I0, "1"}, {I1, "2"}}), "3"},
        {MakeRow({{I0, "-5"}, {I1, "2"}}), "-3"},
        {MakeRow({{I1, "2"}}), "NULL"}}},
      // The function runs for a NULL argument and decides the result.
      {"IsNullMarker",
       [&](const Fragment& f, const UdfSpec& s) { return UdfCall(s, int_type, {f.Slot(I0)}); },
       kIsNullMarker,
       {{MakeRow({}), "1"}, {MakeRow({{I0, "7"}}), "0"}}},
      {"Concat",
       [&](const Fragment& f, const UdfSpec& s) {
         // The rows separate empty from NULL: two empty strings concatenate to an empty string,
         // while one missing argument makes the result NULL.
         return UdfCall(s, ColumnType(TYPE_STRING), {f.Slot(S0), f.Slot(S1)});
       },
       kConcat,
       {{MakeRow({{S0, "ab"}, {S1, "cd"}}), "abcd"},
        {MakeRow({{S0, ""}, {S1, ""}}), ""},
        {MakeRow({{S0, "ab"}}), "NULL"}}},
      {"DecimalOf4Bytes",
       [&](const Fragment& f, const UdfSpec& s) {
         return UdfCall(s, ColumnType::CreateDecimalType(9, 2), {f.Slot(D9)});
       },
       kDoubleDecimal,
       {{MakeRow({{D9, "1.25"}}), "2.50"}, {MakeRow({{D9, "-3.01"}}), "-6.02"},
        {MakeRow({}), "NULL"}}},
      {"DecimalOf8Bytes",
       [&](const Fragment& f, const UdfSpec& s) {
         // The unscaled value is 1234567890001, which does not fit in 32 bits, so a decimal passed
         // at 4-byte width would give a wrong result.
         return UdfCall(s, ColumnType::CreateDecimalType(18, 4), {f.Slot(D18)});
       },
       kDoubleDecimal,
       {{MakeRow({{D18, "123456789.0001"}}), "246913578.0002"}}},
      {"DecimalOf16Bytes",
       [&](const Fragment& f, const UdfSpec& s) {
         // The argument has 20 digits before the point and 10 after it. Its 30-digit unscaled
         // value is beyond 64 bits, so both halves of the 16-byte value have to arrive intact.
         return UdfCall(s, ColumnType::CreateDecimalType(38, 10), {f.Slot(D38)});
       },
       kDoubleDecimal,
       {{MakeRow({{D38, "12345678901234567890.0123456789"}}),
         "24691357802469135780.0246913578"}}},
      {"Timestamp",
       [&](const Fragment& f, const UdfSpec& s) {
         // The identity function shows that a timestamp survives the trip into the UDF form and
         // back with its full nine fractional digits.
         return UdfCall(s, ColumnType(TYPE_TIMESTAMP), {f.Slot(TS)});
       },
       kIdentityTimestamp,
       {{MakeRow({{TS, "2014-03-04 05:06:07.123456789"}}), "2014-03-04 05:06:07.123456789"},
        {MakeRow({}), "NULL"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fragment f(codegen());
    ASSERT_TRUE(f.Prepare(c.call(f, Spec(c.symbol))).ok());
    // The rows run through one prepared call, so a NULL or a value left over from an earlier row
    // would show up in a later one.
    for (const auto& row : c.rows) EXPECT_EQ(row.second, f.Eval(row.first));
    EXPECT_TRUE(f.ErrorLog().empty()) << f.ErrorLog();
  }
}

// One fixed and three variable INT arguments: a 24-byte buffer, the count 3
// and three consecutive values.
TEST_P(UserUdfTest, VariableArgumentsArriveCountedAndConsecutive) {
  Fragment f(codegen());
  UdfSpec spec = Spec(kIntVarArgs);
  // Index of the first variable argument: I0 is passed as the fixed one, and I1 to I3 go into the
  // buffer.
  spec.vararg_start = 1;
  ASSERT_TRUE(f.Prepare(UdfCall(spec, ColumnType(TYPE_INT),
                                {f.Slot(I0), f.Slot(I1), f.Slot(I2), f.Slot(I3)}))
                  .ok());
  // Three values at 8 bytes each. The fixed argument takes no room in this buffer.
  EXPECT_EQ(24, static_cast<NativeUdfExpr*>(f.expr())->varargs_buffer_size());
  // The expected text shows the three parts: the fixed 2, the count 3 and the sum 10 + 20 + 15 =
  // 45. With I2 NULL below, the count stays 3 and the sum drops to 25.
  EXPECT_EQ("2345", f.Eval(MakeRow({{I0, "2"}, {I1, "10"}, {I2, "20"}, {I3, "15"}})));
  // A NULL variable argument reaches the function as NULL.
  EXPECT_EQ("2325", f.Eval(MakeRow({{I0, "2"}, {I1, "10"}, {I3, "15"}})));
}

// Prepare reads the constant argument; the state lives until close.
TEST_P(UserUdfTest, PrepareSeesConstantArgumentsAndStateLastsUntilClose) {
  {
    Fragment f(codegen());
    // The constant 10 is visible to the prepare function, so counting starts there: the first row
    // gives 11 and the second 12. The rows are empty because the call reads no slot.
    ASSERT_TRUE(f.Prepare(UdfCall(Spec(kCount, kCountPrepare, kCountClose), ColumnType(TYPE_BIGINT),
                                  {ExprBuilder::IntLiteral(ColumnType(TYPE_BIGINT), 10)}))
                    .ok());
    EXPECT_EQ("11", f.Eval(MakeRow({})));
    EXPECT_EQ("12", f.Eval(MakeRow({})));
    f.expr()->Close(f.state());
    // CountClose freed the state: no leak report.
    EXPECT_TRUE(f.ErrorLog().empty()) << f.ErrorLog();
  }
  {
    Fragment f(codegen());
    // A slot has no value yet when prepare runs, so the count cannot start from it. The results
    // are 0 and 1, and the 5 in the row plays no part.
    ASSERT_TRUE(f.Prepare(UdfCall(Spec(kCount, kCountPrepare, kCountClose), ColumnType(TYPE_BIGINT),
                                  {f.Slot(BIG)}))
                    .ok());
    EXPECT_EQ("0", f.Eval(MakeRow({{BIG, "5"}})));
    EXPECT_EQ("1", f.Eval(MakeRow({{BIG, "5"}})));
  }
}

TEST_P(UserUdfTest, ErrorInPrepareFailsOpenWithItsTextAndCloseStillRuns) {
  Fragment f(codegen());
  Status status = f.Prepare(UdfCall(Spec(kAddInts, kFailingPrepareWithState, kCountingClose),
                                    ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)}));
  ASSERT_FALSE(status.ok());
  // The error comes back with exactly the text the function set. The same text must also be in the
  // query state, where it is only searched for.
  EXPECT_EQ("prepare failed with state", status.GetErrorMsg());
  EXPECT_NE(std::string::npos,
            f.state()->CheckQueryState().GetErrorMsg().find("prepare failed with state"));
  // Close is called by hand so that the error log can be read afterwards, while the fragment still
  // exists. Leaks are reported at close, so checking earlier would prove nothing.
  f.expr()->Close(f.state());
  // The close function gave the prepare function's state back: no leak.
  EXPECT_EQ(std::string::npos, f.ErrorLog().find("leaked")) << f.ErrorLog();
}

TEST_P(UserUdfTest, LeakIsAWarningOrWithAbortOnErrorAnError) {
  {
    Fragment f(codegen());
    ASSERT_TRUE(f.Prepare(UdfCall(Spec(kLeak), ColumnType(TYPE_INT), {f.Slot(I0)})).ok());
    // The argument is the number of bytes left allocated, which is why 10 appears both as the
    // result and in the message.
    EXPECT_EQ("10", f.Eval(MakeRow({{I0, "10"}})));
    f.expr()->Close(f.state());
    EXPECT_NE(std::string::npos,
              f.ErrorLog().find("UDF WARNING: 10 bytes leaked via FunctionContext::Allocate()"))
        << f.ErrorLog();
    EXPECT_TRUE(f.state()->CheckQueryState().ok());
  }
  {
    // The same leak with abort_on_error. The row still returns its value, since the leak is
    // noticed only at Close; the report is then an error and the query state fails.
    Fragment f(codegen(), /*abort_on_error=*/true);
    ASSERT_TRUE(f.Prepare(UdfCall(Spec(kLeak), ColumnType(TYPE_INT), {f.Slot(I0)})).ok());
    EXPECT_EQ("10", f.Eval(MakeRow({{I0, "10"}})));
    f.expr()->Close(f.state());
    EXPECT_NE(std::string::npos,
              f.ErrorLog().find("UDF ERROR: 10 bytes leaked via FunctionContext::Allocate()"))
        << f.ErrorLog();
    EXPECT_FALSE(f.state()->CheckQueryState().ok());
  }
}

TEST_P(UserUdfTest, ErrorOnARowFailsTheQuery) {
  Fragment f(codegen());
  ASSERT_TRUE(f.Prepare(UdfCall(Spec(kCheckSign), ColumnType(TYPE_INT), {f.Slot(I0)})).ok());
  EXPECT_EQ("3", f.Eval(MakeRow({{I0, "3"}})));
  EXPECT_TRUE(f.state()->CheckQueryState().ok());
  // The row itself just gives NULL. The failure is recorded in the query state, which the check
  // above found still good after the positive row.
  EXPECT_EQ("NULL", f.Eval(MakeRow({{I0, "-3"}})));
  Status status = f.state()->CheckQueryState();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("UDF ERROR: negative input"))
      << status.GetErrorMsg();
}

TEST_P(UserUdfTest, AllConstantArgumentsMakeAConstantCallEvaluatedOnce) {
  Fragment f(codegen());
  ASSERT_TRUE(f.Prepare(UdfCall(Spec(kAddInts), ColumnType(TYPE_INT),
                                {ExprBuilder::IntLiteral(ColumnType(TYPE_INT), 40),
                                 ExprBuilder::IntLiteral(ColumnType(TYPE_INT), 2)}))
                  .ok());
  ASSERT_TRUE(f.expr()->IsConstant());
  orvex_udf::AnyVal* v = f.expr()->GetConstVal();
  ASSERT_TRUE(v != nullptr);
  EXPECT_FALSE(v->is_null);
  EXPECT_EQ(42, static_cast<orvex_udf::IntVal*>(v)->val);
  // The same address on the second call shows that the stored value is handed out again and no new
  // one is made.
  EXPECT_EQ(v, f.expr()->GetConstVal());
}

TEST_P(UserUdfTest, MissingSymbolsFailPrepare) {
  Fragment f(codegen());
  Status status = f.Prepare(UdfCall(Spec("NoSuchFunction"), ColumnType(TYPE_INT), {f.Slot(I0)}));
  ASSERT_FALSE(status.ok());
  // For an IR module the whole message is compared. For a shared object the test asks only that
  // the message name the symbol.
  if (GetParam().binary_type == TFunctionBinaryType::IR) {
    EXPECT_EQ(std::string("Unable to locate function NoSuchFunction from LLVM module ") + kIrLib,
              status.GetErrorMsg());
  } else {
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("NoSuchFunction"))
        << status.GetErrorMsg();
  }
  // A second fragment, because the first has already failed. Here the function exists and only its
  // prepare symbol is missing, which must be enough to fail.
  Fragment g(codegen());
  status = g.Prepare(UdfCall(Spec(kAddInts, "NoSuchPrepare"), ColumnType(TYPE_INT),
                             {g.Slot(I0), g.Slot(I1)}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("NoSuchPrepare"));
}

TEST_P(UserUdfTest, DebugStringNamesTheBinaryTypeLocationAndSymbol) {
  Fragment f(codegen());
  ASSERT_TRUE(f.Prepare(UdfCall(Spec(kAddInts), ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)}))
                  .ok());
  const bool ir = GetParam().binary_type == TFunctionBinaryType::IR;
  // Position 0 means the description must start with this text; what follows the type is left
  // open.
  EXPECT_EQ(0u, f.expr()->DebugString().find(std::string("NativeUdfExpr(udf_type=") +
                                             (ir ? "IR" : "NATIVE") + " location=" +
                                             (ir ? kIrLib : kSoLib) + " symbol_name=" +
                                             kAddInts + " type=INT"))
      << f.expr()->DebugString();
}

INSTANTIATE_TEST_SUITE_P(Modes, UserUdfTest,
                         ::testing::Values(Mode{TFunctionBinaryType::NATIVE, false},
                                           Mode{TFunctionBinaryType::NATIVE, true},
                                           Mode{TFunctionBinaryType::IR, false},
                                           Mode{TFunctionBinaryType::IR, true}),
                         ModeName);

// The close function of the shared object ran: its counter is read from the
// same loaded library.
TEST(NativeUdfExprTest, CloseRunsOnceForAnOpenedNodeOnly) {
  void* counter = nullptr;
  ASSERT_TRUE(
      LibCache::instance()->GetSoFunctionPtr(kSoLib, "TestUdfCloseCalls", &counter, nullptr).ok());
  auto close_calls = reinterpret_cast<int64_t (*)()>(counter);
  UdfSpec spec{TFunctionBinaryType::NATIVE, kSoLib, kAddInts, kFailingPrepareWithState,
               kCountingClose};
  // The counter belongs to the loaded library and other tests use the same close function, so the
  // checks compare against this starting value and not against zero.
  const int64_t before = close_calls();
  {
    Fragment f(false);
    ASSERT_FALSE(f.Prepare(UdfCall(spec, ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)})).ok());
    f.expr()->Close(f.state());
    // A second Close must not run the function again. The count is read after the fragment is
    // gone, so a further call during destruction would also be caught.
    f.expr()->Close(f.state());
  }
  EXPECT_EQ(before + 1, close_calls());
  {
    // Never opened (its library is missing): never closed by the function.
    Fragment f(false);
    UdfSpec missing = spec;
    missing.symbol = "NoSuchFunction";
    ASSERT_FALSE(
        f.Prepare(UdfCall(missing, ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)})).ok());
  }
  EXPECT_EQ(before + 1, close_calls());
}

TEST(NativeUdfExprTest, PlansThatCannotBeCalledAreRefused) {
  struct Case {
    const char* what;
    UdfSpec spec;
    ColumnType ret;
    const char* error;
  };
  // Each case must be refused with its own message. The variable-argument cases use 2, one past
  // the last valid index of a two-argument call, and -7, since -1 would mean no variable
  // arguments. "abort" is a function the C library really provides, so a plain symbol search could
  // find it; the refusal has to come from the registry of built-ins.
  const std::vector<Case> cases = {
      // The running program is the built-ins' registry only.
      {"native without location", {TFunctionBinaryType::NATIVE, "", kAddInts}, ColumnType(TYPE_INT),
       "Function udf has no library location"},
      {"IR without location", {TFunctionBinaryType::IR, "", kAddInts}, ColumnType(TYPE_INT),
       "Function udf has no library location"},
      {"empty symbol", {TFunctionBinaryType::BUILTIN, "", ""}, ColumnType(TYPE_INT),
       "Function udf is not implemented."},
      {"CHAR result", {TFunctionBinaryType::NATIVE, kSoLib, kAddInts}, ColumnType::CreateCharType(3),
       "Function udf cannot return CHAR(3) through the UDF interface"},
      {"variable arguments past the end",
       {TFunctionBinaryType::NATIVE, kSoLib, kIntVarArgs, "", "", 2},
       ColumnType(TYPE_INT), "cannot start its variable arguments at 2"},
      {"negative variable-argument start",
       {TFunctionBinaryType::NATIVE, kSoLib, kIntVarArgs, "", "", -7},
       ColumnType(TYPE_INT), "cannot start its variable arguments at -7"},
      // A native function cannot be checked against its declaration, but a
      // built-in outside the registry is never called.
      {"program symbol as built-in", {TFunctionBinaryType::BUILTIN, "", "abort"},
       ColumnType(TYPE_INT),
       "Builtin 'udf' with symbol 'abort' does not exist. Verify that all your orvexds are the "
       "same version."},
  };
  for (bool codegen : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (codegen ? " (codegen)" : ""));
      Fragment f(codegen);
      Status status = f.Prepare(UdfCall(c.spec, c.ret, {f.Slot(I0), f.Slot(I1)}));
      ASSERT_FALSE(status.ok());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    }
  }
}

// A function whose signature differs from the call fails Prepare, and the
// fragment's module stays sound for everything else.
TEST(NativeUdfExprTest, WrongSignatureInAnIrModuleFailsPrepareOnly) {
  for (bool codegen : {false, true}) {
    Fragment f(codegen);
    UdfSpec spec{TFunctionBinaryType::IR, kBrokenIrLib, kAddInts};
    Status status = f.Prepare(UdfCall(spec, ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)}));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("does not have the signature"))
        << status.GetErrorMsg();
    // The code generator must exist even with the option off, because the call itself needs
    // generated code. It must also not be marked corrupt, since one bad function may not spoil the
    // rest of the fragment.
    ASSERT_TRUE(f.state()->codegen() != nullptr);
    EXPECT_FALSE(f.state()->codegen()->is_corrupt());
  }
}

// A module that links but whose code cannot be compiled: Open fails, no
// row runs.
TEST(NativeUdfExprTest, ModuleThatCannotCompileFailsOpen) {
  for (bool codegen : {false, true}) {
    Fragment f(codegen);
    UdfSpec spec{TFunctionBinaryType::IR, kBrokenIrLib, kCallsMissing};
    Status status = f.Prepare(UdfCall(spec, ColumnType(TYPE_INT), {f.Slot(I0)}));
    ASSERT_FALSE(status.ok());
    // The message must begin with this prefix and name the undefined symbol further on, so a user
    // can see which reference is missing.
    EXPECT_EQ(0u, status.GetErrorMsg().find("UDF could not be compiled: ")) << status.GetErrorMsg();
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("orvex_fixture_symbol_nobody_defines"));
    EXPECT_NE(std::string::npos, f.ErrorLog().find("Error with codegen for this query: "));
  }
}

// A file that is not bitcode, named as an IR library.
TEST(NativeUdfExprTest, IrLibraryThatIsNotAModuleFailsPrepare) {
  Fragment f(false);
  UdfSpec spec{TFunctionBinaryType::IR, kNotBitcodeLib, kAddInts};
  Status status = f.Prepare(UdfCall(spec, ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Could not parse module"))
      << status.GetErrorMsg();
}

// The call always runs as generated code: without the engine's IR module the
// call cannot be prepared, even with code generation off. The process reads
// ORVEX_HOME once, so this runs as a test of its own (see CMakeLists.txt)
// with ORVEX_HOME naming a directory without the module.
TEST(NativeUdfExprTest, EngineModuleThatCannotBeLoadedFailsPrepare) {
  const char* home = getenv("ORVEX_HOME");
  // In an ordinary run the module directory is present, or the variable is unset, and the test
  // skips itself.
  if (home == nullptr || fs::exists(fs::path(home) / "llvm-ir")) {
    GTEST_SKIP() << "runs only where ORVEX_HOME has no IR module";
  }
  Fragment f(false);
  Status status = f.Prepare(UdfCall(UdfSpec(TFunctionBinaryType::NATIVE, kSoLib, kAddInts),
                                    ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(0u, status.GetErrorMsg().find("Could not load module ")) << status.GetErrorMsg();
}

// Calls nest: the inner wrapper is inlined into the outer one.
TEST(NativeUdfExprTest, NestedCallsOfEveryBinaryType) {
  for (bool codegen : {false, true}) {
    Fragment f(codegen);
    UdfSpec native{TFunctionBinaryType::NATIVE, kSoLib, kAddInts};
    UdfSpec ir{TFunctionBinaryType::IR, kIrLib, kAddInts};
    TExpr inner = UdfCall(native, ColumnType(TYPE_INT), {f.Slot(I0), f.Slot(I1)});
    // A native call is the first argument of an IR call, so (1 + 2) + 3 gives 6. When I1 is NULL,
    // the inner result is NULL and makes the outer one NULL too.
    ASSERT_TRUE(f.Prepare(UdfCall(ir, ColumnType(TYPE_INT), {inner, f.Slot(I2)})).ok());
    EXPECT_EQ("6", f.Eval(MakeRow({{I0, "1"}, {I1, "2"}, {I2, "3"}})));
    EXPECT_EQ("NULL", f.Eval(MakeRow({{I0, "1"}, {I2, "3"}})));
  }
}

// The built-ins in UDF form, by their census names, as plans call them.
class UdfBuiltinCallTest : public ::testing::TestWithParam<bool> {};

TEST_P(UdfBuiltinCallTest, EveryBuiltinGivesItsValue) {
  const bool codegen = GetParam();
  struct Case {
    const char* sql_name;
    std::function<std::vector<TExpr>(const Fragment&)> args;
    Row row;
    const char* expected;
  };
  auto none = [](const Fragment&) { return std::vector<TExpr>(); };
  auto dbl = [](const Fragment& f) { return std::vector<TExpr>{f.Slot(DBL)}; };
  // Returns a function that builds the literal later, so the value is captured by copy. It puts
  // NaN and infinity into the plan as constants.
  auto dbl_lit = [](double v) {
    return [v](const Fragment&) {
      return std::vector<TExpr>{ExprBuilder::FloatLiteral(ColumnType(TYPE_DOUBLE), v)};
    };
  };
  // Two results are easy to get wrong. udf_lower changes ASCII letters and leaves the two bytes of
  // a non-ASCII letter as they are. is_nan and is_inf answer false for a NULL argument, whereas
  // udf_abs and udf_lower answer NULL.
  const std::vector<Case> cases = {
      {"udf_abs", dbl, MakeRow({{DBL, "-2.5"}}), "2.5"},
      {"udf_abs", dbl, MakeRow({}), "NULL"},
      {"udf_pi", none, MakeRow({}), "3.14159"},
      {"udf_lower", [](const Fragment& f) { return std::vector<TExpr>{f.Slot(S0)}; },
       MakeRow({{S0, "AbC \xC3\x89Z"}}), "abc \xC3\x89z"},
      {"udf_lower", [](const Fragment& f) { return std::vector<TExpr>{f.Slot(S0)}; }, MakeRow({}),
       "NULL"},
      {"max_tinyint", none, MakeRow({}), "127"},
      {"min_tinyint", none, MakeRow({}), "-128"},
      {"max_smallint", none, MakeRow({}), "32767"},
      {"min_smallint", none, MakeRow({}), "-32768"},
      {"max_int", none, MakeRow({}), "2147483647"},
      {"min_int", none, MakeRow({}), "-2147483648"},
      {"max_bigint", none, MakeRow({}), "9223372036854775807"},
      {"min_bigint", none, MakeRow({}), "-9223372036854775808"},
      {"is_nan", dbl_lit(std::nan("")), MakeRow({}), "true"},
      {"is_nan", dbl, MakeRow({{DBL, "1.5"}}), "false"},
      {"is_nan", dbl, MakeRow({}), "false"},
      {"is_inf", dbl_lit(-HUGE_VAL), MakeRow({}), "true"},
      {"is_inf", dbl, MakeRow({{DBL, "1e308"}}), "false"},
      {"is_inf", dbl, MakeRow({}), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql_name);
    Fragment f(codegen);
    TExpr call = ExprBuilder::Call(c.sql_name, c.args(f));
    ASSERT_EQ(TExprNodeType::FUNCTION_CALL, call.nodes[0].node_type);
    ASSERT_TRUE(f.Prepare(call).ok());
    // Makes sure the built-in really went through the UDF interface; another expression class
    // could give the same value and hide that.
    ASSERT_TRUE(dynamic_cast<NativeUdfExpr*>(f.expr()) != nullptr);
    std::string value = f.Eval(c.row);
    // Only the first seven characters, "3.14159", are compared, so the test does not depend on how
    // many digits are printed.
    if (std::string(c.sql_name) == "udf_pi") value = value.substr(0, 7);
    EXPECT_EQ(c.expected, value);
  }
}

TEST_P(UdfBuiltinCallTest, TruncAndExtractWithConstantAndPerRowUnits) {
  const bool codegen = GetParam();
  const Row row = MakeRow({{TS, "2014-05-17 13:45:21.5"}});
  struct Case {
    const char* fn;
    const char* unit;
    const char* expected;
  };
  // Units are accepted in any of the letter cases used here. May lies in the second quarter, so
  // "q" truncates to 1 April. The half second is left out of "second", which gives 21, and appears
  // as 500 under "millisecond".
  const std::vector<Case> cases = {
      {"trunc", "YEAR", "2014-01-01 00:00:00"}, {"trunc", "q", "2014-04-01 00:00:00"},
      {"trunc", "Month", "2014-05-01 00:00:00"}, {"trunc", "DD", "2014-05-17 00:00:00"},
      {"trunc", "HH", "2014-05-17 13:00:00"},    {"trunc", "MI", "2014-05-17 13:45:00"},
      {"extract", "year", "2014"},               {"extract", "MONTH", "5"},
      {"extract", "day", "17"},                  {"extract", "hour", "13"},
      {"extract", "minute", "45"},               {"extract", "second", "21"},
      {"extract", "millisecond", "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.unit);
    {
      Fragment f(codegen);
      ASSERT_TRUE(
          f.Prepare(ExprBuilder::Call(c.fn, {f.Slot(TS), ExprBuilder::StringLiteral(c.unit)}))
              .ok());
      EXPECT_EQ(c.expected, f.Eval(row));
      EXPECT_EQ("NULL", f.Eval(MakeRow({})));
      f.expr()->Close(f.state());
      // The close function gave back the prepare function's state.
      EXPECT_TRUE(f.ErrorLog().empty()) << f.ErrorLog();
    }
    {
      // The same unit now comes from a slot, so it is not known at prepare time and has to be
      // interpreted for the row. The result must match the constant form.
      Fragment f(codegen);
      ASSERT_TRUE(f.Prepare(ExprBuilder::Call(c.fn, {f.Slot(TS), f.Slot(UNIT)})).ok());
      Row per_row = row;
      per_row[UNIT] = c.unit;
      EXPECT_EQ(c.expected, f.Eval(per_row));
      EXPECT_TRUE(f.state()->CheckQueryState().ok());
    }
  }
}

TEST_P(UdfBuiltinCallTest, InvalidUnitsFailTheQueryWithTheirMessage) {
  const bool codegen = GetParam();
  const std::pair<const char*, const char*> fns[] = {{"trunc", "Invalid Truncate Unit: "},
                                                     {"extract", "invalid extract field: "}};
  for (const auto& fn : fns) {
    SCOPED_TRACE(fn.first);
    {
      Fragment f(codegen);
      // A constant unit can be checked before any row, so the query fails at Prepare with the bare
      // message.
      Status status =
          f.Prepare(ExprBuilder::Call(fn.first, {f.Slot(TS), ExprBuilder::StringLiteral("eon")}));
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(std::string(fn.second) + "eon", status.GetErrorMsg());
    }
    {
      Fragment f(codegen);
      ASSERT_TRUE(f.Prepare(ExprBuilder::Call(fn.first, {f.Slot(TS), f.Slot(UNIT)})).ok());
      // A unit from a slot is found invalid only when the row is evaluated. The row gives NULL,
      // and the query state holds the message behind the "UDF ERROR: " prefix.
      EXPECT_EQ("NULL", f.Eval(MakeRow({{TS, "2014-05-17 13:45:21"}, {UNIT, "eon"}})));
      Status status = f.state()->CheckQueryState();
      ASSERT_FALSE(status.ok());
      EXPECT_NE(std::string::npos,
                status.GetErrorMsg().find(std::string("UDF ERROR: ") + fn.second + "eon"))
          << status.GetErrorMsg();
    }
  }
}

// The same calls reached from a plan: rows whose extracted year and
// truncated month agree with the table's own columns pass the filter.
TEST_P(UdfBuiltinCallTest, CalledFromAPlanConjunct) {
  PlanBuilder b;
  int t = b.AddTuple({ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_INT), ColumnType(TYPE_STRING)});
  TestTable table("t", {{"ts", ColumnType(TYPE_TIMESTAMP)}, {"year", ColumnType(TYPE_INT)},
                        {"unit", ColumnType(TYPE_STRING)}});
  // The first two rows agree with their year column. The third has 2001 against 2000, and the
  // fourth has a NULL timestamp, so its comparison is not true; both are filtered out.
  table.AddRow({std::string("2014-05-17 13:45:21"), std::string("2014"), std::string("month")});
  table.AddRow({std::string("1999-12-31 23:59:59"), std::string("1999"), std::string("year")});
  table.AddRow({std::string("2001-02-03 04:05:06"), std::string("2000"), std::string("day")});
  table.AddRow({std::nullopt, std::string("1"), std::string("day")});
  TExpr year = ExprBuilder::Call("extract", {b.SlotRef(t, 0), ExprBuilder::StringLiteral("year")});
  // The unit comes from the row's third column, so one conjunct truncates by month, year and day
  // in turn.
  TExpr truncated = ExprBuilder::Call("trunc", {b.SlotRef(t, 0), b.SlotRef(t, 2)});
  TExpr pred = ExprBuilder::Call("eq", {year, b.SlotRef(t, 1)});
  // Truncation by the row's own unit keeps the year.
  TExpr truncated_year =
      ExprBuilder::Call("extract", {truncated, ExprBuilder::StringLiteral("year")});
  PlanNodeSpec root = PlanBuilder::Source(1, t).Conjunct(pred).Conjunct(
      ExprBuilder::Call("eq", {truncated_year, b.SlotRef(t, 1)}));
  PlanRunner runner;
  runner.query_options()->__set_disable_codegen(!GetParam());
  // The id 1 ties this table to the Source(1, t) node of the plan, and the table's columns must
  // have the types of tuple t in the same order.
  runner.AddSource(1, &table);
  std::vector<std::string> rows;
  Status status = runner.Run(PlanBuilder::Flatten(root), b.descriptor_table(), &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("2014-05-17 13:45:21|2014|month", rows[0]);
  EXPECT_EQ("1999-12-31 23:59:59|1999|year", rows[1]);
}

// Bool() supplies false and true, which become the suffixes Off and On.
INSTANTIATE_TEST_SUITE_P(Codegen, UdfBuiltinCallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
}  // namespace orvex
