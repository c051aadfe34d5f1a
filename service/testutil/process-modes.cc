// Copyright (c) the Orvex developers.

#include "service/testutil/process-modes.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/Thrift.h>

#include "exec/testutil/child-files.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/stream-backend.h"
#include "generated/OrvexInternalService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "runtime/client-cache.h"
#include "runtime/coordinator.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "service/backend-service.h"
#include "service/testutil/query-builder.h"
#include "util/network-util.h"
#include "util/time.h"

DECLARE_string(request);
DECLARE_int32(port);
DECLARE_string(ready_file);
DECLARE_string(result_file);
DECLARE_string(rows_file);
DECLARE_bool(lose_first_replies);

DEFINE_bool(send_done_reports_twice, false, "Backend: every done report goes out twice.");
DEFINE_string(drop_replies, "",
              "Backend: Method:n,... - the reply of the n-th call (from 0) of Method is lost "
              "after the call ran.");
DEFINE_string(stop_reading, "",
              "Backend: Method:n - that call of Method and every later one hang unread.");
DEFINE_string(backends, "", "Driver: the backends' addresses, host:port,...");
// "0,1|2" puts fragment 0 on backends 0 and 1 and fragment 1 on backend 2. An empty piece stands
// for a fragment without backends: "|0" has two pieces, the first one empty.
DEFINE_string(fragment_hosts, "",
              "Driver: per fragment, separated by '|', the indexes of its backends.");
DEFINE_int32(probe_interval_ms, 200, "Driver: time between membership probes of a backend.");
DEFINE_int32(probe_timeout_ms, 1000, "Driver: time-out of one membership probe.");
// Counted from the first failed probe after the last answered one, so a single answer starts the
// time anew.
DEFINE_int32(unreachable_after_ms, 3000,
             "Driver: failed probes for this long make a backend unreachable.");
DEFINE_string(hold_after_first_start, "",
              "Driver: once the first remote fragment's instances started, write this path + "
              "'.started' and wait (at most 5 minutes) until this path exists before the next "
              "fragment starts.");

