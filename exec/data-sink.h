// Copyright (c) the Orvex developers.
//
// The consumer at the root of a plan fragment instance: the fragment
// executor makes it from the plan's sink description, prepares and opens it,
// hands it every row batch (the last with eos set, possibly empty) and
// closes it, once or twice. A sink finishes its output in that last Send:
// nothing runs after it but Close, which may follow any failure.
//
// The same class holds the two operations on INSERT statistics that both
// the table sink (per finished file) and the coordinator (per fragment
// instance report) use.

#ifndef ORVEX_EXEC_DATA_SINK_H
#define ORVEX_EXEC_DATA_SINK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/DataSinks_types.h"
#include "generated/Exprs_types.h"
#include "generated/OrvexInternalService_types.h"
#include "runtime/runtime-state.h"

namespace orvex {

class ObjectPool;
class RowBatch;
class RowDescriptor;
class RuntimeProfile;

class DataSink {
 public:
  DataSink() {}
  virtual ~DataSink() {}

  DataSink(const DataSink&) = delete;
  DataSink& operator=(const DataSink&) = delete;

  // One-time set-up against the fragment's state: descriptors, expressions,
  // counters, connections.
  virtual Status Prepare(RuntimeState* state) = 0;
  // What needs prepared expressions.
  virtual Status Open(RuntimeState* state) = 0;
  // One batch, valid only during the call; 'eos' on the last call.
  virtual Status Send(RuntimeState* state, RowBatch* batch, bool eos) = 0;
  // Releases everything; a second call, and a call after a failed Prepare
  // or Open, must be harmless.
  virtual void Close(RuntimeState* state) = 0;
  // The sink's profile, or null.
  virtual RuntimeProfile* profile() = 0;

  // Makes the sink that 'thrift_sink' describes into 'sink' (its holder
  // owns it). An error, code INTERNAL_ERROR, leaves 'sink' untouched.
  // Nothing is opened or touched before Prepare.
  static Status CreateDataSink(ObjectPool* pool, const TDataSink& thrift_sink,
                               const std::vector<TExpr>& output_exprs,
                               const TPlanFragmentExecParams& params,
                               const RowDescriptor& row_desc, std::unique_ptr<DataSink>* sink);

  // Adds 'src' into 'dst': the bytes, and the Parquet column sizes by
  // column name.
  static void MergeInsertStats(const TInsertStats& src, TInsertStats* dst);

  // The text of the per-partition statistics, after 'prefix': per entry
  // "Partition: " and the name ("Default" for the empty one), then its
  // bytes written and Parquet column sizes, entries apart by a newline, no
  // newline at the end.
  static std::string OutputInsertStats(const PartitionStatusMap& stats,
                                       const std::string& prefix = "");

 protected:
  // Set at the end of the first Close.
  bool closed_ = false;
};

// Adds every value of 'src' into the value of the same key in 'dst',
// inserting keys 'dst' lacks.
template <typename K, typename V>
void MergeMapValues(const std::map<K, V>& src, std::map<K, V>* dst) {
  for (const auto& entry : src) {
    auto it = dst->find(entry.first);
    if (it == dst->end()) {
      dst->emplace(entry.first, entry.second);
    } else {
      it->second += entry.second;
    }
  }
}

}  // namespace orvex

#endif
