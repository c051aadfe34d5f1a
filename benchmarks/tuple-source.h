// Copyright (c) the Orvex developers.
//
// Prebuilt one-slot BIGINT tuples and a plan node that serves them a batch
// at a time, so that operator benchmarks time the operator, not the
// conversion of text into tuples.

#ifndef ORVEX_BENCHMARKS_TUPLE_SOURCE_H
#define ORVEX_BENCHMARKS_TUPLE_SOURCE_H

#include <cstdint>
#include <vector>

#include "exec/exec-node.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// Serves prebuilt one-slot BIGINT tuples, a batch at a time.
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

struct Table {
  std::vector<int64_t> values;
  std::vector<Tuple*> tuples;
};

// Tuples of 'desc' holding 'values' in their one slot, from 'pool'.
inline void MakeTuples(const TupleDescriptor* desc, MemPool* pool, Table* table) {
  const SlotDescriptor* slot = desc->slots()[0];
  table->tuples.reserve(table->values.size());
  for (int64_t v : table->values) {
    Tuple* t = Tuple::Create(desc->byte_size(), pool);
    t->SetNotNull(slot->null_indicator_offset());
    *static_cast<int64_t*>(t->GetSlot(slot->tuple_offset())) = v;
    table->tuples.push_back(t);
  }
}

}  // namespace orvex

#endif
