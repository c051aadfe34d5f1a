// Copyright (c) the Orvex developers.
//
// The catalog wrapper over the Java catalog stand-in, in the JVM this test
// hosts: its calls, the Java exceptions they turn into errors (the wrapper
// staying usable), and the catalog-service handler's statuses for DDL the
// catalog refuses.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog-server.h"
#include "generated/JniCatalog_types.h"
#include "platform/hdfs/jni-helper.h"
#include "platform/java/planner-test-util.h"
#include "util/jni-util.h"
#include "util/metrics.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// A DDL type the catalog stand-in does not carry out.
TDdlExecRequest AlterView() {
  TDdlExecRequest r;
  r.ddl_type = TDdlType::ALTER_VIEW;
  return r;
}

TDdlExecRequest CreateDb(const std::string& db) {
  TDdlExecRequest r;
  r.__set_ddl_type(TDdlType::CREATE_DATABASE);
  TCreateDbParams p;
  p.__set_db(db);
  r.__set_create_db_params(p);
  return r;
}

TDdlExecRequest CreateTable(const std::string& db, const std::string& table) {
  TDdlExecRequest r;
  r.__set_ddl_type(TDdlType::CREATE_TABLE);
  TCreateTableParams p;
  p.table_name.__set_db_name(db);
  p.table_name.__set_table_name(table);
  TColumn c;
  c.__set_columnName("id");
  c.columnType.__set_type(TPrimitiveType::INT);
  p.columns.push_back(c);
  p.__set_file_format(THdfsFileFormat::TEXT);
  r.__set_create_table_params(p);
  return r;
}

class CatalogJniTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
  }

  void SetUp() override {
    SetProperty(getJNIEnv(), "orvex.catalog.dir", dir_.path().c_str());
    server_.reset(new CatalogServer(&metrics_));
    server_->SetCatalogForTesting(std::unique_ptr<Catalog>(new Catalog()));
    catalog_ = server_->catalog();
  }

  ScopedTempDir dir_;
  Metrics metrics_;
  std::unique_ptr<CatalogServer> server_;
  Catalog* catalog_;
};

TEST_F(CatalogJniTest, CallsAndTheirErrors) {
  int64_t version = -1;
  ASSERT_TRUE(catalog_->GetCatalogVersion(&version).ok());
  EXPECT_EQ(0, version);
  TDdlExecResponse ddl;
  ASSERT_TRUE(catalog_->ExecDdl(CreateDb("sales"), &ddl).ok());
  ASSERT_TRUE(catalog_->ExecDdl(CreateTable("sales", "orders"), &ddl).ok());
  ASSERT_TRUE(ddl.result.__isset.updated_catalog_object);

  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog_->GetAllCatalogObjects(0, &all).ok());
  std::set<std::string> keys;
  for (const TCatalogObject& o : all.objects) {
    keys.insert(TCatalogObjectToEntryKey(o));
    EXPECT_LE(o.catalog_version, all.max_catalog_version);
  }
  EXPECT_EQ(1u, keys.count("DATABASE:sales"));
  EXPECT_EQ(1u, keys.count("TABLE:sales.orders"));
  ASSERT_TRUE(catalog_->GetCatalogVersion(&version).ok());
  EXPECT_EQ(all.max_catalog_version, version);

  TGetTablesResult tables;
  ASSERT_TRUE(catalog_->GetTableNames("sales", nullptr, &tables).ok());
  EXPECT_EQ(std::vector<std::string>{"orders"}, tables.tables);
  TGetDbsResult dbs;
  const std::string pattern = "sal*";
  ASSERT_TRUE(catalog_->GetDbNames(&pattern, &dbs).ok());
  EXPECT_EQ(std::vector<std::string>{"sales"}, dbs.dbs);

  // Each refusal is the Java exception's text, and the wrapper goes on.
  const struct {
    std::function<Status()> call;
    std::string error;
  } refusals[] = {
      {[&] { return catalog_->GetTableNames("nodb", nullptr, &tables); },
       "Database does not exist: nodb"},
      {[&] {
         TCatalogObject req, resp;
         EXPECT_TRUE(TCatalogObjectFromObjectName(TCatalogObjectType::TABLE, "sales.none", &req)
                         .ok());
         return catalog_->GetCatalogObject(req, &resp);
       },
       "Catalog object not found: TABLE:sales.none"},
      {[&] { return catalog_->ExecDdl(CreateTable("sales", "orders"), &ddl); },
       "Table already exists: sales.orders"},
      {[&] {
         TUpdateCatalogRequest req;
         req.__set_db_name("sales");
         req.__set_target_table("none");
         TUpdateCatalogResponse resp;
         return catalog_->UpdateCatalog(req, &resp);
       },
       "Table does not exist: sales.none"},
  };
  for (const auto& r : refusals) {
    Status status = r.call();
    ASSERT_FALSE(status.ok()) << r.error;
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(r.error)) << status.GetErrorMsg();
    EXPECT_TRUE(catalog_->GetDbNames(nullptr, &dbs).ok());
  }
  TResetMetadataResponse reset;
  EXPECT_TRUE(catalog_->ResetMetadata(TResetMetadataRequest(), &reset).ok());
  EXPECT_TRUE(catalog_->PrioritizeLoad(TPrioritizeLoadRequest()).ok());
  TGetFunctionsResponse functions;
  EXPECT_TRUE(catalog_->GetFunctions(TGetFunctionsRequest(), &functions).ok());

  // A version the catalog cannot read leaves the caller's value alone.
  std::ofstream(dir_.path() + "/version") << "not a number";
  version = 12345;
  Status status = catalog_->GetCatalogVersion(&version);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Cannot read the catalog file"))
      << status.GetErrorMsg();
  EXPECT_EQ(12345, version);
  EXPECT_FALSE(catalog_->GetAllCatalogObjects(0, &all).ok());
}

