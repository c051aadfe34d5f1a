// Copyright (c) the Orvex developers.

#include "rpc/buffered-transport.h"

#include "rpc/thrift-util.h"

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;

namespace orvex {

namespace {
// The library's default buffers are 512 bytes: a response of many small
// fields (a HiveServer2 row set of 10000 rows is about 1 MB) left in one
// send() per 512 bytes, and a large batch was read 512 bytes per recv().
// 64 KiB each way makes that a few calls per message for 128 KiB per
// connection.
const uint32_t kBufferBytes = 64 * 1024;
}  // namespace

BufferedTransport::BufferedTransport(std::shared_ptr<TTransport> transport,
                                     std::shared_ptr<TConfiguration> config, bool whole_messages)
  : TBufferedTransport(transport, kBufferBytes, kBufferBytes,
                       config != nullptr ? config : ThriftConfiguration()),
    whole_messages_(whole_messages) {}

void BufferedTransport::writeSlow(const uint8_t* buf, uint32_t len) {
  if (!whole_messages_) {
    TBufferedTransport::writeSlow(buf, len);
    return;
  }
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
