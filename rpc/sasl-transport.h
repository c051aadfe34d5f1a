// Copyright (c) the Orvex developers.
//
// A Thrift transport that authenticates its connection with SASL before any
// RPC travels over it. Negotiation messages are a status byte, a 4-byte
// big-endian length and the payload; afterwards every write is one frame of
// a 4-byte big-endian length and the bytes. No security layer is applied.

#ifndef ORVEX_RPC_SASL_TRANSPORT_H
#define ORVEX_RPC_SASL_TRANSPORT_H

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/transport/TTransport.h>
#include <thrift/transport/TVirtualTransport.h>

#include "rpc/sasl.h"

namespace apache {
namespace thrift {
namespace transport {

enum NegotiationStatus {
  START = 1,
  OK = 2,
  BAD = 3,
  ERROR = 4,
  COMPLETE = 5,
};

class TSaslTransport : public TVirtualTransport<TSaslTransport> {
 public:
  // A negotiation message longer than this is refused: the peer is not yet
  // authenticated and must not make us allocate what it announces.
  static const uint32_t kMaxNegotiationMessageBytes = 1024 * 1024;
  // What a server accepts of a client's negotiation message before the SASL
  // library sees it: the library keeps a copy of a refused user name, and a
  // name or password needs no more. GSSAPI tokens carry a ticket, whose
  // authorization data can reach tens of KiB.
  static const uint32_t kMaxClientMessageBytes = 4096;
  static const uint32_t kMaxGssapiMessageBytes = 64 * 1024;
  static const uint32_t kMaxUserNameBytes = 1024;
  // How much of an unknown mechanism's name a refusal repeats.
  static constexpr size_t kMaxEchoedMechanismBytes = 64;
  // How long one read of the peer may wait while negotiating, unless set
  // otherwise.
  static const int kDefaultNegotiationTimeoutMs = 30000;

  // Server side.
  explicit TSaslTransport(std::shared_ptr<TTransport> transport);
  // Client side.
  TSaslTransport(std::shared_ptr<sasl::TSasl> sasl_client,
                 std::shared_ptr<TTransport> transport);
  ~TSaslTransport() override;

  bool isOpen() const override;
  bool peek() override;
  // Negotiates. Idempotent: once negotiated it returns at once, and after a
  // failed negotiation it fails again without touching the peer.
  void open() override;
  void close() override;

  // Counts what it hands out towards the maximum message size of the
  // configuration; readEnd() starts the count again for the next message.
  uint32_t read(uint8_t* buf, uint32_t len);
  uint32_t readEnd() override;
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;

  std::string getUsername();
  std::shared_ptr<TTransport> getUnderlyingTransport() { return underlying_; }

  // Time-out of each read from the peer during negotiation (a socket receive
  // time-out, when the underlying transport is a socket); 0 waits forever.
  void setNegotiationTimeoutMs(int ms) { negotiation_timeout_ms_ = ms; }
  // Largest data frame accepted; larger announced lengths fail the read.
  void setMaxFrameBytes(uint32_t bytes) { max_frame_bytes_ = bytes; }

 protected:
  void sendSaslMessage(NegotiationStatus status, const uint8_t* payload, uint32_t length,
                       bool flush = true);
  uint8_t* receiveSaslMessage(NegotiationStatus* status, uint32_t* length);
  uint32_t readLength();
  void writeLength(uint32_t length);
  static void encodeInt(uint32_t x, uint8_t* buf, uint32_t offset);
  static uint32_t decodeInt(const uint8_t* buf, uint32_t offset);

  virtual void handleSaslStartMessage() = 0;
  // Throws sasl::SaslException for a message of the peer that must not
  // reach the SASL library.
  virtual void checkPeerMessage(const uint8_t* message, uint32_t length) {}

  std::shared_ptr<TTransport> underlying_;
  std::shared_ptr<sasl::TSasl> sasl_;
  bool isClient_;

 private:
  enum class State { NEW, NEGOTIATED, FAILED };

  void Negotiate();
  // Moves up to 'len' buffered bytes to 'buf'.
  uint32_t TakeBuffered(uint8_t* buf, uint32_t len);
  uint32_t Buffered() const { return static_cast<uint32_t>(readBuffer_.size() - readPos_); }

  uint32_t ReadFrames(uint8_t* buf, uint32_t len);