TEST_F(CatalogJniTest, HandlerCarriesTheCatalogsRefusals) {
  std::shared_ptr<CatalogServiceIf> handler = server_->thrift_iface();
  TDdlExecResponse resp;
  handler->ExecDdl(resp, CreateDb("sales"));
  EXPECT_EQ(TStatusCode::OK, resp.result.status.status_code);
  EXPECT_TRUE(resp.result.status.error_msgs.empty());
  EXPECT_GT(resp.result.version, 0);
  const struct {
    TDdlExecRequest request;
    std::string error;
  } refused[] = {
      {CreateDb("sales"), "Database already exists: sales"},
      // A dotted name would make the topic key TABLE:a.b.c ambiguous.
      {CreateDb("a.b"), "a.b"},
      {CreateTable("a.b", "c"), "a.b"},
      {CreateTable("nodb", "t"), "Database does not exist: nodb"},
      {AlterView(), "not supported: "},
  };
  for (const auto& r : refused) {
    TDdlExecResponse refusal;
    handler->ExecDdl(refusal, r.request);
    EXPECT_NE(TStatusCode::OK, refusal.result.status.status_code) << r.error;
    ASSERT_FALSE(refusal.result.status.error_msgs.empty()) << r.error;
    EXPECT_NE(std::string::npos, refusal.result.status.error_msgs[0].find(r.error))
        << refusal.result.status.error_msgs[0];
  }
  TGetDbsResult dbs;
  ASSERT_TRUE(server_->catalog()->GetDbNames(nullptr, &dbs).ok());
  EXPECT_EQ(std::vector<std::string>{"sales"}, dbs.dbs);
}

