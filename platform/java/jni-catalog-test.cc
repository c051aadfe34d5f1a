// Copyright (c) the Orvex developers.
//
// The catalog stand-in (JniCatalog) through JNI, as the catalog daemon's
// wrapper calls it: its method table, the answers' types, DDL outcomes, the
// catalog directory against a model, hostile files, a second daemon on the
// same directory, and a driver process killed in the middle of its DDL.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/CatalogInternalService_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "platform/hdfs/jni-helper.h"
#include "platform/java/planner-test-util.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

TDdlExecRequest CreateDb(const std::string& db, bool if_not_exists = false, const std::string& location = "") {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::CREATE_DATABASE;
  TCreateDbParams p;
  p.db = db;
  p.__set_if_not_exists(if_not_exists);
  if (!location.empty()) p.__set_location(location);
  r.__set_create_db_params(p);
  return r;
}

TDdlExecRequest CreateTable(const std::string& db, const std::string& table, const std::string& location = "",
                            bool external = false, int columns = 2, bool if_not_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::CREATE_TABLE;
  TCreateTableParams p;
  p.table_name.db_name = db;
  p.table_name.table_name = table;
  for (int i = 0; i < columns; ++i) p.columns.push_back(Col("c" + std::to_string(i), Type(TPrimitiveType::INT)));
  p.file_format = THdfsFileFormat::TEXT;
  p.is_external = external;
  p.if_not_exists = if_not_exists;
  p.owner = "test";
  if (!location.empty()) p.__set_location(location);
  r.__set_create_table_params(p);
  return r;
}

TDdlExecRequest DropDb(const std::string& db, bool if_exists = false, bool cascade = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::DROP_DATABASE;
  TDropDbParams p;
  p.db = db;
  p.if_exists = if_exists;
  if (cascade) p.__set_cascade(true);
  r.__set_drop_db_params(p);
  return r;
}

// CREATE TABLE AS SELECT's catalog part: the table, IF NOT EXISTS or not.
TDdlExecRequest Ctas(const std::string& db, const std::string& table, bool if_not_exists) {
  TDdlExecRequest r = CreateTable(db, table, "", false, 2, if_not_exists);
  r.ddl_type = TDdlType::CREATE_TABLE_AS_SELECT;
  return r;
}

TDdlExecRequest Ddl(TDdlType::type type) {
  TDdlExecRequest r;
  r.ddl_type = type;
  return r;
}

// Statistics for every column and the one partition of an unpartitioned
// table.
TDdlExecRequest UpdateStats(const std::string& db, const std::string& table,
                            TAlterTableType::type type) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::ALTER_TABLE;
  r.__isset.alter_table_params = true;
  r.alter_table_params.alter_type = type;
  r.alter_table_params.table_name.db_name = db;
  r.alter_table_params.table_name.table_name = table;
  TAlterTableUpdateStatsParams& u = r.alter_table_params.update_stats_params;
  r.alter_table_params.__isset.update_stats_params = true;
  u.table_name = r.alter_table_params.table_name;
  u.__isset.table_stats = true;
  u.table_stats.num_rows = 12;
  u.__isset.partition_stats = true;
  u.partition_stats[{}].num_rows = 12;
  u.__isset.column_stats = true;
  u.column_stats["c0"].num_distinct_values = 5;
  return r;
}

TDdlExecRequest DropTable(const std::string& db, const std::string& table, bool if_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::DROP_TABLE;
  TDropTableOrViewParams p;
  p.table_name.db_name = db;
  p.table_name.table_name = table;
  p.if_exists = if_exists;
  r.__set_drop_table_or_view_params(p);
  return r;
}

TColumnType Scalar(TPrimitiveType::type t) {
  TColumnType c;
  c.type = t;
  return c;
}

TColumnType Decimal(int precision, int scale) {
  TColumnType c = Scalar(TPrimitiveType::DECIMAL);
  c.__set_precision(precision);
  c.__set_scale(scale);
  return c;
}

// A native scalar function of the given arguments returning INT, its
// library at 'location'.
TDdlExecRequest CreateFn(const std::string& db, const std::string& name, const std::vector<TColumnType>& args,
                         const std::string& location = "/udfs/lib.so", bool if_not_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::CREATE_FUNCTION;
  TCreateFunctionParams p;
  if (!db.empty()) p.fn.name.__set_db_name(db);
  p.fn.name.function_name = name;
  p.fn.binary_type = TFunctionBinaryType::NATIVE;
  p.fn.arg_types = args;
  p.fn.ret_type = Scalar(TPrimitiveType::INT);
  p.fn.has_var_args = false;
  if (!location.empty()) p.fn.__set_hdfs_location(location);
  p.fn.__isset.scalar_fn = true;
  p.fn.scalar_fn.symbol = "Fn";
  p.__set_if_not_exists(if_not_exists);
  r.__set_create_fn_params(p);
  return r;
}

TDdlExecRequest DropFn(const std::string& db, const std::string& name, const std::vector<TColumnType>& args,
                       bool if_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::DROP_FUNCTION;
  TDropFunctionParams p;
  if (!db.empty()) p.fn_name.__set_db_name(db);
  p.fn_name.function_name = name;
  p.arg_types = args;
  p.if_exists = if_exists;
  r.__set_drop_fn_params(p);
  return r;
}

TDdlExecRequest CreateSrc(const std::string& name, const std::string& location = "/udfs/src.jar",
                          const std::string& class_name = "com.example.Source", bool if_not_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::CREATE_DATA_SOURCE;
  TCreateDataSourceParams p;
  p.data_source.name = name;
  p.data_source.hdfs_location = location;
  p.data_source.class_name = class_name;
  p.data_source.api_version = "V1";
  p.__set_if_not_exists(if_not_exists);
  r.__set_create_data_source_params(p);
  return r;
}

TDdlExecRequest DropSrc(const std::string& name, bool if_exists = false) {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::DROP_DATA_SOURCE;
  TDropDataSourceParams p;
  p.data_source = name;
  p.__set_if_exists(if_exists);
  r.__set_drop_data_source_params(p);
  return r;
}

// The topic key of an object, as the catalog server makes it.
std::string Key(const TCatalogObject& o) {
  if (o.type == TCatalogObjectType::DATABASE) return "DATABASE:" + o.db.db_name;
  if (o.type == TCatalogObjectType::TABLE) return "TABLE:" + o.table.db_name + "." + o.table.tbl_name;
  if (o.type == TCatalogObjectType::FUNCTION) return "FUNCTION:" + o.fn.name.db_name + "." + o.fn.signature;
  if (o.type == TCatalogObjectType::DATA_SOURCE) return "DATA_SOURCE:" + o.data_source.name;
  return "CATALOG:";
}

class JniCatalogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    hdfs_root_ = new TempDir();
    SetProperty(getJNIEnv(), "orvex.hdfs.local-root", hdfs_root_->path().c_str());
  }
  static void TearDownTestSuite() {
    SetProperty(getJNIEnv(), "orvex.hdfs.local-root", nullptr);
    delete hdfs_root_;
  }
  static TempDir* hdfs_root_;
};

