// Copyright (c) the Orvex developers.
//
// Generated messages to bytes and back, through an in-memory buffer, in the
// binary or the compact protocol; the Thrift library's log hook; orderings
// and the text form of a column value.
//
// Which protocol and buffer size each caller uses:
//   messages to and from Java      binary, a new serializer of 102400 bytes
//   statestore topic values        binary, one kept serializer of 1024 bytes
//   archived runtime profiles      compact, 1024 bytes
//   Parquet file metadata          compact, 1024 bytes
//
// The generated classes declare operator< for TNetworkAddress (host name
// byte-wise, then port) and TUniqueId (hi, then lo, both signed);
// thrift-util.cc defines them. The refusing ordering of metastore partitions
// lives in hive-metastore-util.cc.

#ifndef ORVEX_RPC_THRIFT_UTIL_H
#define ORVEX_RPC_THRIFT_UTIL_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Types_types.h"

namespace apache {
namespace thrift {
class TConfiguration;
namespace protocol {
class TProtocol;
}
namespace transport {
class TBufferedTransport;
class TMemoryBuffer;
class TTransport;
}
}  // namespace thrift
}  // namespace apache

namespace orvex {

class TColumnValue;

// The one configuration every transport of the process is built with. The
// library's default caps a message at 100 MiB, which large catalog objects,
// row batches and profiles exceed; this one allows up to 2 GiB - 1 (the
// most a transport can count). The nesting limit stays at 64.
std::shared_ptr<apache::thrift::TConfiguration> ThriftConfiguration();

// Writes messages into a buffer it owns and reuses. Not thread-safe: the
// pointer form hands out that buffer, valid until the next Serialize.
class ThriftSerializer {
 public:
  ThriftSerializer(bool compact, int initial_buffer_size = 1024);
  ~ThriftSerializer();

  ThriftSerializer(const ThriftSerializer&) = delete;
  ThriftSerializer& operator=(const ThriftSerializer&) = delete;

  // On success '*buffer' points into this serializer's buffer and '*len' is
  // the number of bytes written. On failure both are left alone.
  template <class T>
  Status Serialize(const T& msg, uint32_t* len, uint8_t** buffer) {
    return Write([&msg](apache::thrift::protocol::TProtocol* p) { return msg.write(p); },
                 len, buffer);
  }

  // Resizes 'result' to exactly the serialized bytes; untouched on failure.
  template <class T>
  Status Serialize(const T& msg, std::vector<uint8_t>* result) {
    uint32_t len;
    uint8_t* buffer;
    RETURN_IF_ERROR(Serialize(msg, &len, &buffer));
    result->assign(buffer, buffer + len);
    return Status::OK;
  }

  // Assigns the serialized bytes to 'result'; untouched on failure.
  template <class T>
  Status Serialize(const T& msg, std::string* result) {
    uint32_t len;
    uint8_t* buffer;
    RETURN_IF_ERROR(Serialize(msg, &len, &buffer));
    result->assign(reinterpret_cast<const char*>(buffer), len);
    return Status::OK;
  }

 private:
  using WriteFn = std::function<uint32_t(apache::thrift::protocol::TProtocol*)>;
  Status Write(const WriteFn& write, uint32_t* len, uint8_t** buffer);

  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> mem_buffer_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;
};

// Reading a message of at most 'byte_budget' bytes: the size limit a
// protocol (or protocol factory) takes for strings and containers, so that
// a length or count no message of that size can hold fails before anything
// is allocated for it. Always at least 1 (0 would mean no limit). The
// generated list readers grow their vectors with the elements actually
// read, so what a container costs in memory follows the bytes behind it.
int32_t ThriftReadSizeLimit(int64_t byte_budget);

// A compact or binary protocol over 'transport' (binary: strict writes,
// lenient reads) with ThriftReadSizeLimit('byte_budget') on strings and
// containers.
std::shared_ptr<apache::thrift::protocol::TProtocol> CreateReadProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport, bool compact,
    int64_t byte_budget);

// As CreateReadProtocol, over a buffered transport of the library: the
// concrete transport type keeps the protocol's reads of buffered bytes
// inline (a stream read in large pieces reads nearly as fast as memory).
std::shared_ptr<apache::thrift::protocol::TProtocol> CreateBufferedReadProtocol(
    std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport, bool compact,
    int64_t byte_budget);

// A compact or binary protocol for reading the bytes 'mem' holds now, with
// those bytes as its budget (as CreateReadProtocol).
std::shared_ptr<apache::thrift::protocol::TProtocol> CreateDeserializeProtocol(
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> mem, bool compact);

namespace internal {
using ReadFn = std::function<uint32_t(apache::thrift::protocol::TProtocol*)>;
Status DeserializeBytes(const uint8_t* buf, uint32_t* len, bool compact, bool quiet,
                        const ReadFn& read);
}  // namespace internal

// Reads one message of type T from the first '*len' bytes of 'buf' (not
// copied; they need to live only for the call) into 'msg', which is not
// reset first. On success '*len' becomes the size of the message; bytes
// after it are ignored. On failure '*len' is unchanged, 'msg' may be
// partly filled and, unless 'quiet', the error is logged at verbose
// level 1.
template <class T>
Status DeserializeThriftMsg(const uint8_t* buf, uint32_t* len, bool compact, T* msg,
                            bool quiet = false) {
  return internal::DeserializeBytes(buf, len, compact, quiet,
      [msg](apache::thrift::protocol::TProtocol* p) { return msg->read(p); });
}

// Sends the Thrift library's own log output to the verbose log at level 1.
// Called once during start-up.
void InitThriftLogging();

// a < b under the TNetworkAddress ordering.
bool TNetworkAddressComparator(const TNetworkAddress& a, const TNetworkAddress& b);

// The text of the first present field in the order bool, double, byte,
// short, int, long, string, binary; "NULL" when none is. Doubles follow
// the stream's format.
std::ostream& operator<<(std::ostream& out, const TColumnValue& value);

// Opens and at once closes a connection to 'host':'port' (connect time-out
// 500 ms) until that succeeds, at most 'num_retries' times, pausing
// 'retry_interval_ms' after each failed attempt. "Server did not come up"
// when no attempt succeeded; 0 attempts try nothing.
Status WaitForServer(const std::string& host, int port, int num_retries,
                     int retry_interval_ms);

}  // namespace orvex

#endif
