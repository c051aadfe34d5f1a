// Copyright (c) the Orvex developers.

#include "rpc/thrift-client.h"

#include <sys/socket.h>

#include <poll.h>

#include <algorithm>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/TConfiguration.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

#include "rpc/authentication.h"
#include "rpc/bounded-protocol.h"
#include "rpc/buffered-transport.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/network-util.h"
#include "util/time.h"

DEFINE_string(ssl_client_ca_certificate, "",
    "(Advanced) The certificate file with which Thrift clients that use TLS check the "
    "server's certificate: a certificate authority's certificate, or a copy of the "
    "certificate the client expects.");
DEFINE_int32(rpc_connect_timeout_ms, 10000,
    "The longest time, in milliseconds, that a Thrift client waits for a TCP connection "
    "to be established. 0 means no limit.");

using apache::thrift::TConfiguration;
using apache::thrift::TException;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

namespace orvex {

// Passes everything through to the socket and counts the bytes handed to it,
// so a failed call can tell whether any of its request left.
class ThriftClientImpl::SendTracker : public TVirtualTransport<SendTracker> {
 public:
  explicit SendTracker(std::shared_ptr<TSocket> socket)
    : TVirtualTransport(ThriftConfiguration()),
      socket_(socket),
      // A TLS socket cannot say how much of a failed write went out.
      partial_writes_(std::dynamic_pointer_cast<TSSLSocket>(socket) == nullptr),
      bytes_sent_(0),
      bytes_at_start_(0),
      peer_checked_(false),
      peer_closed_before_send_(false) {}

  bool isOpen() const override { return socket_->isOpen(); }
  bool peek() override { return socket_->peek(); }
  void open() override { socket_->open(); }
  void close() override { socket_->close(); }
  void flush() override { socket_->flush(); }

  uint32_t read(uint8_t* buf, uint32_t len) {
    return static_cast<TTransport*>(socket_.get())->read(buf, len);
  }

  void write(const uint8_t* buf, uint32_t len) {
    if (!peer_checked_ && bytes_sent_ == bytes_at_start_) {
      peer_checked_ = true;
      peer_closed_before_send_ = PeerClosed();
    }
    if (!partial_writes_) {
      bytes_sent_ += len;
      static_cast<TTransport*>(socket_.get())->write(buf, len);
      return;
    }
    uint32_t sent = 0;
    while (sent < len) {
      uint32_t n = socket_->write_partial(buf + sent, len - sent);
      if (n == 0) {
        throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
      }
      sent += n;
      bytes_sent_ += n;
    }
  }

  void MarkRequestStart() {
    bytes_at_start_ = bytes_sent_;
    peer_checked_ = false;
    peer_closed_before_send_ = false;
  }

  bool RequestCertainlyNotSent() const {
    return bytes_sent_ == bytes_at_start_ || peer_closed_before_send_;
  }