TempDir* JniCatalogTest::hdfs_root_ = nullptr;

// Every row of the method table resolves with its signature; another
// signature of a name does not.
TEST_F(JniCatalogTest, MethodTableResolves) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  ASSERT_TRUE(frame.push(env).ok());
  jclass cl = env->FindClass("com/halvane/orvex/service/JniCatalog");
  ASSERT_NE(nullptr, cl);
  for (const MethodRow& row : kCatalogMethods) {
    jmethodID id = nullptr;
    JniMethodDescriptor d{row.name, row.signature, &id};
    EXPECT_TRUE(JniUtil::LoadJniMethod(env, cl, &d).ok()) << row.name << row.signature;
  }
  jmethodID id = nullptr;
  JniMethodDescriptor wrong{"getCatalogObjects", "([B)[B", &id};
  EXPECT_FALSE(JniUtil::LoadJniMethod(env, cl, &wrong).ok());
}

// Each byte-array method answers bytes of its response type; the version
// crosses as a long; prioritizeLoad returns nothing; an exception crosses as
// its text and the next call works.
TEST_F(JniCatalogTest, AnswersCrossAsTheirTypes) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
  TDdlExecResponse created;
  ASSERT_TRUE(catalog.Ddl(CreateTable("default", "t1"), &created).ok());
  EXPECT_TRUE(created.new_table_created);
  EXPECT_EQ(2, created.result.version);
  EXPECT_EQ(TStatusCode::OK, created.result.status.status_code);
  EXPECT_EQ("TABLE:default.t1", Key(created.result.updated_catalog_object));

  int64_t version = -1;
  ASSERT_TRUE(catalog.Version(&version).ok());
  EXPECT_EQ(2, version);
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog.Objects(0, &all).ok());
  EXPECT_EQ(2, all.max_catalog_version);
  ASSERT_EQ(3u, all.objects.size());
  EXPECT_EQ(TCatalogObjectType::CATALOG, all.objects[0].type);
  EXPECT_EQ(created.result.catalog_service_id, all.objects[0].catalog.catalog_service_id);

  TGetDbsParams dbs_p;
  TGetDbsResult dbs;
  ASSERT_TRUE(catalog.Call("getDbNames", dbs_p, &dbs).ok());
  EXPECT_EQ(std::vector<std::string>{"default"}, dbs.dbs);
  TGetTablesParams tables_p;
  tables_p.__set_db("default");
  tables_p.__set_pattern("t*");
  TGetTablesResult tables;
  ASSERT_TRUE(catalog.Call("getTableNames", tables_p, &tables).ok());
  EXPECT_EQ(std::vector<std::string>{"t1"}, tables.tables);
  TCatalogObject desc;
  desc.type = TCatalogObjectType::TABLE;
  desc.__isset.table = true;
  desc.table.db_name = "default";
  desc.table.tbl_name = "t1";
  TCatalogObject found;
  ASSERT_TRUE(catalog.Call("getCatalogObject", desc, &found).ok());
  EXPECT_EQ(2, found.catalog_version);
  EXPECT_EQ("/warehouse/default/t1", found.table.hdfs_table.hdfsBaseDir);
  TGetFunctionsRequest fns_r;
  TGetFunctionsResponse fns;
  ASSERT_TRUE(catalog.Call("getFunctions", fns_r, &fns).ok());
  EXPECT_FALSE(fns.functions.empty());
  TResetMetadataRequest reset;
  TResetMetadataResponse reset_r;
  ASSERT_TRUE(catalog.Call("resetMetadata", reset, &reset_r).ok());
  EXPECT_EQ(2, reset_r.result.version);
  TPrioritizeLoadRequest load;
  EXPECT_TRUE(JniUtil::CallJniMethod(catalog.obj(), catalog.id("prioritizeLoad"), load).ok());

  // An exception crosses as its text; the catalog stays usable.
  tables_p.__set_db("nosuch");
  Status missing = catalog.Call("getTableNames", tables_p, &tables);
  EXPECT_EQ("Database does not exist: nosuch", missing.GetErrorMsg());
  desc.table.tbl_name = "gone";
  EXPECT_EQ("Catalog object not found: TABLE:default.gone", catalog.Call("getCatalogObject", desc, &found).GetErrorMsg());
  TGetDbsParams wrong;
  EXPECT_FALSE(catalog.Call("execDdl", wrong, &created).ok());
  ASSERT_TRUE(catalog.Version(&version).ok());
  EXPECT_EQ(2, version);
}

