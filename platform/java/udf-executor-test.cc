// Copyright (c) the Orvex developers.
//
// The Java UDF executor stand-in driven the way the Hive UDF call drives
// it: constructed from serialised parameters holding the addresses of
// native buffers, then evaluate() per row.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/Frontend_types.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Checks the Java executor across the JNI boundary, with native memory as the only channel for
// rows. The helper class serialises a description of the function together with the addresses of
// its own buffers, and constructs the Java object from those bytes. For a row, a test fills
// argument slots, triggers a no-argument Java call and reads the result slot or its null flag.
// Construction failures end up in a status, which has to be checked before slots are set or rows
// evaluated.
TColumnType Type(TPrimitiveType::type t) {
  TColumnType type;
  type.__set_type(t);
  return type;
}

// One executor with its buffers: 16 bytes a slot, at offsets 0, 16, ...
class Executor {
 public:
  // Java keeps the raw addresses taken here, so neither vector may be resized and the object may
  // not move afterwards. The extra element keeps both vectors non-empty even for a function
  // without arguments.
  Executor(const std::string& class_name, const std::vector<TPrimitiveType::type>& args,
           TPrimitiveType::type ret, const std::string& jar = ORVEX_TEST_UDF_JAR)
    : inputs_(16 * args.size() + 1), nulls_(args.size() + 1) {
    env_ = getJNIEnv();
    THiveUdfExecutorCtorParams params;
    params.fn.name.__set_function_name("f");
    params.fn.__set_binary_type(TFunctionBinaryType::HIVE);
    for (size_t i = 0; i < args.size(); ++i) {
      params.fn.arg_types.push_back(Type(args[i]));
      params.input_byte_offsets.push_back(16 * i);
    }
    params.fn.__set_ret_type(Type(ret));
    params.fn.__set_hdfs_location("/udfs/test.jar");
    params.fn.scalar_fn.__set_symbol(class_name);
    // Writing through the nested scalar_fn member does not mark it as set in its parent, and
    // Thrift leaves an unset optional field out of the serialised bytes.
    params.fn.__isset.scalar_fn = true;
    params.local_location = jar;
    params.input_buffer_ptr = reinterpret_cast<int64_t>(inputs_.data());
    params.input_nulls_ptr = reinterpret_cast<int64_t>(nulls_.data());
    params.output_buffer_ptr = reinterpret_cast<int64_t>(output_);
    params.output_null_ptr = reinterpret_cast<int64_t>(&output_null_);

    // Local references made below end with this frame, so whatever later calls need is turned into
    // a global reference before returning.
    JniLocalFrame frame;
    status_ = frame.push(env_);
    if (!status_.ok()) return;
    cl_ = env_->FindClass("com/halvane/orvex/hive/executor/UdfExecutor");
    // A failed class lookup leaves a Java exception pending, and looking up methods is not allowed
    // in that state.
    status_ = JniUtil::GetJniExceptionMsg(env_);
    if (!status_.ok()) return;
    jmethodID ctor = env_->GetMethodID(cl_, "<init>", "([B)V");
    evaluate_id_ = env_->GetMethodID(cl_, "evaluate", "()V");
    close_id_ = env_->GetMethodID(cl_, "close", "()V");
    jbyteArray bytes;
    // The bytes carry the buffers' addresses, not their contents, which is why values set after
    // construction still reach Java.
    status_ = SerializeThriftMsg(env_, &params, &bytes);
    if (!status_.ok()) return;
    jobject executor = env_->NewObject(cl_, ctor, bytes);
    status_ = JniUtil::GetJniExceptionMsg(env_);
    if (!status_.ok()) return;
    // Assigned only once everything before has succeeded. A null executor_ therefore tells the
    // destructor that there is nothing to close or release.
    executor_ = env_->NewGlobalRef(executor);
    // The method IDs stay valid only while the class is loaded, and this reference keeps it
    // loaded.
    cl_ = static_cast<jclass>(env_->NewGlobalRef(cl_));
  }

  ~Executor() {
    if (executor_ == nullptr) return;
    // Close has to come before the references go. An exception it throws fails the running test.
    env_->CallVoidMethod(executor_, close_id_);
    EXPECT_TRUE(JniUtil::GetJniExceptionMsg(env_).ok());
    env_->DeleteGlobalRef(executor_);
    env_->DeleteGlobalRef(cl_);
  }

  const Status& status() const { return status_; }

