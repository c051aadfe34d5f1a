// Copyright (c) the Orvex developers.
//
// One orvexd under HiveServer2 load and faults from independent client
// processes (hs2-load.py): 64 clients at random for a bounded time, then
// nothing may be left (every query unregistered, the submissions counted,
// the session gauge back to 0); 100 clients against 64 workers (64 served,
// 36 wait until workers come free); connections stalled in their TLS
// handshake or SASL negotiation dropped, and plain ones that never call; a client killed with SIGKILL in the middle of a fetch
// leaves no session and no query behind; a fetch held in a long sleep()
// ends once the client cancels it. The figures (statements per
// second, latencies) are printed, never asserted.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "rpc/rpc-test-util.h"
#include "service/hs2-client-tests/e2e-daemon.h"

namespace orvex {
namespace e2e {
namespace {

const char* const kSessions = "orvex-server.num-open-hiveserver2-sessions";

std::string LastLine(const std::string& out) {
  size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class Hs2LoadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    warehouse_ = new Warehouse();
    ASSERT_EQ("", warehouse_->Create());
  }
  static void TearDownTestSuite() {
    delete warehouse_;
    warehouse_ = nullptr;
  }
  static Warehouse* warehouse_;
};

Warehouse* Hs2LoadTest::warehouse_ = nullptr;

// 64 clients executing, fetching, cancelling, closing and dropping their
// connections at random for ORVEX_HS2_LOAD_SECONDS (20 by default): the
// daemon survives (late status reports of closed queries once reached a
// freed coordinator here), and nothing stays registered.
TEST_F(Hs2LoadTest, RandomClientsLeaveNothingBehind) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--v=1"}));
  const int64_t queries_before = daemon.Metric("orvex-server.num-queries");
  ASSERT_GE(queries_before, 0);
  const char* seconds = getenv("ORVEX_HS2_LOAD_SECONDS");
  std::string out = Capture(PythonClient("hs2-load.py", "random " + std::to_string(daemon.hs2_port()) +
                                                            " 64 " + (seconds ? seconds : "20") + " 78"));
  rapidjson::Document r;
  r.Parse(LastLine(out).c_str());
  ASSERT_FALSE(r.HasParseError()) << out;
  ASSERT_TRUE(daemon.Running()) << daemon.Tail();
  std::cout << "64 clients: " << r["submissions"].GetInt64() << " statements, "
            << r["statements_per_s"].GetDouble() << " statements/s; ExecuteStatement p50 "
            << r["execute_p50_ms"].GetDouble() << " ms, p99 " << r["execute_p99_ms"].GetDouble()
            << " ms; FetchResults (" << r["fetches"].GetInt64() << ") p50 " << r["fetch_p50_ms"].GetDouble()
            << " ms, p99 " << r["fetch_p99_ms"].GetDouble() << " ms; " << r["num_errors"].GetInt64()
            << " errors" << std::endl;
  EXPECT_GT(r["query_ids"].Size(), 64u) << out;
  // Every statement sent is counted once.
  EXPECT_EQ(queries_before + r["submissions"].GetInt64(), daemon.Metric("orvex-server.num-queries"));
  // The dropped connections' sessions close with them.
  EXPECT_TRUE(Eventually([&] { return daemon.Metric(kSessions) == 0; })) << daemon.Metric(kSessions);
  // And every query, closed, cancelled or left on a dropped connection, is
  // unregistered.
  std::vector<std::string> missing;
  Eventually([&] {
    missing.clear();
    std::string log = daemon.Log();
    for (const auto& id : r["query_ids"].GetArray()) {
      if (log.find(std::string("UnregisterQuery(): query_id=") + id.GetString()) == std::string::npos) {
        missing.push_back(id.GetString());
      }
    }
    return missing.empty();
  });
  EXPECT_TRUE(missing.empty()) << missing.size() << " queries never unregistered, first " << missing[0];
  // The only errors the clients may see come from their own cancels.
  for (const auto& e : r["errors"].GetArray()) {
    EXPECT_EQ("Cancelled", std::string(e.GetString())) << out;
  }
}

// One worker per connection: with 64 workers, 64 sessions are served and
// 36 more connections wait until workers come free.
TEST_F(Hs2LoadTest, HundredClientsOnSixtyFourWorkers) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--fe_service_threads=64"}));
  std::string out = Capture(PythonClient("hs2-load.py", "capacity " + std::to_string(daemon.hs2_port()) +
                                                            " " + std::to_string(daemon.web_port()) +
                                                            " 64 36"));
  rapidjson::Document r;
  r.Parse(LastLine(out).c_str());
  ASSERT_FALSE(r.HasParseError()) << out << daemon.Tail();
  EXPECT_EQ(64, r["held_sessions"].GetInt()) << out;
  EXPECT_EQ(0, r["answered_while_held"].GetInt()) << out;
  EXPECT_EQ(64, r["sessions_while_held"].GetInt()) << out;
  EXPECT_EQ(36, r["answered_after_release"].GetInt()) << out;
  EXPECT_EQ(36, r["answered_ok"].GetInt()) << out;
  // 40 of the 64 closed theirs: 24 held and the 36 served.
  EXPECT_EQ(60, r["sessions_after_release"].GetInt()) << out;
  EXPECT_EQ(0, r["sessions_at_end"].GetInt()) << out;
}

