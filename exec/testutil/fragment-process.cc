// Copyright (c) the Orvex developers.
//
// One fragment instance in a process of its own, for tests across
// processes: serves the internal service's TransmitData (the data-stream
// manager's handler behind the fault-injecting processor) on a loopback
// port and runs the instance of a serialised TExecPlanFragmentParams
// through the plan fragment executor, without a report callback.
//
//   orvex-fragment-process --request=<file> [--port=N] --ready_file=<file>
//       --result_file=<file> [--rows_file=<file>] [--lose_first_replies]
//       [--serve_until_sigterm]
//
// Once the instance is prepared and the port listens, the port is written
// to --ready_file. A fragment without a sink has its rows counted: the
// result file then holds "rows=", "checksum=" (the sum over rows of the FNV
// row hash of every slot, NULL included, in 64 bits: order-free) and the
// instance's peak memory; every instance's result file holds "status=",
// "replies_lost=" (by --lose_first_replies) and "error=". SIGUSR1 cancels
// the instance.
//
// With --mode=backend or --mode=driver the program is instead a whole
// backend, or a coordinator's daemon running one query
// (service/testutil/process-modes.h).

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "exec/testutil/child-files.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/stream-backend.h"
#include "rpc/thrift-util.h"
#include "runtime/data-stream-sender.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "service/testutil/process-modes.h"
#include "util/time.h"

DEFINE_string(request, "", "File holding the binary-serialised TExecPlanFragmentParams.");
DEFINE_int32(port, 0, "Port of the internal service (0: one the kernel picks).");
DEFINE_string(ready_file, "", "Written with the port once the instance is prepared.");
DEFINE_string(result_file, "", "Written with the outcome at the end.");
DEFINE_string(rows_file, "", "When set, every row of a fragment without a sink, as text.");
DEFINE_string(mode, "", "backend, driver, or empty for one fragment instance.");
DEFINE_bool(lose_first_replies, false,
            "Lose the reply of the first arrival of every numbered TransmitData call.");
DEFINE_bool(serve_until_sigterm, false,
            "Keep serving the port after the result file is written, until SIGTERM.");

namespace {

volatile std::sig_atomic_t cancel_requested = 0;

void OnSigusr1(int) { cancel_requested = 1; }

volatile std::sig_atomic_t term_requested = 0;

void OnSigterm(int) { term_requested = 1; }

void WriteFile(const std::string& path, const std::string& text) {
  orvex::WriteFileWhole(path, text);
}

uint64_t RowHash(orvex::TupleRow* row, const orvex::RowDescriptor& desc) {
  uint32_t h = orvex::DataStreamSender::HASH_SEED;
  const auto& tuples = desc.tuple_descriptors();
  for (size_t t = 0; t < tuples.size(); ++t) {
    orvex::Tuple* tuple = row->GetTuple(static_cast<int>(t));
    for (const orvex::SlotDescriptor* slot : tuples[t]->slots()) {
      if (!slot->is_materialized()) continue;
      const void* value = tuple == nullptr || tuple->IsNull(slot->null_indicator_offset())
                              ? nullptr
                              : tuple->GetSlot(slot->tuple_offset());
      h = orvex::RawValue::GetHashValueFnv(value, slot->type(), h);
    }
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::InitFragmentTestProcess();
  if (FLAGS_mode == "backend") return orvex::RunBackendProcess();
  if (FLAGS_mode == "driver") return orvex::RunDriverProcess();
  std::signal(SIGUSR1, OnSigusr1);
  if (FLAGS_serve_until_sigterm) std::signal(SIGTERM, OnSigterm);
  using orvex::Status;

  std::string bytes;
  {
    std::ifstream in(FLAGS_request, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    bytes = buffer.str();
  }
  orvex::TExecPlanFragmentParams request;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  Status status = orvex::DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              &len, false, &request);
  if (!status.ok()) {
    std::cerr << "cannot read the request: " << status.GetErrorMsg() << std::endl;
    return 2;
  }

  std::unique_ptr<orvex::ExecEnv> env = orvex::ExecEnv::CreateForTests();
  orvex::StreamBackend backend(env->stream_mgr());
  backend.processor()->LoseFirstReplyOfEveryCall(FLAGS_lose_first_replies);
  status = backend.Start(FLAGS_port);
  if (!status.ok()) {
    std::cerr << "cannot serve: " << status.GetErrorMsg() << std::endl;
    return 2;
  }

  orvex::PlanFragmentExecutor executor(env.get(), nullptr);
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    while (!finished.load()) {
      if (cancel_requested) {
        executor.Cancel();
        cancel_requested = 0;
      }
      orvex::SleepForMs(5);
    }
  });

  int64_t rows = 0;
  uint64_t checksum = 0;
  int64_t peak = 0;
  status = executor.Prepare(request);
  if (status.ok()) {
    WriteFile(FLAGS_ready_file, std::to_string(backend.port()) + "\n");
    status = executor.Open();
  } else {
    WriteFile(FLAGS_ready_file, std::to_string(backend.port()) + "\n");
  }
  const bool has_sink = request.fragment.__isset.output_sink;
  std::ofstream rows_out;
  if (!FLAGS_rows_file.empty()) rows_out.open(FLAGS_rows_file, std::ios::trunc);
  while (status.ok() && !has_sink) {
    orvex::RowBatch* batch = nullptr;
    status = executor.GetNext(&batch);
    if (!status.ok() || batch == nullptr) break;
    for (int i = 0; i < batch->num_rows(); ++i) {
      checksum += RowHash(batch->GetRow(i), executor.row_desc());
      if (rows_out.is_open()) {
        rows_out << orvex::PlanRunner::RowText(batch->GetRow(i), executor.row_desc()) << "\n";
      }
    }
    rows += batch->num_rows();
  }
  if (executor.runtime_state() != nullptr) {
    peak = executor.runtime_state()->instance_mem_tracker()->peak_consumption();
  }
  executor.Close();
  finished = true;
  canceller.join();

  std::string error = status.GetErrorMsg();
  for (char& c : error) {
    if (c == '\n') c = ' ';
  }
  std::stringstream result;
  result << "status=" << static_cast<int>(status.code()) << "\nrows=" << rows
         << "\nchecksum=" << checksum << "\npeak=" << peak
         << "\nreplies_lost=" << backend.processor()->num_first_replies_lost()
         << "\nerror=" << error << "\n";
  WriteFile(FLAGS_result_file, result.str());
  // A sender whose end-of-stream reply was lost calls again after the
  // receiver has ended: a daemon would still answer it, so the port stays.
  while (FLAGS_serve_until_sigterm && !term_requested) orvex::SleepForMs(10);
  backend.Stop();
  return 0;
}
