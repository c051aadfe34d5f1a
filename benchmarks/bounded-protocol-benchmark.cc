// Copyright (c) the Orvex developers.
//
// Reading one long string as the RPC servers and clients do: through
// BoundedBinaryProtocol, which grows a string longer than 64 KiB as its
// bytes arrive, over the library's binary protocol, which sizes it to the
// announced length at once. Both read the same bytes through the same
// stack (BufferedTransport over a memory buffer, as a socket would feed
// it). Ratio below 1: the bounded read is faster.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "benchmarks/paired-run.h"
#include "rpc/bounded-protocol.h"
#include "rpc/buffered-transport.h"
#include "rpc/thrift-util.h"

namespace orvex {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::string Encoded(int64_t bytes) {
  auto mem = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(mem);
  protocol.writeString(std::string(static_cast<size_t>(bytes), 's'));
  return mem->getBufferAsString();
}

template <class Protocol>
void ReadOnce(const std::string& encoded, std::string* out) {
  auto mem = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(encoded.data())),
      static_cast<uint32_t>(encoded.size()), TMemoryBuffer::OBSERVE, ThriftConfiguration());
  auto transport = std::make_shared<BufferedTransport>(mem);
  Protocol protocol(transport);
  protocol.readString(*out);
  benchmark::DoNotOptimize(out->data());
}

// Arg: the string's length in bytes.
void BM_LongStringReadOverLibrary(benchmark::State& state) {
  const std::string encoded = Encoded(state.range(0));
  std::string subject_out;
  std::string peer_out;
  RunPaired(state, "bounded_over_library", state.range(0),
            [&] {
              // A fresh string each time: a server reads each message into
              // a new one.
              std::string().swap(subject_out);
              ReadOnce<BoundedBinaryProtocol>(encoded, &subject_out);
            },
            [&] {
              std::string().swap(peer_out);
              ReadOnce<TBinaryProtocol>(encoded, &peer_out);
            });
  if (subject_out != peer_out) state.SkipWithError("the two reads differ");
}
BENCHMARK(BM_LongStringReadOverLibrary)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
