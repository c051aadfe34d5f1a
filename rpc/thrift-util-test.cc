// Copyright (c) the Orvex developers.
//
// Properties of the generated messages that the rest of the system relies
// on: presence flags, wire rules, hand-written operators.

#include "rpc/thrift-util.h"

#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/OrvexInternalService_types.h"
#include "generated/Results_types.h"
#include "generated/RuntimeProfile_types.h"
#include "generated/Status_types.h"
#include "generated/TCLIService_types.h"
#include "generated/Types_types.h"
#include "generated/hive_metastore_types.h"
#include "rpc/thrift-wire-inspector.h"
#include "util/debug-util.h"
#include "util/log-capture.h"
#include "util/network-util.h"

namespace orvex {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Calls the generated write() on the library's own protocol instead of going through
// ThriftSerializer, so the tests that use it check the generated code alone.
template <typename T>
std::string Serialize(const T& msg) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  msg.write(&protocol);
  return buffer->getBufferAsString();
}

// The memory buffer only observes 'bytes' and does not copy them; the const_cast is sound because
// the protocol just reads. Nothing resets 'msg' first, so a field absent from 'bytes' keeps the
// value the caller put there, and a read error reaches the test as an exception.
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

  // HiveServer2 has a TStatus of its own, generated from another file; the full namespace keeps it
  // apart from orvex::TStatus.
  apache::hive::service::cli::thrift::TStatus hs2;
  hs2.__set_errorMessage("e");
  EXPECT_TRUE(hs2.__isset.errorMessage);
}

TEST(GeneratedMessagesTest, OptionalFieldsWrittenOnlyWhenPresent) {
  TColumnType type;
  type.type = TPrimitiveType::INT;
  type.len = 10;  // not marked present: must not be written
  TColumnType back;
  // A value that differs from both the default and the 10 held by 'type' tells the three outcomes
  // apart: 99 means untouched, 10 would mean that the unmarked field was written after all.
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
  // Neither flag is set, so the differing values 1 and 2 do not count. Below, both hold 2 but only
  // 'a' is marked present, and that alone makes them unequal.
  a.len = 1;
  b.len = 2;
  EXPECT_EQ(a, b);
  a.__set_len(2);
  b.len = 2;
  EXPECT_NE(a, b);
}

// The generated read() checks for required fields only after it has met the stop marker. A failed
// read has therefore consumed the whole structure and filled in the fields it found, which leaves
// the stream positioned at whatever comes next.
TEST(GeneratedMessagesTest, MissingRequiredFieldFailsAfterWholeStruct) {
  // A TStatus with only field 2 and an unknown field 3.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeStructBegin("TStatus");
  out.writeFieldBegin("error_msgs", TType::T_LIST, 2);
  out.writeListBegin(TType::T_STRING, 1);
  // The explicit std::string is needed: TBinaryProtocol's writeString is a template that takes the
  // argument's type as it comes, and a character array has no size().
  out.writeString(std::string("m"));
  out.writeListEnd();
  out.writeFieldEnd();
  // TStatus has no field 3. The reader uses the type on the wire to skip the eight bytes of the
  // value and then carries on with the next field.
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
  // The message list was read before the exception and is kept, so a caller that catches the error
  // holds a partly filled structure.
  EXPECT_EQ(std::vector<std::string>{"m"}, status.error_msgs);
  int8_t next;
  // Getting 42 here proves that the failed read took the stop marker and not one byte more.
  in.readByte(next);
  EXPECT_EQ(42, next);
}

// An enum travels as a plain 32-bit integer and is cast back unchecked, so a value from a peer
// with more enumerators arrives intact. The names map has no entry for it, hence code that prints
// names must look the value up with count or find; at() would throw.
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

// The host name decides first and the port only breaks ties: ("a", 9) sorts before ("b", 1)
// although its port is larger. Ports compare as signed numbers, so -1 comes before 0.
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
  // Inserted as h:2, h:1, g:3, the entries come back as g:3, h:1, h:2, which gives the values 3,
  // 1, 2.
  std::map<TNetworkAddress, int> m{{addr("h", 2), 2}, {addr("h", 1), 1}, {addr("g", 3), 3}};
  std::vector<int> order;
  for (const auto& e : m) order.push_back(e.second);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);
}

