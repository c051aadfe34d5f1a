// Copyright (c) the Orvex developers.
//
// A server and a client authenticated with Kerberos against the loopback KDC
// that the test fixture started (rpc/test-kdc.sh). The SASL library starts
// once per process, so the case runs in a process of its own.

#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "rpc/authentication.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_string(principal);
DECLARE_string(keytab_file);

namespace orvex {

// Serves and calls GetConnectionInfo with the server-facing (Kerberos)
// provider on both sides; prints what the handler saw and exits.
void ServeAndCallWithKerberos(const std::string& cache_dir) {
  setenv("KRB5_CONFIG", (std::string(KDC_DIR) + "/krb5.conf").c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + cache_dir + "/cc").c_str(), 1);
  FLAGS_principal = "orvex/localhost@ORVEX.TEST";
  FLAGS_keytab_file = std::string(KDC_DIR) + "/orvex.keytab";
  InitThreadingOnce();
  Status status = InitAuth("thrift-server-kerberos-test");
  CHECK(status.ok()) << status.GetErrorMsg();
  ThriftServer server("kerberized", MakeTestProcessor(std::make_shared<TestServiceHandler>()),
                      0);
  CHECK(server.Start().ok());
  ThriftClient<test::TestServiceClient> client("localhost", server.port());
  status = client.Open();
  CHECK(status.ok()) << status.GetErrorMsg();
  test::TTestConnectionInfo info;
  client.iface()->GetConnectionInfo(info);
  std::cerr << "username: " << info.username << " from: " << info.network_address.hostname
            << std::endl;
  client.Close();
  server.StopForTesting();
  // The ticket thread runs on: no exit-time checks with it still running.
  _exit(0);
}

TEST(ThriftServerKerberosTest, UsernameIsThePrincipalsUser) {
  std::string conf = std::string(KDC_DIR) + "/krb5.conf";
  ASSERT_EQ(0, access(conf.c_str(), R_OK))
      << "The test KDC is not running: its fixture (kdc-start, rpc/test-kdc.sh) failed or "
         "did not run.";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempDir cache_dir;
  EXPECT_EXIT(ServeAndCallWithKerberos(cache_dir.path()), testing::ExitedWithCode(0),
              "username: orvex/localhost from: ");
}

}  // namespace orvex
