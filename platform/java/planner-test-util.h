// Copyright (c) the Orvex developers.
//
// For tests of the planner stand-in through JNI: a fixture catalog written
// as a catalog directory, the JniFrontend resolved from the bridge's method
// table, and the JniCatalog resolved from the catalog wrapper's.

#ifndef ORVEX_PLATFORM_JAVA_PLANNER_TEST_UTIL_H
#define ORVEX_PLATFORM_JAVA_PLANNER_TEST_UTIL_H

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "exprs/builtin-symbols.h"
#include "generated/CatalogInternalService_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "platform/hdfs/jni-helper.h"
#include "rpc/thrift-util.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "util/jni-util.h"

namespace orvex {

// The method table of the planner bridge, as the bridge resolves it.
struct MethodRow {
  const char* name;
  const char* signature;
};
inline const MethodRow kFrontendMethods[] = {
    {"<init>", "(ZLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)V"},
    {"createExecRequest", "([B)[B"},
    {"getExplainPlan", "([B)Ljava/lang/String;"},
    {"getHadoopConfig", "([B)[B"},
    {"getHadoopConfig", "(Z)Ljava/lang/String;"},
    {"checkConfiguration", "()Ljava/lang/String;"},
    {"updateCatalogCache", "([B)[B"},
    {"getTableNames", "([B)[B"},
    {"describeTable", "([B)[B"},
    {"showCreateTable", "([B)Ljava/lang/String;"},
    {"getDbNames", "([B)[B"},
    {"getDataSrcMetadata", "([B)[B"},
    {"getStats", "([B)[B"},
    {"getFunctions", "([B)[B"},
    {"getCatalogObject", "([B)[B"},
    {"execHiveServer2MetadataOp", "([B)[B"},
    {"setCatalogInitialized", "()V"},
    {"loadTableData", "([B)[B"},
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/planner-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

template <typename T>
inline std::string Json(const T& msg) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol protocol(buffer);
  msg.write(&protocol);
  return buffer->getBufferAsString();
}

template <typename T>
inline std::string Binary(const T& msg) {
  ThriftSerializer serializer(false);
  std::string bytes;
  EXPECT_TRUE(serializer.Serialize(msg, &bytes).ok());
  return bytes;
}

inline TColumnType Type(TPrimitiveType::type t, int precision = 0, int scale = 0) {
  TColumnType type;
  type.__set_type(t);
  if (t == TPrimitiveType::DECIMAL) {
    type.__set_precision(precision);
    type.__set_scale(scale);
  }
  return type;
}

inline TColumn Col(const std::string& name, const TColumnType& type) {
  TColumn c;
  c.columnName = name;
  c.columnType = type;
  return c;
}

inline TCatalogObject Database(const std::string& name) {
  TCatalogObject o;
  o.type = TCatalogObjectType::DATABASE;
  o.catalog_version = 1;
  o.__isset.db = true;
  o.db.db_name = name;
  return o;
}

inline TCatalogObject Table(const std::string& db, const std::string& name, const std::vector<TColumn>& cols,
                     const std::string& location, const std::vector<TColumn>& keys = {}) {
  TCatalogObject o;
  o.type = TCatalogObjectType::TABLE;
  o.catalog_version = 2;
  o.__isset.table = true;
  o.table.db_name = db;
  o.table.tbl_name = name;
  o.table.__set_columns(cols);
  if (!keys.empty()) o.table.__set_clustering_columns(keys);
  THdfsTable hdfs;
  hdfs.hdfsBaseDir = location;
  for (const TColumn& c : keys) hdfs.colNames.push_back(c.columnName);
  for (const TColumn& c : cols) hdfs.colNames.push_back(c.columnName);
  hdfs.nullPartitionKeyValue = "__NULL__";
  hdfs.nullColumnValue = "\\N";
  THdfsPartition p;
  p.lineDelim = '\n';
  p.fieldDelim = ',';
  p.collectionDelim = ',';
  p.mapKeyDelim = ':';
  p.escapeChar = '\\';
  p.fileFormat = THdfsFileFormat::TEXT;
  p.blockSize = 0;
  p.compression = THdfsCompression::NONE;
  p.__set_location(location);
  hdfs.partitions[0] = p;
  o.table.__set_hdfs_table(hdfs);
  return o;
}

// A partitioned table as the catalog keeps a new one: no partition but the
// pattern (id -1, no location) that written partitions take their format
// from.
inline TCatalogObject PartitionedTable(const std::string& db, const std::string& name,
                                       const std::vector<TColumn>& cols,
                                       const std::string& location,
                                       const std::vector<TColumn>& keys) {
  TCatalogObject o = Table(db, name, cols, location, keys);
  THdfsPartition pattern = o.table.hdfs_table.partitions[0];
  pattern.__isset.location = false;
  pattern.location.clear();
  pattern.__set_id(-1);
  o.table.hdfs_table.partitions.clear();
  o.table.hdfs_table.partitions[-1] = pattern;
  return o;
}

// The fixture catalog: databases default (t1, t2, t3), sales (orders,
// Items), empty_db without tables.
inline std::vector<TCatalogObject> FixtureObjects() {
  std::vector<TCatalogObject> objects = {Database("default"), Database("sales"), Database("empty_db")};
  objects.push_back(Table("default", "t1",
                          {Col("a", Type(TPrimitiveType::INT)), Col("b", Type(TPrimitiveType::STRING)),
                           Col("c", Type(TPrimitiveType::DOUBLE)),
                           Col("d", Type(TPrimitiveType::DECIMAL, 10, 2)),
                           Col("e", Type(TPrimitiveType::BOOLEAN))},
                          "/planner-test/t1"));
  objects.push_back(Table("default", "t2",
                          {Col("a", Type(TPrimitiveType::INT)), Col("x", Type(TPrimitiveType::BIGINT)),
                           Col("ts", Type(TPrimitiveType::TIMESTAMP)),
                           Col("s", Type(TPrimitiveType::SMALLINT))},
                          "/planner-test/t2"));
  objects.push_back(Table("default", "t3",
                          {Col("a", Type(TPrimitiveType::INT)), Col("y", Type(TPrimitiveType::TINYINT))},
                          "/planner-test/t3", {Col("k", Type(TPrimitiveType::STRING))}));
  objects.push_back(Table("sales", "orders", {Col("id", Type(TPrimitiveType::BIGINT)),
                                              Col("amount", Type(TPrimitiveType::DECIMAL, 18, 4))},
                          "/planner-test/orders"));
  objects.push_back(Table("sales", "items", {Col("id", Type(TPrimitiveType::BIGINT))},
                          "/planner-test/items"));
  objects.push_back(Table("sales", "item_archive", {Col("id", Type(TPrimitiveType::BIGINT))},
                          "/planner-test/item_archive"));
  return objects;
}

inline void WriteCatalogFiles(const std::string& dir, const std::vector<TCatalogObject>& objects) {
  int i = 0;
  for (const TCatalogObject& o : objects) {
    WriteFile(dir + "/object-" + std::to_string(i++) + ".json", Json(o));
  }
  WriteFile(dir + "/version", "7\n");
}

inline void SetProperty(JNIEnv* env, const std::string& key, const char* value) {
  JniLocalFrame frame;
  ASSERT_TRUE(frame.push(env).ok());
  jclass cl = env->FindClass("com/halvane/orvex/test/PlannerTestSupport");
  ASSERT_NE(nullptr, cl);
  jmethodID m = env->GetStaticMethodID(cl, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)V");
  ASSERT_NE(nullptr, m);
  jstring k = env->NewStringUTF(key.c_str());
  jstring v = value == nullptr ? nullptr : env->NewStringUTF(value);
  env->CallStaticVoidMethod(cl, m, k, v);
  ASSERT_FALSE(env->ExceptionCheck());
}

// Every expression of a planned request: the fragments' outputs and each
// node's conjuncts, grouping and aggregate calls, sort slots, join
// conditions and union rows.
inline std::vector<const TExpr*> PlanExprs(const TQueryExecRequest& q) {
  std::vector<const TExpr*> exprs;
  for (const TPlanFragment& f : q.fragments) {
    for (const TExpr& e : f.output_exprs) exprs.push_back(&e);
    for (const TPlanNode& n : f.plan.nodes) {
      for (const TExpr& e : n.conjuncts) exprs.push_back(&e);
      for (const TExpr& e : n.agg_node.grouping_exprs) exprs.push_back(&e);
      for (const TExpr& e : n.agg_node.aggregate_functions) exprs.push_back(&e);
      for (const TExpr& e : n.sort_node.sort_info.sort_tuple_slot_exprs) exprs.push_back(&e);
      for (const TExpr& e : n.hash_join_node.other_join_conjuncts) exprs.push_back(&e);
      for (const TEqJoinCondition& c : n.hash_join_node.eq_join_conjuncts) {
        exprs.push_back(&c.left);
        exprs.push_back(&c.right);
      }
      for (const auto& list : n.union_node.result_expr_lists) for (const TExpr& e : list) exprs.push_back(&e);
      for (const auto& list : n.union_node.const_expr_lists) for (const TExpr& e : list) exprs.push_back(&e);
    }
  }
  return exprs;
}

// What a call node of a plan names against the census: its built-in by
// symbol, with the argument types its children have and the result type the
// node has (a scalar function); or the census row of its aggregate with the
// same entry points and types, called on the rows or, in a merging
// aggregation ('merge'), on the intermediate values. "" when it agrees.
inline std::string CallProblems(const TExpr& e, size_t i, bool merge, size_t* next) {
  const TExprNode& n = e.nodes[i];
  std::vector<ColumnType> children;
  size_t at = i + 1;
  for (int c = 0; c < n.num_children; ++c) {
    children.push_back(ColumnType(e.nodes[at].type));
    std::string inner = CallProblems(e, at, merge, &at);
    if (!inner.empty()) return inner;
  }
  *next = at;
  if (!n.__isset.fn) return "";
  const ColumnType type(n.type);
  if (n.fn.__isset.aggregate_fn) {
    const TAggregateFunction& a = n.fn.aggregate_fn;
    auto sym = [](const char* s) { return std::string(s) == "-" ? std::string() : std::string(s); };
    // Called on the rows (its argument), or in a merging aggregation on
    // the intermediate values (one child of the intermediate type).
    bool named = false;
    for (const BuiltinAggregate& row : BuiltinAggregateTable()) {
      if (n.fn.name.function_name != row.sql_name) continue;
      named = true;
      const bool fits =
          merge ? children.size() == 1 && BuiltinTypeAccepts(row.intermediate_type, children[0])
                : children.empty() ? std::string(row.arg_type) == "-"
                                   : children.size() == 1 && BuiltinTypeAccepts(row.arg_type, children[0]);
      if (!fits) continue;
      if (a.init_fn_symbol == row.init && a.update_fn_symbol == row.update && a.merge_fn_symbol == row.merge &&
          a.serialize_fn_symbol == sym(row.serialize) && a.finalize_fn_symbol == sym(row.finalize) &&
          BuiltinTypeAccepts(row.intermediate_type, ColumnType(a.intermediate_type)) &&
          BuiltinTypeAccepts(row.result_type, type)) {
        return "";
      }
    }
    if (named) {
      return "aggregate " + n.fn.name.function_name + " of " + std::to_string(children.size()) +
             " arguments names other entry points or types than the census: " + a.update_fn_symbol + "\n";
    }
    return "no aggregate " + n.fn.name.function_name + " over these arguments in the census\n";
  }
  if (!n.fn.__isset.scalar_fn) return "";
  const std::string& symbol = n.fn.scalar_fn.symbol;
  // One entry point may serve several rows of the census (round of a DECIMAL to a scale of
  // any integer type): the call is sound when it meets one of them.
  std::string first_problem;
  bool found = false;
  for (const BuiltinSymbol& row : BuiltinSymbolTable()) {
    if (symbol != row.symbol) continue;
    found = true;
    const BuiltinSymbol* b = &row;
    std::stringstream problem;
    std::vector<std::string> params;
    std::string args = b->arg_types;
    if (args != "-") {
      std::stringstream split(args);
      std::string p;
      while (std::getline(split, p, ',')) params.push_back(p);
    }
    std::string repeated;
    if (!params.empty() && params.back().size() > 3 &&
        params.back().compare(params.back().size() - 3, 3, "...") == 0) {
      repeated = params.back().substr(0, params.back().size() - 3);
      params.pop_back();
    }
    // A cast's argument is its one child; the target is the node's type.
    const bool arity = repeated.empty() ? children.size() == params.size() : children.size() >= params.size();
    if (!arity) problem << symbol << ": " << children.size() << " arguments, the census has " << args << "\n";
    for (size_t c = 0; arity && c < children.size(); ++c) {
      const std::string& want = c < params.size() ? params[c] : repeated;
      if (!BuiltinTypeAccepts(want, children[c])) {
        problem << symbol << ": argument " << c + 1 << " is " << children[c] << ", the census has " << want << "\n";
      }
    }
    if (std::string(b->return_type) != "-" && !BuiltinTypeAccepts(b->return_type, type)) {
      problem << symbol << ": result " << type << ", the census has " << b->return_type << "\n";
    }
    if (problem.str().empty()) return "";
    if (first_problem.empty()) first_problem = problem.str();
  }
  if (!found) return "no built-in " + symbol + "\n";
  return first_problem;
}

// What in a plan disagrees with the back end: a descriptor table that does
// not build, a tuple laid out otherwise than DescriptorTblBuilder lays out
// its slot types, a symbol that is no built-in of this program or a call
// whose argument or result types are not its built-in's. "" when nothing
// does.
inline std::string ContractProblems(const TQueryExecRequest& q) {
  std::stringstream problems;
  ObjectPool pool;
  DescriptorTbl* tbl = nullptr;
  Status s = DescriptorTbl::Create(&pool, q.desc_tbl, &tbl);
  if (!s.ok()) problems << "descriptor table: " << s.GetErrorMsg() << "\n";
  for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
    std::vector<ColumnType> types;
    std::vector<const TSlotDescriptor*> slots;
    for (const TSlotDescriptor& slot : q.desc_tbl.slotDescriptors) {
      if (slot.parent == t.id) slots.push_back(&slot);
    }
    std::sort(slots.begin(), slots.end(),
              [](const TSlotDescriptor* x, const TSlotDescriptor* y) { return x->slotIdx < y->slotIdx; });
    for (const TSlotDescriptor* slot : slots) types.push_back(ColumnType(slot->slotType));
    DescriptorTblBuilder expected;
    expected.AddTuple(types);
    const TDescriptorTable& e = expected.thrift();
    if (e.tupleDescriptors[0].byteSize != t.byteSize || e.tupleDescriptors[0].numNullBytes != t.numNullBytes) {
      problems << "tuple " << t.id << " size or null bytes\n";
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      if (e.slotDescriptors[i].byteOffset != slots[i]->byteOffset ||
          e.slotDescriptors[i].nullIndicatorByte != slots[i]->nullIndicatorByte ||
          e.slotDescriptors[i].nullIndicatorBit != slots[i]->nullIndicatorBit) {
        problems << "tuple " << t.id << " slot " << i << " layout\n";
      }
    }
  }
  std::set<const TExpr*> merging;
  for (const TPlanFragment& f : q.fragments) {
    for (const TPlanNode& n : f.plan.nodes) {
      if (!n.agg_node.is_merge) continue;
      for (const TExpr& e : n.agg_node.aggregate_functions) merging.insert(&e);
    }
  }
  for (const TExpr* e : PlanExprs(q)) {
    size_t next = 0;
    if (!e->nodes.empty()) problems << CallProblems(*e, 0, merging.count(e) != 0, &next);
  }
  return problems.str();
}

