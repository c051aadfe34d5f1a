// Copyright (c) the Orvex developers.
//
// The buffered transport of every Thrift connection that is not SASL.

#ifndef ORVEX_RPC_BUFFERED_TRANSPORT_H
#define ORVEX_RPC_BUFFERED_TRANSPORT_H

#include <memory>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

namespace orvex {

// A buffered transport whose maximum message size (from its configuration)
// bounds each message on its own. The library counts the bytes a protocol
// takes from the buffer and never starts the count again, so a long-lived
// connection would fail with "MaxMessageSize reached" once all its messages
// together exceeded the maximum. Every generated reader ends a message with
// readEnd(), which starts the count afresh here. Only the transport the
// protocol reads from counts; one underneath (SASL) never does.
class BufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  // 'config' null: the process's configuration (ThriftConfiguration()).
  // With 'whole_messages', everything written up to a flush reaches
  // 'transport' in one write: over SASL that is one frame per message,
  // which clients that read a message as one frame (as over a framed
  // transport) need.
  explicit BufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                             std::shared_ptr<apache::thrift::TConfiguration> config = nullptr,
                             bool whole_messages = false);

  // Each way (the library's default is 512 bytes, which sent a HiveServer2
  // row set of 10,000 rows in some 2,000 pieces): a message of a few
  // kilobytes (a start request, a report) comes in one receive, and one
  // written in pieces goes out in pieces of this size. Kept small because
  // every client connection holds two.
  static const uint32_t kBufferBytes = 8192;
  // A message up to this size reaches the transport in one write at its
  // flush.
  static const size_t kMaxCoalescedBytes = 64 * 1024;

  uint32_t readEnd() override;
  void flush() override;

  // Count what they hand out towards the message size, which the library's
  // buffered reads do not, so a reader's checks see what remains of the
  // current message.
  uint32_t read_virt(uint8_t* buf, uint32_t len) override;
  uint32_t readAll_virt(uint8_t* buf, uint32_t len) override;

 protected:
  void writeSlow(const uint8_t* buf, uint32_t len) override;
  uint32_t readSlow(uint8_t* buf, uint32_t len) override;

 private:
  const bool whole_messages_;
  // What the write buffer could not hold since the last flush, in order
  // (without whole_messages_, up to kMaxCoalescedBytes).
  std::vector<uint8_t> pending_;
};

// Starts 'transport's count towards its maximum message size afresh, from
// the maximum of the configuration it has now. The library sets the count
// only when a transport is built, so a transport built with the library's
// default (100 MiB, as the server socket builds the sockets it accepts) and
// given a configuration later would still refuse a larger read.
void ResetMessageSizeCount(apache::thrift::transport::TTransport* transport);

// Makes a BufferedTransport over each accepted connection.
class BufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  // 'config' null: the process's configuration.
  explicit BufferedTransportFactory(
      std::shared_ptr<apache::thrift::TConfiguration> config = nullptr);

  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  const std::shared_ptr<apache::thrift::TConfiguration> config_;
};

}  // namespace orvex

#endif
