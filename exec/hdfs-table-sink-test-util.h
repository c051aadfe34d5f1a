// Copyright (c) the Orvex developers.
//
// INSERTs for the table sink's tests and benchmark: an HDFS table of data
// and partition columns with its partitions, rows from a TestTable served by
// a TestSourceNode in a test fragment, and a sink fed with the batches as the
// fragment executor feeds it (every batch, then an empty one with eos).
// The file system is the local HDFS layer below one temporary root per
// process; tests fix the random seed so that file names can be predicted.

#ifndef ORVEX_EXEC_HDFS_TABLE_SINK_TEST_UTIL_H
#define ORVEX_EXEC_HDFS_TABLE_SINK_TEST_UTIL_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/hdfs-table-sink.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/debug-util.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

namespace orvex {

// The process's HDFS root and the daemon metrics, made once.
class SinkTestEnv {
 public:
  static const std::string& HdfsRoot() {
    // Removed when the program ends.
    static ScopedTempDir root;
    static bool started = [] {
      setenv(ORVEX_HDFS_ROOT_ENV, root.path().c_str(), 1);
      if (HdfsFsCache::instance() == nullptr) HdfsFsCache::Init();
      if (OrvexdMetrics::NUM_FILES_OPEN_FOR_INSERT == nullptr) {
        static Metrics* metrics = new Metrics();
        OrvexdMetrics::CreateMetrics(metrics);
      }
      return true;
    }();
    (void)started;
    return root.path();
  }

  static hdfsFS Fs() {
    HdfsRoot();
    return HdfsFsCache::instance()->GetDefaultConnection();
  }

  static int64_t OpenFiles() { return OrvexdMetrics::NUM_FILES_OPEN_FOR_INSERT->value(); }

  // Where an HDFS path lies on the local disk.
  static std::string Local(const std::string& hdfs_path) {
    return HdfsRoot() + "/" + hdfs_path.substr(hdfs_path.find_first_not_of('/'));
  }

