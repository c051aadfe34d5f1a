// Copyright (c) the Orvex developers.
//
// The planner's and catalog's messages through another runtime: C++ writes
// them, the Java bindings generated from the same definitions read and
// write them again inside the JVM (as the planner and catalog stand-ins
// will), and C++ reads the answer. Java keeps maps and sets in hash order,
// so answers are compared after decoding: the C++ writer orders them.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "generated/CatalogInternalService_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/JniCatalog_types.h"
#include "platform/hdfs/jni-helper.h"
#include "platform/java/jvm-test-env.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-wire-inspector.h"
#include "util/ddl-type-names.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Evaluates the expression once, then fails the test with the status text when it is not ok.
// ASSERT_TRUE returns from the enclosing function, so the macro works only where the function
// returns void, and inside a helper it ends the helper, not the test. The do/while makes it one
// statement, so it can be the whole body of an unbraced loop.
#define ASSERT_OK(expr)                          \
  do {                                           \
    Status _s = (expr);                          \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();    \
  } while (false)

// JNI names classes with slashes, not dots. The Java class must offer a constructor without
// arguments and the five echo methods that SetUpTestSuite looks up by name and signature.
constexpr const char* kEchoClass = "com/halvane/orvex/test/CatalogMessageEcho";

// The test JVM, with the heap a message of over 100 MiB needs read and
// written again.
testing::Environment* const jvm =
    testing::AddGlobalTestEnvironment(new TestJvmEnvironment("1g"));

// Holds one Java object and its method ids for the whole suite. SetUpTestSuite fills the static
// handles before the first test; the tests then send a C++ message through one of the methods,
// either by ExpectEchoed, where the answer must equal what was sent, or by a direct call where a
// changed answer or a failure is expected.
class CatalogMessagesJniTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Being a function-local static, the status is computed once per process. If gtest repeats the
    // suite, set-up runs again but sees the stored result instead of initialising a second time.
    static const Status init = JniUtil::Init();
    ASSERT_OK(init);
    // A JNIEnv belongs to the thread that obtained it, so it stays a local here and is not kept
    // beside the other handles.
    JNIEnv* env = getJNIEnv();
    ASSERT_NE(nullptr, env);
    jclass cl;
    ASSERT_OK(JniUtil::GetGlobalClassRef(env, kEchoClass, &cl));
    // JNI looks up constructors under the name <init> and treats them as returning void, hence
    // "()V" for the one without parameters. A failed lookup gives null.
    jmethodID ctor = env->GetMethodID(cl, "<init>", "()V");
    ASSERT_NE(nullptr, ctor);
    jobject local = env->NewObject(cl, ctor);
    // A constructor that throws leaves its exception pending, and most JNI calls are not allowed
    // in that state, so this check has to come before the next one.
    ASSERT_FALSE(env->ExceptionCheck());
    // The object returned by NewObject is a local reference, tied to this thread and frame. The
    // global one must exist before the local is deleted, or nothing would keep the object alive
    // for the later tests.
    ASSERT_OK(JniUtil::LocalToGlobalRef(env, local, &echo_));
    env->DeleteLocalRef(local);
    // Each entry pairs a Java method name with the static that receives its id. The signature
    // "([B)[B" means a byte array in and a byte array out: messages cross the border serialized,
    // so one signature serves all message types. A method added here also needs its static
    // declared and defined.
    JniMethodDescriptor methods[] = {
        {"echoExecRequest", "([B)[B", &exec_request_},
        {"echoDdlExecRequest", "([B)[B", &ddl_request_},
        {"echoUpdateCatalogCacheRequest", "([B)[B", &cache_request_},
        {"echoGetAllCatalogObjectsResponse", "([B)[B", &all_objects_},
        {"echoWithDefaultLimit", "([B)[B", &default_limit_},
    };
    for (JniMethodDescriptor& m : methods) ASSERT_OK(JniUtil::LoadJniMethod(env, cl, &m));
  }

  // 'msg' to Java and back: the answer must be the message.
  template <class T>
  static void ExpectEchoed(jmethodID method, const T& msg) {
    // Compares twice: the bytes C++ writes for both messages, then the decoded members. Rewriting
    // the answer in C++ removes the effect of Java's hash order. EXPECT_TRUE on the comparison
    // means a mismatch does not print the messages, one of which is over 100 MiB. A failed call
    // returns only from this helper, so a caller's loop goes on to its next message.
    T back;
    ASSERT_OK(JniUtil::CallJniMethod(echo_, method, msg, &back));
    EXPECT_TRUE(WireBytes(msg) == WireBytes(back));
    EXPECT_TRUE(msg == back);
  }

  static jobject echo_;
  // Method ids stay valid while their class is loaded, and the live object in echo_ keeps it
  // loaded.
  static jmethodID exec_request_, ddl_request_, cache_request_, all_objects_, default_limit_;
};

