// Copyright (c) the Orvex developers.
//
// drennick: proves idle-session expiry with a whole query daemon inside its
// own process. It opens five Quendle and five HiveServer2 sessions, leaves
// them idle, and checks that every one expires (counted once each), that
// expiry does not close them, and that a call on an expired Quendle session
// is refused. The in-process daemon keeps running until the process ends,
// so main flushes the logs and ends with _exit: static destructors must not
// run under the daemon's live threads and turn a pass into a crash.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include "common/init.h"
#include "common/logging.h"
#include "generated/OrvexHiveServer2Service.h"
#include "generated/OrvexService.h"
#include "rpc/thrift-client.h"
#include "runtime/exec-env.h"
#include "service/in-process-servers.h"
#include "service/morrow.h"
#include "util/metrics.h"
#include "util/time.h"

DECLARE_int32(be_port);
DECLARE_int32(quendle_port);
DECLARE_int32(idle_session_timeout);

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;

Metrics::PrimitiveMetric<int64_t>* IntMetric(ExecEnv* env, const std::string& key) {
  return dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(env->metrics()->FindMetric(key));
}

TEST(SessionTest, TestExpiry) {
  // Before the server exists, so that its session expirer starts.
  FLAGS_idle_session_timeout = 1;
  // Never stopped: it lives until the process ends.
  InProcessOrvexServer* orvexd =
      new InProcessOrvexServer("localhost", FLAGS_be_port, 0, 0, "", 0);
  Status status =
      orvexd->StartWithClientServers(FLAGS_quendle_port, FLAGS_quendle_port + 1, false);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    google::FlushLogFiles(google::GLOG_INFO);
    fflush(stderr);
    _exit(1);
  }

  Metrics::PrimitiveMetric<int64_t>* expired_metric =
      IntMetric(orvexd->exec_env(), "orvex-server.num-sessions-expired");
  Metrics::PrimitiveMetric<int64_t>* quendle_open =
      IntMetric(orvexd->exec_env(), "orvex-server.num-open-quendle-sessions");
  Metrics::PrimitiveMetric<int64_t>* hs2_open =
      IntMetric(orvexd->exec_env(), "orvex-server.num-open-hiveserver2-sessions");
  ASSERT_TRUE(expired_metric != nullptr && quendle_open != nullptr && hs2_open != nullptr);
  EXPECT_EQ(0, expired_metric->value());
  EXPECT_EQ(0, quendle_open->value());

  std::vector<std::unique_ptr<ThriftClient<OrvexServiceClient>>> quendle_clients;
  std::vector<std::unique_ptr<ThriftClient<OrvexHiveServer2ServiceClient>>> hs2_clients;
  for (int i = 0; i < 5; ++i) {
    quendle_clients.emplace_back(
        new ThriftClient<OrvexServiceClient>("localhost", FLAGS_quendle_port, "", nullptr, false));
    EXPECT_TRUE(quendle_clients.back()->Open().ok());
    hs2_clients.emplace_back(new ThriftClient<OrvexHiveServer2ServiceClient>(
        "localhost", FLAGS_quendle_port + 1, "", nullptr, false));
    EXPECT_TRUE(hs2_clients.back()->Open().ok());
    hs2::TOpenSessionResp resp;
    hs2::TOpenSessionReq req;
    try {
      hs2_clients.back()->iface()->OpenSession(resp, req);
    } catch (const apache::thrift::TException& e) {
      ADD_FAILURE() << "OpenSession: " << e.what();
    }
  }

  // The poll stops only on exactly ten: a daemon counting more runs the
  // whole five seconds and fails. Ten can also be seen while the last
  // session opened has not expired yet (sessions expire in batches, and one
  // counted twice makes up for it), so the count is read again once every
  // session is past its timeout and the expirer's next look.
  const int64_t opened = MonotonicMillis();
  int64_t expired = expired_metric->value();
  while (expired != 10 && MonotonicMillis() - opened <= 4999) {
    SleepForMs(100);
    expired = expired_metric->value();
  }
  const int64_t all_past_timeout = opened + 1000LL * FLAGS_idle_session_timeout + 1000;
  const int64_t now = MonotonicMillis();
  if (expired == 10 && now < all_past_timeout) SleepForMs(all_past_timeout - now);
  expired = expired_metric->value();
  ASSERT_EQ(10, expired) << "Sessions did not expire within 5s";
  ASSERT_EQ(5, quendle_open->value()) << "Quendle sessions unexpectedly closed after expiration";
  ASSERT_EQ(5, hs2_open->value()) << "HiveServer2 sessions unexpectedly closed after expiration";
  TPingOrvexServiceResp ping;
  ASSERT_THROW(quendle_clients[0]->iface()->PingOrvexService(ping), apache::thrift::TException)
      << "Ping succeeded even after session expired";
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // The framework takes its own options off the command line first, so the
  // flag parser sees only the daemon's.
  testing::InitGoogleTest(&argc, argv);
  orvex::InitCommonRuntime(argc, argv, true);
  orvex::InitMorrow();
  int rc = RUN_ALL_TESTS();
  fflush(stdout);
  fflush(stderr);
  google::FlushLogFiles(google::GLOG_INFO);
  _exit(rc);
}
