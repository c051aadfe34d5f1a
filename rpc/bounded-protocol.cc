// Copyright (c) the Orvex developers.

#include "rpc/bounded-protocol.h"

#include <algorithm>
#include <cstdio>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/thrift-util.h"

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace orvex {

namespace {

constexpr const char* kLargerThanLimit = " bytes: the message is larger than the limit of ";
// The library's text when a transport's count of a message's bytes runs out.
constexpr const char* kTransportCountRanOut = "MaxMessageSize reached";

// The message-size check of the transport, with an error that names the
// limit.
void CheckAvailable(TTransport* trans, int64_t bytes) {
  try {
    trans->checkReadBytesAvailable(bytes);
  } catch (const TTransportException&) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
        "announces " + std::to_string(bytes) + kLargerThanLimit +
        std::to_string(trans->getConfiguration()->getMaxMessageSize()) + " bytes");
  }
}

}  // namespace

bool IsMessageSizeRefusal(const apache::thrift::TException& e) {
  if (auto* protocol_error = dynamic_cast<const TProtocolException*>(&e)) {
    return protocol_error->getType() == TProtocolException::SIZE_LIMIT &&
           std::string(e.what()).find(kLargerThanLimit) != std::string::npos;
  }
  if (auto* transport_error = dynamic_cast<const TTransportException*>(&e)) {
    return transport_error->getType() == TTransportException::END_OF_FILE &&
           std::string(e.what()) == kTransportCountRanOut;
  }
  return false;
}

BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<TTransport> trans)
  : TVirtualProtocol(trans) {
  int32_t limit = ThriftReadSizeLimit(trans->getConfiguration()->getMaxMessageSize());
  setStringSizeLimit(limit);
  setContainerSizeLimit(limit);
  setStrict(/*strict_read=*/false, /*strict_write=*/true);
}

BoundedBinaryProtocol::~BoundedBinaryProtocol() = default;

void BoundedBinaryProtocol::CheckStringSize(int32_t size) {
  if (size < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  }
  if (string_limit_ > 0 && size > string_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
        "a string of " + std::to_string(size) + " bytes exceeds the limit of " +
        std::to_string(string_limit_) + " bytes");
  }
  CheckAvailable(trans_, size);
}

void BoundedBinaryProtocol::CheckContainerSize(int32_t count, int64_t element_bytes) {
  if (count < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  }
  if (container_limit_ > 0 && count > container_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
        "a container of " + std::to_string(count) + " elements exceeds the limit of " +
        std::to_string(container_limit_) + " bytes");
  }
  CheckAvailable(trans_, static_cast<int64_t>(count) * element_bytes);
}

namespace {

// The fewest bytes a value of the wire type 'type' takes, or 0 for a byte
// that is no type a value has on the wire.
int64_t MinBytes(int8_t type) {
  switch (type) {
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
      return 1;
    case apache::thrift::protocol::T_I16:
      return 2;
    case apache::thrift::protocol::T_I32:
    case apache::thrift::protocol::T_STRING:  // its length
      return 4;
    case apache::thrift::protocol::T_DOUBLE:
    case apache::thrift::protocol::T_I64:
      return 8;
    case apache::thrift::protocol::T_STRUCT:  // its end marker
      return 1;
    case apache::thrift::protocol::T_MAP:
      return 6;
    case apache::thrift::protocol::T_SET:
    case apache::thrift::protocol::T_LIST:
      return 5;
    default:
      return 0;
  }
}

TType CheckedType(int8_t type) {
  if (MinBytes(type) == 0) {
    throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
  }
  return static_cast<TType>(type);
}

// A message type byte as a TMessageType. Only the four kinds of message
// exist; any other byte is refused here, before it is stored in the enum,
// whose range it may lie outside (the dispatcher reads it back to refuse it).
TMessageType CheckedMessageType(int32_t type) {
  if (type < apache::thrift::protocol::T_CALL || type > apache::thrift::protocol::T_ONEWAY) {
    throw TProtocolException(TProtocolException::INVALID_DATA,
        "message type " + std::to_string(type) + " is no Thrift message type");
  }
  return static_cast<TMessageType>(type);
}

}  // namespace

uint32_t BoundedBinaryProtocol::readFieldBegin(std::string& name, TType& type, int16_t& id) {
  int8_t type_byte;
  uint32_t result = readByte(type_byte);
  if (type_byte == apache::thrift::protocol::T_STOP) {
    type = apache::thrift::protocol::T_STOP;
    id = 0;
    return result;
  }
  type = CheckedType(type_byte);
  return result + readI16(id);
}

