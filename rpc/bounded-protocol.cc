// Copyright (c) the Orvex developers.

#include "rpc/bounded-protocol.h"

#include <algorithm>
#include <limits>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocolException.h>

using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;

namespace orvex {

BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<TTransport> trans)
  : TVirtualProtocol(trans) {
  // Every string byte and container element takes at least one byte of the
  // message, so neither can exceed the message size.
  int64_t max_message = trans->getConfiguration()->getMaxMessageSize();
  int32_t limit = static_cast<int32_t>(
      std::clamp<int64_t>(max_message, 1, std::numeric_limits<int32_t>::max()));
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
  // The count's sign and the container limit were checked by the caller.
  trans_->checkReadBytesAvailable(static_cast<int64_t>(count) * element_bytes);
}

int64_t BoundedBinaryProtocol::MinBytes(TType type) {
  switch (type) {
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
    case apache::thrift::protocol::T_DOUBLE:
    case apache::thrift::protocol::T_I16:
    case apache::thrift::protocol::T_I32:
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_STRING:
    case apache::thrift::protocol::T_MAP:
    case apache::thrift::protocol::T_SET:
    case apache::thrift::protocol::T_LIST:
      return getMinSerializedSize(type);
    default:
      // A message takes its end marker at least; an unknown type is
      // refused by the library when the elements are read.
      return 1;
  }
}

void BoundedBinaryProtocol::checkReadBytesAvailable(TSet& set) {
  CheckContainerSize(set.size_, MinBytes(set.elemType_));
}

void BoundedBinaryProtocol::checkReadBytesAvailable(TList& list) {
  CheckContainerSize(list.size_, MinBytes(list.elemType_));
}

void BoundedBinaryProtocol::checkReadBytesAvailable(TMap& map) {
  CheckContainerSize(map.size_, MinBytes(map.keyType_) + MinBytes(map.valueType_));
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