// One JniFrontend, its methods resolved from the table.
class TestFrontend {
 public:
  // 'status' gets the constructor's exception, if any.
  explicit TestFrontend(Status* status, const std::string& server_name = "",
                    const std::string& policy_file = "", const std::string& sentry = "") {
    JNIEnv* env = getJNIEnv();
    JniLocalFrame frame;
    *status = frame.push(env);
    if (!status->ok()) return;
    jclass cl = env->FindClass("com/halvane/orvex/service/JniFrontend");
    *status = JniUtil::GetJniExceptionMsg(env);
    if (!status->ok()) return;
    for (const MethodRow& row : kFrontendMethods) {
      JniMethodDescriptor d{row.name, row.signature, &ids_[std::string(row.name) + row.signature]};
      *status = JniUtil::LoadJniMethod(env, cl, &d);
      if (!status->ok()) return;
    }
    jstring a = env->NewStringUTF(server_name.c_str());
    jstring b = env->NewStringUTF(policy_file.c_str());
    jstring c = env->NewStringUTF(sentry.c_str());
    jstring d = env->NewStringUTF("org.example.Provider");
    jobject obj = env->NewObject(cl, Id("<init>"), JNI_TRUE, a, b, c, d, 3, 0);
    *status = JniUtil::GetJniExceptionMsg(env);
    if (!status->ok()) return;
    *status = JniUtil::LocalToGlobalRef(env, obj, &obj_);
  }

