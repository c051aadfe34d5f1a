// Copyright (c) the Orvex developers.
//
// The generated internal, statestore and subscriber services and the two
// Ruvel services: dispatch and replies through in-memory buffers, then the
// same services on loopback sockets (connections that stay usable, replies
// that do not fit, large calls with and without SASL).

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexInternalService.h"
#include "generated/RuvelAMService.h"
#include "generated/RuvelNotificationService.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "generated/hive_metastore_types.h"
#include "rpc/authentication.h"
#include "rpc/buffered-transport.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/test-util.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::TProcessor;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::protocol::TProtocolException;

namespace orvex {
namespace {

// Serves all five services. Each operation records its method and its
// argument (serialized), then answers with a status naming the method and,
// for row batches, the size of the batch's data.
class Handler : public OrvexInternalServiceIf,
                public StatestoreServiceIf,
                public StatestoreSubscriberIf,
                public ruvel::RuvelAMServiceIf,
                public ruvel::RuvelNotificationServiceIf {
 public:
  // Both throwing modes take effect only after the call has been recorded, so a test can tell that
  // the handler was reached even though the caller got an exception.
  enum Mode { kAnswer, kThrowRuntimeError, kThrowGeneratedException };

  void ExecPlanFragment(TExecPlanFragmentResult& result,
                        const TExecPlanFragmentParams& params) override {
    result.__set_status(Serve("ExecPlanFragment", params));
  }
  void ReportExecStatus(TReportExecStatusResult& result,
                        const TReportExecStatusParams& params) override {
    result.__set_status(Serve("ReportExecStatus", params));
  }
  void CancelPlanFragment(TCancelPlanFragmentResult& result,
                          const TCancelPlanFragmentParams& params) override {
    result.__set_status(Serve("CancelPlanFragment", params));
  }
  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override {
    // Any row data at all makes the call count as large. The TransmitData argument from AllMethods
    // carries no row data, so it is still recorded and can be compared byte for byte.
    TStatus status = Serve("TransmitData", params, !params.row_batch.tuple_data.empty());
    // The size becomes a second message after the method's name: a batch of 10 bytes is answered
    // with {"TransmitData", "10"}, which RunLargeCalls compares exactly.
    status.error_msgs.push_back(std::to_string(params.row_batch.tuple_data.size()));
    result.__set_status(status);
  }
  void RegisterSubscriber(TRegisterSubscriberResponse& response,
                          const TRegisterSubscriberRequest& params) override {
    response.__set_status(Serve("RegisterSubscriber", params));
  }
  void UpdateState(TUpdateStateResponse& response, const TUpdateStateRequest& params) override {
    response.__set_status(Serve("UpdateState", params));
  }
  void Register(ruvel::TRuvelAMRegisterResponse& response,
                const ruvel::TRuvelAMRegisterRequest& request) override {
    ServeRuvel("Register", request, &response);
  }
  void Unregister(ruvel::TRuvelAMUnregisterResponse& response,
                  const ruvel::TRuvelAMUnregisterRequest& request) override {
    ServeRuvel("Unregister", request, &response);
  }
  void Reserve(ruvel::TRuvelAMReservationResponse& response,
               const ruvel::TRuvelAMReservationRequest& request) override {
    ServeRuvel("Reserve", request, &response);
  }
  void Expand(ruvel::TRuvelAMReservationExpansionResponse& response,
              const ruvel::TRuvelAMReservationExpansionRequest& request) override {
    ServeRuvel("Expand", request, &response);
  }
  void Release(ruvel::TRuvelAMReleaseResponse& response,
               const ruvel::TRuvelAMReleaseRequest& request) override {
    ServeRuvel("Release", request, &response);
  }
  void GetNodes(ruvel::TRuvelAMGetNodesResponse& response,
                const ruvel::TRuvelAMGetNodesRequest& request) override {
    ServeRuvel("GetNodes", request, &response);
  }
  void AMNotification(ruvel::TRuvelAMNotificationResponse& response,
                      const ruvel::TRuvelAMNotificationRequest& request) override {
    ServeRuvel("AMNotification", request, &response);
  }
  void NMNotification(ruvel::TRuvelNMNotificationResponse& response,
                      const ruvel::TRuvelNMNotificationRequest& request) override {
    ServeRuvel("NMNotification", request, &response);
  }

  // Takes the lock because the tests on sockets change the mode from the test thread while server
  // threads use the same handler. The new mode holds for each later call until it is set again.
  void set_mode(Mode mode) {
    std::lock_guard<std::mutex> l(lock_);
    mode_ = mode;
  }
  // Empty until an operation has been served, which is how the tests establish that a request
  // never reached the handler.
  std::string last_method() {
    std::lock_guard<std::mutex> l(lock_);
    return last_method_;
  }
  // Returns the argument of the latest call only. It is empty before the first call and also after
  // a large one.
  std::string last_arg() {
    std::lock_guard<std::mutex> l(lock_);
    return last_arg_;
  }

 private:
  // 'large': not recorded, a copy would double the memory of large calls.
  template <class T>
  TStatus Serve(const std::string& method, const T& arg, bool large = false) {
    // Stays empty for a large call, and is stored all the same, so that last_arg_ never keeps the
    // argument of an earlier call next to the name of a newer one.
    std::string bytes;
    // Serialization happens before the lock is taken, which keeps the locked part short. The
    // serializer is set up as in Serialized(), otherwise the recorded bytes could not be compared
    // with those in Method.
    if (!large) CHECK(ThriftSerializer(false).Serialize(arg, &bytes).ok());
    std::lock_guard<std::mutex> l(lock_);
    last_method_ = method;
    last_arg_ = bytes;
    // Thrown with the lock held; the guard releases it while the stack unwinds. Recording has to
    // stay above these two lines, since Dispatch expects last_method() to name the method in the
    // throwing cases too.
    if (mode_ == kThrowRuntimeError) throw std::runtime_error("x");
    // The exception comes from the metastore's types, not from the services under test. Dispatch
    // expects it to reach the caller as an application exception of type UNKNOWN with the text
    // "Default TException.".
    if (mode_ == kThrowGeneratedException) throw Apache::Hadoop::Hive::MetaException();
    TStatus status;
    status.__set_error_msgs({method});
    return status;
  }

  // Ruvel responses carry a status of their own type.
  template <class Request, class Response>
  void ServeRuvel(const std::string& method, const Request& request, Response* response) {
    // Only the messages are copied over, since the two status types differ. The status code keeps
    // its default, which the heartbeat test expects to be OK. An exception thrown by Serve passes
    // through and leaves the response untouched.
    response->status.__set_error_msgs(Serve(method, request).error_msgs);
  }

  // Guards the three fields below. One handler can stand behind several servers at once, so calls
  // and the test's own reads may come from different threads.
  std::mutex lock_;
  Mode mode_ = kAnswer;
  std::string last_method_;
  std::string last_arg_;
};

// Serializes the way Handler::Serve does, so equal messages give equal bytes and a plain string
// comparison is enough. A message that cannot be serialized ends the test program.
template <class T>
std::string Serialized(const T& msg) {
  std::string bytes;
  CHECK(ThriftSerializer(false).Serialize(msg, &bytes).ok());
  return bytes;
}

std::shared_ptr<TMemoryBuffer> NewBuffer() {
  return std::make_shared<TMemoryBuffer>(ThriftConfiguration());
}

// The clients of the five services over one pair of protocols.
struct Clients {
  // Requests go to 'out' and replies come from 'in'. With memory buffers the two must be separate,
  // otherwise a client would read back its own request as the reply.
  Clients(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out)
    : internal(in, out), statestore(in, out), subscriber(in, out), am(in, out),
      notification(in, out) {}
  // For a socket, where one protocol serves both directions. The five clients share that one
  // connection, so a call has to finish before another client makes the next.
  explicit Clients(std::shared_ptr<TProtocol> prot)
    : internal(prot), statestore(prot), subscriber(prot), am(prot), notification(prot) {}
  OrvexInternalServiceClient internal;
  StatestoreServiceClient statestore;
  StatestoreSubscriberClient subscriber;
  ruvel::RuvelAMServiceClient am;
  ruvel::RuvelNotificationServiceClient notification;
};

// What an argument struct or a result struct holds.
enum Body {
  kField,          // its one field: the argument, or the result as field 0
  kNoField,        // nothing
  kWrongFieldType  // an i32 under the field's id
};

// Describes one operation with its argument, result and client types hidden behind std::function,
// so that a test can loop over the operations of all services although no two share a signature.
struct Method {
  // The key by which MakeProcessor picks the processor, so it has to match one of the names
  // compared there.
  std::string service;
  std::string name;
  // Writes the argument's value (a struct that is not default-constructed).
  std::function<uint32_t(TProtocol*)> write_arg;
  // What the handler should record when the argument arrives intact.
  std::string arg_bytes;
  // What the handler should record when the argument is missing or has the wrong field type: the
  // processor then passes on a default-constructed struct.
  std::string default_arg_bytes;
  // Makes the call through the right client; returns the result, serialized.
  std::function<std::string(Clients*)> call;
  // Writes a result whose status carries 'text' as its one message.
  std::function<uint32_t(TProtocol*, const std::string& text)> write_result;
};

// Result and Arg are deduced from the pointer to the client's method, and 'client' selects the
// member of Clients to call it on. A mismatch between argument, client and operation therefore
// fails to compile instead of failing in a test.
template <class Arg, class Result, class Client>
Method MakeMethod(const std::string& service, const std::string& name, const Arg& arg,
                  Client Clients::*client,
                  void (Client::*op)(Result&, const Arg&)) {
  Method m;
  m.service = service;
  m.name = name;
  // Captures a copy of the argument, as does 'call' below: the Method outlives the local variables
  // of AllMethods from which it is built.
  m.write_arg = [arg](TProtocol* p) { return arg.write(p); };
  m.arg_bytes = Serialized(arg);
  m.default_arg_bytes = Serialized(Arg());
  m.call = [arg, client, op](Clients* clients) {
    // A new result for each call, so text found in the returned bytes can only have come from the
    // reply just read. Strings are stored as raw bytes, which lets the tests search for a message
    // with find().
    Result result;
    ((clients->*client).*op)(result, arg);
    return Serialized(result);
  };
  m.write_result = [](TProtocol* p, const std::string& text) {
    Result result;
    // The type is taken from the result because the Ruvel responses have a status type of their
    // own. Both kinds offer __set_error_msgs, which is all this needs.
    decltype(result.status) status;
    status.__set_error_msgs({text});
    result.__set_status(status);
    return result.write(p);
  };
  return m;
}

// Each argument differs from its default in at least one field. Without that, arg_bytes would
// equal default_arg_bytes and Dispatch could not tell an argument that arrived from one that was
// dropped. A new operation needs an entry here and an override in Handler, and a new service also
// needs a branch in MakeProcessor and a client in Clients.
std::vector<Method> AllMethods() {
  TExecPlanFragmentParams exec;
  // The setter marks the field as present, after which its members can be changed in place. Thrift
  // leaves out an optional field that is not marked, even if its value was changed, and the
  // argument would then be written like a default one.
  exec.__set_local_resource_address(TNetworkAddress());
  exec.local_resource_address.hostname = "host-a";
  TReportExecStatusParams report;
  report.__set_backend_num(3);
  TCancelPlanFragmentParams cancel;
  cancel.__set_fragment_instance_id(TUniqueId());
  cancel.fragment_instance_id.hi = 11;
  // The row batch is left alone, so tuple_data is empty and the handler records the whole
  // argument.
  TTransmitDataParams transmit;
  transmit.__set_sender_id(4);
  transmit.__set_eos(true);
  TRegisterSubscriberRequest reg;
  reg.subscriber_id = "subscriber-1";
  TUpdateStateRequest update;
  update.__set_registration_id(TUniqueId());
  update.registration_id.lo = 7;
  ruvel::TRuvelAMRegisterRequest am_register;
  am_register.client_id.hi = 1;
  am_register.notification_callback_service.hostname = "host-b";
  am_register.notification_callback_service.port = 28000;
  ruvel::TRuvelAMUnregisterRequest am_unregister;
  am_unregister.am_handle.lo = 2;
  ruvel::TRuvelAMReservationRequest reserve;
  reserve.user = "u";
  reserve.__set_queue("q");
  // One element is enough to send a nested struct inside a list through the argument.
  reserve.resources.resize(1);
  reserve.resources[0].askedLocation = "host-c:22000";
  reserve.resources[0].memory_mb = 1024;
  ruvel::TRuvelAMReservationExpansionRequest expand;
  expand.expansion_of.hi = 3;
  expand.resource.v_cpu_cores = 1;
  ruvel::TRuvelAMReleaseRequest release;
  release.reservation_id.lo = 4;
  ruvel::TRuvelAMGetNodesRequest nodes;
  nodes.am_handle.hi = 5;
  ruvel::TRuvelAMNotificationRequest am_notification;
  am_notification.heartbeat = true;
  // Puts one default id in the list, which the next line then changes in place.
  am_notification.__set_allocated_reservation_ids({ruvel::TUniqueId()});
  am_notification.allocated_reservation_ids[0].lo = 6;
  ruvel::TRuvelNMNotificationRequest nm_notification;
  nm_notification.node_capacity.free_memory_mb = 512;
  nm_notification.__set_preempted_rm_resource_ids({"rm-1"});
  using ruvel::RuvelAMServiceClient;
  using ruvel::RuvelNotificationServiceClient;
  return {
      MakeMethod("OrvexInternalService", "ExecPlanFragment", exec, &Clients::internal,
                 &OrvexInternalServiceClient::ExecPlanFragment),
      MakeMethod("OrvexInternalService", "ReportExecStatus", report, &Clients::internal,
                 &OrvexInternalServiceClient::ReportExecStatus),
      MakeMethod("OrvexInternalService", "CancelPlanFragment", cancel, &Clients::internal,
                 &OrvexInternalServiceClient::CancelPlanFragment),
      MakeMethod("OrvexInternalService", "TransmitData", transmit, &Clients::internal,
                 &OrvexInternalServiceClient::TransmitData),
      MakeMethod("StatestoreService", "RegisterSubscriber", reg, &Clients::statestore,
                 &StatestoreServiceClient::RegisterSubscriber),
      MakeMethod("StatestoreSubscriber", "UpdateState", update, &Clients::subscriber,
                 &StatestoreSubscriberClient::UpdateState),
      MakeMethod("RuvelAMService", "Register", am_register, &Clients::am,
                 &RuvelAMServiceClient::Register),
      MakeMethod("RuvelAMService", "Unregister", am_unregister, &Clients::am,
                 &RuvelAMServiceClient::Unregister),
      MakeMethod("RuvelAMService", "Reserve", reserve, &Clients::am,
                 &RuvelAMServiceClient::Reserve),
      MakeMethod("RuvelAMService", "Expand", expand, &Clients::am, &RuvelAMServiceClient::Expand),
      MakeMethod("RuvelAMService", "Release", release, &Clients::am,
                 &RuvelAMServiceClient::Release),
      MakeMethod("RuvelAMService", "GetNodes", nodes, &Clients::am,
                 &RuvelAMServiceClient::GetNodes),
      MakeMethod("RuvelNotificationService", "AMNotification", am_notification,
                 &Clients::notification, &RuvelNotificationServiceClient::AMNotification),
      MakeMethod("RuvelNotificationService", "NMNotification", nm_notification,
                 &Clients::notification, &RuvelNotificationServiceClient::NMNotification),
  };
}

// Every processor gets the same kind of handler, since Handler implements all five interfaces. The
// service name comes from Method::service.
std::shared_ptr<TProcessor> MakeProcessor(const std::string& service,
                                          std::shared_ptr<Handler> handler) {
  if (service == "OrvexInternalService") {
    return std::make_shared<OrvexInternalServiceProcessor>(handler);
  }
  if (service == "StatestoreService") return std::make_shared<StatestoreServiceProcessor>(handler);
  if (service == "RuvelAMService") return std::make_shared<ruvel::RuvelAMServiceProcessor>(handler);
  if (service == "RuvelNotificationService") {
    return std::make_shared<ruvel::RuvelNotificationServiceProcessor>(handler);
  }
  // The last service is checked rather than tested for, so a misspelt name stops the program here
  // instead of quietly getting the wrong processor.
  CHECK_EQ(service, "StatestoreSubscriber");
  return std::make_shared<StatestoreSubscriberProcessor>(handler);
}

// A message whose body is a struct with 'body' under field id 'field_id'.
void WriteMessage(TProtocol* p, const std::string& name, TMessageType type, int32_t seqid,
                  int16_t field_id, Body body, const std::function<uint32_t(TProtocol*)>& value) {
  // Serves for requests and replies alike, since both are a struct with a single field: callers
  // pass id 1 for an argument and id 0 for a result. The names "body" and "field" do not matter,
  // because the binary protocol sends only types and ids.
  p->writeMessageBegin(name, type, seqid);
  p->writeStructBegin("body");
  if (body == kField) {
    p->writeFieldBegin("field", T_STRUCT, field_id);
    // The only use of 'value', so a caller that asks for another kind of body may pass nullptr, as
    // the unknown-method test does.
    value(p);
    p->writeFieldEnd();
  } else if (body == kWrongFieldType) {
    p->writeFieldBegin("field", T_I32, field_id);
    // The value is arbitrary. What counts is that the id is the expected one and the type is not,
    // so the reader has to skip the field and go on.
    p->writeI32(1);
    p->writeFieldEnd();
  }
  p->writeFieldStop();
  p->writeStructEnd();
  p->writeMessageEnd();
  // On a socket this is what sends the buffered message; without it the peer would wait for a
  // request that never left. On a memory buffer it changes nothing the tests rely on.
  p->getTransport()->flush();
}

// What Process read back. With nothing written, 'empty' stays true and the later members keep
// defaults that Dispatch never expects of an answer: it sends sequence id 7, not -1, and no case
// expects type T_CALL.
struct Answer {
  bool processed = false;
  bool empty = true;
  std::string name;
  TMessageType type = T_CALL;
  int32_t seqid = -1;
  TApplicationException exception;
};

// One request through a processor of 'method's service.
Answer Process(const Method& method, std::shared_ptr<Handler> handler, const std::string& name,
               TMessageType type, int32_t seqid, Body body) {
  // A pair of buffers stands in for the connection: the processor consumes the request from one
  // and leaves its answer in the other, where it can be examined afterwards.
  auto in = NewBuffer();
  auto out = NewBuffer();
  auto in_prot = std::make_shared<TBinaryProtocol>(in);
  auto out_prot = std::make_shared<TBinaryProtocol>(out);
  WriteMessage(in_prot.get(), name, type, seqid, 1, body, method.write_arg);
  Answer answer;
  // The return value says whether the message was accepted as a request. It is false for a message
  // of type reply or exception, in which case nothing is written either.
  answer.processed = MakeProcessor(method.service, handler)->process(in_prot, out_prot, nullptr);
  answer.empty = out->available_read() == 0;
  // Reading a header from an empty buffer would throw, so the absence of an answer has to be
  // settled first.
  if (answer.empty) return answer;
  out_prot->readMessageBegin(answer.name, answer.type, answer.seqid);
  if (answer.type == T_EXCEPTION) {
    answer.exception.read(out_prot.get());
  } else {
    // The result as field 0.
    std::string ignored;
    // Only the field's header is checked: id 0 and a struct. That its content is right is left to
    // ReplyEchoesSequenceIdAndCarriesResult, which reads the reply with the generated client.
    out_prot->readStructBegin(ignored);
    apache::thrift::protocol::TType ftype;
    int16_t fid;
    out_prot->readFieldBegin(ignored, ftype, fid);
    EXPECT_EQ(0, fid);
    EXPECT_EQ(T_STRUCT, ftype);
  }
  return answer;
}

class ServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    // Googletest builds a new fixture for each test, so every test starts with a handler that
    // answers normally and has recorded nothing.
    handler_ = std::make_shared<Handler>();
  }
  std::shared_ptr<Handler> handler_;
};

