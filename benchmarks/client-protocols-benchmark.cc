// Copyright (c) the Orvex developers.
//
// The HiveServer2 fetch answer: a TFetchResultsResp of 1024 rows x 8
// columns (BIGINT, DOUBLE, STRING, 5% NULLs).
//
// - BM_FetchWrite, BM_FetchRead: written and read through the generated
//   code, against hand-written binary-protocol calls for the same values
//   (`generated_over_hand_written`; goal at most 1.25, that is at least
//   0.8x the hand-written speed).
// - BM_FetchCalls: FetchResults calls answered with that result by 64
//   concurrent clients, each on its own connection, through the project's
//   thread-pool ThriftServer against a bare Thrift TThreadPoolServer with
//   the same processor and 64 workers (`thrift_server_over_bare`; goal at
//   most 1.11, that is at least 0.9x the calls/s of the bare server). The
//   clients are the library's own (buffered transport, binary protocol).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "benchmarks/paired-run.h"
#include "generated/TCLIService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/time.h"

namespace hs2 = apache::hive::service::cli::thrift;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
namespace tt = apache::thrift::protocol;

namespace orvex {
namespace {

// One fixed table of pseudo-random cells feeds the whole program: MakeResponse turns it into the
// generated Thrift structs, WriteByHand puts the same cells straight on a protocol, and ReadByHand
// takes them back into plain cells. The write and read benchmarks first check that both sides
// agree, then hand RunPaired two closures, the generated side first and the hand-written one
// second. BM_FetchCalls serves the same response from two servers, each driven by its own
// ClientPool, so both sides carry the same payload.
constexpr int kRows = 1024;
constexpr int kColumns = 8;

enum Kind { kBigint, kDouble, kString };
// Column types by position. MakeResponse and WriteByHand both switch on this table, so they stay
// in step when the layout changes. The last column has to stay a string, since BM_FetchRead
// compares the final cell through stringVal.
const Kind kKinds[kColumns] = {kBigint, kDouble, kString, kBigint,
                               kDouble, kString, kBigint, kString};

// The values as plain arrays, shared by both writers and the checks.
struct Values {
  // A fixed seed and four draws per cell make the table the same in each run. A cell gets an
  // integer, a double and a string whatever its column type, so editing kKinds does not shift the
  // values of other cells.
  Values() {
    std::mt19937_64 rng(42);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        Cell& cell = cells[r][c];
        // One draw in twenty on average gives NULL, about 410 of the 8192 cells.
        cell.null = rng() % 20 == 0;
        cell.i = static_cast<int64_t>(rng());
        cell.d = static_cast<double>(rng() % 1000000) / 7.0;
        cell.s = "value-" + std::to_string(rng() % 100000);
      }
    }
  }
  struct Cell {
    bool null;
    int64_t i;
    double d;
    std::string s;
  };
  Cell cells[kRows][kColumns];
};

const Values& TheValues() {
  // Built on first use and never deleted, so references to it stay valid until the process ends.
  static const Values* values = new Values();
  return *values;
}

// The status is left as default construction gives it. WriteByHand writes status code 0 in its
// place, and the byte comparison in BM_FetchWrite holds the two together.
hs2::TFetchResultsResp MakeResponse() {
  const Values& v = TheValues();
  hs2::TFetchResultsResp resp;
  hs2::TRowSet rows;
  rows.startRowOffset = 0;
  rows.rows.resize(kRows);
  for (int r = 0; r < kRows; ++r) {
    auto& vals = rows.rows[r].colVals;
    vals.resize(kColumns);
    for (int c = 0; c < kColumns; ++c) {
      const Values::Cell& cell = v.cells[r][c];
      switch (kKinds[c]) {
        case kBigint:
          // The setter marks the member as present even for a NULL cell: a NULL travels as a typed
          // value struct without its value field, not as a missing column.
          vals[c].__set_i64Val(hs2::TI64Value());
          if (!cell.null) vals[c].i64Val.__set_value(cell.i);
          break;
        case kDouble:
          vals[c].__set_doubleVal(hs2::TDoubleValue());
          if (!cell.null) vals[c].doubleVal.__set_value(cell.d);
          break;
        case kString:
          vals[c].__set_stringVal(hs2::TStringValue());
          if (!cell.null) vals[c].stringVal.__set_value(cell.s);
          break;
      }
    }
  }
  // The setters also raise the isset flags. An optional field assigned directly would be left out
  // by the generated writer.
  resp.__set_results(rows);
  resp.__set_hasMoreRows(false);
  return resp;
}

