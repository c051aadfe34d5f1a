// Copyright (c) the Orvex developers.
//
// Authentication without outside services: callbacks, bind names, the
// ticket command and, one process per case, the providers chosen from the
// flags.

#include "rpc/authentication.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "rpc/auth-test-util.h"
#include "util/scoped-temp-dir.h"

// Checks provider choice, ticket handling and the SASL and LDAP callbacks with no Kerberos or LDAP
// server to talk to. Whatever depends on start-up flags runs in a separate program through
// RunAuthMain, and the test searches the text it printed. AuthManager::Init can rewrite a flag and
// fills one shared manager, so cases run in a single process would affect each other. The helpers
// and callbacks are called directly instead, and those tests assign gflags of the test process,
// which keep their values until something assigns them again.
DECLARE_string(keytab_file);
DECLARE_string(ldap_domain);
DECLARE_string(ldap_baseDN);
DECLARE_string(ldap_bind_pattern);
DECLARE_bool(ldap_manual_config);

namespace orvex {
namespace {

// Runs the test program with 'args' and returns what it wrote.
std::string RunAuthMain(const std::string& args) {
  // The arguments are pasted into a shell command as they stand, so spaces separate flags and a
  // caller must quote a value that holds shell syntax.
  return RunCommand(std::string(AUTH_TEST_MAIN) + " " + args);
}

// Kerberos without a reachable KDC: kinit fails at once, and nothing
// touches the machine's own configuration or credential cache.
class NoKdc {
 public:
  // The settings travel by environment, which child processes inherit, so the object must exist
  // before the first RunAuthMain call and stay alive until the last one.
  NoKdc() {
    std::ofstream conf(dir_.path() + "/krb5.conf");
    // The realm is given a fixed KDC address and both DNS lookups are off, so the Kerberos library
    // has no reason to search the network for ORVEX.TEST.
    conf << "[libdefaults]\n default_realm = ORVEX.TEST\n dns_lookup_kdc = false\n"
         << " dns_lookup_realm = false\n"
         << "[realms]\n ORVEX.TEST = {\n  kdc = 127.0.0.1:1\n }\n";
    // The last argument of 1 overwrites a value already set in the environment of whoever runs the
    // tests.
    setenv("KRB5_CONFIG", (dir_.path() + "/krb5.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_.path() + "/cc").c_str(), 1);
  }

 private:
  ScopedTempDir dir_;
};

// Each case starts one process and looks for every expected string anywhere in its output, so
// order is not checked and a string may be just the start of a line.
TEST(AuthenticationFlagsTest, ProviderChoice) {
  NoKdc no_kdc;
  struct Case {
    std::string flags;
    std::vector<std::string> expected;  // lines of the report
  };
  // The principal and a full stop follow this prefix in the message built by RunKinit, which shows
  // which of the two principals was handed to kinit.
  std::string kinit_failed =
      "status: Failed to obtain Kerberos ticket for principal: ";
  std::vector<Case> cases = {
      {"", {"status: OK", "server-facing: none", "client-facing: none"}},
      {"--principal=svc/h1@ORVEX.TEST",
       {kinit_failed + "svc/h1@ORVEX.TEST. ", "be_principal: svc/h1@ORVEX.TEST",
        "server-facing: kerberos(svc/h1@ORVEX.TEST service=svc host=h1)",
        "client-facing: kerberos(svc/h1@ORVEX.TEST service= host=)"}},
      {"--principal=svc/h1@ORVEX.TEST --be_principal=be/h2@ORVEX.TEST",
       {kinit_failed + "be/h2@ORVEX.TEST. ", "be_principal: be/h2@ORVEX.TEST",
        "server-facing: kerberos(be/h2@ORVEX.TEST service=be host=h2)"}},
      {"--be_principal=be/h2@ORVEX.TEST",
       {kinit_failed + "be/h2@ORVEX.TEST. ", "client-facing: none"}},
      {"--enable_ldap_auth --ldap_uri=ldap://127.0.0.1:1",
       {"status: OK", "server-facing: none", "client-facing: ldap"}},
      {"--enable_ldap_auth --principal=svc/h1@ORVEX.TEST",
       {kinit_failed, "server-facing: kerberos(svc/h1@ORVEX.TEST", "client-facing: ldap"}},
      {"--enable_ldap_auth --be_principal=be/h2@ORVEX.TEST",
       {"server-facing: kerberos(be/h2@ORVEX.TEST", "client-facing: ldap"}},
      // Mutually exclusive LDAP flags, tested in a fixed order of pairs.
      {"--enable_ldap_auth --ldap_domain=d --ldap_baseDN=b",
       {"status: --ldap_domain and --ldap_baseDN are mutually exclusive and should not be "
        "set together"}},
      {"--enable_ldap_auth --ldap_domain=d --ldap_bind_pattern=p",
       {"status: --ldap_domain and --ldap_bind_pattern are mutually exclusive"}},
      {"--enable_ldap_auth --ldap_baseDN=b --ldap_bind_pattern=p",
       {"status: --ldap_baseDN and --ldap_bind_pattern are mutually exclusive"}},
      {"--enable_ldap_auth --ldap_domain=d --ldap_baseDN=b --ldap_bind_pattern=p",
       {"status: --ldap_domain and --ldap_baseDN are mutually exclusive"}},
      // Without LDAP the LDAP flags are not looked at.
      {"--ldap_domain=d --ldap_baseDN=b", {"status: OK"}},
      // Principal parsing.
      {"--principal=svc@ORVEX.TEST",
       {"status: Kerberos principal should of the form: <service>/<hostname>@<realm> - got: "
        "svc@ORVEX.TEST"}},
      {"--principal=svc/h1/x@ORVEX.TEST",
       {"status: Kerberos principal should of the form: <service>/<hostname>@<realm> - got: "
        "svc/h1/x@ORVEX.TEST"}},
      {"--principal=svc//h1@@ORVEX.TEST",
       {kinit_failed + "svc//h1@@ORVEX.TEST. ",
        "server-facing: kerberos(svc//h1@@ORVEX.TEST service=svc host=h1)"}},
  };
  // The expected text of the _HOST case depends on the machine, so it is built at run time and
  // appended to the table.
  char host[256];
  ASSERT_EQ(0, gethostname(host, sizeof(host)));
  std::string h(host);
  // Only the first placeholder is replaced.
  cases.push_back({"--principal=svc/_HOST@_HOST.TEST",
                   {"server-facing: kerberos(svc/" + h + "@_HOST.TEST service=svc host=" + h +
                    ")"}});
  for (const Case& c : cases) {
    // Adds the flags to any failure message below, since all cases share the same expectation
    // line.
    SCOPED_TRACE(c.flags);
    std::string out = RunAuthMain(c.flags);
    for (const std::string& line : c.expected) {
      EXPECT_NE(std::string::npos, out.find(line)) << "missing: " << line << "\n" << out;
    }
  }
}

// The single quotes are for the shell behind RunAuthMain and keep the semicolon inside one flag
// value. Any later shell would have to come from the program's own handling of the keytab path.
TEST(AuthenticationFlagsTest, KinitFailureMessageAndNoShell) {
  NoKdc no_kdc;
  // A keytab path with shell syntax is passed as it is, never interpreted.
  ScopedTempDir dir;
  std::string marker = dir.path() + "/marker";
  std::string out = RunAuthMain("'--principal=svc/h1@ORVEX.TEST' '--keytab_file=x;touch " +
                                marker + "'");
  EXPECT_NE(std::string::npos,
            out.find("status: Failed to obtain Kerberos ticket for principal: "
                     "svc/h1@ORVEX.TEST. Shell cmd: 'kinit -r 1440m -k -t x;touch " + marker +
                     " svc/h1@ORVEX.TEST' exited with an error: 'exit status 1'. Output was: "))
      << out;
  // If the path had been run by a shell, touch would have created the marker; access must
  // therefore fail.
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// The lifetime is twice the interval but at least 1440 minutes, so 60 gives 1440 and 1000 gives
// 2000. The sleep is the interval less the random part but at least 60 seconds: 60 minutes less
// 300 seconds is 3300, while 1 minute less 300 would be negative and becomes 60.
TEST(AuthenticationTest, TicketCycle) {
  EXPECT_EQ(1440, KerberosAuthProvider::TicketLifetimeMinutes(1));
  EXPECT_EQ(1440, KerberosAuthProvider::TicketLifetimeMinutes(60));
  EXPECT_EQ(2000, KerberosAuthProvider::TicketLifetimeMinutes(1000));
  EXPECT_EQ(60, KerberosAuthProvider::CycleSleepSeconds(1, 0));
  EXPECT_EQ(60, KerberosAuthProvider::CycleSleepSeconds(1, 300));
  EXPECT_EQ(3600, KerberosAuthProvider::CycleSleepSeconds(60, 0));
  EXPECT_EQ(3300, KerberosAuthProvider::CycleSleepSeconds(60, 300));
  // The space in the keytab path stays inside one element, because the command is an argument list
  // and is never split again.
  EXPECT_EQ((std::vector<std::string>{"kinit", "-r", "2000m", "-k", "-t", "/k t", "a/b@R"}),
            KerberosAuthProvider::KinitCommand(2000, "/k t", "a/b@R"));
}

TEST(AuthenticationTest, RunProcess) {
  std::string msg;
  // An argument holding a space reaches echo whole, and on success the message is the bare output.
  EXPECT_TRUE(RunProcess({"echo", "a b", "c"}, &msg));
  EXPECT_EQ("a b c\n", msg);
  // Both streams share one pipe, so the text comes back in the order the shell wrote it. The
  // command is shown joined by spaces, without quotes.
  EXPECT_FALSE(RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, &msg));
  EXPECT_EQ("Shell cmd: 'sh -c echo out; echo err >&2; exit 3' exited with an error: "
            "'exit status 3'. Output was: 'out\nerr\n'", msg);
  // Here no child ever runs, so the message carries the spawn error instead of an exit status.
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}, &msg));
  EXPECT_EQ("Failed to execute shell cmd: '/nonexistent/program', error was: "
            "Error(2): No such file or directory", msg);
  // Output is kept up to 1024 bytes; the rest is read and dropped.
  EXPECT_TRUE(RunProcess({"head", "-c", "100000", "/dev/zero"}, &msg));
  EXPECT_EQ(1024u, msg.size());
}

// Exercises the callbacks as plain functions, with the connection pointers null.
TEST(AuthenticationTest, SaslOptionsAndLogLevels) {
  const char* result = nullptr;
  unsigned len = 0;
  // The verbosities cover both sides of each threshold, at 1 and at 3. Building the string from
  // result and len also checks the reported length.
  for (auto [v, level] : std::vector<std::pair<int, std::string>>{
           {0, "3"}, {1, "5"}, {2, "5"}, {3, "6"}, {5, "6"}}) {
    FLAGS_v = v;
    ASSERT_EQ(SASL_OK, SaslGetOption(nullptr, nullptr, "log_level", &result, &len));
    EXPECT_EQ(level, std::string(result, len)) << v;
  }
  FLAGS_v = 0;
  // Must equal LDAP_MARKER in authentication.cc, which is how SaslGetOption recognises an LDAP
  // connection.
  void* ldap = reinterpret_cast<void*>(1);
  EXPECT_EQ(SASL_OK, SaslGetOption(ldap, nullptr, "auxprop_plugin", &result, &len));
  EXPECT_EQ("orvex-auxprop", std::string(result));
  EXPECT_EQ(SASL_FAIL, SaslGetOption(nullptr, nullptr, "auxprop_plugin", &result, &len));
  // With manual configuration the marker no longer matters and the option falls through to the
  // unknown ones.
  FLAGS_ldap_manual_config = true;
  EXPECT_EQ(SASL_FAIL, SaslGetOption(ldap, nullptr, "auxprop_plugin", &result, &len));
  FLAGS_ldap_manual_config = false;
  FLAGS_keytab_file = "/k";
  // A null length pointer is allowed; the value is still returned.
  EXPECT_EQ(SASL_OK, SaslGetOption(nullptr, "GSSAPI", "keytab", &result, nullptr));
  EXPECT_EQ("/k", std::string(result));
  EXPECT_EQ(SASL_FAIL, SaslGetOption(nullptr, "GSSAPI", "other", &result, &len));
  EXPECT_EQ(SASL_FAIL, SaslGetOption(nullptr, "PLAIN", "keytab", &result, &len));

  EXPECT_EQ(SASL_BADPARAM, SaslLogMessage(nullptr, SASL_LOG_ERR, nullptr));
  // Levels -1 and 8 lie outside the SASL range and are accepted without being logged.
  for (int level : {-1, 0, 1, 3, 4, 5, 7, 8}) {
    EXPECT_EQ(SASL_OK, SaslLogMessage(nullptr, level, "m")) << level;
  }

  EXPECT_EQ(SASL_OK, SaslProxyPolicy(nullptr, nullptr, "", 0, "bob", 3, "", 0, nullptr));
  EXPECT_EQ(SASL_OK, SaslProxyPolicy(nullptr, nullptr, "bob", 3, "bob", 3, "", 0, nullptr));
  // The names share a prefix but differ in length, so this fails if only the first three
  // characters are compared.
  EXPECT_EQ(SASL_NOAUTHZ,
            SaslProxyPolicy(nullptr, nullptr, "bob", 3, "bobby", 5, "", 0, nullptr));
  EXPECT_EQ(SASL_NOAUTHZ,
            SaslProxyPolicy(nullptr, nullptr, "alice", 5, "bob", 3, "", 0, nullptr));
}

// The domain form appends to the user name, the base form prefixes uid= and the pattern form
// replaces each #UID. In the escaping cases a space is escaped only at the end and a hash only at
// the start, and a zero byte becomes \00 instead of cutting the name short.
TEST(AuthenticationTest, LdapBindNames) {
  struct Case {
    std::string domain, base, pattern, user, expected;
  };
  std::vector<Case> cases = {
      {"D", "", "", "U", "U@D"},
      {"", "B", "", "U", "uid=U,B"},
      {"", "", "cn=#UID,#UID", "U", "cn=U,U"},
      {"", "", "", "U", "U"},
      // Characters that would change the DN are escaped.
      {"", "ou=p,dc=x", "", "a,uid=admin", "uid=a\\,uid\\=admin,ou=p,dc=x"},
      {"", "B", "", "#x y ", "uid=\\#x y\\ ,B"},
      {"", "", "cn=#UID,o=x", "a+b\"c\\d<e>f;g", "cn=a\\+b\\\"c\\\\d\\<e\\>f\\;g,o=x"},
      {"", "B", "", std::string("a\0b", 3), "uid=a\\00b,B"},
  };
  for (const Case& c : cases) {
    // All three flags are assigned for every case, so a value from the previous row cannot decide
    // the form.
    FLAGS_ldap_domain = c.domain;
    FLAGS_ldap_baseDN = c.base;
    FLAGS_ldap_bind_pattern = c.pattern;
    EXPECT_EQ(c.expected, LdapBindName(c.user));
  }
  FLAGS_ldap_domain = FLAGS_ldap_baseDN = FLAGS_ldap_bind_pattern = "";
}

// The password flag is given with no value. Verbosity 1 matters: the bind attempt is logged at
// that level, and without it the check for its absence would pass even if a bind were tried.
TEST(AuthenticationTest, EmptyPasswordRefusedWithoutServer) {
  // No server listens there: a refusal that contacted it would log a
  // connection failure; this one returns at once.
  std::string out = RunAuthMain(
      "--enable_ldap_auth --ldap_uri=ldap://127.0.0.1:1 --then=plain --test_user=u "
      "--test_password= -v=1");
  EXPECT_NE(std::string::npos, out.find("exchange 1: client error")) << out;
  EXPECT_EQ(std::string::npos, out.find("Trying simple LDAP bind")) << out;
  EXPECT_EQ(std::string::npos, out.find("LDAP bind failed")) << out;
  // This warning comes from LdapAuthProvider::Start, so finding it shows that the LDAP provider
  // was really in use.
  EXPECT_NE(std::string::npos, out.find("passwords will travel")) << out;
}

}  // namespace
}  // namespace orvex
