// Copyright (c) the Orvex developers.
//
// One Thrift connection to one address: a socket (plain or TLS), a buffered
// transport that the authentication provider may wrap (SASL with Kerberos),
// the binary protocol and the generated service client over it. Usable on
// its own (construct, Open, call through iface(), destroy) or kept in a
// ClientCache.

#ifndef ORVEX_RPC_THRIFT_CLIENT_H
#define ORVEX_RPC_THRIFT_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "common/status.h"
#include "generated/Types_types.h"

DECLARE_string(ssl_client_ca_certificate);
DECLARE_int32(rpc_connect_timeout_ms);

namespace apache {
namespace thrift {
namespace protocol {
class TProtocol;
}
namespace transport {
class TSocket;
class TSSLSocketFactory;
class TTransport;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

namespace orvex {

class AuthProvider;

class ThriftClientImpl {
 public:
  // Closes the transport.
  virtual ~ThriftClientImpl();

  ThriftClientImpl(const ThriftClientImpl&) = delete;
  ThriftClientImpl& operator=(const ThriftClientImpl&) = delete;

  const TNetworkAddress& address() const { return address_; }

  // Connects the transport if it is not open yet (with SASL, and negotiates).
  // Connecting is bounded by --rpc_connect_timeout_ms and setting up the
  // transport by --rpc_negotiation_timeout_ms.
  Status Open();

  // Open, tried up to 'num_tries' times (0: until it succeeds) with
  // 'wait_ms' between attempts; logs each failed attempt and returns the
  // last error.
  Status OpenWithRetry(uint32_t num_tries, uint64_t wait_ms);

  // Closes the transport if it is open.
  void Close();

  // From another thread, while the owner's call through this client may be
  // blocked in a read or a write: shuts the connection down both ways, so
  // that call fails at once. The socket itself stays open for its owner to
  // close; the caller must make sure the owner is not closing or reopening
  // it meanwhile.
  void ShutdownConnection();

  // Time-outs of the socket's reads and writes once open; 0 means none.
  void setRecvTimeout(int32_t ms);
  void setSendTimeout(int32_t ms);

  // The receive time-out set last (0: none).
  int32_t recv_timeout_ms() const { return recv_timeout_ms_; }

  // The socket's descriptor, to wait for a reply with poll() (-1 when not
  // open). Only for waiting: reads and writes go through the transport.
  int socket_fd() const;

  // Time-out of the TCP connect of later Opens, in place of
  // --rpc_connect_timeout_ms; 0 means none.
  void setConnectTimeout(int32_t ms);

  // The largest reply this client reads, in bytes, in place of the
  // process's limit (0: the process's). A larger one fails its call with an
  // error that IsMessageSizeRefusal (rpc/bounded-protocol.h) recognises,
  // once that many bytes have been read at the most (a string or container
  // that announces more than the rest is refused before it is read). The
  // rest of such a reply is still on the connection: close it.
  void SetMaxMessageSize(int32_t bytes);

  // Marks the start of a request: RequestCertainlyNotSent() then tells about
  // the requests made from here on. ClientConnection calls it for every call
  // made through it.
  void MarkRequestStart();

  // Whether nothing of the requests since MarkRequestStart() can have
  // reached the peer: no byte of them was handed to the socket, or the peer
  // had already closed the connection before the first byte was. A call
  // that failed with this false may have run on the peer.
  bool RequestCertainlyNotSent() const;

 protected:
  ThriftClientImpl(const std::string& ipaddress, int port, bool ssl);

  // Builds the transport and protocol over the socket, wrapped by
  // 'auth_provider' (null: the server-facing provider); returns the
  // provider used.
  AuthProvider* InitTransport(const std::string& service_name, AuthProvider* auth_provider);

  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol() { return protocol_; }

 private:
  class SendTracker;

  // Builds the socket; nothing connects yet.
  Status CreateSocket();

  TNetworkAddress address_;
  bool ssl_;
  // OK, or the first error met while the client was built; Open reports it.
  Status init_status_;
  // Keeps the TLS context alive as long as the socket.
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> ssl_factory_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  // Between the buffered transport and the socket; sees every byte sent.
  std::shared_ptr<SendTracker> send_tracker_;
  // The outermost transport.
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;
  int32_t recv_timeout_ms_;
  int32_t send_timeout_ms_;
};

// A client of service client type InterfaceType (a generated client, built
// over one protocol that it uses for calls and replies).
template <class InterfaceType>
class ThriftClient : public ThriftClientImpl {
 public:
  // 'service_name': with Kerberos, the service of the peer's principal;
  // empty means the daemon's own. 'auth_provider' null: the process's
  // server-facing provider.
  ThriftClient(const std::string& ipaddress, int port, const std::string& service_name = "",
               AuthProvider* auth_provider = nullptr, bool ssl = false)
    : ThriftClientImpl(ipaddress, port, ssl),
      auth_provider_(InitTransport(service_name, auth_provider)),
      iface_(std::make_shared<InterfaceType>(protocol())) {}

  InterfaceType* iface() { return iface_.get(); }

 private:
  AuthProvider* auth_provider_;
  std::shared_ptr<InterfaceType> iface_;
};

}  // namespace orvex

#endif
