// Copyright (c) the Orvex developers.
//
// The resource broker's records and the two Ruvel services: the records'
// initial values and presence flags; golden bytes written by hand from the
// message tables, read by our processor and produced by our clients; the
// application-master client and the notification server against a scripted
// resource manager on an independent Thrift runtime, compared field by field
// on both sides; 20,000 notifications on one connection; hostile bytes on
// the notification port and in the replies the client reads; and a fixed
// damaged set like the fuzz target's. (Dispatch and client rows shared with
// every generated service are in generated/services-test.cc.)

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/ResourceBrokerService_types.h"
#include "generated/RuvelAMService.h"
#include "generated/RuvelNotificationService.h"
#include "generated/client-hostile-calls.h"
#include "resourcebroker/ruvel-fuzz.h"
#include "resourcebroker/scripted-ruvel-manager.h"
#include "rpc/allocation-probe.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "runtime/client-cache.h"
#include "util/test-util.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace orvex {
namespace {

// --- Bytes by hand ---------------------------------------------------------

std::string Be64(uint64_t v) {
  // High half first, as the binary protocol orders its integers: 0x0000000100000002 becomes 00 00
  // 00 01 00 00 00 02.
  return HostileBe32(static_cast<uint32_t>(v >> 32)) + HostileBe32(static_cast<uint32_t>(v));
}
// A string on the wire is its length in four bytes and then its characters, with no terminator:
// "rm-1" takes 8 bytes.
std::string Str(const std::string& s) {
  return HostileBe32(static_cast<uint32_t>(s.size())) + s;
}
// The zero byte that ends a struct. It is built by count because a "\0" literal would convert to
// an empty string. It must stay above the golden constants, which use it while they are
// initialised in order of definition.
const std::string kStop(1, '\0');
// A field header of three bytes: the type, then the id. The types used below are 2 for bool, 6 for
// i16, 8 for i32, 10 for i64, 11 for string, 12 for struct and 15 for list.
std::string F(uint8_t type, int16_t id) { return HostileField(type, id); }
// A unique id struct's body.
std::string IdBody(int64_t hi, int64_t lo) {
  // Two i64 fields of 3 + 8 bytes each and the stop byte, 23 bytes in all.
  return F(10, 1) + Be64(hi) + F(10, 2) + Be64(lo) + kStop;
}
std::string Head(const std::string& name, uint32_t type) {
  // The strict binary header: version 1 in the upper half, the message type in the low byte (1 a
  // call, 2 a reply), then the method name and sequence number 0, which is also what the generated
  // clients write.
  return HostileBe32(0x80010000 | type) + Str(name) + HostileBe32(0);
}

ruvel::TUniqueId Id(int64_t hi, int64_t lo) {
  ruvel::TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

// Comparing messages by these bytes covers nested structs and the presence of optional fields in
// one step. A message that cannot be serialized stops the test program through CHECK.
template <class T>
std::string Serialized(const T& msg) {
  std::string bytes;
  CHECK(ThriftSerializer(false).Serialize(msg, &bytes).ok());
  return bytes;
}

// --- Records ---------------------------------------------------------------

TEST(RuvelRecordsTest, InitialValuesAndPresenceFlags) {
  TResourceBrokerReservationRequest reserve;
  EXPECT_EQ(0, reserve.version);
  EXPECT_EQ(0, reserve.handle.hi);
  EXPECT_EQ(0, reserve.handle.lo);
  EXPECT_TRUE(reserve.queue.empty());
  EXPECT_TRUE(reserve.resources.empty());
  EXPECT_FALSE(reserve.gang);
  EXPECT_EQ(0, reserve.request_timeout);
  EXPECT_TRUE(reserve.user.empty());
  // The value reads 0 whether the field is absent or was sent as 0, so the flag alone tells the
  // two apart. The setter changes both together.
  EXPECT_FALSE(reserve.__isset.request_timeout);
  reserve.__set_request_timeout(300000);
  EXPECT_TRUE(reserve.__isset.request_timeout);

  TResourceBrokerReservationResponse reserved;
  EXPECT_EQ(TStatusCode::OK, reserved.status.status_code);
  EXPECT_TRUE(reserved.status.error_msgs.empty());
  EXPECT_TRUE(reserved.allocated_resources.empty());
  EXPECT_FALSE(reserved.__isset.reservation_id);
  reserved.__set_reservation_id(TUniqueId());
  EXPECT_TRUE(reserved.__isset.reservation_id);

  TResourceBrokerExpansionRequest expand;
  EXPECT_EQ(0, expand.version);
  EXPECT_EQ(0, expand.request_timeout);
  // The nested struct can be read with its initial values although its flag, checked next, says
  // that no resource was given.
  EXPECT_EQ(0, expand.resource.memory_mb);
  EXPECT_FALSE(expand.__isset.resource);
  EXPECT_FALSE(expand.__isset.reservation_id);
  EXPECT_FALSE(expand.__isset.request_timeout);
  expand.__set_resource(ruvel::TResource());
  expand.__set_reservation_id(TUniqueId());
  expand.__set_request_timeout(5000);
  EXPECT_TRUE(expand.__isset.resource && expand.__isset.reservation_id &&
              expand.__isset.request_timeout);

  TResourceBrokerExpansionResponse expanded;
  EXPECT_TRUE(expanded.allocated_resources.empty());
  EXPECT_FALSE(expanded.__isset.reservation_id);
  expanded.__set_reservation_id(TUniqueId());
  EXPECT_TRUE(expanded.__isset.reservation_id);

  TResourceBrokerReleaseRequest release;
  EXPECT_EQ(0, release.version);
  EXPECT_EQ(0, release.handle.hi);
  EXPECT_EQ(0, release.reservation_id.lo);
  TResourceBrokerReleaseResponse released;
  EXPECT_EQ(TStatusCode::OK, released.status.status_code);
  EXPECT_TRUE(released.status.error_msgs.empty());
}

// --- Golden bytes ----------------------------------------------------------

// Records what reaches it; answers every call OK without touching the
// response.
class RecordingHandler : public ruvel::RuvelNotificationServiceIf {
 public:
  void AMNotification(ruvel::TRuvelAMNotificationResponse&,
                      const ruvel::TRuvelAMNotificationRequest& request) override {
    // The callback server calls in on its own threads while the test reads, so each access to the
    // counter and the two lists takes the lock.
    std::lock_guard<std::mutex> l(lock_);
    ++am_count_;
    // Heartbeats in bulk are only counted.
    if (!request.heartbeat || am_.size() < 100) am_.push_back(request);
  }
  void NMNotification(ruvel::TRuvelNMNotificationResponse&,
                      const ruvel::TRuvelNMNotificationRequest& request) override {
    std::lock_guard<std::mutex> l(lock_);
    nm_.push_back(request);
  }
  // Returns a copy, so callers can look through it while further notifications arrive. An element
  // has to be copied out of the temporary, not bound by reference to am()[0] or am().back().
  std::vector<ruvel::TRuvelAMNotificationRequest> am() {
    std::lock_guard<std::mutex> l(lock_);
    return am_;
  }
  std::vector<ruvel::TRuvelNMNotificationRequest> nm() {
    std::lock_guard<std::mutex> l(lock_);
    return nm_;
  }
  // Counts every notification, including the heartbeats that the list drops once it holds 100
  // entries, so tests that send many must ask here and not for am().size().
  int64_t am_count() {
    std::lock_guard<std::mutex> l(lock_);
    return am_count_;
  }

 private:
  std::mutex lock_;
  int64_t am_count_ = 0;
  std::vector<ruvel::TRuvelAMNotificationRequest> am_;
  std::vector<ruvel::TRuvelNMNotificationRequest> nm_;
};

// The same resource that kGrantCall spells out by hand; a change to either needs the same change
// in the other.
ruvel::TAllocatedResource Allocated() {
  ruvel::TAllocatedResource r;
  r.reservation_id = Id(3, 4);
  r.client_resource_id = Id(5, 6);
  r.rm_resource_id = "rm-1";
  r.v_cpu_cores = 2;
  r.memory_mb = 1024;
  r.location = "host-a:22000";
  return r;
}

// A grant of reservation 3:4 from handle 1:2, as the message tables lay it
// out: version, am_handle, heartbeat, allocated_reservation_ids,
// allocated_resources.
const std::string kGrantCall = Head("AMNotification", 1) + F(12, 1) +
    F(8, 1) + HostileBe32(0) + F(12, 2) + IdBody(1, 2) + F(2, 3) + std::string(1, '\0') +
    F(15, 4) + "\x0c" + HostileBe32(1) + IdBody(3, 4) +
    F(15, 5) + "\x0c" + HostileBe32(1) + F(12, 1) + IdBody(3, 4) + F(12, 2) + IdBody(5, 6) +
    F(11, 3) + Str("rm-1") + F(6, 4) + HostileBe16(2) + F(8, 5) + HostileBe32(1024) +
    F(11, 6) + Str("host-a:22000") + kStop +
    kStop + kStop;

// The reply to it when the handler leaves the response alone: OK, error
// code 0, no messages (both written, being of default requiredness).
const std::string kOkReply = Head("AMNotification", 2) + F(12, 0) + F(12, 1) + F(8, 1) +
    HostileBe32(0) + F(6, 2) + HostileBe16(0) + F(15, 3) + "\x0b" + HostileBe32(0) + kStop +
    kStop + kStop;

// The message that kReserveCall lays out in bytes. The queue and the reservation id are optional
// and go through their setters, or the client would leave them out and the bytes would differ.
ruvel::TRuvelAMReservationRequest GoldenReserve() {
  ruvel::TRuvelAMReservationRequest r;
  r.version = ruvel::TRuvelServiceVersion::V1;
  r.am_handle = Id(1, 2);
  r.user = "alice";
  r.__set_queue("root.q");
  r.resources.resize(1);
  r.resources[0].client_resource_id = Id(5, 6);
  r.resources[0].v_cpu_cores = 1;
  r.resources[0].memory_mb = 2048;
  r.resources[0].askedLocation = "host-a:22000";
  r.resources[0].enforcement = ruvel::TLocationEnforcement::MUST;
  r.gang = true;
  r.__set_reservation_id(Id(3, 4));
  return r;
}

// Fields 1 to 7 of the request in order of id, inside field 1 of the argument struct. A list is
// its element type (0x0c, struct), a four-byte count and the elements. The MUST enforcement is the
// 0 in field 5 of the resource, and the last two stop bytes close the request and the arguments.
const std::string kReserveCall = Head("Reserve", 1) + F(12, 1) +
    F(8, 1) + HostileBe32(0) + F(12, 2) + IdBody(1, 2) + F(11, 3) + Str("alice") +
    F(11, 4) + Str("root.q") +
    F(15, 5) + "\x0c" + HostileBe32(1) + F(12, 1) + IdBody(5, 6) + F(6, 2) + HostileBe16(1) +
    F(8, 3) + HostileBe32(2048) + F(11, 4) + Str("host-a:22000") + F(8, 5) + HostileBe32(0) +
    kStop +
    F(2, 6) + std::string(1, '\1') + F(12, 7) + IdBody(3, 4) +
    kStop + kStop;

// What the processor answers for 'call', and what the handler saw.
std::string ProcessBytes(apache::thrift::TProcessor* processor, const std::string& call) {
  auto in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  in->write(reinterpret_cast<const uint8_t*>(call.data()), static_cast<uint32_t>(call.size()));
  EXPECT_TRUE(processor->process(std::make_shared<TBinaryProtocol>(in),
                                 std::make_shared<TBinaryProtocol>(out), nullptr));
  // The processor must consume the call to its last byte; on a real connection a leftover would be
  // taken for the start of the next message.
  EXPECT_EQ(0u, in->available_read());
  return out->getBufferAsString();
}

TEST(RuvelServicesTest, GoldenNotificationIsReadAndWritten) {
  auto handler = std::make_shared<RecordingHandler>();
  ruvel::RuvelNotificationServiceProcessor processor(handler);
  // The handler does not touch the response, so these bytes also fix the default status that goes
  // out.
  EXPECT_EQ(kOkReply, ProcessBytes(&processor, kGrantCall));
  ASSERT_EQ(1u, handler->am().size());
  const ruvel::TRuvelAMNotificationRequest got = handler->am()[0];
  EXPECT_EQ(1, got.am_handle.hi);
  EXPECT_EQ(2, got.am_handle.lo);
  EXPECT_FALSE(got.heartbeat);
  ASSERT_EQ(1u, got.allocated_reservation_ids.size());
  EXPECT_EQ(4, got.allocated_reservation_ids[0].lo);
  ASSERT_EQ(1u, got.allocated_resources.size());
  EXPECT_EQ(Serialized(Allocated()), Serialized(got.allocated_resources[0]));
  // The flags follow what was on the wire: fields 4 and 5 were in the call, while the lists
  // checked next were not, so absent and empty stay distinguishable.
  EXPECT_TRUE(got.__isset.allocated_reservation_ids && got.__isset.allocated_resources);
  EXPECT_FALSE(got.__isset.rejected_reservation_ids || got.__isset.preempted_reservation_ids ||
               got.__isset.lost_reservation_ids || got.__isset.lost_client_resource_ids);

  // Our notification client writes the same bytes for the same message (as
  // the tests' resource manager would), and reads the reply.
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  // The reply is put in place before the call is made. The synchronous client writes its request
  // to one buffer and then reads the other, so no peer or second thread is needed.
  in->write(reinterpret_cast<const uint8_t*>(kOkReply.data()),
            static_cast<uint32_t>(kOkReply.size()));
  ruvel::RuvelNotificationServiceClient client(std::make_shared<TBinaryProtocol>(in),
                                               std::make_shared<TBinaryProtocol>(out));
  ruvel::TRuvelAMNotificationResponse response;
  client.AMNotification(response, got);
  // Sending the message just read must give back the original bytes, which proves that reading
  // lost nothing and added no optional field.
  EXPECT_EQ(kGrantCall, out->getBufferAsString());
  EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);

  // The NM notification's reply from an untouched response is OK too.
  ruvel::TRuvelNMNotificationRequest nm;
  nm.preempted_rm_resource_ids = {"rm-1"};
  auto nm_in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto nm_out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  ruvel::RuvelNotificationServiceClient writer(std::make_shared<TBinaryProtocol>(nm_in),
                                               std::make_shared<TBinaryProtocol>(nm_out));
  // Only the sending half: the reply does not exist until the processor has been given these
  // bytes. The receiving half follows once the reply is in nm_in.
  writer.send_NMNotification(nm);
  std::string nm_reply = ProcessBytes(&processor, nm_out->getBufferAsString());
  nm_in->write(reinterpret_cast<const uint8_t*>(nm_reply.data()),
               static_cast<uint32_t>(nm_reply.size()));
  ruvel::TRuvelNMNotificationResponse nm_response;
  // Set to an error first, because a fresh response is OK already. The OK checked afterwards can
  // then only have come from the reply.
  nm_response.status.status_code = ruvel::TStatusCode::INTERNAL_ERROR;
  writer.recv_NMNotification(nm_response);
  EXPECT_EQ(ruvel::TStatusCode::OK, nm_response.status.status_code);
  ASSERT_EQ(1u, handler->nm().size());
  EXPECT_EQ(std::vector<std::string>{"rm-1"}, handler->nm()[0].preempted_rm_resource_ids);
}

// An application-master processor, which only tests build: it records the
// reservation it reads.
class ReserveRecorder : public ruvel::RuvelAMServiceIf {
 public:
  void Register(ruvel::TRuvelAMRegisterResponse&, const ruvel::TRuvelAMRegisterRequest&) override {}
  void Unregister(ruvel::TRuvelAMUnregisterResponse&,
                  const ruvel::TRuvelAMUnregisterRequest&) override {}
  void Reserve(ruvel::TRuvelAMReservationResponse&,
               const ruvel::TRuvelAMReservationRequest& request) override {
    reserved = request;
  }
  void Expand(ruvel::TRuvelAMReservationExpansionResponse&,
              const ruvel::TRuvelAMReservationExpansionRequest&) override {}
  void Release(ruvel::TRuvelAMReleaseResponse&, const ruvel::TRuvelAMReleaseRequest&) override {}
  void GetNodes(ruvel::TRuvelAMGetNodesResponse&, const ruvel::TRuvelAMGetNodesRequest&) override {}
  // Read without a lock, as ProcessBytes runs the processor on the test's own thread.
  ruvel::TRuvelAMReservationRequest reserved;
};

TEST(RuvelServicesTest, GoldenReservationIsWrittenAndRead) {
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  // With one protocol the client reads and writes through the same buffer. Here it only sends, and
  // the reader further down only receives, so the two directions do not mix.
  ruvel::RuvelAMServiceClient client(std::make_shared<TBinaryProtocol>(out));
  client.send_Reserve(GoldenReserve());
  EXPECT_EQ(kReserveCall, out->getBufferAsString());

  auto recorder = std::make_shared<ReserveRecorder>();
  ruvel::RuvelAMServiceProcessor processor(recorder);
  std::string reply = ProcessBytes(&processor, kReserveCall);
  // Compares the whole request after reading, optional fields included, so a field that the reader
  // skipped would show.
  EXPECT_EQ(Serialized(GoldenReserve()), Serialized(recorder->reserved));
  // The untouched response: OK.
  auto in = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  in->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
  ruvel::RuvelAMServiceClient reader(std::make_shared<TBinaryProtocol>(in));
  ruvel::TRuvelAMReservationResponse response;
  // As with the NM notification above, a default OK would hide a status that was never read.
  response.status.status_code = ruvel::TStatusCode::INTERNAL_ERROR;
  reader.recv_Reserve(response);
  EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);
}

