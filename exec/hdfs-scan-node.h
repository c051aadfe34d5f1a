// Copyright (c) the Orvex developers.
//
// The scan of one table stored as files in HDFS. From the scan ranges the
// scheduler assigned to the fragment instance, Prepare builds one
// HdfsFileDesc per file with its disk I/O ranges, the column maps, and
// conjunct copies and compiled tuple writers per file format; Open registers
// a reader context with the disk I/O manager. Each file format decides
// which ranges are read first (its initial-range hook) and scans each range
// with a scanner of its own, which reaches the node through the
// scanner-facing operations below; those may run on many threads at once.
//
// Plan contents are checked at Prepare: a peer's plan that names a missing
// tuple or table, a split without a file split, a slot outside the table,
// a bad volume id, an unknown file format or a slot type no scanner writes
// is an error naming the slot or split, never a crash.
//
// Lock order: lock_, then file_type_counts_lock_ (only when the counters
// are finalized). No other operation holds two of the node's locks.

#ifndef ORVEX_EXEC_HDFS_SCAN_NODE_H
#define ORVEX_EXEC_HDFS_SCAN_NODE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "exec/scan-node.h"
#include "generated/CatalogObjects_types.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/thread-resource-mgr.h"
#include "util/progress-updater.h"
#include "util/spinlock.h"
#include "util/thread.h"

namespace llvm {
class Function;
}

namespace orvex {

class DescriptorTbl;
class Expr;
class HdfsPartitionDescriptor;
class HdfsScanner;
class HdfsTableDescriptor;
class ChunkRecycler;
class MemPool;
class RowBatch;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;

// One file of the scan.
struct HdfsFileDesc {
  explicit HdfsFileDesc(const std::string& filename) : filename(filename), file_length(0) {}

  // For users of the descriptor that share per-file work; the node and the
  // built-in scanners never take it.
  std::mutex lock;
  // The partition's location joined with the split's file name.
  std::string filename;
  // The whole file's length.
  int64_t file_length;
  // One range per split of this file, in input order; owned by the
  // fragment's object pool.
  std::vector<DiskIoMgr::ScanRange*> splits;
};

// The meta data of every scan range the node allocates.
struct ScanRangeMetadata {
  explicit ScanRangeMetadata(int64_t partition_id) : partition_id(partition_id) {}
  // The partition of the range's file; -1 for reads past a range's end.
  int64_t partition_id;
};

class HdfsScanNode : public ScanNode {
 public:
  // The column map's entry of a column that is not materialised.
  static constexpr int SKIP_COLUMN = -1;
  // "Hdfs split stats (<volume id>:<# splits>/<split lengths>)".
  static const std::string HDFS_SPLIT_STATS_DESC;

  // Volume id -> (splits, total split length).
  typedef std::unordered_map<int32_t, std::pair<int, int64_t>> PerVolumeStats;

  // What one file format contributes to a scan. Each format's code fills its
  // entry in DefaultFormatHooks; tests may set their own per node.
  struct FormatHooks {
    // Issues the first ranges of the format's files (never called with
    // files of length 0, which the node completes itself).
    std::function<Status(HdfsScanNode* node, const std::vector<HdfsFileDesc*>& files)>
        issue_initial_ranges;
    // A compiled tuple writer over one conjunct copy, or null (RC_FILE and
    // PARQUET are never asked).
    std::function<llvm::Function*(HdfsScanNode* node, const std::vector<Expr*>& conjuncts)>
        codegen;
    // A new scanner for one range.
    std::function<HdfsScanner*(HdfsScanNode* node, RuntimeState* state)> create_scanner;
  };
  static FormatHooks DefaultFormatHooks(THdfsFileFormat::type format);

  HdfsScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~HdfsScanNode() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;

  // Before Prepare: the hooks of 'format' for this node.
  void SetFormatHooks(THdfsFileFormat::type format, FormatHooks hooks);
  // Before Open: false starts no scanner thread, leaving every range to a
  // caller that drives scanners itself (tests of scanners and streams).
  void set_start_scanner_threads(bool start) { start_scanner_threads_ = start; }