  // Received frame bytes not yet handed out, from readPos_ on.
  std::vector<uint8_t> readBuffer_;
  size_t readPos_ = 0;
  // Payload of the last negotiation message received.
  std::vector<uint8_t> messageBuffer_;

  State state_ = State::NEW;
  int negotiation_timeout_ms_ = kDefaultNegotiationTimeoutMs;
  uint32_t max_frame_bytes_;
};

class TSaslClientTransport : public TSaslTransport {
 public:
  TSaslClientTransport(std::shared_ptr<sasl::TSasl> sasl_client,
                       std::shared_ptr<TTransport> transport);

 protected:
  void handleSaslStartMessage() override;
};

class TSaslServerTransport : public TSaslTransport {
 public:
  // The refusal of a client message, or the empty string for one that may
  // go to the SASL library: one larger than kMaxClientMessageBytes
  // (kMaxGssapiMessageBytes for GSSAPI), or a PLAIN message whose
  // authorization or authentication name exceeds kMaxUserNameBytes.
  static std::string CheckClientMessage(const std::string& mechanism,
                                        const uint8_t* message, uint32_t length);

  struct TSaslServerDefinition {
    TSaslServerDefinition(const std::string& mechanism, const std::string& protocol,
                          const std::string& server_name, unsigned flags,
                          const std::map<std::string, std::string>& props,
                          const std::vector<struct sasl_callback>& callbacks);
    std::string mechanism_;
    std::string protocol_;
    std::string serverName_;
    unsigned flags_;
    std::map<std::string, std::string> props_;
    std::vector<struct sasl_callback> callbacks_;
  };

  explicit TSaslServerTransport(std::shared_ptr<TTransport> transport);
  TSaslServerTransport(const std::string& mechanism, const std::string& protocol,
                       const std::string& server_name, unsigned flags,
                       const std::map<std::string, std::string>& props,
                       const std::vector<struct sasl_callback>& callbacks,
                       std::shared_ptr<TTransport> transport);
  // Shares the definitions, which belong to the caller and must outlive
  // this transport.
  TSaslServerTransport(const std::map<std::string, TSaslServerDefinition*>& definitions,
                       std::shared_ptr<TTransport> transport);
  ~TSaslServerTransport() override;

  void addServerDefinition(const std::string& mechanism, const std::string& protocol,
                           const std::string& server_name, unsigned flags,
                           const std::map<std::string, std::string>& props,
                           const std::vector<struct sasl_callback>& callbacks);
  void setSaslServer(sasl::TSasl* sasl_server);

  // Hands out one transport per accepted connection, for its input and its
  // output side alike. The transport is not negotiated here: the accepting
  // thread must not wait on a peer. The connection's serving thread
  // negotiates, by opening it or at its first read or write. A factory must
  // outlive every transport it makes.
  class Factory : public TTransportFactory {
   public:
    Factory(const std::string& mechanism, const std::string& protocol,
            const std::string& server_name, unsigned flags,
            const std::map<std::string, std::string>& props,
            const std::vector<struct sasl_callback>& callbacks);
    ~Factory() override;

    void addServerDefinition(const std::string& mechanism, const std::string& protocol,
                             const std::string& server_name, unsigned flags,
                             const std::map<std::string, std::string>& props,
                             const std::vector<struct sasl_callback>& callbacks);

    std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override;

    void setNegotiationTimeoutMs(int ms) { negotiation_timeout_ms_ = ms; }

    // Connections handed out once so far (waiting for their second side).
    size_t PendingForTesting();

   private:
    std::map<std::string, TSaslServerDefinition*> serverDefinitions_;
    std::map<std::shared_ptr<TTransport>, std::shared_ptr<TSaslServerTransport>>
        transportMap_;
    std::mutex mapMutex_;
    int negotiation_timeout_ms_ = kDefaultNegotiationTimeoutMs;
  };

 protected:
  void handleSaslStartMessage() override;
  void checkPeerMessage(const uint8_t* message, uint32_t length) override;

 private:
  std::map<std::string, TSaslServerDefinition*> serverDefinitions_;
  // Definitions added to this transport itself, which it owns.
  std::vector<std::unique_ptr<TSaslServerDefinition>> ownDefinitions_;
  // A server object installed by setSaslServer, owned by the caller.
  bool externalServer_ = false;
  // The mechanism the client chose.
  std::string mechanism_;
};

}  // namespace transport
}  // namespace thrift
}  // namespace apache

#endif
