// Copyright (c) the Orvex developers.
//
// Query start on a cluster of processes: pennard, corvane and three orvexd
// (127.0.0.1/.2/.3) over a tiny table of three files, one range each, so
// the statement runs as the coordinator's root and one scan instance per
// daemon.
//
// BM_QueryStart: the time from ExecuteStatement to the first row fetched
// (ExecuteStatement, then FetchResults until a row arrives) of a filtered
// scan, paired in each iteration with the sum of the round trips such a
// start needs, made on the same connections to the same daemons:
// - the planning call: EXPLAIN of the same statement (ExecuteStatement and
//   its first FetchResults), which plans the statement and answers;
// - 4 ExecPlanFragment calls (root and three instances), each to a daemon's
//   backend port with a fragment the handler refuses on arrival (no sink):
//   the call's round trip without starting anything;
// - the first TransmitData: a batch of the table's width to the
//   coordinator's backend port, refused on arrival (a protocol version the
//   receiver does not take).
// Counters: 'start_over_round_trips' = first-row time / the round trips'
// sum (goal <= 1.5), the parts of each in ms; where the first row's time
// goes, from the timelines of the coordinator's profile of 15 more runs
// (medians, ms): 'tl_*' the query timeline's steps, 'tl_exec_rpc' the
// slowest ExecPlanFragment call of the start, 'tl_to_first_sent',
// 'tl_first_sent_to_last_answer' and 'tl_last_answer_to_started' the
// remote starts' three parts, 'tl_remote_*' the slowest
// instance's Prepare, its wait from Prepare's end to its thread's Open,
// its Open and its first batch sent, and 'tl_root_wait' the root's wait
// for its first batch; and, for context only (an
// in-process engine, no goal), 'duckdb_ms': DuckDB's Node client answering
// the same query over the same files. BM_QueryStart/0/x with code generation
// (the default), /1/x with the session's disable_codegen set; /x/0 the
// filtered scan, /x/1 a GROUP BY of the same table (aggregated at each
// daemon, merged at the root; no DuckDB figure).
//
//   build/rel/benchmarks/query-start-benchmark

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/daemon-client.h"
#include "generated/OrvexInternalService.h"
#include "generated/TCLIService.h"
#include "service/hs2-client-tests/process-cluster.h"

