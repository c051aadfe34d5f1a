// Copyright (c) the Orvex developers.
//
// For the tests of servers, clients and caches: the handler of the test
// service, the set-up they share and throw-away TLS certificates.

#ifndef ORVEX_RPC_RPC_TEST_UTIL_H
#define ORVEX_RPC_RPC_TEST_UTIL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <sasl/sasl.h>

#include <thrift/TProcessor.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "common/status.h"
#include "generated/TestService.h"
#include "rpc/authentication.h"
#include "rpc/buffered-transport.h"
#include "util/log-capture.h"
#include "util/metrics.h"

namespace orvex {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

// Creates the thread registry and the authentication providers (none) once
// per process.
void InitRpcTestEnvironment();

// Serves the test service: Echo returns its argument, Sleep sleeps, Fail
// throws, GetConnectionInfo returns the caller's connection
// context, Sum adds. Counts the calls it has begun.
class TestServiceHandler : public test::TestServiceIf {
 public:
  void Echo(std::string& result, const std::string& data) override;
  void Sleep(int32_t ms) override;
  void Fail(const std::string& message) override;
  void GetConnectionInfo(test::TTestConnectionInfo& result) override;
  int64_t Sum(const std::vector<int64_t>& values) override;

  int64_t num_calls() const { return num_calls_; }

 private:
  std::atomic<int64_t> num_calls_{0};
};

std::shared_ptr<apache::thrift::TProcessor> MakeTestProcessor(
    std::shared_ptr<TestServiceHandler> handler);

// TLS files made with the openssl tool in a directory of their own (RSA
// 2048, SHA-256): two independent certificate authorities, and a server
// certificate and key signed by the first with the subject alternative
// names localhost and 127.0.0.1. Made once per process, removed at its end.
struct TestCertificates {
  std::string ca_certificate;
  std::string other_ca_certificate;
  std::string server_certificate;
  std::string server_key;
};
const TestCertificates& GetTestCertificates();

// A raw loopback connection to 'port' that sends 'bytes' and waits until the
// server closes (an answer may come first); with 'half_close' the client
// ends its side once the bytes are sent (a message cut short), otherwise
// keeps it open. A write the server cut off counts as closed. False when
// the server neither closed nor answered within the test's wait.
bool SendAndAwaitClose(int port, const std::string& bytes, bool half_close = false);

// The lines 'log' holds so far that contain 'text', in order.
std::vector<std::string> LinesWith(LogCapture* log, const std::string& text);

// The value of the 64-bit counter 'key' of 'metrics'; fatal when absent.
int64_t MetricValue(Metrics* metrics, const std::string& key);

// A stand-in for a SASL provider: before any call the client sends one byte
// and the server answers it. The server refuses the byte 'r'.
class HandshakeProvider : public AuthProvider {
 public:
  Status Start() override { return Status::OK; }

  // Asked twice per connection (for its input and its output transport),
  // like a SASL factory it negotiates once and hands out one transport.
  class ServerFactory : public TTransportFactory {
   public:
    std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override {
      if (trans == last_raw_) return last_;
      uint8_t byte;
      trans->readAll(&byte, 1);
      if (byte == 'r') throw TTransportException("refused");
      trans->write(&byte, 1);
      trans->flush();
      last_raw_ = trans;
      last_ = std::make_shared<BufferedTransport>(trans);
      return last_;
    }

   private:
    std::shared_ptr<TTransport> last_raw_;
    std::shared_ptr<TTransport> last_;
  };

  class ClientTransport : public apache::thrift::transport::TVirtualTransport<ClientTransport> {
   public:
    ClientTransport(std::shared_ptr<TTransport> inner, uint8_t byte) : inner_(inner), byte_(byte) {}
    bool isOpen() const override { return inner_->isOpen(); }
    void open() override {
      inner_->open();
      inner_->write(&byte_, 1);
      inner_->flush();
      uint8_t reply;
      inner_->readAll(&reply, 1);
    }
    void close() override { inner_->close(); }
    void flush() override { inner_->flush(); }
    uint32_t read(uint8_t* buf, uint32_t len) { return inner_->read(buf, len); }
    void write(const uint8_t* buf, uint32_t len) { inner_->write(buf, len); }
    uint32_t readEnd() override { return inner_->readEnd(); }

   private:
    std::shared_ptr<TTransport> inner_;
    uint8_t byte_;
  };

  Status GetServerTransportFactory(std::shared_ptr<TTransportFactory>* factory) override {
    *factory = std::make_shared<ServerFactory>();
    return Status::OK;
  }
  Status WrapClientTransport(const std::string& hostname, std::shared_ptr<TTransport> raw,
                             const std::string& service_name,
                             std::shared_ptr<TTransport>* wrapped) override {
    *wrapped = std::make_shared<ClientTransport>(raw, byte_);
    return Status::OK;
  }
  bool is_sasl() override { return false; }

  // The byte this provider's clients send.
  uint8_t byte_ = 'k';
};

// SASL PLAIN with a password check of the tests' own, in place of Kerberos
// or LDAP: the same transports without a KDC or a directory. Accepted: the
// user kSaslTestUser with kSaslTestPassword.
extern const char kSaslTestUser[];
extern const char kSaslTestPassword[];

// Initialises both sides of the SASL library, once per process.
void InitPlainSasl(const std::string& appname);

// Callbacks of a PLAIN server that checks the password itself.
std::vector<sasl_callback_t> PlainServerCallbacks();

// Callbacks of a PLAIN client sending kSaslTestUser and 'secret' (null: the
// right password). The SASL library keeps the pointer; the list lives in
// the calling thread and holds the same entries until its next call.
sasl_callback_t* PlainClientCallbacks(sasl_secret_t* secret = nullptr);

// Serves and makes PLAIN SASL connections with the callbacks above. Calls
// InitPlainSasl.
class PlainSaslProvider : public AuthProvider {
 public:
  PlainSaslProvider();
  Status Start() override { return Status::OK; }
  Status GetServerTransportFactory(std::shared_ptr<TTransportFactory>* factory) override;
  Status WrapClientTransport(const std::string& hostname, std::shared_ptr<TTransport> raw,
                             const std::string& service_name,
                             std::shared_ptr<TTransport>* wrapped) override;
  bool is_sasl() override { return true; }

 private:
  std::vector<sasl_callback_t> client_callbacks_;
};

// Binary-protocol bytes by hand: big-endian integers, and the versioned
// head of a call of 'method' with sequence number 1.
std::string Be32(uint32_t v);
std::string Be16(uint16_t v);
std::string CallHead(const std::string& method);
// A field's head: its type byte and its id.
std::string FieldHead(uint8_t type, int16_t id);

// A port on which a socket of this process listens (on every address) until
// the returned descriptor is closed.
int ListenOnFreePort(int* port);

}  // namespace orvex

#endif