// --- Against the scripted resource manager ---------------------------------

rapidjson::Document Json(const std::string& text) {
  // Parse copies the strings it needs, so 'text' may be a temporary. A parse error is recorded
  // with EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

// False also when the answer is no object or has no "ok" member, so a failed command shows as a
// failed expectation at the caller.
bool Ok(const std::string& answer) {
  rapidjson::Document doc = Json(answer);
  return doc.IsObject() && doc.HasMember("ok") && doc["ok"].GetBool();
}

class ScriptedManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    handler_ = std::make_shared<RecordingHandler>();
    // Port 0 lets the system choose a free port. The server is built here but started by each
    // test, which can set a message limit first.
    callback_.reset(new ThriftServer(
        "ruvel-callback", std::make_shared<ruvel::RuvelNotificationServiceProcessor>(handler_),
        0, nullptr, nullptr, ThriftServer::DEFAULT_WORKER_THREADS, ThriftServer::Threaded));
  }
  void TearDown() override { callback_->StopForTesting(); }

  // Registers with the manager, giving the callback server's address.
  ruvel::TUniqueId Register(ClientConnection<ruvel::RuvelAMServiceClient>* am) {
    ruvel::TRuvelAMRegisterRequest request;
    request.version = ruvel::TRuvelServiceVersion::V1;
    request.client_id = Id(7, 8);
    request.notification_callback_service.hostname = "127.0.0.1";
    // The callback server must have been started by now, since its port is chosen at run time and
    // the manager connects back to this address.
    request.notification_callback_service.port = callback_->port();
    ruvel::TRuvelAMRegisterResponse response;
    (*am)->Register(response, request);
    // Register notes its own request, so it is the first entry of 'sent_'. Each later call has to
    // be followed by NoteSent in the same order, or the comparison with the manager's log fails.
    sent_.push_back(Serialized(request));
    EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);
    EXPECT_TRUE(response.__isset.am_handle);
    return response.am_handle;
  }

  template <class Request>
  void NoteSent(const Request& request) { sent_.push_back(Serialized(request)); }

  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<ThriftServer> callback_;
  ScriptedRuvelManager manager_;
  // Every request our client sent, serialized, in order.
  std::vector<std::string> sent_;
};