// DDL outcomes: the name rule, locations, non-empty databases, and every
// type the catalog does not carry out.
TEST_F(JniCatalogTest, DdlOutcomes) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
  ASSERT_TRUE(catalog.Ddl(CreateDb("sales")).ok());
  ASSERT_TRUE(catalog.Ddl(CreateTable("sales", "orders", "/data/orders", true)).ok());
  const std::string bad_location =
      "Invalid location '$0': an absolute, normalised path of the HDFS name space is needed (no '..', '.', "
      "'//', NUL, other scheme or authority)";
  auto bad = [&](const std::string& loc) {
    std::string s = bad_location;
    s.replace(s.find("$0"), 2, loc);
    return s;
  };
  struct Case {
    TDdlExecRequest request;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {CreateDb("a.b"), "Invalid database name: 'a.b' (letters, digits and '_', at most 128)"},
      {CreateDb("a:b"), "Invalid database name: 'a:b' (letters, digits and '_', at most 128)"},
      {CreateDb("a/b"), "Invalid database name: 'a/b' (letters, digits and '_', at most 128)"},
      {CreateDb(std::string("a\0b", 3)), "Invalid database name: 'a\\0b' (letters, digits and '_', at most 128)"},
      {CreateDb(std::string(129, 'x')), "Invalid database name: '" + std::string(129, 'x') +
                                            "' (letters, digits and '_', at most 128)"},
      {CreateTable("sales", "x.y"), "Invalid table name: 'x.y' (letters, digits and '_', at most 128)"},
      {CreateDb("sales"), "Database already exists: sales"},
      {CreateDb("sales", true), "OK"},
      {CreateTable("nosuch", "t"), "Database does not exist: nosuch"},
      {CreateTable("sales", "orders"), "Table already exists: sales.orders"},
      {CreateTable("sales", "orders", "", false, 2, true), "OK"},
      {CreateTable("sales", "t", "/data/../etc"), bad("/data/../etc")},
      {CreateTable("sales", "t", "file:///etc"), bad("file:///etc")},
      {CreateTable("sales", "t", "hdfs://other:8020/data"), bad("hdfs://other:8020/data")},
      {CreateTable("sales", "t", "data/relative"), bad("data/relative")},
      {CreateTable("sales", "t", "/data//x"), bad("/data//x")},
      {CreateTable("sales", "t", "/data/orders/part"),
       "Location /data/orders/part is inside or above the location of table sales.orders"},
      {CreateTable("sales", "t", "/data"), "Location /data is inside or above the location of table sales.orders"},
      {CreateTable("sales", "t", "hdfs:///data/orders/"),
       "Location /data/orders is inside or above the location of table sales.orders"},
      {CreateTable("sales", "t", "/"), "Invalid location '/': the root of the name space"},
      {CreateTable("sales", "t", "", true), "An external table needs a LOCATION"},
      {CreateTable("sales", "wide", "", false, 5000), "Invalid table sales.wide: table has 5000 columns, more than 4096"},
      {CreateTable("sales", "t2", "/data/orders2"), "OK"},
      {DropDb("sales"), "Database sales is not empty: it has 2 table(s); use CASCADE to drop them with it"},
      {DropDb("nosuch"), "Database does not exist: nosuch"},
      {DropDb("nosuch", true), "OK"},
      {DropTable("sales", "nosuch"), "Table does not exist: sales.nosuch"},
      {DropTable("sales", "nosuch", true), "OK"},
      {DropDb("default", false, true), "Cannot drop the default database"},
      {Ctas("sales", "orders", true), "OK"},
      {Ctas("sales", "orders", false), "Table already exists: sales.orders"},
      {Ctas("sales", "copy", false), "OK"},
      {UpdateStats("sales", "orders", TAlterTableType::UPDATE_STATS), "OK"},
      {UpdateStats("sales", "nosuch", TAlterTableType::UPDATE_STATS), "Table does not exist: sales.nosuch"},
      {UpdateStats("sales", "orders", TAlterTableType::ADD_REPLACE_COLUMNS),
       "not supported: ALTER TABLE ADD_REPLACE_COLUMNS"},
      {Ddl(TDdlType::ALTER_TABLE), "Invalid request: ALTER_TABLE without its parameters"},
      {Ddl(TDdlType::CREATE_TABLE_AS_SELECT), "Invalid request: CREATE_TABLE_AS_SELECT without its parameters"},
      // Functions and data sources: the name and location rules of tables,
      // a library that must be named, a database that must exist.
      {CreateFn("sales", "f", {Scalar(TPrimitiveType::INT)}), "OK"},
      {CreateFn("sales", "F", {Scalar(TPrimitiveType::INT)}),
       "Function already exists: sales.f(INT)"},
      {CreateFn("sales", "f", {Scalar(TPrimitiveType::INT)}, "/udfs/lib.so", true), "OK"},
      {CreateFn("sales", "f", {Scalar(TPrimitiveType::INT), Decimal(9, 2)}), "OK"},
      {CreateFn("", "g", {}), "OK"},
      {CreateFn("nosuch", "f", {}), "Database does not exist: nosuch"},
      {CreateFn("sales", "f.g", {}), "Invalid function name: 'f.g' (letters, digits and '_', at most 128)"},
      {CreateFn("sales", "h", {}, "/udfs/../etc/lib.so"), bad("/udfs/../etc/lib.so")},
      {CreateFn("sales", "h", {}, "file:///lib.so"), bad("file:///lib.so")},
      {CreateFn("sales", "h", {}, ""),
       "Invalid function sales.h(): function library location outside the name space"},
      {CreateFn("sales", "h", {Decimal(40, 2)}),
       "Invalid function sales.h(?): function argument of a type the system does not know"},
      {DropFn("sales", "f", {Scalar(TPrimitiveType::STRING)}), "Function does not exist: sales.f(STRING)"},
      {DropFn("sales", "f", {Scalar(TPrimitiveType::STRING)}, true), "OK"},
      {DropFn("sales", "f", {Scalar(TPrimitiveType::INT)}), "OK"},
      {DropFn("sales", "f", {Scalar(TPrimitiveType::INT)}), "Function does not exist: sales.f(INT)"},
      {CreateSrc("src"), "OK"},
      {CreateSrc("SRC"), "Data source already exists: src"},
      {CreateSrc("src", "/udfs/other.jar", "com.example.Other", true), "OK"},
      {CreateSrc("a/b"), "Invalid data source name: 'a/b' (letters, digits and '_', at most 128)"},
      {CreateSrc("s2", "/udfs/../x.jar"), bad("/udfs/../x.jar")},
      {CreateSrc("s2", "/udfs/s2.jar", ""),
       "Invalid data source s2: data source without its class name or API version"},
      {DropSrc("nosuch"), "Data source does not exist: nosuch"},
      {DropSrc("nosuch", true), "OK"},
      {Ddl(TDdlType::CREATE_FUNCTION), "Invalid request: CREATE_FUNCTION without its parameters"},
      {Ddl(TDdlType::DROP_DATA_SOURCE), "Invalid request: DROP_DATA_SOURCE without its parameters"},
  };
  for (int t = 0; t <= static_cast<int>(TDdlType::DROP_DATA_SOURCE); ++t) {
    TDdlType::type type = static_cast<TDdlType::type>(t);
    if (type == TDdlType::CREATE_DATABASE || type == TDdlType::CREATE_TABLE || type == TDdlType::DROP_DATABASE ||
        type == TDdlType::DROP_TABLE || type == TDdlType::ALTER_TABLE ||
        type == TDdlType::CREATE_TABLE_AS_SELECT || type == TDdlType::CREATE_FUNCTION ||
        type == TDdlType::DROP_FUNCTION || type == TDdlType::CREATE_DATA_SOURCE ||
        type == TDdlType::DROP_DATA_SOURCE) {
      continue;
    }
    TDdlExecRequest r;
    r.ddl_type = type;
    cases.push_back({r, std::string("not supported: ") + _TDdlType_VALUES_TO_NAMES.at(t)});
  }
  for (const Case& c : cases) {
    int64_t before = 0;
    ASSERT_TRUE(catalog.Version(&before).ok());
    Status s = catalog.Ddl(c.request);
    EXPECT_EQ(c.outcome, s.ok() ? "OK" : s.GetErrorMsg()) << "case " << (&c - cases.data());
    int64_t after = 0;
    ASSERT_TRUE(catalog.Version(&after).ok());
    if (!s.ok()) {
      EXPECT_EQ(before, after) << "a refused DDL changed the version: " << c.outcome;
    }
  }
  // CASCADE drops the database with its tables; a managed table's files go,
  // an external table's stay.
  const std::string managed = hdfs_root_->path() + "/data/orders2";
  std::system(("mkdir -p '" + managed + "' '" + hdfs_root_->path() + "/data/orders'").c_str());
  WriteFile(managed + "/f", "1\n");
  WriteFile(hdfs_root_->path() + "/data/orders/f", "1\n");
  ASSERT_TRUE(catalog.Ddl(DropDb("sales", false, true)).ok());
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog.Objects(0, &all).ok());
  for (const TCatalogObject& o : all.objects) EXPECT_EQ(std::string::npos, Key(o).find("sales")) << Key(o);
  struct stat st;
  EXPECT_EQ(0, stat((hdfs_root_->path() + "/data/orders/f").c_str(), &st)) << "an external table's files went";
  EXPECT_NE(0, stat(managed.c_str(), &st)) << "a managed table's files stayed";
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// DROP DATABASE removes the database's own directory under the warehouse
// once its managed tables' files went, when nothing else is left in it; it
// never deletes through a symbolic link, so nothing outside the warehouse
// (or below a link inside it) goes.
TEST_F(JniCatalogTest, DropDatabaseRemovesItsEmptyDirectory) {
  TempDir dir;
  TempDir outside;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  const std::string root = hdfs_root_->path();
  const std::string wh = root + "/warehouse";
  std::filesystem::create_directories(wh);
  struct Case {
    const char* db;
    // Set up after CREATE DATABASE and the managed table 't' (its files
    // written), before the DROP.
    std::function<void()> arrange;
    bool cascade;
    std::string error;  // empty: the drop succeeds
    // Paths that must be there after the drop, and those that must not.
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const std::string out = outside.path();
  const Case cases[] = {
      {"w1", [] {}, true, "", {wh}, {wh + "/w1/t", wh + "/w1"}},
      // An external table below the database's directory keeps its files
      // and so the directory.
      {"w2",
       [&] {
         ASSERT_TRUE(catalog.Ddl(CreateTable("w2", "ext", "/warehouse/w2/ext", true)).ok());
         std::filesystem::create_directories(wh + "/w2/ext");
         WriteFile(wh + "/w2/ext/f", "1\n");
       },
       true, "", {wh + "/w2/ext/f"}, {wh + "/w2/t"}},
      // A file that is no table's stays, with the directory.
      {"w3", [&] { WriteFile(wh + "/w3/stray", "x"); }, true, "", {wh + "/w3/stray"}, {wh + "/w3/t"}},
      // A database left empty by DROP TABLE: its directory goes with it.
      {"w4", [&] { ASSERT_TRUE(catalog.Ddl(DropTable("w4", "t")).ok()); }, false, "", {}, {wh + "/w4"}},
      // The database's directory replaced by a link to a directory outside:
      // the table's files there are not deleted, the link and the target stay.
      {"w5",
       [&] {
         std::filesystem::create_directories(out + "/w5/t");
         WriteFile(out + "/w5/t/f", "outside\n");
         std::filesystem::remove_all(wh + "/w5");
         std::filesystem::create_directory_symlink(out + "/w5", wh + "/w5");
       },
       true,
       "The table was dropped but its data was not deleted from /warehouse/w5/t: warehouse/w5 is a symbolic "
       "link",
       {wh + "/w5", out + "/w5/t/f"}, {}},
      // A link to an empty directory outside: the link stays, and so does
      // the directory it names.
      {"w6",
       [&] {
         ASSERT_TRUE(catalog.Ddl(DropTable("w6", "t")).ok());
         std::filesystem::create_directories(out + "/w6");
         std::filesystem::remove_all(wh + "/w6");
         std::filesystem::create_directory_symlink(out + "/w6", wh + "/w6");
       },
       false, "", {wh + "/w6", out + "/w6"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    ASSERT_TRUE(catalog.Ddl(CreateDb(c.db)).ok());
    ASSERT_TRUE(catalog.Ddl(CreateTable(c.db, "t")).ok());
    const std::string table_dir = wh + "/" + c.db + "/t";
    std::filesystem::create_directories(table_dir);
    WriteFile(table_dir + "/f", "1,2\n");
    c.arrange();
    Status s = catalog.Ddl(DropDb(c.db, false, c.cascade));
    EXPECT_EQ(c.error.empty() ? "OK" : c.error, s.ok() ? "OK" : s.GetErrorMsg());
    // Dropped from the catalog whatever became of the files.
    TGetAllCatalogObjectsResponse all;
    ASSERT_TRUE(catalog.Objects(0, &all).ok());
    for (const TCatalogObject& o : all.objects) {
      EXPECT_NE(0u, Key(o).find(std::string("DATABASE:") + c.db)) << Key(o);
    }
    for (const std::string& p : c.kept) EXPECT_TRUE(Exists(p)) << p << " went";
    for (const std::string& p : c.gone) EXPECT_FALSE(Exists(p)) << p << " stayed";
  }

  // The warehouse itself a link out of the name space's directory: nothing
  // is deleted through it.
  std::filesystem::create_directories(out + "/wh/w7");
  ASSERT_TRUE(catalog.Ddl(CreateDb("w7")).ok());
  std::filesystem::rename(wh, root + "/warehouse.real");
  std::filesystem::create_directory_symlink(out + "/wh", wh);
  EXPECT_TRUE(catalog.Ddl(DropDb("w7")).ok());
  EXPECT_TRUE(Exists(out + "/wh/w7"));
  std::filesystem::remove(wh);
  std::filesystem::rename(root + "/warehouse.real", wh);
}

// Random CREATE and DROP against a model: after each step every version
// argument gives exactly the model's objects, each at the version of its

// Functions and data sources are catalog objects: published with every
// object under their topic keys, found by a description as a DROP gives
// it (name and argument types, whether or not the function takes variable
// arguments), listed per database, kept across a reopening of the
// directory, and removed with a version above the one that created them.
TEST_F(JniCatalogTest, FunctionsAndDataSourcesAreCatalogObjects) {
  TempDir dir;
  int64_t created_version = 0;
  {
    Status status;
    TestCatalog catalog(&status, dir.path());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
    ASSERT_TRUE(catalog.Ddl(CreateDb("sales")).ok());
    TDdlExecResponse created;
    TDdlExecRequest fn = CreateFn("Sales", "Mask", {Scalar(TPrimitiveType::STRING), Decimal(18, 4)},
                                  "hdfs:///udfs/lib.so/");
    fn.create_fn_params.fn.has_var_args = true;
    ASSERT_TRUE(catalog.Call("execDdl", fn, &created).ok());
    ASSERT_TRUE(created.result.__isset.updated_catalog_object);
    const TCatalogObject& o = created.result.updated_catalog_object;
    EXPECT_EQ(TCatalogObjectType::FUNCTION, o.type);
    EXPECT_EQ("FUNCTION:sales.mask(STRING, DECIMAL(18,4)...)", Key(o));
    EXPECT_EQ("/udfs/lib.so", o.fn.hdfs_location);
    created_version = o.catalog_version;
    EXPECT_EQ(created.result.version, created_version);
    ASSERT_TRUE(catalog.Call("execDdl", CreateSrc("Rows"), &created).ok());
    EXPECT_EQ("DATA_SOURCE:rows", Key(created.result.updated_catalog_object));
    EXPECT_EQ("com.example.Source", created.result.updated_catalog_object.data_source.class_name);
  }
  // Reopened: the objects were stored, and travel with every object.
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog.Objects(0, &all).ok());
  std::set<std::string> keys;
  for (const TCatalogObject& o : all.objects) keys.insert(Key(o));
  EXPECT_EQ(1u, keys.count("FUNCTION:sales.mask(STRING, DECIMAL(18,4)...)"));
  EXPECT_EQ(1u, keys.count("DATA_SOURCE:rows"));

  TCatalogObject desc;
  desc.type = TCatalogObjectType::FUNCTION;
  desc.__isset.fn = true;
  desc.fn.name.__set_db_name("sales");
  desc.fn.name.function_name = "mask";
  desc.fn.arg_types = {Scalar(TPrimitiveType::STRING), Decimal(18, 4)};
  TCatalogObject found;
  ASSERT_TRUE(catalog.Call("getCatalogObject", desc, &found).ok());
  EXPECT_EQ(created_version, found.catalog_version);
  EXPECT_EQ("Fn", found.fn.scalar_fn.symbol);
  desc.fn.arg_types = {Scalar(TPrimitiveType::STRING)};
  EXPECT_EQ("Catalog object not found: FUNCTION:sales.mask(STRING)",
            catalog.Call("getCatalogObject", desc, &found).GetErrorMsg());
  TCatalogObject src;
  src.type = TCatalogObjectType::DATA_SOURCE;
  src.__isset.data_source = true;
  src.data_source.name = "rows";
  ASSERT_TRUE(catalog.Call("getCatalogObject", src, &found).ok());
  EXPECT_EQ("/udfs/src.jar", found.data_source.hdfs_location);

  TGetFunctionsRequest fns_r;
  fns_r.__set_db_name("sales");
  TGetFunctionsResponse fns;
  ASSERT_TRUE(catalog.Call("getFunctions", fns_r, &fns).ok());
  ASSERT_EQ(1u, fns.functions.size());
  EXPECT_EQ("mask(STRING, DECIMAL(18,4)...)", fns.functions[0].signature);
  fns_r.__set_db_name("nosuch");
  EXPECT_EQ("Database does not exist: nosuch", catalog.Call("getFunctions", fns_r, &fns).GetErrorMsg());

  // A refresh of one table gives it a new version and returns it (the
  // daemons list its files anew); of a missing table, the error.
  ASSERT_TRUE(catalog.Ddl(CreateTable("sales", "loaded")).ok());
  TResetMetadataRequest reset;
  reset.is_refresh = true;
  reset.__isset.table_name = true;
  reset.table_name.db_name = "sales";
  reset.table_name.table_name = "loaded";
  TResetMetadataResponse reset_r;
  int64_t before = 0;
  ASSERT_TRUE(catalog.Version(&before).ok());
  ASSERT_TRUE(catalog.Call("resetMetadata", reset, &reset_r).ok());
  EXPECT_EQ(before + 1, reset_r.result.version);
  ASSERT_TRUE(reset_r.result.__isset.updated_catalog_object);
  EXPECT_EQ("TABLE:sales.loaded", Key(reset_r.result.updated_catalog_object));
  EXPECT_EQ(before + 1, reset_r.result.updated_catalog_object.catalog_version);
  reset.table_name.table_name = "nosuch";
  EXPECT_EQ("Table does not exist: sales.nosuch", catalog.Call("resetMetadata", reset, &reset_r).GetErrorMsg());
  ASSERT_TRUE(catalog.Ddl(DropTable("sales", "loaded")).ok());

  // A DROP names no variable arguments; the removal's version is above the
  // creation's, which the daemons' library upkeep compares.
  TDdlExecResponse dropped;
  ASSERT_TRUE(catalog.Call("execDdl", DropFn("sales", "MASK", {Scalar(TPrimitiveType::STRING), Decimal(18, 4)}),
                           &dropped).ok());
  ASSERT_TRUE(dropped.result.__isset.removed_catalog_object);
  EXPECT_EQ("FUNCTION:sales.mask(STRING, DECIMAL(18,4)...)", Key(dropped.result.removed_catalog_object));
  EXPECT_GT(dropped.result.removed_catalog_object.catalog_version, created_version);
  ASSERT_TRUE(catalog.Call("execDdl", DropSrc("rows"), &dropped).ok());
  EXPECT_EQ("DATA_SOURCE:rows", Key(dropped.result.removed_catalog_object));
  // A database's functions go with it.
  ASSERT_TRUE(catalog.Ddl(CreateFn("sales", "f", {})).ok());
  ASSERT_TRUE(catalog.Ddl(DropDb("sales")).ok());
  ASSERT_TRUE(catalog.Objects(0, &all).ok());
  for (const TCatalogObject& o : all.objects) {
    EXPECT_NE(TCatalogObjectType::FUNCTION, o.type) << Key(o);
    EXPECT_NE(TCatalogObjectType::DATA_SOURCE, o.type) << Key(o);
  }
}

// last change, and the version grows with every change.
TEST_F(JniCatalogTest, RandomDdlAgainstAModel) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::mt19937 rng(74);
  std::map<std::string, int64_t> model;  // key -> version of its last change
  int64_t version = 0;
  for (int step = 0; step < 300; ++step) {
    std::string db = "d" + std::to_string(rng() % 3);
    std::string table = "t" + std::to_string(rng() % 4);
    std::string tkey = "TABLE:" + db + "." + table;
    std::string dkey = "DATABASE:" + db;
    TDdlExecRequest r;
    bool changes = false;
    std::vector<std::string> removed;
    switch (rng() % 5) {
      case 0:
        r = CreateDb(db, true);
        changes = model.count(dkey) == 0;
        break;
      case 1:
        r = DropDb(db, true, true);
        changes = model.count(dkey) != 0;
        for (const auto& e : model) {
          if (e.first == dkey || e.first.rfind("TABLE:" + db + ".", 0) == 0) removed.push_back(e.first);
        }
        break;
      case 2:
      case 3:
        r = CreateTable(db, table, "", false, 1 + rng() % 3, true);
        changes = model.count(dkey) != 0 && model.count(tkey) == 0;
        break;
      default:
        r = DropTable(db, table, true);
        changes = model.count(tkey) != 0;
        if (changes) removed.push_back(tkey);
        break;
    }
    TDdlExecResponse resp;
    Status s = catalog.Ddl(r, &resp);
    bool table_without_db = r.ddl_type == TDdlType::CREATE_TABLE && model.count(dkey) == 0;
    ASSERT_EQ(table_without_db, !s.ok()) << step << ": " << s.GetErrorMsg();
    if (changes) {
      EXPECT_EQ(version + 1, resp.result.version) << step;
      version = resp.result.version;
      for (const std::string& k : removed) model.erase(k);
      if (r.ddl_type == TDdlType::CREATE_DATABASE) model[dkey] = version;
      if (r.ddl_type == TDdlType::CREATE_TABLE) model[tkey] = version;
    } else if (s.ok()) {
      EXPECT_EQ(version, resp.result.version) << step;
    }
    int64_t asked = 0;
    ASSERT_TRUE(catalog.Version(&asked).ok());
    EXPECT_EQ(version, asked);
    for (int64_t from : {int64_t{0}, version, version + 10, int64_t{-1}}) {
      TGetAllCatalogObjectsResponse all;
      ASSERT_TRUE(catalog.Objects(from, &all).ok());
      std::map<std::string, int64_t> seen;
      for (const TCatalogObject& o : all.objects) {
        EXPECT_LE(o.catalog_version, all.max_catalog_version);
        if (o.type != TCatalogObjectType::CATALOG) seen[Key(o)] = o.catalog_version;
      }
      EXPECT_EQ(model, seen) << "step " << step << ", version argument " << from;
      EXPECT_EQ(version, all.max_catalog_version);
    }
  }
  // The keys of the accepted names parse back to the same names: the name
  // rule leaves no "." or ":" inside a name.
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog.Objects(0, &all).ok());
  for (const TCatalogObject& o : all.objects) {
    if (o.type != TCatalogObjectType::TABLE) continue;
    std::string key = Key(o);
    std::string name = key.substr(key.find(':') + 1);
    EXPECT_EQ(o.table.db_name, name.substr(0, name.find('.')));
    EXPECT_EQ(o.table.tbl_name, name.substr(name.find('.') + 1));
  }
}

