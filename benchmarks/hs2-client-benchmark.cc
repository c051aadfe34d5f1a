// Copyright (c) the Orvex developers.
//
// HiveServer2 from outside clients against one orvexd process on loopback
// (the Java planner over a text table of 10^6 rows: INT, BIGINT, DOUBLE,
// STRING of 20 characters, TIMESTAMP, DECIMAL(18,4)):
// - Fetch: the whole result read with maxRows 1024 and 10000 by the Python
//   client (Debian's Thrift library) and by the Node client (hive-driver),
//   each beside DuckDB's Node client reading the same result from the same
//   file in the same run. Counters: rows/s, MB/s (bytes the client's socket
//   received), and 'vs_duckdb' = our rows/s / DuckDB's (goal >= 0.25).
//   The same client also reads the same responses replayed by a bare
//   Thrift 0.17 server (the library's threaded server and binary protocol,
//   writing the bytes orvexd sent, recorded once before timing):
//   'vs_replay' = our rows/s / the replay's (goal >= 0.8: what the server
//   itself costs the client).
// - Round trips: ExecuteStatement + CloseOperation of a LIMIT 0 statement
//   from 64 connections against GetInfo calls on the same connections;
//   'vs_getinfo' = statements/s / GetInfo calls/s (goal >= 0.5), after one
//   untimed run of the same load ('cold_vs_getinfo') warms the planner up.
//   The same client then runs the same load against the daemon's responses
//   replayed by a bare Thrift server: 'bound_vs_getinfo' is the ratio with
//   a server that costs nothing (the client's own ceiling), 'vs_bound' ours
//   over it.
// - First row: the median time from ExecuteStatement to the first row of a
//   point query, beside DuckDB's time for the same query over the file
//   (context only: an in-process engine beside a client-server round trip).
// - Quendle fetch: the same result as Quendle text read by the Python client
//   over the Quendle bindings, beside DuckDB and beside the HiveServer2
//   Python client on the same daemon ('vs_duckdb' goal >= 0.2, 'vs_hs2').
// Each iteration is one run of each side, alternating (the peer runs in the
// same iteration on the same data).
//
//   build/rel/benchmarks/hs2-client-benchmark
//   ORVEX_BENCHMARK_ORVEXD=/path/to/orvexd build/rel/benchmarks/hs2-client-benchmark
//     (the same load against another daemon program)
//   ORVEX_BENCHMARK_CLASSES=/path/to/classes ... (and with another build's
//     planner classes)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "benchmarks/daemon-client.h"
#include "generated/TCLIService.h"
#include "rpc/thrift-util.h"
#include "service/hs2-client-tests/e2e-daemon.h"

namespace orvex {
namespace e2e {
namespace {

const int kRows = 1000000;

// One statement's whole fetch as orvexd answered it: each response's bytes
// (binary protocol), for the replaying server to write unchanged.
struct Recording {
  std::map<std::string, std::string> calls;  // method -> its one response
  std::vector<std::string> fetches;          // the FetchResults answers in order
};

// Answers each call with the recorded response of its method, the
// FetchResults calls of a connection with the recorded pages in turn
// (restarting at each ExecuteStatement). The request is read and skipped:
// the replay costs what the library's serving and the wire cost, no more.
class ReplayProcessor : public apache::thrift::TProcessor {
 public:
  explicit ReplayProcessor(const Recording* recording) : recording_(recording) {}

  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void*) override {
    using namespace apache::thrift;
    std::string name;
    protocol::TMessageType type;
    int32_t seqid;
    in->readMessageBegin(name, type, seqid);
    in->skip(protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    const std::string* body = nullptr;
    if (name == "FetchResults") {
      if (next_ < recording_->fetches.size()) body = &recording_->fetches[next_++];
    } else {
      if (name == "ExecuteStatement") next_ = 0;
      auto it = recording_->calls.find(name);
      if (it != recording_->calls.end()) body = &it->second;
    }
    if (body == nullptr) {
      TApplicationException x(TApplicationException::UNKNOWN_METHOD, "not recorded: " + name);
      out->writeMessageBegin(name, protocol::T_EXCEPTION, seqid);
      x.write(out.get());
    } else {
      out->writeMessageBegin(name, protocol::T_REPLY, seqid);
      out->writeStructBegin("result");
      out->writeFieldBegin("success", protocol::T_STRUCT, 0);
      out->getTransport()->write(reinterpret_cast<const uint8_t*>(body->data()),
                                 static_cast<uint32_t>(body->size()));
      out->writeFieldEnd();
      out->writeFieldStop();
      out->writeStructEnd();
    }
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return true;
  }

 private:
  const Recording* recording_;
  size_t next_ = 0;
};

// One processor (one page position) per connection.
class ReplayFactory : public apache::thrift::TProcessorFactory {
 public:
  explicit ReplayFactory(const Recording* recording) : recording_(recording) {}
  std::shared_ptr<apache::thrift::TProcessor> getProcessor(
      const apache::thrift::TConnectionInfo&) override {
    return std::make_shared<ReplayProcessor>(recording_);
  }