jobject CatalogMessagesJniTest::echo_ = nullptr;
jmethodID CatalogMessagesJniTest::exec_request_ = nullptr;
jmethodID CatalogMessagesJniTest::ddl_request_ = nullptr;
jmethodID CatalogMessagesJniTest::cache_request_ = nullptr;
jmethodID CatalogMessagesJniTest::all_objects_ = nullptr;
jmethodID CatalogMessagesJniTest::default_limit_ = nullptr;

// A two-column partition, y=2024 and m="". The empty second value checks that an empty string
// comes back as a value and is not dropped. Several ALTER TABLE kinds share it.
std::vector<TPartitionKeyValue> Spec() {
  TPartitionKeyValue a, b;
  a.name = "y";
  a.value = "2024";
  b.name = "m";
  b.value = "";
  return {a, b};
}

// A DECIMAL(12,2) column. Precision, scale and comment go through the __set_ functions because
// those also mark the field as present; a plain assignment to an optional field would leave it off
// the wire. The functions below reuse columnType for argument types matching "DECIMAL(12,2)" in
// their signature texts.
TColumn Column(const std::string& name) {
  TColumn c;
  c.columnName = name;
  c.columnType.type = TPrimitiveType::DECIMAL;
  c.columnType.__set_precision(12);
  c.columnType.__set_scale(2);
  c.__set_comment("c");
  return c;
}

// The request of one kind with its parameter field filled.
TDdlExecRequest Ddl(TDdlType::type kind) {
  TDdlExecRequest r;
  r.ddl_type = kind;
  TTableName name;
  name.db_name = "db";
  name.table_name = "t";
  // There is no default label: a kind without a case would leave with ddl_type set and no
  // parameters. DdlRequestOfEveryKind counts the kinds, so a new enumeration value fails there and
  // points back to this switch.
  switch (kind) {
    // The parameters stay as constructed here; Alter builds on this request and fills them for
    // each alteration.
    case TDdlType::ALTER_TABLE: r.__set_alter_table_params(TAlterTableParams()); break;
    case TDdlType::ALTER_VIEW:
    case TDdlType::CREATE_VIEW: {
      TCreateOrAlterViewParams view;
      view.view_name = name;
      view.columns = {Column("a"), Column("b")};
      view.owner = "o";
      view.original_view_def = "select 1";
      view.expanded_view_def = "SELECT 1";
      // An explicit false is marked present and so is written, which differs from leaving the
      // field out. The echo must keep that difference.
      view.__set_if_not_exists(false);
      if (kind == TDdlType::ALTER_VIEW) r.__set_alter_view_params(view);
      else r.__set_create_view_params(view);
      break;
    }
    case TDdlType::CREATE_DATABASE:
      r.__set_create_db_params(TCreateDbParams());
      r.create_db_params.db = "db";
      r.create_db_params.__set_location("/w/db");
      break;
    case TDdlType::CREATE_TABLE:
    case TDdlType::CREATE_TABLE_AS_SELECT: {
      TCreateTableParams t;
      t.table_name = name;
      t.columns = {Column("a")};
      t.__set_partition_columns({Column("y"), Column("m")});
      t.file_format = THdfsFileFormat::PARQUET;
      // False for CREATE TABLE and true for CREATE TABLE AS SELECT, so the two kinds sharing this
      // case send both values of the flag.
      t.if_not_exists = kind == TDdlType::CREATE_TABLE_AS_SELECT;
      t.owner = "o";
      t.__set_row_format(TTableRowFormat());
      t.row_format.__set_field_terminator(",");
      // Several entries give Java's hash order a chance to differ from the sorted order of the C++
      // map. The serde property below adds an empty value.
      t.__set_table_properties({{"a", "1"}, {"b", "2"}, {"c", "3"}});
      t.__set_serde_properties({{"s", ""}});
      t.__set_cache_op(THdfsCachingOp());
      t.cache_op.__set_cache_pool_name("pool");
      r.__set_create_table_params(t);
      break;
    }
    case TDdlType::CREATE_TABLE_LIKE:
      r.__set_create_table_like_params(TCreateTableLikeParams());
      r.create_table_like_params.table_name = name;
      r.create_table_like_params.src_table_name = name;
      r.create_table_like_params.__set_file_format(THdfsFileFormat::AVRO);
      break;
    case TDdlType::CREATE_FUNCTION:
      r.__set_create_fn_params(TCreateFunctionParams());
      r.create_fn_params.fn.name.function_name = "f";
      r.create_fn_params.fn.arg_types = {Column("a").columnType};
      r.create_fn_params.fn.__set_signature("f(DECIMAL(12,2))");
      break;
    case TDdlType::COMPUTE_STATS:
      r.__set_compute_stats_params(TComputeStatsParams());
      r.compute_stats_params.table_name = name;
      r.compute_stats_params.tbl_stats_query = "SELECT COUNT(*) FROM db.t";
      r.compute_stats_params.__set_col_stats_query("SELECT NDV(a) FROM db.t");
      break;
    case TDdlType::DROP_DATABASE:
      r.__set_drop_db_params(TDropDbParams());
      r.drop_db_params.db = "db";
      r.drop_db_params.if_exists = true;
      break;
    case TDdlType::DROP_TABLE:
    case TDdlType::DROP_VIEW:
      r.__set_drop_table_or_view_params(TDropTableOrViewParams());
      r.drop_table_or_view_params.table_name = name;
      break;
    case TDdlType::DROP_FUNCTION:
      r.__set_drop_fn_params(TDropFunctionParams());
      r.drop_fn_params.fn_name.__set_db_name("db");
      r.drop_fn_params.fn_name.function_name = "f";
      // The second type is left as constructed, so it travels without precision or scale. The
      // signature below is fixed text and is not derived from these types.
      r.drop_fn_params.arg_types = {Column("a").columnType, TColumnType()};
      r.drop_fn_params.__set_signature("f(DECIMAL(12,2), INVALID_TYPE)");
      break;
    case TDdlType::CREATE_DATA_SOURCE:
      r.__set_create_data_source_params(TCreateDataSourceParams());
      r.create_data_source_params.data_source.name = "ds";
      r.create_data_source_params.data_source.class_name = "x.Y";
      r.create_data_source_params.__set_if_not_exists(true);
      break;
    case TDdlType::DROP_DATA_SOURCE:
      r.__set_drop_data_source_params(TDropDataSourceParams());
      r.drop_data_source_params.data_source = "ds";
      break;
  }
  return r;
}