// A second catalog on a locked directory, and one configured for
// authorization, fail their constructors; leftover temporary files go at
// start; the service id is drawn anew at each start.
TEST_F(JniCatalogTest, ConstructorRefusals) {
  TempDir dir;
  TUniqueId first_id;
  {
    Status status;
    TestCatalog catalog(&status, dir.path());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    Status second_status;
    TestCatalog second(&second_status, dir.path());
    EXPECT_EQ("The catalog directory " + dir.path() + " is in use by another catalog", second_status.GetErrorMsg());
    TGetAllCatalogObjectsResponse all;
    ASSERT_TRUE(catalog.Objects(0, &all).ok());
    first_id = all.objects[0].catalog.catalog_service_id;
  }
  TempDir other;
  Status sentry;
  TestCatalog authorized(&sentry, other.path(), "/etc/sentry-site.xml");
  EXPECT_EQ("authorization is not supported", sentry.GetErrorMsg());
  WriteFile(dir.path() + "/.tmp-1-0-version", "9");
  WriteFile(dir.path() + "/.tmp-1-1-db-x.json", "{");
  Status status;
  TestCatalog again(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  struct stat st;
  EXPECT_NE(0, stat((dir.path() + "/.tmp-1-1-db-x.json").c_str(), &st));
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(again.Objects(0, &all).ok());
  EXPECT_EQ(1u, all.objects.size());
  EXPECT_FALSE(first_id == all.objects[0].catalog.catalog_service_id);
}

// A file that does not read (truncated, corrupt, a symbolic link, an object
// whose location leaves the name space) fails the constructor and
// getCatalogObjects naming the file, instead of vanishing from the answer.
TEST_F(JniCatalogTest, BadFilesFailNamingThem) {
  TempDir outside;
  WriteFile(outside.path() + "/secret.json", Json(Database("secret")));
  TCatalogObject escaping = Table("default", "t", {Col("a", Type(TPrimitiveType::INT))}, "/x/../../etc");
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;  // empty: a symbolic link to 'outside'
  };
  const std::string table_json = Json(Table("default", "t", {Col("a", Type(TPrimitiveType::INT))}, "/t"));
  const Case cases[] = {
      {"truncated", "table-default.t.json", table_json.substr(0, table_json.size() / 2)},
      {"corrupt", "table-default.t.json", "{\"1\":{\"i32\":3},\"2\":{\"i64\":\"x\"}}"},
      {"not JSON", "table-default.t.json", std::string("\x01\x02\x03", 3)},
      {"a symbolic link", "db-secret.json", ""},
      {"a location leaving the name space", "table-default.t.json", Json(escaping)},
      {"a table without its database", "table-sales.t.json",
       Json(Table("sales", "t", {Col("a", Type(TPrimitiveType::INT))}, "/s"))},
      {"a bad version", "version", "seven"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      Status status;
      TestCatalog catalog(&status, dir.path());
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
      TGetAllCatalogObjectsResponse all;
      ASSERT_TRUE(catalog.Objects(0, &all).ok());
      // Broken while the catalog runs: the next answer fails.
      const std::string path = dir.path() + "/" + c.file;
      if (c.bytes.empty()) {
        ASSERT_EQ(0, symlink((outside.path() + "/secret.json").c_str(), path.c_str()));
      } else {
        WriteFile(path, c.bytes);
      }
      Status s = catalog.Objects(0, &all);
      EXPECT_NE(std::string::npos, s.GetErrorMsg().find(path)) << c.what << ": " << s.GetErrorMsg();
    }
    Status status;
    TestCatalog catalog(&status, dir.path());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(dir.path() + "/" + c.file))
        << c.what << ": " << status.GetErrorMsg();
  }
}