// The same bytes, written call by call from the plain values. P is the
// concrete binary protocol (its calls inline) or TProtocol (each call
// dispatched as the generated code's are).
template <class P>
void WriteByHand(P* p) {
  // Field ids, types and order must match what the generated writer emits, because BM_FetchWrite
  // compares the outputs byte by byte. The names do not reach the wire in the binary protocol,
  // which is why short ones such as "v" and "V" will do below.
  const Values& v = TheValues();
  p->writeStructBegin("TFetchResultsResp");
  p->writeFieldBegin("status", tt::T_STRUCT, 1);
  p->writeStructBegin("TStatus");
  p->writeFieldBegin("statusCode", tt::T_I32, 1);
  p->writeI32(0);
  p->writeFieldEnd();
  p->writeFieldStop();
  p->writeStructEnd();
  p->writeFieldEnd();
  p->writeFieldBegin("hasMoreRows", tt::T_BOOL, 2);
  p->writeBool(false);
  p->writeFieldEnd();
  p->writeFieldBegin("results", tt::T_STRUCT, 3);
  p->writeStructBegin("TRowSet");
  p->writeFieldBegin("startRowOffset", tt::T_I64, 1);
  p->writeI64(0);
  p->writeFieldEnd();
  p->writeFieldBegin("rows", tt::T_LIST, 2);
  // The list header carries the element count ahead of the elements, so it must equal the number
  // of rows written after it.
  p->writeListBegin(tt::T_STRUCT, kRows);
  for (int r = 0; r < kRows; ++r) {
    p->writeStructBegin("TRow");
    p->writeFieldBegin("colVals", tt::T_LIST, 1);
    p->writeListBegin(tt::T_STRUCT, kColumns);
    for (int c = 0; c < kColumns; ++c) {
      const Values::Cell& cell = v.cells[r][c];
      p->writeStructBegin("TColumnValue");
      // Field ids of the BIGINT, DOUBLE and STRING members, indexed by Kind: a kDouble column
      // gives kIds[1], which is 6.
      static const int16_t kIds[] = {5, 6, 7};
      p->writeFieldBegin("v", tt::T_STRUCT, kIds[kKinds[c]]);
      p->writeStructBegin("V");
      if (!cell.null) {
        switch (kKinds[c]) {
          case kBigint:
            p->writeFieldBegin("value", tt::T_I64, 1);
            p->writeI64(cell.i);
            break;
          case kDouble:
            p->writeFieldBegin("value", tt::T_DOUBLE, 1);
            p->writeDouble(cell.d);
            break;
          case kString:
            p->writeFieldBegin("value", tt::T_STRING, 1);
            p->writeString(cell.s);
            break;
        }
        p->writeFieldEnd();
      }
      // This stop ends the inner value struct and the next one ends the column value around it.
      // For a NULL cell the inner struct consists of this stop alone.
      p->writeFieldStop();
      p->writeStructEnd();
      p->writeFieldEnd();
      p->writeFieldStop();
      p->writeStructEnd();
    }
    p->writeListEnd();
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
  }
  p->writeListEnd();
  p->writeFieldEnd();
  p->writeFieldStop();
  p->writeStructEnd();
  p->writeFieldEnd();
  p->writeFieldStop();
  p->writeStructEnd();
}

// What a hand-written reader keeps: the values of each cell.
struct PlainRows {
  // Cells lie flat in row-major order: row 2, column 3 is at index 2 * 8 + 3 = 19. Only the member
  // that matches the type read is filled; the others keep their zero or empty start value.
  std::vector<Values::Cell> cells;
};