// Both halves compare as signed integers, 'hi' first. Compared as unsigned, -1 would be the
// largest 'hi' and -5 would come after 3, and the first two checks would fail.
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
  // The first 8 prints as octal 10, since the id restores the base it found, while the second
  // prints as 8 because the address switches the stream to decimal. The id itself is hexadecimal
  // without padding, and its -1 half shows as sixteen f digits.
  EXPECT_EQ("1a:ffffffffffffffff 10 host:22000 8", out.str());
  EXPECT_EQ("1a-ffffffffffffffff", PrintId(id, "-"));
}

// Everything logged so far, one line each.
std::string LoggedText(LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text.append(line).append("\n");
  return text;
}

// Builds an equal message on every call, so tests can serialize one result and compare what they
// read back with another.
TStatus SomeStatus() {
  TStatus status;
  status.status_code = TStatusCode::ANALYSIS_ERROR;
  status.__set_error_msgs({"first", "second"});
  return status;
}

// Passes the number of available bytes in and hands back through 'len' what DeserializeThriftMsg
// left there, on failure too. The final argument keeps expected failures out of the log.
template <class T>
Status Read(const std::string& bytes, bool compact, T* msg, uint32_t* len = nullptr) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                                       compact, msg, true);
  if (len != nullptr) *len = n;
  return status;
}

TEST(ThriftSerializerTest, FormsAgreeAndRoundTrip) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    TQueryCtx ctx;
    // The explicit length keeps the embedded NUL, where a plain C string would end. The 12 bytes
    // are the eight up to the opening quote, the NUL, the 0xff, the closing quote and the
    // literal's own terminator.
    ctx.request.stmt = std::string("select '\0\xff'", 12);
    ctx.request.query_options.__set_v_cpu_cores(-3);
    ctx.__set_tables_missing_stats({TTableName()});
    ThriftSerializer serializer(compact, 1);  // grows as needed
    uint32_t len;
    uint8_t* buffer;
    ASSERT_TRUE(serializer.Serialize(ctx, &len, &buffer).ok());
    // Copied at once, because 'buffer' belongs to the serializer and the next Serialize call
    // overwrites it.
    std::string pointer_form(reinterpret_cast<char*>(buffer), len);
    std::vector<uint8_t> vec;
    ASSERT_TRUE(serializer.Serialize(ctx, &vec).ok());
    std::string str;
    ASSERT_TRUE(serializer.Serialize(ctx, &str).ok());
    EXPECT_EQ(len, vec.size());
    EXPECT_EQ(pointer_form, str);
    EXPECT_EQ(pointer_form, std::string(vec.begin(), vec.end()));

    TQueryCtx back;
    uint32_t read_len;
    ASSERT_TRUE(Read(str, compact, &back, &read_len).ok());
    EXPECT_EQ(ctx, back);
    EXPECT_EQ(len, read_len);
  }
  // The binary writer is strict and the two protocols differ.
  EXPECT_NE(WireBytes(SomeStatus(), false), WireBytes(SomeStatus(), true));
}

// The pointer form hands out the serializer's own buffer.
TEST(ThriftSerializerTest, NextSerializationReusesTheBuffer) {
  ThriftSerializer serializer(false);
  uint32_t len1, len2;
  uint8_t* buffer1;
  uint8_t* buffer2;
  TStatus first = SomeStatus();
  ASSERT_TRUE(serializer.Serialize(first, &len1, &buffer1).ok());
  TUniqueId second;
  // An id takes fewer bytes than the status before it, so the buffer has no need to grow and move,
  // and the two pointers can be compared.
  second.hi = 9;
  ASSERT_TRUE(serializer.Serialize(second, &len2, &buffer2).ok());
  EXPECT_EQ(buffer1, buffer2);
  // Read through the old pointer on purpose: 'buffer1' now shows the second message, so a caller
  // must use or copy the bytes before it serializes again.
  EXPECT_EQ(WireBytes(second), std::string(reinterpret_cast<char*>(buffer1), len2));
}

TEST(ThriftSerializerTest, FailedWriteLeavesOutputsAlone) {
  Apache::Hadoop::Hive::ColumnStatisticsData empty_union;
  ThriftSerializer serializer(false);
  // Values no successful call would leave here, like the {1} and "x" below, so that any write to
  // an output on the failure path shows up.
  uint32_t len = 7;
  uint8_t* buffer = nullptr;
  Status status = serializer.Serialize(empty_union, &len, &buffer);
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ("Couldn't serialize thrift object:\nUnion must have one set value.",
            status.GetErrorMsg());
  EXPECT_EQ(7u, len);
  EXPECT_EQ(nullptr, buffer);
  std::vector<uint8_t> vec{1};
  EXPECT_FALSE(serializer.Serialize(empty_union, &vec).ok());
  EXPECT_EQ(std::vector<uint8_t>{1}, vec);
  std::string str = "x";
  EXPECT_FALSE(serializer.Serialize(empty_union, &str).ok());
  EXPECT_EQ("x", str);
}

