// Copyright (c) the Orvex developers.

#include "rpc/sasl.h"

namespace sasl {

// Also runs when a TSaslClient or TSaslServer constructor throws, since this base is already built
// by then, so a connection the library created before the failure is still released.
TSasl::~TSasl() {
  if (conn_ != nullptr) sasl_dispose(&conn_);
}

std::string TSasl::getUsername() {
  const void* name = nullptr;
  int result = sasl_getprop(conn_, SASL_USERNAME, &name);
  if (result != SASL_OK) {
    throw SaslException(std::string("Error getting SASL_USERNAME property: ") +
                        sasl_errstring(result, nullptr, nullptr));
  }
  // The library owns the name, so a copy is returned; a null name gives an empty string.
  return name == nullptr ? std::string() : std::string(static_cast<const char*>(name));
}

// The result points into a buffer of the SASL connection: the caller must not free it and must use
// it before the next decode. The same holds for wrap() and the next encode.
uint8_t* TSasl::unwrap(const uint8_t* incoming, int offset, uint32_t len,
                       uint32_t* out_len) {
  const char* output = nullptr;
  unsigned output_len = 0;
  int result = sasl_decode(conn_, reinterpret_cast<const char*>(incoming) + offset, len,
                           &output, &output_len);
  if (result != SASL_OK) throw SaslException(sasl_errdetail(conn_));
  *out_len = output_len;
  return reinterpret_cast<uint8_t*>(const_cast<char*>(output));
}

uint8_t* TSasl::wrap(const uint8_t* outgoing, int offset, uint32_t len, uint32_t* out_len) {
  const char* output = nullptr;
  unsigned output_len = 0;
  int result = sasl_encode(conn_, reinterpret_cast<const char*>(outgoing) + offset, len,
                           &output, &output_len);
  if (result != SASL_OK) throw SaslException(sasl_errdetail(conn_));
  *out_len = output_len;
  return reinterpret_cast<uint8_t*>(const_cast<char*>(output));
}

TSaslClient::TSaslClient(const std::string& mechanisms, const std::string& authorization_id,
                         const std::string& protocol, const std::string& server_name,
                         const std::map<std::string, std::string>& props,
                         sasl_callback_t* callbacks) {
  if (!props.empty()) throw SaslClientImplException("Properties not yet supported");
  int result = sasl_client_new(protocol.c_str(), server_name.c_str(), nullptr, nullptr,
                               callbacks, 0, &conn_);
  if (result != SASL_OK) {
    // sasl_errdetail() needs a connection; when the library failed before making one, only the
    // text for the result code is available.
    if (conn_ != nullptr) throw SaslClientImplException(sasl_errdetail(conn_));
    throw SaslClientImplException(sasl_errstring(result, nullptr, nullptr));
  }
  mechanismList_ = mechanisms;
  chosenMechanism_ = mechanisms;
}

void TSaslClient::SaslInit(sasl_callback_t* callbacks) {
  int result = sasl_client_init(callbacks);
  if (result != SASL_OK) {
    throw SaslClientImplException(sasl_errstring(result, nullptr, nullptr));
  }
}

// The first call starts the exchange and ignores the challenge, so a client can pass null and 0 to
// get its initial response; later calls step with the challenge. The returned bytes belong to the
// SASL connection and must not be freed.
uint8_t* TSaslClient::evaluateChallengeOrResponse(const uint8_t* challenge, uint32_t len,
                                                  uint32_t* res_len) {
  const char* out = nullptr;
  unsigned out_len = 0;
  int result;
  if (!started_) {
    const char* mech_used = nullptr;
    result = sasl_client_start(conn_, mechanismList_.c_str(), nullptr, &out, &out_len,
                               &mech_used);
    started_ = true;
    if (mech_used != nullptr) chosenMechanism_ = mech_used;
  } else if (len > 0) {
    result = sasl_client_step(conn_, reinterpret_cast<const char*>(challenge), len, nullptr,
                              &out, &out_len);
  } else {
    // An empty challenge after the start does not reach the library: the caller gets no output,
    // and complete_ stays as it was.
    result = SASL_CONTINUE;
  }
  if (result == SASL_OK) {
    complete_ = true;
  } else if (result != SASL_CONTINUE) {
    throw SaslClientImplException(sasl_errdetail(conn_));
  }
  *res_len = out == nullptr ? 0 : out_len;
  return reinterpret_cast<uint8_t*>(const_cast<char*>(out));
}

TSaslServer::TSaslServer(const std::string& service, const std::string& server_fqdn,
                         const std::string& user_realm, unsigned flags,
                         sasl_callback_t* callbacks) {
  // Empty names are passed as null, which makes the library use its defaults, such as the local
  // host name for the server.
  int result = sasl_server_new(service.c_str(),
                               server_fqdn.empty() ? nullptr : server_fqdn.c_str(),
                               user_realm.empty() ? nullptr : user_realm.c_str(), nullptr,
                               nullptr, callbacks, flags, &conn_);
  if (result != SASL_OK) {
    if (conn_ != nullptr) throw SaslServerImplException(sasl_errdetail(conn_));
    throw SaslServerImplException(sasl_errstring(result, nullptr, nullptr));
  }
}

// Has to run before the first TSaslServer is made. Only the first call's appname is kept; a later
// call passes that same string again.
void TSaslServer::SaslInit(const sasl_callback_t* callbacks, const std::string& appname) {
  // The library keeps the name, not a copy of it.
  static std::string* const kept_appname = new std::string(appname);
  int result = sasl_server_init(callbacks, kept_appname->c_str());
  if (result != SASL_OK) {
    throw SaslServerImplException(sasl_errstring(result, nullptr, nullptr));
  }
}

// The first call expects the mechanism name in response and starts the exchange without client
// data; later calls step with the client's message. For PLAIN, the call with "PLAIN" comes first,
// and the one carrying the names and password can then set complete_.
uint8_t* TSaslServer::evaluateChallengeOrResponse(const uint8_t* response, uint32_t len,
                                                  uint32_t* res_len) {
  const char* out = nullptr;
  unsigned out_len = 0;
  int result;
  if (!started_) {
    // The bytes come with a length, while sasl_server_start() needs a NUL-terminated name.
    std::string mechanism(reinterpret_cast<const char*>(response), len);
    result = sasl_server_start(conn_, mechanism.c_str(), nullptr, 0, &out, &out_len);
  } else {
    result = sasl_server_step(conn_, reinterpret_cast<const char*>(response), len, &out,
                              &out_len);
  }
  started_ = true;
  if (result == SASL_OK) {
    complete_ = true;
  } else if (result != SASL_CONTINUE) {
    throw SaslServerImplException(sasl_errdetail(conn_));
  }
  *res_len = out == nullptr ? 0 : out_len;
  return reinterpret_cast<uint8_t*>(const_cast<char*>(out));
}

}  // namespace sasl