// An object file another writer changes in place after the catalog read
// it, keeping its size (and its inode): the next answer holds the new
// object; cut short, the next answer fails naming it.
TEST_F(JniCatalogTest, FilesChangedInPlaceAreReadAgain) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
  ASSERT_TRUE(catalog.Ddl(CreateTable("default", "t")).ok());
  std::string path;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().find("default.t") != std::string::npos) path = e.path();
  }
  ASSERT_FALSE(path.empty());
  // Written long ago, as far as the catalog can tell.
  const struct timeval old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), old_times));
  auto columns = [&](Status* s) {
    TGetAllCatalogObjectsResponse all;
    *s = catalog.Objects(0, &all);
    std::string names;
    for (const TCatalogObject& o : all.objects) {
      if (o.type != TCatalogObjectType::TABLE) continue;
      for (const TColumn& c : o.table.columns) names += c.columnName + " ";
    }
    return names;
  };
  Status s;
  EXPECT_EQ("c0 c1 ", columns(&s));
  ASSERT_TRUE(s.ok()) << s.GetErrorMsg();
  EXPECT_EQ("c0 c1 ", columns(&s));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\"c1\"");
  ASSERT_NE(std::string::npos, at);
  std::string changed = text;
  changed.replace(at, 4, "\"c9\"");
  { std::ofstream(path, std::ios::in | std::ios::out) << changed; }
  EXPECT_EQ("c0 c9 ", columns(&s));
  EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(text.size() / 2)));
  columns(&s);
  EXPECT_NE(std::string::npos, s.GetErrorMsg().find(path)) << s.GetErrorMsg();
}

