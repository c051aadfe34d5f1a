// Copyright (c) the Orvex developers.

#include "rpc/thrift-wire-inspector.h"

#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace orvex {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
namespace tt = apache::thrift::protocol;

// Turns one struct in the binary protocol into a tree of WireValue nodes without using generated
// classes, and builds such bytes by hand. InspectStruct runs the recursive ReadValue over the
// input, and the tree is then queried by field id. WireBuilder appends each call straight to one
// memory buffer, so call order is byte order: after a Struct, StructList or Map header the caller
// must write the contents, and End closes every struct, the outermost included.
std::vector<int> WireValue::Ids() const {
  std::vector<int> ids;
  for (const WireField& f : fields) ids.push_back(f.id);
  return ids;
}

std::vector<TType> WireValue::Types() const {
  std::vector<TType> types;
  for (const WireField& f : fields) types.push_back(f.value.type);
  return types;
}

bool WireValue::Has(int16_t id) const {
  for (const WireField& f : fields) {
    if (f.id == id) return true;
  }
  return false;
}

// Returns the first match if an id occurs twice on the wire. The reference points into this
// value's own fields, so it must not outlive the tree.
const WireValue& WireValue::Field(int16_t id) const {
  for (const WireField& f : fields) {
    if (f.id == id) return f.value;
  }
  throw std::out_of_range("no field " + std::to_string(id) + " on the wire");
}