// The partition names a query daemon reports after an INSERT, as the sink
// wrote them (a trailing "/", "" for an unpartitioned table): each accepted
// name becomes one partition whose key literals the scanner reads; a name
// that is not a partition of the table, or whose value does not read as
// the key's type, refuses the whole update.
TEST_F(CatalogJniTest, PartitionsAnInsertCreated) {
  TDdlExecResponse ddl;
  ASSERT_TRUE(catalog_->ExecDdl(CreateDb("sales"), &ddl).ok());
  ASSERT_TRUE(catalog_->ExecDdl(CreateTable("sales", "flat"), &ddl).ok());
  TDdlExecRequest keyed = CreateTable("sales", "keyed");
  TColumn region, year;
  region.__set_columnName("region");
  region.columnType.__set_type(TPrimitiveType::STRING);
  year.__set_columnName("year");
  year.columnType.__set_type(TPrimitiveType::INT);
  keyed.create_table_params.__set_partition_columns({region, year});
  ASSERT_TRUE(catalog_->ExecDdl(keyed, &ddl).ok());

  const struct {
    std::string table;
    std::vector<std::string> created;
    std::string error;  // "" when accepted
    // Per new partition: the key literals' node types and texts.
    std::vector<std::string> literals;
  } kCases[] = {
      {"flat", {""}, "", {}},
      {"keyed", {"region=north/year=2024/"}, "", {"STRING north|INT 2024"}},
      {"keyed", {"region=__HIVE_DEFAULT_PARTITION__/year=1/", "region=a%2Fb/year=-3/"}, "",
       {"NULL|INT 1", "STRING a/b|INT -3"}},
      {"keyed", {"region=x/year=abc/"}, "does not read as INT", {}},
      {"keyed", {"region=x/"}, "Not a partition of sales.keyed", {}},
      {"keyed", {"../year=1/"}, "Not a partition of sales.keyed", {}},
      {"keyed", {"region=x/../../y/"}, "Not a partition of sales.keyed", {}},
      {"flat", {"region=x/"}, "Not a partition of sales.flat", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table + " " + (c.created.empty() ? "" : c.created[0]));
    TGetAllCatalogObjectsResponse before;
    ASSERT_TRUE(catalog_->GetAllCatalogObjects(0, &before).ok());
    TUpdateCatalogRequest req;
    req.__set_db_name("sales");
    req.__set_target_table(c.table);
    req.__set_created_partitions(std::set<std::string>(c.created.begin(), c.created.end()));
    TUpdateCatalogResponse resp;
    Status status = catalog_->UpdateCatalog(req, &resp);
    if (!c.error.empty()) {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_TRUE(resp.result.__isset.updated_catalog_object);
    const THdfsTable& hdfs = resp.result.updated_catalog_object.table.hdfs_table;
    // The partitions that were not there before, in id order.
    std::set<int64_t> old_ids;
    for (const TCatalogObject& o : before.objects) {
      if (o.type == TCatalogObjectType::TABLE && o.table.tbl_name == c.table) {
        for (const auto& p : o.table.hdfs_table.partitions) old_ids.insert(p.first);
      }
    }
    std::vector<std::string> literals;
    for (const auto& p : hdfs.partitions) {
      if (old_ids.count(p.first) > 0) continue;
      std::string text;
      for (const TExpr& e : p.second.partitionKeyExprs) {
        if (!text.empty()) text += "|";
        const TExprNode& n = e.nodes.at(0);
        if (n.node_type == TExprNodeType::NULL_LITERAL) {
          text += "NULL";
        } else if (n.node_type == TExprNodeType::STRING_LITERAL) {
          text += "STRING " + n.string_literal.value;
        } else if (n.node_type == TExprNodeType::INT_LITERAL) {
          text += "INT " + std::to_string(n.int_literal.value);
        } else {
          text += "other";
        }
      }
      literals.push_back(text);
    }
    std::sort(literals.begin(), literals.end());
    std::vector<std::string> want = c.literals;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, literals);
  }
}

TDdlExecRequest DropTable(const std::string& db, const std::string& table) {
  TDdlExecRequest r;
  r.__set_ddl_type(TDdlType::DROP_TABLE);
  TDropTableOrViewParams p;
  p.table_name.__set_db_name(db);
  p.table_name.__set_table_name(table);
  r.__set_drop_table_or_view_params(p);
  return r;
}