  jmethodID Id(const std::string& name) const {
    for (const auto& e : ids_) {
      if (e.first.compare(0, name.size() + 1, name + "(") == 0) return e.second;
    }
    return nullptr;
  }
  jmethodID IdSig(const std::string& name_and_sig) const { return ids_.at(name_and_sig); }
  jobject obj() const { return obj_; }

  template <typename Req, typename Resp>
  Status Call(const std::string& method, const Req& req, Resp* resp) const {
    // Reading into a used object would keep the optional fields it lacks.
    *resp = Resp();
    return JniUtil::CallJniMethod(obj_, IdSig(method + "([B)[B"), req, resp);
  }

  // 'num_nodes' is the query option (-1: not set, which plans for every node).
  Status Exec(const std::string& stmt, TExecRequest* out, const std::string& db = "default",
              int num_nodes = -1) const {
    TQueryCtx ctx = Context(stmt, db, num_nodes);
    return Call("createExecRequest", ctx, out);
  }

  static TQueryCtx Context(const std::string& stmt, const std::string& db = "default", int num_nodes = -1) {
    TQueryCtx ctx;
    ctx.request.stmt = stmt;
    if (num_nodes >= 0) ctx.request.query_options.__set_num_nodes(num_nodes);
    ctx.query_id.hi = 0x1234;
    ctx.query_id.lo = 0x5678;
    ctx.session.database = db;
    ctx.now_string = "2026-12-19 10:00:00";
    ctx.pid = 42;
    TNetworkAddress coord;
    coord.hostname = "127.0.0.1";
    coord.port = 22000;
    ctx.__set_coord_address(coord);
    return ctx;
  }