namespace orvex {
namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const char* kSql = "SELECT id, kind, amount FROM shop.tiny WHERE id % 2 = 0";
// The second statement: an aggregation, merged at the root.
const char* kGroupBySql = "SELECT kind, count(*), sum(amount) FROM shop.tiny GROUP BY kind";

struct Env {
  Warehouse warehouse;
  ProcessCluster cluster;
  std::string error;
  std::unique_ptr<ThriftConnection<hs2::TCLIServiceClient>> hs2;
  // Sessions with code generation on (0) and off (1).
  hs2::TSessionHandle sessions[2];
  hs2::TSessionHandle session;
  // The statement measured.
  std::string sql = kSql;
  std::vector<std::unique_ptr<ThriftConnection<OrvexInternalServiceClient>>> backends;
};

Env* env = nullptr;

// shop.tiny: three files of ten rows (id BIGINT, kind STRING, amount
// DOUBLE), a range each.
std::string WriteTiny(const std::string& hdfs_root) {
  const std::string dir = hdfs_root + "/e2e/tiny";
  if (system(("mkdir -p " + Quote(dir)).c_str()) != 0) return "mkdir " + dir;
  for (int f = 0; f < 3; ++f) {
    std::ofstream out(dir + "/part-" + std::to_string(f) + ".csv");
    for (int i = 0; i < 10; ++i) {
      const int id = f * 10 + i;
      out << id << ",kind" << id % 4 << "," << id * 1.25 << "\n";
    }
    if (!out.good()) return "cannot write " + dir;
  }
  return "";
}

// First row of 'sql' on the session: ExecuteStatement, FetchResults until a
// row (or the end) arrives; the operation closed untimed. The seconds, or
// a negative value and 'error'; the query id (as the pages take it) in
// 'query_id' when given.
double FirstRow(Env* e, const std::string& sql, std::string* error,
                std::string* query_id = nullptr) {
  hs2::TCLIServiceClient* c = e->hs2->client.get();
  const Clock::time_point start = Clock::now();
  hs2::TExecuteStatementReq exec_req;
  exec_req.sessionHandle = e->session;
  exec_req.statement = sql;
  hs2::TExecuteStatementResp exec;
  c->ExecuteStatement(exec, exec_req);
  if (exec.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) {
    *error = sql + ": " + exec.status.errorMessage;
    return -1;
  }
  if (query_id != nullptr) {
    // The handle's guid holds the query id's two halves, little-endian.
    const std::string& guid = exec.operationHandle.operationId.guid;
    uint64_t half[2] = {0, 0};
    for (int h = 0; h < 2 && guid.size() >= 16; ++h) {
      for (int b = 7; b >= 0; --b) half[h] = half[h] << 8 | static_cast<uint8_t>(guid[h * 8 + b]);
    }
    char text[40];
    snprintf(text, sizeof(text), "%lx:%lx", static_cast<unsigned long>(half[0]),
             static_cast<unsigned long>(half[1]));
    *query_id = text;
  }
  hs2::TFetchResultsReq fetch_req;
  fetch_req.operationHandle = exec.operationHandle;
  fetch_req.orientation = hs2::TFetchOrientation::FETCH_NEXT;
  fetch_req.maxRows = 1024;
  size_t rows = 0;
  for (bool more = true; rows == 0 && more;) {
    hs2::TFetchResultsResp fetch;
    c->FetchResults(fetch, fetch_req);
    if (fetch.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) {
      *error = sql + ": " + fetch.status.errorMessage;
      return -1;
    }
    rows = fetch.results.rows.size();
    more = fetch.hasMoreRows;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  hs2::TCloseOperationReq close_req;
  close_req.operationHandle = exec.operationHandle;
  hs2::TCloseOperationResp close;
  c->CloseOperation(close, close_req);
  if (rows == 0) {
    *error = sql + ": no row";
    return -1;
  }
  return seconds;
}

// A fragment request the backend refuses as it arrives (no output sink).
TExecPlanFragmentParams RefusedFragment(int n) {
  TExecPlanFragmentParams p;
  p.protocol_version = OrvexInternalServiceVersion::V1;
  p.fragment_instance_ctx.fragment_instance_id.hi = 0x5157;
  p.fragment_instance_ctx.fragment_instance_id.lo = n;
  p.fragment_instance_ctx.query_ctx.request.stmt = kSql;
  TPlanNode scan;
  scan.node_id = 0;
  scan.node_type = TPlanNodeType::HDFS_SCAN_NODE;
  scan.num_children = 0;
  p.fragment.plan.nodes.push_back(scan);
  p.fragment.__isset.output_sink = false;
  return p;
}

// A batch of the statement's width (BIGINT, STRING, DOUBLE) the receiver
// refuses as it arrives (protocol version it does not take).
TTransmitDataParams RefusedBatch() {
  TTransmitDataParams p;
  p.protocol_version = static_cast<OrvexInternalServiceVersion::type>(1);
  p.__set_dest_fragment_instance_id(TUniqueId());
  p.__set_dest_node_id(1);
  p.__set_sender_id(0);
  p.row_batch.num_rows = 5;
  p.row_batch.row_tuples.push_back(0);
  p.row_batch.tuple_offsets = {0, 32, 64, 96, 128};
  p.row_batch.tuple_data = std::string(5 * 32 + 5 * 8, 'x');
  p.__isset.row_batch = true;
  p.__set_eos(false);
  return p;
}

Env* Setup() {
  if (env != nullptr) return env;
  env = new Env();
  env->warehouse.AddTable(Table("shop", "tiny",
                                {Col("id", Type(TPrimitiveType::BIGINT)), Col("kind", Type(TPrimitiveType::STRING)),
                                 Col("amount", Type(TPrimitiveType::DOUBLE))},
                                "/e2e/tiny"));
  env->error = env->warehouse.Create();
  if (env->error.empty()) env->error = WriteTiny(env->warehouse.hdfs_root());
  ClusterOptions options;
  options.num_orvexd = 3;
  if (env->error.empty()) env->error = env->cluster.Start(env->warehouse, options);
  if (!env->error.empty()) return env;
  try {
    ClusterDaemon& coordinator = env->cluster.orvexd(0);
    env->hs2.reset(new ThriftConnection<hs2::TCLIServiceClient>("127.0.0.1", coordinator.hs2_port()));
    for (int off = 0; off < 2 && env->error.empty(); ++off) {
      env->error = OpenBenchSession(env->hs2->client.get(), &env->sessions[off],
                                    {{"disable_codegen", off == 1 ? "true" : "false"}});
    }
    if (!env->error.empty()) return env;
    // Root, then one instance per daemon: the coordinator's port twice.
    for (int d : {0, 0, 1, 2}) {
      ClusterDaemon& daemon = env->cluster.orvexd(d);
      env->backends.emplace_back(
          new ThriftConnection<OrvexInternalServiceClient>(daemon.host(), daemon.be_port()));
    }
  } catch (const std::exception& e) {
    env->error = std::string("connecting: ") + e.what();
  }
  return env;
}

// The round trips' parts in seconds; false and 'error' when one was not
// answered as expected.
bool RoundTrips(Env* e, double* planning, double* exec_fragments, double* transmit,
                std::string* error) {
  *planning = FirstRow(e, "EXPLAIN " + e->sql, error);
  if (*planning < 0) return false;
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < e->backends.size(); ++i) {
    TExecPlanFragmentResult result;
    e->backends[i]->client->ExecPlanFragment(result, RefusedFragment(static_cast<int>(i)));
    if (result.status.status_code == TStatusCode::OK) {
      *error = "a refused fragment was started";
      return false;
    }
  }
  *exec_fragments = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  TTransmitDataResult result;
  e->backends[0]->client->TransmitData(result, RefusedBatch());
  *transmit = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.status.status_code == TStatusCode::OK) {
    *error = "a refused batch was taken";
    return false;
  }
  return true;
}

