// Copyright (c) the Orvex developers.
//
// Thin wrappers over the Cyrus SASL library, driven by the SASL transport
// (rpc/sasl-transport.h). One object is one SASL connection.

#ifndef ORVEX_RPC_SASL_H
#define ORVEX_RPC_SASL_H

#include <sasl/sasl.h>
#include <stdint.h>

#include <map>
#include <string>

#include <thrift/transport/TTransportException.h>

namespace sasl {

// A callback for a sasl_callback_t entry, which takes every callback as
// int (*)(); the detour through void (*)() tells the compiler the cast is
// meant.
template <typename F>
int (*AsCallback(F f))() {
  return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(f));
}

class SaslException : public apache::thrift::transport::TTransportException {
 public:
  explicit SaslException(const std::string& message)
    : apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::UNKNOWN, message) {}
};

class SaslClientImplException : public SaslException {
 public:
  explicit SaslClientImplException(const std::string& message) : SaslException(message) {}
};

class SaslServerImplException : public SaslException {
 public:
  explicit SaslServerImplException(const std::string& message) : SaslException(message) {}
};

class TSasl {
 public:
  virtual ~TSasl();

  // Feeds the peer's bytes to the library and returns the bytes to send back
  // (owned by the library, valid until the next call on this object).
  virtual uint8_t* evaluateChallengeOrResponse(const uint8_t* challenge, uint32_t len,
                                               uint32_t* res_len) = 0;
  virtual std::string getMechanismName() { return ""; }
  virtual bool hasInitialResponse() { return false; }

  bool isComplete() const { return complete_; }

  // The connection's SASL user name.
  std::string getUsername();

  // Security-layer encoding; the transport applies no security layer and
  // does not call these.
  uint8_t* unwrap(const uint8_t* incoming, int offset, uint32_t len, uint32_t* out_len);
  uint8_t* wrap(const uint8_t* outgoing, int offset, uint32_t len, uint32_t* out_len);

 protected:
  TSasl() = default;

  bool complete_ = false;
  sasl_conn_t* conn_ = nullptr;
  bool started_ = false;
};

class TSaslClient : public TSasl {
 public:
  TSaslClient(const std::string& mechanisms, const std::string& authorization_id,
              const std::string& protocol, const std::string& server_name,
              const std::map<std::string, std::string>& props,
              sasl_callback_t* callbacks);

  static void SaslInit(sasl_callback_t* callbacks);

  std::string getNegotiatedProperty(const std::string& name) { return ""; }

  uint8_t* evaluateChallengeOrResponse(const uint8_t* challenge, uint32_t len,
                                       uint32_t* res_len) override;
  std::string getMechanismName() override { return chosenMechanism_; }
  bool hasInitialResponse() override { return true; }

 private:
  std::string chosenMechanism_;
  std::string mechanismList_;
};

class TSaslServer : public TSasl {
 public:
  TSaslServer(const std::string& service, const std::string& server_fqdn,
              const std::string& user_realm, unsigned flags, sasl_callback_t* callbacks);

  static void SaslInit(const sasl_callback_t* callbacks, const std::string& appname);

  uint8_t* evaluateChallengeOrResponse(const uint8_t* response, uint32_t len,
                                       uint32_t* res_len) override;
};

}  // namespace sasl

#endif
