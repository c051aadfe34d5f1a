// Copyright (c) the Orvex developers.
//
// The receiving end of an exchange in one process, each paired in one run
// with its peer on the same batches:
//
// - BM_Receive: sender threads (1 or 16) calling the TransmitData handler
//   with numbered calls into one non-merging receiver, and the consumer
//   taking every batch with GetBatch, over RowBatch::FromThrift of the same
//   batches on one thread (what the receiver must do per batch at least).
//   Batches of 16 KiB and 1 MiB, compressible (repeated text) and not
//   (random bytes). Ratio `receive_over_rebuild`.
// - BM_Merge: 16 sender threads each delivering a sorted stream into a
//   merging receiver, merged by the consumer to the end, over the sorted-run
//   merger alone over the same batches already rebuilt in memory. Ratio
//   `merge_over_merger`.

#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/expr.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Results_types.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/sorted-run-merger.h"
#include "runtime/tuple-row-compare.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/runtime-profile.h"

namespace orvex {
namespace {

// A fragment instance with rows of (BIGINT k, STRING s).
struct Fixture {
  PlanBuilder builder;
  int tuple = 0;
  TestFragment fragment;
  std::unique_ptr<RowDescriptor> row_desc;
  ObjectPool pool;
  std::vector<Expr*> lhs;
  std::vector<Expr*> rhs;
  std::unique_ptr<TupleRowComparator> less_than;
  int next_node = 1;

  Fixture() {
    tuple = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    CHECK(fragment.Init(builder.descriptor_table()).ok());
    row_desc.reset(new RowDescriptor(fragment.descs(), {tuple}, {false}));
    std::vector<TExpr> key = {builder.SlotRef(tuple, 0)};
    CHECK(Expr::CreateExprTrees(&pool, key, &lhs).ok());
    CHECK(Expr::CreateExprTrees(&pool, key, &rhs).ok());
    CHECK(Expr::Prepare(lhs, fragment.state(), *row_desc, true).ok());
    CHECK(Expr::Prepare(rhs, fragment.state(), *row_desc, true).ok());
    CHECK(Expr::Open(lhs, fragment.state()).ok());
    CHECK(Expr::Open(rhs, fragment.state()).ok());
    less_than.reset(new TupleRowComparator(lhs, rhs, {true}, {false}));
  }

  RuntimeState* state() { return fragment.state(); }
  DataStreamMgr* mgr() { return state()->stream_mgr(); }