  // Argument i: null, or 'size' bytes of 'value'.
  void Set(int i, const void* value, int size) {
    // A null value changes only the flag; the slot keeps its earlier bytes. Otherwise size may be
    // at most 16, or the copy would run into the next argument's slot.
    nulls_[i] = value == nullptr;
    if (value != nullptr) memcpy(&inputs_[16 * i], value, size);
  }

  // Runs the function: OK with the result (null for NULL), or the error.
  Status Evaluate(const uint8_t** result) {
    env_->CallVoidMethod(executor_, evaluate_id_);
    // The exception is checked before the output is looked at, so on failure *result keeps its
    // previous value. On success it points into output_, which the next call reuses.
    RETURN_IF_ERROR(JniUtil::GetJniExceptionMsg(env_));
    *result = output_null_ ? nullptr : output_;
    return Status::OK;
  }

 private:
  JNIEnv* env_;
  Status status_;
  jclass cl_ = nullptr;
  jobject executor_ = nullptr;
  jmethodID evaluate_id_ = nullptr;
  jmethodID close_id_ = nullptr;
  std::vector<uint8_t> inputs_;
  std::vector<uint8_t> nulls_;
  alignas(8) uint8_t output_[16] = {};
  // Starts non-zero, so a call that never wrote the flag would read as NULL rather than as a zero
  // value.
  uint8_t output_null_ = 2;
};

// The layout of a STRING slot and of a TIMESTAMP slot.
struct StringSlot {
  const char* ptr;
  int32_t len;
};
// The fields take 12 bytes, but alignment pads the struct to 16. Comparisons use 12 so that
// padding does not count.
struct TimestampSlot {
  int64_t nanos_of_day;
  uint32_t day_number;
};

class UdfExecutorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(JniUtil::Init().ok()); }
};

