// Copyright (c) the Orvex developers.
//
// Kerberos against the loopback KDC that the test fixture started
// (rpc/test-kdc.sh): tickets from the keytab, the ticket thread, and GSSAPI
// negotiations through the providers. One process per case, with a
// credential cache of the test's own.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "rpc/auth-test-util.h"

#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

class KerberosAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string conf = std::string(KDC_DIR) + "/krb5.conf";
    ASSERT_EQ(0, access(conf.c_str(), R_OK))
        << "The test KDC is not running: its fixture (kdc-start, rpc/test-kdc.sh) failed "
           "or did not run. Its output says why.";
    setenv("KRB5_CONFIG", conf.c_str(), 1);
    cache_ = "FILE:" + dir_.path() + "/cc";
    setenv("KRB5CCNAME", cache_.c_str(), 1);
  }

  std::string AuthMain(const std::string& args) {
    return RunCommand(std::string(AUTH_TEST_MAIN) + " " + args);
  }

  const std::string keytab_ = std::string(KDC_DIR) + "/orvex.keytab";
  ScopedTempDir dir_;
  std::string cache_;
};

TEST_F(KerberosAuthTest, TicketAndGssapiRoundTrips) {
  std::string out = AuthMain("--principal=orvex/localhost@ORVEX.TEST --keytab_file=" +
                             keytab_ + " --then=gssapi");
  EXPECT_NE(std::string::npos, out.find("status: OK\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Kerberos ticket granted to orvex/localhost@ORVEX.TEST"))
      << out;
  EXPECT_NE(std::string::npos, out.find("thread: kinit-orvex/localhost@ORVEX.TEST")) << out;
  for (const char* size : {"1", "4096", "1048576", "16777216"}) {
    EXPECT_NE(std::string::npos, out.find(std::string("exchange ") + size +
                                          ": client echoed; server user orvex/localhost"))
        << out;
  }
  std::string klist = RunCommand("klist -c " + cache_);
  EXPECT_NE(std::string::npos, klist.find("Default principal: orvex/localhost@ORVEX.TEST"))
      << klist;
  EXPECT_NE(std::string::npos, klist.find("renew until")) << klist;
}

TEST_F(KerberosAuthTest, HostPlaceholder) {
  char host[256];
  ASSERT_EQ(0, gethostname(host, sizeof(host)));
  std::string principal = std::string("orvex/") + host + "@ORVEX.TEST";
  std::string out = AuthMain("--be_principal=orvex/_HOST@ORVEX.TEST --keytab_file=" + keytab_);
  EXPECT_NE(std::string::npos, out.find("status: OK\n")) << out;
  EXPECT_NE(std::string::npos, out.find("thread: kinit-" + principal)) << out;
  EXPECT_NE(std::string::npos, out.find("client-facing: none")) << out;
  EXPECT_NE(std::string::npos,
            RunCommand("klist -c " + cache_).find("Default principal: " + principal));
}

// The Thrift library's Java transport as an independent GSSAPI client of
// our server.
TEST_F(KerberosAuthTest, JavaGssapiClient) {
  std::string out = AuthMain("--principal=orvex/localhost@ORVEX.TEST --keytab_file=" +
                             keytab_ + " --then=gssapi-java");
  // The ticket thread may log between the two lines, so each is found on its
  // own, in order.
  size_t user = out.find("server user orvex/localhost\n");
  ASSERT_NE(std::string::npos, user) << out;
  EXPECT_NE(std::string::npos, out.find("\njava: ok\n", user)) << out;
}

// Our Kerberos client against the Java transport as GSSAPI server: the
// client completes its side before it accepts the server's COMPLETE.
TEST_F(KerberosAuthTest, JavaGssapiServer) {
  std::string out = AuthMain("--principal=orvex/localhost@ORVEX.TEST --keytab_file=" +
                             keytab_ + " --then=gssapi-java-server");
  for (const char* size : {"1", "4096", "16777216"}) {
    EXPECT_NE(std::string::npos, out.find(std::string("exchange ") + size + ": echoed")) << out;
  }
  EXPECT_NE(std::string::npos, out.find("java: ok orvex/localhost@ORVEX.TEST")) << out;
}

// The ticket thread renews 1.5 s after its first ticket; both processes
// stay long enough to log the outcome.
TEST_F(KerberosAuthTest, Renewal) {
  std::string renewed, refused;
  std::thread other([&] {
    // A credential cache of its own.
    refused = RunCommand("KRB5CCNAME=FILE:" + dir_.path() + "/cc2 " + AUTH_TEST_MAIN +
                         " --principal=norenew/localhost@ORVEX.TEST --keytab_file=" + keytab_ +
                         " --then=linger --linger_ms=5000");
  });
  renewed = AuthMain("--principal=orvex/localhost@ORVEX.TEST --keytab_file=" + keytab_ +
                     " --then=linger --linger_ms=5000");
  other.join();
  EXPECT_NE(std::string::npos, renewed.find("Successfully renewed Keberos ticket")) << renewed;
  EXPECT_NE(std::string::npos, refused.find("status: OK")) << refused;
  EXPECT_NE(std::string::npos, refused.find("Failed to extend Kerberos ticket. Error: Shell cmd: "
                                            "'kinit -R' exited with an error: "))
      << refused;
  EXPECT_NE(std::string::npos, refused.find(". Failure count: 1")) << refused;
}

TEST_F(KerberosAuthTest, BadKeytabFailsStartUp) {
  std::string bad = dir_.path() + "/missing.keytab";
  std::string out = AuthMain("--principal=orvex/localhost@ORVEX.TEST --keytab_file=" + bad);
  EXPECT_NE(std::string::npos,
            out.find("status: Failed to obtain Kerberos ticket for principal: "
                     "orvex/localhost@ORVEX.TEST. Shell cmd: 'kinit -r 1440m -k -t " + bad +
                     " orvex/localhost@ORVEX.TEST' exited with an error: "))
      << out;
  // A principal the keytab does not hold.
  out = AuthMain("--principal=other/localhost@ORVEX.TEST --keytab_file=" + keytab_);
  EXPECT_NE(std::string::npos,
            out.find("status: Failed to obtain Kerberos ticket for principal: "
                     "other/localhost@ORVEX.TEST."))
      << out;
}

}  // namespace
}  // namespace orvex
