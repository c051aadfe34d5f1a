// Copyright (c) the Orvex developers.
//
// Independent clients against the generated processors in the project's
// thread-pool servers (client-peer-server, toy handlers): the npm package
// hive-driver with its own bindings and Thrift library, with NoSASL and with
// SASL PLAIN checked against the test LDAP server; Debian's Python Thrift
// library over bindings the compiler made from our definitions, making every
// Quendle call and a HiveServer2 session. Every value a client reads back
// must be what the toy handlers put in.

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "generated/client-toy-handlers.h"
#include "rpc/auth-test-util.h"
#include "util/test-util.h"

namespace orvex {
namespace {

// The peer server in a process of its own (the SASL library initialises
// once per process, from flags); it serves until its input closes.
class PeerServer {
 public:
  explicit PeerServer(const std::string& flags) {
    char dir[] = "/tmp/client-peers-XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    dir_ = dir;
    std::string command = std::string(PEER_SERVER) + " " + flags + " > " + dir_ +
        "/ports 2> " + dir_ + "/log";
    server_ = popen(command.c_str(), "w");
    CHECK(server_ != nullptr);
    WaitFor([&] { return ReadFile(dir_ + "/ports").find('\n') != std::string::npos; },
            30000);
    std::istringstream ports(ReadFile(dir_ + "/ports"));
    std::string hs2, quendle;
    ports >> hs2 >> quendle;
    if (hs2.rfind("hs2_port=", 0) == 0) hs2_port_ = std::stoi(hs2.substr(9));
    if (quendle.rfind("quendle_port=", 0) == 0) quendle_port_ = std::stoi(quendle.substr(13));
  }

  ~PeerServer() {
    pclose(server_);
    RunCommand("rm -rf " + dir_);
  }

  int hs2_port() const { return hs2_port_; }
  int quendle_port() const { return quendle_port_; }
  std::string log() const { return ReadFile(dir_ + "/log"); }

 private:
  std::string dir_;
  FILE* server_;
  int hs2_port_ = 0;
  int quendle_port_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What hive-driver must read from the toy handlers, line by line.
std::vector<std::string> ExpectedSession() {
  std::vector<std::string> lines = {
      "open status: 0",
      "server protocol: 3",
      "guid bytes: 16",
      "secret bytes: 16",
      // Its newer protocol number (V10 = 9) arrived as sent.
      "configuration: client_protocol=9,mem_limit=1g,orvex.doas.user=bob,username=peer-user",
      "dbms name: 0 Orvex",
      "unsupported info: 3 HYC00 Unsupported operation",
      "lacking GetQueryId: type 1 Invalid method name: 'GetQueryId'",
      "lacking SetClientInfo: type 1 Invalid method name: 'SetClientInfo'",
      "lacking GetPrimaryKeys: type 1 Invalid method name: 'GetPrimaryKeys'",
      "lacking GetCrossReference: type 1 Invalid method name: 'GetCrossReference'",
      "polls: 2",
      "column: 0 c0 4",
      "column: 1 c1 15 precision=10,scale=2",
      "column: 2 c2 19 characterMaximumLength=5",
      "column: 3 c3 7",
      "column: 4 c4 6",
  };
  // Three rows a fetch, FETCH_FIRST then FETCH_NEXT.
  for (int start = 0; start < kToyRows; start += 3) {
    int n = std::min(3, kToyRows - start);
    lines.push_back("row set: offset " + std::to_string(start) + " rows " + std::to_string(n));
    for (int i = start; i < start + n; ++i) lines.push_back("row: " + ToyRowText(i));
  }
  for (const char* line : {"fetches: 3", "fetch prior: 3 HYC00", "close operation: true",
                           "get tables: 0 type 4 results true", "get columns: 0 type 6",
                           "delegation token: 3 Not implemented", "close session: true",
                           "hs2-session: ok"}) {
    lines.push_back(line);
  }
  return lines;
}

std::string NodeSession(int port, const std::string& auth) {
  return RunCommand("cd " + std::string(HS2_PEER_DIR) + " && timeout 120 node hs2-session.js " +
                    std::to_string(port) + " " + auth);
}

TEST(ClientPeersTest, HiveDriverNoSasl) {
  PeerServer server("");
  ASSERT_NE(0, server.hs2_port()) << server.log();
  std::string out = NodeSession(server.hs2_port(), "nosasl");
  EXPECT_EQ(ExpectedSession(), Lines(out)) << out;
  // Two sessions at once on the pool, both whole.
  std::string a, b;
  std::thread other([&] { a = NodeSession(server.hs2_port(), "nosasl"); });
  b = NodeSession(server.hs2_port(), "nosasl");
  other.join();
  EXPECT_EQ(ExpectedSession(), Lines(a)) << a;
  EXPECT_EQ(ExpectedSession(), Lines(b)) << b;
}

TEST(ClientPeersTest, HiveDriverSaslPlainAgainstLdap) {
  const std::string dir = LDAP_DIR;
  std::string uri = ReadFile(dir + "/uri");
  ASSERT_FALSE(uri.empty())
      << "The test LDAP server is not running: its fixture (slapd-start, rpc/test-slapd.sh) "
         "failed or did not run.";
  uri = uri.substr(0, uri.find('\n'));
  setenv("LDAPNOINIT", "1", 1);
  PeerServer server("--enable_ldap_auth --ldap_uri=" + uri +
                    " --ldap_baseDN=ou=people,dc=orvex,dc=test");
  ASSERT_NE(0, server.hs2_port()) << server.log();
  std::string refused = NodeSession(server.hs2_port(), "plain alice wrong-pw");
  EXPECT_NE(std::string::npos, refused.find("hs2-session failed")) << refused;
  EXPECT_EQ(std::string::npos, refused.find("open status")) << refused;
  std::string out = NodeSession(server.hs2_port(), "plain alice alice-pw");
  EXPECT_EQ(ExpectedSession(), Lines(out)) << out << server.log();
  EXPECT_NE(std::string::npos, ReadFile(dir + "/slapd.log")
                                   .find("BIND dn=\"uid=alice,ou=people,dc=orvex,dc=test\""));
}

TEST(ClientPeersTest, PythonClientOfBothServices) {
  PeerServer server("");
  ASSERT_NE(0, server.quendle_port()) << server.log();
  std::string out = RunCommand("timeout 120 /usr/bin/python3 " + std::string(PYTHON_PEER) + " " +
                               PYTHON_BINDINGS + " " + std::to_string(server.hs2_port()) + " " +
                               std::to_string(server.quendle_port()));
  EXPECT_NE(std::string::npos, out.find("\n47 passed, 0 failed\n")) << out;
}

}  // namespace
}  // namespace orvex
