// Copyright (c) the Orvex developers.
//
// Hive UDF calls against the Java UDF executor stand-in and the classes of
// the test jar (platform/java/test-udf), copied into a fake HDFS.

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/object-pool.h"
#include "exprs/hive-udf-call.h"
#include "generated/Exprs_types.h"
#include "platform/hdfs/hdfs-fault.h"
#include "platform/hdfs/hdfs.h"
#include "platform/java/jvm-test-env.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Runs Hive UDF calls from thrift node to result. A helper builds a node naming a class of the
// test jar, turns it into a HiveUdfCall through Expr::CreateExpr and adds Feed children; the test
// then prepares the call, points the feeds at its own variables and calls GetValue once per row.
// The suite shares one fake HDFS holding the jar, while each test has its own ExecEnv, object pool
// and runtime states. Children must be added before Prepare, and nodes must die before their
// states. Failures are observed through the returned status, the state's error log and
// CheckQueryState.
constexpr const char* kJar = "/udfs/orvex-test-udfs.jar";
constexpr const char* kUdfPackage = "com.halvane.orvex.test.udf.";

// The column type of 'type', with a length or precision where it needs one.
ColumnType Type(PrimitiveType type) {
  if (type == TYPE_DECIMAL) return ColumnType::CreateDecimalType(10, 2);
  if (type == TYPE_CHAR) return ColumnType::CreateCharType(5);
  return ColumnType(type);
}

// Built on Type(), so the types in the thrift node and those of the Feed children carry the same
// length, precision and scale.
TColumnType ThriftType(PrimitiveType type) { return Type(type).ToThrift(); }

// A child whose value the test sets before each row (null: NULL).
class Feed : public Expr {
 public:
  explicit Feed(const ColumnType& type) : Expr(type) {}
  Status Prepare(RuntimeState*, const RowDescriptor&) override {
    // The lambda captures nothing and finds its Feed through the Expr it is given, so a value set
    // after Prepare is seen by the next evaluation.
    compute_fn_ = [](Expr* e, TupleRow*) { return static_cast<Feed*>(e)->value_; };
    return Status::OK;
  }
  // Borrowed, not owned: the variable it points to must outlive the GetValue calls that read it.
  void* value_ = nullptr;
};

class HiveUdfCallTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
    hdfs_ = new FakeHdfsLibraries();
    hdfs_->Place(kJar, ORVEX_TEST_UDF_JAR);
    ASSERT_TRUE(hdfs_->Init().ok());
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  void SetUp() override { env_ = ExecEnv::CreateForTests(); }

  void TearDown() override {
    // A test that stops at a failed ASSERT while the fault is on would otherwise leave it on for
    // the tests after it. It is cleared before the pool goes, because that is when the executors
    // are closed.
    orvexHdfsSetJniEnvFault(0);
    // Destroys the nodes (closing their executors) before their state.
    pool_.reset();
    states_.clear();
  }

  RuntimeState* MakeState(bool abort_on_error = false, int max_errors = 100) {
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    ctx.query_ctx.request.query_options.__set_abort_on_error(abort_on_error);
    ctx.query_ctx.request.query_options.__set_max_errors(max_errors);
    // states_ owns the state until TearDown and the caller gets a plain pointer, so one test can
    // make several states and keep using all of them.
    states_.emplace_back(new RuntimeState(ctx, "", env_.get()));
    EXPECT_TRUE(states_.back()->init_status().ok());
    EXPECT_TRUE(states_.back()->InitMemTrackers(states_.back()->query_id(), nullptr, -1).ok());
    return states_.back().get();
  }

  // A call of class 'name' of the test jar over one Feed child per
  // argument type, built through the node factory.
  HiveUdfCall* MakeCall(const std::string& name, const std::vector<PrimitiveType>& args,
                        PrimitiveType ret, std::vector<Feed*>* feeds = nullptr) {
    TExprNode node;
    node.__set_node_type(TExprNodeType::FUNCTION_CALL);
    node.__set_type(ThriftType(ret));
    // This only announces the number of children. The Feed nodes themselves are added at the end,
    // one for each entry of args, so the two agree.
    node.__set_num_children(args.size());
    TFunction fn;
    fn.name.__set_function_name("f");
    // The HIVE binary type is what should make the factory choose HiveUdfCall for a FUNCTION_CALL
    // node; the dynamic_cast below checks that it did.
    fn.__set_binary_type(TFunctionBinaryType::HIVE);
    for (PrimitiveType t : args) fn.arg_types.push_back(ThriftType(t));
    fn.__set_ret_type(ThriftType(ret));
    fn.__set_hdfs_location(kJar);
    TScalarFunction scalar;
    scalar.__set_symbol(kUdfPackage + name);
    fn.__set_scalar_fn(scalar);
    node.__set_fn(fn);
    Expr* expr = nullptr;
    Status status = Expr::CreateExpr(pool_.get(), node, &expr);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    HiveUdfCall* call = dynamic_cast<HiveUdfCall*>(expr);
    EXPECT_NE(nullptr, call);
    for (PrimitiveType t : args) {
      // The pool owns the feeds. They are appended to the caller's vector without clearing it, so
      // a vector passed to several calls holds their feeds in call order and back() is the newest
      // one.
      Feed* feed = pool_->Add(new Feed(Type(t)));
      call->AddChild(feed);
      if (feeds != nullptr) feeds->push_back(feed);
    }
    return call;
  }

  Status Prepare(Expr* call, RuntimeState* state) {
    return Expr::Prepare(call, state, row_desc_, /*disable_codegen=*/true);
  }

  // Static because SetUpTestSuite runs without a fixture object, and because the tests share a
  // single instance.
  static FakeHdfsLibraries* hdfs_;
  // Declared before states_ and pool_ and so destroyed after them: the states are built with a
  // plain pointer to this environment.
  std::unique_ptr<ExecEnv> env_;
  std::vector<std::unique_ptr<RuntimeState>> states_;
  std::unique_ptr<ObjectPool> pool_{new ObjectPool()};
  RowDescriptor row_desc_;
};

FakeHdfsLibraries* HiveUdfCallTest::hdfs_ = nullptr;

TEST_F(HiveUdfCallTest, InputOffsetsFollowTheSlotSizesRoundedToEight) {
  struct Case {
    std::string udf;
    std::vector<PrimitiveType> args;
    PrimitiveType ret;
    std::vector<int32_t> offsets;
    int buffer_size;
  };
  // In the first case the INT takes 4 bytes, rounded up to 8, so the STRING starts at 8. Its
  // 16-byte slot puts the BOOLEAN at 24, and that single byte rounds up to 8 again, giving a
  // buffer of 32. A call without arguments has no offsets and a buffer size of 0.
  const std::vector<Case> cases = {
      {"Describe", {TYPE_INT, TYPE_STRING, TYPE_BOOLEAN}, TYPE_STRING, {0, 8, 24}, 32},
      {"Half", {TYPE_DOUBLE}, TYPE_DOUBLE, {0}, 8},
      {"Describe", {}, TYPE_STRING, {}, 0},
      {"Describe", {TYPE_BIGINT, TYPE_DOUBLE}, TYPE_STRING, {0, 8}, 16},
  };
  RuntimeState* state = MakeState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udf);
    HiveUdfCall* call = MakeCall(c.udf, c.args, c.ret);
    Status status = Prepare(call, state);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.offsets, call->input_byte_offsets());
    EXPECT_EQ(c.buffer_size, call->input_buffer_size());
  }
}