  // --- Scanner-facing operations: any thread, concurrently ---

  // A new range of 'file' owned by the fragment's object pool. A disk id of
  // -1 takes the next disk of a process-wide round robin; every id is taken
  // modulo the I/O manager's disks. 'disk_id' must be >= -1 (Prepare
  // refuses plans with others).
  DiskIoMgr::ScanRange* AllocateScanRange(const char* file, int64_t len, int64_t offset,
                                          int64_t partition_id, int disk_id, bool try_cache);

  // Hands ranges to the reader context (not scheduled at once) and offers
  // scanner threads. The I/O manager's error is returned as it is.
  Status AddDiskIoRanges(const std::vector<DiskIoMgr::ScanRange*>& ranges);
  // The same with every split of 'desc', after MarkFileDescIssued.
  Status AddDiskIoRanges(const HdfsFileDesc* desc);
  // One file fewer whose splits wait to be issued.
  void MarkFileDescIssued(const HdfsFileDesc* desc);

  // The descriptor of a file of the scan (a fatal check for others).
  HdfsFileDesc* GetFileDesc(const std::string& filename);
  // One opaque object per file, stored once by a scanner.
  void SetFileMetadata(const std::string& filename, void* metadata);
  void* GetFileMetadata(const std::string& filename);

  // A compiled tuple writer of 'format' for one range, or null (run
  // interpreted); give it back with ReleaseCodegenFn.
  void* GetCodegenFn(THdfsFileFormat::type format);
  void ReleaseCodegenFn(THdfsFileFormat::type format, void* fn);

  // An interpreted conjunct copy of one's own; give it back with
  // ReleaseConjuncts.
  std::vector<Expr*>* GetConjuncts();
  void ReleaseConjuncts(std::vector<Expr*>* conjuncts);

  // A tuple holding the partition-key values of 'value_ctxs' (one constant
  // per partition key, in column order), or null when no key is
  // materialised. Lives until the node closes.
  Tuple* InitTemplateTuple(RuntimeState* state, const std::vector<Expr*>& value_ctxs);
  // A zero-filled tuple of the scan tuple's size, living until close.
  Tuple* InitEmptyTemplateTuple();
  // Keeps all memory of 'pool' until the node closes.
  void TransferToScanNodePool(MemPool* pool);

  // Entry i: the index of the first conjunct that reads materialised slot
  // i, or the number of conjuncts when none does. Inserted at the front.
  void ComputeSlotMaterializationOrder(std::vector<int>* order) const;

  void IncNumScannersCodegenEnabled() { ++num_scanners_codegen_enabled_; }
  void IncNumScannersCodegenDisabled() { ++num_scanners_codegen_disabled_; }

  // Puts a finished batch on the queue (ownership passes); waits while the
  // queue is full. Its I/O buffers stay counted in num_owned_io_buffers_.
  // The consumer is woken when half the queue is full, for the last batch
  // of a scan range ('last'), and for a batch holding I/O buffers (the I/O
  // manager may wait for them).
  void AddMaterializedRowBatch(RowBatch* row_batch, bool last = false);
  // One split finished, read with 'compression' (or each of
  // 'compressions').
  void RangeComplete(THdfsFileFormat::type file_type, THdfsCompression::type compression);
  void RangeComplete(THdfsFileFormat::type file_type,
                     const std::vector<THdfsCompression::type>& compressions);
  // No further work starts: cancels the reader context and shuts the queue
  // down. Once.
  void SetDone();

  // Starts scanner threads on the pool's free tokens, one per pass, until
  // the first refusal. May be called at any time from any thread while the
  // node is registered with the pool.
  void ThreadTokenAvailableCb(ThreadResourceMgr::ResourcePool* pool);
  // The consumer's own token callback once it has drained the queue to half
  // its capacity or less, while the pool has tokens free. Threads refused
  // because the queue was full (at issue time the first threads fill it
  // before the others are started) would otherwise wait for a token to be
  // released, which may never happen during the scan.
  void StartScannerThreadsIfQueueDrained();

