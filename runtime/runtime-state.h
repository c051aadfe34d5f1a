// Copyright (c) the Orvex developers.
//
// The state of one running plan fragment instance: its copy of the fragment
// instance context (with the query context and options), object pool,
// descriptor table, error log, memory trackers, thread-token pool, code
// generator, profile, cancellation flag and query status. Everything that
// runs inside a fragment reaches the process's services through it.
//
// One instance is used at once by its execution thread, scanner and join
// build threads, data-stream senders and the status-report thread. The error
// log, the file errors, the query status and the bitmap filters each have a
// lock of their own, and no operation holds two of them.

#ifndef ORVEX_RUNTIME_RUNTIME_STATE_H
#define ORVEX_RUNTIME_RUNTIME_STATE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/OrvexInternalService_types.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/thread-resource-mgr.h"
#include "runtime/timestamp-value.h"
#include "udf/udf-internal.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

class Bitmap;
class DescriptorTbl;
class LlvmCodeGen;
class QueryResourceMgr;

// Staged file or directory -> its destination; an empty destination marks
// a staging directory to delete.
typedef std::map<std::string, std::string> FileMoveMap;
// Partition name -> its insert statistics.
typedef std::map<std::string, TInsertPartitionStatus> PartitionStatusMap;

class RuntimeState : public UdfFragmentState {
 public:
  // The state of a real fragment instance. Runs Init(exec_env); its error
  // (the code generator's, when it cannot load the IR module) is kept in
  // init_status(), and the instance must not run when it is not OK.
  // 'compile' false: the instance runs interpreted whatever disable_codegen
  // says (its executor found that compiling would cost more than it saves);
  // no code generator is made unless a native UDF asks for one.
  RuntimeState(const TPlanFragmentInstanceCtx& fragment_ctx, const std::string& cgroup,
               ExecEnv* exec_env, bool compile = true);

  // The reduced state that evaluates constant expressions: the process-wide
  // environment (which must exist), batch size 1024, a profile named
  // "<unnamed>", no thread-token pool, no code generator until
  // CreateCodegen.
  explicit RuntimeState(const TQueryCtx& query_ctx);

  ~RuntimeState() override;

  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // Code generator (unless disabled), option defaults, thread-token pool
  // (with an environment) and the four time counters. Returns the code
  // generator's error, and then nothing after it has run.
  Status Init(ExecEnv* exec_env);

  const Status& init_status() const { return init_status_; }

  // The process tracker, then the request pool's (when 'request_pool' is
  // given), the query's shared one with 'query_bytes_limit' (-1: none), this
  // instance's and its "UDFs" tracker, and the UDF pool.
  Status InitMemTrackers(const TUniqueId& query_id, const std::string* request_pool,
                         int64_t query_bytes_limit);

  // Loads the IR module into a code generator unless one exists.
  Status CreateCodegen();

  void set_now(const TimestampValue* now) { now_ = *now; }
  void set_desc_tbl(DescriptorTbl* desc_tbl) { desc_tbl_ = desc_tbl; }
  void SetQueryResourceMgr(QueryResourceMgr* res_mgr) { query_resource_mgr_ = res_mgr; }
  void set_is_cancelled(bool v) { is_cancelled_.store(v, std::memory_order_release); }
  // Once only.
  void set_fragment_root_id(int id);

  // Error log, bounded by the max_errors query option. False, with the
  // message dropped, when the log is full.
  bool LogError(const std::string& error) override;
  // Logs the status's text; OK, CANCELLED and MEM_LIMIT_EXCEEDED add
  // nothing.
  void LogError(const Status& status);
  bool LogHasSpace();
  bool ErrorLogIsEmpty();
  // All messages joined with "\n".
  std::string ErrorLog();
  // Replaces 'new_errors' with the messages logged since the last call;
  // leaves it alone when there are none.
  void GetUnreportedErrors(std::vector<std::string>* new_errors);
  // Unlocked: for the owning thread once no other thread logs.
  const std::vector<std::string>& error_log() const NO_THREAD_SAFETY_ANALYSIS {
    return error_log_;
  }