// Takes a status for a restart if it is an error and one of its messages contains "unknown handle"
// in any case: "Unknown handle 1:2" matches. An OK status never does, even when it carries
// messages. Each message is copied by the loop, so lowering it leaves the status as it was.
bool MeansRestart(const ruvel::TStatus& status) {
  if (status.status_code == ruvel::TStatusCode::OK || !status.__isset.error_msgs) return false;
  for (std::string msg : status.error_msgs) {
    std::transform(msg.begin(), msg.end(), msg.begin(), ::tolower);
    if (msg.find("unknown handle") != std::string::npos) return true;
  }
  return false;
}

TEST_F(ScriptedManagerTest, CallsAndNotificationsAgreeFieldByField) {
  ASSERT_TRUE(callback_->Start().ok());
  ClientCache<ruvel::RuvelAMServiceClient> cache("ruvel");
  Status status;
  ClientConnection<ruvel::RuvelAMServiceClient> am(&cache, manager_.address(), &status);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  const ruvel::TUniqueId handle = Register(&am);

  ASSERT_TRUE(Ok(manager_.Command(R"({"cmd": "nodes", "nodes": ["host-a:22000", "host-b:22000"]})")));
  ruvel::TRuvelAMGetNodesRequest nodes_request;
  nodes_request.am_handle = handle;
  ruvel::TRuvelAMGetNodesResponse nodes;
  am->GetNodes(nodes, nodes_request);
  NoteSent(nodes_request);
  EXPECT_EQ((std::vector<std::string>{"host-a:22000", "host-b:22000"}), nodes.nodes);

  // Reservations: granted, rejected, silent, OK with messages (granted).
  ASSERT_TRUE(Ok(manager_.Command(
      R"({"cmd": "script", "method": "Reserve", "actions": ["grant", "reject", "silent", "messages"]})")));
  // The number of AM notifications the handler should hold by now. Each step that causes one
  // raises it before waiting or checking.
  size_t expected_notifications = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ruvel::TRuvelAMReservationRequest request = GoldenReserve();
    request.am_handle = handle;
    // Ids 100:0 to 100:3 tell the four reservations apart. Later steps refer back to them: 100:0
    // is expanded and released, and 100:1 and 100:3 appear in the hand-made notification.
    request.reservation_id = Id(100, i);
    request.resources.push_back(request.resources[0]);
    // The second resource differs from the first in id and location, so a grant that swapped or
    // repeated resources would fail the comparison below.
    request.resources[1].client_resource_id = Id(6, i);
    request.resources[1].askedLocation = "host-b:22000";
    ruvel::TRuvelAMReservationResponse response;
    am->Reserve(response, request);
    NoteSent(request);
    EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);
    // The reply is OK for all four, also for the rejected one: it says that the request was
    // accepted for handling, and the outcome comes separately. Messages alone do not make a status
    // an error.
    EXPECT_EQ(i == 3 ? std::vector<std::string>{"scripted note"} : std::vector<std::string>{},
              response.status.error_msgs);
    // The silent reservation causes no notification, so waiting for one would run into the
    // time-out.
    if (i == 2) continue;
    ++expected_notifications;
    // The notification arrives on a connection and thread of its own, independent of the reply to
    // Reserve, so the test has to wait for it. One is outstanding at a time, which makes the last
    // entry the outcome of this request.
    ASSERT_TRUE(WaitFor([&] { return handler_->am().size() == expected_notifications; }));
    const ruvel::TRuvelAMNotificationRequest n = handler_->am().back();
    EXPECT_EQ(Serialized(handle), Serialized(n.am_handle));
    if (i == 1) {
      ASSERT_EQ(1u, n.rejected_reservation_ids.size());
      EXPECT_EQ(Serialized(request.reservation_id), Serialized(n.rejected_reservation_ids[0]));
      EXPECT_TRUE(n.allocated_resources.empty());
      continue;
    }
    ASSERT_EQ(1u, n.allocated_reservation_ids.size());
    EXPECT_EQ(Serialized(request.reservation_id), Serialized(n.allocated_reservation_ids[0]));
    ASSERT_EQ(2u, n.allocated_resources.size());
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(request.resources[r].askedLocation, n.allocated_resources[r].location);
      EXPECT_EQ(Serialized(request.resources[r].client_resource_id),
                Serialized(n.allocated_resources[r].client_resource_id));
      EXPECT_EQ(request.resources[r].memory_mb, n.allocated_resources[r].memory_mb);
    }
  }

  // An expansion, granted; a release.
  ruvel::TRuvelAMReservationExpansionRequest expand;
  expand.am_handle = handle;
  expand.expansion_of = Id(100, 0);
  expand.resource = GoldenReserve().resources[0];
  // The expansion has an id of its own, distinct from the reservation it extends. The grant names
  // 200:1 in allocated_reservation_ids, and that is how an outcome is matched to an expansion.
  expand.__set_expansion_id(Id(200, 1));
  ruvel::TRuvelAMReservationExpansionResponse expanded;
  am->Expand(expanded, expand);
  NoteSent(expand);
  EXPECT_EQ(ruvel::TStatusCode::OK, expanded.status.status_code);
  ++expected_notifications;
  ASSERT_TRUE(WaitFor([&] { return handler_->am().size() == expected_notifications; }));
  EXPECT_EQ(Serialized(Id(200, 1)), Serialized(handler_->am().back().allocated_reservation_ids[0]));
  ruvel::TRuvelAMReleaseRequest release;
  release.am_handle = handle;
  release.reservation_id = Id(100, 0);
  ruvel::TRuvelAMReleaseResponse released;
  am->Release(released, release);
  NoteSent(release);
  EXPECT_EQ(ruvel::TStatusCode::OK, released.status.status_code);

  // Preemption and lost resources, an NM notification, an unknown method on
  // the same connection, and a dropped connection: each answered OK and the
  // server serving on.
  rapidjson::Document answer = Json(manager_.Command(
      R"({"cmd": "am_notification", "fields": {"heartbeat": true, "preempted_reservation_ids": [[100, 0]], "preempted_client_resource_ids": [[5, 6]], "lost_client_resource_ids": [[6, 3]], "lost_reservation_ids": [[100, 3]], "admin_released_reservation_ids": [[100, 1]]}})"));
  ASSERT_TRUE(answer["ok"].GetBool());
  EXPECT_EQ(0, answer["status"]["status_code"].GetInt());
  ++expected_notifications;
  // No wait is needed here: the command's answer carries the status that our server replied with,
  // so the handler has already recorded the notification.
  const ruvel::TRuvelAMNotificationRequest preempted = handler_->am().back();
  EXPECT_TRUE(preempted.heartbeat);
  ASSERT_EQ(1u, preempted.preempted_reservation_ids.size());
  EXPECT_EQ(100, preempted.preempted_reservation_ids[0].hi);
  EXPECT_EQ(1u, preempted.lost_client_resource_ids.size());
  EXPECT_EQ(1u, preempted.admin_released_reservation_ids.size());

  answer = Json(manager_.Command(
      R"({"cmd": "nm_notification", "fields": {"nm_handle": [9, 9], "node_capacity": {"total_v_cpu_cores": 8, "total_memory_mb": 65536, "free_v_cpu_cores": 2, "free_memory_mb": 1024}, "preempted_rm_resource_ids": ["rm-2"]}})"));
  ASSERT_TRUE(answer["ok"].GetBool());
  ASSERT_EQ(1u, handler_->nm().size());
  EXPECT_EQ(65536, handler_->nm()[0].node_capacity.total_memory_mb);

  answer = Json(manager_.Command(R"({"cmd": "unknown_method", "name": "Foo"})"));
  ASSERT_TRUE(answer["ok"].GetBool()) << answer["error"].GetString();
  // A method the service does not have is answered with an exception message rather than a closed
  // connection, and the type and text are compared exactly.
  EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, answer["type"].GetInt());
  EXPECT_STREQ("Invalid method name: 'Foo'", answer["message"].GetString());
  // A heartbeat on the existing connection, the drop, and a heartbeat that has to arrive after it.
  // The two heartbeats account for the 2 added below.
  for (const char* cmd : {R"({"cmd": "am_notification", "fields": {"heartbeat": true}})",
                          R"({"cmd": "drop"})",
                          R"({"cmd": "am_notification", "fields": {"heartbeat": true}})"}) {
    ASSERT_TRUE(Ok(manager_.Command(cmd))) << cmd;
  }
  expected_notifications += 2;
  // Seven in all: three reservation outcomes, the expansion, the preemption and two heartbeats.
  // The unknown method and the drop must not have reached the handler.
  EXPECT_EQ(expected_notifications, handler_->am().size());

  // A restarted manager no longer knows the handle: the next call fails
  // with the text the broker takes for a restart.
  ASSERT_TRUE(Ok(manager_.Command(R"({"cmd": "restart"})")));
  ruvel::TRuvelAMReservationRequest again = GoldenReserve();
  // The handle from before the restart, used on the same connection. The call itself succeeds, and
  // the refusal is in the status of the response, not an exception.
  again.am_handle = handle;
  ruvel::TRuvelAMReservationResponse refused;
  am->Reserve(refused, again);
  NoteSent(again);
  EXPECT_EQ(ruvel::TStatusCode::REQUEST_ERROR, refused.status.status_code);
  EXPECT_TRUE(MeansRestart(refused.status)) << refused.status.error_msgs[0];

  // Both sides saw the same messages: each request the manager received is
  // the one we sent, and each notification we received is the one it sent,
  // compared as bytes of the binary protocol (two runtimes, one layout).
  std::vector<std::string> received_by_manager;
  std::vector<std::string> sent_by_manager;
  // Splits the manager's log by direction and keeps the order within each, because the comparisons
  // below depend on position.
  for (const ScriptedRuvelManager::Logged& l : manager_.Log()) {
    (l.direction == "received" ? received_by_manager : sent_by_manager).push_back(l.bytes);
  }
  // Nine requests: the registration, GetNodes, four reservations, the expansion, the release and
  // the refused reservation after the restart.
  ASSERT_EQ(9u, sent_.size());
  EXPECT_EQ(sent_, received_by_manager);
  // The seven AM notifications and the one NM notification.
  ASSERT_EQ(8u, sent_by_manager.size());
  std::vector<std::string> received;
  // The handler keeps the two kinds in separate lists, so the order between them is lost and has
  // to be restored. Three reservation outcomes, the expansion and the preemption come first, which
  // puts the NM notification at index 5.
  for (const auto& n : handler_->am()) received.push_back(Serialized(n));
  // The NM notification came between the preemption and the heartbeats.
  received.insert(received.begin() + 5, Serialized(handler_->nm()[0]));
  EXPECT_EQ(sent_by_manager, received);
}