  // --- Accessors ---
  const std::vector<SlotDescriptor*>& materialized_slots() const { return materialized_slots_; }
  // The slot a Parquet scan writes each row group's row count into, one row
  // a group (no column is read); null for scans of rows.
  const SlotDescriptor* count_star_slot() const { return count_star_slot_; }
  RuntimeState* runtime_state() { return runtime_state_; }
  // Where scanners take each batch's tuple memory (a batch's rows times the
  // tuple's bytes); null for tuples of no bytes.
  const std::shared_ptr<ChunkRecycler>& tuple_chunk_recycler() const {
    return tuple_chunk_recycler_;
  }
  // Rows of the batches a Parquet scanner of this node fills: the batch
  // size, or a multiple of it for narrow tuples when every file is Parquet,
  // so each hand-off between a scanner thread and the consumer carries
  // more rows. GetNext still returns at most the caller's batch capacity.
  int scan_batch_capacity() const { return scan_batch_capacity_; }
  // Upper bound of that multiple for the nodes prepared afterwards (1 keeps
  // batches of the batch size); for in-process comparisons.
  static void SetMaxNarrowBatchFactor(int factor);
  static int max_narrow_batch_factor();
  int GetMaterializedSlotIdx(int col_idx) const {
    return column_idx_to_materialized_slot_idx_[col_idx];
  }
  bool requires_compaction() const { return requires_compaction_; }
  int tuple_idx() const { return 0; }
  int num_partition_keys() const { return num_partition_keys_; }
  int num_cols() const { return static_cast<int>(column_idx_to_materialized_slot_idx_.size()); }
  const TupleDescriptor* tuple_desc() const { return tuple_desc_; }
  const HdfsTableDescriptor* hdfs_table() const { return hdfs_table_; }
  const uint8_t* is_materialized_col() const { return is_materialized_col_.data(); }
  DiskIoMgr::RequestContext* reader_context() { return reader_context_; }
  int num_materialized_partition_keys() const {
    return static_cast<int>(partition_key_slots_.size());
  }
  const std::vector<SlotDescriptor*>& partition_key_slots() const { return partition_key_slots_; }
  // The rows GetNext has returned and whether they reach the limit, for
  // scanner threads (the base's count belongs to the consumer's thread).
  int64_t rows_returned_for_scanners() const {
    return rows_returned_for_scanners_.load(std::memory_order_relaxed);
  }
  bool ScannersReachedLimit() const {
    return limit_ != -1 && rows_returned_for_scanners() >= limit_;
  }
  // Set once SetDone ran; read without the lock.
  bool done() const { return done_.load(std::memory_order_acquire); }
  // I/O buffers held by scanners and queued batches.
  std::atomic<int>& num_owned_io_buffers() { return num_owned_io_buffers_; }
  int max_materialized_row_batches() const { return max_materialized_row_batches_; }
  int64_t scanner_thread_bytes_required() const { return scanner_thread_bytes_required_; }
  int num_unqueued_files() const { return num_unqueued_files_.load(); }
  int num_interpreted_conjuncts_copies() const { return num_interpreted_conjuncts_copies_; }
  const std::map<std::string, HdfsFileDesc*>& file_descs() const { return file_descs_; }
  const std::map<THdfsFileFormat::type, std::vector<HdfsFileDesc*>>& per_type_files() const {
    return per_type_files_;
  }
  const ProgressUpdater& progress() const { return *progress_; }
  // The first error of a scanner thread.
  Status status();