 private:
  const Recording* recording_;
};

// Serves the recording on a loopback port until the process ends; the port.
int ServeReplay(const Recording* recording) {
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
  auto server = std::make_shared<server::TThreadedServer>(
      std::make_shared<ReplayFactory>(recording), socket,
      std::make_shared<transport::TBufferedTransportFactory>(),
      std::make_shared<protocol::TBinaryProtocolFactory>());
  std::thread([server] { server->serve(); }).detach();
  while (socket->getPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return socket->getPort();
}

// Runs 'sql' on the daemon at 'port' with pages of 'max_rows' and keeps
// every response (and that of a GetInfo of the DBMS name in the session);
// "" or what went wrong, also when the result has not 'expected_rows'.
std::string Record(int port, int max_rows, const std::string& sql, int64_t expected_rows,
                   Recording* recording) {
  try {
    ThriftConnection<hs2::TCLIServiceClient> connection("127.0.0.1", port, 600000, 1 << 20);
    hs2::TCLIServiceClient& client = *connection.client;
    ThriftSerializer serializer(false, 1 << 20);
    auto keep = [&](const auto& response, std::string* bytes) {
      return serializer.Serialize(response, bytes).ok() ? "" : "cannot serialize a response";
    };
    hs2::TOpenSessionReq open_req;
    open_req.__set_username("bench");
    hs2::TOpenSessionResp open;
    client.OpenSession(open, open_req);
    if (open.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) return open.status.errorMessage;
    std::string error = keep(open, &recording->calls["OpenSession"]);
    hs2::TGetInfoReq info_req;
    info_req.sessionHandle = open.sessionHandle;
    info_req.infoType = hs2::TGetInfoType::CLI_DBMS_NAME;
    hs2::TGetInfoResp info;
    client.GetInfo(info, info_req);
    if (info.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) return info.status.errorMessage;
    if (error.empty()) error = keep(info, &recording->calls["GetInfo"]);
    hs2::TExecuteStatementReq exec_req;
    exec_req.sessionHandle = open.sessionHandle;
    exec_req.statement = sql;
    hs2::TExecuteStatementResp exec;
    client.ExecuteStatement(exec, exec_req);
    if (exec.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) return exec.status.errorMessage;
    if (error.empty()) error = keep(exec, &recording->calls["ExecuteStatement"]);
    int64_t rows = 0;
    for (bool more = true; more && error.empty();) {
      hs2::TFetchResultsReq fetch_req;
      fetch_req.operationHandle = exec.operationHandle;
      fetch_req.orientation = hs2::TFetchOrientation::FETCH_NEXT;
      fetch_req.maxRows = max_rows;
      hs2::TFetchResultsResp fetch;
      client.FetchResults(fetch, fetch_req);
      if (fetch.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) return fetch.status.errorMessage;
      rows += static_cast<int64_t>(fetch.results.rows.size());
      more = fetch.hasMoreRows;
      recording->fetches.emplace_back();
      error = keep(fetch, &recording->fetches.back());
    }
    hs2::TCloseOperationReq close_req;
    close_req.operationHandle = exec.operationHandle;
    hs2::TCloseOperationResp close;
    client.CloseOperation(close, close_req);
    if (error.empty()) error = keep(close, &recording->calls["CloseOperation"]);
    hs2::TCloseSessionReq end_req;
    end_req.sessionHandle = open.sessionHandle;
    hs2::TCloseSessionResp end;
    client.CloseSession(end, end_req);
    if (error.empty()) error = keep(end, &recording->calls["CloseSession"]);
    if (error.empty() && rows != expected_rows) error = "recorded " + std::to_string(rows) + " rows";
    return error;
  } catch (const std::exception& e) {
    return std::string("recording: ") + e.what();
  }
}

struct Env {
  Warehouse warehouse;
  Daemon daemon;
  std::string csv;
  std::string error;
  // Per page size: the recorded fetch and the port replaying it.
  std::map<int, std::unique_ptr<Recording>> recordings;
  std::map<int, int> replay_ports;
};

Env* env = nullptr;

std::string WideCsv(const std::string& path) {
  std::ofstream out(path);
  char line[256];
  for (int i = 0; i < kRows; ++i) {
    long long big = static_cast<long long>(i) * 7919LL - 4000000000LL;
    int64_t dec = static_cast<int64_t>(i) * 12345 % 100000000000LL - 50000000000LL;
    snprintf(line, sizeof(line),
             "%d,%lld,%.6f,s%019d,2026-%02d-%02d %02d:%02d:%02d.%09d,%s%lld.%04lld\n", i - 500000,
             big, i / 7.0, i, i % 12 + 1, i % 28 + 1, i % 24, i % 60, i * 7 % 60,
             static_cast<int>(static_cast<int64_t>(i) * 7919 % 1000000000), dec < 0 ? "-" : "", static_cast<long long>((dec < 0 ? -dec : dec) / 10000),
             static_cast<long long>((dec < 0 ? -dec : dec) % 10000));
    out << line;
  }
  return out.good() ? "" : "cannot write " + path;
}

Env* Setup() {
  if (env != nullptr) return env;
  env = new Env();
  env->warehouse.AddTable(Table("shop", "wide",
                                {Col("c_int", Type(TPrimitiveType::INT)), Col("c_big", Type(TPrimitiveType::BIGINT)),
                                 Col("c_dbl", Type(TPrimitiveType::DOUBLE)), Col("c_str", Type(TPrimitiveType::STRING)),
                                 Col("c_ts", Type(TPrimitiveType::TIMESTAMP)),
                                 Col("c_dec", Type(TPrimitiveType::DECIMAL, 18, 4))},
                                "/e2e/wide"));
  env->error = env->warehouse.Create(1000);
  if (!env->error.empty()) return env;
  system(("mkdir -p " + Quote(env->warehouse.hdfs_root() + "/e2e/wide")).c_str());
  env->csv = env->warehouse.hdfs_root() + "/e2e/wide/part-0.csv";
  env->error = WideCsv(env->csv);
  if (!env->error.empty()) return env;
  // Another daemon program (an older build, say) to set beside this one in
  // turn: ORVEX_BENCHMARK_ORVEXD.
  // Its planner's classes, put ahead of this build's (the JVM takes the
  // first class of a name it finds): ORVEX_BENCHMARK_CLASSES.
  const char* binary = getenv("ORVEX_BENCHMARK_ORVEXD");
  const char* classes = getenv("ORVEX_BENCHMARK_CLASSES");
  std::vector<std::pair<std::string, std::string>> daemon_env;
  if (classes != nullptr && classes[0] != '\0') {
    daemon_env.emplace_back("CLASSPATH", std::string(classes) + ":" + ORVEX_TEST_CLASSPATH);
  }
  env->error = env->daemon.Start(env->warehouse, {"--fe_service_threads=80"},
                                 binary != nullptr && binary[0] != '\0' ? binary : ORVEXD_PATH,
                                 daemon_env);
  return env;
}

const char* kWide = "SELECT c_int, c_big, c_dbl, c_str, c_ts, c_dec FROM shop.wide";

std::string DuckWide() {
  return "SELECT * FROM read_csv('" + env->csv +
         "', columns={'c_int': 'INTEGER', 'c_big': 'BIGINT', 'c_dbl': 'DOUBLE', 'c_str': 'VARCHAR', "
         "'c_ts': 'TIMESTAMP', 'c_dec': 'DECIMAL(18,4)'}, header=false, delim=',')";
}

std::string DuckNode(const std::string& sql) {
  return "NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") + " node " +
         Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/duckdb-fetch.js") + " " + Quote(sql);
}

// "<rows> <seconds> [<bytes>]" of a client run.
bool Read(const std::string& out, double* rows, double* seconds, double* bytes = nullptr) {
  std::istringstream in(out);
  double b = 0;
  if (!(in >> *rows >> *seconds)) return false;
  in >> b;
  if (bytes != nullptr) *bytes = b;
  return true;
}

void Fetch(benchmark::State& state, bool node) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  const int page = static_cast<int>(state.range(0));
  const std::string max_rows = std::to_string(page);
  if (e->recordings.count(page) == 0) {
    std::unique_ptr<Recording> recording(new Recording());
    std::string error = Record(e->daemon.hs2_port(), page, kWide, kRows, recording.get());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    e->replay_ports[page] = ServeReplay(recording.get());
    e->recordings[page] = std::move(recording);
  }
  auto client = [&](int port) {
    return node ? "NODE_PATH=" + Quote(std::string(ORVEX_HS2_PEER_DIR) + "/node_modules") + " node " +
                      Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/fetch-client.js") + " " +
                      std::to_string(port) + " " + max_rows + " " + Quote(kWide)
                : "/usr/bin/python3 " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/fetch-client.py") +
                      " " + Quote(ORVEX_CLIENT_PY) + " " + std::to_string(port) + " " + max_rows + " " +
                      Quote(kWide);
  };
  // Our daemon, DuckDB, the replay: in turn, the first one rotating.
  const std::string sides[3] = {client(e->daemon.hs2_port()), DuckNode(DuckWide()),
                                client(e->replay_ports[page])};
  const char* names[3] = {"client", "DuckDB", "replay"};
  double seconds[3] = {0, 0, 0};
  double rows = 0, bytes = 0;
  int first = 0;
  for (auto _ : state) {
    double our_s = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (first + turn) % 3;
      std::string out = Capture(sides[side] + " 2>&1");
      double r, s, b;
      if (!Read(out, &r, &s, &b) || r != kRows) {
        state.SkipWithError((std::string(names[side]) + ": " + out).c_str());
        return;
      }
      seconds[side] += s;
      if (side == 0) {
        our_s = s;
        rows += r;
        bytes += b;
      }
    }
    first = (first + 1) % 3;
    state.SetIterationTime(our_s);
  }
  state.counters["rows_per_s"] = rows / seconds[0];
  state.counters["MB_per_s"] = bytes / seconds[0] / 1e6;
  state.counters["duckdb_rows_per_s"] = rows / seconds[1];
  state.counters["vs_duckdb"] = seconds[1] / seconds[0];
  state.counters["replay_rows_per_s"] = rows / seconds[2];
  state.counters["vs_replay"] = seconds[2] / seconds[0];
}

void BM_FetchPython(benchmark::State& state) { Fetch(state, false); }
void BM_FetchNode(benchmark::State& state) { Fetch(state, true); }
BENCHMARK(BM_FetchPython)->Arg(1024)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchNode)->Arg(1024)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same result as Quendle text lines, read by the Python client over the
// Quendle bindings, beside DuckDB's Node client and beside the HiveServer2
// Python client fetching it from the same daemon, all three in each
// iteration in turn. Counters 'vs_duckdb' (goal >= 0.2) and 'vs_hs2'
// (reported) are Quendle's rows/s over the peer's.
void BM_FetchQuendlePython(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  const std::string size = std::to_string(state.range(0));
  const std::string quendle =
      "/usr/bin/python3 " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/quendle-fetch-client.py") +
      " " + Quote(ORVEX_OWN_SERVICE_PY) + " " + std::to_string(e->daemon.quendle_port()) + " " + size +
      " " + Quote(kWide);
  const std::string hs2 = "/usr/bin/python3 " +
                          Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/fetch-client.py") + " " +
                          Quote(ORVEX_CLIENT_PY) + " " + std::to_string(e->daemon.hs2_port()) + " " +
                          size + " " + Quote(kWide);
  const std::string duck = DuckNode(DuckWide());
  const std::string* sides[3] = {&quendle, &duck, &hs2};
  double seconds[3] = {0, 0, 0};
  double rows = 0, bytes = 0;
  int first = 0;
  for (auto _ : state) {
    double own_s = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (first + turn) % 3;
      std::string out = Capture(*sides[side] + " 2>&1");
      double r, s, b;
      if (!Read(out, &r, &s, &b) || r != kRows) {
        state.SkipWithError(("client " + std::to_string(side) + ": " + out).c_str());
        return;
      }
      seconds[side] += s;
      if (side == 0) {
        rows += r;
        bytes += b;
        own_s = s;
      }
    }
    first = (first + 1) % 3;
    state.SetIterationTime(own_s);
  }
  state.counters["rows_per_s"] = rows / seconds[0];
  state.counters["MB_per_s"] = bytes / seconds[0] / 1e6;
  state.counters["duckdb_rows_per_s"] = rows / seconds[1];
  state.counters["hs2_rows_per_s"] = rows / seconds[2];
  state.counters["vs_duckdb"] = seconds[1] / seconds[0];
  state.counters["vs_hs2"] = seconds[2] / seconds[0];
}
BENCHMARK(BM_FetchQuendlePython)->Arg(1024)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* kRoundTripStatement = "SELECT id FROM shop.customers LIMIT 0";

