// Copyright (c) the Orvex developers.

#include "rpc/authentication.h"

#include <errno.h>
#include <fcntl.h>
#include <ldap.h>
#include <poll.h>
#include <sasl/saslplug.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

#include "gutil/strings/substitute.h"
#include "rpc/buffered-transport.h"
#include "rpc/sasl-transport.h"
#include "rpc/thrift-util.h"
#include "util/error-util.h"
#include "util/network-util.h"
#include "util/promise.h"
#include "util/thread.h"
#include "util/time.h"

using apache::thrift::transport::TSaslClientTransport;
using apache::thrift::transport::TSaslServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;
using strings::Substitute;

// Chooses from the flags how connections are authenticated and supplies the matching Thrift
// transports. InitAuth fills the common SASL callback list, initialises both sides of the SASL
// library and calls AuthManager::Init, which picks LDAP, Kerberos or nothing for the client-facing
// side and Kerberos or nothing for the server-facing side. Starting the server-facing Kerberos
// provider blocks until a first kinit has succeeded or failed; its thread then keeps the ticket
// fresh. Later the providers hand out server factories and wrap client transports, while the
// library calls back into the functions here for options, plugin paths, logging, authorisation and
// LDAP password checks. InitAuth has to succeed before any of that is used.
extern char** environ;

DECLARE_string(principal);
DECLARE_string(be_principal);
DECLARE_string(keytab_file);

// Feeds both TicketLifetimeMinutes and CycleSleepSeconds: the default of 60 asks for 1440 minutes
// and sleeps between 3300 and 3600 seconds per cycle.
DEFINE_int32(kerberos_reinit_interval, 60,
    "Interval, in minutes, between kerberos ticket renewals. Each renewal will request a "
    "ticket with a lifetime that is at least 2x the renewal interval.");
DEFINE_string(sasl_path,
    "/usr/lib/sasl2:/usr/lib64/sasl2:/usr/local/lib/sasl2:/usr/lib/x86_64-linux-gnu/sasl2",
    "Colon separated list of paths to look for SASL security library plugins.");
DEFINE_bool(enable_ldap_auth, false,
    "If true, use LDAP authentication for client connections");
DEFINE_string(ldap_uri, "", "The URI of the LDAP server to authenticate users against");
DEFINE_bool(ldap_tls, false,
    "If true, use the secure TLS protocol to connect to the LDAP server");
// Applied by LdapAuthProvider::Start to the LDAP library's global options, not to a single
// connection.
DEFINE_string(ldap_ca_certificate, "",
    "The full path to the certificate file used to authenticate the LDAP server's "
    "certificate for SSL / TLS connections.");
DEFINE_bool(ldap_allow_anonymous_binds, false,
    "(Advanced) If true, LDAP authentication with a blank password (an 'anonymous bind') "
    "is allowed by Orvex.");
// When set, the LDAP server factory uses the common callbacks, so neither SaslLdapCheckPass nor
// the built-in auxprop plugin is selected from here.
DEFINE_bool(ldap_manual_config, false,
    "(Advanced) If true, use a custom SASL config file to configure access to an LDAP "
    "server.");
// At most one of this flag, --ldap_baseDN and --ldap_bind_pattern may be set when LDAP is enabled;
// AuthManager::Init refuses any pair. With none of them the user name itself is the bind name.
DEFINE_string(ldap_domain, "",
    "If set, Orvex will try to bind to LDAP with a name of the form "
    "<userid>@<ldap_domain>");
DEFINE_string(ldap_baseDN, "",
    "If set, Orvex will try to bind to LDAP with a name of the form "
    "uid=<userid>,<ldap_baseDN>");
DEFINE_string(ldap_bind_pattern, "",
    "If set, Orvex will try to bind to LDAP with a name of <ldap_bind_pattern>, but where "
    "the string #UID is replaced by the user ID. Use to control the bind name precisely; do "
    "not set --ldap_domain or --ldap_baseDN with this option");