// A resource manager keeps one callback connection for its heartbeats: the
// message-size count restarts with every message, so a long-lived
// connection never reaches a limit far below its total.
TEST_F(ScriptedManagerTest, TwentyThousandNotificationsOnOneConnection) {
  // A heartbeat with just the version, handle and heartbeat fields takes 68 bytes, 26 of header
  // and 42 of arguments. 20,000 of them make 1,360,000 bytes, more than the limit of 1,048,576, so
  // a count that ran on across messages would end the connection.
  callback_->SetMaxMessageSize(1 << 20);
  ASSERT_TRUE(callback_->Start().ok());
  ClientCache<ruvel::RuvelAMServiceClient> cache("ruvel");
  Status status;
  ClientConnection<ruvel::RuvelAMServiceClient> am(&cache, manager_.address(), &status);
  ASSERT_TRUE(status.ok());
  Register(&am);
  rapidjson::Document answer = Json(manager_.Command(R"({"cmd": "heartbeats", "count": 20000})"));
  ASSERT_TRUE(answer["ok"].GetBool());
  EXPECT_EQ(20000, answer["answered_ok"].GetInt());
  // Asks the counter, since the handler's list stops taking heartbeats at 100 entries.
  EXPECT_EQ(20000, handler_->am_count());
}

// --- Hostile bytes ---------------------------------------------------------