// A time as the profile prints it ("12.345ms", "1s034ms", "850ns"), in ms.
double PrintedMs(const std::string& text) {
  double ms = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t used = 0;
    double value;
    try {
      value = std::stod(text.substr(i), &used);
    } catch (const std::exception&) {
      break;
    }
    i += used;
    size_t unit_end = i;
    while (unit_end < text.size() && isalpha(static_cast<unsigned char>(text[unit_end]))) {
      ++unit_end;
    }
    const std::string unit = text.substr(i, unit_end - i);
    i = unit_end;
    if (unit == "h") ms += value * 3600e3;
    else if (unit == "m") ms += value * 60e3;
    else if (unit == "s") ms += value * 1e3;
    else if (unit == "ms") ms += value;
    else if (unit == "us") ms += value / 1e3;
    else if (unit == "ns") ms += value / 1e6;
  }
  return ms;
}

// The timelines of a printed profile: for each sequence, the node it is in
// (the nearest "Instance ..." line above it, "" outside instances) and its
// events (label, ms).
struct Timeline {
  std::string instance;
  std::string name;
  std::map<std::string, double> events;
};

std::vector<Timeline> ParseTimelines(const std::string& profile) {
  std::vector<Timeline> timelines;
  std::istringstream in(profile);
  std::string line, instance;
  size_t header_indent = std::string::npos;
  while (std::getline(in, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string text = line.substr(indent);
    if (header_indent != std::string::npos && indent == header_indent + 3 &&
        text.compare(0, 2, "- ") == 0) {
      // "- label: time (since the previous)"
      const size_t colon = text.rfind(": ");
      if (colon != std::string::npos) {
        std::string time = text.substr(colon + 2);
        time = time.substr(0, time.find(' '));
        timelines.back().events[text.substr(2, colon - 2)] = PrintedMs(time);
        continue;
      }
    }
    header_indent = std::string::npos;
    if (text.compare(0, 9, "Instance ") == 0 && text.find("(host=") != std::string::npos) {
      instance = text;
    }
    const size_t named = text.find(" Timeline: ");
    if (named != std::string::npos) {
      header_indent = indent;
      timelines.push_back(Timeline{instance, text.substr(0, named + 9), {}});
    }
  }
  return timelines;
}

// Where one statement's first row went, from the coordinator's profile of
// it (ms); false when the profile or an event was missing.
bool Breakdown(Env* e, const std::string& query_id, std::map<std::string, double>* parts) {
  const std::string profile =
      Capture("curl -s --max-time 60 " +
              Quote("http://127.0.0.1:" + std::to_string(e->cluster.orvexd(0).web_port()) +
                    "/query_profile?query_id=" + query_id + "&raw"));
  std::vector<Timeline> timelines = ParseTimelines(profile);
  const Timeline* query = nullptr;
  const Timeline* root = nullptr;
  std::map<std::string, const Timeline*> starts, instances;
  for (const Timeline& t : timelines) {
    if (t.name == "Query Timeline") query = &t;
    if (t.name == "Instance Timeline" && t.instance.empty()) root = &t;
    if (t.name == "Start Timeline") starts[t.instance] = &t;
    if (t.name == "Instance Timeline" && !t.instance.empty()) instances[t.instance] = &t;
  }
  if (query == nullptr || root == nullptr || starts.empty() ||
      starts.size() != instances.size()) {
    return false;
  }
  auto at = [](const Timeline* t, const char* label, double* ms) {
    auto it = t->events.find(label);
    if (it == t->events.end()) return false;
    *ms = it->second;
    return true;
  };
  double start, planned, ready, started, available, fetched;
  if (!at(query, "Start execution", &start) || !at(query, "Planning finished", &planned) ||
      !at(query, "Ready to start remote fragments", &ready) ||
      !at(query, "Remote fragments started", &started) ||
      !at(query, "Rows available", &available) || !at(query, "First row fetched", &fetched)) {
    return false;
  }
  (*parts)["tl_planning"] = planned - start;
  (*parts)["tl_to_remote_starts"] = ready - planned;
  (*parts)["tl_remote_starts"] = started - ready;
  (*parts)["tl_to_rows_available"] = available - started;
  (*parts)["tl_to_first_row_fetched"] = fetched - available;
  double root_opened, root_first;
  if (!at(root, "Open finished", &root_opened) || !at(root, "First batch returned", &root_first)) {
    return false;
  }
  (*parts)["tl_root_wait"] = root_first - root_opened;
  double rpc = 0, prepare = 0, wake = 0, open = 0, first_batch = 0;
  double first_sent = 1e300, last_answered = 0;
  for (const auto& entry : starts) {
    double sent, answered, prepared, open_started, opened, batch;
    const Timeline* instance = instances[entry.first];
    if (instance == nullptr || !at(entry.second, "ExecPlanFragment sent", &sent) ||
        !at(entry.second, "ExecPlanFragment answered", &answered) ||
        !at(instance, "Prepare finished", &prepared) ||
        !at(instance, "Open started", &open_started) || !at(instance, "Open finished", &opened) ||
        !at(instance, "First batch sent", &batch)) {
      return false;
    }
    rpc = std::max(rpc, answered - sent);
    first_sent = std::min(first_sent, sent);
    last_answered = std::max(last_answered, answered);
    prepare = std::max(prepare, prepared);
    wake = std::max(wake, open_started - prepared);
    open = std::max(open, opened - open_started);
    first_batch = std::max(first_batch, batch - opened);
  }
  (*parts)["tl_exec_rpc"] = rpc;
  (*parts)["tl_to_first_sent"] = first_sent - ready;
  (*parts)["tl_first_sent_to_last_answer"] = last_answered - first_sent;
  (*parts)["tl_last_answer_to_started"] = started - last_answered;
  (*parts)["tl_remote_prepare"] = prepare;
  (*parts)["tl_remote_to_open"] = wake;
  (*parts)["tl_remote_open"] = open;
  (*parts)["tl_remote_first_batch"] = first_batch;
  return true;
}

void BM_QueryStart(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  e->session = e->sessions[state.range(0)];
  e->sql = state.range(1) == 1 ? kGroupBySql : kSql;
  state.SetLabel(std::string(state.range(0) == 1 ? "codegen off" : "codegen on") +
                 (state.range(1) == 1 ? ", group by" : ""));
  std::string error;
  // The planner's code warms up first (its JVM compiles the hot paths).
  for (int i = 0; i < 30 && error.empty(); ++i) {
    double p, x, t;
    if (FirstRow(e, e->sql, &error) >= 0) RoundTrips(e, &p, &x, &t, &error);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> starts, trips;
  double planning_s = 0, fragments_s = 0, transmit_s = 0;
  bool subject_first = true;
  for (auto _ : state) {
    double first_row = 0, p = 0, x = 0, t = 0;
    for (int turn = 0; turn < 2; ++turn) {
      bool ok;
      if ((turn == 0) == subject_first) {
        first_row = FirstRow(e, e->sql, &error);
        ok = first_row >= 0;
      } else {
        ok = RoundTrips(e, &p, &x, &t, &error);
      }
      if (!ok) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    subject_first = !subject_first;
    starts.push_back(first_row);
    trips.push_back(p + x + t);
    planning_s += p;
    fragments_s += x;
    transmit_s += t;
    state.SetIterationTime(first_row);
  }
  // Medians: a loaded machine's outliers move a mean.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  const double n = static_cast<double>(starts.size());
  state.counters["first_row_ms"] = median(starts) * 1000;
  state.counters["round_trips_ms"] = median(trips) * 1000;
  state.counters["start_over_round_trips"] = median(starts) / median(trips);
  state.counters["planning_ms"] = planning_s / n * 1000;
  state.counters["exec_plan_fragment_x4_ms"] = fragments_s / n * 1000;
  state.counters["transmit_data_ms"] = transmit_s / n * 1000;

  // Untimed: the profiles of more runs, read back from the coordinator.
  std::map<std::string, std::vector<double>> parts;
  for (int i = 0; i < 15; ++i) {
    std::string query_id;
    if (FirstRow(e, e->sql, &error, &query_id) < 0) break;
    std::map<std::string, double> one;
    if (!Breakdown(e, query_id, &one)) continue;
    for (const auto& part : one) parts[part.first].push_back(part.second);
  }
  for (const auto& part : parts) state.counters[part.first] = median(part.second);

  if (state.range(1) == 1) return;
  // Context only: DuckDB over the same files, in-process.
  const std::string duck_sql =
      "SELECT id, kind, amount FROM read_csv('" + e->warehouse.hdfs_root() +
      "/e2e/tiny/*', columns={'id': 'BIGINT', 'kind': 'VARCHAR', 'amount': 'DOUBLE'}, header=false) "
      "WHERE id % 2 = 0";
  std::vector<double> duck;
  for (int i = 0; i < 5; ++i) {
    std::istringstream out(Capture("NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                                   " node " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/duckdb-fetch.js") +
                                   " " + Quote(duck_sql) + " 2>&1"));
    double rows = 0, seconds = 0;
    if (out >> rows >> seconds && rows == 15) duck.push_back(seconds);
  }
  state.counters["duckdb_ms"] = median(duck) * 1000;
}
BENCHMARK(BM_QueryStart)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace e2e
}  // namespace orvex

int main(int argc, char** argv) { return orvex::e2e::RunBenchmarksThenStop(argc, argv, &orvex::e2e::env); }
