// Copyright (c) the Orvex developers.
//
// The catalog service and both client-facing services against an
// independent peer (service-peer.py: Debian's Python Thrift library over
// bindings the compiler made from the same definitions): its client calls
// every method of our three servers, and our clients call every method of
// its servers, each request and each answer (success and every declared
// exception) with a value other than the default in every field. The peer
// compares what each side read with what was sent; this catches what our
// generation steps and patches would break on the wire. The peer also checks
// every wrapper struct of the catalog service and OrvexService against the
// services' method tables, which catches a definition both sides would share.

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/CatalogService.h"
#include "generated/OrvexHiveServer2Service.h"
#include "generated/OrvexService.h"
#include "rpc/auth-test-util.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/test-util.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {
namespace {

// The subcommands gen, client, serve and check are appended to this prefix, so it has to end in a
// space. The timeout holds for each run on its own, the long-lived serve included, so a peer that
// hangs ends after 300 seconds instead of blocking the test.
const std::string kPeer = std::string("timeout 300 /usr/bin/python3 ") + SERVICE_PEER + " " +
    PEER_BINDINGS + " " + PEER_JSON_DIR + " ";
// Every method once with its success value, and once with each declared
// exception: 45 methods, 16 declared exceptions.
const char kAllPassed[] = "\n61 passed, 0 failed\n";

// Reads one struct in the binary protocol, as WriteMsg writes it (the false argument stands for
// not compact). Failure is thrown, since a function that returns T cannot use ASSERT. Under
// FileHandler the generated processor turns the exception into an error answer to the client;
// under Drive it reaches the catch around the call in the test. The path goes into the message,
// because the same code reads the files of 45 methods.
template <class T>
T ReadMsg(const std::string& path) {
  const std::string bytes = ReadFile(path);
  T msg;
  // The length is in and out: the buffer's size on entry, the bytes used on return. That is why it
  // is a variable of its own and not bytes.size() passed directly.
  uint32_t len = static_cast<uint32_t>(bytes.size());
  Status status =
      DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false, &msg);
  if (!status.ok()) throw std::runtime_error(path + ": " + status.GetErrorMsg());
  return msg;
}