// Connections that stop in their handshake are dropped after the
// negotiation time-out, so they cannot hold the workers for good: 12 such
// connections against 4 workers, then a real client is still served.
struct StallCase {
  const char* name;
  bool tls;
  std::string bytes;  // sent, and then nothing
  bool quendle = false;  // on the Quendle port instead of HiveServer2's
};

// A SASL frame of the negotiation: status byte, big-endian length, payload.
std::string SaslFrame(char status, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame(1, status);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + payload;
}

// A Quendle client after the stalls: logs in with SASL PLAIN by hand (START
// naming the mechanism, then the credentials; the server answers
// COMPLETE), then calls over the negotiated transport, whose data frames are
// Thrift's framed transport. "" or what went wrong.
std::string PingOverPlainLogin(int port) {
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
  socket->setRecvTimeout(120000);
  socket->open();
  const std::string hello = SaslFrame(0x01, "PLAIN") + SaslFrame(0x02, std::string("\0alice\0alice-pw", 15));
  socket->write(reinterpret_cast<const uint8_t*>(hello.data()), static_cast<uint32_t>(hello.size()));
  socket->flush();
  uint8_t header[5];
  socket->readAll(header, 5);
  const uint32_t length = (uint32_t(header[1]) << 24) | (uint32_t(header[2]) << 16) |
                          (uint32_t(header[3]) << 8) | header[4];
  if (length > 4096) return "SASL answer of " + std::to_string(length) + " bytes";
  std::string payload(length, '\0');
  if (length > 0) socket->readAll(reinterpret_cast<uint8_t*>(&payload[0]), length);
  if (header[0] != 0x05) return "SASL status " + std::to_string(header[0]) + ": " + payload;
  auto transport = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
  OrvexServiceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  TPingOrvexServiceResp pong;
  client.PingOrvexService(pong);
  transport->close();
  return pong.version.empty() ? "no version in the answer" : "";
}