// An ALTER TABLE of one kind with its parameter field filled.
TDdlExecRequest Alter(TAlterTableType::type kind) {
  TDdlExecRequest r = Ddl(TDdlType::ALTER_TABLE);
  // A reference into r, so the assignments below change the request that is returned. Ddl has
  // already marked alter_table_params as present.
  TAlterTableParams& a = r.alter_table_params;
  a.alter_type = kind;
  a.table_name.db_name = "db";
  a.table_name.table_name = "t";
  switch (kind) {
    case TAlterTableType::ADD_REPLACE_COLUMNS:
      a.__set_add_replace_cols_params(TAlterTableAddReplaceColsParams());
      a.add_replace_cols_params.columns = {Column("x"), Column("y")};
      a.add_replace_cols_params.replace_existing_cols = true;
      break;
    case TAlterTableType::ADD_PARTITION:
      a.__set_add_partition_params(TAlterTableAddPartitionParams());
      a.add_partition_params.partition_spec = Spec();
      a.add_partition_params.__set_location("/w/t/y=2024");
      a.add_partition_params.__set_cache_op(THdfsCachingOp());
      break;
    case TAlterTableType::CHANGE_COLUMN:
      a.__set_change_col_params(TAlterTableChangeColParams());
      a.change_col_params.col_name = "x";
      a.change_col_params.new_col_def = Column("z");
      break;
    case TAlterTableType::DROP_COLUMN:
      a.__set_drop_col_params(TAlterTableDropColParams());
      a.drop_col_params.col_name = "x";
      break;
    case TAlterTableType::DROP_PARTITION:
      a.__set_drop_partition_params(TAlterTableDropPartitionParams());
      a.drop_partition_params.partition_spec = Spec();
      break;
    case TAlterTableType::RENAME_TABLE:
    case TAlterTableType::RENAME_VIEW:
      a.__set_rename_params(TAlterTableOrViewRenameParams());
      a.rename_params.new_table_name.db_name = "db2";
      break;
    case TAlterTableType::SET_FILE_FORMAT:
      // The generated setter is __set_ plus the field name, and this field's own name begins with
      // set_, hence the doubled word.
      a.__set_set_file_format_params(TAlterTableSetFileFormatParams());
      a.set_file_format_params.file_format = THdfsFileFormat::SEQUENCE_FILE;
      a.set_file_format_params.__set_partition_spec(Spec());
      break;
    case TAlterTableType::SET_LOCATION:
      a.__set_set_location_params(TAlterTableSetLocationParams());
      a.set_location_params.location = "/elsewhere";
      break;
    case TAlterTableType::SET_TBL_PROPERTIES:
      a.__set_set_tbl_properties_params(TAlterTableSetTblPropertiesParams());
      a.set_tbl_properties_params.target = TTablePropertyType::SERDE_PROPERTY;
      // Covers an empty value under "k2" and an empty key with the value "e"; both must survive as
      // entries.
      a.set_tbl_properties_params.properties = {{"k1", "v"}, {"k2", ""}, {"", "e"}};
      break;
    case TAlterTableType::UPDATE_STATS: {
      a.__set_update_stats_params(TAlterTableUpdateStatsParams());
      TAlterTableUpdateStatsParams& s = a.update_stats_params;
      s.table_name = a.table_name;
      s.__set_table_stats(TTableStats());
      s.table_stats.num_rows = 30;
      // The two maps are filled below through operator[], which does not mark them as present.
      // Without these flags they would be left off the wire.
      s.__isset.partition_stats = s.__isset.column_stats = true;
      // The keys cover the empty list, a list that begins another, an empty element and a two-byte
      // UTF-8 character. Each row count is the length of its key, so {} gets 0 and {"a", "b"} gets
      // 2, which would show many values attached to the wrong key.
      for (const auto& key : std::vector<std::vector<std::string>>{
               {}, {"a"}, {"a", ""}, {"a", "b"}, {"b"}, {"\xc3\xa9"}}) {
        s.partition_stats[key].num_rows = static_cast<int64_t>(key.size());
      }
      s.column_stats["a"].avg_size = 0.25;
      s.column_stats["b"].num_nulls = -1;
      break;
    }
    case TAlterTableType::SET_CACHED:
      a.__set_set_cached_params(TAlterTableSetCachedParams());
      a.set_cached_params.cache_op.set_cached = true;
      break;
  }
  return r;
}