  // --- Split statistics ---
  // Adds the HDFS splits of 'scan_range_params' to 'stats'.
  static void UpdateHdfsSplitStats(const std::vector<TScanRangeParams>& scan_range_params,
                                   PerVolumeStats* per_volume_stats);
  // "<volume>:<splits>/<pretty bytes> " per entry, in the map's order.
  static void PrintHdfsSplitStats(const PerVolumeStats& per_volume_stats,
                                  std::stringstream* ss);

 protected:
  // Stops the periodic counters and writes the final values; once.
  void StopAndFinalizeCounters();

 private:
  // Checks the scan tuple, its table and its slots against each other.
  Status CheckPlan();
  // Refuses the delimiters of a text-based partition that no parser
  // supports, naming the partition.
  Status CheckTextDelimiters(const HdfsPartitionDescriptor& partition) const;
  // Builds the descriptors and ranges of every split.
  Status BuildFileDescs(std::set<int64_t>* partition_ids, int* num_missing_volume_ids);
  // Completes the files of length 0 and leaves the others for their
  // format's initial ranges.
  Status IssueInitialRanges();
  Status CreateConjunctsCopies(THdfsFileFormat::type format);
  Status CreateConjuncts(std::vector<Expr*>** exprs, bool disable_codegen);
  Status GetNextInternal(RuntimeState* state, RowBatch* row_batch, bool* eos);
  const FormatHooks& hooks(THdfsFileFormat::type format) const;

  // Starts one scanner on a kept thread, or on a thread of its own in a
  // cgroup; with lock_ held. A kept thread needs '*wake' run (without
  // lock_) when it is set. An error: no thread could be had.
  Status StartScannerThread(std::function<void()>* wake);
  // Until every scanner thread and task of the node has ended.
  void WaitForScannerThreads();
  // The body of every scanner thread: scans ranges until the node is done
  // or nothing is left to read or issue.
  void ScannerThread();
  // Whether the node's memory has room for the active threads (and one more
  // with 'new_thread'). Called with lock_ held and a thread active.
  bool EnoughMemoryForScannerThread(bool new_thread);
  // A new scanner of the partition's format (owned by the fragment's pool).
  HdfsScanner* CreateScanner(HdfsPartitionDescriptor* partition);
  // Scans one range with a new scanner; the scanner is closed whatever
  // happens. An error is recorded (RecordError) before the scanner closes;
  // 'recorded' tells whether it became the node's.
  Status ProcessScanRange(DiskIoMgr::ScanRange* range, bool* recorded);
  // Keeps 'status' as the node's error unless one is kept already or it is
  // the cancellation that follows the node's end; true when kept.
  bool RecordError(const Status& status);
  // Wakes scanner threads that wait for unissued files to be issued.
  void NotifyRangesChanged();

  TPlanNode thrift_plan_node_;
  RuntimeState* runtime_state_;
  int tuple_id_;
  bool requires_compaction_;
  DiskIoMgr::RequestContext* reader_context_;
  const TupleDescriptor* tuple_desc_;
  const HdfsTableDescriptor* hdfs_table_;
  bool unknown_disk_id_warned_;
  std::map<std::string, HdfsFileDesc*> file_descs_;
  std::map<THdfsFileFormat::type, std::vector<HdfsFileDesc*>> per_type_files_;
  bool initial_ranges_issued_;
  int64_t scanner_thread_bytes_required_;
  std::atomic<int> num_unqueued_files_;
  hdfsFS hdfs_connection_;

  Mutex codegend_fn_map_lock_;
  // Elements never move, so their addresses can receive compiled pointers.
  std::map<THdfsFileFormat::type, std::list<void*>> codegend_fn_map_;

  std::list<std::vector<Expr*>*> all_conjuncts_copies_;
  SpinLock conjuncts_copies_lock_;
  std::list<std::vector<Expr*>*> interpreted_conjuncts_copies_;
  int num_interpreted_conjuncts_copies_;

  int num_partition_keys_;
  std::vector<int> column_idx_to_materialized_slot_idx_;
  std::vector<uint8_t> is_materialized_col_;
  std::vector<SlotDescriptor*> materialized_slots_;
  const SlotDescriptor* count_star_slot_ = nullptr;
  std::vector<SlotDescriptor*> partition_key_slots_;