TEST_F(HiveUdfCallTest, ArgumentsReachTheFunctionAndNullsAsNull) {
  RuntimeState* state = MakeState();
  std::vector<Feed*> feeds;
  HiveUdfCall* call =
      MakeCall("Describe", {TYPE_INT, TYPE_STRING, TYPE_BOOLEAN}, TYPE_STRING, &feeds);
  Status status = Prepare(call, state);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  int32_t i = 42;
  // The accented letter takes two bytes in UTF-8, so these five characters have a length of 6. The
  // text has to survive the way into a Java string and back with its length counted in bytes.
  std::string text = "h\xc3\xa9llo";
  StringValue s(&text[0], text.size());
  bool b = false;
  struct Row {
    void* i;
    void* s;
    void* b;
    const char* expected;
  };
  // A NULL argument leaves the previous row's bytes in place: only its null
  // byte says it is NULL.
  const std::vector<Row> rows = {
      {&i, &s, &b, "42|h\xc3\xa9llo|false"},
      {nullptr, &s, &b, "null|h\xc3\xa9llo|false"},
      {&i, nullptr, nullptr, "42|null|null"},
      {nullptr, nullptr, nullptr, "null|null|null"},
  };
  for (const Row& row : rows) {
    feeds[0]->value_ = row.i;
    feeds[1]->value_ = row.s;
    feeds[2]->value_ = row.b;
    void* result = call->GetValue(nullptr);
    // NULL arguments do not make the result NULL here: the function still runs and writes the word
    // null for each of them, so a null pointer would mean that the call failed.
    ASSERT_NE(nullptr, result);
    const StringValue* sv = static_cast<const StringValue*>(result);
    EXPECT_EQ(row.expected, std::string(sv->ptr, sv->len));
  }
  EXPECT_TRUE(state->ErrorLogIsEmpty());
  EXPECT_TRUE(state->CheckQueryState().ok());
}

TEST_F(HiveUdfCallTest, AnExceptionOnOneRowIsNullAndOneLogLine) {
  for (bool abort_on_error : {false, true}) {
    SCOPED_TRACE(abort_on_error);
    RuntimeState* state = MakeState(abort_on_error);
    std::vector<Feed*> feeds;
    HiveUdfCall* call = MakeCall("FailOnNegative", {TYPE_INT}, TYPE_INT, &feeds);
    Status status = Prepare(call, state);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // The failing row sits between two good ones, to show that an exception neither disturbs the
    // result before it nor stops the row after it.
    std::vector<int32_t> inputs = {1, -2, 3};
    std::vector<std::string> results;
    for (int32_t& x : inputs) {
      feeds[0]->value_ = &x;
      void* result = call->GetValue(nullptr);
      results.push_back(result == nullptr ? "NULL"
                                          : std::to_string(*static_cast<int32_t*>(result)));
    }
    // The same results are expected for both settings: abort_on_error changes the state's status,
    // but GetValue goes on evaluating when it is called again.
    EXPECT_EQ((std::vector<std::string>{"1", "NULL", "3"}), results);
    const std::string line = std::string("Hive UDF path=") + kJar + " class=" + kUdfPackage +
        "FailOnNegative failed due to: ";
    std::string log = state->ErrorLog();
    // Position 0 means that the log begins with this line, so nothing was logged before it.
    EXPECT_EQ(0, log.find(line)) << log;
    EXPECT_NE(std::string::npos, log.find("negative input -2")) << log;
    // The search starts at 1 to skip the match at the very beginning; another hit would be a
    // second line for the one failing row.
    EXPECT_EQ(std::string::npos, log.find("Hive UDF path=", 1)) << log;
    if (abort_on_error) {
      ASSERT_FALSE(state->CheckQueryState().ok());
      // With abort_on_error the query status carries the same message as the log, so the user
      // learns which jar and class failed.
      EXPECT_EQ(0, state->CheckQueryState().GetErrorMsg().find(line));
    } else {
      EXPECT_TRUE(state->CheckQueryState().ok());
    }
  }
}