namespace orvex {

namespace {

// Start replaces the first occurrence in a principal with this machine's host name.
const char HOSTNAME_PATTERN[] = "_HOST";
const char KERBEROS_MECHANISM[] = "GSSAPI";
const char PLAIN_MECHANISM[] = "PLAIN";
// Serves both as the registered plugin name and as the answer to the auxprop_plugin option; the
// two must agree for the library to find the plugin.
const char ORVEX_AUXPROP_PLUGIN[] = "orvex-auxprop";

// Context of the options callback on LDAP connections.
void* const LDAP_MARKER = reinterpret_cast<void*>(1);

// Bound on each LDAP network operation of one password check, so an LDAP
// server that stops answering cannot hold a serving thread for ever.
const int LDAP_TIMEOUT_SECONDS = 10;

// The process-wide list; the SASL library keeps pointers into it.
std::vector<sasl_callback_t> COMMON_SASL_CALLBACKS;



// Filled in by AuthManager::Init before registration. It has static storage because
// OrvexAuxpropInit gives its address to the library.
sasl_auxprop_plug_t orvex_auxprop_plugin;

// Sets no property and reports success. The password is judged by SaslLdapCheckPass, so there is
// nothing to look up here.
int OrvexAuxpropLookup(void* glob_context, sasl_server_params_t* sparams, unsigned flags,
                       const char* user, unsigned ulen) {
  return SASL_OK;
}

// Runs when the plugin is registered and accepts whatever interface version the library offers as
// its maximum.
int OrvexAuxpropInit(const sasl_utils_t* utils, int max_version, int* out_version,
                     sasl_auxprop_plug_t** plug, const char* plugname) {
  LOG(INFO) << "Initialising Orvex SASL plugin: " << (plugname == nullptr ? "" : plugname);
  *plug = &orvex_auxprop_plugin;
  *out_version = max_version;
  return SASL_OK;
}

// The returned pointer leads into the flag's own string, so --sasl_path must not be reassigned
// once the library may be using it.
int SaslPluginPath(void* context, const char** path) {
  *path = FLAGS_sasl_path.c_str();
  return SASL_OK;
}

}  // namespace

// Maps SASL levels to glog: errors and failures to ERROR, warnings and notes to their own
// severities, and the rest to verbose logging. A level it does not know is dropped but still
// answered with SASL_OK.
int SaslLogMessage(void* context, int level, const char* message) {
  if (message == nullptr) return SASL_BADPARAM;
  // As an unsigned number a negative level becomes very large and ends in the default case.
  switch (static_cast<unsigned>(level)) {
    case SASL_LOG_NONE:
      break;
    case SASL_LOG_ERR:
    case SASL_LOG_FAIL:
      LOG(ERROR) << "SASL message: " << message;
      break;
    case SASL_LOG_WARN:
      LOG(WARNING) << "SASL message: " << message;
      break;
    case SASL_LOG_NOTE:
      LOG(INFO) << "SASL message: " << message;
      break;
    case SASL_LOG_DEBUG:
      VLOG(1) << "SASL message: " << message;
      break;
    case SASL_LOG_TRACE:
    // This SASL level can carry passwords, so it appears only from verbosity 3 upwards.
    case SASL_LOG_PASS:
      VLOG(3) << "SASL message: " << message;
      break;
    default:
      break;
  }
  return SASL_OK;
}

// Answers the library's questions about options. The result points to storage that is not owned by
// the caller: a constant or the keytab flag's string. SASL_FAIL means there is no answer from
// here, and result is then left untouched.
int SaslGetOption(void* context, const char* plugin_name, const char* option,
                  const char** result, unsigned* len) {
  std::string opt(option);
  // Tested before the plugin name, so on LDAP connections the answer is the same whether or not a
  // plugin is asking. The context tells those connections apart, as LdapAuthProvider::Start
  // registers the marker with this callback.
  if (opt == "auxprop_plugin" && context == LDAP_MARKER && !FLAGS_ldap_manual_config) {
    *result = ORVEX_AUXPROP_PLUGIN;
  } else if (plugin_name == nullptr) {
    if (opt == "log_level") {
      // Kept for the life of the process: the library holds on to it.
      static const char* const levels[] = {"3", "5", "6"};
      // Verbosity 0 picks level 3, 1 and 2 pick level 5, and 3 or more picks level 6.
      int index = FLAGS_v >= 3 ? 2 : (FLAGS_v >= 1 ? 1 : 0);
      *result = levels[index];
    } else {
      VLOG(3) << "SaslGetOption: Unknown option: " << opt;
      return SASL_FAIL;
    }
  } else if (std::string(plugin_name) == KERBEROS_MECHANISM) {
    if (opt == "keytab") {
      *result = FLAGS_keytab_file.c_str();
    } else {
      VLOG(3) << "SaslGetOption: Unknown option: " << opt
              << " for plugin_name: " << plugin_name;
      return SASL_FAIL;
    }
  } else {
    VLOG(3) << "SaslGetOption: Unknown plugin: " << plugin_name << " : " << opt;
    return SASL_FAIL;
  }
  // Every path that did not set the result has returned by now, so strlen has a valid string. The
  // caller may pass a null length.
  if (len != nullptr) *len = strlen(*result);
  return SASL_OK;
}

// Decides whether an authenticated identity may act as the requested user: only as itself, or when
// no user was requested. bob asking for bob passes; alice asking for bob gets SASL_NOAUTHZ.
int SaslProxyPolicy(sasl_conn_t* conn, void* context, const char* requested_user,
                    unsigned rlen, const char* auth_identity, unsigned alen,
                    const char* def_realm, unsigned urlen, struct propctx* propctx) {
  // The strings come with explicit lengths, so they are copied by length and need no terminating
  // zero.
  std::string requested(requested_user == nullptr ? "" : std::string(requested_user, rlen));
  std::string identity(auth_identity == nullptr ? "" : std::string(auth_identity, alen));
  std::string realm(def_realm == nullptr ? "" : std::string(def_realm, urlen));
  VLOG(1) << "SASL authorize. User: " << requested << " for: " << identity << " from "
          << realm;
  if (requested.empty() || requested == identity) return SASL_OK;
  return SASL_NOAUTHZ;
}

// Makes a user name usable as a single value inside a distinguished name, so that its characters
// cannot end the value or start another attribute. For example a,uid=admin becomes a\,uid\=admin.
std::string EscapeDnValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not look smaller than 0x20 and
    // get hex-escaped.
    unsigned char c = value[i];
    // A space needs escaping only as the first or last character and a hash only as the first;
    // elsewhere they are ordinary.
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
        c == ';' || c == '=' || (i == 0 && (c == ' ' || c == '#')) ||
        (i + 1 == value.size() && c == ' ');
    if (c < 0x20 || c == 0x7f) {
      // Exactly room for a backslash, two hex digits and the terminating zero.
      char hex[4];
      snprintf(hex, sizeof(hex), "\\%02x", c);
      out += hex;
    } else {
      if (special) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds the name for the LDAP bind from the first of the three flags that is set. Init allows
// only one of them, so the order of the tests decides nothing in a process started through it.
std::string LdapBindName(const std::string& user) {
  if (!FLAGS_ldap_domain.empty()) return Substitute("$0@$1", user, FLAGS_ldap_domain);
  if (!FLAGS_ldap_baseDN.empty()) {
    return Substitute("uid=$0,$1", EscapeDnValue(user), FLAGS_ldap_baseDN);
  }
  if (!FLAGS_ldap_bind_pattern.empty()) {
    std::string escaped = EscapeDnValue(user);
    std::string name;
    const std::string& pattern = FLAGS_ldap_bind_pattern;
    size_t pos = 0;
    // The search runs over the pattern and not over the name being built, so a user name that
    // itself contains #UID is not expanded again. The step of 4 is the length of the placeholder.
    for (size_t found; (found = pattern.find("#UID", pos)) != std::string::npos;
         pos = found + 4) {
      name.append(pattern, pos, found - pos).append(escaped);
    }
    // Appends what follows the last placeholder; for cn=#UID,o=x that is ,o=x.
    return name.append(pattern, pos, std::string::npos);
  }
  return user;
}

// Checks a password by binding to the LDAP server with it: the server's answer to the bind is the
// verdict. Each call opens its own connection and releases it on every path once it exists.
int SaslLdapCheckPass(sasl_conn_t* conn, void* context, const char* user, const char* pass,
                      unsigned passlen, struct propctx* propctx) {
  // LDAP servers may answer a simple bind with an empty password as a successful anonymous one,
  // which would prove nothing about the user. The refusal comes before any connection is made.
  if (passlen == 0 && !FLAGS_ldap_allow_anonymous_binds) return SASL_FAIL;
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, FLAGS_ldap_uri.c_str());
  if (rc != LDAP_SUCCESS) {
    LOG(WARNING) << "Could not initialise connection with LDAP server (" << FLAGS_ldap_uri
                 << "). Error: " << ldap_err2string(rc);
    return SASL_FAIL;
  }
  // StartTLS is an LDAP version 3 operation, so the version is set before it can be requested.
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  struct timeval timeout = {LDAP_TIMEOUT_SECONDS, 0};
  // ldap_initialize does not connect yet, so limits set here already cover the first network
  // operation. One option bounds connecting and the other the wait for replies.
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);