// The counterpart of ReadMsg. A struct that does not serialize stops the whole process through
// CHECK, while a bad file in ReadMsg only fails the one call.
template <class T>
void WriteMsg(const std::string& path, const T& msg) {
  ThriftSerializer serializer(false);
  std::string bytes;
  CHECK(serializer.Serialize(msg, &bytes).ok());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. Whoever
  // is told next that the call is done finds the complete file. An earlier file of the same name
  // is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Serves every method from the peer's files: writes the arguments it read
// to KEY.received and answers KEY.answer, success or declared exception.
class FileHandler : public OrvexServiceIf,
                    public OrvexHiveServer2ServiceIf,
                    public CatalogServiceIf {
 public:
  // One handler object serves all three servers. It keeps no state besides the directory; what
  // belongs to a call lives in locals and in files named after the method.
  explicit FileHandler(const std::string& dir) : dir_(dir) {}

  // Quendle.
  void query(quendle::QueryHandle& out, const quendle::Query& query) override {
    // The args struct is the one the generated code itself uses on the wire, so the received file
    // has the same form as the request's argument struct. Plain assignment does not set __isset,
    // which is enough here: generated writers write fields of default requiredness regardless of
    // it.
    quendle::QuendleService_query_args a;
    a.query = query;
    auto r = Serve<quendle::QuendleService_query_result>("QuendleService.query", a);
    // The result struct carries either a success or an exception, told apart by __isset. Throwing
    // the declared type lets the generated processor put it into the same field of the answer, and
    // out stays untouched. The methods below with declared exceptions follow this pattern.
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  void executeAndWait(quendle::QueryHandle& out, const quendle::Query& query,
                      const std::string& client_ctx) override {
    quendle::QuendleService_executeAndWait_args a;
    a.query = query;
    a.clientCtx = client_ctx;
    auto r = Serve<quendle::QuendleService_executeAndWait_result>(
        "QuendleService.executeAndWait", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  void explain(quendle::QueryExplanation& out, const quendle::Query& query) override {
    quendle::QuendleService_explain_args a;
    a.query = query;
    auto r = Serve<quendle::QuendleService_explain_result>("QuendleService.explain", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  // Two declared exceptions: error holds a QueryNotFoundException and error2 a QuendleException,
  // the same pairing as in the fetch entry of Calls(). Each needs its own test, since a forgotten
  // one would be answered as a success with a default value.
  void fetch(quendle::Results& out, const quendle::QueryHandle& query_id, const bool start_over,
             const int32_t fetch_size) override {
    quendle::QuendleService_fetch_args a;
    a.query_id = query_id;
    a.start_over = start_over;
    a.fetch_size = fetch_size;
    auto r = Serve<quendle::QuendleService_fetch_result>("QuendleService.fetch", a);
    if (r.__isset.error) throw r.error;
    if (r.__isset.error2) throw r.error2;
    out = r.success;
  }
  // Thrift returns enums and other scalars by value, while structs, strings and containers come
  // back through an out parameter. Hence the different shape of this method.
  quendle::QueryState::type get_state(const quendle::QueryHandle& handle) override {
    quendle::QuendleService_get_state_args a;
    a.handle = handle;
    auto r = Serve<quendle::QuendleService_get_state_result>("QuendleService.get_state", a);
    if (r.__isset.error) throw r.error;
    return r.success;
  }
  void get_results_metadata(quendle::ResultsMetadata& out,
                            const quendle::QueryHandle& handle) override {
    quendle::QuendleService_get_results_metadata_args a;
    a.handle = handle;
    auto r = Serve<quendle::QuendleService_get_results_metadata_result>(
        "QuendleService.get_results_metadata", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  // Nothing is declared for this method, so its result struct has only a success field and there
  // is no __isset to test.
  void echo(std::string& out, const std::string& s) override {
    quendle::QuendleService_echo_args a;
    a.s = s;
    out = Serve<quendle::QuendleService_echo_result>("QuendleService.echo", a).success;
  }
  void dump_config(std::string& out) override {
    quendle::QuendleService_dump_config_args a;
    out = Serve<quendle::QuendleService_dump_config_result>("QuendleService.dump_config", a)
              .success;
  }
  void get_log(std::string& out, const std::string& context) override {
    quendle::QuendleService_get_log_args a;
    a.context = context;
    auto r = Serve<quendle::QuendleService_get_log_result>("QuendleService.get_log", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  void get_default_configuration(std::vector<quendle::ConfigVariable>& out,
                                 const bool include_hadoop) override {
    quendle::QuendleService_get_default_configuration_args a;
    a.include_hadoop = include_hadoop;
    out = Serve<quendle::QuendleService_get_default_configuration_result>(
              "QuendleService.get_default_configuration", a)
              .success;
  }
  // A void method still has a result struct, which holds only the exceptions. With neither of them
  // set, returning normally is the success.
  void close(const quendle::QueryHandle& handle) override {
    quendle::QuendleService_close_args a;
    a.handle = handle;
    auto r = Serve<quendle::QuendleService_close_result>("QuendleService.close", a);
    if (r.__isset.error) throw r.error;
    if (r.__isset.error2) throw r.error2;
  }
  // The result has nothing to hand on, but Serve is still needed: it records the arguments, and it
  // throws if the answer file cannot be read.
  void clean(const std::string& log_context) override {
    quendle::QuendleService_clean_args a;
    a.log_context = log_context;
    Serve<quendle::QuendleService_clean_result>("QuendleService.clean", a);
  }

  // Ours.
  void Cancel(TStatus& out, const quendle::QueryHandle& query_id) override {
    OrvexService_Cancel_args a;
    a.query_id = query_id;
    auto r = Serve<OrvexService_Cancel_result>("OrvexService.Cancel", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  void ResetCatalog(TStatus& out) override {
    OrvexService_ResetCatalog_args a;
    out = Serve<OrvexService_ResetCatalog_result>("OrvexService.ResetCatalog", a).success;
  }
  void ResetTable(TStatus& out, const TResetTableReq& request) override {
    OrvexService_ResetTable_args a;
    a.request = request;
    out = Serve<OrvexService_ResetTable_result>("OrvexService.ResetTable", a).success;
  }
  void GetRuntimeProfile(std::string& out, const quendle::QueryHandle& query_id) override {
    OrvexService_GetRuntimeProfile_args a;
    a.query_id = query_id;
    auto r = Serve<OrvexService_GetRuntimeProfile_result>("OrvexService.GetRuntimeProfile", a);
    if (r.__isset.error) throw r.error;
    out = r.success;
  }
  void CloseInsert(TInsertResult& out, const quendle::QueryHandle& handle) override {
    OrvexService_CloseInsert_args a;
    a.handle = handle;
    auto r = Serve<OrvexService_CloseInsert_result>("OrvexService.CloseInsert", a);
    if (r.__isset.error) throw r.error;
    if (r.__isset.error2) throw r.error2;
    out = r.success;
  }
  void PingOrvexService(TPingOrvexServiceResp& out) override {
    OrvexService_PingOrvexService_args a;
    out = Serve<OrvexService_PingOrvexService_result>("OrvexService.PingOrvexService", a)
              .success;
  }
  void GetExecSummary(TExecSummary& out, const quendle::QueryHandle& handle) override {
    OrvexService_GetExecSummary_args a;
    a.handle = handle;
    auto r = Serve<OrvexService_GetExecSummary_result>("OrvexService.GetExecSummary", a);
    if (r.__isset.error) throw r.error;
    if (r.__isset.error2) throw r.error2;
    out = r.success;
  }

  // HiveServer2 and catalog: one request, one response, nothing declared.
#define REQUEST_METHOD(SERVICE, NS, M, RESP, REQ)                                  \
  void M(RESP& out, const REQ& req) override {                                     \
    NS SERVICE##_##M##_args a;                                                     \
    a.req = req;                                                                   \
    out = Serve<NS SERVICE##_##M##_result>(#SERVICE "." #M, a).success;            \
  }
// HS2_METHOD(GetInfo) becomes void GetInfo(hs2::TGetInfoResp& out, const hs2::TGetInfoReq& req).
// It fills hs2::TCLIService_GetInfo_args and uses the files TCLIService.GetInfo.received and
// TCLIService.GetInfo.answer.
#define HS2_METHOD(M) REQUEST_METHOD(TCLIService, hs2::, M, hs2::T##M##Resp, hs2::T##M##Req)
  // GetFunctions exists here and in the catalog service below. The two are overloads with
  // different request and response types, and the service name in the key keeps their files apart.
  HS2_METHOD(OpenSession) HS2_METHOD(CloseSession) HS2_METHOD(GetInfo)
  HS2_METHOD(ExecuteStatement) HS2_METHOD(GetTypeInfo) HS2_METHOD(GetCatalogs)
  HS2_METHOD(GetSchemas) HS2_METHOD(GetTables) HS2_METHOD(GetTableTypes) HS2_METHOD(GetColumns)
  HS2_METHOD(GetFunctions) HS2_METHOD(GetOperationStatus) HS2_METHOD(CancelOperation)
  HS2_METHOD(CloseOperation) HS2_METHOD(GetResultSetMetadata) HS2_METHOD(FetchResults)
  HS2_METHOD(GetDelegationToken) HS2_METHOD(CancelDelegationToken)
  HS2_METHOD(RenewDelegationToken) HS2_METHOD(GetLog)
#undef HS2_METHOD
#define CATALOG_METHOD(M, RESP, REQ) REQUEST_METHOD(CatalogService, , M, RESP, REQ)
  CATALOG_METHOD(ExecDdl, TDdlExecResponse, TDdlExecRequest)
  CATALOG_METHOD(GetCatalogObject, TGetCatalogObjectResponse, TGetCatalogObjectRequest)
  CATALOG_METHOD(ResetMetadata, TResetMetadataResponse, TResetMetadataRequest)
  CATALOG_METHOD(UpdateCatalog, TUpdateCatalogResponse, TUpdateCatalogRequest)
  CATALOG_METHOD(GetFunctions, TGetFunctionsResponse, TGetFunctionsRequest)
  CATALOG_METHOD(PrioritizeLoad, TPrioritizeLoadResponse, TPrioritizeLoadRequest)
#undef CATALOG_METHOD
#undef REQUEST_METHOD

 private:
  // Result is named by the caller and Args is deduced. The arguments are written before the answer
  // is read, so the record exists even when the answer is missing or broken. The answer must be in
  // place when the call arrives. For the key QuendleService.fetch the files are
  // QuendleService.fetch.received and QuendleService.fetch.answer in dir_.
  template <class Result, class Args>
  Result Serve(const std::string& key, const Args& args) {
    WriteMsg(dir_ + "/" + key + ".received", args);
    return ReadMsg<Result>(dir_ + "/" + key + ".answer");
  }

  const std::string dir_;
};

// A directory for the peer's files, with the peer's calls written into it.
class PeerFiles {
 public:
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal. The output of gen is only stored here, because a constructor cannot use
  // ASSERT; each test compares it before it relies on the files.
  PeerFiles() {
    char dir[] = "/tmp/service-peers-XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    dir_ = dir;
    gen_output_ = RunCommand(kPeer + "gen 67 " + dir_);
  }
  // The directory lives exactly as long as the object. Both tests declare it first, so it is
  // destroyed last, after the handler, servers or clients that use its files.
  ~PeerFiles() { RunCommand("rm -rf " + dir_); }

  const std::string& dir() const { return dir_; }
  const std::string& gen_output() const { return gen_output_; }

 private:
  std::string dir_;
  std::string gen_output_;
};

class ServicePeersTest : public testing::Test {
 protected:
  // Runs before each test body, and so before any server or connection of that test is made.
  void SetUp() override { InitRpcTestEnvironment(); }
};

// The peer drives this test: gen writes the files, our three servers answer through FileHandler,
// and the peer's client process makes the calls and prints the verdict. The servers have to serve
// in the background, as RunCommand holds the test's own thread until the client process is done.
TEST_F(ServicePeersTest, PeerClientAgainstOurServers) {
  PeerFiles files;
  // Also the peer's check of the wrapper structs against the method tables.
  ASSERT_EQ("61 calls\n", files.gen_output());
  // The shared pointer converts to each of the three service interfaces, so every processor below
  // gets the same object.
  auto handler = std::make_shared<FileHandler>(files.dir());
  // The port argument is 0 for all three servers, and the ports in use are asked for after Start.
  // This processor also answers the Quendle methods, which OrvexService inherits.
  ThriftServer quendle("quendle-frontend", std::make_shared<OrvexServiceProcessor>(handler), 0);
  ThriftServer hs2("hiveserver2-frontend",
                   std::make_shared<OrvexHiveServer2ServiceProcessor>(handler), 0);
  ThriftServer catalog("CatalogService", std::make_shared<CatalogServiceProcessor>(handler), 0);
  // The two client-facing servers get the frontend's message limit before they start. The catalog
  // server keeps the limit it was constructed with.
  quendle.SetMaxMessageSize(FLAGS_fe_max_message_size);
  hs2.SetMaxMessageSize(FLAGS_fe_max_message_size);
  for (ThriftServer* s : {&quendle, &hs2, &catalog}) ASSERT_TRUE(s->Start().ok());
  const std::string out = RunCommand(kPeer + "client " + std::to_string(quendle.port()) + " " +
                                     std::to_string(hs2.port()) + " " +
                                     std::to_string(catalog.port()) + " " + files.dir());
  // The expected text starts with a newline so that it matches only a whole line: "161 passed, 0
  // failed" does not pass for "61 passed, 0 failed". The newline put before the output lets the
  // summary also be its first line.
  EXPECT_NE(std::string::npos, ("\n" + out).find(kAllPassed)) << out;
}

// Our clients on one connection per port.
struct Clients {
  // The connection is opened here, so a peer that cannot be reached throws before the first call.
  // The receive timeout makes an answer that never comes an exception in that call instead of an
  // endless wait.
  static std::shared_ptr<TBinaryProtocol> Connect(int port) {
    auto socket = std::make_shared<TSocket>("127.0.0.1", port, ThriftConfiguration());
    socket->setRecvTimeout(static_cast<int>(kTestWaitMs));
    auto transport = std::make_shared<TBufferedTransport>(socket);
    transport->open();
    return std::make_shared<TBinaryProtocol>(transport);
  }
  Clients(int quendle_port, int hs2_port, int catalog_port)
      : orvex(Connect(quendle_port)), hs2(Connect(hs2_port)), catalog(Connect(catalog_port)) {}
  // Three clients cover four key prefixes: this one makes both the QuendleService and the
  // OrvexService calls, because its class inherits the Quendle methods.
  OrvexServiceClient orvex;
  OrvexHiveServer2ServiceClient hs2;
  CatalogServiceClient catalog;
};

// One call: reads KEY.args, calls, and writes what came back as a result
// struct to 'got'.
using Call = std::function<void(Clients*, const std::string& args, const std::string& got)>;

// Args and Result are named by the caller, Fn is deduced. The function gets the arguments as read
// and an empty result to fill. An exception it does not catch leaves before WriteMsg, so no got
// file is written for that call.
template <class Args, class Result, class Fn>
void Drive(const std::string& args_path, const std::string& got_path, Fn fn) {
  Args a = ReadMsg<Args>(args_path);
  Result r;
  fn(a, r);
  WriteMsg(got_path, r);
}

// Turns a declared exception back into data. FIELD must be the result field that has this
// exception type, and r is the name of the result in the lambdas below. The flag is needed because
// the generated writer of a result struct writes only a field whose __isset is true.
#define CATCH(FIELD, TYPE)  \
  catch (const TYPE& e) {   \
    r.FIELD = e;            \
    r.__isset.FIELD = true; \
  }
// The flag is set after the call, so a call that throws leaves it false and only the caught
// exception is written. These are two statements without braces of their own, so the macro must
// stand inside a block.
#define RETURNS(CALL)         \
  CALL;                       \
  r.__isset.success = true;

// Maps each key, as it appears in the peer's list of calls, to a function that makes that call.
// The functions capture nothing and get the clients and paths as arguments. The inner lambdas may
// capture by reference, since Drive runs them before it returns.
std::map<std::string, Call> Calls() {
  using quendle::QuendleException;
  using quendle::QueryNotFoundException;
  // Entries are assigned with operator[], so a key given twice would silently replace the first
  // one. The count of 45 checked in the test shows such a loss.
  std::map<std::string, Call> calls;
// QUENDLE_CALL(echo, ...) fills calls["QuendleService.echo"] and drives
// quendle::QuendleService_echo_args and its result. BODY is one macro argument: a comma in it must
// stand inside parentheses, as in a call's argument list, or the preprocessor splits it.
#define QUENDLE_CALL(M, BODY)                                                            \
  calls["QuendleService." #M] = [](Clients* c, const std::string& in, const std::string& out) { \
    Drive<quendle::QuendleService_##M##_args, quendle::QuendleService_##M##_result>(       \
        in, out, [&](auto& a, auto& r) { BODY });                                         \
  };
// Differs from QUENDLE_CALL in the key's prefix and in the namespace of the structs, which for
// this service are in orvex itself.
#define ORVEX_CALL(M, BODY)                                                              \
  calls["OrvexService." #M] = [](Clients* c, const std::string& in, const std::string& out) { \
    Drive<OrvexService_##M##_args, OrvexService_##M##_result>(                           \
        in, out, [&](auto& a, auto& r) { BODY });                                         \
  };
  // If the peer answers with an exception, the client throws it, the success flag stays false and
  // CATCH fills r.error. If it answers with a value, r.success is filled and flagged. Entries
  // without try are methods that declare no exception, and a (void) cast marks a parameter the
  // body does not use.
  QUENDLE_CALL(query, try { RETURNS(c->orvex.query(r.success, a.query)) }
                      CATCH(error, QuendleException))
  QUENDLE_CALL(executeAndWait, try { RETURNS(c->orvex.executeAndWait(r.success, a.query,
                                                                     a.clientCtx)) }
                               CATCH(error, QuendleException))
  QUENDLE_CALL(explain, try { RETURNS(c->orvex.explain(r.success, a.query)) }
                        CATCH(error, QuendleException))
  QUENDLE_CALL(fetch, try { RETURNS(c->orvex.fetch(r.success, a.query_id, a.start_over,
                                                   a.fetch_size)) }
                      CATCH(error, QueryNotFoundException) CATCH(error2, QuendleException))
  QUENDLE_CALL(get_state, try { RETURNS(r.success = c->orvex.get_state(a.handle)) }
                          CATCH(error, QueryNotFoundException))
  QUENDLE_CALL(get_results_metadata,
               try { RETURNS(c->orvex.get_results_metadata(r.success, a.handle)) }
               CATCH(error, QueryNotFoundException))
  QUENDLE_CALL(echo, RETURNS(c->orvex.echo(r.success, a.s)))
  QUENDLE_CALL(dump_config, RETURNS(c->orvex.dump_config(r.success)))
  QUENDLE_CALL(get_log, try { RETURNS(c->orvex.get_log(r.success, a.context)) }
                        CATCH(error, QueryNotFoundException))
  QUENDLE_CALL(get_default_configuration,
               RETURNS(c->orvex.get_default_configuration(r.success, a.include_hadoop)))
  // A void method's success is an empty result.
  QUENDLE_CALL(close, try { c->orvex.close(a.handle); }
                      CATCH(error, QueryNotFoundException) CATCH(error2, QuendleException))
  QUENDLE_CALL(clean, c->orvex.clean(a.log_context); (void)r;)
  ORVEX_CALL(Cancel, try { RETURNS(c->orvex.Cancel(r.success, a.query_id)) }
                     CATCH(error, QuendleException))
  ORVEX_CALL(ResetCatalog, (void)a; RETURNS(c->orvex.ResetCatalog(r.success)))
  ORVEX_CALL(ResetTable, RETURNS(c->orvex.ResetTable(r.success, a.request)))
  ORVEX_CALL(GetRuntimeProfile, try { RETURNS(c->orvex.GetRuntimeProfile(r.success, a.query_id)) }
                                CATCH(error, QuendleException))
  ORVEX_CALL(CloseInsert, try { RETURNS(c->orvex.CloseInsert(r.success, a.handle)) }
                          CATCH(error, QueryNotFoundException) CATCH(error2, QuendleException))
  ORVEX_CALL(PingOrvexService, (void)a; RETURNS(c->orvex.PingOrvexService(r.success)))
  ORVEX_CALL(GetExecSummary, try { RETURNS(c->orvex.GetExecSummary(r.success, a.handle)) }
                             CATCH(error, QueryNotFoundException)
                             CATCH(error2, QuendleException))
#undef QUENDLE_CALL
#undef ORVEX_CALL
#define REQUEST_CALL(KEY, NS, SERVICE, CLIENT, M)                                         \
  calls[KEY] = [](Clients* c, const std::string& in, const std::string& out) {           \
    Drive<NS SERVICE##_##M##_args, NS SERVICE##_##M##_result>(                           \
        in, out, [&](auto& a, auto& r) { RETURNS(c->CLIENT.M(r.success, a.req)) });      \
  };
#define HS2_CALL(M) REQUEST_CALL("TCLIService." #M, hs2::, TCLIService, hs2, M)
  HS2_CALL(OpenSession) HS2_CALL(CloseSession) HS2_CALL(GetInfo) HS2_CALL(ExecuteStatement)
  HS2_CALL(GetTypeInfo) HS2_CALL(GetCatalogs) HS2_CALL(GetSchemas) HS2_CALL(GetTables)
  HS2_CALL(GetTableTypes) HS2_CALL(GetColumns) HS2_CALL(GetFunctions)
  HS2_CALL(GetOperationStatus) HS2_CALL(CancelOperation) HS2_CALL(CloseOperation)
  HS2_CALL(GetResultSetMetadata) HS2_CALL(FetchResults) HS2_CALL(GetDelegationToken)
  HS2_CALL(CancelDelegationToken) HS2_CALL(RenewDelegationToken) HS2_CALL(GetLog)
#undef HS2_CALL
#define CATALOG_CALL(M) REQUEST_CALL("CatalogService." #M, , CatalogService, catalog, M)
  CATALOG_CALL(ExecDdl) CATALOG_CALL(GetCatalogObject) CATALOG_CALL(ResetMetadata)
  CATALOG_CALL(UpdateCatalog) CATALOG_CALL(GetFunctions) CATALOG_CALL(PrioritizeLoad)
#undef CATALOG_CALL
#undef REQUEST_CALL
  return calls;
}

// Here the test drives and the peer serves. Each listed call places the answer wanted, sends the
// stored arguments through our client and saves what came back. The peer's check run then judges
// the files, after the servers have ended.
TEST_F(ServicePeersTest, OurClientsAgainstPeerServers) {
  PeerFiles files;
  ASSERT_EQ("61 calls\n", files.gen_output());
  const std::string dir = files.dir();
  // The peer's servers serve until their input closes.
  FILE* server = popen((kPeer + "serve " + dir + " > " + dir + "/ports 2> " + dir + "/log").c_str(),
                       "w");
  // This only shows that a shell could be started. If the peer itself fails, no line appears in
  // the ports file and its messages are in the log file.
  ASSERT_NE(nullptr, server);
  // Waiting for the newline, and not just for some content, keeps a half-written line from being
  // parsed as a shorter port number.
  WaitFor([&] { return ReadFile(dir + "/ports").find('\n') != std::string::npos; }, 60000);
  int quendle_port = 0, hs2_port = 0, catalog_port = 0;
  // sscanf returns the number of values stored, so 3 means that all three ports were found. The
  // peer's log is shown otherwise.
  ASSERT_EQ(3, sscanf(ReadFile(dir + "/ports").c_str(), "quendle=%d hs2=%d catalog=%d",
                      &quendle_port, &hs2_port, &catalog_port))
      << ReadFile(dir + "/log");
  {
    // The enclosing block closes the connections before pclose, which waits for the peer to exit.
    Clients clients(quendle_port, hs2_port, catalog_port);
    const std::map<std::string, Call> calls = Calls();
    // 12 Quendle, 7 Orvex, 20 HiveServer2 and 6 catalog methods.
    EXPECT_EQ(45u, calls.size());
    std::istringstream lines(ReadFile(dir + "/calls"));
    std::string key, variant;
    int made = 0;
    // Each entry of the list is a key and a variant. A method appears once for its success and
    // once for each exception it declares; fetch, with two exceptions, therefore comes three
    // times.
    while (lines >> key >> variant) {
      SCOPED_TRACE(key + " " + variant);
      auto call = calls.find(key);
      // Must come before call->second is used, as end() has no element to call.
      ASSERT_NE(calls.end(), call);
      const std::string base = dir + "/" + key;
      // Puts the variant's result where the answer for this method is expected. The answer's name
      // has no variant because a request does not tell which one is wanted, so the copy has to be
      // made before the call, and the calls have to run one after another.
      RunCommand("cp " + base + "." + variant + ".result " + base + ".answer");
      try {
        // The arguments are the same for all variants of a method, but the outcome gets a file of
        // its own, so that a later variant does not overwrite it.
        call->second(&clients, base + ".args", base + "." + variant + ".got");
      } catch (const std::exception& e) {
        // Only what is not a declared exception gets here, such as a timeout, an unreadable file
        // or an error reported by the peer. It counts as a failure, and the remaining calls are
        // still made.
        ADD_FAILURE() << e.what() << "\n" << ReadFile(dir + "/log");
      }
      ++made;
    }
    // Failed calls are counted too, so this checks the list and not the outcomes: an empty or
    // shortened list would otherwise pass the loop unnoticed.
    EXPECT_EQ(61, made);
  }
  // Closes the peer's input, which ends its serving, and waits for the process. The check below
  // therefore starts only when the servers no longer write files.
  pclose(server);
  const std::string out = RunCommand(kPeer + "check " + dir);
  EXPECT_NE(std::string::npos, ("\n" + out).find(kAllPassed)) << out;
}

}  // namespace
}  // namespace orvex
