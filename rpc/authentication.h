// Copyright (c) the Orvex developers.
//
// Authentication of the process's Thrift connections: SASL with Kerberos
// (GSSAPI) or LDAP (PLAIN, each password checked by an LDAP bind), or none.
// A process has a client-facing provider, for the servers end users reach,
// and a server-facing one, for all traffic between daemons.

#ifndef ORVEX_RPC_AUTHENTICATION_H
#define ORVEX_RPC_AUTHENTICATION_H

#include <sasl/sasl.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace apache {
namespace thrift {
namespace transport {
class TTransport;
class TTransportFactory;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

namespace orvex {

class Thread;
template <typename T>
class Promise;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // Prepares the provider; called once by AuthManager::Init.
  virtual Status Start() = 0;

  // The transport factory of a server's accepted connections.
  virtual Status GetServerTransportFactory(
      std::shared_ptr<apache::thrift::transport::TTransportFactory>* factory) = 0;

  // The transport a client puts its protocol on, over 'raw_transport' to
  // 'hostname'. An empty 'service_name' means the provider's own. The
  // client opens the result, which negotiates when it is a SASL transport.
  virtual Status WrapClientTransport(
      const std::string& hostname,
      std::shared_ptr<apache::thrift::transport::TTransport> raw_transport,
      const std::string& service_name,
      std::shared_ptr<apache::thrift::transport::TTransport>* wrapped_transport) = 0;

  // Whether the transports are SASL transports (which know the user name).
  virtual bool is_sasl() = 0;
};

// Plain buffered transports.
class NoAuthProvider : public AuthProvider {
 public:
  Status Start() override { return Status::OK; }
  Status GetServerTransportFactory(
      std::shared_ptr<apache::thrift::transport::TTransportFactory>* factory) override;
  Status WrapClientTransport(
      const std::string& hostname,
      std::shared_ptr<apache::thrift::transport::TTransport> raw_transport,
      const std::string& service_name,
      std::shared_ptr<apache::thrift::transport::TTransport>* wrapped_transport) override;
  bool is_sasl() override { return false; }
};

// SASL GSSAPI. With 'needs_kinit' the provider keeps a ticket for its
// principal through a "kinit-<principal>" thread.
class KerberosAuthProvider : public AuthProvider {
 public:
  KerberosAuthProvider(const std::string& principal, const std::string& keytab_path,
                       bool needs_kinit);
  ~KerberosAuthProvider() override;

  Status Start() override;
  Status GetServerTransportFactory(
      std::shared_ptr<apache::thrift::transport::TTransportFactory>* factory) override;
  Status WrapClientTransport(
      const std::string& hostname,
      std::shared_ptr<apache::thrift::transport::TTransport> raw_transport,
      const std::string& service_name,
      std::shared_ptr<apache::thrift::transport::TTransport>* wrapped_transport) override;
  bool is_sasl() override { return true; }

  const std::string& principal() const { return principal_; }
  const std::string& service_name() const { return service_name_; }
  const std::string& hostname() const { return hostname_; }

  // The ticket lifetime asked for, in minutes, and the seconds slept
  // between two ticket cycles for a random draw of 0 to 300 seconds.
  static int TicketLifetimeMinutes(int reinit_interval_minutes);
  static int64_t CycleSleepSeconds(int reinit_interval_minutes, int random_seconds);
  // The program and arguments that obtain a ticket from the keytab.
  static std::vector<std::string> KinitCommand(int lifetime_minutes,
                                               const std::string& keytab_path,
                                               const std::string& principal);

 private:
  void RunKinit(std::shared_ptr<Promise<Status>> first_kinit);

  std::unique_ptr<Thread> kinit_thread_;
  std::string principal_;
  std::string keytab_path_;
  std::string service_name_;
  std::string hostname_;
  bool needs_kinit_;
};

// SASL PLAIN, each password checked by a simple bind against the LDAP
// server of --ldap_uri. Client-facing only.
class LdapAuthProvider : public AuthProvider {
 public:
  Status Start() override;
  Status GetServerTransportFactory(
      std::shared_ptr<apache::thrift::transport::TTransportFactory>* factory) override;
  Status WrapClientTransport(
      const std::string& hostname,
      std::shared_ptr<apache::thrift::transport::TTransport> raw_transport,
      const std::string& service_name,
      std::shared_ptr<apache::thrift::transport::TTransport>* wrapped_transport) override;
  bool is_sasl() override { return true; }

 private:
  std::vector<sasl_callback_t> ldap_callbacks_;
};

// The process's two providers, fixed once at start-up.
class AuthManager {
 public:
  static AuthManager* GetInstance() { return auth_manager_; }

  // Chooses, creates and starts both providers from the flags.
  Status Init();

  AuthProvider* GetClientFacingAuthProvider();
  AuthProvider* GetServerFacingAuthProvider();

 private:
  static AuthManager* auth_manager_;

  std::unique_ptr<AuthProvider> client_auth_provider_;
  std::unique_ptr<AuthProvider> server_auth_provider_;
};

// Initialises the SASL libraries with 'appname' as the application name,
// then the process's authentication manager. Called once, by the start-up.
Status InitAuth(const std::string& appname);

// The SASL library's callbacks (exposed for tests).
int SaslLogMessage(void* context, int level, const char* message);
int SaslGetOption(void* context, const char* plugin_name, const char* option,
                  const char** result, unsigned* len);
int SaslProxyPolicy(sasl_conn_t* conn, void* context, const char* requested_user,
                    unsigned rlen, const char* auth_identity, unsigned alen,
                    const char* def_realm, unsigned urlen, struct propctx* propctx);
int SaslLdapCheckPass(sasl_conn_t* conn, void* context, const char* user, const char* pass,
                      unsigned passlen, struct propctx* propctx);

// The LDAP bind name for 'user' under the flags; the user name is escaped
// wherever it goes into a DN.
std::string LdapBindName(const std::string& user);
// 'value' escaped as an attribute value of a DN.
std::string EscapeDnValue(const std::string& value);

// Runs 'argv' (no shell), reading back at most 1024 bytes of its standard
// output and error. Results and messages as for a shell command.
bool RunProcess(const std::vector<std::string>& argv, std::string* msg);

}  // namespace orvex

#endif
