// Copyright (c) the Orvex developers.
//
// Hostile input through the three chained processors: the client ports'
// hostile calls (and the catalog port's own) on loopback servers set up as
// the daemons set them up, each refused or closed with little allocated and
// every server still serving; a Quendle method with a huge argument on the
// HiveServer2 port held to the client-facing message limit; and a fixed set
// of damaged calls after valid headers, for each method name, holding no
// more than what arrived allows.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSocket.h>

#include "generated/client-hostile-calls.h"
#include "generated/orvex-processor-fuzz.h"
#include "generated/orvex-stub-handler.h"
#include "rpc/allocation-probe.h"
#include "rpc/buffered-transport.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/test-util.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;
namespace tt = apache::thrift::protocol;

namespace orvex {
namespace {

// The three ports as the daemons serve them: the client-facing ones on
// worker pools with the client-facing message limit, the catalog port with
// a thread per connection and the limit between daemons.
class Ports {
 public:
  Ports() : handler_(std::make_shared<StubHandler>()) {
    handler_->record = false;
    // A pool server serves until the process ends: it is never destroyed.
    static auto* running = new std::vector<ThriftServer*>();
    quendle_ = new ThriftServer("quendle-frontend",
        std::make_shared<OrvexServiceProcessor>(handler_), 0, nullptr, nullptr, 4,
        ThriftServer::ThreadPool);
    hs2_ = new ThriftServer("hiveserver2-frontend",
        std::make_shared<OrvexHiveServer2ServiceProcessor>(handler_), 0, nullptr, nullptr, 4,
        ThriftServer::ThreadPool);
    running->push_back(quendle_);
    running->push_back(hs2_);
    catalog_ = std::make_unique<ThriftServer>("CatalogService",
        std::make_shared<CatalogServiceProcessor>(handler_), 0);
    quendle_->SetMaxMessageSize(FLAGS_fe_max_message_size);
    hs2_->SetMaxMessageSize(FLAGS_fe_max_message_size);
    for (ThriftServer* s : {quendle_, hs2_, catalog_.get()}) EXPECT_TRUE(s->Start().ok());
  }

  int port(ServicePort p) const {
    switch (p) {
      case ServicePort::kQuendle: return quendle_->port();
      case ServicePort::kHs2: return hs2_->port();
      case ServicePort::kCatalog: return catalog_->port();
    }
    return 0;
  }

  // One call on a new connection to each port, answered as the stub
  // answers.
  void ExpectServing() const {
    auto connect = [](int port) {
      auto socket = std::make_shared<TSocket>("127.0.0.1", port, ThriftConfiguration());
      socket->setRecvTimeout(static_cast<int>(kTestWaitMs));
      auto transport = std::make_shared<BufferedTransport>(socket);
      transport->open();
      return std::make_shared<TBinaryProtocol>(transport);
    };
    OrvexServiceClient orvex(connect(port(ServicePort::kQuendle)));
    TPingOrvexServiceResp ping;
    orvex.PingOrvexService(ping);
    EXPECT_EQ("orvexd version 1", ping.version);
    OrvexHiveServer2ServiceClient hs2(connect(port(ServicePort::kHs2)));
    hs2::TGetInfoResp info;
    hs2.GetInfo(info, hs2::TGetInfoReq());
    EXPECT_EQ("v", info.infoValue.stringValue);
    CatalogServiceClient catalog(connect(port(ServicePort::kCatalog)));
    TGetFunctionsResponse functions;
    catalog.GetFunctions(functions, TGetFunctionsRequest());
  }