// A driver process doing DDL in a loop, killed at random points, over and
// over: the directory always opens again, every object reads whole, and no
// version goes back.
TEST_F(JniCatalogTest, KilledDriverLeavesTheDirectoryWhole) {
  TempDir dir;
  {
    Status status;
    TestCatalog catalog(&status, dir.path());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }
  std::mt19937 rng(7474);
  int64_t last_version = 0;
  int changed = 0;
  for (int round = 0; round < 8; ++round) {
    // Everything the child needs is made before the fork: it only execs.
    const std::string dir_prop = "-Dorvex.catalog.dir=" + dir.path();
    const std::string root_prop = "-Dorvex.hdfs.local-root=" + hdfs_root_->path();
    const std::string seed = std::to_string(round);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(ORVEX_JAVA_BIN, "java", "-Xmx128m", "-XX:TieredStopAtLevel=1", "-cp", ORVEX_TEST_CLASSPATH,
            dir_prop.c_str(), root_prop.c_str(), "com.halvane.orvex.test.DdlDriver", seed.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Once the driver holds the directory (in the first round: once its
    // first change is in place, however slow the machine), let it run a
    // little, then kill it.
    const std::string wanted = round == 0 ? "changed" : "ready";
    std::string said;
    char buf[64];
    ssize_t n;
    while (said.find(wanted) == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0) {
      said.append(buf, n);
    }
    EXPECT_NE(std::string::npos, said.find(wanted)) << "the driver did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out[0]);
    Status status;
    TestCatalog catalog(&status, dir.path());
    ASSERT_TRUE(status.ok()) << "round " << round << ": " << status.GetErrorMsg();
    TGetAllCatalogObjectsResponse all;
    ASSERT_TRUE(catalog.Objects(0, &all).ok()) << round;
    int64_t version = 0;
    ASSERT_TRUE(catalog.Version(&version).ok());
    EXPECT_GE(all.max_catalog_version, last_version) << round;
    for (const TCatalogObject& o : all.objects) {
      EXPECT_LE(o.catalog_version, all.max_catalog_version) << round;
      if (o.type == TCatalogObjectType::TABLE) {
        EXPECT_FALSE(o.table.columns.empty()) << round;
      }
    }
    if (all.max_catalog_version > last_version) ++changed;
    last_version = all.max_catalog_version;
  }
  EXPECT_GT(changed, 0) << "the driver never got to change anything";
}

// An INSERT's partitions are recorded below the table's location and raise
// its version; partition texts that leave the table are refused.
TEST_F(JniCatalogTest, UpdateCatalogRecordsPartitions) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_TRUE(catalog.Ddl(CreateDb("default")).ok());
  TDdlExecRequest create = CreateTable("default", "p");
  create.create_table_params.__set_partition_columns({Col("k", Type(TPrimitiveType::STRING))});
  ASSERT_TRUE(catalog.Ddl(create).ok());
  TUpdateCatalogRequest r;
  r.db_name = "default";
  r.target_table = "p";
  r.created_partitions = {"k=a", "k=__HIVE_DEFAULT_PARTITION__", "k="};
  TUpdateCatalogResponse resp;
  ASSERT_TRUE(catalog.Call("updateCatalog", r, &resp).ok());
  EXPECT_EQ(3, resp.result.version);
  std::set<std::string> locations;
  for (const auto& p : resp.result.updated_catalog_object.table.hdfs_table.partitions) {
    if (p.second.__isset.location) locations.insert(p.second.location);
  }
  EXPECT_EQ((std::set<std::string>{"/warehouse/default/p/k=", "/warehouse/default/p/k=__HIVE_DEFAULT_PARTITION__",
                                   "/warehouse/default/p/k=a"}),
            locations);
  // Each new partition carries its key's value for the scanner: the null
  // key's text as NULL, the empty value as an empty string.
  auto key_values = [](const TCatalogObject& table) {
    std::map<std::string, std::string> values;
    for (const auto& p : table.table.hdfs_table.partitions) {
      if (!p.second.__isset.location) continue;
      std::string v;
      for (const TExpr& e : p.second.partitionKeyExprs) {
        const TExprNode& n = e.nodes.at(0);
        if (n.node_type == TExprNodeType::NULL_LITERAL) v += "NULL;";
        else if (n.node_type == TExprNodeType::STRING_LITERAL) v += "'" + n.string_literal.value + "';";
        else if (n.node_type == TExprNodeType::INT_LITERAL) v += std::to_string(n.int_literal.value) + ";";
        else v += "?;";
      }
      values[p.second.location.substr(p.second.location.rfind('/') + 1)] = v;
    }
    return values;
  };
  EXPECT_EQ((std::map<std::string, std::string>{
                {"k=", "'';"}, {"k=__HIVE_DEFAULT_PARTITION__", "NULL;"}, {"k=a", "'a';"}}),
            key_values(resp.result.updated_catalog_object));
  // The same partitions again: nothing new, the version still rises.
  ASSERT_TRUE(catalog.Call("updateCatalog", r, &resp).ok());
  EXPECT_EQ(4, resp.result.version);
  EXPECT_EQ(4u, resp.result.updated_catalog_object.table.hdfs_table.partitions.size());
  for (const std::string bad : {"k=../../x", "j=a", "k=a/k=b", "../k=a"}) {
    r.created_partitions = {bad};
    Status s = catalog.Call("updateCatalog", r, &resp);
    EXPECT_EQ("Not a partition of default.p: " + bad, s.GetErrorMsg());
  }
  r.target_table = "nosuch";
  EXPECT_EQ("Table does not exist: default.nosuch", catalog.Call("updateCatalog", r, &resp).GetErrorMsg());
  TDdlExecRequest ints = CreateTable("default", "n");
  ints.create_table_params.__set_partition_columns(
      {Col("y", Type(TPrimitiveType::INT)), Col("m", Type(TPrimitiveType::TINYINT))});
  ASSERT_TRUE(catalog.Ddl(ints).ok());
  TUpdateCatalogRequest int_update;
  int_update.db_name = "default";
  int_update.target_table = "n";
  int_update.created_partitions = {"y=2026/m=12", "y=__HIVE_DEFAULT_PARTITION__/m=1"};
  TUpdateCatalogResponse int_resp;
  ASSERT_TRUE(catalog.Call("updateCatalog", int_update, &int_resp).ok());
  EXPECT_EQ((std::map<std::string, std::string>{{"m=12", "2026;12;"}, {"m=1", "NULL;1;"}}),
            key_values(int_resp.result.updated_catalog_object));
  int_update.created_partitions = {"y=twenty/m=1"};
  Status refused = catalog.Call("updateCatalog", int_update, &int_resp);
  EXPECT_NE(std::string::npos, refused.GetErrorMsg().find("y=twenty/m=1")) << refused.GetErrorMsg();
}

// The statements of the planner become the catalog's changes, and the
// text showCreateTable gives for each created table, planned again, asks
// for the same table.
TEST_F(JniCatalogTest, ShowCreateTableRoundTrip) {
  TempDir dir;
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  TestFrontend fe(&status);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  auto run = [&](const std::string& stmt, TDdlExecResponse* resp) {
    TExecRequest r;
    RETURN_IF_ERROR(fe.Exec(stmt, &r));
    if (!r.catalog_op_request.__isset.ddl_params) return Status("no DDL: " + stmt);
    RETURN_IF_ERROR(catalog.Ddl(r.catalog_op_request.ddl_params, resp));
    TUpdateCatalogCacheRequest update;
    update.is_delta = true;
    if (resp->result.__isset.updated_catalog_object) {
      update.updated_objects.push_back(resp->result.updated_catalog_object);
    }
    if (resp->result.__isset.removed_catalog_object) {
      update.removed_objects.push_back(resp->result.removed_catalog_object);
    }
    TUpdateCatalogCacheResponse update_r;
    return fe.Call("updateCatalogCache", update, &update_r);
  };
  TDdlExecResponse resp;
  ASSERT_TRUE(run("create database default", &resp).ok());
  ASSERT_TRUE(run("create database sales location '/data/sales'", &resp).ok());
  const char* const corpus[] = {
      "create table t1 (a int, b string, c double, d decimal(10,2), e boolean)",
      "create table sales.orders (id bigint, amount decimal(18,4), ts timestamp) partitioned by (day string, h int)",
      "create external table sales.raw (line string) row format delimited fields terminated by '|' "
      "location '/data/raw'",
      "create table p (x tinyint, y smallint, z float) stored as parquet",
      "create table q (s string) row format delimited fields terminated by '''' location '/data/q'",
  };
  for (const char* stmt : corpus) {
    TExecRequest first;
    ASSERT_TRUE(fe.Exec(stmt, &first).ok()) << stmt;
    ASSERT_TRUE(run(stmt, &resp).ok()) << stmt;
    const TTable& t = resp.result.updated_catalog_object.table;
    TTableName name;
    name.db_name = t.db_name;
    name.table_name = t.tbl_name;
    std::string text;
    ASSERT_TRUE(
        JniUtil::CallJniMethod(fe.obj(), fe.IdSig("showCreateTable([B)Ljava/lang/String;"), name, &text).ok());
    TExecRequest again;
    Status s = fe.Exec(text, &again);
    ASSERT_TRUE(s.ok()) << text << ": " << s.GetErrorMsg();
    TCreateTableParams want = first.catalog_op_request.ddl_params.create_table_params;
    TCreateTableParams got = again.catalog_op_request.ddl_params.create_table_params;
    // What the first statement left to the defaults, the text spells out.
    if (!want.__isset.location) want.__set_location(t.hdfs_table.hdfsBaseDir);
    if (!want.__isset.row_format) {
      TTableRowFormat rf;
      rf.__set_field_terminator(",");
      want.__set_row_format(rf);
    }
    EXPECT_EQ(want, got) << stmt << "\n" << text << "\n" << Json(want) << "\n" << Json(got);
    // Planned again on a catalog that holds it, the same table is refused as existing.
    EXPECT_EQ("Table already exists: " + t.db_name + "." + t.tbl_name,
              catalog.Ddl(again.catalog_op_request.ddl_params).GetErrorMsg());
  }
  // SHOW through the planner's names after the updates.
  TGetTablesParams tables;
  tables.__set_db("sales");
  TGetTablesResult tables_r;
  ASSERT_TRUE(fe.Call("getTableNames", tables, &tables_r).ok());
  EXPECT_EQ((std::vector<std::string>{"orders", "raw"}), tables_r.tables);
  ASSERT_TRUE(run("drop table sales.raw", &resp).ok());
  ASSERT_TRUE(fe.Call("getTableNames", tables, &tables_r).ok());
  EXPECT_EQ((std::vector<std::string>{"orders"}), tables_r.tables);
  EXPECT_EQ("Database sales is not empty: it has 1 table(s); use CASCADE to drop them with it",
            run("drop database sales", &resp).GetErrorMsg());
  ASSERT_TRUE(run("drop database sales cascade", &resp).ok());
}

// Runs the command-line entry over 'dir' with 'script' on its input; its
// exit code, output and error output.
int RunCommand(const std::string& dir, const std::string& script, std::string* out, std::string* err) {
  TempDir tmp;
  WriteFile(tmp.path() + "/script.sql", script);
  std::string cmd = std::string(ORVEX_JAVA_BIN) + " -Xmx128m -XX:TieredStopAtLevel=1 -cp '" +
                    ORVEX_TEST_CLASSPATH + "' com.halvane.orvex.service.CatalogCommand --catalog-dir '" + dir +
                    "' < '" + tmp.path() + "/script.sql' > '" + tmp.path() + "/out' 2> '" + tmp.path() + "/err'";
  int rc = std::system(cmd.c_str());
  std::ifstream o(tmp.path() + "/out");
  std::stringstream os;
  os << o.rdbuf();
  *out = os.str();
  std::ifstream e(tmp.path() + "/err");
  std::stringstream es;
  es << e.rdbuf();
  *err = es.str();
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A script of CREATE, SHOW and DROP through the command-line entry, with
// the planner planning INSERT and SELECT over the tables it made.
TEST_F(JniCatalogTest, CommandLineScript) {
  TempDir dir;
  std::string out;
  std::string err;
  ASSERT_EQ(0, RunCommand(dir.path(),
                          "create database default;\n"
                          "create table t (a int, b string) partitioned by (k string); -- a comment; still one\n"
                          "create table `u` (s string) stored as parquet;\n"
                          "show tables;\n"
                          "create database sales; use sales; create table o (id bigint); show tables like 'o*';\n",
                          &out, &err))
      << err;
  EXPECT_EQ("t\nu\no\n", out);
  {
    JNIEnv* env = getJNIEnv();
    SetProperty(env, "orvex.planner.catalog_dir", dir.path().c_str());
    Status status;
    TestFrontend fe(&status);
    SetProperty(env, "orvex.planner.catalog_dir", nullptr);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    TExecRequest r;
    Status s = fe.Exec("insert into t partition (k) select a, b, b from t where a > 1", &r);
    ASSERT_TRUE(s.ok()) << s.GetErrorMsg();
    EXPECT_EQ("/warehouse/default/t", r.query_exec_request.finalize_params.hdfs_base_dir);
    ASSERT_TRUE(fe.Exec("insert into u select b from t", &r).ok());
    ASSERT_TRUE(fe.Exec("select count(*) from sales.o", &r).ok());
  }
  // The catalog daemon's lock keeps the command out; an error ends the run.
  {
    Status status;
    TestCatalog catalog(&status, dir.path());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(1, RunCommand(dir.path(), "drop table t;", &out, &err));
    EXPECT_EQ("The catalog directory " + dir.path() + " is in use by another catalog\n", err);
  }
  EXPECT_EQ(1, RunCommand(dir.path(), "drop table t; create database `a.b`; drop table u;", &out, &err));
  EXPECT_EQ("Invalid database name: 'a.b' (letters, digits and '_', at most 128)\n", err);
  EXPECT_EQ(1, RunCommand(dir.path(), "show tables; select 1", &out, &err));
  EXPECT_EQ("u\n", out);
  EXPECT_EQ("Only DDL, USE and SHOW statements run here: select 1\n", err);
  EXPECT_EQ(0, RunCommand(dir.path(), "drop database sales cascade; drop table u; show tables", &out, &err)) << err;
  EXPECT_EQ("", out);
}

}  // namespace
}  // namespace orvex