  std::unique_ptr<ProgressUpdater> progress_;

  Mutex metadata_lock_;
  std::map<std::string, void*> per_file_metadata_;

  // Scanner threads made for this node alone: only when the instance runs
  // in a cgroup. Otherwise scanners run on kept threads of the process
  // ("hdfs-scan-node" / "scanner-thread"), counted in num_scanner_tasks_.
  ThreadGroup scanner_threads_;
  bool scanner_threads_in_cgroup_ = false;
  std::mutex scanner_tasks_lock_;
  // Signalled, with scanner_tasks_lock_, when num_scanner_tasks_ reaches 0.
  std::condition_variable scanner_tasks_done_cv_;
  // Scanner tasks handed to a kept thread and not yet ended.
  int num_scanner_tasks_ = 0;
  std::unique_ptr<RowBatchQueue> materialized_row_batches_;
  int max_materialized_row_batches_;
  std::atomic<int> num_owned_io_buffers_;
  std::atomic<int> num_scanners_codegen_enabled_;
  std::atomic<int> num_scanners_codegen_disabled_;
  RuntimeProfile::Counter disks_accessed_bitmap_;
  RuntimeProfile::Counter* bytes_read_local_;
  RuntimeProfile::Counter* bytes_read_short_circuit_;
  RuntimeProfile::Counter* bytes_read_dn_cache_;

  Mutex lock_;
  std::atomic<bool> done_;
  bool all_ranges_started_;
  std::unique_ptr<MemPool> scan_node_pool_;
  // Charged to mem_tracker(); closed with the node, though batches that
  // moved on may still bring chunks back.
  std::shared_ptr<ChunkRecycler> tuple_chunk_recycler_;
  int scan_batch_capacity_ = 0;
  // A queued batch larger than the caller's batches, handed out in pieces
  // from row pending_row_ on (the consumer's thread only); its memory and
  // I/O buffers go with the last piece.
  RowBatch* pending_batch_ = nullptr;
  int pending_row_ = 0;
  Status status_;

  // Scanner threads that got no range while files were still unissued
  // wait here (instead of asking the I/O manager again at once) until
  // ranges are added, a file is marked issued or the node is done.
  std::mutex ranges_changed_lock_;
  std::condition_variable ranges_changed_cv_;
  // Bumped under ranges_changed_lock_ by each of those events.
  int64_t ranges_changed_count_ = 0;
  // Scanner threads started so far; names them.
  int num_scanner_threads_started_ = 0;
  bool start_scanner_threads_ = true;
  std::atomic<int64_t> rows_returned_for_scanners_{0};

  Mutex file_type_counts_lock_;
  std::map<std::pair<THdfsFileFormat::type, THdfsCompression::type>, int> file_type_counts_;

  bool counters_running_;
  int32_t rm_callback_id_;

  // Moves the rows of 'batch' (this node's row) into the empty, wider
  // 'row_batch' whose leading tuples are this node's, with the memory
  // they point into; an error when 'row_batch' cannot take them.
  Status CopyRowsInto(RowBatch* batch, RowBatch* row_batch);
  // Rows [first, first + n) of 'batch' into the empty 'row_batch' (as
  // CopyRowsInto), with the memory of 'batch' when 'with_resources'.
  Status MoveRows(RowBatch* batch, int first, int n, RowBatch* row_batch, bool with_resources);
  // Moves the next piece of pending_batch_ (as many rows as 'row_batch'
  // takes) into the empty 'row_batch', of this node's row or a wider one;
  // the last piece takes the memory along and ends the pending batch.
  Status TakePendingRows(RowBatch* row_batch);
  // The resource pool's callback of this node, -1 when none is added.
  int thread_available_cb_id_;

  std::map<THdfsFileFormat::type, FormatHooks> format_hooks_;
};

}  // namespace orvex

#endif
