// Copyright (c) the Orvex developers.
//
// Test support: the compiler's own description of our definitions
// (`thrift --gen json`) and messages synthesized from it, so that a test can
// cover every structure of a definition file (every field written, one left
// out, one under another wire type) without a hand-kept list that could miss
// one.

#ifndef ORVEX_GENERATED_IDL_DESCRIPTION_H
#define ORVEX_GENERATED_IDL_DESCRIPTION_H

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/thrift-util.h"

namespace orvex {

// A memory buffer with a binary protocol over it, holding 'bytes' to read.
struct WireBuffer {
  WireBuffer()
    : mem(std::make_shared<apache::thrift::transport::TMemoryBuffer>(ThriftConfiguration())),
      prot(mem) {}
  explicit WireBuffer(const std::string& bytes) : WireBuffer() {
    mem->write(reinterpret_cast<const uint8_t*>(bytes.data()),
               static_cast<uint32_t>(bytes.size()));
  }
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> mem;
  apache::thrift::protocol::TBinaryProtocol prot;
};

namespace idl {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
namespace tt = apache::thrift::protocol;

// A field type as the JSON description gives it.
struct FieldType {
  std::string id;   // bool, i8, i16, i32, i64, double, string, binary, list, set, map, struct
  std::string cls;  // struct, union, exception: its name without the file prefix
  std::shared_ptr<FieldType> elem, key, value;
};

struct FieldDesc {
  int16_t key;
  std::string name;
  FieldType type;
  std::string required;  // required, optional, req_out
};

struct StructDesc {
  std::string name;
  bool is_union = false;
  std::vector<FieldDesc> fields;
};

// With 'file' set, a class names its file too ("Types.TColumnType"), as
// distinct files may define structures of one name; else the file is cut.
inline FieldType ParseType(const rapidjson::Value& id, const rapidjson::Value* type,
                           const std::string& file = "") {
  FieldType t;
  t.id = id.GetString();
  if (type == nullptr) return t;
  auto sub = [&](const char* id_key, const char* type_key) {
    const rapidjson::Value* inner =
        type->HasMember(type_key) ? &(*type)[type_key] : nullptr;
    return std::make_shared<FieldType>(ParseType((*type)[id_key], inner, file));
  };
  if (t.id == "list" || t.id == "set") t.elem = sub("elemTypeId", "elemType");
  if (t.id == "map") {
    t.key = sub("keyTypeId", "keyType");
    t.value = sub("valueTypeId", "valueType");
  }
  if (type->HasMember("class")) {
    t.cls = (*type)["class"].GetString();
    size_t dot = t.cls.rfind('.');
    if (file.empty() && dot != std::string::npos) t.cls = t.cls.substr(dot + 1);
    if (!file.empty() && dot == std::string::npos) t.cls = file + "." + t.cls;
  }
  return t;
}

// The structures of one description file, by name ("File.Name" when
// 'qualify'); 'order' gets the names in definition order.
inline std::map<std::string, StructDesc> LoadStructs(const std::string& path,
                                                     std::vector<std::string>* order,
                                                     bool qualify = false) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  CHECK(!doc.HasParseError() && doc.IsObject()) << path;
  std::string file;
  if (qualify) {
    file = path.substr(path.rfind('/') + 1);
    file = file.substr(0, file.rfind('.'));
  }
  std::map<std::string, StructDesc> out;
  for (const auto& s : doc["structs"].GetArray()) {
    StructDesc d;
    d.name = (qualify ? file + "." : "") + s["name"].GetString();
    d.is_union = s["isUnion"].GetBool();
    for (const auto& f : s["fields"].GetArray()) {
      FieldDesc fd;
      fd.key = static_cast<int16_t>(f["key"].GetInt());
      fd.name = f["name"].GetString();
      fd.type = ParseType(f["typeId"], f.HasMember("type") ? &f["type"] : nullptr, file);
      fd.required = f["required"].GetString();
      d.fields.push_back(fd);
    }
    if (order != nullptr) order->push_back(d.name);
    out[d.name] = d;
  }
  return out;
}

inline TType WireType(const FieldType& t) {
  static const std::map<std::string, TType> types = {
      {"bool", tt::T_BOOL},     {"i8", tt::T_BYTE},    {"i16", tt::T_I16},
      {"i32", tt::T_I32},       {"i64", tt::T_I64},    {"double", tt::T_DOUBLE},
      {"string", tt::T_STRING}, {"binary", tt::T_STRING}, {"list", tt::T_LIST},
      {"set", tt::T_SET},       {"map", tt::T_MAP},    {"struct", tt::T_STRUCT},
      {"union", tt::T_STRUCT},  {"exception", tt::T_STRUCT}};
  auto it = types.find(t.id);
  CHECK(it != types.end()) << t.id;
  return it->second;
}

// Writes a value of every field ("full"), in id order, leaving out one field
// or sending it under another wire type. A union gets its first member only.
class Synthesizer {
 public:
  explicit Synthesizer(std::map<std::string, StructDesc> structs) : structs_(std::move(structs)) {}