  std::string CheckConfiguration() const {
    JNIEnv* env = getJNIEnv();
    JniLocalFrame frame;
    EXPECT_TRUE(frame.push(env).ok());
    jstring s = static_cast<jstring>(env->CallObjectMethod(obj_, Id("checkConfiguration")));
    EXPECT_FALSE(env->ExceptionCheck());
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
  }

 private:
  std::map<std::string, jmethodID> ids_;
  jobject obj_ = nullptr;
};


// The catalog wrapper's method table, in the order it resolves it.
inline const MethodRow kCatalogMethods[] = {
    {"<init>", "(ZILjava/lang/String;II)V"},
    {"updateCatalog", "([B)[B"},
    {"execDdl", "([B)[B"},
    {"resetMetadata", "([B)[B"},
    {"getTableNames", "([B)[B"},
    {"getDbNames", "([B)[B"},
    {"getFunctions", "([B)[B"},
    {"getCatalogObject", "([B)[B"},
    {"getCatalogObjects", "(J)[B"},
    {"getCatalogVersion", "()J"},
    {"prioritizeLoad", "([B)V"},
};

// One JniCatalog over a directory, its methods resolved from the table.
class TestCatalog {
 public:
  TestCatalog(Status* status, const std::string& dir, const std::string& sentry = "") {
    JNIEnv* env = getJNIEnv();
    SetProperty(env, "orvex.catalog.dir", dir.c_str());
    JniLocalFrame frame;
    *status = frame.push(env);
    if (!status->ok()) return;
    jclass cl = env->FindClass("com/halvane/orvex/service/JniCatalog");
    *status = JniUtil::GetJniExceptionMsg(env);
    if (!status->ok()) return;
    for (const MethodRow& row : kCatalogMethods) {
      JniMethodDescriptor d{row.name, row.signature, &ids_[row.name]};
      *status = JniUtil::LoadJniMethod(env, cl, &d);
      if (!status->ok()) return;
    }
    close_id_ = env->GetMethodID(cl, "close", "()V");
    jstring s = env->NewStringUTF(sentry.c_str());
    jobject obj = env->NewObject(cl, ids_["<init>"], JNI_TRUE, 16, s, 3, 0);
    *status = JniUtil::GetJniExceptionMsg(env);
    if (!status->ok()) return;
    *status = JniUtil::LocalToGlobalRef(env, obj, &obj_);
  }