// A connection to 'port' on the loopback whose reads give up after
// 'guard_s' seconds; -1 when it could not connect.
int ConnectLoopback(int port, int guard_s) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{guard_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Each connection reads its end or a reset (the server closed it) before
// its guard; then it is closed here.
void ExpectClosedByServer(const std::vector<int>& fds) {
  for (int fd : fds) {
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "read: " << n << " errno " << errno;
    close(fd);
  }
}

void RunStallCase(Warehouse* warehouse, const StallCase& c) {
  SCOPED_TRACE(c.name);
  const TestCertificates& certs = GetTestCertificates();
  std::string uri = Slurp(std::string(LDAP_DIR) + "/uri");
  ASSERT_FALSE(uri.empty()) << "The test LDAP server is not running (fixture slapd-start).";
  uri = uri.substr(0, uri.find('\n'));
  std::vector<std::string> flags = {"--fe_service_threads=4", "--rpc_negotiation_timeout_ms=2000",
                                    "--rpc_server_recv_timeout_ms=2000", "--enable_ldap_auth",
                                    "--ldap_uri=" + uri, "--ldap_baseDN=ou=people,dc=orvex,dc=test"};
  if (c.tls) {
    flags.push_back("--ssl_server_certificate=" + certs.server_certificate);
    flags.push_back("--ssl_private_key=" + certs.server_key);
  }
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse, flags));
  std::vector<int> stalled;
  for (int i = 0; i < 12; ++i) {
    int fd = ConnectLoopback(c.quendle ? daemon.quendle_port() : daemon.hs2_port(), 600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
    stalled.push_back(fd);
  }
  // Every stalled connection is closed by the server (a read sees its end
  // or a reset) long before the read's own guard of ten minutes.
  ExpectClosedByServer(stalled);
  // And a real client is served afterwards.
  if (c.quendle) {
    EXPECT_EQ("", PingOverPlainLogin(daemon.quendle_port()));
    EXPECT_TRUE(daemon.Running()) << daemon.Tail();
    return;
  }
  std::string args = std::to_string(daemon.hs2_port()) + " " + std::to_string(daemon.web_port()) + " " +
                     Quote(std::string(ORVEX_E2E_DIR) + "/scenario.json") + " plain alice alice-pw";
  if (c.tls) args += " " + Quote(certs.ca_certificate);
  std::string out = Capture(NodeClient("hs2-scenario.js", args + " -- statements") + " 2>&1");
  EXPECT_NE(std::string::npos, out.find("\"id\":\"st-open\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("failure")) << out;
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// The first byte of a SASL START frame, then nothing.
TEST_F(Hs2LoadTest, StalledSaslNegotiationsAreDropped) {
  RunStallCase(warehouse_, {"sasl", false, std::string("\x01", 1)});
}

// The same on the Quendle port, which shares the authentication and the
// worker count.
TEST_F(Hs2LoadTest, StalledSaslNegotiationsAreDroppedOnTheQuendlePort) {
  RunStallCase(warehouse_, {"sasl-quendle", false, std::string("\x01", 1), true});
}

// Half a TLS record header, then nothing: the handshake, which the server
// runs before its first read, is bounded by the negotiation time-out.
TEST_F(Hs2LoadTest, StalledTlsHandshakesAreDropped) {
  RunStallCase(warehouse_, {"tls", true, std::string("\x16\x03", 2)});
}

// Plain connections (no authentication) that connect and then send nothing,
// on each client port with 4 workers: each is closed by the server after
// the set-up time-out, so none holds a worker for good; then a client is
// answered, and ORDER BY with a LIMIT and OFFSET whose sum passes 2^63 - 1
// returns the rows past the offset.
TEST_F(Hs2LoadTest, PlainConnectionsThatNeverCallAreDropped) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--fe_service_threads=4", "--rpc_negotiation_timeout_ms=2000"}));
  struct Case {
    const char* name;
    bool quendle;
  };
  const Case cases[] = {
      {"silent on the HiveServer2 port", false},
      {"silent on the Quendle port", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.quendle ? daemon.quendle_port() : daemon.hs2_port();
    std::vector<int> held;
    for (int i = 0; i < 6; ++i) {
      int fd = ConnectLoopback(port, 60);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
    ExpectClosedByServer(held);
    ASSERT_TRUE(daemon.Running()) << daemon.Tail();
  }
  const std::string statements =
      "[\"SELECT id FROM shop.customers ORDER BY id LIMIT 9223372036854775807 OFFSET 197\","
      " \"SELECT id FROM shop.customers ORDER BY id DESC LIMIT 5 OFFSET 9223372036854775806\"]";
  std::string out = Capture("echo " + Quote(statements) + " | " +
                            PythonClient("hs2-rows.py", std::to_string(daemon.hs2_port())) + " 2>&1");
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(2u, lines.size()) << out;
  const std::vector<std::string> rows = {"[[\"197\"], [\"198\"], [\"199\"]]", "[]"};
  for (size_t i = 0; i < lines.size(); ++i) {
    rapidjson::Document d;
    d.Parse(lines[i].c_str());
    ASSERT_FALSE(d.HasParseError()) << lines[i];
    EXPECT_EQ(0, d["status"].GetInt()) << lines[i];
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d["rows"].Accept(writer);
    std::string got = buffer.GetString();
    // Compact JSON: the expected texts with their blanks taken out.
    std::string want = rows[i];
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(want, got) << lines[i];
  }
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// A client killed in the middle of a fetch: its connection ends, and with
// it its session and its query.
TEST_F(Hs2LoadTest, ClientKilledMidFetch) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--v=1"}));
  pid_t pid = -1;
  const std::string line = StartClientReadLine(
      {"/usr/bin/python3", std::string(ORVEX_E2E_DIR) + "/hs2-load.py", ORVEX_CLIENT_PY,
       "hold-fetch", std::to_string(daemon.hs2_port())},
      &pid);
  ASSERT_GT(pid, 0);
  rapidjson::Document r;
  r.Parse(line.c_str());
  ASSERT_FALSE(r.HasParseError()) << line;
  EXPECT_EQ(10, r["fetched"].GetInt()) << line;
  EXPECT_TRUE(r["more"].GetBool()) << line;
  EXPECT_EQ(1, daemon.Metric(kSessions));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string id = r["query_id"].GetString();
  EXPECT_TRUE(Eventually([&] { return daemon.Metric(kSessions) == 0; })) << daemon.Metric(kSessions);
  EXPECT_TRUE(Eventually([&] {
    return daemon.Log().find("UnregisterQuery(): query_id=" + id) != std::string::npos;
  })) << "query " << id << " still registered";
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// A statement in sleep(600000) while a client fetches it, cancelled by the
// client from a second connection: the cancel returns at once and the fetch
// ends with the cancellation, long before the sleep would; the statement is
// unregistered and its session serves on. One row per place of the sleep:
// the select list (evaluated by the fetch itself) and the scan's predicate
// (on a fragment thread while the fetch waits for rows). The bound of 60 s
// is far above what a loaded machine needs and far below the sleep.
TEST_F(Hs2LoadTest, SleepingFetchCancelledByClient) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--v=1"}));
  for (const char* sql : {"SELECT sleep(600000) FROM shop.typed WHERE k = 1",
                          "SELECT k FROM shop.typed WHERE sleep(600000)"}) {
    SCOPED_TRACE(sql);
    std::string out = Capture(PythonClient("hs2-load.py", "cancel-fetch " +
                                                              std::to_string(daemon.hs2_port()) +
                                                              " " + Quote(sql)) +
                              " 2>&1");
    rapidjson::Document r;
    r.Parse(LastLine(out).c_str());
    ASSERT_FALSE(r.HasParseError()) << out << daemon.Tail();
    ASSERT_FALSE(r.HasMember("error")) << out;
    EXPECT_FALSE(r["fetch_ended_before_cancel"].GetBool()) << out;
    ASSERT_TRUE(r["cancel_status"].IsInt()) << out;
    EXPECT_EQ(0, r["cancel_status"].GetInt()) << out;
    EXPECT_LT(r["cancel_s"].GetDouble(), 60) << out;
    ASSERT_TRUE(r["fetch_s"].IsNumber()) << "the fetch did not end: " << out;
    EXPECT_LT(r["fetch_s"].GetDouble(), 60) << out;
    auto text = [&](const char* key) {
      return r.HasMember(key) && r[key].IsString() ? std::string(r[key].GetString()) : "(none)";
    };
    ASSERT_TRUE(r["fetch_status"].IsInt()) << out;
    EXPECT_NE(0, r["fetch_status"].GetInt()) << out;
    EXPECT_EQ("Cancelled", text("fetch_error")) << out;
    // The failed fetch ended the statement; its session serves the next one.
    EXPECT_NE(0, r["state_status"].GetInt()) << out;
    EXPECT_TRUE(r["next_error"].IsNull()) << out;
    const std::string id = text("query_id");
    EXPECT_TRUE(Eventually([&] {
      return daemon.Log().find("UnregisterQuery(): query_id=" + id) != std::string::npos;
    })) << "query " << id << " still registered";
    EXPECT_TRUE(Eventually([&] { return daemon.Metric(kSessions) == 0; })) << daemon.Metric(kSessions);
  }
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