// What the catalog server asks after the objects: each removed object's
// latest removal, named with that removal's version, from the version
// asked on; a table's removal carries its names only.
TEST_F(CatalogJniTest, RemovalsAreNamedWithTheirVersions) {
  TDdlExecResponse ddl;
  ASSERT_TRUE(catalog_->ExecDdl(CreateDb("sales"), &ddl).ok());
  const int64_t made = ddl.result.version;
  TGetAllCatalogObjectsResponse removed;
  ASSERT_TRUE(catalog_->GetRemovedCatalogObjects(0, &removed).ok());
  EXPECT_TRUE(removed.objects.empty());

  auto removals = [&](int64_t from_version) {
    std::map<std::string, int64_t> out;
    EXPECT_TRUE(catalog_->GetRemovedCatalogObjects(from_version, &removed).ok());
    for (const TCatalogObject& o : removed.objects) {
      EXPECT_EQ(0u, out.count(TCatalogObjectToEntryKey(o)));
      out[TCatalogObjectToEntryKey(o)] = o.catalog_version;
      if (o.type == TCatalogObjectType::TABLE) {
        EXPECT_FALSE(o.table.__isset.hdfs_table);
      }
    }
    int64_t version = -1;
    EXPECT_TRUE(catalog_->GetCatalogVersion(&version).ok());
    EXPECT_EQ(version, removed.max_catalog_version);
    return out;
  };

  ASSERT_TRUE(catalog_->ExecDdl(CreateTable("sales", "cd"), &ddl).ok());
  ASSERT_TRUE(catalog_->ExecDdl(DropTable("sales", "cd"), &ddl).ok());
  const int64_t first_drop = ddl.result.version;
  EXPECT_EQ((std::map<std::string, int64_t>{{"TABLE:sales.cd", first_drop}}), removals(made));
  EXPECT_TRUE(removals(first_drop).empty());

  // Made and dropped again: its latest removal alone.
  ASSERT_TRUE(catalog_->ExecDdl(CreateTable("sales", "cd"), &ddl).ok());
  ASSERT_TRUE(catalog_->ExecDdl(DropTable("sales", "cd"), &ddl).ok());
  const int64_t second_drop = ddl.result.version;
  EXPECT_LT(first_drop, second_drop);
  EXPECT_EQ((std::map<std::string, int64_t>{{"TABLE:sales.cd", second_drop}}), removals(0));

  // A database dropped with its table: both under the one version.
  ASSERT_TRUE(catalog_->ExecDdl(CreateTable("sales", "t"), &ddl).ok());
  TDdlExecRequest drop_db;
  drop_db.__set_ddl_type(TDdlType::DROP_DATABASE);
  TDropDbParams p;
  p.__set_db("sales");
  p.__set_cascade(true);
  drop_db.__set_drop_db_params(p);
  ASSERT_TRUE(catalog_->ExecDdl(drop_db, &ddl).ok());
  const int64_t db_drop = ddl.result.version;
  EXPECT_EQ((std::map<std::string, int64_t>{{"DATABASE:sales", db_drop}, {"TABLE:sales.t", db_drop}}),
            removals(second_drop));
}