  void ReportFileErrors(const std::string& file_name, int num_errors);
  // "<count> errors in <file>\n" per report, in order.
  std::string FileErrors();

  // Records that the instance ran out of memory: the first call per instance
  // sets the query status to MEM_LIMIT_EXCEEDED and logs the report; every
  // call returns the stored status. A 'failed_allocation_size' above 0 names
  // 'tracker' in the report.
  Status SetMemLimitExceeded(MemTracker* tracker = nullptr, int64_t failed_allocation_size = 0);

  // MEM_LIMIT_EXCEEDED when a tracker from this instance's up to the root is
  // over its limit, else the query status. Requires InitMemTrackers.
  Status CheckQueryState();

  // Sets the query status to an error with 'error_msg' unless one is set.
  void set_query_status(const std::string& error_msg) override;

  // Bitmap filters: one per slot, the AND of every bitmap added for it.
  int slot_filter_bitmap_size() const { return 32213; }
  void AddBitmapFilter(int slot_id, const Bitmap* bitmap);
  // Null when the slot has none. A returned filter never changes: a later
  // AddBitmapFilter publishes a new one, so scanner threads may read it
  // without a lock while a join build adds.
  const Bitmap* GetBitmapFilter(int slot_id);

  const TQueryCtx& query_ctx() const { return fragment_ctx_.query_ctx; }
  const TPlanFragmentInstanceCtx& fragment_ctx() const { return fragment_ctx_; }
  const TQueryOptions& query_options() const {
    return fragment_ctx_.query_ctx.request.query_options;
  }
  int batch_size() const { return query_options().batch_size; }
  bool abort_on_error() const override { return query_options().abort_on_error; }
  void MemLimitRefused() override { static_cast<void>(SetMemLimitExceeded()); }
  bool codegen_enabled() const { return compile_ && !query_options().disable_codegen; }
  const TUniqueId& query_id() const { return query_ctx().query_id; }
  const TUniqueId& fragment_instance_id() const { return fragment_ctx_.fragment_instance_id; }
  const std::string& connected_user() const override {
    return query_ctx().session.connected_user;
  }
  orvex_udf::FunctionContext::UniqueId udf_query_id() const override {
    return {query_id().hi, query_id().lo};
  }
  const std::string& do_as_user() const { return query_ctx().session.delegated_user; }
  // The delegated user when one is set and not empty, else the connected
  // user.
  const std::string& effective_user() const;

  const TimestampValue* now() const { return &now_; }
  const DescriptorTbl& desc_tbl() const { return *desc_tbl_; }
  bool has_desc_tbl() const { return desc_tbl_ != nullptr; }
  ObjectPool* obj_pool() const { return obj_pool_.get(); }
  const std::string& cgroup() const { return cgroup_; }
  ExecEnv* exec_env() { return exec_env_; }
  LlvmCodeGen* codegen() { return codegen_.get(); }

  // The I/O contexts of the instance's scans; the fragment executor
  // unregisters each when the instance closes.
  std::vector<DiskIoMgr::RequestContext*>* reader_contexts() { return &reader_contexts_; }
  ThreadResourceMgr::ResourcePool* resource_pool() { return resource_pool_; }
  RuntimeProfile* runtime_profile() { return &runtime_profile_; }
  MemPool* udf_pool() { return udf_pool_.get(); }
  QueryResourceMgr* query_resource_mgr() const { return query_resource_mgr_; }
  bool is_cancelled() const { return is_cancelled_.load(std::memory_order_acquire); }
  MemTracker* query_mem_tracker() { return query_mem_tracker_.get(); }
  MemTracker* instance_mem_tracker() { return instance_mem_tracker_.get(); }
  RuntimeProfile::Counter* total_cpu_timer() { return total_cpu_timer_; }
  RuntimeProfile::Counter* total_storage_wait_timer() { return total_storage_wait_timer_; }
  RuntimeProfile::Counter* total_network_send_timer() { return total_network_send_timer_; }
  RuntimeProfile::Counter* total_network_receive_timer() {
    return total_network_receive_timer_;
  }
  FileMoveMap* hdfs_files_to_move() { return &hdfs_files_to_move_; }
  PartitionStatusMap* per_partition_status() { return &per_partition_status_; }
  // The fragment root's plan-node id; -1 until set.
  int fragment_hash_seed() const { return root_node_id_; }

