// Copyright (c) the Orvex developers.
//
// The generated HiveServer2 and Quendle processors and clients, in memory:
// one table of behaviours over all 32 methods (dispatch, envelopes, replies
// to handler failures, declared exceptions, missing results), unknown
// names, the event hooks; then hostile bytes against both processors in the
// project's server, with the memory they cost counted.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

#include "generated/QuendleService.h"
#include "generated/TCLIService.h"
#include "generated/client-hostile-calls.h"
#include "generated/client-test-util.h"
#include "rpc/allocation-probe.h"
#include "rpc/buffered-transport.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "rpc/thrift-wire-inspector.h"
#include "util/test-util.h"

namespace hs2 = apache::hive::service::cli::thrift;
using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::TProcessor;
using apache::thrift::TProcessorEventHandler;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
namespace tt = apache::thrift::protocol;

namespace orvex {
namespace {

// Begin() turns the mode into a return value or a throw. Tests print it as a number in their
// traces: kAnswer is 0 and kThrowQuendle is 5, so new modes change those numbers unless added at
// the end.
enum Mode {
  kAnswer,
  kUntouched,       // returns without touching the response
  kThrowRuntime,    // std::runtime_error("x")
  kThrowApp5,       // TApplicationException of type 5, "app-5"
  kThrowNotFound,   // QueryNotFoundException
  kThrowQuendle,    // QuendleException "m", 42, "HY000"
};

// Serves both services; records the methods it was called for.
class Recorder : public hs2::TCLIServiceIf, public quendle::QuendleServiceIf {
 public:
  // mode_ is not covered by lock_, so change it only while no call is running. The tests that use
  // it run the handler on their own thread and set the mode between calls.
  void set_mode(Mode mode) { mode_ = mode; }
  // Returns a copy made under the lock, so a caller can compare the list while handlers on other
  // threads go on adding to it.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }

// The method's name is recorded and also sent back in errorMessage, so the reply itself shows
// which handler ran. The status code keeps its constructed value, which reads back as 0: GetLog
// answers "status 0 GetLog".
#define HS2_METHOD(M)                                                  \
  void M(hs2::T##M##Resp& resp, const hs2::T##M##Req&) override {      \
    if (!Begin(#M)) return;                                            \
    resp.status.__set_errorMessage(#M);                                \
    Fill(&resp);                                                       \
  }
  // These twenty names and the twelve Quendle overrides below make up the 32 methods the table
  // test counts. Each name must equal the one in AllMethods(), because the tests compare it with
  // the recorded calls.
  HS2_METHOD(OpenSession) HS2_METHOD(CloseSession) HS2_METHOD(GetInfo)
  HS2_METHOD(ExecuteStatement) HS2_METHOD(GetTypeInfo) HS2_METHOD(GetCatalogs)
  HS2_METHOD(GetSchemas) HS2_METHOD(GetTables) HS2_METHOD(GetTableTypes) HS2_METHOD(GetColumns)
  HS2_METHOD(GetFunctions) HS2_METHOD(GetOperationStatus) HS2_METHOD(CancelOperation)
  HS2_METHOD(CloseOperation) HS2_METHOD(GetResultSetMetadata) HS2_METHOD(FetchResults)
  HS2_METHOD(GetDelegationToken) HS2_METHOD(CancelDelegationToken)
  HS2_METHOD(RenewDelegationToken) HS2_METHOD(GetLog)
#undef HS2_METHOD

  void query(quendle::QueryHandle& h, const quendle::Query& q) override {
    // The Quendle handlers build their answer from their arguments, so one that is lost, swapped
    // or altered on the way shows up in the text the test compares.
    if (Begin("query")) h.id = "query " + q.query;
  }
  void executeAndWait(quendle::QueryHandle& h, const quendle::Query& q,
                      const std::string& ctx) override {
    if (Begin("executeAndWait")) h.id = "executeAndWait " + q.query + " " + ctx;
  }
  void explain(quendle::QueryExplanation& e, const quendle::Query& q) override {
    if (Begin("explain")) e.textual = "explain " + q.query;
  }
  void fetch(quendle::Results& r, const quendle::QueryHandle& h, bool start_over,
             int32_t fetch_size) override {
    if (Begin("fetch")) {
      // to_string prints the bool as 0 or 1, so handle "h", true and 7 become the single row
      // "fetch h 1 7".
      r.data = {"fetch " + h.id + " " + std::to_string(start_over) + " " +
                std::to_string(fetch_size)};
    }
  }
  quendle::QueryState::type get_state(const quendle::QueryHandle& h) override {
    // The result is a return value here, not an out parameter, so even the untouched case has to
    // give some state.
    if (!Begin("get_state")) return quendle::QueryState::CREATED;
    // RUNNING comes back only if the handle's id arrived as "h"; the table expects it as "state
    // 3". A handle that was not decoded gives EXCEPTION and fails the comparison.
    return h.id == "h" ? quendle::QueryState::RUNNING : quendle::QueryState::EXCEPTION;
  }
  void get_results_metadata(quendle::ResultsMetadata& m, const quendle::QueryHandle& h) override {
    if (Begin("get_results_metadata")) m.delim = "get_results_metadata " + h.id;
  }
  void echo(std::string& out, const std::string& s) override {
    if (Begin("echo")) out = "echo " + s;
  }
  void dump_config(std::string& out) override {
    if (Begin("dump_config")) out = "dump_config";
  }
  void get_log(std::string& out, const std::string& ctx) override {
    if (Begin("get_log")) out = "get_log " + ctx;
  }
  void get_default_configuration(std::vector<quendle::ConfigVariable>& out,
                                 bool include_hadoop) override {
    if (!Begin("get_default_configuration")) return;
    // One entry is enough to carry the text; the flag is printed as 1 for true, giving
    // "get_default_configuration 1".
    out.resize(1);
    out[0].key = "get_default_configuration " + std::to_string(include_hadoop);
  }
  // Neither close nor clean has a result to fill, so the value of Begin() is dropped; what counts
  // is the recorded name and whatever Begin() throws.
  void close(const quendle::QueryHandle&) override { Begin("close"); }
  void clean(const std::string&) override { Begin("clean"); }

 private:
  // Records the call and throws as the mode says; false: leave the result.
  bool Begin(const std::string& method) {
    {
      // The name is recorded before the mode is looked at, so a call that ends in an exception is
      // counted too; the tests rely on that. The block releases the lock before anything is
      // thrown.
      std::lock_guard<std::mutex> l(lock_);
      calls_.push_back(method);
    }
    switch (mode_) {
      case kAnswer: return true;
      case kUntouched: return false;
      case kThrowRuntime: throw std::runtime_error("x");
      // MISSING_RESULT is type 5, different from the type 0 that the client is expected to see, so
      // the test can tell whether the handler's type was carried over.
      case kThrowApp5: throw TApplicationException(TApplicationException::MISSING_RESULT, "app-5");
      case kThrowNotFound: throw quendle::QueryNotFoundException();
      // All three fields are set to distinct values because Describe() prints each of them, and a
      // field dropped on the wire would change the text.
      case kThrowQuendle: {
        quendle::QuendleException e;
        e.message = "m";
        e.errorCode = 42;
        e.SQLState = "HY000";
        throw e;
      }
    }
    // Each enumerator above returns or throws, so this line is reached only if mode_ holds some
    // other value, which then counts as kAnswer.
    return true;
  }
  // HS2_METHOD calls Fill for each response type. This template does nothing and takes the types
  // that need no more than a status; for TGetInfoResp* overload resolution prefers the plain
  // function below.
  template <class Resp>
  void Fill(Resp*) {}
  // The response's union must have a member set before it can be written. The server test also
  // reads this string back to see that GetInfo is still served.
  void Fill(hs2::TGetInfoResp* resp) { resp->infoValue.__set_stringValue("GetInfo"); }

  // Guards calls_ alone. It is needed because one Recorder can stand behind two running servers at
  // once.
  std::mutex lock_;
  Mode mode_ = kAnswer;
  std::vector<std::string> calls_;
};

// A client transport whose flush hands what was written to a processor and
// makes its reply the next bytes to read: a call and its answer in memory.
class Loopback : public apache::thrift::transport::TVirtualTransport<Loopback> {
 public:
  // The buffers are named from the client's side: out_ takes its requests and in_ holds the
  // replies it reads. The processor uses them the other way round.
  explicit Loopback(std::shared_ptr<TProcessor> processor)
    : processor_(std::move(processor)),
      out_(std::make_shared<TMemoryBuffer>(ThriftConfiguration())),
      in_(std::make_shared<TMemoryBuffer>(ThriftConfiguration())) {}

  // Reads what the last flush left in in_. Nothing here waits for more data, so a client that
  // reads without having flushed a request finds no reply.
  uint32_t read(uint8_t* buf, uint32_t len) { return in_->read(buf, len); }
  void write(const uint8_t* buf, uint32_t len) { out_->write(buf, len); }
  void flush() override {
    // The client flushes once its message is complete, so the processor runs here, on the caller's
    // thread, and the reply is in place before the client starts to read. The loop goes on until
    // the written requests are consumed. An exception from process() leaves through flush() into
    // the client's call.
    auto request = std::make_shared<TBinaryProtocol>(out_);
    auto reply = std::make_shared<TBinaryProtocol>(in_);
    while (out_->available_read() > 0) processor_->process(request, reply, nullptr);
    // The processor has already run by now, so the handler is called and the request consumed even
    // when the reply is swapped. resetBuffer() drops the real reply; without it the client would
    // read that one first.
    if (!replacement_.empty()) {
      in_->resetBuffer();
      in_->write(reinterpret_cast<const uint8_t*>(replacement_.data()),
                 static_cast<uint32_t>(replacement_.size()));
    }
  }

  // Every reply the processor gives is replaced by 'bytes'.
  void ReplaceReplies(const std::string& bytes) { replacement_ = bytes; }

 private:
  std::shared_ptr<TProcessor> processor_;
  std::shared_ptr<TMemoryBuffer> out_;
  std::shared_ptr<TMemoryBuffer> in_;
  // Empty means the processor's own reply goes through; once set, it applies to each later flush.
  std::string replacement_;
};

// Turns an exception into one line of text, so that the outcome of a call, good or bad, is
// compared as a single string. The dynamic type picks the form: a runtime error "x" in a handler
// arrives as "TApplicationException 0 x".
std::string Describe(const TException& e) {
  if (auto* app = dynamic_cast<const TApplicationException*>(&e)) {
    return "TApplicationException " + std::to_string(app->getType()) + " " + app->what();
  }
  // With the values that Begin() sets, this gives "QuendleException m 42 HY000".
  if (auto* q = dynamic_cast<const quendle::QuendleException*>(&e)) {
    return "QuendleException " + q->message + " " + std::to_string(q->errorCode) + " " +
        q->SQLState;
  }
  if (dynamic_cast<const quendle::QueryNotFoundException*>(&e)) return "QueryNotFoundException";
  // Any other Thrift exception, a transport or protocol error for instance, ends up here and so
  // differs from each text the table expects.
  return std::string("TException ") + e.what();
}

// Both clients share one protocol, and so one connection. A test uses the client that fits the
// processor at the far end, one call at a time, since each reply is read from the same stream.
struct Clients {
  explicit Clients(std::shared_ptr<TProtocol> prot) : hs2(prot), quendle(prot) {}
  hs2::TCLIServiceClient hs2;
  quendle::QuendleServiceClient quendle;
};

// One row of the behaviour table. The writers put arguments on the wire by hand, for tests that
// choose the header themselves; call goes through the generated client. write_missing stays empty
// for Quendle rows, so check it before calling it.
struct Method {
  std::string service;
  std::string name;
  // The argument envelope with a filled request.
  std::function<void(TProtocol*)> write_args;
  // HiveServer2: the argument envelope with a request that lacks a
  // required field.
  std::function<void(TProtocol*)> write_missing;
  // Calls through the service's client; the outcome as text. 'marker'
  // first fills the caller's response, to see whether a reply touched it.
  std::function<std::string(Clients*, bool marker)> call;
  // Compared whole with the text that call returns, for example "status 0 GetLog" or "echo e".
  std::string answer;  // outcome of a call the handler answered
  // These two flags say which exceptions the method's result can carry. A declared one reaches the
  // client as its own type; an undeclared one arrives as an application exception with the default
  // text.
  bool declares_not_found = false;
  bool declares_quendle = false;
  // False for close and clean, where an empty result struct means success and not a missing
  // result.
  bool has_result = true;
};

template <class Req>
std::function<void(TProtocol*)> ArgsWriter(const Req& req) {
  // The request is captured by copy because the writer is kept in the table long after the
  // caller's object is gone. The binary protocol sends field types and ids but no names, so "args"
  // and "req" never reach the wire; id 1 is what the processor goes by.
  return [req](TProtocol* p) {
    p->writeStructBegin("args");
    p->writeFieldBegin("req", tt::T_STRUCT, 1);
    req.write(p);
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
  };
}

// A HiveServer2 method: its request, and its first required field left out.
template <class Req, class Resp>
Method Hs2(const std::string& name, void (hs2::TCLIServiceClient::*op)(Resp&, const Req&),
           const Req& req, const std::string& missing_hex) {
  Method m;
  // This string selects the processor in MakeProcessor() and is the first half of the name given
  // to the event hooks.
  m.service = "TCLIService";
  m.name = name;
  m.write_args = ArgsWriter(req);
  // The field header announces a struct and the raw bytes then stand in for it, so they must end
  // with the request's own stop byte. The writeFieldStop() that follows closes the outer argument
  // struct. With "00" the request is just its stop byte.
  m.write_missing = [missing_hex](TProtocol* p) {
    p->writeStructBegin("args");
    p->writeFieldBegin("req", tt::T_STRUCT, 1);
    // The request's bytes without the field, as a raw struct.
    for (char c : FromHex(missing_hex)) p->writeByte(static_cast<int8_t>(c));
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
  };
  // op and req are copied into the function, so a row can be called again and again, each time
  // with a new response object.
  m.call = [op, req](Clients* c, bool marker) {
    Resp resp;
    // Stays in place unless a reply overwrites the response, and is printed after the slash when
    // the call fails.
    if (marker) resp.status.__set_errorMessage("marker");
    try {
      (c->hs2.*op)(resp, req);
    } catch (const TException& e) {
      // The response's message is added even when empty, so without a marker the text ends in " /
      // ": a handler's runtime error gives "TApplicationException 0 x / ".
      return Describe(e) + " / " + resp.status.errorMessage;
    }
    return "status " + std::to_string(resp.status.statusCode) + " " + resp.status.errorMessage;
  };
  m.answer = "status 0 " + name;
  return m;
}

// Builds the table the tests walk through. A new method needs a row here, a handler in Recorder
// and a higher count in the table test. Names must be unique across both services, since some
// tests look rows up by name alone.
std::vector<Method> AllMethods() {
  using C = hs2::TCLIServiceClient;
  // A handle and a session whose required fields are all there.
  hs2::TSessionHandle session;
  session.sessionId.guid = std::string(16, 's');
  hs2::TOperationHandle op;
  op.operationId.guid = std::string(16, 'o');
  // Missing a required field, as raw struct bytes (stop included):
  const std::string no_fields = "00";
  // The inner Struct(1) is the handle's id with its two strings. The three End() calls close that
  // id, the handle and the request itself, so the bytes include the stop that Hs2() needs.
  const std::string session_only =  // field 1: a session handle, nothing else
      ToHex(WireBuilder().Struct(1).Struct(1).String(1, "g").String(2, "s").End().End()
              .End().bytes());
  // The first End() closes the id alone, because fields 2 and 3 belong to the operation handle
  // around it. The last two close the handle and the request, leaving the request without its
  // second required field.
  const std::string op_only =
      ToHex(WireBuilder().Struct(1).Struct(1).String(1, "g").String(2, "s").End().I32(2, 0)
              .Bool(3, true).End().End().bytes());
  // The requests filled one by one here require something besides their handle, so their rows use
  // session_only or op_only. Requests made with with_session or with_op go with no_fields, where
  // the handle itself is what is left out.
  hs2::TGetInfoReq info;
  info.sessionHandle = session;
  hs2::TExecuteStatementReq exec;
  exec.sessionHandle = session;
  exec.statement = "select 1";
  hs2::TGetFunctionsReq functions;
  functions.sessionHandle = session;
  functions.functionName = "f";
  hs2::TFetchResultsReq fetch;
  fetch.operationHandle = op;
  fetch.maxRows = 10;
  hs2::TGetDelegationTokenReq get_token;
  get_token.sessionHandle = session;
  hs2::TCancelDelegationTokenReq cancel_token;
  cancel_token.sessionHandle = session;
  hs2::TRenewDelegationTokenReq renew_token;
  renew_token.sessionHandle = session;
  // Takes the request by value and returns the filled copy, so one lambda serves each request type
  // that has a sessionHandle.
  auto with_session = [&](auto req) {
    req.sessionHandle = session;
    return req;
  };
  auto with_op = [&](auto req) {
    req.operationHandle = op;
    return req;
  };
  // The name in each row is sent on the wire, recorded by the handler and built into the expected
  // answer, so a row that pairs a name with the wrong client method fails in the table test.
  std::vector<Method> methods = {
      // TOpenSessionReq lacking client_protocol: an empty struct.
      Hs2("OpenSession", &C::OpenSession, hs2::TOpenSessionReq(), no_fields),
      Hs2("CloseSession", &C::CloseSession, with_session(hs2::TCloseSessionReq()), no_fields),
      Hs2("GetInfo", &C::GetInfo, info, session_only),
      Hs2("ExecuteStatement", &C::ExecuteStatement, exec, session_only),
      Hs2("GetTypeInfo", &C::GetTypeInfo, with_session(hs2::TGetTypeInfoReq()), no_fields),
      Hs2("GetCatalogs", &C::GetCatalogs, with_session(hs2::TGetCatalogsReq()), no_fields),
      Hs2("GetSchemas", &C::GetSchemas, with_session(hs2::TGetSchemasReq()), no_fields),
      Hs2("GetTables", &C::GetTables, with_session(hs2::TGetTablesReq()), no_fields),
      Hs2("GetTableTypes", &C::GetTableTypes, with_session(hs2::TGetTableTypesReq()), no_fields),
      Hs2("GetColumns", &C::GetColumns, with_session(hs2::TGetColumnsReq()), no_fields),
      Hs2("GetFunctions", &C::GetFunctions, functions, session_only),
      Hs2("GetOperationStatus", &C::GetOperationStatus, with_op(hs2::TGetOperationStatusReq()),
          no_fields),
      Hs2("CancelOperation", &C::CancelOperation, with_op(hs2::TCancelOperationReq()), no_fields),
      Hs2("CloseOperation", &C::CloseOperation, with_op(hs2::TCloseOperationReq()), no_fields),
      Hs2("GetResultSetMetadata", &C::GetResultSetMetadata,
          with_op(hs2::TGetResultSetMetadataReq()), no_fields),
      Hs2("FetchResults", &C::FetchResults, fetch, op_only),
      Hs2("GetDelegationToken", &C::GetDelegationToken, get_token, session_only),
      Hs2("CancelDelegationToken", &C::CancelDelegationToken, cancel_token, session_only),
      Hs2("RenewDelegationToken", &C::RenewDelegationToken, renew_token, session_only),
      Hs2("GetLog", &C::GetLog, with_op(hs2::TGetLogReq()), no_fields),
  };

  // Quendle: arguments as fields 1.., results by hand.
  quendle::Query q;
  // The same text appears in query_field below. The client sends this object and the hand-written
  // arguments send that one, so keep the two in step.
  q.query = "select 2";
  quendle::QueryHandle h;
  h.id = "h";
  // Builds a Quendle row. The flags in order are: declares QueryNotFoundException, declares
  // QuendleException, and has a result, which is true unless given.
  auto quendle_method = [](const std::string& name, std::function<void(TProtocol*)> args,
                           std::function<std::string(quendle::QuendleServiceClient*)> call,
                           std::string answer, bool not_found, bool quendle_ex,
                           bool has_result = true) {
    Method m;
    m.service = "QuendleService";
    m.name = name;
    m.write_args = args;
    // The marker flag is ignored: these calls keep their response local and return one piece of
    // it, so on failure there is no caller's response to show.
    m.call = [call](Clients* c, bool) {
      try {
        return call(&c->quendle);
      } catch (const TException& e) {
        return Describe(e);
      }
    };
    m.answer = answer;
    m.declares_not_found = not_found;
    m.declares_quendle = quendle_ex;
    m.has_result = has_result;
    return m;
  };
  // Runs fields on a fresh builder, and End() then adds the stop byte of the argument struct. For
  // dump_config, which has no arguments, that stop byte is the whole envelope.
  auto args = [&](std::function<void(WireBuilder&)> fields) {
    WireBuilder b;
    fields(b);
    std::string bytes = b.End().bytes();
    // The finished bytes are captured by copy, so the writer does not depend on the builder or on
    // this function's locals.
    return [bytes](TProtocol* p) {
      for (char c : bytes) p->writeByte(static_cast<int8_t>(c));
    };
  };
  // Writes the query struct as argument field 1 with just its own field 1 set; the End() here
  // closes the query, while args() closes the envelope.
  auto query_field = [](WireBuilder& b) { b.Struct(1).String(1, "select 2").End(); };
  auto handle_field = [](WireBuilder& b) { b.Struct(1).String(1, "h").End(); };
  std::vector<Method> quendle_methods = {
      quendle_method("query", args(query_field),
                     [q](quendle::QuendleServiceClient* c) {
                       // The handle starts out empty, so an id in the returned text can only have
                       // come from the reply.
                       quendle::QueryHandle r;
                       c->query(r, q);
                       return r.id;
                     },
                     "query select 2", false, true),
      quendle_method("executeAndWait",
                     args([&](WireBuilder& b) { query_field(b); b.String(2, "ctx"); }),
                     [q](quendle::QuendleServiceClient* c) {
                       // The answer joins both arguments, "select 2" and "ctx", which shows that
                       // field 2 was decoded as well as field 1.
                       quendle::QueryHandle r;
                       c->executeAndWait(r, q, "ctx");
                       return r.id;
                     },
                     "executeAndWait select 2 ctx", false, true),
      quendle_method("explain", args(query_field),
                     [q](quendle::QuendleServiceClient* c) {
                       quendle::QueryExplanation r;
                       c->explain(r, q);
                       return r.textual;
                     },
                     "explain select 2", false, true),
      // Without fields 2 and 3 the handler sees false and -1.
      quendle_method("fetch", args(handle_field),
                     [h](quendle::QuendleServiceClient* c) {
                       quendle::Results r;
                       // The client sends three arguments and gets "fetch h 1 7". The hand-written
                       // envelope of this row carries the handle alone, so its answer would
                       // differ; tests that use it do not compare the answer.
                       c->fetch(r, h, true, 7);
                       return r.data.empty() ? "" : r.data[0];
                     },
                     "fetch h 1 7", true, true),
      quendle_method("get_state", args(handle_field),
                     [h](quendle::QuendleServiceClient* c) {
                       // The state is printed as its number, so the expected text holds the enum's
                       // wire value and not its name.
                       return "state " + std::to_string(c->get_state(h));
                     },
                     "state 3", true, false),
      quendle_method("get_results_metadata", args(handle_field),
                     [h](quendle::QuendleServiceClient* c) {
                       quendle::ResultsMetadata r;
                       c->get_results_metadata(r, h);
                       return r.delim;
                     },
                     "get_results_metadata h", true, false),
      quendle_method("echo", args([](WireBuilder& b) { b.String(1, "e"); }),
                     [](quendle::QuendleServiceClient* c) {
                       std::string r;
                       c->echo(r, "e");
                       return r;
                     },
                     "echo e", false, false),
      quendle_method("dump_config", args([](WireBuilder&) {}),
                     [](quendle::QuendleServiceClient* c) {
                       std::string r;
                       c->dump_config(r);
                       return r;
                     },
                     "dump_config", false, false),
      quendle_method("get_log", args([](WireBuilder& b) { b.String(1, "ctx"); }),
                     [](quendle::QuendleServiceClient* c) {
                       std::string r;
                       c->get_log(r, "ctx");
                       return r;
                     },
                     "get_log ctx", true, false),
      quendle_method("get_default_configuration", args([](WireBuilder& b) { b.Bool(1, true); }),
                     [](quendle::QuendleServiceClient* c) {
                       std::vector<quendle::ConfigVariable> r;
                       c->get_default_configuration(r, true);
                       return r.empty() ? "" : r[0].key;
                     },
                     "get_default_configuration 1", false, false),
      quendle_method("close", args(handle_field),
                     [h](quendle::QuendleServiceClient* c) {
                       // There is no value to look at, so getting past the call is the outcome; an
                       // exception in the reply would be described by the wrapper instead.
                       c->close(h);
                       return std::string("closed");
                     },
                     "closed", true, true, false),
      quendle_method("clean", args([](WireBuilder& b) { b.String(1, "ctx"); }),
                     [](quendle::QuendleServiceClient* c) {
                       c->clean("ctx");
                       return std::string("cleaned");
                     },
                     "cleaned", false, false, false),
  };
  // The Quendle rows go last, which makes clean the final one; UnknownNames takes its arguments
  // through methods.back().
  methods.insert(methods.end(), quendle_methods.begin(), quendle_methods.end());
  return methods;
}

std::shared_ptr<TProcessor> MakeProcessor(const std::string& service,
                                          std::shared_ptr<Recorder> recorder) {
  // Any name other than "TCLIService" yields the Quendle processor. The recorder fits both because
  // it derives from both service interfaces.
  if (service == "TCLIService") return std::make_shared<hs2::TCLIServiceProcessor>(recorder);
  return std::make_shared<quendle::QuendleServiceProcessor>(recorder);
}

// What one message led to. With empty set, the fields from name on keep their initial values;
// otherwise exception is filled for a T_EXCEPTION reply and rest for other types.
struct Answer {
  // The return value of process(), which stays false if process() threw; look at threw to tell the
  // two apart.
  bool processed = false;
  bool threw = false;
  bool empty = true;
  std::string name;
  TMessageType type = T_CALL;
  int32_t seqid = 0;
  TApplicationException exception;
  std::string rest;  // what follows the message header
};

// One message through a processor, read back by hand.
Answer ProcessOne(TProcessor* processor, const std::string& name, TMessageType type,
                  int32_t seqid, const std::function<void(TProtocol*)>& args) {
  // Each message gets buffers of its own, so the reply is exactly what this one call wrote and
  // nothing from an earlier message can be mistaken for it.
  auto in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto in_prot = std::make_shared<TBinaryProtocol>(in);
  auto out_prot = std::make_shared<TBinaryProtocol>(out);
  in_prot->writeMessageBegin(name, type, seqid);
  args(in_prot.get());
  in_prot->writeMessageEnd();
  Answer a;
  // Thrift exceptions are noted and not passed on, because a request that cannot be read is an
  // outcome the tests check for. Other exception types would still reach the caller.
  try {
    a.processed = processor->process(in_prot, out_prot, nullptr);
  } catch (const TException&) {
    a.threw = true;
  }
  // Looked at before any reading: on an empty buffer readMessageBegin() would throw instead of
  // telling the test that nothing was answered.
  a.empty = out->available_read() == 0;
  if (a.empty) return a;
  out_prot->readMessageBegin(a.name, a.type, a.seqid);
  if (a.type == T_EXCEPTION) {
    a.exception.read(out_prot.get());
  } else {
    // Gives the bytes not yet read. The header has been consumed, so this is the result struct
    // alone, ready for InspectStruct().
    a.rest = out->getBufferAsString();
  }
  return a;
}

class ClientServicesTest : public testing::Test {
 protected:
  void SetUp() override { InitRpcTestEnvironment(); }
};

// Each method through its own client and processor, answered and failing
// every way a handler can fail.
TEST_F(ClientServicesTest, EveryMethodThroughClientAndProcessor) {
  std::vector<Method> methods = AllMethods();
  // Twenty HiveServer2 rows and twelve Quendle rows. A dropped row stops the test here instead of
  // silently narrowing what the loop covers.
  ASSERT_EQ(32u, methods.size());
  // An exception the method does not declare is reported by its what() text. For the generated
  // exceptions that is Thrift's default, even for QuendleException with its message set to "m".
  const std::string kDefault = "TApplicationException 0 Default TException.";
  for (const Method& m : methods) {
    struct Case {
      Mode mode;
      std::string expected;
    };
    bool hs2 = m.service == "TCLIService";
    // The first four failures differ by service in the tail alone: a HiveServer2 row adds " / "
    // and the untouched, empty message. For runtime errors GetLog gives "TApplicationException 0 x
    // / " and echo gives "TApplicationException 0 x".
    std::vector<Case> cases = {
        {kAnswer, m.answer},
        {kThrowRuntime, "TApplicationException 0 x" + std::string(hs2 ? " / " : "")},
        // The type of a handler's application exception is not carried.
        {kThrowApp5, "TApplicationException 0 app-5" + std::string(hs2 ? " / " : "")},
        {kThrowNotFound, m.declares_not_found ? "QueryNotFoundException"
                                              : kDefault + (hs2 ? " / " : "")},
        {kThrowQuendle, m.declares_quendle ? "QuendleException m 42 HY000"
                                           : kDefault + (hs2 ? " / " : "")},
    };
    // A handler that leaves the response as constructed still answers
    // (except GetInfo, whose fresh union cannot be written).
    if (hs2 && m.name != "GetInfo") cases.push_back({kUntouched, "status 0 "});
    for (const Case& c : cases) {
      SCOPED_TRACE(m.name + " mode " + std::to_string(c.mode));
      // A fresh recorder, processor and connection for each case, so the list of calls starts
      // empty and no earlier failure can affect this one.
      auto recorder = std::make_shared<Recorder>();
      recorder->set_mode(c.mode);
      auto loop = std::make_shared<Loopback>(MakeProcessor(m.service, recorder));
      Clients clients(std::make_shared<TBinaryProtocol>(loop));
      EXPECT_EQ(c.expected, m.call(&clients, false));
      // Checked before the second call below adds to the list: the handler ran exactly once, and
      // it was the one named.
      EXPECT_EQ(std::vector<std::string>{m.name}, recorder->calls());
      // The connection goes on: the next call is served.
      recorder->set_mode(kAnswer);
      // Uses the same clients and buffers as the failing call. Bytes left over from the first
      // reply would be read as the start of this one and break it.
      EXPECT_EQ(m.answer, m.call(&clients, false));
    }
  }
}

// The envelopes on the wire: sequence ids echoed, one-way messages
// answered, a request without the argument field served with the default
// request, and a request lacking a required field answered with nothing.
TEST_F(ClientServicesTest, EnvelopesOnTheWire) {
  for (const Method& m : AllMethods()) {
    SCOPED_TRACE(m.name);
    auto recorder = std::make_shared<Recorder>();
    auto processor = MakeProcessor(m.service, recorder);
    // The ids include both ends of the signed 32-bit range, so one that is narrowed or changed in
    // sign on the way back is noticed. With two message types that makes eight messages per
    // method.
    for (int32_t seqid : {0, -1, INT32_MAX, INT32_MIN}) {
      for (TMessageType type : {T_CALL, T_ONEWAY}) {
        // The arguments are written by hand because the test, not the generated client, has to
        // pick the message type and the sequence id.
        Answer a = ProcessOne(processor.get(), m.name, type, seqid, m.write_args);
        EXPECT_TRUE(a.processed);
        EXPECT_EQ(m.name, a.name);
        EXPECT_EQ(T_REPLY, a.type);
        EXPECT_EQ(seqid, a.seqid);
      }
    }
    // A reply's result is field 0, or nothing for Quendle's close and clean.
    Answer a = ProcessOne(processor.get(), m.name, T_CALL, 1, m.write_args);
    WireValue result = InspectStruct(a.rest);
    // Ids() holds the field ids at the top level of the result struct, so this also fails if an
    // exception field is sent along with the result.
    EXPECT_EQ(m.has_result ? std::vector<int>{0} : std::vector<int>{}, result.Ids());
    // An empty argument envelope reaches the handler as defaults.
    a = ProcessOne(processor.get(), m.name, T_CALL, 2, [](TProtocol* p) {
      p->writeStructBegin("args");
      p->writeFieldStop();
      p->writeStructEnd();
    });
    // Just the type is checked: the handler saw default arguments, so its answer differs from the
    // row's expected text.
    EXPECT_EQ(T_REPLY, a.type);
    if (m.write_missing) {
      // The recorder has been collecting since the start of this method's checks, ten calls by now
      // (eight, one and one), so the comparison is against the count and not against zero.
      size_t before = recorder->calls().size();
      a = ProcessOne(processor.get(), m.name, T_CALL, 3, m.write_missing);
      EXPECT_TRUE(a.threw);
      EXPECT_TRUE(a.empty);
      // Reading the arguments fails before dispatch gets to the handler, so nothing is recorded.
      EXPECT_EQ(before, recorder->calls().size());
    }
  }
}

// A reply without a result: type 5 naming the method, the caller's
// response untouched; Quendle's close and clean return.
TEST_F(ClientServicesTest, ReplyWithoutResult) {
  for (const Method& m : AllMethods()) {
    SCOPED_TRACE(m.name);
    auto loop = std::make_shared<Loopback>(MakeProcessor(m.service, std::make_shared<Recorder>()));
    Clients clients(std::make_shared<TBinaryProtocol>(loop));
    // Answer the call with an empty result struct instead of the
    // processor's reply (and a field 1 of another peer's exception that a
    // HiveServer2 result does not declare).
    auto reply = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
    TBinaryProtocol rp(reply);
    // The header has to name the called method and carry T_REPLY for the client to go on to the
    // result. The outcomes below turn on the missing result, not on the id 99.
    rp.writeMessageBegin(m.name, T_REPLY, 99);
    rp.writeStructBegin("r");
    // The client has to skip this field and still find no result. It is written with its own stop
    // byte, ahead of the one that ends the result struct.
    if (m.service == "TCLIService") {
      rp.writeFieldBegin("other", tt::T_STRUCT, 1);
      rp.writeStructBegin("e");
      rp.writeFieldStop();
      rp.writeStructEnd();
      rp.writeFieldEnd();
    }
    rp.writeFieldStop();
    rp.writeStructEnd();
    rp.writeMessageEnd();
    std::string bytes = reply->getBufferAsString();
    // Must be set before the call, since the swap happens inside flush(), which the client runs
    // before it reads.
    loop->ReplaceReplies(bytes);
    std::string got = m.call(&clients, true);
    if (m.service == "TCLIService") {
      // The trailing "marker" proves that the failed call left the caller's response alone. GetLog
      // gives "TApplicationException 5 GetLog failed: unknown result / marker".
      EXPECT_EQ("TApplicationException 5 " + m.name + " failed: unknown result / marker", got);
    } else if (m.has_result) {
      EXPECT_EQ("TApplicationException 5 " + m.name + " failed: unknown result", got);
    } else {
      // For close and clean the empty struct is a complete success reply, so the normal outcome,
      // "closed" or "cleaned", is expected.
      EXPECT_EQ(m.answer, got);
    }
  }
}

// Names the processors do not have: type 1 under the received name and
// sequence id, the argument consumed whole, the next call served.
TEST_F(ClientServicesTest, UnknownNames) {
  // Nested lists and maps an unknown call carries.
  auto nested = [](TProtocol* p) {
    // A list of two maps, each from a string to a list of structs, followed by a set of doubles. A
    // processor without a schema for the call has to walk each level by its type and count to find
    // the end.
    p->writeStructBegin("args");
    p->writeFieldBegin("a", tt::T_LIST, 1);
    p->writeListBegin(tt::T_MAP, 2);
    for (int i = 0; i < 2; ++i) {
      p->writeMapBegin(tt::T_STRING, tt::T_LIST, 1);
      p->writeString("k");
      p->writeListBegin(tt::T_STRUCT, 1);
      p->writeStructBegin("s");
      p->writeFieldBegin("x", tt::T_I64, 3);
      p->writeI64(1);
      p->writeFieldEnd();
      p->writeFieldStop();
      p->writeStructEnd();
      p->writeListEnd();
      p->writeMapEnd();
    }
    p->writeListEnd();
    p->writeFieldEnd();
    p->writeFieldBegin("b", tt::T_SET, 2);
    p->writeSetBegin(tt::T_DOUBLE, 1);
    p->writeDouble(1);
    p->writeSetEnd();
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
  };
  struct Case {
    std::string service;
    std::string name;
    std::string next;  // a method of that service
  };
  // The names miss by letter case, an added letter or a trailing space, are empty, or belong to
  // the other service: lookup has to be exact and kept to one service. With three sequence ids,
  // the eleven rows make 33 runs.
  const Case cases[] = {
      {"TCLIService", "getlog", "GetLog"},       {"TCLIService", "GetLogs", "GetLog"},
      {"TCLIService", "", "OpenSession"},        {"TCLIService", "openSession", "OpenSession"},
      {"TCLIService", "GetQueryId", "GetInfo"},  {"TCLIService", "fetch", "FetchResults"},
      {"QuendleService", "Ping", "echo"},        {"QuendleService", "Query", "query"},
      {"QuendleService", "", "clean"},           {"QuendleService", "OpenSession", "fetch"},
      {"QuendleService", "fetch ", "fetch"},
  };
  std::vector<Method> methods = AllMethods();
  for (const Case& c : cases) {
    for (int32_t seqid : {0, -1, INT32_MAX}) {
      SCOPED_TRACE(c.service + " '" + c.name + "' " + std::to_string(seqid));
      auto recorder = std::make_shared<Recorder>();
      auto processor = MakeProcessor(c.service, recorder);
      // ProcessOne() is not used because both messages must share one input buffer: that is how
      // leftover argument bytes would be noticed.
      auto in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
      auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
      auto in_prot = std::make_shared<TBinaryProtocol>(in);
      auto out_prot = std::make_shared<TBinaryProtocol>(out);
      in_prot->writeMessageBegin(c.name, T_CALL, seqid);
      nested(in_prot.get());
      in_prot->writeMessageEnd();
      const Method* next = nullptr;
      // Looks at the name alone, which is enough because no name occurs in both services.
      for (const Method& m : methods) {
        if (m.name == c.next) next = &m;
      }
      ASSERT_NE(nullptr, next);
      // Queued right behind the unknown call, before anything is processed. If the first argument
      // were skipped short or too far, this header would be read from the wrong place.
      in_prot->writeMessageBegin(c.next, T_CALL, 5);
      next->write_args(in_prot.get());
      in_prot->writeMessageEnd();
      // An unknown name still returns true, which tells the server to keep the connection; the
      // refusal is in the reply alone.
      ASSERT_TRUE(processor->process(in_prot, out_prot, nullptr));
      std::string name;
      TMessageType type;
      int32_t got_seqid;
      out_prot->readMessageBegin(name, type, got_seqid);
      TApplicationException e;
      // Consumes exactly the exception struct, so the output buffer is ready for the second reply.
      e.read(out_prot.get());
      out_prot->readMessageEnd();
      EXPECT_EQ(c.name, name);
      EXPECT_EQ(T_EXCEPTION, type);
      EXPECT_EQ(seqid, got_seqid);
      EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
      EXPECT_EQ("Invalid method name: '" + c.name + "'", std::string(e.what()));
      // Checked before the second message runs, while any entry could only have come from the
      // unknown call.
      EXPECT_TRUE(recorder->calls().empty());
      // The next message is read from its start.
      ASSERT_TRUE(processor->process(in_prot, out_prot, nullptr));
      out_prot->readMessageBegin(name, type, got_seqid);
      EXPECT_EQ(c.next, name);
      EXPECT_EQ(T_REPLY, type);
      // Exactly one entry, that of the valid call, so the unknown one was not routed to some other
      // handler.
      EXPECT_EQ(std::vector<std::string>{c.next}, recorder->calls());
    }
  }
  // A message that is neither a call nor one-way ends the connection's
  // processing with nothing answered.
  for (const char* service : {"TCLIService", "QuendleService"}) {
    for (TMessageType type : {T_REPLY, T_EXCEPTION}) {
      auto processor = MakeProcessor(service, std::make_shared<Recorder>());
      // The processor checks the message type before it looks up the name, so it does not matter
      // that "echo" exists in one service only or that the arguments are those of clean.
      Answer a = ProcessOne(processor.get(), "echo", type, 1, methods.back().write_args);
      EXPECT_FALSE(a.processed);
      EXPECT_TRUE(a.empty);
    }
  }
}

// The event hooks of one call, on the normal, the exception and the
// read-failure paths.
class RecordingEvents : public TProcessorEventHandler {
 public:
  // Hands out its own address as the context, so that freeContext() can tell whether the same
  // pointer comes back.
  void* getContext(const char* fn, void*) override {
    events.push_back(std::string("context ") + fn);
    return this;
  }
  // A different pointer adds a suffix to the entry, which then no longer matches the expected
  // list; the check needs no assertion of its own.
  void freeContext(void* ctx, const char* fn) override {
    events.push_back(std::string("free ") + fn + (ctx == this ? "" : " (other context)"));
  }
  void preRead(void*, const char* fn) override { events.push_back(std::string("preRead ") + fn); }
  // The exact size is not compared, but a count of zero changes the entry and so fails the test.
  void postRead(void*, const char* fn, uint32_t bytes) override {
    events.push_back(std::string("postRead ") + fn + (bytes > 0 ? "" : " (no bytes)"));
  }
  void preWrite(void*, const char* fn) override {
    events.push_back(std::string("preWrite ") + fn);
  }
  void postWrite(void*, const char* fn, uint32_t bytes) override {
    events.push_back(std::string("postWrite ") + fn + (bytes > 0 ? "" : " (no bytes)"));
  }
  void handlerError(void*, const char* fn) override {
    events.push_back(std::string("handlerError ") + fn);
  }
  // Entries are in call order, and the whole list is compared, so a hook that is missing, repeated
  // or out of place is noticed.
  std::vector<std::string> events;
};

TEST_F(ClientServicesTest, EventHooks) {
  std::vector<Method> methods = AllMethods();
  // Returns a reference into methods, which therefore has to outlive it. An unknown name aborts
  // through CHECK; the return after it just satisfies the compiler.
  auto find = [&](const std::string& name) -> const Method& {
    for (const Method& m : methods) {
      if (m.name == name) return m;
    }
    CHECK(false) << name;
    return methods[0];
  };
  struct Case {
    std::string method;
    Mode mode;
    bool missing;  // the request lacks a required field
    std::vector<std::string> events;  // "$" is the context name
  };
  const std::vector<std::string> normal = {"context $", "preRead $", "postRead $", "preWrite $",
                                           "postWrite $", "free $"};
  // An exception reply is still sent on this path, but the write hooks do not run for it;
  // handlerError takes their place.
  const std::vector<std::string> failed = {"context $", "preRead $", "postRead $",
                                           "handlerError $", "free $"};
  // The arguments could not be read, so neither postRead nor handlerError runs. The context is
  // freed all the same, which a hook that allocates one depends on.
  const std::vector<std::string> unread = {"context $", "preRead $", "free $"};
  // The missing flag suits HiveServer2 methods only, as Quendle rows have no write_missing.
  // get_state with QuendleException counts as failed because that method does not declare the
  // exception, whereas fetch does declare QueryNotFoundException.
  const Case cases[] = {
      {"GetLog", kAnswer, false, normal},
      {"GetLog", kThrowRuntime, false, failed},
      {"GetLog", kAnswer, true, unread},
      {"fetch", kAnswer, false, normal},
      // A declared exception is a normal reply.
      {"fetch", kThrowNotFound, false, normal},
      {"fetch", kThrowRuntime, false, failed},
      {"get_state", kThrowQuendle, false, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.mode) + (c.missing ? " missing" : ""));
    const Method& m = find(c.method);
    auto recorder = std::make_shared<Recorder>();
    recorder->set_mode(c.mode);
    auto processor = MakeProcessor(m.service, recorder);
    auto events = std::make_shared<RecordingEvents>();
    // Has to be installed before the message is processed, or the first hooks would be missed.
    processor->setEventHandler(events);
    // The returned Answer is ignored, but ProcessOne() is still needed to absorb the exception of
    // the unreadable request.
    ProcessOne(processor.get(), m.name, T_CALL, 1, c.missing ? m.write_missing : m.write_args);
    std::vector<std::string> expected;
    // Taken by value so the placeholder can be replaced without touching the table. Each entry
    // holds one "$": "preRead $" becomes "preRead TCLIService.GetLog".
    for (std::string e : c.events) {
      expected.push_back(e.replace(e.find('$'), 1, m.service + "." + m.name));
    }
    EXPECT_EQ(expected, events->events);
  }
}

// --- Hostile bytes against both processors in the project's server --------

TEST_F(ClientServicesTest, HostileBytesAllocateLittleAndAreRefused) {
  auto recorder = std::make_shared<Recorder>();
  // With 0 the servers keep their own default limit; the second round sets 64 MiB. The same bound
  // on allocation has to hold in both.
  for (int32_t max_message_size : {0, 64 * 1024 * 1024}) {
    ThriftServer hs2_server("hiveserver2-frontend", MakeProcessor("TCLIService", recorder), 0);
    ThriftServer quendle_server("quendle-frontend", MakeProcessor("QuendleService", recorder),
                                0);
    for (ThriftServer* s : {&hs2_server, &quendle_server}) {
      // Set before Start(), so the limit is in place for the first connection.
      if (max_message_size > 0) s->SetMaxMessageSize(max_message_size);
      ASSERT_TRUE(s->Start().ok());
    }
    for (const HostileCall& c : ClientHostileCalls()) {
      SCOPED_TRACE(c.what + ", limit " + std::to_string(max_message_size));
      ThriftServer* server = c.hs2 ? &hs2_server : &quendle_server;
      // Cleared just before sending, so that the peak read below belongs to this call and not to
      // server start-up or to the clients of the previous round.
      ResetLargestAllocation();
      // Awaited before the probe is read, so that the server's work on these bytes is included in
      // the measurement.
      EXPECT_TRUE(SendAndAwaitClose(server->port(), c.bytes, c.truncated));
      // The bound is 1,048,576 bytes for the largest single allocation. It is far below the 64 MiB
      // limit, so a length claimed in the bytes cannot be allocated up front merely because the
      // limit would permit it.
      EXPECT_LT(LargestAllocation(), 1u << 20);
      // Both servers still serve.
      for (ThriftServer* s : {&hs2_server, &quendle_server}) {
        // A new connection for each check, because the one that carried the bad bytes is closed.
        // The server that was not targeted is checked as well.
        auto socket = std::make_shared<TSocket>("127.0.0.1", s->port(), ThriftConfiguration());
        // Without a receive timeout, a server that had stopped answering would hang the test
        // instead of failing it.
        socket->setRecvTimeout(static_cast<int>(kTestWaitMs));
        auto transport = std::make_shared<BufferedTransport>(socket);
        transport->open();
        Clients clients(std::make_shared<TBinaryProtocol>(transport));
        if (s == &hs2_server) {
          hs2::TGetInfoResp resp;
          // A default request is enough: the handler ignores its contents, and the binary writer
          // sends required fields whether or not they were set.
          hs2::TGetInfoReq req;
          clients.hs2.GetInfo(resp, req);
          EXPECT_EQ("GetInfo", resp.infoValue.stringValue);
        } else {
          std::string out;
          clients.quendle.echo(out, "still");
          EXPECT_EQ("echo still", out);
        }
        transport->close();
      }
    }
    // Both servers are stopped before they go out of scope, and before the next round starts two
    // new ones on the same recorder.
    hs2_server.StopForTesting();
    quendle_server.StopForTesting();
  }
}

}  // namespace
}  // namespace orvex
