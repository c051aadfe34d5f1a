// Copyright (c) the Orvex developers.

#include "rpc/rpc-test-util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <glog/logging.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/authentication.h"
#include "rpc/sasl-transport.h"
#include "rpc/sasl.h"
#include "rpc/thrift-server.h"
#include "util/os-util.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"
#include "util/time.h"

namespace orvex {

// The four bytes of 'v' in network order whatever the host's own order, for messages put together
// by hand: Be32(1) gives 00 00 00 01.
std::string Be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

std::string Be16(uint16_t v) {
  uint16_t n = htons(v);
  return std::string(reinterpret_cast<const char*>(&n), 2);
}

// A binary protocol field header, the type byte followed by the id in two bytes: FieldHead(10, 1)
// gives 0A 00 01. The value has to follow it.
std::string FieldHead(uint8_t type, int16_t id) {
  return std::string(1, static_cast<char>(type)) + Be16(static_cast<uint16_t>(id));
}

// The strict binary protocol's start of a call: version and message type in one word, the
// length-prefixed name, then sequence id 1. For "Sum" that is 4 + 4 + 3 + 4 = 15 bytes. The
// argument fields and their stop byte are left to the caller.
std::string CallHead(const std::string& method) {
  return Be32(0x80010001) + Be32(static_cast<uint32_t>(method.size())) + method + Be32(1);
}

void InitRpcTestEnvironment() {
  InitThreadingOnce();
  static std::once_flag once;
  // Once per process however many tests ask for it; a failed Init() aborts rather than letting
  // tests run half set up.
  std::call_once(once, [] { CHECK(AuthManager::GetInstance()->Init().ok()); });
}

int64_t TestServiceHandler::Sum(const std::vector<int64_t>& values) {
  ++num_calls_;
  int64_t sum = 0;
  for (int64_t v : values) sum += v;
  return sum;
}

void TestServiceHandler::Echo(std::string& result, const std::string& data) {
  ++num_calls_;
  result = data;
}

void TestServiceHandler::Sleep(int32_t ms) {
  ++num_calls_;
  SleepForMs(ms);
}

void TestServiceHandler::Fail(const std::string& message) {
  // Counted before the throw, so a failed call shows in num_calls_ too.
  ++num_calls_;
  throw std::runtime_error(message);
}

void TestServiceHandler::GetConnectionInfo(test::TTestConnectionInfo& result) {
  ++num_calls_;
  ThriftServer::ConnectionContext* context = ThriftServer::GetThreadConnectionContext();
  // Holds only while a server is running this call for a connection; calling the handler directly
  // from a thread without a context aborts.
  CHECK(context != nullptr);
  result.__set_connection_id(context->connection_id);
  result.__set_username(context->username);
  result.__set_network_address(context->network_address);
  result.__set_server_name(context->server_name);
}

std::shared_ptr<apache::thrift::TProcessor> MakeTestProcessor(
    std::shared_ptr<TestServiceHandler> handler) {
  return std::make_shared<test::TestServiceProcessor>(handler);
}

namespace {

// Runs in 'dir', so the file names in 'args' can be relative. 'args' reaches the shell as it is,
// and callers quote what needs it. Joining stderr to stdout puts openssl's own message into the
// CHECK failure.
void RunOpenssl(const std::string& dir, const std::string& args) {
  std::string output;
  std::string cmd = "cd '" + dir + "' && openssl " + args + " 2>&1";
  CHECK(RunShellProcess(cmd, &output)) << cmd << ": " << output;
}

// Leaves a self-signed <name>.pem and its <name>.key in 'dir'. The two extensions mark the
// certificate as one that may sign others.
void MakeAuthority(const std::string& dir, const std::string& name) {
  RunOpenssl(dir, "req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout " + name +
      ".key -out " + name + ".pem -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
}

}  // namespace

const TestCertificates& GetTestCertificates() {
  // Both statics are set up on the first call and reused afterwards. The directory comes first
  // because the second initializer writes into it.
  static ScopedTempDir* dir = ScopedTempDir::UntilExit();
  static TestCertificates* certificates = [] {
    const std::string& path = dir->path();
    MakeAuthority(path, "ca");
    MakeAuthority(path, "other-ca");
    // Names both the host and the address, so a client that checks the server's name can connect
    // by either.
    dir->WriteFile("server.ext",
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "basicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n");
    RunOpenssl(path, "req -newkey rsa:2048 -sha256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost");
    // Signed by "ca" alone: a client that trusts only "other-ca" has to refuse this server.
    RunOpenssl(path, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-days 2 -sha256 -extfile server.ext -out server.pem");
    TestCertificates* result = new TestCertificates();
    result->ca_certificate = path + "/ca.pem";
    result->other_ca_certificate = path + "/other-ca.pem";
    result->server_certificate = path + "/server.pem";
    result->server_key = path + "/server.key";
    return result;
  }();
  return *certificates;
}

// Keeps log order and returns a line once even if it holds 'text' several times; an empty 'text'
// matches every line.
std::vector<std::string> LinesWith(LogCapture* log, const std::string& text) {
  std::vector<std::string> result;
  for (const std::string& line : log->lines()) {
    if (line.find(text) != std::string::npos) result.push_back(line);
  }
  return result;
}

int64_t MetricValue(Metrics* metrics, const std::string& key) {
  // The cast also yields null for a metric of another type, so the CHECK stops with the key
  // instead of misreading a value.
  auto* metric = dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(metrics->FindMetric(key));
  CHECK(metric != nullptr) << key;
  return metric->value();
}

// Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back. The
// caller owns the returned descriptor and must close it. Nothing is accepted here: clients can
// connect, but wait in the backlog until the caller accepts.
int ListenOnFreePort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  CHECK_GE(fd, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  CHECK_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  CHECK_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  CHECK_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  *port = ntohs(addr.sin_port);
  return fd;
}

const char kSaslTestUser[] = "alice";
const char kSaslTestPassword[] = "s3cret";

namespace {

int CheckPlainPassword(sasl_conn_t*, void*, const char* user, const char* pass, unsigned len,
                       struct propctx*) {
  // The password is compared by its given length, not up to a terminator.
  return std::string(user) == kSaslTestUser && std::string(pass, len) == kSaslTestPassword
      ? SASL_OK
      : SASL_FAIL;
}

int GetPlainUser(void*, int, const char** result, unsigned* len) {
  *result = kSaslTestUser;
  if (len != nullptr) *len = strlen(kSaslTestUser);
  return SASL_OK;
}

// 'context': the secret to send; null for the right one.
int GetPlainSecret(sasl_conn_t*, void* context, int, sasl_secret_t** psecret) {
  static sasl_secret_t* secret = [] {
    size_t len = strlen(kSaslTestPassword);
    // sasl_secret_t already ends in one byte of data, which leaves room for the terminator copied
    // below; 'len' itself excludes it. Built once and shared by all callers, so it is never freed.
    auto* s = static_cast<sasl_secret_t*>(malloc(sizeof(sasl_secret_t) + len));
    s->len = len;
    memcpy(s->data, kSaslTestPassword, len + 1);
    return s;
  }();
  *psecret = context == nullptr ? secret : static_cast<sasl_secret_t*>(context);
  return SASL_OK;
}

std::vector<sasl_callback_t> PlainClientCallbackList(sasl_secret_t* secret) {
  // 'secret' travels as the password entry's context and comes back to GetPlainSecret as its
  // 'context'. Only the pointer is stored, so the secret must outlive the list.
  return {{SASL_CB_USER, sasl::AsCallback(GetPlainUser), nullptr},
          {SASL_CB_AUTHNAME, sasl::AsCallback(GetPlainUser), nullptr},
          {SASL_CB_PASS, sasl::AsCallback(GetPlainSecret), secret},
          {SASL_CB_LIST_END, nullptr, nullptr}};
}

}  // namespace

void InitPlainSasl(const std::string& appname) {
  static std::once_flag once;
  // The first caller's 'appname' holds for the whole process; later ones are ignored.
  std::call_once(once, [&appname] {
    sasl::TSaslServer::SaslInit(nullptr, appname);
    sasl::TSaslClient::SaslInit(nullptr);
  });
}

std::vector<sasl_callback_t> PlainServerCallbacks() {
  return {{SASL_CB_SERVER_USERDB_CHECKPASS, sasl::AsCallback(CheckPlainPassword), nullptr},
          {SASL_CB_LIST_END, nullptr, nullptr}};
}

sasl_callback_t* PlainClientCallbacks(sasl_secret_t* secret) {
  // The returned pointer stays good until the same thread calls again or ends, since the next call
  // replaces the list.
  static thread_local std::vector<sasl_callback_t> callbacks;
  callbacks = PlainClientCallbackList(secret);
  return callbacks.data();
}

// The null secret makes clients of this provider send the right password.
PlainSaslProvider::PlainSaslProvider() : client_callbacks_(PlainClientCallbackList(nullptr)) {
  InitPlainSasl("orvex-test");
}

Status PlainSaslProvider::GetServerTransportFactory(
    std::shared_ptr<TTransportFactory>* factory) {
  factory->reset(new apache::thrift::transport::TSaslServerTransport::Factory(
      "PLAIN", "orvex", "", 0, {}, PlainServerCallbacks()));
  return Status::OK;
}

Status PlainSaslProvider::WrapClientTransport(const std::string& hostname,
                                              std::shared_ptr<TTransport> raw,
                                              const std::string& service_name,
                                              std::shared_ptr<TTransport>* wrapped) {
  // The service name is fixed to match the one in GetServerTransportFactory(); 'service_name' is
  // not used. The callbacks come from a member, so they last as long as the provider and not just
  // this call.
  auto client = std::make_shared<sasl::TSaslClient>("PLAIN", "", "orvex", hostname,
      std::map<std::string, std::string>(), client_callbacks_.data());
  *wrapped = std::make_shared<apache::thrift::transport::TSaslClientTransport>(client, raw);
  return Status::OK;
}

// Sends 'bytes' and tells whether the server then ends the connection: false means a read timed
// out with it still open. A failed connect is thrown to the caller, as open() is outside both try
// blocks.
bool SendAndAwaitClose(int port, const std::string& bytes, bool half_close) {
  apache::thrift::transport::TSocket socket("127.0.0.1", port);
  socket.setRecvTimeout(static_cast<int>(kTestWaitMs));
  socket.open();
  try {
    socket.write(reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()));
    socket.flush();
  } catch (const TTransportException&) {
    // The server closed while the bytes were still arriving.
    return true;
  }
  // Ends only the sending side: the server sees the end of input, while its reply and close can
  // still be read.
  if (half_close) shutdown(socket.getSocketFD(), SHUT_WR);
  uint8_t buf[4096];
  try {
    // Replies are discarded; a read of 0 bytes is the server's orderly close. The timeout applies
    // to each read, so a server that keeps sending prolongs the wait.
    while (socket.read(buf, sizeof(buf)) > 0) {
    }
  } catch (const TTransportException& e) {
    // A reset connection counts as closed as well.
    return e.getType() != TTransportException::TIMED_OUT;
  }
  return true;
}

}  // namespace orvex