  // Has to come before the bind, which sends the password. A failure ends the check; it does not
  // go on over the plain connection.
  if (FLAGS_ldap_tls) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      LOG(WARNING) << "Could not start TLS secure connection to LDAP server ("
                   << FLAGS_ldap_uri << "). Error: " << ldap_err2string(rc);
      ldap_unbind_ext(ld, nullptr, nullptr);
      return SASL_FAIL;
    }
    LOG(INFO) << "Started TLS connection with LDAP server: " << FLAGS_ldap_uri;
  }

  std::string bind_name = LdapBindName(user);
  VLOG(1) << "Trying simple LDAP bind for: " << bind_name;
  struct berval cred;
  // The structure wants a non-const pointer. The length is passed separately, so the password is
  // not measured by a terminating zero.
  cred.bv_val = const_cast<char*>(pass);
  cred.bv_len = passlen;
  rc = ldap_sasl_bind_s(ld, bind_name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                        nullptr);
  // Releases the handle before the result is examined, so success and failure share one cleanup;
  // rc is a plain number and stays usable.
  ldap_unbind_ext(ld, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    LOG(WARNING) << "LDAP bind failed: " << ldap_err2string(rc);
    return SASL_FAIL;
  }
  VLOG(1) << "LDAP bind successful";
  return SASL_OK;
}

