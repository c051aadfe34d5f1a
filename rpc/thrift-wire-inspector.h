// Copyright (c) the Orvex developers.
//
// Test support: looks at binary-protocol bytes without knowing the message,
// so tests can check what goes on the wire (ids, wire types, values, order)
// against the definitions instead of against the generated code, and builds
// hand-made inputs field by field.

#ifndef ORVEX_RPC_THRIFT_WIRE_INSPECTOR_H
#define ORVEX_RPC_THRIFT_WIRE_INSPECTOR_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocol.h>

#include "rpc/thrift-util.h"

namespace orvex {

using apache::thrift::protocol::TType;

struct WireField;

// One decoded value.
struct WireValue {
  TType type = apache::thrift::protocol::T_STOP;
  int64_t i = 0;  // bool, byte, i16, i32, i64
  double d = 0;   // double
  std::string s;  // string, binary
  std::vector<WireField> fields;  // struct: its fields in wire order
  TType elem_type = apache::thrift::protocol::T_STOP;  // list, set; map: value type
  TType key_type = apache::thrift::protocol::T_STOP;   // map
  // list, set: the elements; map: key, value, key, value, ...
  std::vector<WireValue> elems;

  // Field ids of a struct, in wire order.
  std::vector<int> Ids() const;
  // Field types of a struct, in wire order.
  std::vector<TType> Types() const;
  bool Has(int16_t id) const;
  // The field with this id; throws std::out_of_range when there is none.
  const WireValue& Field(int16_t id) const;
};

struct WireField {
  int16_t id;
  WireValue value;
};

// Decodes the binary-protocol struct at the start of 'bytes'. Throws the
// library's exceptions on malformed input.
WireValue InspectStruct(const std::string& bytes);

// The message's bytes in the binary (or compact) protocol; fails the
// calling test through an exception if serialization fails.
template <class T>
std::string WireBytes(const T& msg, bool compact = false) {
  ThriftSerializer serializer(compact);
  std::string bytes;
  Status status = serializer.Serialize(msg, &bytes);
  if (!status.ok()) throw std::runtime_error(status.GetErrorMsg());
  return bytes;
}

template <class T>
WireValue Inspect(const T& msg) {
  return InspectStruct(WireBytes(msg));
}

// Reads 'bytes' (binary protocol) into 'msg' through DeserializeThriftMsg.
template <class T>
Status ReadWire(const std::string& bytes, T* msg) {
  uint32_t len = static_cast<uint32_t>(bytes.size());
  return DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false,
                              msg, true);
}

// For tables of cases: the ids from..to; a message of type T, filled by
// 'fill', as bytes; a reader of bytes into a fresh T.
std::vector<int> IdRange(int from, int to);

template <class T>
std::function<std::string()> WireOf(std::function<void(T*)> fill = nullptr) {
  return [fill]() {
    T msg;
    if (fill) fill(&msg);
    return WireBytes(msg);
  };
}

template <class T>
std::function<Status(const std::string&)> ReaderOf() {
  return [](const std::string& bytes) {
    T msg;
    return ReadWire(bytes, &msg);
  };
}

// Builds binary-protocol structs by hand, e.g.
//   WireBuilder().I32(1, 5).Struct(2).String(1, "x").End().End().bytes()
// End() writes the field stop of the innermost open struct.
class WireBuilder {
 public:
  WireBuilder();
  WireBuilder(const WireBuilder&) = delete;
  WireBuilder& operator=(const WireBuilder&) = delete;

  WireBuilder& Bool(int16_t id, bool v);
  WireBuilder& Byte(int16_t id, int8_t v);
  WireBuilder& I16(int16_t id, int16_t v);
  WireBuilder& I32(int16_t id, int32_t v);
  WireBuilder& I64(int16_t id, int64_t v);
  WireBuilder& Double(int16_t id, double v);
  WireBuilder& String(int16_t id, const std::string& v);
  // A list of strings, or of i32.
  WireBuilder& StringList(int16_t id, const std::vector<std::string>& v);
  WireBuilder& I32List(int16_t id, const std::vector<int32_t>& v);
  // A field holding a struct; its fields follow until End().
  WireBuilder& Struct(int16_t id);
  // A list header of 'count' structs; each element is its fields and End().
  WireBuilder& StructList(int16_t id, int32_t count);
  // A map header; entries are written with the raw value writers below.
  WireBuilder& Map(int16_t id, TType key, TType value, int32_t count);
  WireBuilder& RawI64(int64_t v);
  WireBuilder& RawString(const std::string& v);
  WireBuilder& End();
  // Appends bytes as they are.
  WireBuilder& Raw(const std::string& bytes);

  std::string bytes() const;

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> mem_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> out_;
};

}  // namespace orvex

#endif
