// Copyright (c) the Orvex developers.

#include "rpc/buffered-transport.h"

#include "rpc/thrift-util.h"

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;

namespace orvex {

BufferedTransport::BufferedTransport(std::shared_ptr<TTransport> transport,
                                     std::shared_ptr<TConfiguration> config)
  : TBufferedTransport(transport, config != nullptr ? config : ThriftConfiguration()) {}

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