  static std::string ReadFile(const std::string& hdfs_path) {
    std::ifstream in(Local(hdfs_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool Exists(const std::string& hdfs_path) {
    return std::filesystem::exists(Local(hdfs_path));
  }

  // A fresh base directory for one table.
  static std::string NewBaseDir() {
    static int n = 0;
    return "/warehouse/t" + std::to_string(getpid()) + "_" + std::to_string(++n);
  }
};

// A partition as the sink tests use them: text with "," between fields,
// "\n" after rows, "\" to escape, no collection delimiter.
inline HdfsPartitionSpec SinkPartition(int64_t id, const std::vector<TExpr>& key_values,
                                       const std::string& location = "") {
  HdfsPartitionSpec p;
  p.id = id;
  p.key_values = key_values;
  p.location = location;
  p.escape_char = '\\';
  p.collection_delim = 0;
  return p;
}

struct TableSpec {
  int num_data_cols = 1;
  int num_partition_cols = 0;
  // Partition columns first, as the catalog lists them.
  std::vector<std::string> col_names;
  std::string base_dir;
  std::string null_partition_key_value = "__HIVE_DEFAULT_PARTITION__";
  std::string null_column_value = "\\N";
  // With the default partition (-1) unless a test lists partitions itself
  // without one.
  std::vector<HdfsPartitionSpec> partitions = {SinkPartition(-1, {})};

  // Column names: partition columns "p0", "p1", ..., then data columns
  // "c0", "c1", ...
  static TableSpec Make(int num_data_cols, int num_partition_cols) {
    TableSpec spec;
    spec.num_data_cols = num_data_cols;
    spec.num_partition_cols = num_partition_cols;
    for (int i = 0; i < num_partition_cols; ++i) spec.col_names.push_back("p" + std::to_string(i));
    for (int i = 0; i < num_data_cols; ++i) spec.col_names.push_back("c" + std::to_string(i));
    spec.base_dir = SinkTestEnv::NewBaseDir();
    return spec;
  }

  HdfsTableSpec ToHdfsTableSpec() const {
    HdfsTableSpec t;
    t.hdfs_base_dir = base_dir;
    t.col_names = col_names;
    t.num_cols = num_data_cols + num_partition_cols;
    t.num_partition_keys = num_partition_cols;
    t.null_column_value = null_column_value;
    t.null_partition_key_value = null_partition_key_value;
    t.partitions = partitions;
    return t;
  }
};

// One INSERT: the source's columns are the table's data columns in order,
// then whatever the partition key expressions read.
class SinkRun {
 public:
  // 'make_sink' builds the sink (tests give a subclass with their own
  // writers); by default an HdfsTableSink.
  typedef std::function<DataSink*(const RowDescriptor&, const std::vector<TExpr>&,
                                  const TDataSink&)>
      SinkFactory;

  SinkRun(const TableSpec& spec, const TestTable* rows, int rows_per_batch = 1024)
    : spec_(spec), rows_(rows), runner_(1024) {
    SinkTestEnv::HdfsRoot();
    tuple_ = builder_.AddTuple(rows->types());
    runner_.AddSource(1, rows, rows_per_batch);
  }

  ~SinkRun() { Close(); }

  // A reference to column 'i' of the source.
  TExpr Col(int i) const { return builder_.SlotRef(tuple_, i); }

  // The output expressions default to the first num_data_cols columns.
  void set_output_exprs(const std::vector<TExpr>& exprs) {
    output_exprs_ = exprs;
    output_exprs_set_ = true;
  }
  void set_partition_key_exprs(const std::vector<TExpr>& exprs) { key_exprs_ = exprs; }
  void set_table_id(int id) { table_id_ = id; }
  void set_sink_factory(SinkFactory factory) { factory_ = std::move(factory); }

  // Builds the source and the sink and prepares both (the sink with the
  // random seed fixed to 'seed').
  Status Prepare(int64_t seed = 17) {
    seed_ = seed;
    // The table's own tuple, which no plan node reads: the sink only
    // needs the table.
    std::vector<ColumnType> table_types(spec_.num_data_cols + spec_.num_partition_cols,
                                        ColumnType(TYPE_INT));
    int table_id = builder_.SetHdfsTable(builder_.AddTuple(table_types), spec_.ToHdfsTableSpec());
    if (table_id_ < 0) table_id_ = table_id;
    const TDescriptorTable& descs = builder_.descriptor_table();
    Status status = runner_.Build(PlanBuilder::Flatten(PlanBuilder::Source(1, tuple_)), descs);
    if (status.ok()) status = runner_.Prepare();
    if (status.ok()) status = runner_.Open();
    if (!status.ok()) return status;
    if (!output_exprs_set_) {
      for (int i = 0; i < spec_.num_data_cols; ++i) output_exprs_.push_back(Col(i));
    }
    TDataSink tsink;
    tsink.type = TDataSinkType::TABLE_SINK;
    TTableSink table_sink;
    table_sink.target_table_id = table_id_;
    table_sink.type = TTableSinkType::HDFS;
    THdfsTableSink hdfs_sink;
    hdfs_sink.partition_key_exprs = key_exprs_;
    hdfs_sink.overwrite = false;
    table_sink.__set_hdfs_table_sink(hdfs_sink);
    tsink.__set_table_sink(table_sink);
    const RowDescriptor& row_desc = runner_.root()->row_desc();
    sink_.reset(factory_ ? factory_(row_desc, output_exprs_, tsink)
                         : new HdfsTableSink(row_desc, output_exprs_, tsink));
    HdfsTableSink::SetRandomSeedForTesting(seed);
    status = sink_->Prepare(state());
    HdfsTableSink::SetRandomSeedForTesting(-1);
    return status;
  }

  Status Open() {
    batch_.reset(new RowBatch(runner_.root()->row_desc(), state()->batch_size(),
                              state()->instance_mem_tracker()));
    return sink_->Open(state());
  }

  // Hands the source's next batch to the sink (eos false); 'done' once the
  // source had no more.
  Status SendBatch(bool* done) {
    batch_->Reset();
    RETURN_IF_ERROR(runner_.root()->GetNext(state(), batch_.get(), done));
    return sink_->Send(state(), batch_.get(), false);
  }

  // The last call: an empty batch with eos.
  Status SendEos() {
    batch_->Reset();
    return sink_->Send(state(), batch_.get(), true);
  }

  // Open, every batch of the source, then an empty batch with eos.
  Status Run() {
    RETURN_IF_ERROR(Open());
    bool done = false;
    while (!done) RETURN_IF_ERROR(SendBatch(&done));
    return SendEos();
  }

  Status PrepareAndRun(int64_t seed = 17) {
    RETURN_IF_ERROR(Prepare(seed));
    return Run();
  }

  void Close() {
    if (sink_ != nullptr) sink_->Close(state());
    if (!closed_) runner_.Close();
    closed_ = true;
  }

  RuntimeState* state() { return runner_.state(); }
  DataSink* sink() { return sink_.get(); }
  PlanRunner* runner() { return &runner_; }
  int tuple_id() const { return tuple_; }
  const TableSpec& spec() const { return spec_; }

  // Does what the coordinator does once the INSERT has succeeded: moves
  // every staged file to its final path, then deletes the paths mapped to
  // "". Returns the final paths.
  std::vector<std::string> MoveStagedFiles() {
    hdfsFS fs = SinkTestEnv::Fs();
    std::vector<std::string> finals;
    for (const auto& entry : *state()->hdfs_files_to_move()) {
      if (entry.second.empty()) continue;
      std::string dir = entry.second.substr(0, entry.second.rfind('/'));
      CHECK_EQ(0, hdfsCreateDirectory(fs, dir.c_str())) << dir;
      CHECK_EQ(0, hdfsRename(fs, entry.first.c_str(), entry.second.c_str())) << entry.first;
      finals.push_back(entry.second);
    }
    for (const auto& entry : *state()->hdfs_files_to_move()) {
      if (entry.second.empty()) CHECK_EQ(0, hdfsDelete(fs, entry.first.c_str(), 1));
    }
    return finals;
  }

  std::string instance_id() { return PrintId(state()->fragment_instance_id(), "-"); }
  std::string staging_dir() {
    return spec_.base_dir + "/.orvex_insert_staging/" + PrintId(state()->query_id(), "_") + "/";
  }

  // The draws the sink makes: two per partition, in the order the
  // partitions are made.
  std::vector<int> Draws(int num_partitions) const {
    srand(static_cast<unsigned int>(seed_));
    std::vector<int> draws;
    for (int i = 0; i < 2 * num_partitions; ++i) draws.push_back(rand());
    // Back to where the sink's Prepare left the generator, for a test that
    // asks before the sink draws.
    srand(static_cast<unsigned int>(seed_));
    return draws;
  }

  // The expected paths of the k-th partition made, named 'name', with
  // 'location' ("" for none) and its file 'n'.
  struct Paths {
    std::string tmp_dir;
    std::string tmp_file;
    std::string final_file;
  };
  Paths PathsOf(int k, const std::string& name, const std::string& location, int n = 0) {
    std::vector<int> draws = Draws(k + 1);
    std::string suffix = instance_id() + "_" + std::to_string(draws[2 * k]) + "_data";
    Paths p;
    p.tmp_dir = staging_dir() + "/." + instance_id() + "_" + std::to_string(draws[2 * k + 1]) +
                "_dir/";
    p.tmp_file = p.tmp_dir + name + suffix + "." + std::to_string(n);
    p.final_file = (location.empty() ? spec_.base_dir + "/" + name : location + "/") + suffix +
                   "." + std::to_string(n);
    return p;
  }

 private:
  TableSpec spec_;
  const TestTable* rows_;
  PlanBuilder builder_;
  int tuple_;
  PlanRunner runner_;
  std::vector<TExpr> output_exprs_;
  bool output_exprs_set_ = false;
  std::vector<TExpr> key_exprs_;
  // -1: the table's.
  int table_id_ = -1;
  SinkFactory factory_;
  std::unique_ptr<DataSink> sink_;
  std::unique_ptr<RowBatch> batch_;
  int64_t seed_ = 17;
  bool closed_ = false;
};

}  // namespace orvex

#endif
