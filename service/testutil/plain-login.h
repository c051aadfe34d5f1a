// Copyright (c) the Orvex developers.
//
// For tests of the client front-ends: a client's SASL PLAIN login (user and
// password callbacks) and the transport of a client connection with or
// without it.

#ifndef ORVEX_SERVICE_TESTUTIL_PLAIN_LOGIN_H
#define ORVEX_SERVICE_TESTUTIL_PLAIN_LOGIN_H

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <errno.h>
#include <fstream>

#include <gflags/gflags_declare.h>
#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rpc/authentication.h"
#include "rpc/sasl-transport.h"
#include "rpc/sasl.h"
#include "util/test-util.h"

DECLARE_bool(enable_ldap_auth);
DECLARE_string(ldap_uri);
DECLARE_string(ldap_baseDN);
// Defined by each front-end server test that has an LDAP suite.
DECLARE_string(ldap_dir);

namespace orvex {

// SASL PLAIN callbacks reading the user and password of their client.
struct PlainLogin {
  std::string user;
  std::string password;
  std::vector<char> secret;
  sasl_callback_t callbacks[4];

  static int GetUser(void* context, int, const char** result, unsigned* len) {
    const PlainLogin* login = static_cast<const PlainLogin*>(context);
    *result = login->user.c_str();
    if (len != nullptr) *len = static_cast<unsigned>(login->user.size());
    return SASL_OK;
  }
  static int GetPassword(sasl_conn_t*, void* context, int, sasl_secret_t** out) {
    PlainLogin* login = static_cast<PlainLogin*>(context);
    login->secret.assign(sizeof(sasl_secret_t) + login->password.size(), 0);
    sasl_secret_t* s = reinterpret_cast<sasl_secret_t*>(login->secret.data());
    s->len = login->password.size();
    memcpy(s->data, login->password.data(), login->password.size());
    *out = s;
    return SASL_OK;
  }

  // The connection's transport: buffered, and over SASL PLAIN with a login.
  static std::shared_ptr<apache::thrift::transport::TTransport> Wrap(
      std::shared_ptr<apache::thrift::transport::TSocket> socket,
      const std::shared_ptr<PlainLogin>& login) {
    if (login == nullptr) {
      return std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    }
    auto sasl_client = std::make_shared<sasl::TSaslClient>(
        "PLAIN", "", "", "localhost", std::map<std::string, std::string>(), login->callbacks);
    return std::make_shared<apache::thrift::transport::TSaslClientTransport>(sasl_client,
                                                                             socket);
  }

  PlainLogin(const std::string& u, const std::string& p) : user(u), password(p) {
    callbacks[0] = {SASL_CB_USER, sasl::AsCallback(GetUser), this};
    callbacks[1] = {SASL_CB_AUTHNAME, sasl::AsCallback(GetUser), this};
    callbacks[2] = {SASL_CB_PASS, sasl::AsCallback(GetPassword), this};
    callbacks[3] = {SASL_CB_LIST_END, nullptr, nullptr};
  }
};

// The two users of the test LDAP server (rpc/test-slapd.sh).
inline std::shared_ptr<PlainLogin> LdapAlice() {
  return std::make_shared<PlainLogin>("alice", "alice-pw");
}
inline std::shared_ptr<PlainLogin> LdapOther() {
  return std::make_shared<PlainLogin>("a,b+c", "special-pw");
}

// Client authentication of this process against the running test LDAP
// server of 'ldap_dir' (its "uri" file); "" or what went wrong. Once per
// process: the SASL library is set up once.
inline std::string InitLdapClientAuthForTest(const std::string& ldap_dir,
                                             const std::string& program) {
  std::ifstream uri_file(ldap_dir + "/uri");
  std::getline(uri_file, FLAGS_ldap_uri);
  if (FLAGS_ldap_uri.empty()) return "the test LDAP server is not running";
  setenv("LDAPNOINIT", "1", 1);
  FLAGS_enable_ldap_auth = true;
  FLAGS_ldap_baseDN = "ou=people,dc=orvex,dc=test";
  InitThreadingOnce();
  Status status = InitAuth(program);
  return status.ok() ? "" : status.GetErrorMsg();
}

// A front-end server test's suite over connections authenticated by the
// test LDAP server: it runs only in the process given --ldap_dir, in which
// the SASL library is set up for it (once per process), and is skipped in
// the others. Base starts its server in a static StartServer().
template <class Base>
class LdapServerSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    if (FLAGS_ldap_dir.empty()) return;
    ASSERT_EQ("", InitLdapClientAuthForTest(FLAGS_ldap_dir, program_invocation_short_name));
    Base::StartServer();
  }
  void SetUp() override {
    if (FLAGS_ldap_dir.empty()) GTEST_SKIP() << "needs --ldap_dir";
    Base::SetUp();
  }
  void TearDown() override {
    if (!FLAGS_ldap_dir.empty()) Base::TearDown();
  }
  static std::shared_ptr<PlainLogin> Alice() { return LdapAlice(); }
  static std::shared_ptr<PlainLogin> Other() { return LdapOther(); }
};

}  // namespace orvex

#endif
