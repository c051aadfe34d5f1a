// Copyright (c) the Orvex developers.
//
// A process that initialises authentication from its flags and reports what
// it got; authentication-test runs it once per case, since the SASL library
// initialises once per process. With --then it also authenticates
// connections over a socket pair through the providers it got.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/transport/TSocket.h>

#include "rpc/authentication.h"
#include "rpc/sasl-transport.h"
#include "rpc/thrift-util.h"
#include "util/thread.h"

// Initialises authentication from the flags, prints the status and the chosen providers, then runs
// the one scenario named by --then. The scenarios that move data send a byte pattern through a
// SASL transport and print whether it came back intact, with the peer being a thread of this
// process or a Java child. Results go to standard output and the log to standard error. On a
// transport error each side prints or records the message and closes its end, so that the other
// side stops waiting and can be joined.
DECLARE_string(be_principal);
DECLARE_string(keytab_file);

DEFINE_string(then, "report",
    "'report' (the providers chosen), 'plain' (a PLAIN client with --test_user and "
    "--test_password against the client-facing provider), 'gssapi' (round trips through "
    "the server-facing provider's client and server), 'linger' (stay --linger_ms, while the "
    "ticket thread runs), 'gssapi-java' (the Java peer as GSSAPI client against the "
    "server-facing provider's server, over TCP), 'gssapi-java-server' (the server-facing "
    "provider's client against the Java peer as GSSAPI server)");
DEFINE_int32(linger_ms, 4000, "How long 'linger' stays");
DEFINE_string(test_user, "", "User name of the 'plain' client");
DEFINE_string(test_password, "", "Password of the 'plain' client");
DEFINE_int32(test_size, 1, "Bytes the 'plain' client sends and expects back");

