// Copyright (c) the Orvex developers.
//
// Properties of the generated messages that the rest of the system relies
// on: presence flags, wire rules, hand-written operators.

#include "rpc/thrift-util.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/Status_types.h"
#include "generated/TCLIService_types.h"
#include "generated/Types_types.h"
#include "util/debug-util.h"
#include "util/network-util.h"

namespace orvex {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

template <typename T>
std::string Serialize(const T& msg) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  msg.write(&protocol);
  return buffer->getBufferAsString();
}

template <typename T>
void Deserialize(const std::string& bytes, T* msg) {
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), bytes.size());
  TBinaryProtocol protocol(buffer);
  msg->read(&protocol);
}

// Setters of fields without a requiredness word mark them present, as
// setters of optional fields do.
TEST(GeneratedMessagesTest, SettersSetPresenceFlags) {
  TStatus status;
  EXPECT_FALSE(status.__isset.error_msgs);
  status.__set_error_msgs({"a"});
  EXPECT_TRUE(status.__isset.error_msgs);

  TColumnType type;
  EXPECT_FALSE(type.__isset.len);
  type.__set_len(10);
  EXPECT_TRUE(type.__isset.len);

  apache::hive::service::cli::thrift::TStatus hs2;
  hs2.__set_errorMessage("e");
  EXPECT_TRUE(hs2.__isset.errorMessage);
}

TEST(GeneratedMessagesTest, OptionalFieldsWrittenOnlyWhenPresent) {
  TColumnType type;
  type.type = TPrimitiveType::INT;
  type.len = 10;  // not marked present: must not be written
  TColumnType back;
  back.len = 99;
  Deserialize(Serialize(type), &back);
  EXPECT_FALSE(back.__isset.len);
  EXPECT_EQ(99, back.len);  // read() does not reset absent fields

  type.__set_len(10);
  TColumnType again;
  Deserialize(Serialize(type), &again);
  EXPECT_TRUE(again.__isset.len);
  EXPECT_EQ(10, again.len);

  // Equality counts an optional field only when present.
  TColumnType a, b;
  a.len = 1;
  b.len = 2;
  EXPECT_EQ(a, b);
  a.__set_len(2);
  b.len = 2;
  EXPECT_NE(a, b);
}

TEST(GeneratedMessagesTest, MissingRequiredFieldFailsAfterWholeStruct) {
  // A TStatus with only field 2 and an unknown field 3.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeStructBegin("TStatus");
  out.writeFieldBegin("error_msgs", TType::T_LIST, 2);
  out.writeListBegin(TType::T_STRING, 1);
  out.writeString(std::string("m"));
  out.writeListEnd();
  out.writeFieldEnd();
  out.writeFieldBegin("extra", TType::T_I64, 3);
  out.writeI64(5);
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeByte(42);  // what follows the structure stays unread

  TBinaryProtocol in(buffer);
  TStatus status;
  try {
    status.read(&in);
    FAIL() << "read accepted a status without its code";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
  }
  EXPECT_EQ(std::vector<std::string>{"m"}, status.error_msgs);
  int8_t next;
  in.readByte(next);
  EXPECT_EQ(42, next);
}

TEST(GeneratedMessagesTest, UndeclaredEnumValuesSurvive) {
  TStatus status;
  status.status_code = static_cast<TStatusCode::type>(99);
  TStatus back;
  Deserialize(Serialize(status), &back);
  EXPECT_EQ(99, back.status_code);
  EXPECT_EQ(0u, _TStatusCode_VALUES_TO_NAMES.count(99));
  EXPECT_STREQ("RECOVERABLE_ERROR",
               _TStatusCode_VALUES_TO_NAMES.at(TStatusCode::RECOVERABLE_ERROR));
}

TEST(ThriftUtilTest, NetworkAddressOrder) {
  auto addr = [](const std::string& host, int port) {
    TNetworkAddress a;
    a.hostname = host;
    a.port = port;
    return a;
  };
  EXPECT_LT(addr("a", 9), addr("b", 1));
  EXPECT_LT(addr("a", 1), addr("a", 2));
  EXPECT_LT(addr("Z", 5), addr("a", 5));  // byte order: upper case first
  EXPECT_LT(addr("a", -1), addr("a", 0));
  EXPECT_FALSE(addr("a", 1) < addr("a", 1));
  std::map<TNetworkAddress, int> m{{addr("h", 2), 2}, {addr("h", 1), 1}, {addr("g", 3), 3}};
  std::vector<int> order;
  for (const auto& e : m) order.push_back(e.second);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);
}

TEST(ThriftUtilTest, UniqueIdOrder) {
  auto id = [](int64_t hi, int64_t lo) {
    TUniqueId u;
    u.hi = hi;
    u.lo = lo;
    return u;
  };
  EXPECT_LT(id(-1, 100), id(0, 0));
  EXPECT_LT(id(7, -5), id(7, 3));
  EXPECT_FALSE(id(7, 3) < id(7, 3));
  EXPECT_FALSE(id(8, 0) < id(7, 100));
}

// The generated headers declare operator<< without defining it; ours must
// be the ones that link and print.
TEST(ThriftUtilTest, StreamOperators) {
  TUniqueId id;
  id.hi = 0x1a;
  id.lo = -1;
  TNetworkAddress addr;
  addr.hostname = "host";
  addr.port = 22000;
  std::ostringstream out;
  // The id leaves the stream's base alone; the address leaves it decimal.
  out << std::oct << id << " " << 8 << " " << addr << " " << 8;
  EXPECT_EQ("1a:ffffffffffffffff 10 host:22000 8", out.str());
  EXPECT_EQ("1a-ffffffffffffffff", PrintId(id, "-"));
}

}  // namespace
}  // namespace orvex