TEST_F(HiveUdfCallTest, ErrorLogStopsAtMaxErrors) {
  RuntimeState* state = MakeState(false, 2);
  std::vector<Feed*> feeds;
  HiveUdfCall* call = MakeCall("FailOnNegative", {TYPE_INT}, TYPE_INT, &feeds);
  ASSERT_TRUE(Prepare(call, state).ok());
  int32_t x = -1;
  feeds[0]->value_ = &x;
  // Five rows fail, but the state was made with max_errors 2. Each row must still give NULL after
  // the log has stopped taking lines.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nullptr, call->GetValue(nullptr));
  std::string log = state->ErrorLog();
  int lines = 0;
  // Counts the lines by their common prefix. Searching on from pos + 1 steps past the match just
  // counted, so the loop moves forward and ends.
  for (size_t pos = log.find("Hive UDF path="); pos != std::string::npos;
       pos = log.find("Hive UDF path=", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(2, lines) << log;
}

TEST_F(HiveUdfCallTest, PrepareFailuresSayWhy) {
  struct Case {
    std::string udf;
    std::vector<PrimitiveType> args;
    PrimitiveType ret;
    std::string error;
  };
  // The cases fail at different stages: the constructor throws, the class cannot be found, the
  // class has no evaluate method for the argument types, or the argument or return type is refused
  // before Java is involved. Each expects only a part of the message, so the text around it may
  // change.
  const std::vector<Case> cases = {
      // The class's constructor throws: its text comes back.
      {"FailingConstructor", {TYPE_INT}, TYPE_INT, "this UDF refuses to start"},
      {"NoSuchClass", {TYPE_INT}, TYPE_INT, "Unable to load UDF class"},
      {"AddOne", {TYPE_STRING}, TYPE_INT, "No evaluate method of"},
      // Types without a path through the buffers are refused natively.
      {"AddOne", {TYPE_DECIMAL}, TYPE_INT, "cannot take an argument of type DECIMAL"},
      {"AddOne", {TYPE_INT}, TYPE_CHAR, "cannot return type CHAR"},
  };
  // One state serves all the cases, so a failed Prepare must not spoil it for the calls that
  // follow.
  RuntimeState* state = MakeState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udf);
    HiveUdfCall* call = MakeCall(c.udf, c.args, c.ret);
    Status status = Prepare(call, state);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
  }
}

TEST_F(HiveUdfCallTest, AJarMissingFromHdfsFailsPrepare) {
  RuntimeState* state = MakeState();
  HiveUdfCall* call = MakeCall("AddOne", {TYPE_INT}, TYPE_INT);
  // Nothing else to change on the node: rebuild it with another location.
  TExprNode node;
  node.__set_node_type(TExprNodeType::FUNCTION_CALL);
  node.__set_type(ThriftType(TYPE_INT));
  node.__set_num_children(1);
  // Copying the function of a well-formed call leaves the jar's location as the only difference,
  // so the failure can be put down to that.
  TFunction fn = call->fn();
  fn.__set_hdfs_location("/udfs/missing.jar");
  node.__set_fn(fn);
  Expr* expr = nullptr;
  // Creating the node must succeed even though the jar does not exist: the location is first
  // looked up in Prepare, and the error is expected there.
  ASSERT_TRUE(Expr::CreateExpr(pool_.get(), node, &expr).ok());
  expr->AddChild(pool_->Add(new Feed(Type(TYPE_INT))));
  Status status = Prepare(expr, state);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("missing.jar")) << status.GetErrorMsg();
}

TEST_F(HiveUdfCallTest, WithoutJniEnvironment) {
  RuntimeState* state = MakeState();
  std::vector<Feed*> feeds;
  HiveUdfCall* call = MakeCall("AddOne", {TYPE_INT}, TYPE_INT, &feeds);
  // While this fault is set, getting a JNI environment fails, first during Prepare and later in
  // the middle of evaluation.
  orvexHdfsSetJniEnvFault(1);
  EXPECT_EQ("Failed to get/create JVM", Prepare(call, state).GetErrorMsg());
  orvexHdfsSetJniEnvFault(0);
  // A new node is built instead of preparing the failed one again. feeds now holds the children of
  // both calls, which is why back() is used below.
  call = MakeCall("AddOne", {TYPE_INT}, TYPE_INT, &feeds);
  ASSERT_TRUE(Prepare(call, state).ok());
  int32_t x = 1;
  feeds.back()->value_ = &x;
  // One good evaluation first, so the failure that follows can only come from the fault and not
  // from the way the call was set up.
  ASSERT_NE(nullptr, call->GetValue(nullptr));
  // The function was not run: not a NULL of the data but a failed query.
  orvexHdfsSetJniEnvFault(1);
  EXPECT_EQ(nullptr, call->GetValue(nullptr));
  // The query fails although this state has abort_on_error off, unlike an exception thrown by the
  // function, which then only reaches the log.
  EXPECT_EQ("Could not get JNIEnv.", state->CheckQueryState().GetErrorMsg());
  orvexHdfsSetJniEnvFault(0);
}