TEST(RuvelHostileTest, NotificationPortRefusesAndServes) {
  InitRpcTestEnvironment();
  auto handler = std::make_shared<RecordingHandler>();
  const int32_t kLimit = 1 << 20;
  ThriftServer server("ruvel-callback",
                      std::make_shared<ruvel::RuvelNotificationServiceProcessor>(handler), 0);
  server.SetMaxMessageSize(kLimit);
  ASSERT_TRUE(server.Start().ok());
  // The largest positive signed 32-bit number. It passes a check for negative sizes, so it has to
  // be refused by comparison with the message limit.
  const uint32_t kHuge = 0x7fffffff;
  // A well-formed call up to and including the heartbeat field, with the structs left open. Each
  // case appends its damage as a further field, so the processor reads valid data before it meets
  // the bad part.
  const std::string am = HostileCallHead("AMNotification") + F(12, 1) + F(8, 1) +
      HostileBe32(0) + F(12, 2) + IdBody(1, 2) + F(2, 3) + std::string(1, '\1');
  // The cases cover lists, strings, nested structs and skipped unknown fields, since each reads a
  // size or type by a different path. 0x80000000 is the count -2^31 when read as signed, and the
  // truncated header announces a name of 14 bytes but sends 5.
  const HostileCall calls[] = {
      {"reservation ids announcing 2^31-1", false,
       am + F(15, 4) + "\x0c" + HostileBe32(kHuge) + IdBody(1, 1)},
      {"negative id count", false, am + F(15, 6) + "\x0c" + HostileBe32(0x80000000)},
      {"resource id of 2^31-1 bytes", false,
       am + F(15, 5) + "\x0c" + HostileBe32(1) + F(12, 1) + IdBody(1, 1) + F(12, 2) +
           IdBody(1, 1) + F(11, 3) + HostileBe32(kHuge) + "rm"},
      {"NM resource ids announcing 2^31-1 strings", false,
       HostileCallHead("NMNotification") + F(12, 1) + F(15, 4) + "\x0b" + HostileBe32(kHuge) +
           Str("rm-1")},
      {"field of type 0x7f", false, am + F(0x7f, 20) + HostileBe32(4)},
      {"unknown method with a huge argument", false,
       HostileCallHead("Foo") + F(15, 1) + "\x0b" + HostileBe32(kHuge) + Str("x")},
      {"truncated", false, am + F(8, 4), true},
      {"truncated header", false, HostileBe32(0x80010001) + HostileBe32(14) + "AMNot", true},
  };
  for (const HostileCall& c : calls) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the limit below applies to this input alone and not to an earlier,
    // larger allocation.
    ResetLargestAllocation();
    EXPECT_TRUE(SendAndAwaitClose(server.port(), c.bytes, c.truncated));
    // Closing the connection is not enough: the size must be refused before memory is set aside
    // for it, or a few bytes could make the server allocate 2 GB.
    EXPECT_LT(LargestAllocation(), static_cast<size_t>(kLimit));
    // Still serving.
    ThriftClient<ruvel::RuvelNotificationServiceClient> client("127.0.0.1", server.port());
    // A new connection, as the hostile one has been closed. The heartbeat must be answered
    // normally after each case.
    ASSERT_TRUE(client.Open().ok());
    ruvel::TRuvelAMNotificationRequest beat;
    beat.heartbeat = true;
    ruvel::TRuvelAMNotificationResponse response;
    client.iface()->AMNotification(response, beat);
    EXPECT_EQ(ruvel::TStatusCode::OK, response.status.status_code);
  }
  server.StopForTesting();
}