uint32_t BoundedBinaryProtocol::readMapBegin(TType& key_type, TType& value_type,
                                             uint32_t& size) {
  int8_t key_byte, value_byte;
  int32_t count;
  uint32_t result = readByte(key_byte);
  result += readByte(value_byte);
  result += readI32(count);
  key_type = CheckedType(key_byte);
  value_type = CheckedType(value_byte);
  CheckContainerSize(count, MinBytes(key_byte) + MinBytes(value_byte));
  size = static_cast<uint32_t>(count);
  return result;
}

uint32_t BoundedBinaryProtocol::readListBegin(TType& element_type, uint32_t& size) {
  int8_t element_byte;
  int32_t count;
  uint32_t result = readByte(element_byte);
  result += readI32(count);
  element_type = CheckedType(element_byte);
  CheckContainerSize(count, MinBytes(element_byte));
  size = static_cast<uint32_t>(count);
  return result;
}

uint32_t BoundedBinaryProtocol::readSetBegin(TType& element_type, uint32_t& size) {
  return readListBegin(element_type, size);
}

uint32_t BoundedBinaryProtocol::readString(std::string& str) {
  int32_t size;
  uint32_t result = readI32(size);
  CheckStringSize(size);
  return result + ReadStringBody(str, size);
}

uint32_t BoundedBinaryProtocol::ReadStringBody(std::string& str, int32_t size) {
  if (size <= kStringChunkBytes) return readStringBody(str, size);
  // The library would size the string to the announced length before a byte
  // of it has arrived. Here it grows by at most what has arrived (and one
  // chunk), so a peer that announces 2 GiB and sends 1 KB costs 64 KiB.
  str.clear();
  int32_t done = 0;
  while (done < size) {
    int32_t chunk = std::min(size - done, std::max(kStringChunkBytes, done));
    str.resize(static_cast<size_t>(done) + static_cast<size_t>(chunk));
    trans_->readAll(reinterpret_cast<uint8_t*>(&str[done]), static_cast<uint32_t>(chunk));
    done += chunk;
  }
  return static_cast<uint32_t>(size);
}

uint32_t BoundedBinaryProtocol::readBinary(std::string& str) { return readString(str); }

namespace {

// What a first word that starts no message looks like, for the log.
std::string DescribeFirstWord(int32_t word) {
  uint32_t w = static_cast<uint32_t>(word);
  char text[96];
  unsigned char b0 = static_cast<unsigned char>(w >> 24);
  unsigned char b1 = static_cast<unsigned char>(w >> 16);
  const char* guess = "";
  if (b0 == 0x16 && b1 == 0x03) {
    guess = " (a TLS handshake on a plain port?)";
  } else if (b0 >= 'A' && b0 <= 'Z' && b1 >= 'A' && b1 <= 'Z') {
    guess = " (an HTTP request?)";
  }
  snprintf(text, sizeof(text), "0x%08x%s", w, guess);
  return text;
}

}  // namespace

uint32_t BoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& type,
                                                 int32_t& seqid) {
  // As the library's, but the name goes through the checks above, and a
  // first word that is neither a versioned header nor the length of a
  // method name is refused before anything else is read.
  uint32_t result = 0;
  int32_t size;
  result += readI32(size);
  if (size < 0) {
    if ((size & static_cast<int32_t>(VERSION_MASK)) != static_cast<int32_t>(VERSION_1)) {
      throw TProtocolException(TProtocolException::BAD_VERSION,
          "Bad version identifier: first word " + DescribeFirstWord(size) +
          " is no Thrift message header");
    }
    type = CheckedMessageType(size & 0x000000ff);
    int32_t name_size;
    result += readI32(name_size);
    if (name_size > kMaxMethodNameBytes) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT,
          "method name of " + std::to_string(name_size) + " bytes; at most " +
          std::to_string(kMaxMethodNameBytes) + " are accepted");
    }
    CheckStringSize(name_size);
    result += ReadStringBody(name, name_size);
    result += readI32(seqid);
  } else {
    if (size > kMaxMethodNameBytes) {
      throw TProtocolException(TProtocolException::INVALID_DATA,
          "first word " + DescribeFirstWord(size) +
          " is neither a Thrift message header nor the length of a method name");
    }
    CheckStringSize(size);
    result += ReadStringBody(name, size);
    int8_t type_byte;
    result += readByte(type_byte);
    type = CheckedMessageType(type_byte);
    result += readI32(seqid);
  }
  return result;
}

std::shared_ptr<TProtocol> BoundedBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> trans) {
  return std::make_shared<BoundedBinaryProtocol>(trans);
}

}  // namespace orvex