  // Rows with keys first, first + step, ...; strings of 'string_len' bytes,
  // random or repeated text.
  TRowBatch Batch(int rows, int64_t first, int64_t step, int string_len, bool random,
                  std::mt19937_64* rng) {
    MemTracker tracker;
    RowBatch batch(*row_desc, rows, &tracker);
    const TupleDescriptor* desc = row_desc->tuple_descriptors()[0];
    for (int r = 0; r < rows; ++r) {
      TupleRow* row = batch.GetRow(batch.AddRow());
      Tuple* t = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
      StoreSlot(t->GetSlot(desc->slots()[0]->tuple_offset()), first + r * step);
      char* chars = reinterpret_cast<char*>(batch.tuple_data_pool()->Allocate(string_len));
      for (int i = 0; i < string_len; ++i) {
        chars[i] = random ? static_cast<char>((*rng)()) : "orvex exchange "[i % 15];
      }
      StoreSlot(t->GetSlot(desc->slots()[1]->tuple_offset()), StringValue(chars, string_len));
      row->SetTuple(0, t);
      batch.CommitLastRow();
    }
    TRowBatch out;
    CHECK(batch.Serialize(&out).ok());
    return out;
  }
};

Fixture* GetFixture() {
  static Fixture* fixture = new Fixture();
  return fixture;
}

TTransmitDataParams Params(Fixture* f, int node, int sender, const TRowBatch& batch, bool eos,
                           int64_t sequence) {
  TTransmitDataParams p;
  p.protocol_version = OrvexInternalServiceVersion::V1;
  p.__set_dest_fragment_instance_id(f->state()->fragment_instance_id());
  p.__set_dest_node_id(node);
  p.__set_sender_id(sender);
  p.__set_row_batch(batch);
  p.__set_eos(eos);
  p.__set_sequence(sequence);
  return p;
}

// Sends 'calls' through the handler, as one sender does.
void Deliver(Fixture* f, const std::vector<TTransmitDataParams>& calls) {
  for (const TTransmitDataParams& p : calls) {
    TTransmitDataResult result;
    f->mgr()->TransmitData(p, &result);
    CHECK_EQ(result.status.status_code, TStatusCode::OK);
  }
}

// Worker threads that each run one function per step, started together.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        int64_t seen = 0;
        while (true) {
          std::function<void(int)> work;
          {
            std::unique_lock<std::mutex> l(lock_);
            cv_.wait(l, [&] { return stop_ || step_ > seen; });
            if (stop_) return;
            seen = step_;
            work = work_;
          }
          work(i);
          std::lock_guard<std::mutex> l(lock_);
          if (++done_ == static_cast<int>(threads_.size())) done_cv_.notify_all();
        }
      });
    }
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Start(std::function<void(int)> work) {
    std::lock_guard<std::mutex> l(lock_);
    work_ = std::move(work);
    done_ = 0;
    ++step_;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(lock_);
    done_cv_.wait(l, [&] { return done_ == static_cast<int>(threads_.size()); });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::function<void(int)> work_;
  int64_t step_ = 0;
  int done_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Arguments: senders, batch bytes (about), random strings.
void BM_Receive(benchmark::State& state) {
  Fixture* f = GetFixture();
  const int senders = static_cast<int>(state.range(0));
  const int64_t batch_bytes = state.range(1);
  const bool random = state.range(2) != 0;
  const int string_len = batch_bytes >= (1 << 20) ? 1000 : 240;
  const int rows = static_cast<int>(batch_bytes / (string_len + 16));
  // About 32 MiB per step, at least 16 batches per sender.
  const int per_sender = std::max<int>(16, static_cast<int>((int64_t{32} << 20) / batch_bytes / senders));
  const int total = per_sender * senders;
  std::mt19937_64 rng(7);
  std::vector<TRowBatch> batches;
  for (int i = 0; i < 16; ++i) batches.push_back(f->Batch(rows, i * rows, 1, string_len, random, &rng));
  const int node = f->next_node++;
  ObjectPool pool;
  // Every call prepared beforehand, as the RPC layer hands the handler its
  // decoded parameters; each step feeds a new receiver under the same key.
  std::vector<std::vector<TTransmitDataParams>> calls(senders);
  for (int s = 0; s < senders; ++s) {
    for (int i = 0; i < per_sender; ++i) {
      calls[s].push_back(Params(f, node, s, batches[(s + i) % batches.size()], false, i));
    }
  }
  Workers workers(senders);
  MemTracker peer_tracker;
  RunPaired(
      state, "receive_over_rebuild", total,
      [&] {
        std::shared_ptr<DataStreamRecvr> recvr;
        CHECK(f->mgr()
                  ->CreateRecvr(f->state(), *f->row_desc, f->state()->fragment_instance_id(),
                                node, senders, 10 << 20,
                                pool.Add(new RuntimeProfile(&pool, "exchange")), false, &recvr)
                  .ok());
        workers.Start([&](int s) { Deliver(f, calls[s]); });
        for (int i = 0; i < total; ++i) {
          RowBatch* batch = nullptr;
          CHECK(recvr->GetBatch(&batch).ok());
          CHECK(batch != nullptr);
          benchmark::DoNotOptimize(batch->num_rows());
        }
        workers.Wait();
        recvr->Close();
      },
      [&] {
        for (int i = 0; i < total; ++i) {
          std::unique_ptr<RowBatch> batch;
          CHECK(RowBatch::FromThrift(*f->row_desc, batches[i % batches.size()], &peer_tracker,
                                     &batch)
                    .ok());
          benchmark::DoNotOptimize(batch->num_rows());
        }
      });
  state.counters["batch_bytes"] = static_cast<double>(RowBatch::GetBatchSize(batches[0]));
  state.SetLabel(std::string(random ? "random" : "compressible") +
                 (batches[0].compression_type == THdfsCompression::NONE ? ", sent plain"
                                                                         : ", sent compressed"));
}

BENCHMARK(BM_Receive)
    ->ArgNames({"senders", "bytes", "random"})
    ->Args({1, 16 << 10, 0})
    ->Args({1, 16 << 10, 1})
    ->Args({1, 1 << 20, 0})
    ->Args({1, 1 << 20, 1})
    ->Args({16, 16 << 10, 0})
    ->Args({16, 16 << 10, 1})
    ->Args({16, 1 << 20, 0})
    ->Args({16, 1 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  Fixture* f = GetFixture();
  const int kStreams = 16;
  const int kBatches = 32;
  const int kRows = 1024;
  std::mt19937_64 rng(3);
  // Stream s holds keys s, s + 16, ...: a full interleaving.
  std::vector<std::vector<TRowBatch>> streams(kStreams);
  MemTracker peer_tracker;
  std::vector<std::vector<std::unique_ptr<RowBatch>>> rebuilt(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    for (int b = 0; b < kBatches; ++b) {
      streams[s].push_back(f->Batch(kRows, (int64_t{b} * kRows) * kStreams + s, kStreams, 16,
                                    false, &rng));
      rebuilt[s].emplace_back();
      CHECK(RowBatch::FromThrift(*f->row_desc, streams[s].back(), &peer_tracker,
                                 &rebuilt[s].back())
                .ok());
    }
  }
  const int64_t total_rows = int64_t{kStreams} * kBatches * kRows;
  Workers workers(kStreams);
  ObjectPool pool;
  RowBatch out(*f->row_desc, 1024, f->state()->instance_mem_tracker());
  RowBatch peer_out(*f->row_desc, 1024, &peer_tracker);
  const int node = f->next_node++;
  std::vector<std::vector<TTransmitDataParams>> calls(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    for (int b = 0; b < kBatches; ++b) {
      calls[s].push_back(Params(f, node, s, streams[s][b], b == kBatches - 1, b));
    }
  }
  // The merger hands a batch's memory to its output as it passes it, which
  // empties the batch: the peer's runs are views of the rebuilt batches,
  // filled with their row pointers as they are handed out.
  std::vector<std::unique_ptr<RowBatch>> views;
  for (int s = 0; s < kStreams; ++s) views.emplace_back(new RowBatch(*f->row_desc, kRows, &peer_tracker));
  RunPaired(
      state, "merge_over_merger", total_rows,
      [&] {
        std::shared_ptr<DataStreamRecvr> recvr;
        CHECK(f->mgr()
                  ->CreateRecvr(f->state(), *f->row_desc, f->state()->fragment_instance_id(),
                                node, kStreams, 10 << 20,
                                pool.Add(new RuntimeProfile(&pool, "exchange")), true, &recvr)
                  .ok());
        workers.Start([&](int s) { Deliver(f, calls[s]); });
        CHECK(recvr->CreateMerger(*f->less_than).ok());
        bool eos = false;
        int64_t rows = 0;
        while (!eos) {
          out.Reset();
          CHECK(recvr->GetNext(&out, &eos).ok());
          rows += out.num_rows();
        }
        out.Reset();
        CHECK_EQ(rows, total_rows);
        workers.Wait();
        recvr->Close();
      },
      [&] {
        SortedRunMerger merger(*f->less_than, f->row_desc.get(),
                               pool.Add(new RuntimeProfile(&pool, "merger")), false);
        std::vector<SortedRunMerger::RunBatchSupplier> runs;
        std::vector<int> next(kStreams, 0);
        for (int s = 0; s < kStreams; ++s) {
          runs.push_back([&, s](RowBatch** batch) {
            if (next[s] == kBatches) {
              *batch = nullptr;
              return Status::OK;
            }
            RowBatch* src = rebuilt[s][next[s]++].get();
            RowBatch* view = views[s].get();
            view->Reset();
            int idx = view->AddRows(src->num_rows());
            memcpy(view->GetRow(idx), src->GetRow(0),
                   static_cast<size_t>(src->num_rows()) * src->row_byte_size());
            view->CommitRows(src->num_rows());
            *batch = view;
            return Status::OK;
          });
        }
        CHECK(merger.Prepare(runs).ok());
        bool eos = false;
        int64_t rows = 0;
        while (!eos) {
          peer_out.Reset();
          CHECK(merger.GetNext(&peer_out, &eos).ok());
          rows += peer_out.num_rows();
        }
        CHECK_EQ(rows, total_rows);
      });
}
BENCHMARK(BM_Merge)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::CpuInfo::Init();
  orvex::DiskInfo::Init();
  orvex::MemInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
