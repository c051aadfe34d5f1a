// Copyright (c) the Orvex developers.

#include "rpc/thrift-util.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include <glog/logging.h>
#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/Results_types.h"
#include "util/time.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace orvex {

std::shared_ptr<TConfiguration> ThriftConfiguration() {
  static const std::shared_ptr<TConfiguration> config =
      std::make_shared<TConfiguration>(std::numeric_limits<int>::max());
  return config;
}

namespace {

// Both protocols as their factories make them, but with the given limit on
// string and container sizes (0: none). The binary one writes strictly
// (message headers carry the version) and reads leniently.
template <class Transport>
std::shared_ptr<TProtocol> MakeProtocol(const std::shared_ptr<Transport>& transport,
                                        bool compact, int32_t size_limit) {
  if (compact) {
    return std::make_shared<TCompactProtocolT<Transport>>(transport, size_limit, size_limit);
  }
  return std::make_shared<TBinaryProtocolT<Transport>>(transport, size_limit, size_limit,
      /*strict_read=*/false, /*strict_write=*/true);
}

}  // namespace

ThriftSerializer::ThriftSerializer(bool compact, int initial_buffer_size)
  : mem_buffer_(std::make_shared<TMemoryBuffer>(
        static_cast<uint32_t>(std::max(initial_buffer_size, 0)), ThriftConfiguration())),
    // 0: no limit on what is written.
    protocol_(MakeProtocol(mem_buffer_, compact, 0)) {}

ThriftSerializer::~ThriftSerializer() = default;

Status ThriftSerializer::Write(const WriteFn& write, uint32_t* len, uint8_t** buffer) {
  try {
    mem_buffer_->resetBuffer();
    write(protocol_.get());
  } catch (const std::exception& e) {
    return Status(std::string("Couldn't serialize thrift object:\n") + e.what());
  }
  mem_buffer_->getBuffer(buffer, len);
  return Status::OK;
}

int32_t ThriftReadSizeLimit(int64_t byte_budget) {
  // Every string byte and every container element occupies at least one
  // byte on the wire in both protocols, so no valid length exceeds the
  // budget. The library's own check counts a nested message as zero bytes.
  // 0 would mean no limit at all.
  return static_cast<int32_t>(
      std::clamp<int64_t>(byte_budget, 1, std::numeric_limits<int32_t>::max()));
}

std::shared_ptr<TProtocol> CreateReadProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport, bool compact,
    int64_t byte_budget) {
  return MakeProtocol(transport, compact, ThriftReadSizeLimit(byte_budget));
}

std::shared_ptr<TProtocol> CreateBufferedReadProtocol(
    std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport, bool compact,
    int64_t byte_budget) {
  return MakeProtocol(transport, compact, ThriftReadSizeLimit(byte_budget));
}

std::shared_ptr<TProtocol> CreateDeserializeProtocol(
    std::shared_ptr<TMemoryBuffer> mem, bool compact) {
  // The concrete buffer type keeps the protocol's reads inline.
  return MakeProtocol(mem, compact, ThriftReadSizeLimit(mem->available_read()));
}

namespace internal {

Status DeserializeBytes(const uint8_t* buf, uint32_t* len, bool compact, bool quiet,
                        const ReadFn& read) {
  uint32_t remaining;
  try {
    // OBSERVE: the buffer reads the caller's bytes in place and never
    // writes to them.
    auto mem = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(buf), *len,
        TMemoryBuffer::OBSERVE, ThriftConfiguration());
    std::shared_ptr<TProtocol> protocol = CreateDeserializeProtocol(mem, compact);
    read(protocol.get());
    remaining = mem->available_read();
  } catch (const std::exception& e) {
    return Status(std::string("couldn't deserialize thrift msg:\n") + e.what(), quiet);
  } catch (...) {
    return Status("Unknown exception", quiet);
  }
  *len -= remaining;
  return Status::OK;
}

}  // namespace internal

namespace {

void ThriftOutputToVlog(const char* msg) { VLOG(1) << msg; }

}  // namespace

void InitThriftLogging() {
  apache::thrift::GlobalOutput.setOutputFunction(ThriftOutputToVlog);
}

bool TNetworkAddress::operator<(const TNetworkAddress& other) const {
  if (hostname != other.hostname) return hostname < other.hostname;
  return port < other.port;
}

bool TUniqueId::operator<(const TUniqueId& other) const {
  if (hi != other.hi) return hi < other.hi;
  return lo < other.lo;
}

bool TNetworkAddressComparator(const TNetworkAddress& a, const TNetworkAddress& b) {
  return a < b;
}

std::ostream& operator<<(std::ostream& out, const TColumnValue& value) {
  if (value.__isset.bool_val) {
    out << (value.bool_val ? "true" : "false");
  } else if (value.__isset.double_val) {
    out << value.double_val;
  } else if (value.__isset.byte_val) {
    // A byte is a number here, not a character.
    out << static_cast<int>(value.byte_val);
  } else if (value.__isset.short_val) {
    out << value.short_val;
  } else if (value.__isset.int_val) {
    out << value.int_val;
  } else if (value.__isset.long_val) {
    out << value.long_val;
  } else if (value.__isset.string_val) {
    out << value.string_val;
  } else if (value.__isset.binary_val) {
    out << value.binary_val;
  } else {
    out << "NULL";
  }
  return out;
}

Status WaitForServer(const std::string& host, int port, int num_retries,
                     int retry_interval_ms) {
  for (int attempt = 1; attempt <= num_retries; ++attempt) {
    try {
      apache::thrift::transport::TSocket socket(host, port, ThriftConfiguration());
      socket.setConnTimeout(500);
      socket.open();
      socket.close();
      return Status::OK;
    } catch (const apache::thrift::TException& e) {
      VLOG(1) << "Connection failed: " << e.what();
    }
    VLOG(1) << "Waiting " << retry_interval_ms << "ms for Thrift server at " << host << ":"
            << port << " to come up, failed attempt " << attempt << " of " << num_retries;
    SleepForMs(retry_interval_ms);
  }
  return Status("Server did not come up");
}

}  // namespace orvex