  // Gives the directory's lock up, as the daemon's exit would.
  ~TestCatalog() {
    if (obj_ == nullptr) return;
    JNIEnv* env = getJNIEnv();
    env->CallVoidMethod(obj_, close_id_);
    env->ExceptionClear();
    env->DeleteGlobalRef(obj_);
  }

  // A response read into an object keeps the optional fields it lacks, so
  // each call reads into a fresh one.
  template <typename Req, typename Resp>
  Status Call(const std::string& method, const Req& req, Resp* resp) const {
    *resp = Resp();
    return JniUtil::CallJniMethod(obj_, ids_.at(method), req, resp);
  }

  Status Ddl(const TDdlExecRequest& req, TDdlExecResponse* resp = nullptr) const {
    TDdlExecResponse ignored;
    return Call("execDdl", req, resp != nullptr ? resp : &ignored);
  }

  Status Objects(int64_t version, TGetAllCatalogObjectsResponse* resp) const {
    *resp = TGetAllCatalogObjectsResponse();
    JNIEnv* env = getJNIEnv();
    JniLocalFrame frame;
    RETURN_IF_ERROR(frame.push(env));
    jobject bytes = env->CallObjectMethod(obj_, ids_.at("getCatalogObjects"), static_cast<jlong>(version));
    RETURN_IF_ERROR(JniUtil::GetJniExceptionMsg(env));
    return DeserializeThriftMsg(env, static_cast<jbyteArray>(bytes), resp);
  }

  Status Version(int64_t* version) const {
    JNIEnv* env = getJNIEnv();
    jlong v = env->CallLongMethod(obj_, ids_.at("getCatalogVersion"));
    RETURN_IF_ERROR(JniUtil::GetJniExceptionMsg(env));
    *version = v;
    return Status::OK;
  }

  jobject obj() const { return obj_; }
  jmethodID id(const std::string& name) const { return ids_.at(name); }

 private:
  std::map<std::string, jmethodID> ids_;
  jmethodID close_id_ = nullptr;
  jobject obj_ = nullptr;
};

}  // namespace orvex

#endif
