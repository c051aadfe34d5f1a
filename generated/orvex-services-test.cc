// Copyright (c) the Orvex developers.
//
// The catalog service and the two client-facing services that extend the
// Quendle service and TCLIService: which processor serves which name (exact
// and case-sensitive; the two client-facing ports share no method), the
// event-handler contexts, where each kind of handler exception ends on the
// wire, what the clients make of odd replies, and the factories.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/CatalogService.h"
#include "generated/OrvexHiveServer2Service.h"
#include "generated/OrvexService.h"
#include "generated/orvex-stub-handler.h"
#include "rpc/thrift-util.h"
#include "rpc/thrift-wire-inspector.h"

using apache::thrift::TApplicationException;
using apache::thrift::TProcessor;
using apache::thrift::TProcessorEventHandler;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
namespace tt = apache::thrift::protocol;
namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {
namespace {

// Runs the generated processors and clients entirely in memory, with no sockets. On the server
// side, Call frames a request, ProcessorOf picks the processor for a port, and Process feeds
// requests through it and decodes the replies, while the shared StubHandler shows what was reached
// and decides what is thrown. On the client side, ScriptedClient puts a prepared reply in front of
// a client, so its recv_ method can be tested without a server. The factory test checks who owns
// the handler, using counters that must outlive the processor.
enum class Port { kQuendle, kHs2, kCatalog };

// One StubHandler implements all three service interfaces, so the same object converts to
// whichever one the processor takes. The caller keeps its own pointer in order to set the outcome
// beforehand and read the recorded calls afterwards.
std::shared_ptr<TProcessor> ProcessorOf(Port port, const std::shared_ptr<StubHandler>& h) {
  switch (port) {
    case Port::kQuendle: return std::make_shared<OrvexServiceProcessor>(h);
    case Port::kHs2: return std::make_shared<OrvexHiveServer2ServiceProcessor>(h);
    case Port::kCatalog: return std::make_shared<CatalogServiceProcessor>(h);
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new port is not handled.
  return nullptr;
}

// A call of 'name' whose argument struct is 'args' (empty: every argument
// missing).
std::string Call(const std::string& name, const std::string& args = std::string(1, '\0')) {
  auto mem = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(mem);
  // The sequence id 7 is arbitrary but not zero, so a reply that carries 7 shows that the
  // processor copied it from the request.
  p.writeMessageBegin(name, tt::T_CALL, 7);
  // The argument struct goes into the buffer as raw bytes, right behind the header. It must bring
  // its own stop byte: the default is a single zero byte, which the binary protocol reads as a
  // struct with no fields.
  mem->write(reinterpret_cast<const uint8_t*>(args.data()), static_cast<uint32_t>(args.size()));
  p.writeMessageEnd();
  return mem->getBufferAsString();
}

// Only one of the last two members is filled, depending on type: exception for T_EXCEPTION, result
// otherwise. The other keeps its default value.
struct Reply {
  std::string name;
  TMessageType type;
  int32_t seqid;
  WireValue result;  // a reply's result struct
  TApplicationException exception;  // an exception message's
};

// Runs every call in 'calls' through one processor over one pair of
// buffers, as one connection would, and reads the replies.
std::vector<Reply> Process(const std::shared_ptr<TProcessor>& processor,
                           const std::vector<std::string>& calls) {
  // All requests are joined into one stream, so a processor that reads too little or too much of
  // one call damages the next. This is how a test sees that an unknown method's argument was
  // skipped exactly.
  std::string in;
  for (const std::string& c : calls) in += c;
  auto input = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  input->write(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size()));
  auto output = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto iprot = std::make_shared<TBinaryProtocol>(input);
  auto oprot = std::make_shared<TBinaryProtocol>(output);
  // Each process() handles one message, and its return value is not looked at. The loop below
  // expects one reply per call, in order; if a reply were not written, reading past the end of the
  // output would throw.
  for (size_t i = 0; i < calls.size(); ++i) processor->process(iprot, oprot, nullptr);
  std::vector<Reply> replies;
  TBinaryProtocol reader(output);
  for (size_t i = 0; i < calls.size(); ++i) {
    Reply r;
    reader.readMessageBegin(r.name, r.type, r.seqid);
    if (r.type == tt::T_EXCEPTION) {
      r.exception.read(&reader);
    } else {
      // Copy the result struct out by skipping it over a recording buffer.
      uint32_t before = output->available_read();
      // getBufferAsString gives the unread bytes without consuming them, so this copy starts at
      // the result struct. After the skip, the drop in available_read is the struct's length: with
      // 40 bytes unread before and 28 after, the first 12 bytes of the copy are the struct, stop
      // byte included.
      std::string rest = output->getBufferAsString();
      reader.skip(tt::T_STRUCT);
      r.result = InspectStruct(rest.substr(0, before - output->available_read()));
    }
    reader.readMessageEnd();
    replies.push_back(r);
  }
  return replies;
}

// The strings in these four lists serve both as the method name on the wire and as the name
// StubHandler records, so a spelling must match in both places.
const std::vector<std::string> kQuendleNames = {
    "query", "executeAndWait", "explain", "fetch", "get_state", "get_results_metadata",
    "echo", "dump_config", "get_log", "get_default_configuration", "close", "clean"};
// These are served on the Quendle port next to the names above, giving 12 + 7 = 19 methods there.
const std::vector<std::string> kOrvexNames = {"Cancel", "ResetCatalog", "ResetTable",
    "GetRuntimeProfile", "CloseInsert", "PingOrvexService", "GetExecSummary"};
const std::vector<std::string> kHs2Names = {
    "OpenSession", "CloseSession", "GetInfo", "ExecuteStatement", "GetTypeInfo",
    "GetCatalogs", "GetSchemas", "GetTables", "GetTableTypes", "GetColumns", "GetFunctions",
    "GetOperationStatus", "CancelOperation", "CloseOperation", "GetResultSetMetadata",
    "FetchResults", "GetDelegationToken", "CancelDelegationToken", "RenewDelegationToken",
    "GetLog"};
// GetFunctions is also a HiveServer2 name. The stub records the catalog's one with a service
// prefix, so that a test can tell which overload ran.
const std::vector<std::string> kCatalogNames = {"ExecDdl", "GetCatalogObject", "ResetMetadata",
    "UpdateCatalog", "GetFunctions", "PrioritizeLoad"};

// Pairs each unknown name with each served name of the same port: 5 x 19 on the Quendle port, 4 x
// 20 on the HiveServer2 port and 3 x 6 on the catalog port. The unknown names include ones that
// differ from a served name only in case and ones that belong to another port.
TEST(OrvexServicesTest, DispatchByExactName) {
  struct Case {
    Port port;
    std::vector<std::string> served;
    std::vector<std::string> unknown;
  };
  // The Quendle port's processor extends the Quendle service, so it must serve the inherited names
  // as well as its own.
  std::vector<std::string> quendle_port = kOrvexNames;
  quendle_port.insert(quendle_port.end(), kQuendleNames.begin(), kQuendleNames.end());
  const Case cases[] = {
      {Port::kQuendle, quendle_port, {"cancel", "Query", "OpenSession", "ExecDdl", ""}},
      {Port::kHs2, kHs2Names, {"Cancel", "query", "openSession", "PingOrvexService"}},
      {Port::kCatalog, kCatalogNames, {"execDdl", "Cancel", "GetLog"}},
  };
  for (const Case& c : cases) {
    auto handler = std::make_shared<StubHandler>();
    auto processor = ProcessorOf(c.port, handler);
    for (const std::string& unknown : c.unknown) {
      for (const std::string& name : c.served) {
        SCOPED_TRACE(name + " after " + unknown);
        // The handler is shared by all pairs of a port. Without the clear, names from earlier
        // pairs would remain and the check for exactly one recorded call would fail.
        handler->calls.clear();
        // An unknown name first: the connection stays usable for the next.
        std::vector<Reply> replies = Process(processor, {Call(unknown), Call(name)});
        ASSERT_EQ(2u, replies.size());
        EXPECT_EQ(tt::T_EXCEPTION, replies[0].type);
        EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, replies[0].exception.getType());
        EXPECT_EQ("Invalid method name: '" + unknown + "'",
                  std::string(replies[0].exception.what()));
        EXPECT_EQ(tt::T_REPLY, replies[1].type);
        EXPECT_EQ(name, replies[1].name);
        EXPECT_EQ(7, replies[1].seqid);
        // Two calls were sent but only one may be recorded, which shows that the unknown name was
        // refused before it reached the handler.
        ASSERT_EQ(1u, handler->calls.size());
        const std::string expected =
            c.port == Port::kCatalog && name == "GetFunctions" ? "CatalogService.GetFunctions"
                                                                : name;
        EXPECT_EQ(expected, handler->calls[0]);
      }
    }
  }
  // A missing argument reaches the handler as an empty handle.
  auto handler = std::make_shared<StubHandler>();
  // Starts from a value that is not empty, so the check below passes only if Cancel really ran and
  // overwrote the handle.
  handler->last_handle.id = "stale";
  Process(ProcessorOf(Port::kQuendle, handler), {Call("Cancel")});
  EXPECT_EQ("", handler->last_handle.id);
}

// Records the event hooks in order.
class RecordingEvents : public TProcessorEventHandler {
 public:
  // Holds the hooks in the order they were called, across all calls of the processor this object
  // is attached to.
  std::vector<std::string> events;
  // fn_name arrives qualified with a service name, such as "OrvexService.Cancel". No context
  // object is needed, so null is returned and the other hooks ignore their context argument.
  void* getContext(const char* fn_name, void*) override {
    events.push_back(std::string("context ") + fn_name);
    return nullptr;
  }
  void freeContext(void*, const char* fn_name) override {
    events.push_back(std::string("free ") + fn_name);
  }
  void preRead(void*, const char*) override { events.push_back("preRead"); }
  void postRead(void*, const char*, uint32_t) override { events.push_back("postRead"); }
  void preWrite(void*, const char*) override { events.push_back("preWrite"); }
  void postWrite(void*, const char*, uint32_t) override { events.push_back("postWrite"); }
  // Recorded so that an unexpected handler failure shows up as an extra entry and breaks the exact
  // comparison in EventContexts.
  void handlerError(void*, const char*) override { events.push_back("handlerError"); }
};

// The service in the context is the one that declares the method, not the one the port is named
// after: "query" sent to the Quendle port is reported as QuendleService.query, while "Cancel" on
// the same port is OrvexService.Cancel.
TEST(OrvexServicesTest, EventContexts) {
  struct Case {
    Port port;
    std::string method;
    std::string context;
  };
  const Case cases[] = {
      {Port::kQuendle, "Cancel", "OrvexService.Cancel"},
      {Port::kQuendle, "PingOrvexService", "OrvexService.PingOrvexService"},
      {Port::kQuendle, "query", "QuendleService.query"},
      {Port::kHs2, "OpenSession", "TCLIService.OpenSession"},
      {Port::kCatalog, "ExecDdl", "CatalogService.ExecDdl"},
      {Port::kCatalog, "PrioritizeLoad", "CatalogService.PrioritizeLoad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto processor = ProcessorOf(c.port, std::make_shared<StubHandler>());
    auto events = std::make_shared<RecordingEvents>();
    processor->setEventHandler(events);
    Process(processor, {Call(c.method)});
    // Compares the whole sequence, so a missing, repeated or reordered hook fails. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{"context " + c.context, "preRead", "postRead",
                                        "preWrite", "postWrite", "free " + c.context}),
              events->events);
  }
}