// A resource manager that answers the first call on each connection with
// fixed bytes, then ends its side.
class RawReplier {
 public:
  explicit RawReplier(std::string reply) : reply_(std::move(reply)) {
    // Listening starts before the thread does, so the port is known and a client can connect as
    // soon as the constructor returns.
    listen_fd_ = ListenOnFreePort(&port_);
    thread_ = std::thread([this] {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // The call arrives before any reply is written.
      if (read(fd, buf, sizeof(buf)) > 0) {
        ssize_t ignored = write(fd, reply_.data(), reply_.size());
        (void)ignored;
      }
      // Ends only the sending side. The client reads the fixed bytes and then the end of the
      // stream, so a truncated reply does not leave it waiting for more.
      shutdown(fd, SHUT_WR);
      // Reads on until the client closes. Closing a socket that still has unread data can reset
      // the connection, and the client might then lose the reply before reading it.
      while (read(fd, buf, sizeof(buf)) > 0) {
      }
      close(fd);
    });
  }
  ~RawReplier() {
    // The thread ends after the client has connected and closed, so a test must close its client
    // before this object goes away, as the one below does.
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int listen_fd_;
  int port_;
  std::thread thread_;
};

TEST(RuvelHostileTest, ApplicationMasterClientRefusesHostileReplies) {
  InitRpcTestEnvironment();
  const uint32_t kHuge = 0x7fffffff;
  // A complete status field holding just the OK code, so the reader gets past it to the list of
  // nodes that follows.
  const std::string ok_status = F(12, 1) + F(8, 1) + HostileBe32(0) + kStop;
  struct Case {
    std::string what;
    std::string method;
    std::string reply;
  };
  // Each reply has a valid message type and opens its result with field 0, except for the last,
  // which breaks off 4 bytes into a name of 8. The damage thus lies in the response itself and not
  // in a wrong method name.
  const Case cases[] = {
      {"nodes announcing 2^31-1 strings", "GetNodes",
       Head("GetNodes", 2) + F(12, 0) + ok_status + F(15, 2) + "\x0b" + HostileBe32(kHuge) +
           Str("host-a")},
      {"a node name of 2^31-1 bytes", "GetNodes",
       Head("GetNodes", 2) + F(12, 0) + ok_status + F(15, 2) + "\x0b" + HostileBe32(1) +
           HostileBe32(kHuge) + "ho"},
      {"messages announcing 2^31-1 strings", "Reserve",
       Head("Reserve", 2) + F(12, 0) + F(12, 1) + F(8, 1) + HostileBe32(1) + F(15, 3) + "\x0b" +
           HostileBe32(kHuge)},
      {"field of type 0x7f", "Reserve", Head("Reserve", 2) + F(12, 0) + F(0x7f, 1)},
      {"truncated reply", "Reserve", Head("Reserve", 2) + F(12, 0) + F(12, 1)},
      {"truncated header", "GetNodes", HostileBe32(0x80010002) + HostileBe32(8) + "GetN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawReplier peer(c.reply);
    ThriftClient<ruvel::RuvelAMServiceClient> client("127.0.0.1", peer.port(), "ruvel");
    ASSERT_TRUE(client.Open().ok());
    client.setRecvTimeout(static_cast<int>(kTestWaitMs));
    // After opening, so that what the connection itself allocates is not counted against the
    // reply.
    ResetLargestAllocation();
    bool threw = false;
    try {
      if (c.method == "GetNodes") {
        ruvel::TRuvelAMGetNodesResponse response;
        client.iface()->GetNodes(response, ruvel::TRuvelAMGetNodesRequest());
      } else {
        ruvel::TRuvelAMReservationResponse response;
        client.iface()->Reserve(response, ruvel::TRuvelAMReservationRequest());
      }
    } catch (const TException& e) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // The replies announce up to 2^31-1 bytes or elements but hold well under a hundred, so an
    // allocation of 1 MiB would mean that an announced size was believed.
    EXPECT_LT(LargestAllocation(), 1u << 20);
    client.Close();
  }
}

// The fixed set scripts/fuzz starts from, and damaged copies of it: never a
// crash, and what is held follows what arrived.
TEST(RuvelHostileTest, SeedsAnsweredAndDamagedInputsBounded) {
  std::vector<std::string> seeds = RuvelFuzzSeeds();
  // Two notification connections and one reply for each of the six application-master methods.
  ASSERT_EQ(8u, seeds.size());
  auto run = [](const std::string& s) {
    return FuzzRuvel(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // FuzzRuvel returns the number of messages answered for a connection and 1 for a reply read
  // whole. The second seed holds two calls, hence the 2, and from index 2 on the seeds are
  // replies.
  EXPECT_EQ(1, run(seeds[0]));
  EXPECT_EQ(2, run(seeds[1]));
  for (size_t i = 2; i < seeds.size(); ++i) EXPECT_EQ(1, run(seeds[i])) << i;
  const int kRuns = 20000;
  int64_t worst = 0;
  const int accepted = CountAcceptedDamaged(seeds, 20261219, kRuns, [&](const std::string& s) {
    ResetPeakAllocatedBytes();
    // The baseline is taken right after the peak is reset, so the difference is the most that this
    // one run held at a time. The input already exists by then and is not counted.
    const int64_t before = AllocatedBytes();
    const int n = run(s);
    const int64_t held = PeakAllocatedBytes() - before;
    worst = std::max(worst, held);
    // The allowance is computed from the input's own length, so a short input that announces a
    // large size cannot pass by staying under a fixed limit.
    EXPECT_LE(held, ServerReadAllowance(s.size()));
    return n > 0;
  });
  // Guards the measurement: with an allocation probe that counted nothing, each run would hold 0
  // bytes and the check above would pass without meaning.
  EXPECT_GT(worst, 0);
  // Some damaged copies must still be accepted and some refused. Either extreme would mean that
  // the set exercises only one of the two outcomes.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRuns);
}

}  // namespace
}  // namespace orvex
