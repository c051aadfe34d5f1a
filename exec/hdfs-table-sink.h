// Copyright (c) the Orvex developers.
//
// The sink of an INSERT into a table kept as files in HDFS. Each row goes to
// the output partition its partition key values name, whose writer formats
// it into the partition's current temporary file below the query's staging
// directory "<base>/.orvex_insert_staging/<query id>/". The sink touches no
// final location: it records in the runtime state every temporary file with
// its final path (and every partition's temporary directory with "", to be
// deleted) and per partition the rows and bytes written, and the coordinator
// moves the files once the query has succeeded.
//
// Every instance of the writing fragment runs one sink; their files differ
// by the fragment instance id.

#ifndef ORVEX_EXEC_HDFS_TABLE_SINK_H
#define ORVEX_EXEC_HDFS_TABLE_SINK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "exec/data-sink.h"
#include "generated/DataSinks_types.h"
#include "generated/OrvexInternalService_types.h"
#include "platform/hdfs/hdfs.h"
#include "util/runtime-profile.h"

namespace orvex {

class Expr;
class HdfsPartitionDescriptor;
class HdfsTableDescriptor;
class HdfsTableWriter;
class MemTracker;
class RowBatch;
class RowDescriptor;
class TupleRow;

// The state of one partition being written by one sink. Owned by the
// fragment's object pool.
struct OutputPartition {
  OutputPartition();
  ~OutputPartition();

  // The final path of the partition's files without ".<file number>".
  std::string final_file_prefix;
  // The temporary file being written.
  std::string current_file_name;
  // The partition's temporary directory below the staging directory.
  std::string tmp_dir;
  // The temporary path of its files without ".<file number>".
  std::string tmp_file_prefix;
  // "<column>=<value>/" per partition column; "" for an unpartitioned table.
  std::string partition_name;
  hdfsFS hdfs_connection = nullptr;
  // Null while no file is open.
  hdfsFile tmp_file = nullptr;
  // Rows written to the current file.
  int64_t num_rows = 0;
  // Files opened so far: the number of the next one.
  int32_t num_files = 0;
  std::unique_ptr<HdfsTableWriter> writer;
  // The partition written to: an existing one, or the default partition
  // for one the INSERT creates.
  const HdfsPartitionDescriptor* partition_descriptor = nullptr;
  // The writer's statistics as they stood at the last finalization, so
  // that a writer whose statistics grow over several files has each byte
  // counted once.
  TInsertStats merged_stats;
};

class HdfsTableSink : public DataSink {
 public:
  // Keeps a reference to 'row_desc', which must outlive the sink, and
  // copies what it needs of the expressions and the description.
  HdfsTableSink(const RowDescriptor& row_desc, const std::vector<TExpr>& output_exprs,
                const TDataSink& thrift_sink);
  ~HdfsTableSink() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status Send(RuntimeState* state, RowBatch* batch, bool eos) override;
  void Close(RuntimeState* state) override;
  RuntimeProfile* profile() override { return runtime_profile_; }

  // For the writers.
  MemTracker* mem_tracker() { return mem_tracker_.get(); }
  RuntimeProfile::Counter* rows_inserted_counter() { return rows_inserted_counter_; }
  RuntimeProfile::Counter* bytes_written_counter() { return bytes_written_counter_; }
  RuntimeProfile::Counter* encode_timer() { return encode_timer_; }
  RuntimeProfile::Counter* hdfs_write_timer() { return hdfs_write_timer_; }

  // The block size of the partition's open temporary file.
  static Status GetFileBlockSize(OutputPartition* output_partition, int64_t* size);

  // "HdfsTableSink(overwrite=... table_desc=... partition_key_exprs=...
  // output_exprs=...)".
  std::string DebugString() const;

  // Prepare seeds the C library's random generator, whose draws make the
  // file names, from the time of day. A seed of 0 or more set here is used
  // instead, so that tests can predict the names; -1 goes back to the
  // clock.
  static void SetRandomSeedForTesting(int64_t seed);