// Where each handler exception ends: a reply field, or an exception message
// of type 0 with the exception's text.
TEST(OrvexServicesTest, ExceptionRouting) {
  // Reply_field is the id of the result field that must carry the exception. The text is compared
  // only when reply_field is -1.
  struct Case {
    std::string method;
    Outcome outcome;
    int reply_field;  // -1: an exception message
    std::string text;
  };
  // Field ids follow each method's declared exceptions. Cancel declares only the Quendle
  // exception, as field 1; CloseInsert has query-not-found as field 1 and the Quendle exception as
  // field 2. The same thrown type therefore lands in different fields, and becomes an exception
  // message where it is not declared, as with query-not-found from Cancel.
  const Case cases[] = {
      {"Cancel", Outcome::kQuendleException, 1, ""},
      {"GetRuntimeProfile", Outcome::kQuendleException, 1, ""},
      {"CloseInsert", Outcome::kQueryNotFound, 1, ""},
      {"CloseInsert", Outcome::kQuendleException, 2, ""},
      {"GetExecSummary", Outcome::kQueryNotFound, 1, ""},
      {"GetExecSummary", Outcome::kQuendleException, 2, ""},
      // Not declared: the library's text, never the exception's fields.
      {"ResetCatalog", Outcome::kQuendleException, -1, "Default TException."},
      {"ResetTable", Outcome::kQuendleException, -1, "Default TException."},
      {"PingOrvexService", Outcome::kQuendleException, -1, "Default TException."},
      {"Cancel", Outcome::kQueryNotFound, -1, "Default TException."},
      {"Cancel", Outcome::kRuntimeError, -1, "x"},
      {"GetRuntimeProfile", Outcome::kRuntimeError, -1, "x"},
      {"CloseInsert", Outcome::kRuntimeError, -1, "x"},
      {"PingOrvexService", Outcome::kRuntimeError, -1, "x"},
      {"GetExecSummary", Outcome::kRuntimeError, -1, "x"},
      {"query", Outcome::kRuntimeError, -1, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(static_cast<int>(c.outcome)));
    auto handler = std::make_shared<StubHandler>();
    // The stub throws from inside the method, after recording the name, so the exception travels
    // through the processor's own catch clauses.
    handler->outcome = c.outcome;
    std::vector<Reply> replies = Process(ProcessorOf(Port::kQuendle, handler), {Call(c.method)});
    ASSERT_EQ(1u, replies.size());
    if (c.reply_field < 0) {
      ASSERT_EQ(tt::T_EXCEPTION, replies[0].type);
      EXPECT_EQ(TApplicationException::UNKNOWN, replies[0].exception.getType());
      EXPECT_EQ(c.text, std::string(replies[0].exception.what()));
    } else {
      ASSERT_EQ(tt::T_REPLY, replies[0].type);
      // Compares the full list of ids, so {2} also means that success, field 0, was not written
      // beside the exception.
      EXPECT_EQ(std::vector<int>{c.reply_field}, replies[0].result.Ids());
    }
  }
  // Every catalog and HiveServer2 method answers a handler's failure as an
  // exception message with its text.
  for (Port port : {Port::kCatalog, Port::kHs2}) {
    // Both branches name const vectors of the same type, so the loop runs over the original list
    // and makes no copy.
    for (const std::string& name : port == Port::kCatalog ? kCatalogNames : kHs2Names) {
      SCOPED_TRACE(name);
      auto handler = std::make_shared<StubHandler>();
      handler->outcome = Outcome::kRuntimeError;
      std::vector<Reply> replies = Process(ProcessorOf(port, handler), {Call(name)});
      ASSERT_EQ(tt::T_EXCEPTION, replies[0].type);
      EXPECT_EQ("x", std::string(replies[0].exception.what()));
    }
  }
}