// Random names the catalog accepts (its rule: letters, digits and "_", at
// most 128; kept in lower case), created through the catalog and read back from its answer:
// the topic key the catalog server publishes for each object parses back,
// through the query daemon's own key splitting, to the same type, database
// and table, and that parsed object finds the same object in the catalog.
// A name holding any other character, or one character too many, is
// refused naming it, so no key of an accepted name is ambiguous.
TEST_F(CatalogJniTest, AcceptedNamesParseBackFromTheirKeys) {
  std::mt19937 rng(7426);
  // Upper-case letters too: the catalog keeps names in lower case.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto random_name = [&](size_t max_length) {
    std::string name(1 + rng() % max_length, 'a');
    for (char& c : name) c = alphabet[rng() % alphabet.size()];
    return name;
  };
  std::set<std::string> dbs, tables;
  TDdlExecResponse ddl;
  for (int i = 0; i < 12; ++i) {
    // Short and long names alike; the longest the rule allows among them.
    std::string db = i == 0 ? std::string(128, '_') : random_name(i % 2 == 0 ? 6 : 128);
    if (!dbs.insert(lower(db)).second) continue;
    ASSERT_TRUE(catalog_->ExecDdl(CreateDb(db), &ddl).ok()) << db;
    for (int t = 0; t < 3; ++t) {
      std::string table = t == 0 ? db : random_name(t == 1 ? 4 : 128);
      if (!tables.insert(lower(db) + "." + lower(table)).second) continue;
      Status status = catalog_->ExecDdl(CreateTable(db, table), &ddl);
      ASSERT_TRUE(status.ok()) << db << "." << table << ": " << status.GetErrorMsg();
    }
  }
  TGetAllCatalogObjectsResponse all;
  ASSERT_TRUE(catalog_->GetAllCatalogObjects(0, &all).ok());
  std::set<std::string> seen_dbs, seen_tables;
  for (const TCatalogObject& o : all.objects) {
    if (o.type != TCatalogObjectType::DATABASE && o.type != TCatalogObjectType::TABLE) continue;
    const std::string key = TCatalogObjectToEntryKey(o);
    SCOPED_TRACE(key);
    TCatalogObject parsed;
    ASSERT_TRUE(TCatalogObjectFromEntryKey(key, &parsed).ok());
    EXPECT_EQ(o.type, parsed.type);
    if (o.type == TCatalogObjectType::DATABASE) {
      EXPECT_EQ(o.db.db_name, parsed.db.db_name);
      seen_dbs.insert(parsed.db.db_name);
    } else {
      EXPECT_EQ(o.table.db_name, parsed.table.db_name);
      EXPECT_EQ(o.table.tbl_name, parsed.table.tbl_name);
      seen_tables.insert(parsed.table.db_name + "." + parsed.table.tbl_name);
    }
    // The key of the parsed object is the key it came from.
    EXPECT_EQ(key, TCatalogObjectToEntryKey(parsed));
    TCatalogObject found;
    ASSERT_TRUE(catalog_->GetCatalogObject(parsed, &found).ok());
    EXPECT_EQ(key, TCatalogObjectToEntryKey(found));
    EXPECT_EQ(o.catalog_version, found.catalog_version);
  }
  EXPECT_EQ(dbs, seen_dbs);
  EXPECT_EQ(tables, seen_tables);

  // Names one step outside the rule: refused naming the name, nothing made.
  const std::string outside[] = {".", ":", "/", "-", " ", "\xc3\xa9"};
  for (int i = 0; i < 20; ++i) {
    std::string name = random_name(20);
    name.insert(rng() % (name.size() + 1), outside[i % (sizeof(outside) / sizeof(outside[0]))]);
    SCOPED_TRACE(name);
    Status status = catalog_->ExecDdl(CreateDb(name), &ddl);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Invalid database name: '" + name + "'"))
        << status.GetErrorMsg();
    status = catalog_->ExecDdl(CreateTable(*dbs.begin(), name), &ddl);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Invalid table name: '" + lower(name) + "'"))
        << status.GetErrorMsg();
  }
  const std::string too_long(129, 'a');
  EXPECT_FALSE(catalog_->ExecDdl(CreateDb(too_long), &ddl).ok());
  TGetAllCatalogObjectsResponse after;
  ASSERT_TRUE(catalog_->GetAllCatalogObjects(0, &after).ok());
  EXPECT_EQ(all.objects.size(), after.objects.size());

  // Every table dropped by its names, the longest among them: no table's
  // file is left in the directory.
  for (const std::string& name : tables) {
    TDdlExecRequest drop;
    drop.__set_ddl_type(TDdlType::DROP_TABLE);
    TDropTableOrViewParams p;
    p.table_name.__set_db_name(name.substr(0, name.find('.')));
    p.table_name.__set_table_name(name.substr(name.find('.') + 1));
    drop.__set_drop_table_or_view_params(p);
    Status status = catalog_->ExecDdl(drop, &ddl);
    EXPECT_TRUE(status.ok()) << name << ": " << status.GetErrorMsg();
  }
  ASSERT_TRUE(catalog_->GetAllCatalogObjects(0, &after).ok());
  for (const TCatalogObject& o : after.objects) {
    EXPECT_NE(TCatalogObjectType::TABLE, o.type) << TCatalogObjectToEntryKey(o);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(0u, e.path().filename().string().rfind("table-", 0)) << e.path();
  }
}

}  // namespace
}  // namespace orvex
