// Copyright (c) the Orvex developers.
//
// The binary protocol of every RPC server and client, with reads bounded by
// what the message may still hold. The library sizes a string or a
// container from the length on the wire and allocates before it checks the
// transport's message size (and multiplies a container's count by its
// element size in 32 bits first), so a few bytes that announce 2^31 - 1
// bytes or elements would make the peer's reader allocate gigabytes. Here:
// - strings and containers are limited to the transport's maximum message
//   size (the library's own string and container limits);
// - a string (the method name included) or a container is refused before
//   anything is allocated for it when the bytes it needs exceed what remains
//   of the current message, counted in 64 bits (a nested message counts one
//   byte, its end marker);
// - a string longer than kStringChunkBytes grows as its bytes arrive, so
//   what it costs follows what the peer really sent, whatever length it
//   announced (a container's elements grow as they are read: the generated
//   readers append them);
// - a message's first word must be a versioned header or the length of a
//   method name of at most kMaxMethodNameBytes: anything else (an HTTP
//   request, TLS bytes on a plain port) is refused at once;
// - a field or element type byte that no value has on the wire is refused
//   before it is taken for a TType, whose range it may lie outside, and so is
//   a message type byte that is none of call, reply, exception and one-way.
// Transports that carry many messages must count what they read and restart
// at every readEnd() (BufferedTransport, TSaslTransport).

#ifndef ORVEX_RPC_BOUNDED_PROTOCOL_H
#define ORVEX_RPC_BOUNDED_PROTOCOL_H

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>

namespace orvex {

class BoundedBinaryProtocol
  : public apache::thrift::protocol::TVirtualProtocol<
        BoundedBinaryProtocol,
        apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
 public:
  // Writes strictly (message headers carry the version), reads leniently.
  // Strings up to this many bytes are allocated at once.
  static constexpr int32_t kStringChunkBytes = 64 * 1024;
  // The longest method name a message may carry.
  static constexpr int32_t kMaxMethodNameBytes = 256;

  explicit BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans);
  ~BoundedBinaryProtocol() override;

  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type,
                            int32_t& seqid);
  uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& type,
                          int16_t& id);
  uint32_t readMapBegin(apache::thrift::protocol::TType& key_type,
                        apache::thrift::protocol::TType& value_type, uint32_t& size);
  uint32_t readListBegin(apache::thrift::protocol::TType& element_type, uint32_t& size);
  uint32_t readSetBegin(apache::thrift::protocol::TType& element_type, uint32_t& size);
  uint32_t readString(std::string& str);
  uint32_t readBinary(std::string& str);

 private:
  // Reads 'size' bytes into 'str', growing it with the bytes that arrive.
  uint32_t ReadStringBody(std::string& str, int32_t size);
  // Refuses 'size' bytes of string body that the message cannot hold.
  void CheckStringSize(int32_t size);
  // Refuses 'count' elements of at least 'element_bytes' each.
  void CheckContainerSize(int32_t count, int64_t element_bytes);
};

// Whether 'e' is the refusal of a message larger than its transport's
// maximum message size: a string or container announcing more than the
// message may still hold (this protocol), or the transport's count of the
// message's bytes running out (the library).
bool IsMessageSizeRefusal(const apache::thrift::TException& e);

class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> trans) override;
};

}  // namespace orvex

#endif