  void WriteStruct(TProtocol* p, const std::string& name, int omit = -1,
                   int wrong_type = -1) const {
    auto it = structs_.find(name);
    CHECK(it != structs_.end()) << name;
    const StructDesc& d = it->second;
    p->writeStructBegin(name.c_str());
    std::vector<FieldDesc> fields = d.fields;
    std::stable_sort(fields.begin(), fields.end(),
                     [](const FieldDesc& a, const FieldDesc& b) { return a.key < b.key; });
    for (const FieldDesc& f : fields) {
      if (f.key == omit) continue;
      if (f.key == wrong_type) {
        TType other = WireType(f.type) == tt::T_STRING ? tt::T_I32 : tt::T_STRING;
        p->writeFieldBegin(f.name.c_str(), other, f.key);
        if (other == tt::T_I32) p->writeI32(1); else p->writeString("wrong");
      } else {
        p->writeFieldBegin(f.name.c_str(), WireType(f.type), f.key);
        WriteValue(p, f.type);
      }
      p->writeFieldEnd();
      if (d.is_union) break;
    }
    p->writeFieldStop();
    p->writeStructEnd();
  }

  void WriteValue(TProtocol* p, const FieldType& t) const {
    switch (WireType(t)) {
      case tt::T_BOOL: p->writeBool(true); break;
      case tt::T_BYTE: p->writeByte(5); break;
      case tt::T_I16: p->writeI16(6); break;
      case tt::T_I32: p->writeI32(2); break;
      case tt::T_I64: p->writeI64(int64_t{1} << 40); break;
      case tt::T_DOUBLE: p->writeDouble(1.5); break;
      case tt::T_STRING: p->writeString("text"); break;
      case tt::T_LIST:
        p->writeListBegin(WireType(*t.elem), 1);
        WriteValue(p, *t.elem);
        p->writeListEnd();
        break;
      case tt::T_SET:
        p->writeSetBegin(WireType(*t.elem), 1);
        WriteValue(p, *t.elem);
        p->writeSetEnd();
        break;
      case tt::T_MAP:
        p->writeMapBegin(WireType(*t.key), WireType(*t.value), 1);
        WriteValue(p, *t.key);
        WriteValue(p, *t.value);
        p->writeMapEnd();
        break;
      case tt::T_STRUCT: WriteStruct(p, t.cls); break;
      default: CHECK(false);
    }
  }

  std::string Bytes(const std::string& name, int omit = -1, int wrong_type = -1) const {
    WireBuffer b;
    WriteStruct(&b.prot, name, omit, wrong_type);
    return b.mem->getBufferAsString();
  }

  const std::map<std::string, StructDesc>& structs() const { return structs_; }

 private:
  std::map<std::string, StructDesc> structs_;
};

// Reads one T from 'p' and writes it back.
struct Codec {
  std::function<void(TProtocol*)> read;
  std::function<std::string(TProtocol*)> read_and_write;
};

template <class T>
Codec CodecOf() {
  return {[](TProtocol* p) { T().read(p); },
          [](TProtocol* p) {
            T t;
            t.read(p);
            WireBuffer out;
            t.write(&out.prot);
            return out.mem->getBufferAsString();
          }};
}

// The type of the protocol exception 'f' throws; -1 when it throws none.
inline int ExceptionType(const std::function<void()>& f) {
  try {
    f();
  } catch (const TProtocolException& e) {
    return e.getType();
  }
  return -1;
}

}  // namespace idl
}  // namespace orvex

#endif