 private:
  std::shared_ptr<StubHandler> handler_;
  ThriftServer* quendle_;
  ThriftServer* hs2_;
  std::unique_ptr<ThriftServer> catalog_;
};

class OrvexServicesHostileTest : public testing::Test {
 protected:
  void SetUp() override { InitRpcTestEnvironment(); }
};

// The catalog port's requests with the same kinds of damage.
std::vector<HostileCall> CatalogHostileCalls() {
  auto Be32 = HostileBe32;
  auto CallHead = HostileCallHead;
  auto F = HostileField;
  const uint32_t kHuge = 0x7fffffff;
  const std::string v1 = F(8, 1) + Be32(0);
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += F(12, 1);
  return {
      {"target table", false, CallHead("UpdateCatalog") + F(12, 1) + v1 + F(11, 2) + Be32(kHuge)},
      {"negative db name", false,
       CallHead("UpdateCatalog") + F(12, 1) + v1 + F(11, 3) + Be32(0xffffff00) + "db"},
      {"created partitions", false,
       CallHead("UpdateCatalog") + F(12, 1) + v1 + F(14, 4) + "\x0b" + Be32(kHuge) + Be32(1)},
      {"objects to load", false,
       CallHead("PrioritizeLoad") + F(12, 1) + v1 + F(15, 2) + "\x0c" + Be32(kHuge)},
      {"negative object count", false,
       CallHead("PrioritizeLoad") + F(12, 1) + v1 + F(15, 2) + "\x0c" + Be32(0x80000000)},
      {"nesting past 64 in a DDL request", false, CallHead("ExecDdl") + F(12, 1) + deep},
      {"unknown map in a DDL request", false,
       CallHead("ExecDdl") + F(12, 1) + v1 + F(13, 99) + "\x0b\x0c" + Be32(kHuge)},
      {"truncated DDL request", false, CallHead("ExecDdl") + F(12, 1) + v1 + F(8, 2), true},
      {"truncated name", false, HostileBe32(0x80010001) + Be32(7) + "Exec", true},
  };
}

// Every hostile call on every port: on its own port through the typed
// readers, on the others through the unknown-method path that skips the
// argument.
TEST_F(OrvexServicesHostileTest, HostileCallsAreRefusedAndEveryPortServes) {
  Ports ports;
  std::vector<HostileCall> calls = ClientHostileCalls();
  for (const HostileCall& c : CatalogHostileCalls()) calls.push_back(c);
  for (const HostileCall& c : calls) {
    for (ServicePort port : {ServicePort::kQuendle, ServicePort::kHs2, ServicePort::kCatalog}) {
      SCOPED_TRACE(c.what + " to port " + std::to_string(static_cast<int>(port)));
      ResetLargestAllocation();
      EXPECT_TRUE(SendAndAwaitClose(ports.port(port), c.bytes, c.truncated));
      EXPECT_LT(LargestAllocation(), 1u << 20);
    }
    ports.ExpectServing();
  }
}

// A call of a Quendle method on the HiveServer2 port whose argument is
// huge: what is really sent, beyond the limit, closes the connection before
// it is held; under the limit it is skipped and refused as an unknown
// method, and the connection serves the next call. Never more held than
// the limit.
TEST_F(OrvexServicesHostileTest, QuendleCallWithHugeArgumentOnTheHs2Port) {
  const int32_t saved = FLAGS_fe_max_message_size;
  FLAGS_fe_max_message_size = 4 << 20;
  {
    Ports ports;
    const int hs2_port = ports.port(ServicePort::kHs2);
    auto query = [](uint32_t announced, size_t sent) {
      return HostileCallHead("query") + HostileField(12, 1) + HostileField(11, 1) + HostileBe32(announced) +
          std::string(sent, 'q') + std::string(2, '\0');
    };
    struct Case {
      std::string what;
      std::string bytes;
      bool refused;  // answered with the unknown-method reply
    };
    const Case cases[] = {
        {"announced 2^31-1", query(0x7fffffff, 1 << 20), false},
        {"sent past the limit", query(6 << 20, 6 << 20), false},
        {"negative", query(0x80000001, 1 << 20), false},
        {"sent under the limit", query(2 << 20, 2 << 20), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ResetPeakAllocatedBytes();
      const int64_t before = AllocatedBytes();
      if (!c.refused) {
        EXPECT_TRUE(SendAndAwaitClose(hs2_port, c.bytes, false));
      } else {
        auto socket = std::make_shared<TSocket>("127.0.0.1", hs2_port, ThriftConfiguration());
        socket->setRecvTimeout(static_cast<int>(kTestWaitMs));
        auto transport = std::make_shared<BufferedTransport>(socket);
        transport->open();
        transport->write(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                         static_cast<uint32_t>(c.bytes.size()));
        transport->flush();
        TBinaryProtocol reader(transport);
        std::string name;
        tt::TMessageType type;
        int32_t seqid;
        reader.readMessageBegin(name, type, seqid);
        ASSERT_EQ(tt::T_EXCEPTION, type);
        TApplicationException e;
        e.read(&reader);
        reader.readMessageEnd();
        EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
        EXPECT_EQ("Invalid method name: 'query'", std::string(e.what()));
        // The same connection goes on.
        OrvexHiveServer2ServiceClient client(std::make_shared<TBinaryProtocol>(transport));
        hs2::TGetInfoResp info;
        client.GetInfo(info, hs2::TGetInfoReq());
        EXPECT_EQ("v", info.infoValue.stringValue);
      }
      EXPECT_LE(PeakAllocatedBytes() - before, FLAGS_fe_max_message_size);
      ports.ExpectServing();
    }
  }
  FLAGS_fe_max_message_size = saved;
}

int Process(const std::string& input) {
  return ProcessServiceCall(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST_F(OrvexServicesHostileTest, SeedCallsAreAnswered) {
  std::vector<std::string> seeds = ServiceCallSeeds();
  // Nineteen names on the Quendle port, twenty on the HiveServer2 port, six
  // on the catalog port.
  ASSERT_EQ(45u, seeds.size());
  for (const std::string& seed : seeds) EXPECT_EQ(1, Process(seed)) << seed.substr(0, 2);
  // Every name the harness can write, on every port, with an empty
  // argument: served or refused, always answered.
  for (int port = 0; port < 3; ++port) {
    for (size_t name = 0; name < FuzzMethodNames().size(); ++name) {
      std::string input = {static_cast<char>(port), static_cast<char>(name), '\0'};
      EXPECT_EQ(1, Process(input)) << port << " " << FuzzMethodNames()[name];
    }
  }
}

// The fixed damaged set scripts/fuzz starts from: never a crash, and what
// processing holds follows what arrived.
TEST_F(OrvexServicesHostileTest, DamagedCallsHoldWhatArrived) {
  std::vector<std::string> seeds = ServiceCallSeeds();
  // A third of the inputs carry a second call after the first.
  for (size_t i = 0, n = seeds.size(); i < n; i += 3) {
    const std::string& next = seeds[(i + 1) % n];
    seeds.push_back(seeds[i] + HostileCallHead(FuzzMethodNames()[next[1]]) + next.substr(2));
  }
  const int kRuns = 20000;
  int64_t worst = 0;
  const int answered = CountAcceptedDamaged(seeds, 20261219, kRuns, [&](const std::string& s) {
    ResetPeakAllocatedBytes();
    const int64_t before = AllocatedBytes();
    const int n = Process(s);
    const int64_t held = PeakAllocatedBytes() - before;
    worst = std::max(worst, held);
    EXPECT_LE(held, ServerReadAllowance(s.size()));
    return n > 0;
  });
  EXPECT_GT(worst, 0);
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kRuns);
}

}  // namespace
}  // namespace orvex
