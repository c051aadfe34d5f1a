// Copyright (c) the Orvex developers.
//
// Plans over prebuilt rows for the operator benchmarks: a leaf that hands
// out tuples made once (so the source costs next to nothing and the
// operator above it is what is measured), the tuples of BIGINT columns, the
// same columns as a tab-separated file for a peer to load, and a run of a
// plan to the end of its stream.

#ifndef ORVEX_BENCHMARKS_TUPLE_SOURCE_H
#define ORVEX_BENCHMARKS_TUPLE_SOURCE_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "exec/exec-node.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// A bijection of 64-bit values (splitmix64's finaliser): distinct small
// numbers become distinct keys spread over the whole range, so that no side
// of a comparison can index a dense key range directly.
inline int64_t SpreadKey(int64_t v) {
  uint64_t x = static_cast<uint64_t>(v);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<int64_t>(x ^ (x >> 31));
}

// Serves prebuilt tuples (one per row), a batch at a time.
class TupleSourceNode : public ExecNode {
 public:
  TupleSourceNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                  const std::vector<Tuple*>* tuples)
    : ExecNode(pool, tnode, descs), tuples_(tuples) {}

  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    while (next_ < tuples_->size() && !batch->AtCapacity()) {
      int idx = batch->AddRow();
      batch->GetRow(idx)->SetTuple(0, (*tuples_)[next_++]);
      batch->CommitLastRow();
    }
    *eos = next_ == tuples_->size();
    return Status::OK;
  }

 private:
  const std::vector<Tuple*>* tuples_;
  size_t next_ = 0;
};

// One tuple of 'desc' per row of 'columns' (slot i holds columns[i], never
// NULL), from 'pool'.
inline std::vector<Tuple*> MakeBigintTuples(const TupleDescriptor* desc, MemPool* pool,
                                            const std::vector<const std::vector<int64_t>*>& columns) {
  std::vector<Tuple*> tuples;
  const size_t rows = columns.empty() ? 0 : columns[0]->size();
  tuples.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    Tuple* t = Tuple::Create(desc->byte_size(), pool);
    for (size_t c = 0; c < columns.size(); ++c) {
      const SlotDescriptor* slot = desc->slots()[c];
      t->SetNotNull(slot->null_indicator_offset());
      *static_cast<int64_t*>(t->GetSlot(slot->tuple_offset())) = (*columns[c])[r];
    }
    tuples.push_back(t);
  }
  return tuples;
}

// The rows of 'columns' as tab-separated text; false when it could not be
// written.
inline bool WriteBigintTsv(const std::string& path,
                           const std::vector<const std::vector<int64_t>*>& columns) {
  std::ofstream out(path);
  const size_t rows = columns.empty() ? 0 : columns[0]->size();
  std::string line;
  for (size_t r = 0; r < rows; ++r) {
    line.clear();
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) line += '\t';
      line += std::to_string((*columns[c])[r]);
    }
    line += '\n';
    out << line;
  }
  out.close();
  return static_cast<bool>(out);
}

// Builds, prepares and opens the plan in 'runner' (whose nodes the caller
// registered), reads it to the end and closes it: the rows it returned, or
// -1 after an error. With 'one_thread' the fragment may not start optional
// threads (a join builds its side inline). 'consume' (may be empty) sees
// every output batch before it is reset.
inline int64_t RunPlanToEnd(PlanRunner* runner, const TPlan& plan, const TDescriptorTable& descs,
                            bool one_thread,
                            const std::function<void(RowBatch*)>& consume = nullptr) {
  if (!runner->Build(plan, descs).ok()) return -1;
  if (one_thread) runner->state()->resource_pool()->set_max_quota(0);
  Status status = runner->Prepare();
  if (status.ok()) status = runner->Open();
  int64_t rows = 0;
  if (status.ok()) {
    RowBatch batch(runner->root()->row_desc(), runner->state()->batch_size(),
                   runner->state()->instance_mem_tracker());
    bool eos = false;
    while (!eos && status.ok()) {
      batch.Reset();
      status = runner->root()->GetNext(runner->state(), &batch, &eos);
      rows += batch.num_rows();
      if (consume && status.ok()) consume(&batch);
    }
  }
  runner->Close();
  return status.ok() ? rows : -1;
}

}  // namespace orvex

#endif