// Runs a program directly, without a shell, and waits for it to end. Returns true only for exit
// status 0, with the first 1024 bytes of output in msg; otherwise msg describes the failure.
// argv[0] is looked up in PATH and argv must not be empty.
bool RunProcess(const std::vector<std::string>& argv, std::string* msg) {
  CHECK(msg != nullptr);
  CHECK(!argv.empty());
  std::string command;
  // This joined form is only for messages; the program receives the separate arguments.
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program, and out of others spawned
  // meanwhile. The copies made by dup2 below do not carry the flag, so the child keeps its output
  // streams.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *msg = Substitute("Failed to execute shell cmd: '$0', error was: $1", command,
                      GetStrErrMsg());
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The spawn call finds the end of the list by this null pointer.
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    // posix_spawnp returns its error instead of setting errno, from which the message is made.
    errno = rc;
    *msg = Substitute("Failed to execute shell cmd: '$0', error was: $1", command,
                      GetStrErrMsg());
    return false;
  }
  // Keep at most 1024 bytes, but drain the rest so the child never blocks.
  std::string output;
  char buf[1024];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Once 1024 bytes are stored this is 0 and further data is discarded. With 1000 bytes held and
    // 100 read, 24 are kept.
    size_t keep = std::min<size_t>(n, 1024 - output.size());
    output.append(buf, keep);
  }
  close(pipe_fds[0]);
  int status;
  // A signal can interrupt the wait, in which case it is repeated; a finished wait also reaps the
  // child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    *msg = output;
    return true;
  }
  std::string error = WIFSIGNALED(status)
      ? std::string("killed by signal ") + std::to_string(WTERMSIG(status))
      : std::string("exit status ") + std::to_string(WEXITSTATUS(status));
  *msg = Substitute("Shell cmd: '$0' exited with an error: '$1'. Output was: '$2'", command,
                    error, output);
  return false;
}