TEST_F(CatalogMessagesJniTest, ExecRequestWithAPlan) {
  TExecRequest request = FilledExecRequest();
  // Guards the test itself: without a plan and at least one fragment the echo could succeed while
  // exercising almost nothing.
  ASSERT_TRUE(request.__isset.query_exec_request);
  ASSERT_FALSE(request.query_exec_request.fragments.empty());
  ExpectEchoed(exec_request_, request);
}

TEST_F(CatalogMessagesJniTest, DdlRequestOfEveryKind) {
  int kinds = 0;
  for (const auto& entry : _TDdlType_VALUES_TO_NAMES) {
    SCOPED_TRACE(entry.second);
    ExpectEchoed(ddl_request_, Ddl(static_cast<TDdlType::type>(entry.first)));
    ++kinds;
  }
  // The loops run over the generated name tables, so they follow the definitions by themselves.
  // The fixed counts, 15 here and 12 below, make a new kind fail until someone gives it a case in
  // Ddl or Alter.
  EXPECT_EQ(15, kinds);
  int alterations = 0;
  for (const auto& entry : _TAlterTableType_VALUES_TO_NAMES) {
    SCOPED_TRACE(entry.second);
    ExpectEchoed(ddl_request_, Alter(static_cast<TAlterTableType::type>(entry.first)));
    ++alterations;
  }
  EXPECT_EQ(12, alterations);
}

// Java strings are text: bytes that are not UTF-8 come back as U+FFFD
// (EF BF BD), so names and values that cross the Java side must be UTF-8.
TEST_F(CatalogMessagesJniTest, StringsThatAreNotUtf8) {
  TDdlExecRequest request = Alter(TAlterTableType::ADD_PARTITION);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The three bytes sent come back as five, the bad byte having become three, so ExpectEchoed
  // cannot be used here.
  request.alter_table_params.add_partition_params.partition_spec[0].value = "a\xff" "b";
  TDdlExecRequest back;
  ASSERT_OK(JniUtil::CallJniMethod(echo_, ddl_request_, request, &back));
  EXPECT_EQ("a\xef\xbf\xbd" "b",
            back.alter_table_params.add_partition_params.partition_spec[0].value);
}