TEST_F(UdfExecutorTest, EchoesEveryTypeInItsSlotForm) {
  bool b = true;
  int8_t i8 = -7;
  int16_t i16 = -30000;
  int32_t i32 = 123456789;
  int64_t i64 = -1234567890123456789;
  float f = 2.5f;
  double d = -1e300;
  // 2014-03-04 05:06:07.123456789
  TimestampSlot ts{(5 * 3600 + 6 * 60 + 7) * 1000000000LL + 123456789, 2456721};
  struct Case {
    TPrimitiveType::type type;
    const void* value;
    int size;
  };
  const std::vector<Case> cases = {
      {TPrimitiveType::BOOLEAN, &b, 1},     {TPrimitiveType::TINYINT, &i8, 1},
      {TPrimitiveType::SMALLINT, &i16, 2},  {TPrimitiveType::INT, &i32, 4},
      {TPrimitiveType::BIGINT, &i64, 8},    {TPrimitiveType::FLOAT, &f, 4},
      {TPrimitiveType::DOUBLE, &d, 8},      {TPrimitiveType::TIMESTAMP, &ts, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Executor executor("com.halvane.orvex.test.udf.Echo", {c.type}, c.type);
    ASSERT_TRUE(executor.status().ok()) << executor.status().GetErrorMsg();
    const uint8_t* result = nullptr;
    executor.Set(0, c.value, c.size);
    ASSERT_TRUE(executor.Evaluate(&result).ok());
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(0, memcmp(result, c.value, c.size));
    // The previous value's bytes are still in the slot, so a NULL result has to come from the
    // flag.
    executor.Set(0, nullptr, 0);
    ASSERT_TRUE(executor.Evaluate(&result).ok());
    EXPECT_EQ(nullptr, result);
  }
}

TEST_F(UdfExecutorTest, StringsAreReadInPlaceAndResultsStayUntilTheNextCall) {
  Executor executor("com.halvane.orvex.test.udf.Repeat",
                    {TPrimitiveType::STRING, TPrimitiveType::INT}, TPrimitiveType::STRING);
  ASSERT_TRUE(executor.status().ok()) << executor.status().GetErrorMsg();
  // Not NUL-terminated, multi-byte UTF-8: only 'len' bytes count.
  const char text[] = "\xc3\xa9zXXXX";
  StringSlot arg{text, 3};
  // Only the pointer and length are copied into the slot, so text must outlive the calls that read
  // it.
  executor.Set(0, &arg, sizeof(arg));
  int32_t times = 3;
  executor.Set(1, &times, 4);
  const uint8_t* result = nullptr;
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  ASSERT_NE(nullptr, result);
  StringSlot first;
  memcpy(&first, result, sizeof(first));
  // Three copies of the 3-byte input give 9 bytes; an X in the result would mean the length was
  // ignored.
  EXPECT_EQ("\xc3\xa9z\xc3\xa9z\xc3\xa9z", std::string(first.ptr, first.len));
  // A longer result moves to larger memory; the value read is whole.
  times = 5000;
  // Argument 0 keeps its slot contents between calls, so only the count is set again.
  executor.Set(1, &times, 4);
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  StringSlot second;
  memcpy(&second, result, sizeof(second));
  // Stops the test on a wrong length, since the next check reads the last copy at offset 3 * 4999
  // = 14997 of 15000 bytes.
  ASSERT_EQ(3 * 5000, second.len);
  EXPECT_EQ(std::string(second.ptr + 3 * 4999, 3), "\xc3\xa9z");
  // An empty result is not NULL.
  times = 0;
  executor.Set(1, &times, 4);
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  ASSERT_NE(nullptr, result);
  memcpy(&second, result, sizeof(second));
  EXPECT_EQ(0, second.len);
}

TEST_F(UdfExecutorTest, NullToAPrimitiveParameterIsNullWithoutACall) {
  Executor executor("com.halvane.orvex.test.udf.Half", {TPrimitiveType::DOUBLE},
                    TPrimitiveType::DOUBLE);
  ASSERT_TRUE(executor.status().ok()) << executor.status().GetErrorMsg();
  const uint8_t* result = nullptr;
  double x = 5;
  executor.Set(0, &x, 8);
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  ASSERT_NE(nullptr, result);
  double half;
  memcpy(&half, result, 8);
  EXPECT_EQ(2.5, half);
  // The row before returned 2.5 and left the output flag clear, so this row passes only if the
  // flag is written again.
  executor.Set(0, nullptr, 0);
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  EXPECT_EQ(nullptr, result);
}

TEST_F(UdfExecutorTest, ConstructionFailuresSayWhy) {
  using T = TPrimitiveType;
  struct Case {
    std::string class_name;
    std::vector<T::type> args;
    T::type ret;
    std::string jar;
    // Matched as a substring, so the full message may hold more text around it.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"com.halvane.orvex.test.udf.FailingConstructor", {T::INT}, T::INT, ORVEX_TEST_UDF_JAR,
       "this UDF refuses to start"},
      {"com.halvane.orvex.test.udf.NoSuchClass", {T::INT}, T::INT, ORVEX_TEST_UDF_JAR,
       "Unable to load UDF class com.halvane.orvex.test.udf.NoSuchClass"},
      {"com.halvane.orvex.test.udf.AddOne", {T::INT}, T::INT, "/no/such/file.jar",
       "Unable to load UDF class com.halvane.orvex.test.udf.AddOne"},
      {"com.halvane.orvex.test.udf.AddOne", {T::STRING}, T::INT, ORVEX_TEST_UDF_JAR,
       "No evaluate method of com.halvane.orvex.test.udf.AddOne takes (STRING) and returns INT"},
      {"com.halvane.orvex.test.udf.AddOne", {T::INT, T::INT}, T::INT, ORVEX_TEST_UDF_JAR,
       "it has no evaluate method with 2 arguments"},
      {"com.halvane.orvex.test.udf.AddOne", {T::DECIMAL}, T::INT, ORVEX_TEST_UDF_JAR,
       "Hive UDFs cannot take or return DECIMAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    Executor executor(c.class_name, c.args, c.ret, c.jar);
    ASSERT_FALSE(executor.status().ok());
    EXPECT_NE(std::string::npos, executor.status().GetErrorMsg().find(c.error))
        << executor.status().GetErrorMsg();
  }
}

TEST_F(UdfExecutorTest, AnExceptionOfTheFunctionCarriesItsText) {
  Executor executor("com.halvane.orvex.test.udf.FailOnNegative", {TPrimitiveType::INT},
                    TPrimitiveType::INT);
  ASSERT_TRUE(executor.status().ok()) << executor.status().GetErrorMsg();
  const uint8_t* result = nullptr;
  int32_t x = -4;
  executor.Set(0, &x, 4);
  // The Java exception comes back as a status and the executor stays usable, which the second row
  // relies on.
  Status status = executor.Evaluate(&result);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos,
            status.GetErrorMsg().find("java.lang.IllegalArgumentException: negative input -4"))
      << status.GetErrorMsg();
  // The next row is unaffected.
  x = 4;
  executor.Set(0, &x, 4);
  ASSERT_TRUE(executor.Evaluate(&result).ok());
  ASSERT_NE(nullptr, result);
  // output_ is aligned to 8 bytes, so the INT can be read in place.
  EXPECT_EQ(4, *reinterpret_cast<const int32_t*>(result));
}

}  // namespace
}  // namespace orvex