// The answer of a processor to each kind of request, for every method.
TEST_F(ServicesTest, Dispatch) {
  struct Case {
    std::string what;
    std::string name;  // empty: the method's own
    // The type in the header of the request. Calls and one-way messages are served; the cases
    // below show that the other two types are turned away.
    TMessageType type;
    Body body;
    Handler::Mode mode;
    // Expected:
    bool processed;
    bool answered;
    TMessageType answer_type;
    int exception_type;       // when answer_type is T_EXCEPTION
    std::string exception_text;  // "$m" stands for the method's name
    bool handler_called;
    // True where the argument did not arrive in usable form. Looked at only when the handler is
    // called.
    bool handler_saw_default;
  };
  // Two results may surprise. A one-way message still gets a full reply, and a request without a
  // usable argument is not refused: the handler runs with a default-constructed one. For instance,
  // an i32 under field id 1 is skipped, and the recorded bytes equal default_arg_bytes.
  const Case cases[] = {
      {"unknown method", "Foo", T_CALL, kField, Handler::kAnswer, true, true, T_EXCEPTION,
       TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'Foo'", false, false},
      {"a call", "", T_CALL, kField, Handler::kAnswer, true, true, T_REPLY, 0, "", true, false},
      {"one-way naming a known method", "", T_ONEWAY, kField, Handler::kAnswer, true, true,
       T_REPLY, 0, "", true, false},
      {"a reply sent to the server", "", T_REPLY, kField, Handler::kAnswer, false, false,
       T_REPLY, 0, "", false, false},
      {"an exception sent to the server", "", T_EXCEPTION, kField, Handler::kAnswer, false,
       false, T_REPLY, 0, "", false, false},
      {"argument missing", "", T_CALL, kNoField, Handler::kAnswer, true, true, T_REPLY, 0, "",
       true, true},
      {"argument of another type", "", T_CALL, kWrongFieldType, Handler::kAnswer, true, true,
       T_REPLY, 0, "", true, true},
      {"handler throws runtime_error", "", T_CALL, kField, Handler::kThrowRuntimeError, true,
       true, T_EXCEPTION, TApplicationException::UNKNOWN, "x", true, false},
      {"handler throws a generated exception", "", T_CALL, kField,
       Handler::kThrowGeneratedException, true, true, T_EXCEPTION,
       TApplicationException::UNKNOWN, "Default TException.", true, false},
  };
  for (const Method& method : AllMethods()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(method.name + ": " + c.what);
      // A new handler for each case: an empty last_method() then means that this very request did
      // not reach it, and no mode carries over from the case before.
      auto handler = std::make_shared<Handler>();
      handler->set_mode(c.mode);
      std::string name = c.name.empty() ? method.name : c.name;
      // The 7 is checked again below, where the answer has to carry the same sequence id.
      Answer a = Process(method, handler, name, c.type, 7, c.body);
      EXPECT_EQ(c.processed, a.processed);
      // Stops the test on a mismatch, because the checks after it would look at an answer that was
      // never read.
      ASSERT_EQ(c.answered, !a.empty);
      EXPECT_EQ(c.handler_called ? method.name : "", handler->last_method());
      if (c.handler_called) {
        EXPECT_EQ(c.handler_saw_default ? method.default_arg_bytes : method.arg_bytes,
                  handler->last_arg());
      }
      // Without an answer the name, type and sequence id are only the defaults of Answer.
      if (!c.answered) continue;
      // The answer repeats the name from the request even when no such method exists, so an
      // unknown "Foo" is refused under the name "Foo".
      EXPECT_EQ(name, a.name);
      EXPECT_EQ(7, a.seqid);
      ASSERT_EQ(c.answer_type, a.type);
      if (c.answer_type == T_EXCEPTION) {
        EXPECT_EQ(c.exception_type, a.exception.getType());
        EXPECT_STREQ(c.exception_text.c_str(), a.exception.what());
      }
    }
  }
}