Status NoAuthProvider::GetServerTransportFactory(
    std::shared_ptr<TTransportFactory>* factory) {
  // Takes the process's Thrift configuration (the library's default caps
  // messages lower) and bounds each message, not the connection's total.
  factory->reset(new BufferedTransportFactory());
  return Status::OK;
}

// Hands back the same transport, unwrapped; host and service names play no part.
Status NoAuthProvider::WrapClientTransport(const std::string& hostname,
                                           std::shared_ptr<TTransport> raw_transport,
                                           const std::string& service_name,
                                           std::shared_ptr<TTransport>* wrapped_transport) {
  *wrapped_transport = raw_transport;
  return Status::OK;
}

// needs_kinit decides whether Start obtains a ticket and keeps it renewed. Init passes true for
// the server-facing provider and false for the client-facing one.
KerberosAuthProvider::KerberosAuthProvider(const std::string& principal,
                                           const std::string& keytab_path, bool needs_kinit)
  : principal_(principal), keytab_path_(keytab_path), needs_kinit_(needs_kinit) {}

KerberosAuthProvider::~KerberosAuthProvider() = default;

// Twice the interval, so that a ticket outlasts a missed cycle, but at least a day. The doubling
// takes over above 720 minutes.
int KerberosAuthProvider::TicketLifetimeMinutes(int reinit_interval_minutes) {
  return std::max(1440, 2 * reinit_interval_minutes);
}

// The random part spreads the renewals of many processes over time. The floor of 60 seconds stops
// a short interval from turning the loop into a busy one.
int64_t KerberosAuthProvider::CycleSleepSeconds(int reinit_interval_minutes,
                                                int random_seconds) {
  return std::max<int64_t>(60LL * reinit_interval_minutes - random_seconds, 60);
}

// Each element is one argument, so a keytab path with spaces or shell characters needs no quoting.
std::vector<std::string> KerberosAuthProvider::KinitCommand(int lifetime_minutes,
                                                            const std::string& keytab_path,
                                                            const std::string& principal) {
  return {"kinit", "-r", std::to_string(lifetime_minutes) + "m", "-k", "-t", keytab_path,
          principal};
}

