// Copyright (c) the Orvex developers.
//
// Hostile messages against every server the system runs: the statestore
// service, the subscriber service, and a server of the test service on the
// plain, SASL and TLS transports (with the client-facing limit, and plain
// without any limit of its own). All of them run in this process, whose
// peak resident memory is reset before each case and read while the
// connection is still held: announcing 2 GiB and sending 1 KB must cost
// what was sent, not what was announced. Each case ends with a well-formed
// call on the same server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "statestore/statestore-subscriber.h"
#include "statestore/statestore.h"
#include "util/log-capture.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/test-util.h"
#include "util/time.h"

DECLARE_string(ssl_client_ca_certificate);

using apache::thrift::TException;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace orvex {
namespace {

typedef ThriftClient<test::TestServiceClient> TestClient;

// This process's resident set, and its peak since the last reset, in bytes.
int64_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
  }
  return -1;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

enum class Channel { PLAIN, SASL, TLS };

// One server under test: where it listens, what limit it has, the bytes
// that lead its typed reader to a string and to a container (the rest of
// the message follows them), and a well-formed call.
struct Target {
  std::string name;
  int port;
  Channel channel;
  int64_t limit;
  std::string string_head;
  // Followed by the container's header.
  std::string container_head;
  std::function<bool()> serves;
};

// An open connection that sends raw bytes through the target's channel.
class RawConnection {
 public:
  explicit RawConnection(const Target& target) {
    if (target.channel == Channel::TLS) {
      auto factory = std::make_shared<TSSLSocketFactory>();
      factory->loadTrustedCertificates(GetTestCertificates().ca_certificate.c_str());
      factory->authenticate(true);
      socket_ = factory->createSocket("localhost", target.port);
    } else {
      socket_ = std::make_shared<TSocket>("127.0.0.1", target.port);
    }
    transport_ = socket_;
    if (target.channel == Channel::SASL) {
      PlainSaslProvider provider;
      Status status = provider.WrapClientTransport("localhost", socket_, "", &transport_);
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    } else {
      socket_->open();
    }
    if (!transport_->isOpen()) transport_->open();
  }

  // False when the server closed before it took all of them.
  bool Send(const std::string& bytes) {
    try {
      transport_->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()));
      transport_->flush();
    } catch (const TException&) {
      return false;
    }
    return true;
  }

  // True when the server closes within 'ms'; false when it still holds the
  // connection then.
  bool ClosedWithin(int ms) {
    socket_->setRecvTimeout(ms);
    uint8_t buf[4096];
    try {
      // An answer (an application exception) may come before the close.
      while (transport_->read(buf, sizeof(buf)) > 0) {
      }
    } catch (const TTransportException& e) {
      if (e.getType() == TTransportException::TIMED_OUT) return false;
    } catch (const TException&) {
    }
    return true;
  }

  void Close() {
    try {
      transport_->close();
    } catch (const TException&) {
    }
  }

 private:
  std::shared_ptr<TSocket> socket_;
  std::shared_ptr<TTransport> transport_;
};

// A hostile message: its bytes, and the least the server would need to read
// to take it whole (0: it is refused on sight).
struct Case {
  std::string what;
  std::string bytes;
  int64_t needs;
};

