// Copyright (c) the Orvex developers.

#include "rpc/sasl-transport.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rpc/thrift-util.h"

namespace apache {
namespace thrift {
namespace transport {

namespace {

// Frames are read into the buffer at most this much at a time, so a peer
// that announces a large frame and sends little makes us hold little.
const uint32_t kFrameChunkBytes = 1024 * 1024;

// Sets a receive time-out on a socket underneath for as long as it lives,
// then puts back the one it had.
class NegotiationTimeout {
 public:
  // Looks for the TSocket through at most one buffered layer and saves its receive time-out before
  // replacing it. When there is no open socket, no positive time-out or no readable old value,
  // socket_ stays null, which tells the destructor that there is nothing to restore.
  NegotiationTimeout(std::shared_ptr<TTransport> transport, int timeout_ms) {
    // A client stack puts a buffered transport between us and the socket.
    if (auto buffered = std::dynamic_pointer_cast<TBufferedTransport>(transport)) {
      transport = buffered->getUnderlyingTransport();
    }
    socket_ = std::dynamic_pointer_cast<TSocket>(transport);
    if (socket_ == nullptr || timeout_ms <= 0 || !socket_->isOpen()) {
      socket_.reset();
      return;
    }
    struct timeval tv;
    socklen_t len = sizeof(tv);
    if (getsockopt(socket_->getSocketFD(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) {
      socket_.reset();
      return;
    }
    // The socket option is in seconds and microseconds while setRecvTimeout() takes milliseconds:
    // 2 s and 500000 us are saved as 2000 + 500 = 2500.
    saved_ms_ = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    socket_->setRecvTimeout(timeout_ms);
  }

  ~NegotiationTimeout() {
    if (socket_ != nullptr && socket_->isOpen()) socket_->setRecvTimeout(saved_ms_);
  }

 private:
  std::shared_ptr<TSocket> socket_;
  int saved_ms_ = 0;
};

}  // namespace

TSaslTransport::TSaslTransport(std::shared_ptr<TTransport> transport)
  : TVirtualTransport<TSaslTransport>(orvex::ThriftConfiguration()),
    underlying_(std::move(transport)),
    isClient_(false),
    max_frame_bytes_(static_cast<uint32_t>(orvex::ThriftConfiguration()->getMaxMessageSize())) {
}

TSaslTransport::TSaslTransport(std::shared_ptr<sasl::TSasl> sasl_client,
                               std::shared_ptr<TTransport> transport)
  : TVirtualTransport<TSaslTransport>(orvex::ThriftConfiguration()),
    underlying_(std::move(transport)),
    sasl_(std::move(sasl_client)),
    isClient_(true),
    max_frame_bytes_(static_cast<uint32_t>(orvex::ThriftConfiguration()->getMaxMessageSize())) {
}

TSaslTransport::~TSaslTransport() = default;

bool TSaslTransport::isOpen() const { return underlying_->isOpen(); }

bool TSaslTransport::peek() {
  // Bytes of a frame already received are there to read without waiting.
  return Buffered() > 0 || underlying_->peek();
}

void TSaslTransport::close() { underlying_->close(); }

void TSaslTransport::flush() { underlying_->flush(); }

std::string TSaslTransport::getUsername() {
  if (state_ != State::NEGOTIATED || sasl_ == nullptr) {
    throw TTransportException(TTransportException::NOT_OPEN,
                              "SASL negotiation has not completed");
  }
  return sasl_->getUsername();
}

// Uses memcpy because the target may be unaligned: sendSaslMessage() writes at offset 1. The
// length 300 becomes the bytes 00 00 01 2C.
void TSaslTransport::encodeInt(uint32_t x, uint8_t* buf, uint32_t offset) {
  uint32_t n = htonl(x);
  memcpy(buf + offset, &n, sizeof(n));
}

uint32_t TSaslTransport::decodeInt(const uint8_t* buf, uint32_t offset) {
  uint32_t n;
  memcpy(&n, buf + offset, sizeof(n));
  return ntohl(n);
}

// A COMPLETE with a 3-byte payload goes out as 05 00 00 00 03 and then the payload. With flush
// false the caller must flush later, as the client does to send its first two messages together.
void TSaslTransport::sendSaslMessage(NegotiationStatus status, const uint8_t* payload,
                                     uint32_t length, bool flush) {
  uint8_t header[5];
  header[0] = static_cast<uint8_t>(status);
  encodeInt(length, header, 1);
  underlying_->write(header, sizeof(header));
  if (length > 0) underlying_->write(payload, length);
  if (flush) underlying_->flush();
}

// Returns a pointer into messageBuffer_, which the next call overwrites, so a payload needed
// longer must be copied. For a zero-length message the pointer must not be dereferenced. BAD and
// ERROR end in an exception and are not left for the caller to handle.
uint8_t* TSaslTransport::receiveSaslMessage(NegotiationStatus* status, uint32_t* length) {
  uint8_t header[5];
  underlying_->readAll(header, sizeof(header));
  uint8_t status_byte = header[0];
  if (status_byte < START || status_byte > COMPLETE) {
    throw TTransportException("invalid sasl status");
  }
  *status = static_cast<NegotiationStatus>(status_byte);
  if (*status == BAD || *status == ERROR) {
    throw TTransportException("sasl Peer indicated failure: ");
  }
  *length = decodeInt(header, 1);
  if (*length > kMaxNegotiationMessageBytes) {
    std::string text = "SASL negotiation message of " + std::to_string(*length) +
        " bytes exceeds the limit of " + std::to_string(kMaxNegotiationMessageBytes);
    try {
      sendSaslMessage(BAD, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    } catch (const TTransportException&) {
      // The peer is refused either way.
    }
    underlying_->close();
    throw TTransportException(TTransportException::CORRUPTED_DATA, text);
  }
  messageBuffer_.assign(*length, 0);
  if (*length > 0) underlying_->readAll(messageBuffer_.data(), *length);
  return messageBuffer_.data();
}

void TSaslTransport::open() {
  if (state_ == State::NEGOTIATED) return;
  if (state_ == State::FAILED) {
    throw TTransportException(TTransportException::NOT_OPEN, "SASL negotiation failed");
  }
  // Set before any step that can throw, so each early exit, a failed connect included, leaves the
  // transport failed for good. Only reaching the end replaces it with NEGOTIATED.
  state_ = State::FAILED;
  if (isClient_ && !underlying_->isOpen()) underlying_->open();
  // Comes after the connect because it acts only on an open socket. It lasts for the whole
  // exchange and puts the old time-out back on leaving open(), so ordinary frame reads are not
  // bound by the negotiation limit.
  NegotiationTimeout timeout(underlying_, negotiation_timeout_ms_);
  try {
    Negotiate();
  } catch (...) {
    // Nothing more goes over a connection that failed to authenticate, and
    // the peer must not wait for an answer that will not come.
    try {
      underlying_->close();
    } catch (...) {
    }
    throw;
  }
  state_ = State::NEGOTIATED;
}

// Runs the start messages, then answers each received message with one sent, until the local SASL
// object completes. A client whose mechanism finishes with its first response skips the loop and
// only waits for the server's COMPLETE at the end.
void TSaslTransport::Negotiate() {
  // -1: nothing received yet.
  int last_status = -1;
  // On a server this creates sasl_ unless one was installed, so it has to run before the loop
  // condition looks at it.
  handleSaslStartMessage();
  while (!sasl_->isComplete()) {
    NegotiationStatus status;
    uint32_t length;
    uint8_t* message = receiveSaslMessage(&status, &length);
    last_status = status;
    if (status != OK && status != COMPLETE) {
      throw TTransportException("Expected COMPLETE or OK, got " + std::to_string(status));
    }
    uint32_t result_length = 0;
    uint8_t* result;
    try {
      // Inside the try, so a message refused by this check is reported to the peer in the same way
      // as one refused by the SASL library.
      checkPeerMessage(message, length);
      result = sasl_->evaluateChallengeOrResponse(message, length, &result_length);
    } catch (const sasl::SaslException& e) {
      // Tell the peer why before giving up (a refused password, a bad
      // ticket); the peer then fails at once instead of waiting.
      std::string text = e.what();
      try {
        sendSaslMessage(isClient_ ? ERROR : BAD, reinterpret_cast<const uint8_t*>(text.data()),
                        text.size());
      } catch (const TTransportException&) {
      }
      throw;
    }
    if (isClient_ && status == COMPLETE) {
      // The server's last word is evaluated like any other, and the
      // negotiation counts only if our side completed with it: a server
      // must not skip the steps that authenticate it to us.
      if (!sasl_->isComplete()) {
        throw TTransportException(
            "SASL negotiation ended by the server before the client completed it");
      }
      break;
    }
    // Still needed when our side has just completed: the peer may be waiting for this last result,
    // and COMPLETE tells a client that no further negotiation message follows.
    sendSaslMessage(sasl_->isComplete() ? COMPLETE : OK, result, result_length);
  }
  // The client is done but has not heard the server accept. If it completed on an OK challenge, it
  // has just sent COMPLETE itself, and the server's own COMPLETE must be consumed here, or its
  // header would later be taken for a frame length.
  if (isClient_ && (last_status == -1 || last_status == OK)) {
    NegotiationStatus status;
    uint32_t length;
    receiveSaslMessage(&status, &length);
    if (status != COMPLETE) {
      throw TTransportException("Expected COMPLETE or OK, got " + std::to_string(status));
    }
  }
}

uint32_t TSaslTransport::readLength() {
  uint8_t buf[4];
  underlying_->readAll(buf, sizeof(buf));
  // Read as signed, so a length from 0x80000000 up is refused even if max_frame_bytes_ is set
  // higher: FF FF FF FF gives -1.
  int32_t length = static_cast<int32_t>(decodeInt(buf, 0));
  if (length < 0) throw TTransportException("Frame size has negative value");
  if (static_cast<uint32_t>(length) > max_frame_bytes_) {
    throw TTransportException(TTransportException::CORRUPTED_DATA,
                              "Frame size " + std::to_string(length) +
                                  " exceeds the limit of " + std::to_string(max_frame_bytes_));
  }
  return static_cast<uint32_t>(length);
}

void TSaslTransport::writeLength(uint32_t length) {
  uint8_t buf[4];
  encodeInt(length, buf, 0);
  underlying_->write(buf, sizeof(buf));
}

// Advances readPos_ instead of erasing from the front on each read. With 10 bytes in the buffer,
// readPos_ 4 and len 8, it copies 6, reaches the end and empties the buffer.
uint32_t TSaslTransport::TakeBuffered(uint8_t* buf, uint32_t len) {
  uint32_t n = std::min(len, Buffered());
  if (n > 0) memcpy(buf, readBuffer_.data() + readPos_, n);
  readPos_ += n;
  if (readPos_ == readBuffer_.size()) {
    readBuffer_.clear();
    readPos_ = 0;
  }
  return n;
}

uint32_t TSaslTransport::read(uint8_t* buf, uint32_t len) {
  // A server connection negotiates on the thread that serves it.
  if (state_ != State::NEGOTIATED) open();
  uint32_t n = ReadFrames(buf, len);
  countConsumedMessageBytes(n);
  return n;
}

uint32_t TSaslTransport::readEnd() {
  resetConsumedMessageSize();
  return 0;
}

// Serves the read from the buffer if it can, otherwise takes in one more non-empty frame and
// returns what is then there, possibly less than len. With 3 bytes buffered, len 8 and a next
// frame of 4 it returns 7; with a frame of 100 it returns 8 and keeps 95.
uint32_t TSaslTransport::ReadFrames(uint8_t* buf, uint32_t len) {
  if (Buffered() >= len) return TakeBuffered(buf, len);

  uint32_t frame_length;
  // An empty frame carries nothing; returning 0 for it would read as the
  // end of the connection.
  do {
    frame_length = readLength();
  } while (frame_length == 0);

  // The frame can bypass readBuffer_ only when nothing is held, since older bytes must be handed
  // out first, and only when it fills buf exactly.
  if (Buffered() == 0 && frame_length == len) {
    underlying_->readAll(buf, len);
    return len;
  }
  // Drops the bytes already handed out before appending, so a reader that keeps leaving a
  // remainder does not make the buffer grow without end.
  if (readPos_ > 0) {
    readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + readPos_);
    readPos_ = 0;
  }
  uint32_t remaining = frame_length;
  while (remaining > 0) {
    uint32_t chunk = std::min(remaining, kFrameChunkBytes);
    size_t old_size = readBuffer_.size();
    readBuffer_.resize(old_size + chunk);
    underlying_->readAll(readBuffer_.data() + old_size, chunk);
    remaining -= chunk;
  }
  return TakeBuffered(buf, len);
}

// Each call makes one frame and does not flush. A write of length 0 still sends four zero bytes,
// which the reading side skips in ReadFrames().
void TSaslTransport::write(const uint8_t* buf, uint32_t len) {
  if (state_ != State::NEGOTIATED) open();
  writeLength(len);
  if (len > 0) underlying_->write(buf, len);
}

TSaslClientTransport::TSaslClientTransport(std::shared_ptr<sasl::TSasl> sasl_client,
                                           std::shared_ptr<TTransport> transport)
  : TSaslTransport(std::move(sasl_client), std::move(transport)) {}

// Sends the mechanism name as START and the first response as OK, empty when the mechanism has
// none. The server reads START in its own handleSaslStartMessage() and the OK in the first round
// of Negotiate().
void TSaslClientTransport::handleSaslStartMessage() {
  uint32_t response_length = 0;
  uint8_t* response = nullptr;
  if (sasl_->hasInitialResponse()) {
    // Evaluated before the name is read below, as TSaslClient learns during this first call which
    // mechanism the library picked. A failure here also throws before anything is sent.
    response = sasl_->evaluateChallengeOrResponse(nullptr, 0, &response_length);
  }
  std::string mechanism = sasl_->getMechanismName();
  sendSaslMessage(START, reinterpret_cast<const uint8_t*>(mechanism.data()),
                  mechanism.size(), false);
  sendSaslMessage(OK, response, response_length, true);
  underlying_->flush();
}

TSaslServerTransport::TSaslServerDefinition::TSaslServerDefinition(
    const std::string& mechanism, const std::string& protocol, const std::string& server_name,
    unsigned flags, const std::map<std::string, std::string>& props,
    const std::vector<struct sasl_callback>& callbacks)
  : mechanism_(mechanism),
    protocol_(protocol),
    serverName_(server_name),
    flags_(flags),
    props_(props),
    callbacks_(callbacks) {
  // The SASL library gets only a pointer to the array and walks it up to SASL_CB_LIST_END, so the
  // list must end with one; an already terminated list is left as it is.
  if (callbacks_.empty() || callbacks_.back().id != SASL_CB_LIST_END) {
    callbacks_.push_back({SASL_CB_LIST_END, nullptr, nullptr});
  }
}

TSaslServerTransport::TSaslServerTransport(std::shared_ptr<TTransport> transport)
  : TSaslTransport(std::move(transport)) {}

TSaslServerTransport::TSaslServerTransport(
    const std::string& mechanism, const std::string& protocol, const std::string& server_name,
    unsigned flags, const std::map<std::string, std::string>& props,
    const std::vector<struct sasl_callback>& callbacks, std::shared_ptr<TTransport> transport)
  : TSaslTransport(std::move(transport)) {
  addServerDefinition(mechanism, protocol, server_name, flags, props, callbacks);
}

TSaslServerTransport::TSaslServerTransport(
    const std::map<std::string, TSaslServerDefinition*>& definitions,
    std::shared_ptr<TTransport> transport)
  : TSaslTransport(std::move(transport)), serverDefinitions_(definitions) {}

TSaslServerTransport::~TSaslServerTransport() {
  // The SASL server object points at a definition's callbacks: drop it first.
  sasl_.reset();
}

void TSaslServerTransport::addServerDefinition(
    const std::string& mechanism, const std::string& protocol, const std::string& server_name,
    unsigned flags, const std::map<std::string, std::string>& props,
    const std::vector<struct sasl_callback>& callbacks) {
  // The first definition of a mechanism stays in force; a later one is dropped without an error.
  if (serverDefinitions_.count(mechanism) > 0) return;
  ownDefinitions_.emplace_back(
      new TSaslServerDefinition(mechanism, protocol, server_name, flags, props, callbacks));
  // The raw pointer stays good as ownDefinitions_ grows: only the unique_ptrs move, not the
  // definitions.
  serverDefinitions_[mechanism] = ownDefinitions_.back().get();
}

// The empty deleter leaves ownership with the caller. The client's mechanism must still have a
// definition here, because handleSaslStartMessage() looks it up before it considers the installed
// object.
void TSaslServerTransport::setSaslServer(sasl::TSasl* sasl_server) {
  if (isClient_) {
    throw TTransportException(TTransportException::INTERNAL_ERROR,
                              "Setting server in client transport");
  }
  sasl_.reset(sasl_server, [](sasl::TSasl*) {});
  externalServer_ = true;
}

void TSaslServerTransport::handleSaslStartMessage() {
  NegotiationStatus status;
  uint32_t length;
  uint8_t* message = receiveSaslMessage(&status, &length);
  std::string mechanism(reinterpret_cast<const char*>(message), length);
  if (status != START) {
    std::string text = "Expecting START status, received " + std::to_string(status);
    sendSaslMessage(ERROR, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    throw TTransportException(text);
  }
  auto it = serverDefinitions_.find(mechanism);
  // Remembered for checkPeerMessage(), whose limits depend on the mechanism.
  mechanism_ = mechanism;
  if (it == serverDefinitions_.end()) {
    // The name comes from a peer not yet authenticated: it is echoed back
    // (and logged) only as a short prefix, whatever its length.
    std::string text = "Unsupported mechanism type " + mechanism.substr(0, kMaxEchoedMechanismBytes);
    // A name of 100 bytes is reported as its first 64 followed by "... (100 bytes)".
    if (mechanism.size() > kMaxEchoedMechanismBytes) {
      text += "... (" + std::to_string(mechanism.size()) + " bytes)";
    }
    sendSaslMessage(BAD, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    throw TTransportException(TTransportException::BAD_ARGS, text);
  }
  if (!externalServer_) {
    TSaslServerDefinition* def = it->second;
    sasl_.reset(new sasl::TSaslServer(def->protocol_, def->serverName_, "", def->flags_,
                                      def->callbacks_.data()));
  }
  uint32_t result_length;
  // The first evaluation of a TSaslServer takes the mechanism name, not client data. The client's
  // first response follows in its own message, which Negotiate() reads next.
  sasl_->evaluateChallengeOrResponse(reinterpret_cast<const uint8_t*>(mechanism.data()),
                                     mechanism.size(), &result_length);
}

std::string TSaslServerTransport::CheckClientMessage(const std::string& mechanism,
                                                    const uint8_t* message,
                                                    uint32_t length) {
  uint32_t limit = mechanism == "GSSAPI" ? kMaxGssapiMessageBytes : kMaxClientMessageBytes;
  if (length > limit) {
    return "SASL negotiation message of " + std::to_string(length) +
        " bytes exceeds the limit of " + std::to_string(limit);
  }
  if (mechanism == "PLAIN") {
    // Authorization name, NUL, authentication name, NUL, password.
    const uint8_t* end = message + length;
    const uint8_t* field = message;
    // Measures the two names but not the password. For NUL, "bob", NUL, "pw" the fields have
    // lengths 0 and 3, and the loop ends. The field < end test also stops at a message that ends
    // right after its first NUL.
    for (int i = 0; i < 2 && field < end; ++i) {
      const uint8_t* nul = static_cast<const uint8_t*>(memchr(field, 0, end - field));
      const uint8_t* field_end = nul != nullptr ? nul : end;
      // Tested before the missing-NUL exit, so an unterminated name is measured too: 2000 bytes
      // without a NUL are refused here.
      if (static_cast<uint32_t>(field_end - field) > kMaxUserNameBytes) {
        return "SASL user name exceeds the limit of " + std::to_string(kMaxUserNameBytes) +
            " bytes";
      }
      if (nul == nullptr) break;
      field = nul + 1;
    }
  }
  return "";
}

void TSaslServerTransport::checkPeerMessage(const uint8_t* message, uint32_t length) {
  std::string refusal = CheckClientMessage(mechanism_, message, length);
  if (!refusal.empty()) throw sasl::SaslException(refusal);
}

TSaslServerTransport::Factory::Factory(const std::string& mechanism,
                                       const std::string& protocol,
                                       const std::string& server_name, unsigned flags,
                                       const std::map<std::string, std::string>& props,
                                       const std::vector<struct sasl_callback>& callbacks) {
  addServerDefinition(mechanism, protocol, server_name, flags, props, callbacks);
}

TSaslServerTransport::Factory::~Factory() {
  // The pending transports go first, as their SASL servers may point at callbacks inside the
  // definitions deleted next.
  transportMap_.clear();
  for (auto& entry : serverDefinitions_) delete entry.second;
}

// Transports copy the map when they are made, so a new definition counts only for later
// connections. No lock is taken here although getTransport() reads the map, so add definitions
// before serving starts.
void TSaslServerTransport::Factory::addServerDefinition(
    const std::string& mechanism, const std::string& protocol, const std::string& server_name,
    unsigned flags, const std::map<std::string, std::string>& props,
    const std::vector<struct sasl_callback>& callbacks) {
  if (serverDefinitions_.count(mechanism) > 0) return;
  serverDefinitions_[mechanism] =
      new TSaslServerDefinition(mechanism, protocol, server_name, flags, props, callbacks);
}

// Expects two calls for the same trans, one per side. The first creates the transport and parks it
// in transportMap_; the second returns it and removes the entry, so both sides share one
// negotiation and one read buffer. A third call would make a new transport.
std::shared_ptr<TTransport> TSaslServerTransport::Factory::getTransport(
    std::shared_ptr<TTransport> trans) {
  std::lock_guard<std::mutex> l(mapMutex_);
  auto it = transportMap_.find(trans);
  if (it != transportMap_.end()) {
    // The connection's second side: both now hold the transport.
    std::shared_ptr<TSaslServerTransport> transport = it->second;
    transportMap_.erase(it);
    return transport;
  }
  std::shared_ptr<TSaslServerTransport> transport(
      new TSaslServerTransport(serverDefinitions_, trans));
  transport->setNegotiationTimeoutMs(negotiation_timeout_ms_);
  transportMap_[trans] = transport;
  return transport;
}

size_t TSaslServerTransport::Factory::PendingForTesting() {
  std::lock_guard<std::mutex> l(mapMutex_);
  return transportMap_.size();
}

}  // namespace transport
}  // namespace thrift
}  // namespace apache