// Prepares the principal and, if asked to, obtains the first ticket. service_name_ and hostname_
// are set here, so it must run before transports are requested.
Status KerberosAuthProvider::Start() {
  // Tells the Kerberos library in this process, and the programs it starts, which keytab to use.
  if (setenv("KRB5_KTNAME", keytab_path_.c_str(), 1) != 0) {
    return Status("Kerberos could not set KRB5_KTNAME: " + GetStrErrMsg());
  }
  // Done before the ticket thread starts, as that thread reads principal_.
  size_t pos = principal_.find(HOSTNAME_PATTERN);
  if (pos != std::string::npos) {
    std::string hostname;
    Status status = GetHostname(&hostname);
    if (!status.ok()) return status;
    principal_.replace(pos, strlen(HOSTNAME_PATTERN), hostname);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at each slash and at sign and skips empty pieces: svc/h1@R gives svc, h1 and R.
  while (start < principal_.size()) {
    size_t end = principal_.find_first_of("/@", start);
    if (end == std::string::npos) end = principal_.size();
    if (end > start) parts.push_back(principal_.substr(start, end - start));
    start = end + 1;
  }
  // The separators are not checked by kind, only the number of parts.
  if (parts.size() != 3) {
    return Status("Kerberos principal should of the form: <service>/<hostname>@<realm> - got: " +
                  principal_);
  }
  service_name_ = parts[0];
  hostname_ = parts[1];

  if (needs_kinit_) {
    // Shared with the ticket thread, which may still be inside Set when
    // Get returns here.
    auto first_kinit = std::make_shared<Promise<Status>>();
    RETURN_IF_ERROR(Thread::Create("authentication", "kinit-" + principal_,
                                   [this, first_kinit]() { RunKinit(first_kinit); },
                                   &kinit_thread_));
    LOG(INFO) << "Waiting for Kerberos ticket for principal: " << principal_;
    // Blocks until RunKinit reports its first attempt, so a bad keytab or principal stops start-up
    // with an error.
    Status status = first_kinit->Get();
    if (!status.ok()) return status;
    LOG(INFO) << "Kerberos ticket granted to " << principal_;
  }
  return Status::OK;
}

// Body of the ticket thread. It reports the first attempt through the promise exactly once:
// failure ends the thread, success starts an endless cycle in which later failures are only
// logged.
void KerberosAuthProvider::RunKinit(std::shared_ptr<Promise<Status>> first_kinit) {
  std::vector<std::string> command = KinitCommand(
      TicketLifetimeMinutes(FLAGS_kerberos_reinit_interval), keytab_path_, principal_);
  std::mt19937 random(std::random_device{}());
  // Both ends are included, so up to five minutes are taken off each sleep.
  std::uniform_int_distribution<int> draw(0, 300);
  bool first_cycle = true;
  int failures = 0;
  while (true) {
    LOG(INFO) << "Registering " << principal_ << ", key_tab file " << keytab_path_;
    std::string output;
    if (!RunProcess(command, &output)) {
      std::string text = Substitute("Failed to obtain Kerberos ticket for principal: $0. $1",
                                    principal_, output);
      if (first_cycle) {
        first_kinit->Set(Status(text));
        return;
      }
      LOG(ERROR) << text;
    } else {
      if (first_cycle) {
        first_kinit->Set(Status::OK);
        first_kinit.reset();
        // Keeps later cycles from setting the promise a second time.
        first_cycle = false;
      }
      failures = 0;
      // Comes after the promise is set, so Start is not held up by this pause or by the renewal.
      SleepForMs(1500);
      std::string renew_output;
      if (RunProcess({"kinit", "-R"}, &renew_output)) {
        LOG(INFO) << "Successfully renewed Keberos ticket";
      } else {
        ++failures;
        LOG(ERROR) << "Failed to extend Kerberos ticket. Error: " << renew_output
                   << ". Failure count: " << failures;
      }
    }
    // Reached after failures too, so a failed kinit is tried again only in the next cycle.
    SleepForMs(1000 * CycleSleepSeconds(FLAGS_kerberos_reinit_interval, draw(random)));
  }
}

// Uses the names parsed by Start and the callbacks filled by InitAuth. A Thrift exception becomes
// a Status, so callers need not catch it.
Status KerberosAuthProvider::GetServerTransportFactory(
    std::shared_ptr<TTransportFactory>* factory) {
  try {
    factory->reset(new TSaslServerTransport::Factory(KERBEROS_MECHANISM, service_name_,
                                                     hostname_, 0,
                                                     std::map<std::string, std::string>(),
                                                     COMMON_SASL_CALLBACKS));
  } catch (const apache::thrift::TException& e) {
    LOG(ERROR) << "Failed to create a Kerberos transport factory: " << e.what();
    return Status(e.what());
  }
  return Status::OK;
}

Status KerberosAuthProvider::WrapClientTransport(
    const std::string& hostname, std::shared_ptr<TTransport> raw_transport,
    const std::string& service_name, std::shared_ptr<TTransport>* wrapped_transport) {
  // An empty service name means the peer runs under the same service name as this process.
  const std::string& service = service_name.empty() ? service_name_ : service_name;
  std::shared_ptr<sasl::TSasl> client;
  try {
    client.reset(new sasl::TSaslClient(KERBEROS_MECHANISM, "", service, hostname,
                                       std::map<std::string, std::string>(),
                                       COMMON_SASL_CALLBACKS.data()));
  } catch (const sasl::SaslClientImplException& e) {
    LOG(ERROR) << "Failed to create a GSSAPI/SASL client: " << e.what();
    return Status(e.what());
  }
  // Assigned only once the SASL client exists, so on failure the caller's pointer is left as it
  // was.
  wrapped_transport->reset(new TSaslClientTransport(client, raw_transport));
  return Status::OK;
}

Status LdapAuthProvider::Start() {
  // Differs from the common list in two entries: the options callback gets the LDAP marker as
  // context, and a password check callback is added.
  ldap_callbacks_ = {
      {SASL_CB_LOG, sasl::AsCallback(SaslLogMessage), nullptr},
      {SASL_CB_GETOPT, sasl::AsCallback(SaslGetOption), LDAP_MARKER},
      {SASL_CB_PROXY_POLICY, sasl::AsCallback(SaslProxyPolicy), nullptr},
      {SASL_CB_GETPATH, sasl::AsCallback(SaslPluginPath), nullptr},
      {SASL_CB_SERVER_USERDB_CHECKPASS, sasl::AsCallback(SaslLdapCheckPass),
       nullptr},
      {SASL_CB_LIST_END, nullptr, nullptr},
  };
  if (!FLAGS_ldap_ca_certificate.empty()) {
    // The null handle selects the library's global settings, so this has to happen before
    // connections are opened.
    int rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE,
                             FLAGS_ldap_ca_certificate.c_str());
    if (rc != LDAP_SUCCESS) {
      return Status(Substitute("Could not set location of LDAP server cert: $0",
                               ldap_err2string(rc)));
    }
  }
  // Only warns; start-up goes on. A URI shorter than eight characters also compares as different.
  if (!FLAGS_ldap_tls && FLAGS_ldap_uri.compare(0, 8, "ldaps://") != 0) {
    LOG(WARNING) << "LDAP authentication is enabled without --ldap_tls and with a URI that "
                 << "is not ldaps:// (" << FLAGS_ldap_uri << "): user passwords will travel "
                 << "to the LDAP server unencrypted";
  }
  if (FLAGS_ldap_allow_anonymous_binds) {
    LOG(WARNING) << "--ldap_allow_anonymous_binds is set: a user with an empty password "
                 << "may be let in by an LDAP server that allows anonymous binds";
  }
  return Status::OK;
}

