// Copyright (c) the Orvex developers.
//
// LDAP authentication against the loopback slapd that the test fixture
// started (rpc/test-slapd.sh): a PLAIN client through the client-facing
// provider, one process per case, and the bind names slapd saw.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "rpc/auth-test-util.h"

namespace orvex {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

TEST(LdapAuthTest, Binds) {
  const std::string dir = LDAP_DIR;
  std::string uri = ReadFile(dir + "/uri");
  ASSERT_FALSE(uri.empty())
      << "The test LDAP server is not running: its fixture (slapd-start, rpc/test-slapd.sh) "
         "failed or did not run. Its output says why.";
  uri = uri.substr(0, uri.find('\n'));
  // No user or machine LDAP configuration: only our flags count.
  setenv("LDAPNOINIT", "1", 1);

  const std::string base = "--ldap_baseDN=ou=people,dc=orvex,dc=test";
  const std::string pattern = "--ldap_bind_pattern=uid=#UID,ou=people,dc=orvex,dc=test";
  const std::string tls = "--ldap_tls --ldap_ca_certificate=" + dir + "/ca.pem";
  const std::string wrong_ca = "--ldap_tls --ldap_ca_certificate=" + dir + "/other-ca.pem";
  struct Case {
    std::string flags, user, password;
    bool accepted;
    std::string bind_dn;    // as slapd logs it, for accepted binds
    std::string in_output;  // a line the server side logs
  };
  std::vector<Case> cases = {
      {base, "alice", "alice-pw", true, "uid=alice,ou=people,dc=orvex,dc=test",
       "passwords will travel"},
      {base, "alice", "wrong-pw", false, "", "LDAP bind failed: Invalid credentials"},
      {pattern, "alice", "alice-pw", true, "uid=alice,ou=people,dc=orvex,dc=test", ""},
      {"", "uid=alice,ou=people,dc=orvex,dc=test", "alice-pw", true,
       "uid=alice,ou=people,dc=orvex,dc=test", ""},
      // DN special characters in the user name stay inside its value.
      {base, "a,b+c", "special-pw", true, "uid=a\\2Cb\\2Bc,ou=people,dc=orvex,dc=test", ""},
      {pattern, "a,b+c", "special-pw", true, "uid=a\\2Cb\\2Bc,ou=people,dc=orvex,dc=test", ""},
      {base, "alice,ou=people", "alice-pw", false, "", "LDAP bind failed"},
      {"--ldap_domain=orvex.test", "alice", "alice-pw", false, "", "LDAP bind failed"},
      // An empty password never reaches the server unless allowed; slapd
      // itself refuses unauthenticated binds.
      {base, "empty-user", "", false, "", ""},
      {base + " --ldap_allow_anonymous_binds", "anon-user", "", false, "",
       "--ldap_allow_anonymous_binds is set"},
      {base + " " + tls, "alice", "alice-pw", true, "uid=alice,ou=people,dc=orvex,dc=test",
       "Started TLS connection with LDAP server: " + uri},
      {base + " " + tls, "a,b+c", "wrong-pw", false, "", "Started TLS connection"},
      {base + " " + wrong_ca, "alice", "alice-pw", false, "",
       "Could not start TLS secure connection to LDAP server (" + uri + ")"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags + " user " + c.user);
    // The first connection carries 16 MiB each way, the others a byte.
    std::string size = first ? "16777216" : "1";
    first = false;
    std::string out = RunCommand(
        std::string(AUTH_TEST_MAIN) + " --enable_ldap_auth --ldap_uri=" + uri + " " + c.flags +
        " --then=plain --test_size=" + size + " --test_user=" + Quote(c.user) +
        " --test_password=" + Quote(c.password) + " -v=3");
    ASSERT_NE(std::string::npos, out.find("status: OK")) << out;
    if (c.accepted) {
      EXPECT_NE(std::string::npos,
                out.find("exchange " + size + ": client echoed; server user " + c.user)) << out;
      EXPECT_NE(std::string::npos, ReadFile(dir + "/slapd.log")
                                       .find("BIND dn=\"" + c.bind_dn + "\" mech=SIMPLE"));
    } else {
      EXPECT_NE(std::string::npos, out.find("exchange " + size + ": client error")) << out;
    }
    if (!c.in_output.empty()) {
      EXPECT_NE(std::string::npos, out.find(c.in_output)) << out;
    }
    // Never a password in the log, even at the most verbose level.
    if (!c.password.empty()) {
      EXPECT_EQ(std::string::npos, out.find(c.password)) << out;
    }
  }
  std::string log = ReadFile(dir + "/slapd.log");
  EXPECT_EQ(std::string::npos, log.find("uid=empty-user")) << "contacted for an empty password";
  EXPECT_NE(std::string::npos, log.find("uid=anon-user"));
}

}  // namespace
}  // namespace orvex