// The length comes back as the message's own size; what follows is not
// read, so a caller can find where it starts.
TEST(DeserializeThriftMsgTest, TrailingBytesIgnored) {
  for (bool compact : {false, true}) {
    std::string message = WireBytes(SomeStatus(), compact);
    TStatus back;
    uint32_t len;
    ASSERT_TRUE(Read(message + "trailing", compact, &back, &len).ok());
    // The eight bytes of "trailing" were offered in the length but are not counted in it
    // afterwards.
    EXPECT_EQ(message.size(), len);
    EXPECT_EQ(SomeStatus(), back);
  }
}

TEST(DeserializeThriftMsgTest, Failures) {
  struct Row {
    const char* name;
    std::string bytes;
    bool compact;
    const char* message;  // after "couldn't deserialize thrift msg:\n"
  };
  // Dropping the last two bytes for the "cut short" row removes the stop marker and the final
  // letter of "second", so the reader runs out of data inside a string.
  const std::string status = WireBytes(SomeStatus());
  const std::vector<Row> rows = {
      {"no bytes", "", false, "No more data to read."},
      {"no bytes, compact", "", true, "No more data to read."},
      {"cut short", status.substr(0, status.size() - 2), false, "No more data to read."},
      {"required field missing", WireBuilder().End().bytes(), false,
       "TProtocolException: Invalid data"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TStatus msg;
    uint32_t len = static_cast<uint32_t>(r.bytes.size());
    Status s = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(r.bytes.data()), &len,
                                    r.compact, &msg, true);
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, s.code());
    EXPECT_EQ(std::string("couldn't deserialize thrift msg:\n") + r.message, s.GetErrorMsg());
    // On failure the length keeps the size passed in; it does not tell how far the reader got.
    EXPECT_EQ(r.bytes.size(), len);
  }
}

// A corrupt length is refused before anything is allocated for it, and
// deep nesting is refused before it exhausts the stack.
TEST(DeserializeThriftMsgTest, CorruptLengthsAndNesting) {
  struct Row {
    const char* name;
    std::string bytes;
    bool compact;
  };
  std::string deep;
  // TPlan does not know field 99, so each opening goes to the library's skip routine, which calls
  // itself once per level. Without a depth limit, 10000 levels would mean as many nested calls.
  for (int i = 0; i < 10000; ++i) deep += WireBuilder().Struct(99).bytes();
  // The binary string row keeps the three-byte field header, a type and a 16-bit id, and replaces
  // the four-byte length that followed it.
  const std::vector<Row> rows = {
      // A plan announcing 2^31 - 1 nodes.
      {"list of messages", WireBuilder().StructList(1, 0x7fffffff).bytes(), false},
      {"list of messages, compact", std::string("\x19\xfc\xff\xff\xff\x07", 6), true},
      {"string", WireBuilder().String(1, "").bytes().substr(0, 3) + "\x7f\xff\xff\xff",
       false},
      {"string, compact", std::string("\x18\xff\xff\xff\xff\x07", 6), true},
      {"nested unknown messages", deep, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TPlan plan;
    EXPECT_FALSE(Read(r.bytes, r.compact, &plan).ok());
    // An empty list shows that the announced size was refused before the vector was resized to it.
    EXPECT_TRUE(plan.nodes.empty());
  }
}

TEST(DeserializeThriftMsgTest, QuietLogsNothing) {
  for (bool quiet : {true, false}) {
    // A new capture for each pass, so that lines logged by one pass cannot count for the other.
    LogCapture log(1);
    TStatus msg;
    uint32_t len = 0;
    Status s = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(""), &len, false, &msg,
                                    quiet);
    EXPECT_FALSE(s.ok());
    if (quiet) {
      EXPECT_EQ("", LoggedText(log));
    } else {
      EXPECT_NE(std::string::npos, LoggedText(log).find("couldn't deserialize thrift msg:"));
    }
  }
}