namespace orvex {

namespace {

// volatile sig_atomic_t is what a signal handler may portably write; the main thread polls it.
volatile std::sig_atomic_t stop_requested = 0;

// Only the flag is set here, because locking, allocating or file output is not allowed in a signal
// handler; the shutdown itself runs in RunBackendProcess.
void OnSigterm(int) { stop_requested = 1; }

void WriteFile(const std::string& path, const std::string& text) {
  orvex::WriteFileWhole(path, text);
}

// Keeps empty pieces, since the position of a piece can carry meaning. Empty text gives no piece
// at all.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, separator)) pieces.push_back(piece);
  // getline reports no empty piece after a trailing separator: "0|" would come out as just "0",
  // and the last fragment would be lost from the count.
  if (!text.empty() && text.back() == separator) pieces.push_back("");
  return pieces;
}

// "Method:n" -> (Method, n).
bool ParseMethodCall(const std::string& text, std::string* method, int64_t* n) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *method = text.substr(0, colon);
  // stoll throws on text without a number and on a number out of range; both become false, with
  // 'method' already set by then.
  try {
    *n = std::stoll(text.substr(colon + 1));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The result file holds one key=value pair a line, so an error text of several lines would break
// up its entry.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The backend's service, with TransmitData through the stream harness's
// handler, which tells the fault-injecting processor whether a call is the
// first arrival of its number (--lose_first_replies); both hand the call to
// the data-stream manager.
class HarnessHandler : public OrvexInternalServiceIf {
 public:
  HarnessHandler(std::shared_ptr<BackendService> service, DataStreamMgr* mgr)
    : service_(std::move(service)), streams_(mgr) {}
  void ExecPlanFragment(TExecPlanFragmentResult& result,
                        const TExecPlanFragmentParams& params) override {
    service_->ExecPlanFragment(result, params);
  }
  void ReportExecStatus(TReportExecStatusResult& result,
                        const TReportExecStatusParams& params) override {
    service_->ReportExecStatus(result, params);
  }
  void CancelPlanFragment(TCancelPlanFragmentResult& result,
                          const TCancelPlanFragmentParams& params) override {
    service_->CancelPlanFragment(result, params);
  }
  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override {
    streams_.TransmitData(result, params);
  }

 private:
  std::shared_ptr<BackendService> service_;
  StreamServiceHandler streams_;
};

// The members are destroyed in reverse order, the server first and 'env' last. The service and the
// handler behind the processor work on raw pointers into 'env', so 'env' must stay the first
// member.
struct Served {
  std::unique_ptr<ExecEnv> env;
  std::shared_ptr<BackendService> service;
  std::shared_ptr<FaultInjectingProcessor> processor;
  std::unique_ptr<ThriftServer> server;
};

// Builds from the inside out, as each part needs the one before it. On failure 'served' is left
// partly filled, and the callers just leave with exit code 2.
Status Serve(Served* served) {
  InitRpcTestEnvironment();
  served->env = ExecEnv::CreateForTests();
  served->service = std::make_shared<BackendService>(served->env.get());
  served->processor = std::make_shared<FaultInjectingProcessor>(
      std::make_shared<HarnessHandler>(served->service, served->env->stream_mgr()));
  served->server.reset(new ThriftServer("backend", served->processor, FLAGS_port));
  return served->server->Start();
}

}  // namespace

int RunBackendProcess() {
  // Installed before anything is served: an early SIGTERM then sets the flag and the process still
  // goes through the orderly stop below, instead of being killed without a result file.
  std::signal(SIGTERM, OnSigterm);
  Served served;
  Status status = Serve(&served);
  if (!status.ok()) {
    std::cerr << "cannot serve: " << status.GetErrorMsg() << std::endl;
    return 2;
  }
  // The faults are set before the ready file is written, so a test that waits for that file meets
  // them from its first call on.
  served.service->set_send_done_reports_twice(FLAGS_send_done_reports_twice);
  served.processor->LoseFirstReplyOfEveryCall(FLAGS_lose_first_replies);
  for (const std::string& entry : Split(FLAGS_drop_replies, ',')) {
    std::string method;
    int64_t n;
    if (entry.empty()) continue;
    if (!ParseMethodCall(entry, &method, &n)) {
      std::cerr << "bad --drop_replies entry: " << entry << std::endl;
      return 2;
    }
    served.processor->SetFault(method, n, CallFault::REPLY_LOST);
  }
  if (!FLAGS_stop_reading.empty()) {
    std::string method;
    int64_t n;
    if (!ParseMethodCall(FLAGS_stop_reading, &method, &n)) {
      std::cerr << "bad --stop_reading: " << FLAGS_stop_reading << std::endl;
      return 2;
    }
    // Unlike SetFault above, this covers a range: "TransmitData:3" lets calls 0, 1 and 2 through
    // and hangs the fourth and all after it.
    served.processor->SetFaultFrom(method, n, CallFault::HANG);
  }
  WriteFile(FLAGS_ready_file, std::to_string(served.server->port()) + "\n");
  while (!stop_requested) SleepForMs(20);

  // A clean stop: what still runs is cancelled and waited for, then the
  // process reports what it still holds.
  served.processor->ReleaseHangs();
  served.service->CancelAllAndWait();
  // Receivers may go away a little after their instances. The wait ends after 10 seconds, so a
  // receiver that stays shows up as a count in the result file and not as a process that hangs.
  int64_t until = MonotonicMillis() + 10000;
  while (served.env->stream_mgr()->num_recvrs() > 0 && MonotonicMillis() < until) SleepForMs(10);
  std::stringstream result;
  // Read while 'env' is still alive.
  result << "instances=" << served.service->NumFragmentInstances()
         << "\nreceivers=" << served.env->stream_mgr()->num_recvrs()
         << "\ntracker=" << served.env->process_mem_tracker()->consumption() << "\n";
  WriteFile(FLAGS_result_file, result.str());
  served.server->StopForTesting();
  return 0;
}

// Runs one query as its coordinator against backends in other processes. A failed query still
// returns 0, with its error in the result file; 2 is kept for unusable input or a server that
// doesn't start.
int RunDriverProcess() {
  std::string bytes;
  {
    std::ifstream in(FLAGS_request, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    bytes = buffer.str();
  }
  TQueryExecRequest request;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len,
                                       false, &request);
  if (!status.ok() || request.fragments.empty()) {
    std::cerr << "cannot read the request: " << status.GetErrorMsg() << std::endl;
    return 2;
  }
  std::vector<TNetworkAddress> backends;
  for (const std::string& b : Split(FLAGS_backends, ',')) backends.push_back(MakeNetworkAddress(b));
  std::vector<std::vector<TNetworkAddress>> hosts;
  std::vector<std::string> per_fragment = Split(FLAGS_fragment_hosts, '|');
  if (per_fragment.size() != request.fragments.size()) {
    std::cerr << "--fragment_hosts names " << per_fragment.size() << " fragments, the request has "
              << request.fragments.size() << std::endl;
    return 2;
  }
  // A set, so a backend used by several fragments is probed once a round; one listed in --backends
  // but given no fragment isn't probed.
  std::set<std::string> used;
  for (const std::string& list : per_fragment) {
    hosts.emplace_back();
    for (const std::string& index : Split(list, ',')) {
      if (index.empty()) continue;
      // at() throws on an index past the end of --backends, where operator[] would read beyond the
      // vector.
      hosts.back().push_back(backends.at(std::stoi(index)));
      used.insert(TNetworkAddressToString(hosts.back().back()));
    }
  }

  Served served;
  status = Serve(&served);
  if (!status.ok()) {
    std::cerr << "cannot serve: " << status.GetErrorMsg() << std::endl;
    return 2;
  }
  // The port is known only once the server has started, and the address must be in the request
  // before the schedule is made from it.
  TNetworkAddress coord_address = MakeNetworkAddress("127.0.0.1", served.server->port());
  request.query_ctx.__set_coord_address(coord_address);
  QuerySchedule schedule = QueryBuilder::ScheduleFor(request, hosts, coord_address);
  auto coord = std::make_shared<Coordinator>(served.env.get());
  // Registered before Exec, because instances can report while later ones are still being started.
  // The callback holds its own reference to the coordinator.
  served.service->RegisterQuery(schedule.query_id(),
                                [coord](const TReportExecStatusParams& params) {
                                  return coord->UpdateFragmentExecStatus(params);
                                });
  // The membership stand-in.
  std::atomic<bool> finished{false};
  // Stays -1 unless the prober cancels the query.
  std::atomic<int64_t> cancel_ms{-1};
  // Captures the locals by reference, so every path from here on must reach the join below before
  // it returns.
  std::thread prober([&] {
    OrvexInternalServiceClientCache cache(1, 0, FLAGS_probe_timeout_ms, FLAGS_probe_timeout_ms);
    cache.SetConnectTimeoutMs(FLAGS_probe_timeout_ms);
    std::map<std::string, int64_t> failing_since;
    while (!finished) {
      for (const std::string& address : used) {
        // The inner block gives the connection back before the thread cancels or sleeps. A lease
        // that fails counts as no answer.
        Status lease;
        bool answered = false;
        {
          ClientConnection<OrvexInternalServiceClient> client(&cache, MakeNetworkAddress(address),
                                                              &lease);
          if (lease.ok()) {
            // Any reply to this call proves the backend reachable, so the result isn't looked at.
            TCancelPlanFragmentParams params;
            params.__set_protocol_version(OrvexInternalServiceVersion::V1);
            params.__set_fragment_instance_id(TUniqueId());
            TCancelPlanFragmentResult result;
            try {
              client->CancelPlanFragment(result, params);
              answered = true;
            } catch (const apache::thrift::TException&) {
              // After an exception the connection may hold half a message, so it must not be used
              // again.
              client.Discard();
            }
          }
        }
        // emplace keeps an existing entry, so the time compared is that of the first failure. With
        // 3000 ms, a backend failing first at 10000 is still tolerated at 12900 and cancels the
        // query at 13000 or later.
        int64_t now = MonotonicMillis();
        if (answered) {
          failing_since.erase(address);
        } else if (failing_since.emplace(address, now).first->second + FLAGS_unreachable_after_ms <=
                   now) {
          Status cause("Cancelled due to unreachable orvexd(s): " + address);
          // Times how long Cancel blocks. The thread ends after it, so one query is cancelled at
          // most once from here.
          int64_t start = MonotonicMillis();
          coord->Cancel(&cause);
          cancel_ms = MonotonicMillis() - start;
          return;
        }
      }
      SleepForMs(FLAGS_probe_interval_ms);
    }
  });

  if (!FLAGS_hold_after_first_start.empty()) {
    // Shared, so that copies of the hook see the same flag and only the first call holds.
    auto held = std::make_shared<bool>(false);
    coord->SetFragmentStartedHookForTesting([held](int) {
      if (*held) return;
      *held = true;
      WriteFile(FLAGS_hold_after_first_start + ".started", "1\n");
      AwaitFile(FLAGS_hold_after_first_start, 300000);
    });
  }
  int64_t start = MonotonicMillis();
  std::vector<Expr*> output_exprs;
  int64_t rows = 0;
  std::ofstream rows_out;
  // Opened before the query runs: a query without rows or with an error leaves an empty file, not
  // an old one.
  if (!FLAGS_rows_file.empty()) rows_out.open(FLAGS_rows_file, std::ios::trunc);
  status = coord->Exec(schedule, &output_exprs);
  // Ready once every instance has been started (or the start failed).
  WriteFile(FLAGS_ready_file, std::to_string(served.server->port()) + "\n");
  if (status.ok()) status = coord->Wait();
  // Without a local root there is nothing to fetch here, and the row count stays 0.
  while (status.ok() && coord->has_local_root()) {
    RowBatch* batch = nullptr;
    status = coord->GetNext(&batch, coord->runtime_state());
    if (!status.ok() || batch == nullptr) break;
    for (int i = 0; i < batch->num_rows(); ++i) {
      if (rows_out.is_open()) {
        rows_out << PlanRunner::RowText(batch->GetRow(i), coord->row_desc()) << "\n";
      }
    }
    rows += batch->num_rows();
  }
  // Picks up an error that the fetch loop did not return; an earlier error is kept.
  if (status.ok()) status = coord->GetStatus();
  int64_t elapsed = MonotonicMillis() - start;
  // Must come before the join, or a prober that never cancels would loop on. The join also lets a
  // running Cancel finish, so 'cancel_ms' is final when it is read.
  finished = true;
  prober.join();
  rows_out.close();
  std::stringstream result;
  result << "status=" << static_cast<int>(status.code()) << "\nerror=" << OneLine(status.GetErrorMsg())
         << "\nrows=" << rows << "\nelapsed_ms=" << elapsed << "\ncancel_ms=" << cancel_ms.load()
         << "\n";
  // Drops the registration first, then this function's own reference, so that the coordinator is
  // gone before the result file appears.
  served.service->UnregisterQuery(schedule.query_id());
  coord.reset();
  WriteFile(FLAGS_result_file, result.str());
  served.service->CancelAllAndWait();
  served.server->StopForTesting();
  return 0;
}

}  // namespace orvex