// The sequence id travels back unchanged; the reply carries the result.
TEST_F(ServicesTest, ReplyEchoesSequenceIdAndCarriesResult) {
  for (const Method& method : AllMethods()) {
    // Zero, a small number, a negative one and a large one, to cover the sign and the upper bytes
    // of the 32-bit field.
    for (int32_t seqid : {0, 7, -5, 1 << 30}) {
      SCOPED_TRACE(method.name + " " + std::to_string(seqid));
      auto in = NewBuffer();
      auto out = NewBuffer();
      auto in_prot = std::make_shared<TBinaryProtocol>(in);
      auto out_prot = std::make_shared<TBinaryProtocol>(out);
      WriteMessage(in_prot.get(), method.name, T_CALL, seqid, 1, kField, method.write_arg);
      ASSERT_TRUE(MakeProcessor(method.service, handler_)->process(in_prot, out_prot, nullptr));
      // The client reads the reply as it would from a connection.
      Clients clients(out_prot, std::make_shared<TBinaryProtocol>(NewBuffer()));
      std::string name;
      TMessageType type;
      int32_t got_seqid;
      // Taken before the header is read, because reading consumes the buffer. The copy lets the
      // same reply be read twice: first its header by hand, then the whole message by the
      // generated client.
      std::string reply = out->getBufferAsString();
      out_prot->readMessageBegin(name, type, got_seqid);
      EXPECT_EQ(seqid, got_seqid);
      EXPECT_EQ(T_REPLY, type);
      // Puts the complete reply back, so that the client finds a message from its very start and
      // not one whose header has already gone.
      out->resetBuffer();
      out->write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
      // The client sends a request of its own into a buffer nobody reads, then takes the prepared
      // reply. It does so whatever the reply's sequence id, here even -5, although its own request
      // carries 0.
      std::string result = method.call(&clients);
      // The handler placed the method's name in the status, so finding it shows that the result
      // came through and is not a default one.
      EXPECT_NE(std::string::npos, result.find(method.name));
    }
  }
}