// Reads the bytes with protocol calls into plain cells, skipping what it
// does not know, as a reader written for this one answer would.
template <class P>
void ReadByHand(P* p, PlainRows* out) {
  // These three are shared by all nesting levels. That works because each loop looks at them right
  // after its own readFieldBegin, and no outer level uses them again once an inner struct has been
  // read.
  std::string name;
  tt::TType type;
  int16_t id;
  // Clearing keeps the vector's capacity, so repeated reads into one PlainRows do not allocate the
  // cell array again.
  out->cells.clear();
  // Inside the lambdas below 'p' keeps its static type.
  auto read_value = [&](Values::Cell* cell) {
    // A cell counts as NULL until a value field turns up; an empty value struct leaves it that
    // way.
    cell->null = true;
    p->readStructBegin(name);
    for (;;) {
      p->readFieldBegin(name, type, id);
      if (type == tt::T_STOP) break;
      if (id == 1 && type == tt::T_I64) {
        p->readI64(cell->i);
        cell->null = false;
      } else if (id == 1 && type == tt::T_DOUBLE) {
        p->readDouble(cell->d);
        cell->null = false;
      } else if (id == 1 && type == tt::T_STRING) {
        p->readString(cell->s);
        cell->null = false;
      } else {
        // Skipping consumes the value, which keeps the stream at the start of the next field.
        // Without it the value's bytes would be read as a field header.
        p->skip(type);
      }
      p->readFieldEnd();
    }
    p->readStructEnd();
  };
  auto read_row = [&]() {
    p->readStructBegin(name);
    for (;;) {
      p->readFieldBegin(name, type, id);
      if (type == tt::T_STOP) break;
      if (id == 1 && type == tt::T_LIST) {
        tt::TType elem;
        uint32_t n;
        p->readListBegin(elem, n);
        for (uint32_t i = 0; i < n; ++i) {
          p->readStructBegin(name);
          for (;;) {
            p->readFieldBegin(name, type, id);
            if (type == tt::T_STOP) break;
            // The member's id is not looked at, as the type of the value field inside tells
            // read_value which part of the cell to fill. A NULL therefore arrives without its
            // column type.
            if (type == tt::T_STRUCT) {
              out->cells.emplace_back();
              read_value(&out->cells.back());
            } else {
              p->skip(type);
            }
            p->readFieldEnd();
          }
          p->readStructEnd();
        }
        p->readListEnd();
      } else {
        p->skip(type);
      }
      p->readFieldEnd();
    }
    p->readStructEnd();
  };
  p->readStructBegin(name);
  for (;;) {
    p->readFieldBegin(name, type, id);
    if (type == tt::T_STOP) break;
    // Only the row set, field 3, is entered. The status and hasMoreRows fields go to the skip
    // branch.
    if (id == 3 && type == tt::T_STRUCT) {
      p->readStructBegin(name);
      for (;;) {
        p->readFieldBegin(name, type, id);
        if (type == tt::T_STOP) break;
        if (id == 2 && type == tt::T_LIST) {
          tt::TType elem;
          uint32_t n;
          p->readListBegin(elem, n);
          // The count comes from the stream, so the reservation is capped at 1024 * 8 = 8192
          // cells. A longer list is still read in full, with the vector growing as it goes.
          out->cells.reserve(std::min<uint32_t>(n, kRows) * kColumns);
          for (uint32_t i = 0; i < n; ++i) read_row();
          p->readListEnd();
        } else {
          p->skip(type);
        }
        p->readFieldEnd();
      }
      p->readStructEnd();
    } else {
      p->skip(type);
    }
    p->readFieldEnd();
  }
  p->readStructEnd();
}

std::shared_ptr<TMemoryBuffer> NewBuffer() {
  // The starting size is 4 MiB, well above the roughly 160 KB that one response takes, so a timed
  // write does not have to grow the buffer.
  return std::make_shared<TMemoryBuffer>(4 << 20, ThriftConfiguration());
}

// Builds and serialises a new response on each call, so it is called outside the timed closures.
std::string GeneratedBytes() {
  auto mem = NewBuffer();
  TBinaryProtocol p(mem);
  MakeResponse().write(&p);
  return mem->getBufferAsString();
}