Status LdapAuthProvider::GetServerTransportFactory(
    std::shared_ptr<TTransportFactory>* factory) {
  factory->reset(new TSaslServerTransport::Factory(
      PLAIN_MECHANISM, "", "", 0, std::map<std::string, std::string>(),
      FLAGS_ldap_manual_config ? COMMON_SASL_CALLBACKS : ldap_callbacks_));
  return Status::OK;
}

// LDAP covers only incoming client connections, so outgoing transports pass through unchanged.
Status LdapAuthProvider::WrapClientTransport(const std::string& hostname,
                                             std::shared_ptr<TTransport> raw_transport,
                                             const std::string& service_name,
                                             std::shared_ptr<TTransport>* wrapped_transport) {
  *wrapped_transport = raw_transport;
  return Status::OK;
}

// Exists from static initialisation on, but has no providers until Init has chosen them.
AuthManager* AuthManager::auth_manager_ = new AuthManager();

// Aborts the process if no provider was chosen yet. The manager keeps ownership of the returned
// pointer.
AuthProvider* AuthManager::GetClientFacingAuthProvider() {
  CHECK(client_auth_provider_ != nullptr);
  return client_auth_provider_.get();
}

AuthProvider* AuthManager::GetServerFacingAuthProvider() {
  CHECK(server_auth_provider_ != nullptr);
  return server_auth_provider_.get();
}