// A client over a buffer holding 'reply' (to method 'name'), its request
// written to a second buffer.
template <class Client>
struct ScriptedClient {
  // The body may use 'in' because default member initializers run before it. The reply must be
  // complete in the buffer before a recv_ method is called, since nothing adds to it later.
  ScriptedClient(const std::string& name, const std::string& result) {
    auto out = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol writer(in);
    writer.writeMessageBegin(name, tt::T_REPLY, 0);
    in->write(reinterpret_cast<const uint8_t*>(result.data()),
              static_cast<uint32_t>(result.size()));
    writer.writeMessageEnd();
    // The first protocol is the one the client reads from, the second the one it writes to. 'out'
    // is a local, but the client's protocol shares ownership of it, so it lives as long as it is
    // needed.
    client = std::make_unique<Client>(std::make_shared<TBinaryProtocol>(in),
                                      std::make_shared<TBinaryProtocol>(out));
  }
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
  std::unique_ptr<Client> client;
};

// Turns the exception into one string, type number first, so a single comparison covers both. Type
// 5 is the library's MISSING_RESULT. Exceptions of other types are not caught and fail the test.
std::string MissingResult(const std::function<void()>& call) {
  try {
    call();
  } catch (const TApplicationException& e) {
    return std::to_string(e.getType()) + " " + e.what();
  }
  return "no exception";
}