// What a client sends, and what it makes of each kind of reply.
TEST_F(ServicesTest, ClientReplies) {
  struct Case {
    std::string what;
    std::string name;  // empty: the method's own
    TMessageType type;
    Body body;
    int32_t seqid;
    // -1: the call succeeds; otherwise the application exception's type.
    int exception_type;
    std::string exception_text;  // "$m": the method's name
  };
  // The marker is replaced by the method's name for each method: for Reserve the expected text is
  // "Reserve failed: unknown result".
  const std::string unknown = "$m failed: unknown result";
  // The numbers in the last texts are Thrift's values of the message types: T_CALL is 1 and
  // T_ONEWAY is 4. A sequence id that differs from the request's is no error, as the second case
  // shows.
  const Case cases[] = {
      {"a reply", "", T_REPLY, kField, 0, -1, ""},
      {"any sequence id is accepted", "", T_REPLY, kField, 12345, -1, ""},
      {"reply without field 0", "", T_REPLY, kNoField, 0,
       TApplicationException::MISSING_RESULT, unknown},
      {"field 0 of another type", "", T_REPLY, kWrongFieldType, 0,
       TApplicationException::MISSING_RESULT, unknown},
      {"wrong method name", "Other", T_REPLY, kField, 0, TApplicationException::WRONG_METHOD_NAME,
       "$m failed: reply names method 'Other'"},
      {"wrong message type", "", T_CALL, kField, 0, TApplicationException::INVALID_MESSAGE_TYPE,
       "$m failed: reply of message type 1"},
      {"one-way as a reply", "", T_ONEWAY, kField, 0,
       TApplicationException::INVALID_MESSAGE_TYPE, "$m failed: reply of message type 4"},
  };
  // Replaces the first marker only, which is enough since no text has two. A text without one is
  // returned as it is.
  auto substitute = [](std::string text, const std::string& method) {
    size_t pos = text.find("$m");
    if (pos != std::string::npos) text.replace(pos, 2, method);
    return text;
  };
  for (const Method& method : AllMethods()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(method.name + ": " + c.what);
      auto in = NewBuffer();
      auto sent = NewBuffer();
      auto in_prot = std::make_shared<TBinaryProtocol>(in);
      // Used for both messages below, so a message of either kind carries the same text if it has
      // a result at all.
      auto result = [&](TProtocol* p) { return method.write_result(p, "from the reply"); };
      std::string name = c.name.empty() ? method.name : c.name;
      WriteMessage(in_prot.get(), name, c.type, c.seqid, 0, c.body, result);
      // The next message on the connection: a well-formed reply.
      WriteMessage(in_prot.get(), method.name, T_REPLY, 0, 0, kField, result);
      Clients clients(in_prot, std::make_shared<TBinaryProtocol>(sent));
      // On success the second message simply stays unread in the buffer.
      if (c.exception_type < 0) {
        EXPECT_NE(std::string::npos, method.call(&clients).find("from the reply"));
      } else {
        try {
          method.call(&clients);
          // Reached only if the call returned normally, which would mean that a bad reply was
          // taken for a result.
          ADD_FAILURE() << "no exception";
        } catch (const TApplicationException& e) {
          EXPECT_EQ(c.exception_type, e.getType());
          EXPECT_EQ(substitute(c.exception_text, method.name), e.what());
        }
        // The failed reply was consumed whole: the next call gets the next
        // message.
        EXPECT_NE(std::string::npos, method.call(&clients).find("from the reply"));
      }
      // Each call sent: the method's name, type call, sequence id 0, the
      // argument as field 1.
      auto sent_prot = std::make_shared<TBinaryProtocol>(sent);
      std::string sent_name;
      TMessageType sent_type;
      int32_t sent_seqid = -1;
      // Reads the first request only. In a failing case the second call has left another one
      // behind it in the buffer.
      sent_prot->readMessageBegin(sent_name, sent_type, sent_seqid);
      EXPECT_EQ(method.name, sent_name);
      EXPECT_EQ(T_CALL, sent_type);
      EXPECT_EQ(0, sent_seqid);
      std::string field;
      apache::thrift::protocol::TType ftype;
      int16_t fid;
      sent_prot->readStructBegin(field);
      sent_prot->readFieldBegin(field, ftype, fid);
      EXPECT_EQ(1, fid);
      EXPECT_EQ(T_STRUCT, ftype);
    }
  }
}