 protected:
  // Makes the writer of the partition's file format; tests put writers of
  // their own here.
  virtual Status CreateWriter(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                              OutputPartition* output_partition,
                              std::unique_ptr<HdfsTableWriter>* writer);
  const HdfsTableDescriptor* table_desc() const { return table_desc_; }
  const std::vector<Expr*>& output_exprs() const { return output_exprs_; }

 private:
  // An output partition and the rows of the current batch that go to it.
  // Several keys may share one entry when their values print alike.
  struct PartitionEntry {
    OutputPartition* partition;
    std::vector<int32_t> rows;
  };

  Status PrepareExprs(RuntimeState* state);
  // Appends the key of the values of 'exprs' on current_row_ to 'key': each
  // value in the unambiguous grouping-key form, a NULL STRING as the empty
  // string, so distinct tuples get distinct keys and only NULL and ""
  // share one.
  void GetHashTblKey(const std::vector<Expr*>& exprs, std::string* key);
  // The entry for 'key', made (with its partition, first file and status
  // entries) when the key is new.
  Status GetOutputPartition(RuntimeState* state, const std::string& key, PartitionEntry** entry);
  // The partition name of the values on current_row_; an error for a key
  // value that is not UTF-8 text.
  Status BuildPartitionName(std::string* name);
  Status InitOutputPartition(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                             OutputPartition* output_partition);
  void BuildHdfsFileNames(const HdfsPartitionDescriptor* partition,
                          OutputPartition* output_partition);
  Status CreateNewTmpFile(RuntimeState* state, OutputPartition* output_partition);
  // Hands the rows (all when 'rows' is empty) to the partition's writer,
  // moving to a new file whenever the writer asks.
  Status WriteRowsToPartition(RuntimeState* state, RowBatch* batch,
                              const std::vector<int32_t>& rows, OutputPartition* partition);
  Status FinalizePartitionFile(RuntimeState* state, OutputPartition* output_partition);
  // Closes the open file; a failed close is returned (Close only logs it).
  Status ClosePartitionFile(RuntimeState* state, OutputPartition* output_partition);

  const HdfsTableDescriptor* table_desc_ = nullptr;
  const HdfsPartitionDescriptor* default_partition_ = nullptr;
  std::vector<Expr*> output_exprs_;
  TupleRow* current_row_ = nullptr;
  hdfsFS hdfs_connection_ = nullptr;
  const RowDescriptor& row_desc_;
  // Whether the description carries a table sink at all.
  const bool has_table_sink_;
  int32_t table_id_ = -1;
  const std::vector<TExpr> thrift_output_exprs_;
  std::vector<TExpr> thrift_partition_key_exprs_;
  std::vector<Expr*> partition_key_exprs_;
  bool overwrite_ = false;
  std::string staging_dir_;
  std::string instance_id_str_;

  // Key -> entry; the entries in the order made, for the passes over every
  // partition; partition name -> entry.
  std::unordered_map<std::string, PartitionEntry*> output_partition_map_;
  std::vector<std::unique_ptr<PartitionEntry>> partitions_;
  std::map<std::string, PartitionEntry*> partitions_by_name_;

  std::vector<Expr*> dynamic_partition_key_exprs_;
  std::unordered_map<std::string, const HdfsPartitionDescriptor*> partition_descriptor_map_;
  // The key of the current row, reused so routing allocates nothing, and
  // the last key looked up with its entry.
  std::string key_;
  std::string last_key_;
  PartitionEntry* last_entry_ = nullptr;

  std::unique_ptr<MemTracker> mem_tracker_;
  RuntimeProfile* runtime_profile_ = nullptr;
  RuntimeProfile::Counter* rows_inserted_counter_ = nullptr;
  RuntimeProfile::Counter* bytes_written_counter_ = nullptr;
  RuntimeProfile::Counter* encode_timer_ = nullptr;
  RuntimeProfile::Counter* hdfs_write_timer_ = nullptr;
};

}  // namespace orvex

#endif