// Both ends are included: IdRange(2, 4) gives 2, 3, 4. The result is empty when 'from' is greater
// than 'to'.
std::vector<int> IdRange(int from, int to) {
  std::vector<int> ids;
  for (int i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

namespace {

// Consumes exactly one value of the given type. The type comes from the caller because the wire
// states it in the enclosing field, list or map header, not beside the value.
WireValue ReadValue(TProtocol* in, TType type) {
  WireValue v;
  v.type = type;
  switch (type) {
    case tt::T_BOOL: {
      bool b;
      in->readBool(b);
      v.i = b;
      break;
    }
    case tt::T_BYTE: {
      int8_t b;
      in->readByte(b);
      v.i = b;
      break;
    }
    case tt::T_I16: {
      int16_t n;
      in->readI16(n);
      v.i = n;
      break;
    }
    case tt::T_I32: {
      int32_t n;
      in->readI32(n);
      v.i = n;
      break;
    }
    case tt::T_I64:
      in->readI64(v.i);
      break;
    case tt::T_DOUBLE:
      in->readDouble(v.d);
      break;
    case tt::T_STRING:
      in->readBinary(v.s);
      break;
    case tt::T_STRUCT: {
      std::string name;
      in->readStructBegin(name);
      while (true) {
        TType field_type;
        int16_t id;
        in->readFieldBegin(name, field_type, id);
        // The stop marker has no value behind it, so the loop must leave before ReadValue.
        if (field_type == tt::T_STOP) break;
        // Fields stay in wire order, and repeated ids are all kept.
        v.fields.push_back(WireField{id, ReadValue(in, field_type)});
        in->readFieldEnd();
      }
      in->readStructEnd();
      break;
    }
    case tt::T_LIST:
    case tt::T_SET: {
      uint32_t size;
      if (type == tt::T_LIST) {
        in->readListBegin(v.elem_type, size);
      } else {
        in->readSetBegin(v.elem_type, size);
      }
      for (uint32_t i = 0; i < size; ++i) v.elems.push_back(ReadValue(in, v.elem_type));
      break;
    }
    case tt::T_MAP: {
      uint32_t size;
      in->readMapBegin(v.key_type, v.elem_type, size);
      // Pairs are flattened, key first: pair k sits at elems[2k] and elems[2k + 1], so a map of 3
      // yields 6 elements.
      for (uint32_t i = 0; i < size; ++i) {
        v.elems.push_back(ReadValue(in, v.key_type));
        v.elems.push_back(ReadValue(in, v.elem_type));
      }
      break;
    }
    default:
      // A value of unknown type has unknown length, so nothing after it could be located.
      throw std::runtime_error("unexpected wire type " + std::to_string(type));
  }
  return v;
}

}  // namespace

WireValue InspectStruct(const std::string& bytes) {
  // OBSERVE borrows the caller's bytes without copying; the const_cast only satisfies the
  // constructor, as this code just reads.
  auto mem = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE, ThriftConfiguration());
  TBinaryProtocol in(mem);
  // Stops at the struct's own stop marker; bytes after it are not examined.
  return ReadValue(&in, tt::T_STRUCT);
}

WireBuilder::WireBuilder()
  : mem_(std::make_shared<TMemoryBuffer>(ThriftConfiguration())),
    out_(std::make_shared<TBinaryProtocol>(mem_)) {}

// The binary protocol does not write field names, hence the empty one. Bool(1, true) appends 02 00
// 01 01: type, two-byte id, value.
WireBuilder& WireBuilder::Bool(int16_t id, bool v) {
  out_->writeFieldBegin("", tt::T_BOOL, id);
  out_->writeBool(v);
  return *this;
}

WireBuilder& WireBuilder::Byte(int16_t id, int8_t v) {
  out_->writeFieldBegin("", tt::T_BYTE, id);
  out_->writeByte(v);
  return *this;
}

WireBuilder& WireBuilder::I16(int16_t id, int16_t v) {
  out_->writeFieldBegin("", tt::T_I16, id);
  out_->writeI16(v);
  return *this;
}

WireBuilder& WireBuilder::I32(int16_t id, int32_t v) {
  out_->writeFieldBegin("", tt::T_I32, id);
  out_->writeI32(v);
  return *this;
}

WireBuilder& WireBuilder::I64(int16_t id, int64_t v) {
  out_->writeFieldBegin("", tt::T_I64, id);
  out_->writeI64(v);
  return *this;
}

WireBuilder& WireBuilder::Double(int16_t id, double v) {
  out_->writeFieldBegin("", tt::T_DOUBLE, id);
  out_->writeDouble(v);
  return *this;
}

WireBuilder& WireBuilder::String(int16_t id, const std::string& v) {
  out_->writeFieldBegin("", tt::T_STRING, id);
  out_->writeBinary(v);
  return *this;
}

WireBuilder& WireBuilder::StringList(int16_t id, const std::vector<std::string>& v) {
  out_->writeFieldBegin("", tt::T_LIST, id);
  out_->writeListBegin(tt::T_STRING, static_cast<uint32_t>(v.size()));
  for (const std::string& s : v) out_->writeBinary(s);
  return *this;
}

WireBuilder& WireBuilder::I32List(int16_t id, const std::vector<int32_t>& v) {
  out_->writeFieldBegin("", tt::T_LIST, id);
  out_->writeListBegin(tt::T_I32, static_cast<uint32_t>(v.size()));
  for (int32_t n : v) out_->writeI32(n);
  return *this;
}

// Writes only the field header. In Struct(1).I32(2, 7).End().End() the first End closes the inner
// struct, the second the outer.
WireBuilder& WireBuilder::Struct(int16_t id) {
  out_->writeFieldBegin("", tt::T_STRUCT, id);
  return *this;
}

// 'count' is not checked against what follows. With 2, the caller owes two runs of fields, each
// closed by End, before continuing the enclosing struct.
WireBuilder& WireBuilder::StructList(int16_t id, int32_t count) {
  out_->writeFieldBegin("", tt::T_LIST, id);
  out_->writeListBegin(tt::T_STRUCT, static_cast<uint32_t>(count));
  return *this;
}

// The caller then writes 'count' pairs without field headers, key before value, for example
// RawString and then RawI64.
WireBuilder& WireBuilder::Map(int16_t id, TType key, TType value, int32_t count) {
  out_->writeFieldBegin("", tt::T_MAP, id);
  out_->writeMapBegin(key, value, static_cast<uint32_t>(count));
  return *this;
}

WireBuilder& WireBuilder::RawI64(int64_t v) {
  out_->writeI64(v);
  return *this;
}

WireBuilder& WireBuilder::RawString(const std::string& v) {
  out_->writeBinary(v);
  return *this;
}

WireBuilder& WireBuilder::End() {
  out_->writeFieldStop();
  return *this;
}

// Bypasses the protocol, adding neither header nor length. The order still holds because out_
// keeps no unwritten bytes of its own.
WireBuilder& WireBuilder::Raw(const std::string& bytes) {
  mem_->write(reinterpret_cast<const uint8_t*>(bytes.data()),
              static_cast<uint32_t>(bytes.size()));
  return *this;
}

// Copies what has been written so far and adds no stop marker.
std::string WireBuilder::bytes() const { return mem_->getBufferAsString(); }

}  // namespace orvex