 private:
  // Whether the peer has closed its end: a Thrift server closes a connection
  // only when done with it, so a request written after that is never read.
  bool PeerClosed() {
    if (!socket_->isOpen()) return false;
    struct pollfd fd;
    fd.fd = socket_->getSocketFD();
    fd.events = POLLRDHUP;
    fd.revents = 0;
    if (poll(&fd, 1, 0) != 1) return false;
    return (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  const std::shared_ptr<TSocket> socket_;
  const bool partial_writes_;
  int64_t bytes_sent_;
  int64_t bytes_at_start_;
  bool peer_checked_;
  bool peer_closed_before_send_;
};

ThriftClientImpl::ThriftClientImpl(const std::string& ipaddress, int port, bool ssl)
  : address_(MakeNetworkAddress(ipaddress, port)),
    ssl_(ssl),
    recv_timeout_ms_(0),
    send_timeout_ms_(0) {
  init_status_ = CreateSocket();
}

ThriftClientImpl::~ThriftClientImpl() { Close(); }

Status ThriftClientImpl::CreateSocket() {
  if (!ssl_) {
    socket_ = std::make_shared<TSocket>(address_.hostname, address_.port, ThriftConfiguration());
  } else {
    try {
      IgnoreSigPipeForTls();
      ssl_factory_ = std::make_shared<TSSLSocketFactory>();
      ssl_factory_->loadTrustedCertificates(FLAGS_ssl_client_ca_certificate.c_str());
      socket_ = ssl_factory_->createSocket(address_.hostname, address_.port);
      socket_->setConfiguration(ThriftConfiguration());
    } catch (const TException& e) {
      // A socket that is never opened, so the rest of the client can be built.
      socket_ = std::make_shared<TSocket>(address_.hostname, address_.port,
                                          ThriftConfiguration());
      return Status(std::string("Failed to create socket: ") + e.what());
    }
  }
  socket_->setConnTimeout(std::max(FLAGS_rpc_connect_timeout_ms, 0));
  return Status::OK;
}

AuthProvider* ThriftClientImpl::InitTransport(const std::string& service_name,
                                              AuthProvider* auth_provider) {
  send_tracker_ = std::make_shared<SendTracker>(socket_);
  transport_ = std::make_shared<BufferedTransport>(send_tracker_);
  if (auth_provider == nullptr) {
    auth_provider = AuthManager::GetInstance()->GetServerFacingAuthProvider();
  }
  std::shared_ptr<TTransport> wrapped;
  Status status =
      auth_provider->WrapClientTransport(address_.hostname, transport_, service_name, &wrapped);
  if (status.ok() && wrapped != transport_) {
    // Buffered above the provider's transport (SASL) too: one frame per
    // flush rather than per value written, and each message's count starts
    // afresh.
    transport_ = std::make_shared<BufferedTransport>(wrapped);
  } else if (init_status_.ok()) {
    init_status_ = status;
  }
  protocol_ = std::make_shared<BoundedBinaryProtocol>(transport_);
  return auth_provider;
}

Status ThriftClientImpl::Open() {
  if (!init_status_.ok()) return init_status_;
  try {
    if (!transport_->isOpen()) {
      // A peer that accepts but never finishes the transport's set-up (with
      // SASL, the negotiation) would otherwise hold the caller forever.
      int negotiation_timeout_ms = std::max(FLAGS_rpc_negotiation_timeout_ms, 0);
      socket_->setRecvTimeout(negotiation_timeout_ms);
      socket_->setSendTimeout(negotiation_timeout_ms);
      transport_->open();
      socket_->setRecvTimeout(recv_timeout_ms_);
      socket_->setSendTimeout(send_timeout_ms_);
    }
  } catch (const TException& e) {
    // Connected but not set up: closed, so the next Open starts afresh
    // instead of finding an open transport that never negotiated.
    try {
      socket_->close();
    } catch (const TException&) {
    }
    socket_->setRecvTimeout(recv_timeout_ms_);
    socket_->setSendTimeout(send_timeout_ms_);
    return Status("Couldn't open transport for " + TNetworkAddressToString(address_) + "(" +
                  e.what() + ")");
  }
  return Status::OK;
}

Status ThriftClientImpl::OpenWithRetry(uint32_t num_tries, uint64_t wait_ms) {
  uint32_t attempt = 0;
  while (true) {
    ++attempt;
    Status status = Open();
    if (status.ok()) return status;
    LOG(INFO) << "Unable to connect to " << address_;
    if (num_tries == 0) {
      LOG(INFO) << "(Attempt " << attempt << ", will retry indefinitely)";
    } else {
      if (num_tries != 1) LOG(INFO) << "(Attempt " << attempt << " of " << num_tries << ")";
      if (attempt == num_tries) return status;
    }
    SleepForMs(wait_ms);
  }
}

void ThriftClientImpl::Close() {
  if (transport_ == nullptr || !transport_->isOpen()) return;
  try {
    transport_->close();
  } catch (const TException& e) {
    // Unsent bytes of a failed call; the connection is gone either way.
    VLOG(1) << "Error closing connection to " << address_ << ": " << e.what();
    socket_->close();
  }
}

void ThriftClientImpl::ShutdownConnection() {
  int fd = static_cast<int>(socket_->getSocketFD());
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int ThriftClientImpl::socket_fd() const {
  if (socket_ == nullptr || !socket_->isOpen()) return -1;
  return static_cast<int>(socket_->getSocketFD());
}

void ThriftClientImpl::setRecvTimeout(int32_t ms) {
  recv_timeout_ms_ = ms;
  socket_->setRecvTimeout(ms);
}

void ThriftClientImpl::setConnectTimeout(int32_t ms) { socket_->setConnTimeout(std::max(ms, 0)); }

void ThriftClientImpl::SetMaxMessageSize(int32_t bytes) {
  std::shared_ptr<TConfiguration> process = ThriftConfiguration();
  // Only the transport the protocol reads from counts a message's bytes.
  transport_->setConfiguration(
      bytes <= 0 ? process
                 : std::make_shared<TConfiguration>(bytes, process->getMaxFrameSize(),
                                                    process->getRecursionLimit()));
  ResetMessageSizeCount(transport_.get());
}

void ThriftClientImpl::setSendTimeout(int32_t ms) {
  send_timeout_ms_ = ms;
  socket_->setSendTimeout(ms);
}

void ThriftClientImpl::MarkRequestStart() { send_tracker_->MarkRequestStart(); }

bool ThriftClientImpl::RequestCertainlyNotSent() const {
  return send_tracker_->RequestCertainlyNotSent();
}

}  // namespace orvex
