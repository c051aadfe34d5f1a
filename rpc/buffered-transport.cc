// Copyright (c) the Orvex developers.

#include "rpc/buffered-transport.h"

#include "rpc/thrift-util.h"

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;

namespace orvex {

BufferedTransport::BufferedTransport(std::shared_ptr<TTransport> transport,
                                     std::shared_ptr<TConfiguration> config, bool whole_messages)
  : TBufferedTransport(transport, kBufferBytes, kBufferBytes,
                       config != nullptr ? config : ThriftConfiguration()),
    whole_messages_(whole_messages) {}

void BufferedTransport::writeSlow(const uint8_t* buf, uint32_t len) {
  const size_t buffered = static_cast<size_t>(wBase_ - wBuf_.get());
  if (!whole_messages_ && pending_.size() + buffered + len > kMaxCoalescedBytes) {
    // Too large to gather: the message goes out in pieces, in order.
    if (!pending_.empty()) {
      transport_->write(pending_.data(), static_cast<uint32_t>(pending_.size()));
      pending_.clear();
    }
    TBufferedTransport::writeSlow(buf, len);
    return;
  }
  // Gathered until the flush: a message of a header, a large value (a row
  // batch) and a few more fields leaves in one write, so the peer gets one
  // segment and wakes once, not once per piece.
  pending_.insert(pending_.end(), wBuf_.get(), wBase_);
  pending_.insert(pending_.end(), buf, buf + len);
  wBase_ = wBuf_.get();
}

void BufferedTransport::flush() {
  if (pending_.empty()) {
    TBufferedTransport::flush();
    return;
  }
  pending_.insert(pending_.end(), wBuf_.get(), wBase_);
  wBase_ = wBuf_.get();
  std::vector<uint8_t> message;
  message.swap(pending_);
  transport_->write(message.data(), static_cast<uint32_t>(message.size()));
  transport_->flush();
}

uint32_t BufferedTransport::readSlow(uint8_t* buf, uint32_t len) {
  // A value larger than the buffer (a row batch, a plan) goes straight into
  // its place: one receive for as much of it as has arrived, not one per
  // buffer's worth with a copy each.
  if (rBase_ == rBound_ && len >= rBufSize_) return transport_->read(buf, len);
  return TBufferedTransport::readSlow(buf, len);
}

uint32_t BufferedTransport::readEnd() {
  resetConsumedMessageSize();
  return TBufferedTransport::readEnd();
}

uint32_t BufferedTransport::read_virt(uint8_t* buf, uint32_t len) {
  uint32_t n = TBufferedTransport::read_virt(buf, len);
  countConsumedMessageBytes(n);
  return n;
}

uint32_t BufferedTransport::readAll_virt(uint8_t* buf, uint32_t len) {
  uint32_t n = TBufferedTransport::readAll_virt(buf, len);
  countConsumedMessageBytes(n);
  return n;
}

namespace {
// Reaches the count, which the library keeps protected.
struct MessageSizeAccess : TTransport {
  static void Reset(TTransport* transport) {
    (transport->*&MessageSizeAccess::resetConsumedMessageSize)(-1);
  }
};
}  // namespace

void ResetMessageSizeCount(TTransport* transport) { MessageSizeAccess::Reset(transport); }

BufferedTransportFactory::BufferedTransportFactory(std::shared_ptr<TConfiguration> config)
  : config_(config != nullptr ? config : ThriftConfiguration()) {}

std::shared_ptr<TTransport> BufferedTransportFactory::getTransport(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<BufferedTransport>(transport, config_);
}

}  // namespace orvex