// The library's default stops a message at 100 MiB; large row batches and
// catalog objects must pass, also through a serializer that is kept.
TEST(DeserializeThriftMsgTest, MessagesOver100MiB) {
  EXPECT_GT(ThriftConfiguration()->getMaxMessageSize(), 1 << 30);
  TRowBatch batch;
  // This makes 104,858,600 bytes, 1000 past the library's default limit. The different last byte
  // shows that the tail arrived and not just the right length.
  batch.tuple_data.assign((100 << 20) + 1000, 'x');
  batch.tuple_data.back() = 'y';
  ThriftSerializer serializer(false);
  std::string bytes;
  // The second pass would fail if the serializer's buffer went on counting the first message
  // against its limit.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(serializer.Serialize(batch, &bytes).ok());
  TRowBatch back;
  Status status = Read(bytes, false, &back);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(batch.tuple_data.size(), back.tuple_data.size());
  EXPECT_EQ('y', back.tuple_data.back());
}

TEST(DeserializeThriftMsgTest, ProtocolOverAMemoryBuffer) {
  // Two messages back to back: the second reads correctly only if the first read stops exactly at
  // its own end.
  std::string bytes = WireBytes(SomeStatus(), true) + WireBytes(SomeStatus(), true);
  auto mem = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  auto protocol = CreateDeserializeProtocol(mem, true);
  for (int i = 0; i < 2; ++i) {
    TStatus msg;
    msg.read(protocol.get());
    EXPECT_EQ(SomeStatus(), msg);
  }
}

TEST(ThriftUtilTest, LibraryLogGoesToVerboseLog) {
  // Has to come before the output call: until it is redirected, the library's GlobalOutput writes
  // to stderr.
  InitThriftLogging();
  LogCapture log(1);
  apache::thrift::GlobalOutput("from the library");
  EXPECT_NE(std::string::npos, LoggedText(log).find("from the library"));
}

TEST(ThriftUtilTest, NetworkAddressComparator) {
  TNetworkAddress a, b;
  a.hostname = b.hostname = "h";
  a.port = 1;
  b.port = 2;
  EXPECT_TRUE(TNetworkAddressComparator(a, b));
  EXPECT_FALSE(TNetworkAddressComparator(b, a));
  // Equal addresses must give false both ways, as sorting and ordered containers require of a
  // comparison.
  EXPECT_FALSE(TNetworkAddressComparator(a, a));
}

TEST(ThriftUtilTest, ColumnValueText) {
  struct Row {
    std::function<void(TColumnValue*)> fill;
    std::string text;
  };
  const std::vector<Row> rows = {
      {[](TColumnValue*) {}, "NULL"},
      {[](TColumnValue* v) { v->__set_bool_val(true); }, "true"},
      {[](TColumnValue* v) {
         // Both values are marked present and the boolean is printed, so a fixed order of the
         // fields decides and not which was set first.
         v->__set_int_val(3);
         v->__set_bool_val(false);
       },
       "false"},
      {[](TColumnValue* v) { v->__set_byte_val(65); }, "65"},
      {[](TColumnValue* v) { v->__set_byte_val(-1); }, "-1"},
      {[](TColumnValue* v) { v->__set_short_val(-300); }, "-300"},
      {[](TColumnValue* v) {
         v->__set_long_val(1);
         v->__set_int_val(2);
       },
       "2"},
      {[](TColumnValue* v) { v->__set_long_val(-9223372036854775807 - 1); },
       "-9223372036854775808"},
      {[](TColumnValue* v) {
         // Here the value set first wins, whereas in the two-value rows above the later one does;
         // together they rule out the order of the setter calls as the deciding factor.
         v->__set_double_val(0.125);
         v->__set_byte_val(1);
       },
       "0.125"},
      {[](TColumnValue* v) { v->__set_string_val(std::string("a\0b", 3)); },
       std::string("a\0b", 3)},
      {[](TColumnValue* v) { v->__set_binary_val("bin"); }, "bin"},
      // A value held without its flag is not there.
      {[](TColumnValue* v) { v->int_val = 5; }, "NULL"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // A new value per row, since flags set by an earlier row would otherwise still be present and
    // could win.
    TColumnValue value;
    rows[i].fill(&value);
    std::ostringstream out;
    out << value;
    EXPECT_EQ(rows[i].text, out.str());
  }
  // The caller sets the precision of doubles.
  TColumnValue third;
  // With three significant digits this prints 0.333; the stream's default of six would give
  // 0.333333.
  third.__set_double_val(1.0 / 3);
  std::ostringstream out;
  out << std::setprecision(3) << third;
  EXPECT_EQ("0.333", out.str());
}

}  // namespace
}  // namespace orvex
