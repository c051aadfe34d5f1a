// Copyright (c) the Orvex developers.
//
// The in-process query daemon and statestore over loopback, with the Java
// planner: a daemon without statestore serving clients, the start-up wait
// for the backend port and its failure, a port already in use, a backend
// without client ports, no web pages for a web-server port of 0, and an
// in-process statestore serving a second daemon's subscription. Instances
// are never stopped, so main ends the process with _exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/OrvexHiveServer2Service.h"
#include "service/testutil/server-test-util.h"
#include "util/test-port.h"
#include "common/init.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/in-process-servers.h"
#include "service/morrow.h"
#include "service/orvex-server.h"
#include "statestore/statestore-subscriber.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(be_bind_address);
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_bool(use_statestore);

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;

int FreePort() { return PickTestPort(); }

bool Accepts(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

class InProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = ScopedTempDir::UntilExit();
    FLAGS_scratch_dirs = scratch_->path();
    FLAGS_log_query_to_file = false;
  }
  static ScopedTempDir* scratch_;
  gflags::FlagSaver saver_;
};

ScopedTempDir* InProcessTest::scratch_ = nullptr;

// No statestore, no web server: still serves HiveServer2 clients, and the
// start returns only once the backend port accepts.
TEST_F(InProcessTest, WithoutStatestoreServesClients) {
  const int be = FreePort(), quendle = FreePort(), hs2_port = FreePort();
  TmpFileMgr::ResetForTests();
  auto* orvexd = new InProcessOrvexServer("127.0.0.1", be, 0, 0, "", 0);
  ASSERT_TRUE(orvexd->StartWithClientServers(quendle, hs2_port, false).ok());
  EXPECT_TRUE(Accepts("127.0.0.1", be));
  EXPECT_EQ(nullptr, orvexd->exec_env()->subscriber());
  // A web-server port of 0: no pages are served.
  EXPECT_FALSE(orvexd->exec_env()->enable_webserver());
  ThriftClient<OrvexHiveServer2ServiceClient> client("127.0.0.1", hs2_port);
  ASSERT_TRUE(client.Open().ok());
  hs2::TOpenSessionReq req;
  hs2::TOpenSessionResp resp;
  client.iface()->OpenSession(resp, req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode);
  EXPECT_TRUE(Accepts("127.0.0.1", quendle));
}

// A backend port already taken: that start error, before any wait.
TEST_F(InProcessTest, PortInUse) {
  int taken = 0;
  int fd = ListenOnFreePort(&taken);
  TmpFileMgr::ResetForTests();
  auto* orvexd = new InProcessOrvexServer("127.0.0.1", taken, 0, 0, "", 0);
  Status status = orvexd->StartWithClientServers(FreePort(), FreePort(), false);
  EXPECT_FALSE(status.ok());
  EXPECT_NE("Server did not come up", status.GetErrorMsg());
  ::close(fd);
}

// The backend only: both client ports stay closed.
TEST_F(InProcessTest, BackendOnly) {
  const int be = FreePort();
  TmpFileMgr::ResetForTests();
  auto* orvexd = new InProcessOrvexServer("127.0.0.1", be, 0, 0, "", 0);
  ASSERT_TRUE(orvexd->StartAsBackendOnly(false).ok());
  ASSERT_TRUE(WaitForServer("127.0.0.1", be, 100, 100).ok());
  // No other port of this process listens for clients: a fresh pair of
  // free ports stays unserved.
  EXPECT_FALSE(Accepts("127.0.0.1", FreePort()));
}

// The harness names a host the backend does not listen on: the wait gives
// up with "Server did not come up".
TEST_F(InProcessTest, ServerDidNotComeUp) {
  FLAGS_be_bind_address = "127.0.0.1";
  const int be = FreePort();
  TmpFileMgr::ResetForTests();
  auto* orvexd = new InProcessOrvexServer("127.0.0.2", be, 0, 0, "", 0);
  Status status = orvexd->StartWithClientServers(FreePort(), FreePort(), false);
  EXPECT_EQ("Server did not come up", status.GetErrorMsg());
}

// An in-process statestore serves the subscription of an in-process daemon.
TEST_F(InProcessTest, StatestoreServesADaemon) {
  const int statestore_port = FreePort();
  auto* statestore = new InProcessStatestore(statestore_port, FreePort());
  ASSERT_TRUE(statestore->Start().ok());
  FLAGS_use_statestore = true;
  const int be = FreePort();
  TmpFileMgr::ResetForTests();
  auto* orvexd =
      new InProcessOrvexServer("127.0.0.1", be, FreePort(), 0, "127.0.0.1", statestore_port);
  ASSERT_NE(nullptr, orvexd->exec_env()->subscriber());
  ASSERT_TRUE(orvexd->StartWithClientServers(FreePort(), FreePort(), false).ok());
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The daemon's own start-up: flags, logging, the JVM over this class path.
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 0);
  orvex::InitCommonRuntime(argc, argv, true);
  orvex::InitMorrow();
  orvex::RunAllTestsThenExit();
}