// An exception reply is thrown as the server wrote it.
TEST_F(ServicesTest, ClientThrowsExceptionReply) {
  for (const Method& method : AllMethods()) {
    SCOPED_TRACE(method.name);
    auto in = NewBuffer();
    auto in_prot = std::make_shared<TBinaryProtocol>(in);
    // Written by hand because the body of an exception message is the exception's own struct, not
    // a struct with a result field as WriteMessage produces.
    in_prot->writeMessageBegin(method.name, T_EXCEPTION, 0);
    TApplicationException(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'm'")
        .write(in_prot.get());
    in_prot->writeMessageEnd();
    Clients clients(in_prot, std::make_shared<TBinaryProtocol>(NewBuffer()));
    try {
      method.call(&clients);
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
      // The text is passed on as it stands, without the "failed:" prefix that the client puts on
      // errors it finds itself.
      EXPECT_STREQ("Invalid method name: 'm'", e.what());
    }
  }
}

// --- On loopback sockets -------------------------------------------------

// The client stack of the system without its connection management: a
// socket, the buffered transport, the binary protocol.
struct Connection {
  explicit Connection(int port) {
    socket = std::make_shared<TSocket>("127.0.0.1", port, ThriftConfiguration());
    // Bounds each wait for a reply, so a server that stays silent fails the test instead of
    // hanging it.
    socket->setRecvTimeout(kTestWaitMs);
    transport = std::make_shared<BufferedTransport>(socket);
    prot = std::make_shared<TBinaryProtocol>(transport);
    // Opens the socket below as well. A refused connection throws out of the constructor and fails
    // the test.
    transport->open();
  }
  // Kept apart from the transport so that a test can read from the socket directly, beneath the
  // buffering, and see whether the server sent anything or closed.
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<BufferedTransport> transport;
  std::shared_ptr<TBinaryProtocol> prot;
};

// Starts on port 0, leaving the choice of a free port to the system; callers ask port() for the
// result. The provider is a plain pointer that stays the caller's, so it has to live as long as
// the server. Null means no SASL. A server that does not start ends the test program, so callers
// need not check.
std::unique_ptr<ThriftServer> StartServer(const std::string& name,
                                          std::shared_ptr<TProcessor> processor,
                                          AuthProvider* provider = nullptr) {
  std::unique_ptr<ThriftServer> server(new ThriftServer(name, processor, 0, provider));
  Status status = server->Start();
  CHECK(status.ok()) << status.GetErrorMsg();
  return server;
}

// A method the server does not have is refused with the unknown-method
// exception, and the connection serves the next call.
TEST_F(ServicesTest, UnknownMethodLeavesConnectionUsable) {
  // All five servers share handler_, so last_method() names the latest operation served by any of
  // them, and a mode set on it holds for all.
  auto backend = StartServer("backend", std::make_shared<OrvexInternalServiceProcessor>(handler_));
  auto statestore =
      StartServer("StatestoreService", std::make_shared<StatestoreServiceProcessor>(handler_));
  auto subscriber = StartServer("StatestoreSubscriber",
                                std::make_shared<StatestoreSubscriberProcessor>(handler_));
  auto notification = StartServer(
      "ruvel-callback", std::make_shared<ruvel::RuvelNotificationServiceProcessor>(handler_));
  auto am = StartServer("ruvel", std::make_shared<ruvel::RuvelAMServiceProcessor>(handler_));
  std::vector<Method> methods = AllMethods();
  // Returns a copy, so the result can be called directly. An unknown name stops the program at the
  // CHECK; the return after it only gives the lambda a value on every path.
  auto find = [&](const std::string& name) {
    for (const Method& m : methods) {
      if (m.name == name) return m;
    }
    CHECK(false) << name;
    return Method();
  };
  // Each case makes a wrong call and then a right one on the same connection.
  struct Case {
    ThriftServer* server;
    std::string wrong;  // a method of another service, or "Foo"
    std::string right;
  };
  const Case cases[] = {
      {statestore.get(), "UpdateState", "RegisterSubscriber"},
      {subscriber.get(), "RegisterSubscriber", "UpdateState"},
      {backend.get(), "RegisterSubscriber", "TransmitData"},
      {backend.get(), "Foo", "ExecPlanFragment"},
      {notification.get(), "Foo", "AMNotification"},
      {notification.get(), "Register", "NMNotification"},
      {am.get(), "AMNotification", "GetNodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrong + " to " + c.right);
    Connection conn(c.server->port());
    Clients clients(conn.prot);
    // No generated client has a method "Foo", so this request is written and its answer read by
    // hand. The other wrong names belong to a different service, whose client is simply pointed at
    // this connection.
    if (c.wrong == "Foo") {
      // With kNoField the value writer is never called, which is why it may be null.
      WriteMessage(conn.prot.get(), "Foo", T_CALL, 5, 1, kNoField, nullptr);
      std::string name;
      TMessageType type;
      int32_t seqid;
      conn.prot->readMessageBegin(name, type, seqid);
      TApplicationException e;
      e.read(conn.prot.get());
      conn.prot->readMessageEnd();
      // Ends the message on the transport, once the exception has been read to its end. The next
      // call reads its own reply through the same transport.
      conn.transport->readEnd();
      EXPECT_EQ("Foo", name);
      EXPECT_EQ(T_EXCEPTION, type);
      EXPECT_EQ(5, seqid);
      EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
      EXPECT_STREQ("Invalid method name: 'Foo'", e.what());
    } else {
      try {
        find(c.wrong).call(&clients);
        ADD_FAILURE() << "no exception";
      } catch (const TApplicationException& e) {
        EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
        EXPECT_EQ("Invalid method name: '" + c.wrong + "'", e.what());
      }
    }
    // The proof that the refused request was consumed whole: leftover bytes of it would be taken
    // for the start of this request, and the call would fail.
    EXPECT_NE(std::string::npos, find(c.right).call(&clients).find(c.right));
    EXPECT_EQ(c.right, handler_->last_method());
  }
  // A handler's exception reaches the caller as its text, and the
  // connection goes on too.
  Connection conn(backend->port());
  Clients clients(conn.prot);
  handler_->set_mode(Handler::kThrowRuntimeError);
  try {
    find("ReportExecStatus").call(&clients);
    ADD_FAILURE() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(TApplicationException::UNKNOWN, e.getType());
    EXPECT_STREQ("x", e.what());
  }
  // The mode stays until it is changed, so without this the next call on the connection would
  // throw as well.
  handler_->set_mode(Handler::kAnswer);
  EXPECT_NE(std::string::npos, find("ReportExecStatus").call(&clients).find("ReportExecStatus"));

  for (ThriftServer* s :
       {backend.get(), statestore.get(), subscriber.get(), notification.get(), am.get()}) {
    s->StopForTesting();
  }
}

// A notification without its required heartbeat is malformed: the
// processor answers nothing and the server ends that connection, then
// serves the next one.
TEST_F(ServicesTest, NotificationWithoutHeartbeatEndsTheConnection) {
  // Spells the message out field by field because the generated struct always writes its required
  // heartbeat. With the flag set, the same code gives a valid request, so the two messages differ
  // in that one field only.
  auto write_call = [](TProtocol* p, bool with_heartbeat) {
    p->writeMessageBegin("AMNotification", T_CALL, 3);
    p->writeStructBegin("args");
    p->writeFieldBegin("request", T_STRUCT, 1);
    p->writeStructBegin("request");
    p->writeFieldBegin("version", T_I32, 1);
    p->writeI32(0);
    p->writeFieldEnd();
    p->writeFieldBegin("am_handle", T_STRUCT, 2);
    // A default id will do: what is tested is the missing field, not the values of the others.
    ruvel::TUniqueId().write(p);
    p->writeFieldEnd();
    if (with_heartbeat) {
      p->writeFieldBegin("heartbeat", apache::thrift::protocol::T_BOOL, 3);
      p->writeBool(true);
      p->writeFieldEnd();
    }
    p->writeFieldStop();
    p->writeStructEnd();
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
    p->writeMessageEnd();
    p->getTransport()->flush();
  };
  // In memory: an exception out of the processor, nothing written, the
  // handler not called.
  auto in = NewBuffer();
  auto out = NewBuffer();
  auto in_prot = std::make_shared<TBinaryProtocol>(in);
  auto out_prot = std::make_shared<TBinaryProtocol>(out);
  write_call(in_prot.get(), false);
  ruvel::RuvelNotificationServiceProcessor processor(handler_);
  try {
    processor.process(in_prot, out_prot, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    // A missing required field counts as invalid data. It is found while the argument is being
    // read, hence before the handler could be called.
    EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
  }
  EXPECT_EQ(0u, out->available_read());
  EXPECT_EQ("", handler_->last_method());

  // On a connection: closed without a reply; a new connection is served.
  auto server = StartServer(
      "ruvel-callback", std::make_shared<ruvel::RuvelNotificationServiceProcessor>(handler_));
  {
    // The inner scope drops this connection before the next one is opened.
    Connection conn(server->port());
    write_call(conn.prot.get(), false);
    uint8_t byte;
    // Reading zero bytes means that the server closed the connection. Since this reads the socket
    // itself, even one byte of a reply would show here. If the server did neither, the receive
    // time-out would end the wait with an exception.
    EXPECT_EQ(0u, conn.socket->read(&byte, 1));
  }
  Connection conn(server->port());
  write_call(conn.prot.get(), true);
  // Only the receiving half of the client is used, because the request was written by hand just
  // above. That request had sequence id 3, which the client does not compare with its own.
  ruvel::RuvelNotificationServiceClient client(conn.prot);
  ruvel::TRuvelAMNotificationResponse response;
  client.recv_AMNotification(response);
  EXPECT_EQ(std::vector<std::string>{"AMNotification"}, response.status.error_msgs);
  EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);
  server->StopForTesting();
}

// A peer that answers each call with the next entry of a script, and keeps
// the connection open until the test ends.
class ScriptedPeer {
 public:
  struct Reply {
    std::string name;  // empty: the called method's
    TMessageType type;
  };

  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread gets to accept(). The thread starts last, when the script and the port
  // are in place.
  explicit ScriptedPeer(std::vector<Reply> script) : script_(std::move(script)) {
    listen_fd_ = ListenOnFreePort(&port_);
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters: the promise lets Serve pass its final wait, and joining without it would
  // never end. The listening socket is closed only after the thread that accepts on it has
  // finished.
  ~ScriptedPeer() {
    done_.set_value();
    thread_.join();
    close(listen_fd_);
  }

  int port() const { return port_; }

 private:
  void Serve() {
    // Takes a single connection. A peer is therefore good for one client, and the test makes a new
    // one for each case.
    int fd = accept(listen_fd_, nullptr, nullptr);
    CHECK_GE(fd, 0);
    auto socket = std::make_shared<TSocket>(fd, ThriftConfiguration());
    auto transport = std::make_shared<BufferedTransport>(socket);
    TBinaryProtocol prot(transport);
    // One result serves for every reply. The test reads it as the result of RegisterSubscriber,
    // which works as long as both responses carry their status under the same field id and type.
    TUpdateStateResponse result;
    result.status.__set_error_msgs({"scripted"});
    try {
      Answer(&prot, transport.get(), result);
    } catch (const TException& e) {
      // The client went away early; its test has failed already.
    }
    // Keeps the connection open but silent after the script has run out. If it closed here, a
    // client wrongly waiting for another message would see the end of the stream at once, and the
    // test could not tell waiting from failing properly.
    done_.get_future().wait();
    socket->close();
  }

  void Answer(TProtocol* prot, BufferedTransport* transport, const TUpdateStateResponse& result) {
    for (const Reply& reply : script_) {
      std::string name;
      TMessageType type;
      int32_t seqid;
      // The request is read only to learn its name and sequence id. Its argument is skipped as a
      // struct, so the peer can answer any method.
      prot->readMessageBegin(name, type, seqid);
      prot->skip(T_STRUCT);
      prot->readMessageEnd();
      transport->readEnd();
      // The sequence id is always returned as received, and the name too unless the script
      // replaces it, so that a reply is wrong only in the way the script asks for.
      WriteMessage(prot, reply.name.empty() ? name : reply.name, reply.type, seqid, 0, kField,
                   [&](TProtocol* p) { return result.write(p); });
    }
  }

  // Not changed after construction, so the thread reads it without a lock.
  std::vector<Reply> script_;
  int listen_fd_;
  int port_;
  // Set once by the destructor and awaited once by Serve.
  std::promise<void> done_;
  std::thread thread_;
};

// A reply of the wrong method or message type fails the call at once rather
// than waiting for a further message (which would end only at the receive
// time-out); the connection stays in step for the next call.
TEST_F(ServicesTest, WrongReplyFailsWithoutWaiting) {
  // One faulty reply and the type of the exception it should cause in the client.
  struct Case {
    ScriptedPeer::Reply reply;
    int exception_type;
  };
  const Case cases[] = {
      {{"UpdateState", T_REPLY}, TApplicationException::WRONG_METHOD_NAME},
      {{"", T_CALL}, TApplicationException::INVALID_MESSAGE_TYPE},
      {{"", T_ONEWAY}, TApplicationException::INVALID_MESSAGE_TYPE},
  };
  // Far longer than the 2 s the failure may take; a client that waited for
  // another message would end with the time-out instead.
  const int32_t kRecvTimeoutMs = 30000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exception_type);
    // The faulty reply comes first, then a well-formed one for the second call on the same
    // connection.
    ScriptedPeer peer({c.reply, {"", T_REPLY}});
    ThriftClient<StatestoreServiceClient> client("127.0.0.1", peer.port());
    ASSERT_TRUE(client.Open().ok());
    client.setRecvTimeout(kRecvTimeoutMs);
    TRegisterSubscriberResponse response;
    try {
      client.iface()->RegisterSubscriber(response, TRegisterSubscriberRequest());
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(c.exception_type, e.getType()) << e.what();
    } catch (const TException& e) {
      // A receive time-out would arrive here as a transport exception. This handler has to come
      // second: TApplicationException derives from TException, and the other order would catch the
      // expected exception here too.
      ADD_FAILURE() << "not an application exception: " << e.what();
    }
    // Outside any try block, so an exception fails the test. Were the faulty reply only partly
    // consumed, this call would start in the middle of it and not find "scripted".
    client.iface()->RegisterSubscriber(response, TRegisterSubscriberRequest());
    EXPECT_EQ(std::vector<std::string>{"scripted"}, response.status.error_msgs);
  }
}

// --- Large calls ---------------------------------------------------------

// Three row batches of 200 MiB together, the first over the library's
// default limit of 100 MiB, on one connection; then small calls.
void RunLargeCalls(std::shared_ptr<Handler> handler, AuthProvider* provider) {
  // The provider goes to both the server and the client, so either both ends use SASL or neither
  // does.
  auto server =
      StartServer("backend", std::make_shared<OrvexInternalServiceProcessor>(handler), provider);
  ThriftClient<OrvexInternalServiceClient> client("127.0.0.1", server->port(), "", provider);
  ASSERT_TRUE(client.Open().ok());
  const int64_t kMiB = 1 << 20;
  TTransmitDataParams params;
  // Marks the batch as present once; after that the loop can change its data in place.
  params.__set_row_batch(TRowBatch());
  // The second batch is 101 * 1048576 = 105906176 bytes, more than the limit of 104857600 by
  // itself. The next two are each below it but bring the total to 200 MiB, so a limit that added
  // up over the life of a connection would show as well. The 10 bytes after them check that the
  // connection still serves small calls.
  for (int64_t size : {int64_t{10}, 101 * kMiB, 98 * kMiB, 1 * kMiB, int64_t{10}, int64_t{0}}) {
    SCOPED_TRACE(size);
    params.row_batch.tuple_data.assign(size, 'r');
    params.row_batch.tuple_data[size / 2] = 's';
    TTransmitDataResult result;
    client.iface()->TransmitData(result, params);
    // The handler reports the size it received, so this fails if a batch was cut short: the large
    // one has to come back as "105906176".
    EXPECT_EQ((std::vector<std::string>{"TransmitData", std::to_string(size)}),
              result.status.error_msgs);
  }
  server->StopForTesting();
}

TEST_F(ServicesTest, LargeCallsOnOneConnection) {
  RunLargeCalls(handler_, nullptr);
}

TEST_F(ServicesTest, LargeCallsOverSasl) {
  // Lives in the test and is only lent to the call below, which stops its server before it
  // returns.
  PlainSaslProvider provider;
  RunLargeCalls(handler_, &provider);
}

}  // namespace
}  // namespace orvex