using apache::thrift::transport::TSaslClientTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace orvex {
namespace {

// Tells the concrete provider by trying dynamic_cast on one class after another. A null pointer
// fails every cast and gives "?", as an unknown class does.
std::string Kind(AuthProvider* p) {
  if (dynamic_cast<NoAuthProvider*>(p) != nullptr) return "none";
  if (dynamic_cast<LdapAuthProvider*>(p) != nullptr) return "ldap";
  auto* k = dynamic_cast<KerberosAuthProvider*>(p);
  if (k == nullptr) return "?";
  return "kerberos(" + k->principal() + " service=" + k->service_name() +
      " host=" + k->hostname() + ")";
}

// Answers both the USER and the AUTHNAME callback. The result points into the flag's own string,
// so the flag must not change while SASL uses it; 'len' may be null.
int GetUser(void*, int, const char** result, unsigned* len) {
  *result = FLAGS_test_user.c_str();
  if (len != nullptr) *len = FLAGS_test_user.size();
  return SASL_OK;
}

int GetPassword(sasl_conn_t*, void*, int, sasl_secret_t** secret) {
  // Built once, on the first call, and kept for the life of the process, since SASL receives only
  // a pointer to it.
  static sasl_secret_t* s = [] {
    auto* s = static_cast<sasl_secret_t*>(malloc(sizeof(sasl_secret_t) +
                                                 FLAGS_test_password.size()));
    s->len = FLAGS_test_password.size();
    // Copies the terminating zero too. The struct already holds one byte of data, which makes the
    // room: a password of 6 characters copies 7 bytes.
    memcpy(s->data, FLAGS_test_password.c_str(), s->len + 1);
    return s;
  }();
  *secret = s;
  return SASL_OK;
}


// Connects a client transport made by 'make_client' to a server transport
// from 'factory' over a socket pair, then sends 'size' bytes each way.
// Prints what happened.
void Exchange(const std::shared_ptr<TTransportFactory>& factory,
              const std::function<std::shared_ptr<TTransport>(std::shared_ptr<TTransport>)>&
                  make_client,
              uint32_t size) {
  int fds[2];
  CHECK_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  auto server_socket = std::make_shared<TSocket>(fds[0], ThriftConfiguration());
  auto client_socket = std::make_shared<TSocket>(fds[1], ThriftConfiguration());
  std::shared_ptr<TTransport> server = factory->getTransport(server_socket);
  // A Thrift server asks its factories for an input and an output transport on the same socket,
  // and this second call mirrors that. Its result is dropped, as reading and writing both use the
  // first transport.
  factory->getTransport(server_socket);
  std::string server_result;
  // The server needs its own thread because the SASL negotiation goes back and forth and both
  // sides block on reads.
  std::thread serving([&] {
    try {
      std::string got(size, 0);
      server->readAll(reinterpret_cast<uint8_t*>(&got[0]), size);
      server->write(reinterpret_cast<const uint8_t*>(got.data()), size);
      server->flush();
      auto sasl = std::dynamic_pointer_cast<apache::thrift::transport::TSaslTransport>(server);
      server_result = "user " + sasl->getUsername();
    } catch (const TTransportException& e) {
      server_result = std::string("error ") + e.what();
      server->close();
    }
  });
  std::string client_result;
  try {
    std::shared_ptr<TTransport> client = make_client(client_socket);
    client->open();
    std::string payload(size, 0);
    // Neighbouring bytes differ (5, 18, 31, ...) and the pattern repeats only after 256, so
    // shifted or swapped data shows up in the comparison.
    for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13 + 5);
    client->write(reinterpret_cast<const uint8_t*>(payload.data()), size);
    client->flush();
    std::string echoed(size, 0);
    client->readAll(reinterpret_cast<uint8_t*>(&echoed[0]), size);
    client_result = echoed == payload ? "echoed" : "corrupted";
  } catch (const TTransportException& e) {
    client_result = std::string("error ") + e.what();
    // Ends the server's pending read, without which the join below could wait for ever.
    client_socket->close();
  }
  // The join also makes server_result ready to read, as the serving thread writes it without a
  // lock.
  serving.join();
  std::cout << "exchange " << size << ": client " << client_result << "; server "
            << server_result << std::endl;
}

int Main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  InitThreading();
  Status status = InitAuth(argv[0]);
  std::cout << "status: " << (status.ok() ? "OK" : status.GetErrorMsg()) << std::endl;
  std::cout << "be_principal: " << FLAGS_be_principal << std::endl;
  // This failure stops before the providers are asked for. Other failures still print both
  // providers below and then return 1 as well.
  if (!status.ok() && status.GetErrorMsg().find("mutually exclusive") != std::string::npos) {
    return 1;
  }
  AuthManager* manager = AuthManager::GetInstance();
  std::cout << "server-facing: " << Kind(manager->GetServerFacingAuthProvider()) << std::endl;
  std::cout << "client-facing: " << Kind(manager->GetClientFacingAuthProvider()) << std::endl;
  if (!status.ok()) return 1;
  std::stringstream threads;
  thread_manager->ThreadPathHandler({{"group", "all"}}, &threads);
  size_t pos = threads.str().find("kinit-");
  if (pos != std::string::npos) {
    // Cuts the thread's name out of the rendered page, from "kinit-" up to the next '<', so
    // "kinit-x</td>" would print "kinit-x".
    std::cout << "thread: " << threads.str().substr(pos, threads.str().find('<', pos) - pos)
              << std::endl;
  }

  // The default, "report", matches none of these branches and ends here with exit code 0.
  if (FLAGS_then == "gssapi-java") {
    std::shared_ptr<TTransportFactory> factory;
    CHECK(manager->GetServerFacingAuthProvider()->GetServerTransportFactory(&factory).ok());
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still zero, so the kernel picks a free one; getsockname reads it back for the
    // Java command line. Listening starts before Java does, so its connection cannot come too
    // early.
    CHECK_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    CHECK_EQ(0, listen(listener, 1));
    CHECK_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    const std::vector<uint32_t> sizes = {1, 4096, 16u << 20};
    std::string command = std::string("java -Djava.security.krb5.conf=") +
        getenv("KRB5_CONFIG") + " -cp " + SASL_PEER_CLASSPATH + " SaslPeer gssapi-client " +
        std::to_string(ntohs(addr.sin_port)) + " " + FLAGS_be_principal + " " +
        FLAGS_keytab_file;
    // The peer gets the same sizes in the same order as the loop below: 1, 4096 and 16777216
    // bytes, all over one connection.
    for (uint32_t size : sizes) command += " " + std::to_string(size);
    std::string java_output;
    // Drains Java's output while this thread serves the connection; otherwise a full pipe could
    // block Java in the middle of the exchange.
    std::thread java([&] {
      FILE* f = popen((command + " 2>&1").c_str(), "r");
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) java_output.append(buf, n);
      pclose(f);
    });
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    auto socket = std::make_shared<TSocket>(fd, ThriftConfiguration());
    std::shared_ptr<TTransport> server = factory->getTransport(socket);
    factory->getTransport(socket);
    try {
      for (uint32_t size : sizes) {
        std::string got(size, 0);
        server->readAll(reinterpret_cast<uint8_t*>(&got[0]), size);
        server->write(reinterpret_cast<const uint8_t*>(got.data()), size);
        server->flush();
      }
      auto sasl = std::dynamic_pointer_cast<apache::thrift::transport::TSaslTransport>(server);
      std::cout << "server user " << sasl->getUsername() << std::endl;
    } catch (const TTransportException& e) {
      std::cout << "server error " << e.what() << std::endl;
      server->close();
    }
    java.join();
    std::cout << "java: " << java_output << std::endl;
  } else if (FLAGS_then == "gssapi-java-server") {
    const std::vector<uint32_t> sizes = {1, 4096, 16u << 20};
    std::string command = std::string("java -Djava.security.krb5.conf=") +
        getenv("KRB5_CONFIG") + " -cp " + SASL_PEER_CLASSPATH + " SaslPeer gssapi-server " +
        FLAGS_be_principal + " " + FLAGS_keytab_file;
    for (uint32_t size : sizes) command += " " + std::to_string(size);
    // Read on this thread, since the first line must give the port before anything can connect.
    // Standard error is merged in, so that line may instead be an error text, which is printed.
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    char line[4096] = {};
    int port = 0;
    if (fgets(line, sizeof(line), f) == nullptr || sscanf(line, "port %d", &port) != 1) {
      std::cout << "java did not start: " << line << std::endl;
      return 1;
    }
    auto socket = std::make_shared<TSocket>("127.0.0.1", port, ThriftConfiguration());
    std::shared_ptr<TTransport> client;
    CHECK(manager->GetServerFacingAuthProvider()
              ->WrapClientTransport("localhost", socket, "", &client).ok());
    try {
      client->open();
      for (uint32_t size : sizes) {
        std::string payload(size, 0);
        for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
        client->write(reinterpret_cast<const uint8_t*>(payload.data()), size);
        client->flush();
        std::string echoed(size, 0);
        client->readAll(reinterpret_cast<uint8_t*>(&echoed[0]), size);
        std::cout << "exchange " << size << ": " << (echoed == payload ? "echoed" : "corrupted")
                  << std::endl;
      }
    } catch (const TTransportException& e) {
      std::cout << "client error " << e.what() << std::endl;
      // Lets the Java side see the connection end; the loop below reads until Java closes its
      // output.
      socket->close();
    }
    std::string rest;
    size_t n;
    while ((n = fread(line, 1, sizeof(line), f)) > 0) rest.append(line, n);
    pclose(f);
    std::cout << "java: " << rest << std::endl;
  } else if (FLAGS_then == "linger") {
    std::this_thread::sleep_for(std::chrono::milliseconds(FLAGS_linger_ms));
  } else if (FLAGS_then == "plain") {
    std::shared_ptr<TTransportFactory> factory;
    CHECK(manager->GetClientFacingAuthProvider()->GetServerTransportFactory(&factory).ok());
    // Static because the SASL library keeps the pointer to the list rather than a copy. It also
    // lets the lambda below use the list without capturing it.
    static sasl_callback_t callbacks[] = {
        {SASL_CB_USER, sasl::AsCallback(GetUser), nullptr},
        {SASL_CB_AUTHNAME, sasl::AsCallback(GetUser), nullptr},
        {SASL_CB_PASS, sasl::AsCallback(GetPassword), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    Exchange(factory, [](std::shared_ptr<TTransport> socket) {
      auto client = std::make_shared<sasl::TSaslClient>(
          "PLAIN", "", "", "localhost", std::map<std::string, std::string>(), callbacks);
      return std::make_shared<TSaslClientTransport>(client, socket);
    }, FLAGS_test_size);
  } else if (FLAGS_then == "gssapi") {
    AuthProvider* provider = manager->GetServerFacingAuthProvider();
    std::shared_ptr<TTransportFactory> factory;
    CHECK(provider->GetServerTransportFactory(&factory).ok());
    // Makes a new connection for each size, so every round negotiates afresh; the largest is
    // 16777216 bytes.
    for (uint32_t size : {1u, 4096u, 1u << 20, 16u << 20}) {
      Exchange(factory, [provider](std::shared_ptr<TTransport> socket) {
        std::shared_ptr<TTransport> wrapped;
        CHECK(provider->WrapClientTransport("localhost", socket, "", &wrapped).ok());
        return wrapped;
      }, size);
    }
  }
  return 0;
}

}  // namespace
}  // namespace orvex

// The Kerberos libraries keep what they cache per process (credentials, the
// mechanism table) until exit.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its unmangled name, hence extern "C" outside the
  // namespace. Each line is a pattern matched against the stack of a leak, here by library name.
  return "leak:libgssapi_krb5.so\nleak:libkrb5.so\nleak:libk5crypto.so\n";
}

int main(int argc, char** argv) { return orvex::Main(argc, argv); }