// Arg 0: the peer calls the concrete protocol; 1: through TProtocol.
void BM_FetchWrite(benchmark::State& state) {
  const bool virtual_peer = state.range(0) == 1;
  const hs2::TFetchResultsResp resp = MakeResponse();
  auto generated = NewBuffer();
  auto by_hand = NewBuffer();
  TBinaryProtocol gp(generated), hp(by_hand);
  // Both writers put the same bytes on the wire.
  WriteByHand(&hp);
  CHECK_EQ(GeneratedBytes(), by_hand->getBufferAsString());
  RunPaired(state, "generated_over_hand_written", kRows,
            [&] {
              // Without the reset each write would be appended to the one before. The protocol
              // object stays bound to its buffer, so nothing else needs preparing.
              generated->resetBuffer();
              resp.write(&gp);
              benchmark::DoNotOptimize(generated->available_read());
            },
            [&] {
              by_hand->resetBuffer();
              if (virtual_peer) {
                // Naming the template argument makes P the base class, so the calls go through its
                // interface. Left to deduction, P would be TBinaryProtocol.
                WriteByHand<apache::thrift::protocol::TProtocol>(&hp);
              } else {
                WriteByHand(&hp);
              }
              benchmark::DoNotOptimize(by_hand->available_read());
            });
  state.SetBytesProcessed(state.iterations() * GeneratedBytes().size());
}
BENCHMARK(BM_FetchWrite)->ArgName("virtual_peer")->Arg(0)->Arg(1);

void BM_FetchRead(benchmark::State& state) {
  const bool virtual_peer = state.range(0) == 1;
  const std::string bytes = GeneratedBytes();
  auto mem = NewBuffer();
  TBinaryProtocol p(mem);
  auto load = [&] {
    // The buffer reads from 'bytes' in place rather than copying it, so 'bytes' must outlive each
    // read through 'mem'. The const_cast only satisfies the signature.
    mem->resetBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                     static_cast<uint32_t>(bytes.size()));
  };
  hs2::TFetchResultsResp resp;
  PlainRows plain;
  // Both readers find the same values.
  load();
  resp.read(&p);
  load();
  ReadByHand(&p, &plain);
  CHECK_EQ(static_cast<size_t>(kRows * kColumns), plain.cells.size());
  // Agreement on the last cell shows that both readers kept their place to the end of the stream.
  // Were that cell NULL, both sides would hold an empty string.
  CHECK(resp.results.rows[kRows - 1].colVals[kColumns - 1].stringVal.value ==
        plain.cells.back().s);
  RunPaired(state, "generated_over_hand_written", kRows,
            [&] {
              load();
              resp.read(&p);
              benchmark::DoNotOptimize(resp.results.rows.size());
            },
            [&] {
              load();
              if (virtual_peer) {
                ReadByHand<apache::thrift::protocol::TProtocol>(&p, &plain);
              } else {
                ReadByHand(&p, &plain);
              }
              benchmark::DoNotOptimize(plain.cells.size());
            });
}
BENCHMARK(BM_FetchRead)->ArgName("virtual_peer")->Arg(0)->Arg(1);

// --- FetchResults calls through two servers ----------------------------------

class FetchHandler : public hs2::TCLIServiceNull {
 public:
  FetchHandler() : resp_(MakeResponse()) {}
  void FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq&) override {
    // Each call copies the full result. Both servers share this handler, so the cost sits on both
    // sides of the ratio. The stored response is const, so concurrent workers can read it without
    // a lock.
    resp = resp_;
  }

 private:
  const hs2::TFetchResultsResp resp_;
};

// Also handed to both servers. A TThreadPoolServer worker stays with its connection until that
// closes, so with fewer workers than clients some calls would wait while the pool keeps its
// connections open, and Run would not return.
constexpr int kClients = 64;