TEST_F(HiveUdfCallTest, DebugStringNamesJarAndClass) {
  // The call is never prepared: DebugString has to work from the thrift function alone.
  HiveUdfCall* call = MakeCall("AddOne", {TYPE_INT}, TYPE_INT);
  std::string text = call->DebugString();
  // The space after the class name is part of the expected prefix, so a longer name beginning with
  // AddOne would not match.
  EXPECT_EQ(0, text.find(std::string("HiveUdfCall(hdfs_location=") + kJar + " classname=" +
                         kUdfPackage + "AddOne "))
      << text;
  EXPECT_EQ(')', text.back());
}

TEST_F(HiveUdfCallTest, ManyRowsKeepMemoryAndLocalReferencesFlat) {
  // max_errors 1 keeps the native error log from growing over 110000 failing rows, and
  // abort_on_error stays off so that the status is still OK at the end.
  RuntimeState* state = MakeState(false, 1);
  std::vector<Feed*> feeds;
  HiveUdfCall* repeat = MakeCall("Repeat", {TYPE_STRING, TYPE_INT}, TYPE_STRING, &feeds);
  // Both calls append to the same vector: feeds[0] and feeds[1] belong to repeat, feeds[2] to
  // failing.
  HiveUdfCall* failing = MakeCall("FailOnNegative", {TYPE_INT}, TYPE_INT, &feeds);
  ASSERT_TRUE(Prepare(repeat, state).ok());
  ASSERT_TRUE(Prepare(failing, state).ok());
  std::string text = "ab";
  StringValue s(&text[0], text.size());
  feeds[0]->value_ = &s;
  int32_t times = 0;
  feeds[1]->value_ = &times;
  int32_t negative = -1;
  feeds[2]->value_ = &negative;
  // Every local reference a row left behind would stay in this frame: the
  // checked JVM reports a frame that outgrows its capacity, and what the
  // references hold (an exception per row, with its stack) stays on the
  // Java heap.
  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  ASSERT_TRUE(frame.push(env, 16).ok());
  auto run = [&](int rows) {
    for (int i = 0; i < rows; ++i) {
      // feeds[1] already points at times, so assigning it is enough to change the argument. It
      // cycles through 0 to 63, giving results of 0 to 126 bytes; 0 must give an empty string and
      // not NULL.
      times = i % 64;
      void* result = repeat->GetValue(nullptr);
      ASSERT_NE(nullptr, result);
      ASSERT_EQ(2 * times, static_cast<StringValue*>(result)->len);
      // Each round also takes the exception path, where a throwable has to be fetched, logged and
      // released.
      ASSERT_EQ(nullptr, failing->GetValue(nullptr));
    }
  };
  // A warm-up, so that what Java loads or caches on the first calls is already part of the
  // baseline.
  run(10000);
  int64_t before = JavaHeapUsedAfterGc(env);
  ASSERT_GE(before, 0);
  run(100000);
  int64_t growth = JavaHeapUsedAfterGc(env) - before;
  // 4 << 20 is 4 MiB, about 42 bytes for each of the 100000 rows. That leaves room for noise, but
  // an exception with its stack kept for every row would go far beyond it.
  EXPECT_LT(growth, 4 << 20) << "the Java heap grew by " << growth << " bytes";
  EXPECT_TRUE(state->CheckQueryState().ok());
}

}  // namespace
}  // namespace orvex