TEST(OrvexServicesTest, ClientReadsOddReplies) {
  const quendle::QueryHandle h;
  // Success and an exception field: the success value.
  {
    WireBuilder result;
    // Each End closes the innermost open struct. The result is field 0 = {1: 3} followed by field
    // 1 = {1: "m"}, and the last End closes the result itself.
    result.Struct(0).I32(1, 3).End().Struct(1).String(1, "m").End().End();
    ScriptedClient<OrvexServiceClient> c("Cancel", result.bytes());
    TStatus status;
    c.client->recv_Cancel(status);
    EXPECT_EQ(3, status.status_code);
  }
  // Field 0 of another type is skipped: no result.
  {
    // The profile is a string, so an i32 in field 0 has the wrong type. The reader passes over it
    // and leaves success unset, which the client reports the same way as an empty result.
    ScriptedClient<OrvexServiceClient> c("GetRuntimeProfile", WireBuilder().I32(0, 5).End().bytes());
    std::string profile;
    EXPECT_EQ("5 GetRuntimeProfile failed: unknown result",
              MissingResult([&] { c.client->recv_GetRuntimeProfile(profile); }));
  }
  // An empty result, each method.
  const std::string empty = WireBuilder().End().bytes();
  using Recv = std::function<void(OrvexServiceClient*)>;
  // The recv_ methods take different output types, so each is wrapped in a lambda with a common
  // signature. The key is used both as the name in the reply header and in the expected error
  // text.
  const std::map<std::string, Recv> orvex = {
      {"Cancel", [](OrvexServiceClient* c) { TStatus s; c->recv_Cancel(s); }},
      {"ResetCatalog", [](OrvexServiceClient* c) { TStatus s; c->recv_ResetCatalog(s); }},
      {"ResetTable", [](OrvexServiceClient* c) { TStatus s; c->recv_ResetTable(s); }},
      {"GetRuntimeProfile",
       [](OrvexServiceClient* c) { std::string s; c->recv_GetRuntimeProfile(s); }},
      {"CloseInsert", [](OrvexServiceClient* c) { TInsertResult r; c->recv_CloseInsert(r); }},
      {"PingOrvexService",
       [](OrvexServiceClient* c) { TPingOrvexServiceResp r; c->recv_PingOrvexService(r); }},
      {"GetExecSummary",
       [](OrvexServiceClient* c) { TExecSummary r; c->recv_GetExecSummary(r); }},
  };
  for (const auto& m : orvex) {
    // A new client for each entry, because reading consumes the single reply in its buffer.
    ScriptedClient<OrvexServiceClient> c(m.first, empty);
    EXPECT_EQ("5 " + m.first + " failed: unknown result",
              MissingResult([&] { m.second(c.client.get()); }));
  }
  using CatalogRecv = std::function<void(CatalogServiceClient*)>;
  const std::map<std::string, CatalogRecv> catalog = {
      {"ExecDdl", [](CatalogServiceClient* c) { TDdlExecResponse r; c->recv_ExecDdl(r); }},
      {"GetCatalogObject",
       [](CatalogServiceClient* c) { TGetCatalogObjectResponse r; c->recv_GetCatalogObject(r); }},
      {"ResetMetadata",
       [](CatalogServiceClient* c) { TResetMetadataResponse r; c->recv_ResetMetadata(r); }},
      {"UpdateCatalog",
       [](CatalogServiceClient* c) { TUpdateCatalogResponse r; c->recv_UpdateCatalog(r); }},
      {"GetFunctions",
       [](CatalogServiceClient* c) { TGetFunctionsResponse r; c->recv_GetFunctions(r); }},
      {"PrioritizeLoad",
       [](CatalogServiceClient* c) { TPrioritizeLoadResponse r; c->recv_PrioritizeLoad(r); }},
  };
  for (const auto& m : catalog) {
    ScriptedClient<CatalogServiceClient> c(m.first, empty);
    EXPECT_EQ("5 " + m.first + " failed: unknown result",
              MissingResult([&] { m.second(c.client.get()); }));
  }
  // A declared exception comes back as itself.
  {
    // Field 2 is where CloseInsert declares the Quendle exception, as in ExceptionRouting, and
    // field 1 inside it is the message.
    ScriptedClient<OrvexServiceClient> c(
        "CloseInsert", WireBuilder().Struct(2).String(1, "boom").End().End().bytes());
    TInsertResult r;
    try {
      c.client->recv_CloseInsert(r);
      // Without this, a recv_ that returned normally would let the test pass with nothing checked.
      ADD_FAILURE() << "no exception";
    } catch (const quendle::QuendleException& e) {
      EXPECT_EQ("boom", e.message);
    }
  }
}