// kClients threads, each with its own connection to 'port'; Run(n) has
// every one make n calls and waits until all are done.
class ClientPool {
 public:
  // Returns only when all threads have connected, which keeps connection set-up out of Run.
  explicit ClientPool(int port) {
    for (int i = 0; i < kClients; ++i) {
      threads_.emplace_back([this, port] { Serve(port); });
    }
    std::unique_lock<std::mutex> l(lock_);
    cond_.wait(l, [&] { return ready_ == kClients; });
  }
  ~ClientPool() {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
      // The new generation gets the waiting threads past their predicate, and they test stop_
      // before starting a round.
      ++generation_;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // The count and the reset of done_ are published under the same lock as the new generation, so a
  // thread that sees the round also sees its settings. Calls must not overlap, because rounds
  // share these fields.
  void Run(int calls) {
    std::unique_lock<std::mutex> l(lock_);
    calls_ = calls;
    done_ = 0;
    ++generation_;
    cond_.notify_all();
    cond_.wait(l, [&] { return done_ == kClients; });
  }

 private:
  void Serve(int port) {
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(
        std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port,
                                                             ThriftConfiguration()));
    // The server must already be listening: open() throws when it cannot connect, and nothing here
    // catches that.
    transport->open();
    hs2::TCLIServiceClient client(std::make_shared<TBinaryProtocol>(transport));
    hs2::TFetchResultsReq req;
    hs2::TFetchResultsResp resp;
    int64_t seen;
    {
      std::lock_guard<std::mutex> l(lock_);
      // Noting the generation in the same locked block that raises ready_ means the first Run,
      // which can start only after all are ready, has a number this thread has not seen.
      seen = generation_;
      ++ready_;
    }
    cond_.notify_all();
    for (;;) {
      int calls;
      {
        std::unique_lock<std::mutex> l(lock_);
        cond_.wait(l, [&] { return generation_ != seen; });
        seen = generation_;
        if (stop_) break;
        calls = calls_;
      }
      for (int i = 0; i < calls; ++i) client.FetchResults(resp, req);
      // Checks the last reply of the round, so Run needs at least one call: with 0 in the first
      // round resp would still be empty and the check would fail.
      CHECK_EQ(static_cast<size_t>(kRows), resp.results.rows.size());
      {
        std::lock_guard<std::mutex> l(lock_);
        ++done_;
      }
      cond_.notify_all();
    }
    transport->close();
  }

  std::mutex lock_;
  // Carries three signals: threads ready, round started and round done. Hence notify_all, since
  // notify_one could wake a waiter whose condition is still false and leave the right one asleep.
  std::condition_variable cond_;
  int64_t generation_ = 0;
  int ready_ = 0;
  int done_ = 0;
  int calls_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_FetchCalls(benchmark::State& state) {
  InitRpcTestEnvironment();
  auto processor =
      std::make_shared<hs2::TCLIServiceProcessor>(std::make_shared<FetchHandler>());
  // The project's pool server cannot be stopped in place: it serves until
  // the program ends.
  auto* ours = new ThriftServer("hiveserver2-frontend", processor, 0, nullptr, nullptr,
                                kClients, ThriftServer::ThreadPool);
  CHECK(ours->Start().ok());

  namespace ac = apache::thrift::concurrency;
  auto workers = ac::ThreadManager::newSimpleThreadManager(kClients);
  // The factory has to be set before start(), which uses it to create the workers.
  workers->threadFactory(std::make_shared<ac::ThreadFactory>());
  workers->start();
  // Port 0 lets the system choose. The real number is known only once serve() is listening, so the
  // loop below waits for it before any client connects.
  auto socket = std::make_shared<apache::thrift::transport::TServerSocket>(0);
  apache::thrift::server::TThreadPoolServer bare(
      processor, socket, std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>(), workers);
  std::thread serving([&] { bare.serve(); });
  while (socket->getPort() == 0) SleepForMs(1);
  {
    ClientPool our_clients(ours->port());
    ClientPool bare_clients(socket->getPort());
    const int kCallsPerClient = 2;
    // One run of either closure makes 64 * 2 = 128 calls and ends when its slowest client is done.
    RunPaired(state, "thrift_server_over_bare", kClients * kCallsPerClient,
              [&] { our_clients.Run(kCallsPerClient); },
              [&] { bare_clients.Run(kCallsPerClient); });
  }
  // Both client pools have been destroyed by now and their connections closed, so no worker is
  // left waiting on a client when the server is told to stop.
  bare.stop();
  serving.join();
}
// Real time is used because the calls run in client and server threads while this thread waits;
// its own CPU time would say little.
BENCHMARK(BM_FetchCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