std::vector<Case> Cases(const Target& target) {
  std::vector<Case> cases;
  const int64_t lengths[] = {0x7fffffff, 0x7fffffff - (1 << 20), 1 << 30, 100000000};
  for (int64_t length : lengths) {
    for (int sent : {0, 1, 1000}) {
      for (bool binary : {false, true}) {
        // The generated readers read binary fields through readBinary.
        std::string head = binary ? CallHead("NoSuchMethod") + FieldHead(11, 1) : target.string_head;
        std::string bytes = head + Be32(static_cast<uint32_t>(length)) + std::string(sent, 'x');
        cases.push_back({std::string(binary ? "skipped binary" : "string") + " of " +
                             std::to_string(length) + " with " + std::to_string(sent) + " sent",
                         bytes, static_cast<int64_t>(head.size()) + 4 + length});
      }
    }
  }
  // Every element type a container may hold; 2^31 - 1 of them need more
  // bytes than any limit allows, so all are refused before anything is
  // allocated for them.
  const uint8_t types[] = {2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15};
  for (uint8_t type : types) {
    std::string t = std::to_string(type);
    cases.push_back({"list of 2^31-1 of type " + t,
                     target.container_head + std::string(1, static_cast<char>(type)) +
                         Be32(0x7fffffff), 0});
    cases.push_back({"skipped set of 2^31-1 of type " + t,
                     CallHead("NoSuchMethod") + FieldHead(14, 1) +
                         std::string(1, static_cast<char>(type)) + Be32(0x7fffffff), 0});
    cases.push_back({"skipped map of 2^31-1 of type " + t,
                     CallHead("NoSuchMethod") + FieldHead(13, 1) + std::string(1, 11) +
                         std::string(1, static_cast<char>(type)) + Be32(0x7fffffff), 0});
  }
  // Lists of lists, 60 deep, each announcing 2^24 elements: within any
  // limit by count, and each level waits for elements that never come.
  std::string nested = CallHead("NoSuchMethod") + FieldHead(15, 1);
  for (int depth = 0; depth < 60; ++depth) nested += std::string(1, 15) + Be32(1 << 24);
  cases.push_back({"nested lists", nested,
                   static_cast<int64_t>(CallHead("NoSuchMethod").size()) + 3 + 5 + 5LL * (1 << 24)});
  // Beyond the nesting limit.
  std::string deep = CallHead("NoSuchMethod") + FieldHead(15, 1);
  for (int depth = 0; depth < 100; ++depth) deep += std::string(1, 15) + Be32(1);
  cases.push_back({"lists nested 100 deep", deep, 0});
  // Message type bytes no message has, versioned and unversioned (the
  // dispatcher of every processor reads the type back to refuse it).
  for (uint8_t type : {0x00, 0x05, 0x80, 0xff}) {
    cases.push_back({"message type " + std::to_string(type),
                     Be32(0x80010000u | type) + Be32(4) + "Echo" + Be32(0), 0});
    cases.push_back({"unversioned message type " + std::to_string(type),
                     Be32(4) + "Echo" + std::string(1, static_cast<char>(type)) + Be32(0), 0});
  }
  cases.push_back({"HTTP request line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0});
  // The head of a TLS 1.2 ClientHello.
  cases.push_back({"TLS ClientHello",
                   std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) +
                       std::string(32, '\x5a'), 0});
  std::mt19937 rng(57);
  std::string random(64 * 1024, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  cases.push_back({"64 KiB of random bytes", random, 0});
  return cases;
}

class HostileMessageTest : public testing::Test {
 protected:
  void SetUp() override { InitRpcTestEnvironment(); }
};

TEST_F(HostileMessageTest, EveryServerRefusesOrWaitsWithoutAllocating) {
  gflags::FlagSaver saver;
  FLAGS_statestore_subscriber_cnxn_attempts = 1;
  FLAGS_ssl_client_ca_certificate = GetTestCertificates().ca_certificate;
  LogCapture log;

  // Outlive the servers, which are never stopped.
  static Metrics* metrics = new Metrics();
  static Statestore* statestore = new Statestore(metrics);
  auto* statestore_server = new ThriftServer(
      "StatestoreService",
      std::make_shared<StatestoreServiceProcessor>(statestore->thrift_iface()), 0);
  statestore_server->SetMaxMessageSize(FLAGS_statestore_service_max_message_size);
  ASSERT_TRUE(statestore_server->Start().ok());

  static Metrics* subscriber_metrics = new Metrics();
  auto* subscriber = new StatestoreSubscriber(
      "hostile-test", MakeNetworkAddress("127.0.0.1", 0),
      MakeNetworkAddress("127.0.0.1", statestore_server->port()), subscriber_metrics);
  ASSERT_TRUE(subscriber->Start().ok());

  auto handler = std::make_shared<TestServiceHandler>();
  auto test_server = [&](const std::string& name, AuthProvider* provider, bool tls,
                         bool limited) {
    auto* server = new ThriftServer(name, MakeTestProcessor(handler), 0, provider);
    if (limited) server->SetMaxMessageSize(FLAGS_fe_max_message_size);
    if (tls) {
      EXPECT_TRUE(server->EnableSsl(GetTestCertificates().server_certificate,
                                    GetTestCertificates().server_key).ok());
    }
    EXPECT_TRUE(server->Start().ok());
    return server;
  };
  static PlainSaslProvider* sasl_provider = new PlainSaslProvider();
  ThriftServer* plain = test_server("hostile-plain", nullptr, false, true);
  ThriftServer* unlimited = test_server("hostile-unlimited", nullptr, false, false);
  ThriftServer* sasl = test_server("hostile-sasl", sasl_provider, false, true);
  ThriftServer* tls = test_server("hostile-tls", nullptr, true, true);

  auto echo = [&](int port, AuthProvider* provider, bool ssl) {
    return [port, provider, ssl]() {
      TestClient client(ssl ? "localhost" : "127.0.0.1", port, "", provider, ssl);
      if (!client.Open().ok()) return false;
      client.setRecvTimeout(10000);
      std::string reply;
      client.iface()->Echo(reply, "still serving");
      return reply == "still serving";
    };
  };
  const std::string echo_string = CallHead("Echo") + FieldHead(11, 1);
  const std::string sum_list = CallHead("Sum") + FieldHead(15, 1);
  std::vector<Target> targets = {
      {"statestore service", statestore_server->port(), Channel::PLAIN,
       FLAGS_statestore_service_max_message_size,
       CallHead("RegisterSubscriber") + FieldHead(12, 1) + FieldHead(11, 2),
       CallHead("RegisterSubscriber") + FieldHead(12, 1) + FieldHead(15, 4),
       [&]() {
         ThriftClient<StatestoreServiceClient> client("127.0.0.1", statestore_server->port());
         if (!client.Open().ok()) return false;
         client.setRecvTimeout(10000);
         TRegisterSubscriberRequest request;
         request.subscriber_id = "well-formed";
         request.subscriber_location = MakeNetworkAddress("127.0.0.1", 1);
         TRegisterSubscriberResponse response;
         client.iface()->RegisterSubscriber(response, request);
         return response.status.status_code == TStatusCode::OK;
       }},
      {"subscriber service", subscriber->heartbeat_port(), Channel::PLAIN,
       FLAGS_statestore_subscriber_max_message_size,
       CallHead("UpdateState") + FieldHead(12, 1) + FieldHead(13, 2) + std::string("\x0b\x0c", 2) +
           Be32(1),
       CallHead("UpdateState") + FieldHead(12, 1) + FieldHead(13, 2) + std::string("\x0b\x0c", 2) +
           Be32(1) + Be32(1) + "t" + FieldHead(15, 2),
       [&]() {
         ThriftClient<StatestoreSubscriberClient> client("127.0.0.1",
                                                         subscriber->heartbeat_port());
         if (!client.Open().ok()) return false;
         client.setRecvTimeout(10000);
         TUpdateStateRequest request;
         TUpdateStateResponse response;
         client.iface()->UpdateState(response, request);
         // Answered (with an error status: the id is not the subscriber's).
         return response.__isset.skipped;
       }},
      {"test service, plain", plain->port(), Channel::PLAIN, FLAGS_fe_max_message_size,
       echo_string, sum_list, echo(plain->port(), nullptr, false)},
      {"test service, plain, no limit of its own", unlimited->port(), Channel::PLAIN,
       ThriftConfiguration()->getMaxMessageSize(), echo_string, sum_list,
       echo(unlimited->port(), nullptr, false)},
      {"test service, SASL", sasl->port(), Channel::SASL, FLAGS_fe_max_message_size,
       echo_string, sum_list, echo(sasl->port(), sasl_provider, false)},
      {"test service, TLS", tls->port(), Channel::TLS, FLAGS_fe_max_message_size, echo_string,
       sum_list, echo(tls->port(), nullptr, true)},
  };

  const int64_t kAllowedGrowth = 8 << 20;
  for (const Target& target : targets) {
    ASSERT_TRUE(target.serves()) << target.name;
    for (const Case& c : Cases(target)) {
      SCOPED_TRACE(target.name + ": " + c.what);
      const bool refused = c.needs == 0 || c.needs > target.limit;
      const size_t refusals_before =
          LinesWith(&log, "ThriftServer '").size();
      int64_t base = StatusBytes("VmRSS:");
      ResetPeakResident();
      RawConnection connection(target);
      // A refusal closes at once (perhaps before all bytes are sent);
      // otherwise the server waits for bytes that never come, and its memory
      // is read while it waits.
      bool closed = !connection.Send(c.bytes) || connection.ClosedWithin(refused ? 10000 : 300);
      int64_t growth = StatusBytes("VmHWM:") - base;
      connection.Close();
      EXPECT_LT(growth, kAllowedGrowth) << "peak resident memory grew by " << growth;
      if (refused) {
        EXPECT_TRUE(closed) << "the connection stays open";
        // The refusal is logged as an error naming the peer.
        EXPECT_TRUE(WaitFor([&] {
          return LinesWith(&log, "refused a message from 127.0.0.1").size() >
                 0 && LinesWith(&log, "ThriftServer '").size() > refusals_before;
        }, 10000));
      }
      EXPECT_TRUE(target.serves());
    }
  }
  for (ThriftServer* server : {plain, unlimited, sasl, tls}) {
    server->StopForTesting();
    delete server;
  }
  subscriber->StopForTesting();
  delete subscriber;
  statestore_server->StopForTesting();
  delete statestore_server;
}

// A message just under a server's limit is served; one just over it is
// refused with an error naming the limit.
TEST_F(HostileMessageTest, LimitIsTheLargestMessageServed) {
  InitRpcTestEnvironment();
  LogCapture log;
  const int32_t kLimit = 1 << 20;
  auto handler = std::make_shared<TestServiceHandler>();
  auto* server = new ThriftServer("limited", MakeTestProcessor(handler), 0);
  server->SetMaxMessageSize(kLimit);
  ASSERT_TRUE(server->Start().ok());
  // Echo's call: head (version, name length, name, sequence number), the
  // field's header and length, the string, the field stop.
  const int32_t overhead = 4 + 4 + 4 + 4 + 3 + 4 + 1;
  {
    TestClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Open().ok());
    std::string data(kLimit - overhead, 'u');
    std::string reply;
    client.iface()->Echo(reply, data);
    EXPECT_EQ(data, reply);
  }
  {
    TestClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Open().ok());
    std::string reply;
    EXPECT_THROW(client.iface()->Echo(reply, std::string(kLimit - overhead + 1, 'o')),
                 TException);
  }
  EXPECT_TRUE(WaitFor([&] {
    return LinesWith(&log, "ThriftServer 'limited': refused a message from 127.0.0.1")
               .size() == 1 &&
           LinesWith(&log, "larger than the limit of " + std::to_string(kLimit) + " bytes")
               .size() == 1;
  }, 10000));
  server->StopForTesting();
  delete server;
}

}  // namespace
}  // namespace orvex