// The factories hand out a processor over a handler of their own and take
// the handler back when the processor goes.
class QuendlePortFactory : public OrvexServiceIfFactory {
 public:
  int handed_out = 0, taken_back = 0;
  // Hands out a raw pointer that the factory expects back through releaseHandler; nothing else
  // here deletes it.
  OrvexServiceIf* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++handed_out;
    return new StubHandler();
  }
  // The parameter is the base service's interface, because the override must match the signature
  // inherited from the base factory. Deleting a StubHandler through it relies on that interface
  // having a virtual destructor.
  void releaseHandler(quendle::QuendleServiceIf* handler) override {
    ++taken_back;
    delete handler;
  }
};

class Hs2PortFactory : public OrvexHiveServer2ServiceIfFactory {
 public:
  int handed_out = 0, taken_back = 0;
  OrvexHiveServer2ServiceIf* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++handed_out;
    return new StubHandler();
  }
  // Takes the TCLIService interface for the same reason: the release hook comes from the base
  // service's factory.
  void releaseHandler(hs2::TCLIServiceIf* handler) override {
    ++taken_back;
    delete handler;
  }
};

TEST(OrvexServicesTest, ProcessorFactories) {
  apache::thrift::TConnectionInfo info;
  {
    auto factory = std::make_shared<QuendlePortFactory>();
    OrvexServiceProcessorFactory processors(factory);
    {
      // The inner scope ends the processor's life while the factory is still there to be asked.
      // The handler is handed out at once here, and must not be taken back before the scope
      // closes.
      std::shared_ptr<TProcessor> p = processors.getProcessor(info);
      EXPECT_EQ(1, factory->handed_out);
      EXPECT_EQ(0, factory->taken_back);
      // One method of the Orvex service and one inherited from the Quendle service, to show that a
      // processor made by the factory serves both.
      std::vector<Reply> replies = Process(p, {Call("PingOrvexService"), Call("echo")});
      EXPECT_EQ(tt::T_REPLY, replies[0].type);
      EXPECT_EQ(tt::T_REPLY, replies[1].type);
    }
    EXPECT_EQ(1, factory->taken_back);
  }
  {
    auto factory = std::make_shared<Hs2PortFactory>();
    OrvexHiveServer2ServiceProcessorFactory processors(factory);
    {
      std::shared_ptr<TProcessor> p = processors.getProcessor(info);
      // Cancel belongs to the Quendle port, so this processor must answer it with an exception
      // message even though the StubHandler behind it has such a method.
      std::vector<Reply> replies = Process(p, {Call("GetInfo"), Call("Cancel")});
      EXPECT_EQ(tt::T_REPLY, replies[0].type);
      EXPECT_EQ(tt::T_EXCEPTION, replies[1].type);
    }
    // Two calls were processed but only one handler was handed out: a handler belongs to a
    // processor, not to a call.
    EXPECT_EQ(1, factory->handed_out);
    EXPECT_EQ(1, factory->taken_back);
  }
}

}  // namespace
}  // namespace orvex