// Chooses both providers and then starts them. The client-facing side prefers LDAP over Kerberos;
// the server-facing side looks only at the principals, so both mechanisms can be active at once.
Status AuthManager::Init() {
  if (FLAGS_enable_ldap_auth) {
    const std::pair<const char*, const std::string*> options[] = {
        {"ldap_domain", &FLAGS_ldap_domain},
        {"ldap_baseDN", &FLAGS_ldap_baseDN},
        {"ldap_bind_pattern", &FLAGS_ldap_bind_pattern}};
    // Tests each pair once, in table order. If all three flags are set, the message names
    // ldap_domain and ldap_baseDN.
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 3; ++j) {
        if (!options[i].second->empty() && !options[j].second->empty()) {
          return Status(
              Substitute("--$0 and --$1 are mutually exclusive and should not be set together",
                         options[i].first, options[j].first));
        }
      }
    }
    client_auth_provider_.reset(new LdapAuthProvider());
    // The structure is completed first, because registration calls OrvexAuxpropInit, which hands
    // it to the library.
    orvex_auxprop_plugin.features = 0;
    orvex_auxprop_plugin.glob_context = nullptr;
    orvex_auxprop_plugin.auxprop_free = nullptr;
    orvex_auxprop_plugin.auxprop_lookup = OrvexAuxpropLookup;
    orvex_auxprop_plugin.name = const_cast<char*>(ORVEX_AUXPROP_PLUGIN);
    orvex_auxprop_plugin.auxprop_store = nullptr;
    int rc = sasl_auxprop_add_plugin(ORVEX_AUXPROP_PLUGIN, &OrvexAuxpropInit);
    if (rc != SASL_OK) return Status(sasl_errstring(rc, nullptr, nullptr));
  } else if (FLAGS_principal.empty()) {
    client_auth_provider_.reset(new NoAuthProvider());
  } else {
    client_auth_provider_.reset(
        new KerberosAuthProvider(FLAGS_principal, FLAGS_keytab_file, false));
  }

  if (!FLAGS_principal.empty() || !FLAGS_be_principal.empty()) {
    // Writes the fallback back into the flag, so later readers of --be_principal see the principal
    // in use.
    if (FLAGS_be_principal.empty()) FLAGS_be_principal = FLAGS_principal;
    server_auth_provider_.reset(
        new KerberosAuthProvider(FLAGS_be_principal, FLAGS_keytab_file, true));
  } else {
    server_auth_provider_.reset(new NoAuthProvider());
  }

  // The server-facing provider may have to wait for a ticket, and if it fails the client-facing
  // one is not started at all.
  Status status = server_auth_provider_->Start();
  if (!status.ok()) return status;
  return client_auth_provider_->Start();
}

// Entry point of authentication, to be called once at start-up. Any failure, from the library or
// from a provider, comes back as a Status.
Status InitAuth(const std::string& appname) {
  // Must be filled before SaslInit receives its address and must not grow afterwards, since that
  // could move the array. The library gets no length and stops at the SASL_CB_LIST_END entry.
  COMMON_SASL_CALLBACKS = {
      {SASL_CB_LOG, sasl::AsCallback(SaslLogMessage), nullptr},
      {SASL_CB_GETOPT, sasl::AsCallback(SaslGetOption), nullptr},
      {SASL_CB_PROXY_POLICY, sasl::AsCallback(SaslProxyPolicy), nullptr},
      {SASL_CB_GETPATH, sasl::AsCallback(SaslPluginPath), nullptr},
      {SASL_CB_LIST_END, nullptr, nullptr},
  };
  try {
    sasl::TSaslServer::SaslInit(COMMON_SASL_CALLBACKS.data(), appname);
    sasl::TSaslClient::SaslInit(COMMON_SASL_CALLBACKS.data());
  } catch (const sasl::SaslException& e) {
    return Status(std::string("Could not initialize Sasl library: ") + e.what());
  }
  // Comes last because registering the LDAP plugin and building SASL transports need an
  // initialised library.
  return AuthManager::GetInstance()->Init();
}

}  // namespace orvex