// The same load from the same client against the daemon and against the
// daemon's own responses replayed by a bare Thrift server (which costs next
// to nothing per call): the replay's ratio is the most this client can show
// ('bound_vs_getinfo'; a statement is two calls against one), 'vs_bound'
// is ours over it.
void BM_StatementRoundTrips(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  auto load = [](int port) {
    return "/usr/bin/python3 " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/round-trips.py") +
           " " + Quote(ORVEX_CLIENT_PY) + " " + std::to_string(port) + " 64 15 " +
           Quote(kRoundTripStatement) + " 2>&1";
  };
  const std::string run = load(e->daemon.hs2_port());
  Recording recording;
  std::string error = Record(e->daemon.hs2_port(), 1024, kRoundTripStatement, 0, &recording);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string replay = load(ServeReplay(&recording));
  // The first 15 seconds of statements on a fresh daemon are mostly the
  // planner's JVM compiling its own code (its compiler threads took 61% of
  // the daemon's samples): taken once before timing and reported apart
  // ('cold_vs_getinfo'), so the timed run measures statements, not warm-up.
  double cold_stmts = 0, cold_infos = 0;
  {
    std::istringstream in(Capture(run));
    if (!(in >> cold_stmts >> cold_infos)) {
      state.SkipWithError("warm-up client failed");
      return;
    }
  }
  double stmts = 0, infos = 0, bound_stmts = 0, bound_infos = 0;
  for (auto _ : state) {
    std::string out = Capture(run);
    std::istringstream in(out);
    if (!(in >> stmts >> infos)) {
      state.SkipWithError(("client: " + out).c_str());
      return;
    }
    std::string bound = Capture(replay);
    std::istringstream bound_in(bound);
    if (!(bound_in >> bound_stmts >> bound_infos)) {
      state.SkipWithError(("client against the replay: " + bound).c_str());
      return;
    }
    state.SetIterationTime(15);
  }
  state.counters["statements_per_s"] = stmts;
  state.counters["getinfo_per_s"] = infos;
  state.counters["vs_getinfo"] = stmts / infos;
  state.counters["cold_vs_getinfo"] = cold_stmts / cold_infos;
  state.counters["bound_vs_getinfo"] = bound_stmts / bound_infos;
  state.counters["vs_bound"] = (stmts / infos) / (bound_stmts / bound_infos);
}
BENCHMARK(BM_StatementRoundTrips)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FirstRow(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  double ours = 0, duck_rows = 0, duck = 0;
  for (auto _ : state) {
    std::string out = Capture("/usr/bin/python3 " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/round-trips.py") +
                              " " + Quote(ORVEX_CLIENT_PY) + " " + std::to_string(e->daemon.hs2_port()) +
                              " first-row " + Quote("SELECT id, name FROM shop.customers WHERE id = 7") + " 2>&1");
    std::istringstream in(out);
    if (!(in >> ours)) {
      state.SkipWithError(("client: " + out).c_str());
      return;
    }
    std::string d = Capture(DuckNode("SELECT id, name FROM read_csv('" + e->warehouse.hdfs_root() +
                                     "/e2e/customers/part-0.csv', columns={'id': 'INTEGER', 'name': 'VARCHAR', "
                                     "'region': 'VARCHAR', 'balance': 'DECIMAL(10,2)'}, header=false) WHERE id = 7") +
                            " 2>&1");
    if (!Read(d, &duck_rows, &duck)) {
      state.SkipWithError(("DuckDB: " + d).c_str());
      return;
    }
    state.SetIterationTime(ours);
  }
  state.counters["first_row_ms"] = ours * 1000;
  state.counters["duckdb_ms"] = duck * 1000;
}
BENCHMARK(BM_FirstRow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace e2e
}  // namespace orvex

int main(int argc, char** argv) { return orvex::e2e::RunBenchmarksThenStop(argc, argv, &orvex::e2e::env); }