// C++ keeps an enumeration value without a name; the Java bindings turn it
// into no value: a required field then counts as missing, an optional one
// is dropped. A Java end must not be handed such values expecting them back.
TEST_F(CatalogMessagesJniTest, UnnamedEnumValuesInJava) {
  TDdlExecRequest unnamed = Alter(TAlterTableType::SET_CACHED);
  unnamed.ddl_type = static_cast<TDdlType::type>(20);
  TDdlExecRequest back;
  // The call as a whole must fail, and the error must name the field, which shows that ddl_type
  // was the one counted as missing rather than something else in the request.
  Status status = JniUtil::CallJniMethod(echo_, ddl_request_, unnamed, &back);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("ddl_type")) << status.GetErrorMsg();
  EXPECT_EQ("", PrintTDdlType(unnamed.ddl_type));

  TDdlExecRequest like = Ddl(TDdlType::CREATE_TABLE_LIKE);
  like.create_table_like_params.__set_file_format(static_cast<THdfsFileFormat::type>(9));
  // Here the call succeeds and only the optional field is gone. Reusing back does no harm to the
  // check: the earlier request carried no create_table_like_params, so no file_format could be
  // left from it.
  ASSERT_OK(JniUtil::CallJniMethod(echo_, ddl_request_, like, &back));
  EXPECT_FALSE(back.create_table_like_params.__isset.file_format);
}

TEST_F(CatalogMessagesJniTest, CatalogCacheUpdate) {
  TUpdateCatalogCacheRequest request;
  request.is_delta = true;
  request.catalog_service_id.hi = -1;
  request.catalog_service_id.lo = 42;
  TCatalogObject catalog;
  catalog.type = TCatalogObjectType::CATALOG;
  catalog.catalog_version = 9;
  catalog.__set_catalog(TCatalog());
  catalog.catalog.catalog_service_id = request.catalog_service_id;
  // Mixes object types in one list and repeats the same table, which a list must keep twice and in
  // order. The id's high half of -1 set above checks that negative 64-bit values cross unchanged.
  request.updated_objects = {catalog, FilledCatalogTable(), FilledCatalogTable()};
  TCatalogObject removed;
  removed.type = TCatalogObjectType::TABLE;
  removed.__set_table(TTable());
  removed.table.db_name = "db";
  removed.table.tbl_name = "gone";
  request.removed_objects = {removed};
  ExpectEchoed(cache_request_, request);
}

// Past the library's 100 MB default: read with the raised limit, refused
// without it with the library's own words.
TEST_F(CatalogMessagesJniTest, AnswerOverOneHundredMebibytes) {
  TGetAllCatalogObjectsResponse all;
  all.max_catalog_version = 1000;
  TCatalogObject table = FilledCatalogTable();
  // 1100 objects with 100 * 1024 bytes of text each make 112,640,000 bytes, above 100 MiB
  // (104,857,600) even before names and other fields are counted.
  const int kObjects = 1100;
  all.objects.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    // Version, name and fill letter change with each object, so objects exchanged or repeated on
    // the way would be noticed.
    table.catalog_version = i;
    table.table.tbl_name = "t" + std::to_string(i);
    table.table.__set_load_status(TStatus());
    table.table.load_status.error_msgs = {std::string(100 * 1024, static_cast<char>('a' + i % 26))};
    all.objects.push_back(table);
  }
  ThriftSerializer serializer(false);
  std::string bytes;
  ASSERT_OK(serializer.Serialize(all, &bytes));
  // Proves that the message really passes the limit; otherwise a later change to its size could
  // let the echo below succeed without testing anything.
  ASSERT_GT(bytes.size(), size_t{100} << 20);
  ExpectEchoed(all_objects_, all);

  TGetAllCatalogObjectsResponse refused;
  // The same message through the method without the raised limit, so the difference in outcome
  // comes from the limit and not from the content.
  Status status = JniUtil::CallJniMethod(echo_, default_limit_, all, &refused);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("MaxMessageSize reached"))
      << status.GetErrorMsg();
}

TEST(JavaArraySizeTest, TheLimitIsAJavaInt) {
  EXPECT_TRUE(CheckJavaArraySize(0).ok());
  EXPECT_TRUE(CheckJavaArraySize(std::numeric_limits<int32_t>::max()).ok());
  // One past the largest int; 2^32 - 1, which is -1 when cut to 32 bits; and 5 * 2^30, which cut
  // to 32 bits is 2^30 and would look like a valid size. The check must therefore see all 64 bits,
  // and its message must show the full number.
  for (uint64_t size : {uint64_t{1} << 31, (uint64_t{1} << 32) - 1, uint64_t{5} << 30}) {
    Status status = CheckJavaArraySize(size);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(std::to_string(size)))
        << status.GetErrorMsg();
  }
}

}  // namespace
}  // namespace orvex