  DataStreamMgr* stream_mgr() { return exec_env_->stream_mgr(); }
  OrvexInternalServiceClientCache* orvexd_client_cache() {
    return exec_env_->orvexd_client_cache();
  }
  OrvexInternalServiceClientCache* datastream_client_cache() {
    return exec_env_->datastream_client_cache();
  }
  HBaseTableFactory* htable_factory() { return exec_env_->htable_factory(); }
  DiskIoMgr* io_mgr() { return exec_env_->disk_io_mgr(); }

 private:
  // The messages of the default error log bound and batch size.
  static const int DEFAULT_MAX_ERRORS = 100;
  static const int DEFAULT_BATCH_SIZE = 1024;

  // Option defaults for values of 0 or less: max_errors, and with
  // 'batch_size' batch_size too.
  void ApplyOptionDefaults(bool batch_size);

  DescriptorTbl* desc_tbl_ = nullptr;
  std::unique_ptr<ObjectPool> obj_pool_;

  Mutex error_log_lock_;
  std::vector<std::string> error_log_ GUARDED_BY(error_log_lock_);
  int32_t unreported_error_idx_ GUARDED_BY(error_log_lock_) = 0;

  Mutex file_errors_lock_;
  std::vector<std::pair<std::string, int>> file_errors_ GUARDED_BY(file_errors_lock_);

  TPlanFragmentInstanceCtx fragment_ctx_;
  TimestampValue now_;
  std::string cgroup_;
  ExecEnv* exec_env_ = nullptr;
  std::unique_ptr<LlvmCodeGen> codegen_;
  // False: this instance runs interpreted (see the constructor).
  bool compile_ = true;
  std::vector<DiskIoMgr::RequestContext*> reader_contexts_;
  // Owned by the thread manager; the fragment executor gives it back.
  ThreadResourceMgr::ResourcePool* resource_pool_ = nullptr;
  FileMoveMap hdfs_files_to_move_;
  PartitionStatusMap per_partition_status_;
  RuntimeProfile runtime_profile_;
  RuntimeProfile::Counter* total_cpu_timer_ = nullptr;
  RuntimeProfile::Counter* total_storage_wait_timer_ = nullptr;
  RuntimeProfile::Counter* total_network_send_timer_ = nullptr;
  RuntimeProfile::Counter* total_network_receive_timer_ = nullptr;
  std::shared_ptr<MemTracker> query_mem_tracker_;
  std::unique_ptr<MemTracker> instance_mem_tracker_;
  // Written by the cancelling thread, read by the execution threads.
  std::atomic<bool> is_cancelled_{false};

  Mutex query_status_lock_;
  Status query_status_ GUARDED_BY(query_status_lock_);
  // Whether query_status_ holds an error: it never goes back to OK.
  std::atomic<bool> query_status_set_{false};

  std::unique_ptr<MemTracker> udf_mem_tracker_;
  std::unique_ptr<MemPool> udf_pool_;
  QueryResourceMgr* query_resource_mgr_ = nullptr;
  int root_node_id_ = -1;

  Mutex bitmap_lock_;
  std::unordered_map<int, const Bitmap*> slot_bitmap_filters_ GUARDED_BY(bitmap_lock_);

  Status init_status_;
};

}  // namespace orvex

#endif
