// Copyright (c) the Orvex developers.

#include "rpc/buffered-transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TVirtualTransport;

namespace orvex {
namespace {

// Keeps what is written, hands it back on reads, and counts both, as a
// socket's sends and receives would be.
class CountingTransport : public TVirtualTransport<CountingTransport> {
 public:
  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len) {
    ++reads;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, bytes.size() - read_pos));
    std::copy(bytes.begin() + read_pos, bytes.begin() + read_pos + n, buf);
    read_pos += n;
    return n;
  }
  void write(const uint8_t* buf, uint32_t len) {
    ++writes;
    bytes.insert(bytes.end(), buf, buf + len);
  }

  std::string bytes;
  size_t read_pos = 0;
  int reads = 0;
  int writes = 0;
};

// A call-like message: a few small fields, one value of 'large' bytes, a few
// more fields, written through 'transport' with a binary protocol.
void WriteMessage(std::shared_ptr<TTransport> transport, size_t large) {
  TBinaryProtocol out(transport);
  out.writeMessageBegin("TransmitData", apache::thrift::protocol::T_CALL, 7);
  out.writeStructBegin("args");
  for (int16_t id = 1; id <= 20; ++id) {
    out.writeFieldBegin("f", apache::thrift::protocol::T_I64, id);
    out.writeI64(id * 1000);
    out.writeFieldEnd();
  }
  out.writeFieldBegin("batch", apache::thrift::protocol::T_STRING, 21);
  std::string value(large, '\0');
  for (size_t i = 0; i < large; ++i) value[i] = static_cast<char>(i * 131 + 7);
  out.writeBinary(value);
  out.writeFieldEnd();
  for (int16_t id = 22; id <= 40; ++id) {
    out.writeFieldBegin("g", apache::thrift::protocol::T_STRING, id);
    out.writeString("field " + std::to_string(id));
    out.writeFieldEnd();
  }
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  transport->flush();
}

std::string Reference(size_t large) {
  auto memory = std::make_shared<TMemoryBuffer>();
  WriteMessage(memory, large);
  return memory->getBufferAsString();
}

// Reads one message written by WriteMessage back, field by field.
void ReadMessage(std::shared_ptr<TTransport> transport, size_t large) {
  TBinaryProtocol in(transport);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid = 0;
  in.readMessageBegin(name, type, seqid);
  EXPECT_EQ("TransmitData", name);
  EXPECT_EQ(7, seqid);
  std::string struct_name;
  in.readStructBegin(struct_name);
  while (true) {
    std::string field_name;
    apache::thrift::protocol::TType field_type;
    int16_t id = 0;
    in.readFieldBegin(field_name, field_type, id);
    if (field_type == apache::thrift::protocol::T_STOP) break;
    if (id <= 20) {
      int64_t v = 0;
      in.readI64(v);
      EXPECT_EQ(id * 1000, v);
    } else if (id == 21) {
      std::string value;
      in.readBinary(value);
      ASSERT_EQ(large, value.size());
      for (size_t i = 0; i < large; i += 997) {
        ASSERT_EQ(static_cast<char>(i * 131 + 7), value[i]) << "byte " << i;
      }
    } else {
      std::string value;
      in.readString(value);
      EXPECT_EQ("field " + std::to_string(id), value);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  in.readMessageEnd();
}

// A message reaches the transport as the same bytes in one write while it
// fits the gathering limit (with whole messages, always), and in order in a
// few writes beyond it. Reading it back takes a handful of reads whatever
// its size: a large value goes straight into place.
TEST(BufferedTransportTest, MessagesLeaveInOneWriteAndLargeValuesAreReadWhole) {
  struct Case {
    size_t large;
    bool whole_messages;
    int max_writes;
  };
  const size_t limit = BufferedTransport::kMaxCoalescedBytes;
  const Case cases[] = {
      {10, false, 1},
      {BufferedTransport::kBufferBytes + 1, false, 1},
      {40 * 1024, false, 1},
      {limit - 1000, false, 1},
      {4 * limit, false, 4},
      {4 * limit, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.large << " bytes, whole messages " << c.whole_messages);
    auto sink = std::make_shared<CountingTransport>();
    auto transport = std::make_shared<BufferedTransport>(sink, nullptr, c.whole_messages);
    // Two messages back to back: the second starts from an emptied state.
    WriteMessage(transport, c.large);
    const int first_writes = sink->writes;
    WriteMessage(transport, c.large);
    const std::string reference = Reference(c.large);
    ASSERT_EQ(reference + reference, sink->bytes);
    EXPECT_LE(first_writes, c.max_writes);
    EXPECT_GE(first_writes, 1);

    auto source = std::make_shared<BufferedTransport>(sink);
    ReadMessage(source, c.large);
    ReadMessage(source, c.large);
    EXPECT_EQ(sink->bytes.size(), sink->read_pos);
    // One read per buffer's worth would be hundreds for the largest case.
    EXPECT_LE(sink->reads, 12);
  }
}

}  // namespace
}  // namespace orvex
