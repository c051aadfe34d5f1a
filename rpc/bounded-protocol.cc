// Copyright (c) the Orvex developers.

#include "rpc/bounded-protocol.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocolException.h>

#include "rpc/thrift-util.h"

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;

namespace orvex {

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
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  }
  // Throws "MaxMessageSize reached" when the rest of the message is shorter.
  trans_->checkReadBytesAvailable(size);
}

void BoundedBinaryProtocol::CheckContainerSize(int32_t count, int64_t element_bytes) {
  if (count < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  }
  if (container_limit_ > 0 && count > container_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  }
  trans_->checkReadBytesAvailable(static_cast<int64_t>(count) * element_bytes);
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
  return result + readStringBody(str, size);
}

uint32_t BoundedBinaryProtocol::readBinary(std::string& str) { return readString(str); }

uint32_t BoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& type,
                                                 int32_t& seqid) {
  // As the library's, but the name goes through the checks above.
  uint32_t result = 0;
  int32_t size;
  result += readI32(size);
  if (size < 0) {
    if ((size & static_cast<int32_t>(VERSION_MASK)) != static_cast<int32_t>(VERSION_1)) {
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    }
    type = static_cast<TMessageType>(size & 0x000000ff);
    result += readString(name);
    result += readI32(seqid);
  } else {
    CheckStringSize(size);
    result += readStringBody(name, size);
    int8_t type_byte;
    result += readByte(type_byte);
    type = static_cast<TMessageType>(type_byte);
    result += readI32(seqid);
  }
  return result;
}

std::shared_ptr<TProtocol> BoundedBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> trans) {
  return std::make_shared<BoundedBinaryProtocol>(trans);
}

}  // namespace orvex
