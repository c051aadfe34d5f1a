// Copyright (c) the Orvex developers.

#include "exec/hdfs-scan-node.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exec/delimited-text-parser.h"
#include "exec/hdfs-lzo-text-scanner.h"
#include "exec/hdfs-parquet-scanner.h"
#include "exec/hdfs-avro-scanner.h"
#include "exec/hdfs-rcfile-scanner.h"
#include "exec/hdfs-sequence-scanner.h"
#include "exec/hdfs-text-scanner.h"
#include "exec/scanner-context.h"
#include "exec/text-converter.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple.h"
#include "statestore/query-resource-mgr.h"
#include "util/bit-util.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/error-util.h"
#include "util/object-pool.h"
#include "util/orvexd-metrics.h"
#include "util/periodic-counter-updater.h"
#include "util/stopwatch.h"
#include "util/thread-cache.h"

// Scans the splits of one HDFS table and hands their rows to the parent operator, with reading and
// parsing done by scanner threads. Prepare needs the scan ranges set beforehand; it checks the
// plan, merges splits into files and makes conjunct copies, and Open sets up the reader context,
// the counters and the callbacks that start threads. The first GetNext issues the initial ranges.
// Scanner threads then take ranges from the I/O manager and put row batches on a bounded queue,
// which GetNext drains. SetDone ends the scan from whichever side notices first, with the outcome
// kept in status_ under lock_. Close waits for the threads before it releases what they share.
DEFINE_int32(max_row_batches, 0, "the maximum size of materialized_row_batches_");

namespace orvex {

constexpr int HdfsScanNode::SKIP_COLUMN;
const std::string HdfsScanNode::HDFS_SPLIT_STATS_DESC =
    "Hdfs split stats (<volume id>:<# splits>/<split lengths>)";

namespace {

// Disk ids of ranges without a volume id, shared by every scan node of the
// process.
std::atomic<uint32_t> next_round_robin_disk{0};

// Bounds of the idle tuple chunks a node keeps (see ChunkRecycler).
constexpr int64_t kMaxIdleTupleChunks = 32;
// The tighter of the two bounds wins. Chunks of 512 KiB may leave 4 MiB / 512 KiB = 8 idle, while
// chunks of 64 KiB would allow 64 by bytes and are held to 32.
constexpr int64_t kMaxIdleTupleChunkBytes = 4 * 1024 * 1024;

// A Parquet scan's batch of narrow rows grows towards this many bytes of
// tuples and row pointers, up to max_narrow_batch_factor batch sizes: with
// 8-byte tuples a batch of the batch size is a few microseconds of work on
// either side, and the hand-off between the threads costs as much.
constexpr int64_t kNarrowBatchBytes = 128 * 1024;
// Atomic because it belongs to the whole process and can be changed while nodes prepare. A node
// reads it once, in Prepare, so a later change does not alter the capacity of a node already
// prepared.
std::atomic<int> g_max_narrow_batch_factor{8};

// Prepare walks this list to install default hooks and to make conjunct copies, and BuildFileDescs
// refuses a partition whose format is not in it. A new format therefore needs an entry here, hooks
// in DefaultFormatHooks and a place in kIssueOrder; without the last its files would never be
// issued and the scan would not finish.
const THdfsFileFormat::type kFormats[] = {
    THdfsFileFormat::TEXT,          THdfsFileFormat::LZO_TEXT, THdfsFileFormat::RC_FILE,
    THdfsFileFormat::SEQUENCE_FILE, THdfsFileFormat::AVRO,     THdfsFileFormat::PARQUET};

// Compares as integers, so that a value matching no enumerator is answered with false and becomes
// an error Status in BuildFileDescs.
bool IsKnownFormat(int format) {
  for (THdfsFileFormat::type f : kFormats) {
    if (f == format) return true;
  }
  return false;
}

// A value without a name gives an empty string, so error messages and the profile can be built for
// it without a further check.
std::string FormatName(THdfsFileFormat::type format) {
  auto it = _THdfsFileFormat_VALUES_TO_NAMES.find(format);
  return it == _THdfsFileFormat_VALUES_TO_NAMES.end() ? "" : it->second;
}

std::string CompressionName(THdfsCompression::type compression) {
  auto it = _THdfsCompression_VALUES_TO_NAMES.find(compression);
  return it == _THdfsCompression_VALUES_TO_NAMES.end() ? "" : it->second;
}

}  // namespace

// An entry left empty has a meaning to its user: without issue_initial_ranges the scan fails with
// a "not supported" Status, without codegen the format runs on interpreted conjuncts alone, and
// without create_scanner the process aborts in CreateScanner.
HdfsScanNode::FormatHooks HdfsScanNode::DefaultFormatHooks(THdfsFileFormat::type format) {
  // Each format's scanner fills its entry as it lands.
  FormatHooks hooks;
  switch (format) {
    case THdfsFileFormat::TEXT:
      hooks.issue_initial_ranges = HdfsTextScanner::IssueInitialRanges;
      hooks.codegen = HdfsTextScanner::Codegen;
      hooks.create_scanner = [](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        return new HdfsTextScanner(node, state);
      };
      break;
    case THdfsFileFormat::LZO_TEXT:
      // The plug-in's scanner is a text scanner: it takes the text
      // scanner's compiled writers.
      hooks.issue_initial_ranges = [](HdfsScanNode* node,
                                      const std::vector<HdfsFileDesc*>& files) {
        return HdfsLzoTextScanner::IssueInitialRanges(node->runtime_state(), node, files);
      };
      hooks.codegen = HdfsTextScanner::Codegen;
      hooks.create_scanner = HdfsLzoTextScanner::GetHdfsLzoTextScanner;
      break;
    case THdfsFileFormat::PARQUET:
      hooks.issue_initial_ranges = HdfsParquetScanner::IssueInitialRanges;
      hooks.create_scanner = [](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        return new HdfsParquetScanner(node, state);
      };
      break;
    case THdfsFileFormat::SEQUENCE_FILE:
      // The three container formats here share one issuer of initial ranges and differ in the
      // scanner created for a range and in whether a code generator exists.
      hooks.issue_initial_ranges = BaseSequenceScanner::IssueInitialRanges;
      hooks.codegen = HdfsSequenceScanner::Codegen;
      hooks.create_scanner = [](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        return new HdfsSequenceScanner(node, state);
      };
      break;
    case THdfsFileFormat::AVRO:
      hooks.issue_initial_ranges = BaseSequenceScanner::IssueInitialRanges;
      hooks.codegen = HdfsAvroScanner::Codegen;
      hooks.create_scanner = [](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        return new HdfsAvroScanner(node, state);
      };
      break;
    case THdfsFileFormat::RC_FILE:
      hooks.issue_initial_ranges = BaseSequenceScanner::IssueInitialRanges;
      hooks.create_scanner = [](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        return new HdfsRCFileScanner(node, state);
      };
      break;
    default:
      break;
  }
  return hooks;
}

// A constructor cannot return a Status, so a plan node without an hdfs_scan_node is taken with
// tuple id -1 and refused later by CheckPlan.
HdfsScanNode::HdfsScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ScanNode(pool, tnode, descs),
    thrift_plan_node_(tnode),
    runtime_state_(nullptr),
    tuple_id_(tnode.__isset.hdfs_scan_node ? tnode.hdfs_scan_node.tuple_id : -1),
    requires_compaction_(tnode.compact_data),
    reader_context_(nullptr),
    tuple_desc_(nullptr),
    hdfs_table_(nullptr),
    unknown_disk_id_warned_(false),
    initial_ranges_issued_(false),
    scanner_thread_bytes_required_(0),
    num_unqueued_files_(0),
    hdfs_connection_(nullptr),
    num_interpreted_conjuncts_copies_(0),
    num_partition_keys_(0),
    progress_(new ProgressUpdater()),
    max_materialized_row_batches_(FLAGS_max_row_batches),
    num_owned_io_buffers_(0),
    num_scanners_codegen_enabled_(0),
    num_scanners_codegen_disabled_(0),
    disks_accessed_bitmap_(TCounterType::UNIT, 0),
    bytes_read_local_(nullptr),
    bytes_read_short_circuit_(nullptr),
    bytes_read_dn_cache_(nullptr),
    done_(false),
    all_ranges_started_(false),
    counters_running_(false),
    rm_callback_id_(-1),
    thread_available_cb_id_(-1) {
  // A flag of 0 or less sizes the queue by the machine: with 12 disks it holds 120 batches, and
  // the half-way mark passed to the queue below is 60.
  if (max_materialized_row_batches_ <= 0) {
    max_materialized_row_batches_ = 10 * DiskInfo::num_disks();
  }
  // The consumer (GetNext) is usually faster than the scanner threads: woken
  // for every batch, it sleeps again at once, and each wake-up costs the
  // scanner a system call and the consumer a task switch. Scanner threads
  // blocked on the full queue sleep until it is half empty and are then
  // woken together, so that the consumer has half a queue to drain while
  // they wake. Close waits for every scanner thread before the queue goes.
  materialized_row_batches_.reset(new RowBatchQueue(max_materialized_row_batches_,
                                                    max_materialized_row_batches_ / 2,
                                                    max_materialized_row_batches_ / 2));
}

// Runs for nodes that were closed as well as for those that were not, and Prepare may have stopped
// before making the pool or the recycler, hence the null tests. The queue is shut down before it
// is emptied, so that no batch is accepted afterwards.
HdfsScanNode::~HdfsScanNode() {
  // A node that was never closed may still hold queued batches.
  if (materialized_row_batches_ != nullptr) {
    materialized_row_batches_->Shutdown();
    materialized_row_batches_->Cleanup();
  }
  if (scan_node_pool_ != nullptr) scan_node_pool_->FreeAll();
  if (tuple_chunk_recycler_ != nullptr) tuple_chunk_recycler_->Close();
}

// Hooks set before Prepare survive it, since Prepare fills only formats without an entry. Set
// later they would miss the code generation done in Prepare, and the map has no lock although
// scanner threads read it in CreateScanner, so it must not change once they run.
void HdfsScanNode::SetFormatHooks(THdfsFileFormat::type format, FormatHooks hooks) {
  format_hooks_[format] = std::move(hooks);
}

// Aborts for a format without an entry, so it can be called only after Prepare has filled the map.
// An entry may still hold empty functions, which the callers test for.
const HdfsScanNode::FormatHooks& HdfsScanNode::hooks(THdfsFileFormat::type format) const {
  auto it = format_hooks_.find(format);
  CHECK(it != format_hooks_.end());
  return it->second;
}

// Turns the tuple's slots into the column lookups that scanners index without further checks.
// Column positions, types and duplicates are therefore tested here, where a bad plan can still be
// answered with a Status.
Status HdfsScanNode::CheckPlan() {
  if (!thrift_plan_node_.__isset.hdfs_scan_node) {
    return Status("HDFS scan node " + std::to_string(id_) + " has no hdfs_scan_node.");
  }
  tuple_desc_ = runtime_state_->desc_tbl().GetTupleDescriptor(tuple_id_);
  if (tuple_desc_ == nullptr) {
    return Status("HDFS scan node " + std::to_string(id_) + " names tuple " +
                  std::to_string(tuple_id_) + ", which the descriptor table does not have.");
  }
  // The cast yields null both for a tuple without a table and for a table of another kind, so the
  // one test below covers both.
  hdfs_table_ = dynamic_cast<const HdfsTableDescriptor*>(tuple_desc_->table_desc());
  if (hdfs_table_ == nullptr) {
    return Status("The tuple " + std::to_string(tuple_id_) + " of HDFS scan node " +
                  std::to_string(id_) + " has no HDFS table.");
  }
  const int num_cols = hdfs_table_->num_cols();
  num_partition_keys_ = hdfs_table_->num_clustering_cols();
  // These bounds come before the vectors sized by num_cols and before the split of columns into
  // partition keys and file columns, which takes the keys to be the leading columns.
  if (num_cols < 0 || num_partition_keys_ < 0 || num_partition_keys_ > num_cols) {
    return Status("The HDFS table of scan node " + std::to_string(id_) + " has " +
                  std::to_string(num_cols) + " columns and " +
                  std::to_string(num_partition_keys_) + " partition keys.");
  }
  count_star_slot_ = nullptr;
  const THdfsScanNode& scan_node = thrift_plan_node_.hdfs_scan_node;
  if (scan_node.__isset.count_star_slot_id) {
    for (SlotDescriptor* slot : tuple_desc_->slots()) {
      if (slot->id() == scan_node.count_star_slot_id) count_star_slot_ = slot;
    }
    if (count_star_slot_ == nullptr || !count_star_slot_->is_materialized() ||
        count_star_slot_->type().type != TYPE_BIGINT) {
      return Status("The count star slot " + std::to_string(scan_node.count_star_slot_id) +
                    " of HDFS scan node " + std::to_string(id_) +
                    " is not a materialized BIGINT slot of its tuple.");
    }
  }
  // One slot per column position, in the tuple's slot order.
  std::vector<SlotDescriptor*> slots_by_col(num_cols, nullptr);
  for (SlotDescriptor* slot : tuple_desc_->slots()) {
    // The count star slot does not stand for a column of the files, so its column position is
    // neither checked nor entered in the lookup.
    if (!slot->is_materialized() || slot == count_star_slot_) continue;
    const int col = slot->col_pos();
    if (col < 0 || col >= num_cols) {
      return Status("Slot " + std::to_string(slot->id()) + " of HDFS scan node " +
                    std::to_string(id_) + " reads column " + std::to_string(col) +
                    ", outside the table's " + std::to_string(num_cols) + " columns.");
    }
    // The lookup holds one slot index per column. A second slot on the same column would overwrite
    // the first, which no scanner would then fill.
    if (slots_by_col[col] != nullptr) {
      return Status("Slots " + std::to_string(slots_by_col[col]->id()) + " and " +
                    std::to_string(slot->id()) + " of HDFS scan node " + std::to_string(id_) +
                    " both read column " + std::to_string(col) + ".");
    }
    if (!TextConverter::WritesType(slot->type())) {
      return Status("Slot " + std::to_string(slot->id()) + " of HDFS scan node " +
                    std::to_string(id_) + " has type " + slot->type().DebugString() +
                    ", which no HDFS scanner writes.");
    }
    slots_by_col[col] = slot;
  }
  // Walking by column rather than by slot puts both slot lists in column order. For 5 columns with
  // 2 partition keys and slots reading columns 4, 0 and 2, partition_key_slots_ gets column 0,
  // column 2 becomes materialized slot 0 and column 4 slot 1. Columns 0, 1 and 3 stay SKIP_COLUMN,
  // as partition values do not come from the files.
  column_idx_to_materialized_slot_idx_.assign(num_cols, SKIP_COLUMN);
  for (int i = 0; i < num_cols; ++i) {
    SlotDescriptor* slot = slots_by_col[i];
    if (slot == nullptr) continue;
    if (i < num_partition_keys_) {
      partition_key_slots_.push_back(slot);
    } else {
      column_idx_to_materialized_slot_idx_[i] = static_cast<int>(materialized_slots_.size());
      materialized_slots_.push_back(slot);
    }
  }
  is_materialized_col_.resize(num_cols);
  for (int i = 0; i < num_cols; ++i) {
    is_materialized_col_[i] = column_idx_to_materialized_slot_idx_[i] != SKIP_COLUMN;
  }
  if (count_star_slot_ != nullptr && !materialized_slots_.empty()) {
    // The rows of a count hold no value of the files' columns.
    return Status("HDFS scan node " + std::to_string(id_) +
                  " has a count star slot and reads columns of its files.");
  }
  return Status::OK;
}

// Merges splits of the same path into one descriptor, which is filed under the format of the
// partition that first names it. partition_ids receives each partition once, while
// num_missing_volume_ids counts splits, not files.
Status HdfsScanNode::BuildFileDescs(std::set<int64_t>* partition_ids,
                                    int* num_missing_volume_ids) {
  const bool disable_cached_reads = runtime_state_->query_options().disable_cached_reads;
  for (size_t i = 0; i < scan_range_params_->size(); ++i) {
    const TScanRangeParams& params = (*scan_range_params_)[i];
    const std::string split_name = "Split " + std::to_string(i) + " of HDFS scan node " +
                                   std::to_string(id_);
    if (!params.scan_range.__isset.hdfs_file_split) {
      return Status(split_name + " has no HDFS file split.");
    }
    const THdfsFileSplit& split = params.scan_range.hdfs_file_split;
    // Written as a subtraction because offset + length could overflow, while the difference cannot
    // once length is known to be between 0 and file_length. In a file of 100 bytes a split of 40
    // may start at 60 but not at 61.
    if (split.offset < 0 || split.length < 0 || split.file_length < 0 ||
        split.length > split.file_length || split.offset > split.file_length - split.length) {
      return Status(split_name + " (file " + split.file_name + ") has offset " +
                    std::to_string(split.offset) + " and length " +
                    std::to_string(split.length) + " in a file of " +
                    std::to_string(split.file_length) + " bytes.");
    }
    // Together with the check above, this makes a split empty exactly when its file is.
    // IssueInitialRanges relies on that when it decides by file length alone which splits need no
    // read.
    if (split.length == 0 && split.file_length != 0) {
      return Status(split_name + " (file " + split.file_name +
                    ") is empty in a file of " + std::to_string(split.file_length) +
                    " bytes.");
    }
    // The value -1 stands for an unknown volume and is replaced by AllocateScanRange, which aborts
    // on anything lower.
    if (params.volume_id < -1) {
      return Status(split_name + " (file " + split.file_name + ") has volume id " +
                    std::to_string(params.volume_id) + ".");
    }
    partition_ids->insert(split.partition_id);
    HdfsPartitionDescriptor* partition = hdfs_table_->GetPartition(split.partition_id);
    if (partition == nullptr) {
      return Status("Could not find partition with id: " + std::to_string(split.partition_id));
    }
    if (!IsKnownFormat(partition->file_format())) {
      return Status("Partition " + std::to_string(split.partition_id) + " of " + split_name +
                    " has unknown file format " +
                    std::to_string(static_cast<int>(partition->file_format())) + ".");
    }
    if (count_star_slot_ != nullptr && partition->file_format() != THdfsFileFormat::PARQUET) {
      // Only a Parquet footer states row counts the scan can give whole.
      return Status("HDFS scan node " + std::to_string(id_) +
                    " has a count star slot, but partition " +
                    std::to_string(split.partition_id) + " of " + split_name +
                    " is not stored as Parquet.");
    }
    // The joined path is the key that merges splits here and that GetFileDesc looks up later.
    // std::filesystem drops the location if file_name is absolute.
    const std::string path =
        (std::filesystem::path(partition->location()) / split.file_name).string();
    HdfsFileDesc* desc;
    auto it = file_descs_.find(path);
    if (it == file_descs_.end()) {
      desc = runtime_state_->obj_pool()->Add(new HdfsFileDesc(path));
      file_descs_[path] = desc;
      desc->file_length = split.file_length;
      // Counts files whose ranges are not yet issued, so it rises once per file and not per split.
      // MarkFileDescIssued lowers it, and scanner threads take 0 as a sign that no more ranges
      // will come.
      ++num_unqueued_files_;
      per_type_files_[partition->file_format()].push_back(desc);
    } else {
      desc = it->second;
      // The file length decides whether the ranges are read at all, so splits of one file have to
      // agree on it.
      if (desc->file_length != split.file_length) {
        return Status(split_name + " gives file " + path + " " +
                      std::to_string(split.file_length) + " bytes, an earlier split " +
                      std::to_string(desc->file_length) + ".");
      }
    }
    if (params.volume_id == -1) {
      // The warning is given once per node however many splits lack an id, while the count below
      // goes up for each of them.
      if (!unknown_disk_id_warned_) {
        AddRuntimeExecOption("Missing Volume Id");
        runtime_state_->LogError(
            "Unknown disk id.  This will negatively affect performance. "
            "Check your hdfs settings to enable block location metadata.");
        unknown_disk_id_warned_ = true;
      }
      ++*num_missing_volume_ids;
    }
    // The option wins over a plan that asks for a cached read.
    const bool try_cache = params.is_cached && !disable_cached_reads;
    // Descriptor and range both live in the runtime state's object pool, so the name pointer
    // handed over here stays valid while the pool does.
    desc->splits.push_back(AllocateScanRange(desc->filename.c_str(), split.length, split.offset,
                                             split.partition_id, params.volume_id, try_cache));
  }
  return Status::OK;
}

// Puts the partition's id and location in front of the parser's message, because partitions of one
// table can have different delimiters and the parser knows nothing of partitions. Formats that do
// not split values by delimiters pass unchecked.
Status HdfsScanNode::CheckTextDelimiters(const HdfsPartitionDescriptor& partition) const {
  const THdfsFileFormat::type format = partition.file_format();
  if (format != THdfsFileFormat::TEXT && format != THdfsFileFormat::LZO_TEXT &&
      format != THdfsFileFormat::SEQUENCE_FILE) {
    return Status::OK;
  }
  // SequenceFile values hold one row each: their parser has no line
  // delimiter.
  const char line_delim = format == THdfsFileFormat::SEQUENCE_FILE ? '\0' : partition.line_delim();
  Status status = DelimitedTextParser::CheckDelimiters(
      line_delim, partition.field_delim(), partition.collection_delim(), partition.escape_char());
  if (status.ok()) return status;
  return Status("Partition " + std::to_string(partition.id()) + " (" + partition.location() +
                ") of HDFS scan node " + std::to_string(id_) + ": " + status.GetErrorMsg());
}

// The order of the steps matters: the hooks must be in place before conjunct copies are made,
// CheckPlan supplies the tuple and table that later steps read, and BuildFileDescs supplies the
// files by which memory, batch size and conjunct copies are worked out. After a failure Close can
// still be called, which is why several members are tested for null there.
Status HdfsScanNode::Prepare(RuntimeState* state) {
  runtime_state_ = state;
  RETURN_IF_ERROR(ScanNode::Prepare(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  for (THdfsFileFormat::type format : kFormats) {
    // Keeps an entry put in by SetFormatHooks before this call.
    if (format_hooks_.find(format) == format_hooks_.end()) {
      format_hooks_[format] = DefaultFormatHooks(format);
    }
  }
  RETURN_IF_ERROR(CheckPlan());
  // The flag sends StartScannerThread down the path that creates threads for this query alone
  // instead of borrowing them from the process-wide cache.
  if (!state->cgroup().empty()) {
    scanner_threads_in_cgroup_ = true;
    scanner_threads_.SetCgroupsMgr(state->exec_env()->cgroups_mgr());
    Status ignored = scanner_threads_.SetCgroup(state->cgroup());
    (void)ignored;
  }
  scan_node_pool_.reset(new MemPool(mem_tracker()));
  // String slots are the ones that refer to bytes outside the tuple. A tuple without them is
  // complete in itself, so there is nothing to compact.
  requires_compaction_ = requires_compaction_ && !tuple_desc_->string_slots().empty();

  HdfsFsCache* fs_cache = HdfsFsCache::instance();
  hdfs_connection_ = fs_cache == nullptr ? nullptr : fs_cache->GetDefaultConnection();
  if (hdfs_connection_ == nullptr) {
    return Status("Failed to connect to HDFS.\n" + GetStrErrMsg());
  }
  CHECK(scan_range_params_ != nullptr) << "Must call SetScanRanges() before calling Prepare()";

  std::set<int64_t> partition_ids;
  int num_missing_volume_ids = 0;
  RETURN_IF_ERROR(BuildFileDescs(&partition_ids, &num_missing_volume_ids));

  scan_batch_capacity_ = state->batch_size();
  const int64_t row_bytes =
      tuple_desc_->byte_size() +
      static_cast<int64_t>(sizeof(Tuple*) * row_desc().tuple_descriptors().size());
  // With a batch size of 1024, an 8-byte tuple and one 8-byte pointer, a row takes 16 bytes and a
  // batch 16 KiB; 128 KiB / 16 KiB gives a factor of 8 and batches of 8192 rows. A 56-byte tuple
  // gives 64-byte rows and a factor of 2. Wider rows divide to 0 and are raised to 1. GetNext
  // later hands such a batch out in pieces of the parent's capacity.
  if (tuple_desc_->byte_size() > 0 && count_star_slot_ == nullptr &&
      per_type_files_.size() == 1 && per_type_files_.count(THdfsFileFormat::PARQUET) != 0) {
    const int64_t factor = std::max<int64_t>(
        1, std::min<int64_t>(g_max_narrow_batch_factor.load(),
                             kNarrowBatchBytes / (scan_batch_capacity_ * row_bytes)));
    scan_batch_capacity_ = static_cast<int>(scan_batch_capacity_ * factor);
  }
  const int64_t tuple_chunk_bytes =
      static_cast<int64_t>(scan_batch_capacity_) * tuple_desc_->byte_size();
  // A tuple without bytes gives a product of 0, which must not reach the division below. Chunks
  // above the pool's largest size are not recycled.
  if (tuple_chunk_bytes > 0 && tuple_chunk_bytes <= MemPool::MAX_CHUNK_SIZE) {
    // Enough idle chunks to cover the batches between the consumer and the
    // scanners, bounded in bytes for wide tuples.
    const int max_idle = static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>(kMaxIdleTupleChunks,
                                               kMaxIdleTupleChunkBytes / tuple_chunk_bytes)));
    tuple_chunk_recycler_ = std::make_shared<ChunkRecycler>(
        mem_tracker(), static_cast<int>(tuple_chunk_bytes), max_idle);
  }

  const int64_t max_buffer = state->io_mgr()->max_read_buffer_size();
  // One Parquet file in the scan is enough for the estimate per column. With 8 MiB buffers and 10
  // file columns a thread is taken to need 240 + 32 = 272 MiB, and without Parquet 24 + 32 = 56
  // MiB. The figure is only a start: EnoughMemoryForScannerThread raises it when real use turns
  // out higher.
  if (per_type_files_.count(THdfsFileFormat::PARQUET) != 0) {
    scanner_thread_bytes_required_ =
        static_cast<int64_t>(materialized_slots_.size()) * max_buffer * 3;
  } else {
    scanner_thread_bytes_required_ = 3 * max_buffer;
  }
  scanner_thread_bytes_required_ += 32L * 1024 * 1024;

  for (int64_t id : partition_ids) {
    HdfsPartitionDescriptor* partition = hdfs_table_->GetPartition(id);
    CHECK(partition != nullptr);
    RETURN_IF_ERROR(partition->PrepareExprs(state));
    RETURN_IF_ERROR(CheckTextDelimiters(*partition));
    // InitTemplateTuple indexes these values by column position on a scanner thread, where a
    // shortfall would abort the process; here it is still an ordinary error.
    if (static_cast<int>(partition->partition_key_values().size()) < num_partition_keys_) {
      return Status("Partition " + std::to_string(id) + " of HDFS scan node " +
                    std::to_string(id_) + " has " +
                    std::to_string(partition->partition_key_values().size()) +
                    " key values for " + std::to_string(num_partition_keys_) +
                    " partition keys.");
    }
  }

  if (OrvexdMetrics::NUM_RANGES_PROCESSED != nullptr) {
    OrvexdMetrics::NUM_RANGES_PROCESSED->Increment(scan_range_params_->size());
  }
  if (OrvexdMetrics::NUM_RANGES_MISSING_VOLUME_ID != nullptr) {
    OrvexdMetrics::NUM_RANGES_MISSING_VOLUME_ID->Increment(num_missing_volume_ids);
  }

  PerVolumeStats per_volume_stats;
  UpdateHdfsSplitStats(*scan_range_params_, &per_volume_stats);
  std::stringstream str;
  PrintHdfsSplitStats(per_volume_stats, &str);
  runtime_profile_->AddInfoString(HDFS_SPLIT_STATS_DESC, str.str());

  for (THdfsFileFormat::type format : kFormats) {
    RETURN_IF_ERROR(CreateConjunctsCopies(format));
  }
  num_interpreted_conjuncts_copies_ = static_cast<int>(interpreted_conjuncts_copies_.size());
  return Status::OK;
}

// The range and its metadata belong to the object pool, so callers never free them. The metadata
// carries the partition id to ProcessScanRange, which has nothing else to tell the partition by.
DiskIoMgr::ScanRange* HdfsScanNode::AllocateScanRange(const char* file, int64_t len,
                                                      int64_t offset, int64_t partition_id,
                                                      int disk_id, bool try_cache) {
  CHECK_GE(disk_id, -1);
  // The counter wraps around, and the mask drops the sign bit so that the modulo below cannot turn
  // negative. Successive ranges without an id land on successive disks. A given id is reduced the
  // same way: 14 on a machine with 12 disks becomes disk 2.
  if (disk_id == -1) disk_id = static_cast<int>(next_round_robin_disk++ & 0x7fffffff);
  disk_id %= runtime_state_->io_mgr()->num_disks();
  ObjectPool* pool = runtime_state_->obj_pool();
  ScanRangeMetadata* metadata = pool->Add(new ScanRangeMetadata(partition_id));
  DiskIoMgr::ScanRange* range = pool->Add(new DiskIoMgr::ScanRange());
  range->Reset(file, len, offset, disk_id, try_cache, metadata);
  return range;
}

// Adds ranges without lowering the count of unissued files, so a caller that has sent out the last
// ranges of a file must also call MarkFileDescIssued. The ranges are handed over before waiting
// scanners are woken, or these would look and find nothing. New work may also justify another
// thread, hence the last call.
Status HdfsScanNode::AddDiskIoRanges(const std::vector<DiskIoMgr::ScanRange*>& ranges) {
  RETURN_IF_ERROR(runtime_state_->io_mgr()->AddScanRanges(reader_context_, ranges));
  NotifyRangesChanged();
  ThreadTokenAvailableCb(runtime_state_->resource_pool());
  return Status::OK;
}

Status HdfsScanNode::AddDiskIoRanges(const HdfsFileDesc* desc) {
  // The ranges must reach the I/O manager before the file counts as issued. In the other order a
  // scanner could see no unissued files and no range, and conclude that the scan has nothing left
  // to start.
  RETURN_IF_ERROR(runtime_state_->io_mgr()->AddScanRanges(reader_context_, desc->splits));
  MarkFileDescIssued(desc);
  ThreadTokenAvailableCb(runtime_state_->resource_pool());
  return Status::OK;
}

// Has to be called exactly once per file. One call too many aborts at the check, and one too few
// keeps idle scanner threads waiting for ranges that never come.
void HdfsScanNode::MarkFileDescIssued(const HdfsFileDesc* desc) {
  (void)desc;
  int before = num_unqueued_files_.fetch_sub(1);
  CHECK_GT(before, 0) << "num_unqueued_files_ > 0";
  NotifyRangesChanged();
}

// Takes no lock, since the map is filled in Prepare, before a scanner thread exists. The name must
// be the full path built there; an unknown one aborts.
HdfsFileDesc* HdfsScanNode::GetFileDesc(const std::string& filename) {
  auto it = file_descs_.find(filename);
  CHECK(it != file_descs_.end()) << filename;
  return it->second;
}

// A file's metadata is set once, and a second call for the same name aborts. Only the pointer is
// kept here, so whatever it refers to must live as long as scanners of the file may ask for it.
void HdfsScanNode::SetFileMetadata(const std::string& filename, void* metadata) {
  MutexLock l(&metadata_lock_);
  CHECK(per_file_metadata_.find(filename) == per_file_metadata_.end()) << filename;
  per_file_metadata_[filename] = metadata;
}

// Null means that nothing has been set for the file yet.
void* HdfsScanNode::GetFileMetadata(const std::string& filename) {
  MutexLock l(&metadata_lock_);
  auto it = per_file_metadata_.find(filename);
  return it == per_file_metadata_.end() ? nullptr : it->second;
}

// Lends a compiled function to a scanner. If the conjuncts are thread-safe, one function serves
// everybody and never leaves the list. Otherwise each function is taken out for one scanner at a
// time and must come back through ReleaseCodegenFn. Null, for a format without functions or an
// emptied list, tells the scanner to interpret.
void* HdfsScanNode::GetCodegenFn(THdfsFileFormat::type format) {
  auto it = codegend_fn_map_.find(format);
  if (it == codegend_fn_map_.end()) return nullptr;
  if (conjuncts_thread_safe()) {
    CHECK_EQ(it->second.size(), 1u);
    return it->second.front();
  }
  MutexLock l(&codegend_fn_map_lock_);
  if (it->second.empty()) return nullptr;
  void* fn = it->second.front();
  it->second.pop_front();
  // CreateConjunctsCopies queues a null placeholder for each function, so a null here means that
  // the functions have not been compiled yet.
  CHECK(fn != nullptr);
  return fn;
}

// Accepts null, so a scanner that got no compiled function can call this without a test. A shared
// function was never taken out and so is not put back.
void HdfsScanNode::ReleaseCodegenFn(THdfsFileFormat::type format, void* fn) {
  if (fn == nullptr || conjuncts_thread_safe()) return;
  auto it = codegend_fn_map_.find(format);
  CHECK(it != codegend_fn_map_.end());
  MutexLock l(&codegend_fn_map_lock_);
  it->second.push_back(fn);
}

// Gives the caller a copy for itself, so that no two scanners evaluate the same expressions at
// once. It does not wait: with no copy left it aborts, so a borrowed copy has to be returned as
// soon as its scanner is finished.
std::vector<Expr*>* HdfsScanNode::GetConjuncts() {
  ScopedSpinLock l(&conjuncts_copies_lock_);
  CHECK(!interpreted_conjuncts_copies_.empty());
  std::vector<Expr*>* copy = interpreted_conjuncts_copies_.back();
  interpreted_conjuncts_copies_.pop_back();
  return copy;
}

void HdfsScanNode::ReleaseConjuncts(std::vector<Expr*>* conjuncts) {
  CHECK(conjuncts != nullptr);
  ScopedSpinLock l(&conjuncts_copies_lock_);
  interpreted_conjuncts_copies_.push_back(conjuncts);
  // Catches a copy that is returned twice, which would otherwise be lent to two scanners later.
  // The opposite mistake, a copy never returned, shows up in Close.
  CHECK_LE(static_cast<int>(interpreted_conjuncts_copies_.size()),
           num_interpreted_conjuncts_copies_);
}

Status HdfsScanNode::CreateConjuncts(std::vector<Expr*>** exprs, bool disable_codegen) {
  *exprs = runtime_state_->obj_pool()->Add(new std::vector<Expr*>());
  RETURN_IF_ERROR(
      Expr::CreateExprTrees(runtime_state_->obj_pool(), thrift_plan_node_.conjuncts, *exprs));
  // Listed before Expr::Prepare runs, so that Close also closes a copy whose preparation failed.
  all_conjuncts_copies_.push_back(*exprs);
  return Expr::Prepare(**exprs, runtime_state_, row_desc(), disable_codegen);
}

// Makes two sets of copies: those that compiled functions are generated from, and interpreted ones
// lent out by GetConjuncts. The interpreted set is shared by the formats and capped by the thread
// quota as a whole: with a quota of 24, 10 text ranges and then 20 Parquet ranges make 10 copies
// and then 14.
Status HdfsScanNode::CreateConjunctsCopies(THdfsFileFormat::type format) {
  auto files = per_type_files_.find(format);
  if (files == per_type_files_.end()) return Status::OK;
  int num_ranges = 0;
  for (const HdfsFileDesc* desc : files->second) num_ranges += static_cast<int>(desc->splits.size());
  const int num_available = runtime_state_->resource_pool()->num_available_threads();

  const FormatHooks& format_hooks = hooks(format);
  // Without thread-safe conjuncts a function is tied to the copy it was generated from, so there
  // is one for each scanner that could run at a time: 8 available threads and 3 ranges give 3.
  const int num_codegen_copies =
      conjuncts_thread_safe() ? 1 : std::min(num_available, num_ranges);
  for (int i = 0; i < num_codegen_copies; ++i) {
    std::vector<Expr*>* copy;
    RETURN_IF_ERROR(CreateConjuncts(&copy, false));
    // Formats without a code generator (RC_FILE, PARQUET) need one copy.
    if (format == THdfsFileFormat::RC_FILE || format == THdfsFileFormat::PARQUET) break;
    if (!format_hooks.codegen) break;
    LlvmCodeGen* codegen = runtime_state_->codegen();
    // Leaving the loop is no error. What prevents compilation for the first copy holds for the
    // next ones too, and scanners of the format then get null from GetCodegenFn.
    if (!runtime_state_->codegen_enabled() || codegen == nullptr) break;
    llvm::Function* fn = format_hooks.codegen(this, *copy);
    if (fn == nullptr) break;
    std::list<void*>& fns = codegend_fn_map_[format];
    // The compiled address is delivered through a pointer to this element, so the element must not
    // move. A std::list keeps its elements in place while others are added; a vector would not.
    fns.push_back(nullptr);
    codegen->AddFunctionToJit(fn, &fns.back());
  }

  const int quota = runtime_state_->exec_env()->thread_mgr()->system_threads_quota();
  int wanted = std::min(quota, num_ranges);
  while (wanted > 0 && static_cast<int>(interpreted_conjuncts_copies_.size()) < quota) {
    std::vector<Expr*>* copy;
    RETURN_IF_ERROR(CreateConjuncts(&copy, true));
    interpreted_conjuncts_copies_.push_back(copy);
    // Counted as made at once, so that Close after a failed Prepare finds
    // every copy back.
    num_interpreted_conjuncts_copies_ = static_cast<int>(interpreted_conjuncts_copies_.size());
    --wanted;
  }
  return Status::OK;
}

// Builds the tuple that holds the partition key values shared by the rows of a range. Null means
// that there are no such slots and so nothing to fill in beforehand. Partition keys are the
// leading columns, so a slot's column position is also its index in value_ctxs.
Tuple* HdfsScanNode::InitTemplateTuple(RuntimeState* state,
                                       const std::vector<Expr*>& value_ctxs) {
  (void)state;
  if (partition_key_slots_.empty()) return nullptr;
  // Takes lock_ itself, so it has to come before the lock is taken here. The lock is then needed
  // for the evaluation, since scanners of one partition use the same value expressions.
  Tuple* tuple = InitEmptyTemplateTuple();
  MutexLock l(&lock_);
  for (const SlotDescriptor* slot : partition_key_slots_) {
    const int col = slot->col_pos();
    // Prepare checked that every partition has a value per key.
    CHECK_LT(col, static_cast<int>(value_ctxs.size()));
    void* value = value_ctxs[col]->GetValue(nullptr);
    RawValue::Write(value, tuple, slot, nullptr);
  }
  return tuple;
}

// The memory belongs to the node's pool and stays valid until Close. The pool is shared by scanner
// threads and needs the lock, but the new tuple is known to the caller alone, so it can be cleared
// outside it.
Tuple* HdfsScanNode::InitEmptyTemplateTuple() {
  Tuple* tuple;
  {
    MutexLock l(&lock_);
    tuple = reinterpret_cast<Tuple*>(scan_node_pool_->Allocate(tuple_desc_->byte_size()));
  }
  memset(tuple, 0, tuple_desc_->byte_size());
  return tuple;
}

// Keeps a scanner's memory alive after that scanner is gone: from here on it is freed with the
// node's own pool in Close.
void HdfsScanNode::TransferToScanNodePool(MemPool* pool) {
  MutexLock l(&lock_);
  scan_node_pool_->AcquireData(pool, false);
}

// Gives each materialized slot the index of the first conjunct that reads it, or the number of
// conjuncts if none does. With conjunct 0 on slot 2 and conjunct 1 on slots 0 and 2, three slots
// get 1, 2 and 0. The vector should arrive empty, because the entries are inserted in front of
// what it holds.
void HdfsScanNode::ComputeSlotMaterializationOrder(std::vector<int>* order) const {
  const std::vector<Expr*>& exprs = conjuncts();
  order->insert(order->begin(), materialized_slots_.size(), static_cast<int>(exprs.size()));
  const DescriptorTbl& desc_tbl = runtime_state_->desc_tbl();
  std::vector<int> slot_ids;
  for (size_t conjunct_idx = 0; conjunct_idx < exprs.size(); ++conjunct_idx) {
    slot_ids.clear();
    exprs[conjunct_idx]->GetSlotIds(&slot_ids);
    for (int slot_id : slot_ids) {
      const SlotDescriptor* slot = desc_tbl.GetSlotDescriptor(slot_id);
      if (slot == nullptr) continue;
      int col = slot->col_pos();
      // Conjuncts may also refer to slots that are not read from the files, such as partition
      // keys. Those have no entry in the order and are passed over.
      if (col < 0 || col >= num_cols()) continue;
      int slot_idx = GetMaterializedSlotIdx(col);
      if (slot_idx == SKIP_COLUMN) continue;
      // The entry still holds its starting value, so this is the first conjunct to use the slot;
      // later ones must not replace it.
      if ((*order)[slot_idx] == static_cast<int>(exprs.size())) {
        (*order)[slot_idx] = static_cast<int>(conjunct_idx);
      }
    }
  }
}

// Leaves the node ready for scanner threads but issues no reads, which wait for the first GetNext.
// The steps up to the callbacks must be finished before a thread can start, since
// ThreadTokenAvailableCb may be called as soon as it is registered.
Status HdfsScanNode::Open(RuntimeState* state) {
  RETURN_IF_ERROR(ExecNode::Open(state));
  ThreadResourceMgr::ResourcePool* pool = state->resource_pool();
  pool->ReserveOptionalTokens(1);
  if (state->query_options().num_scanner_threads > 0) {
    pool->set_max_quota(state->query_options().num_scanner_threads);
  }
  // With no files there is no reader context and no running counter. SetDone shuts the queue, so
  // the first GetNext finds its end at once.
  if (file_descs_.empty()) {
    SetDone();
    return Status::OK;
  }
  for (std::vector<Expr*>* copy : all_conjuncts_copies_) {
    RETURN_IF_ERROR(Expr::Open(*copy, state));
  }
  RETURN_IF_ERROR(
      state->io_mgr()->RegisterContext(hdfs_connection_, &reader_context_, mem_tracker()));

  // Counters of the reads.
  read_timer_ = runtime_profile_->AddCounter(TOTAL_HDFS_READ_TIMER, TCounterType::TIME_NS);
  // Copied to locals so that the lambda holds the two counters themselves and not the node.
  RuntimeProfile::Counter* bytes_read = bytes_read_counter_;
  RuntimeProfile::Counter* read_timer = read_timer_;
  per_read_thread_throughput_counter_ = runtime_profile_->AddDerivedCounter(
      PER_READ_THREAD_THROUGHPUT_COUNTER, TCounterType::BYTES_PER_SECOND,
      [bytes_read, read_timer]() { return RuntimeProfile::UnitsPerSecond(bytes_read, read_timer); });
  scan_ranges_complete_counter_ =
      runtime_profile_->AddCounter(SCAN_RANGES_COMPLETE_COUNTER, TCounterType::UNIT);
  // The disks used are collected as bits of one 64-bit value, which cannot tell more disks apart.
  // On larger machines the counter is left out, and StopAndFinalizeCounters tests for that.
  if (DiskInfo::num_disks() < 64) {
    num_disks_accessed_counter_ =
        runtime_profile_->AddCounter(NUM_DISKS_ACCESSED_COUNTER, TCounterType::UNIT);
  } else {
    num_disks_accessed_counter_ = nullptr;
  }
  num_scanner_threads_started_counter_ =
      runtime_profile_->AddCounter(NUM_SCANNER_THREADS_STARTED, TCounterType::UNIT);
  DiskIoMgr* io_mgr = state->io_mgr();
  io_mgr->set_bytes_read_counter(reader_context_, bytes_read_counter_);
  io_mgr->set_read_timer(reader_context_, read_timer_);
  io_mgr->set_active_read_thread_counter(reader_context_, &active_hdfs_read_thread_counter_);
  io_mgr->set_disks_access_bitmap(reader_context_, &disks_accessed_bitmap_);
  average_scanner_thread_concurrency_ = runtime_profile_->AddSamplingCounter(
      AVERAGE_SCANNER_THREAD_CONCURRENCY, &active_scanner_thread_counter_);
  average_hdfs_read_thread_concurrency_ = runtime_profile_->AddSamplingCounter(
      AVERAGE_HDFS_READ_THREAD_CONCURRENCY, &active_hdfs_read_thread_counter_);
  bytes_read_local_ = runtime_profile_->AddCounter("BytesReadLocal", TCounterType::BYTES);
  bytes_read_short_circuit_ =
      runtime_profile_->AddCounter("BytesReadShortCircuit", TCounterType::BYTES);
  bytes_read_dn_cache_ = runtime_profile_->AddCounter("BytesReadDataNodeCache", TCounterType::BYTES);
  hdfs_read_thread_concurrency_bucket_.clear();
  // One bucket more than there are disks, since 0 active readers is a case of its own: 3 disks
  // give buckets 0 to 3.
  for (int i = 0; i <= io_mgr->num_disks(); ++i) {
    hdfs_read_thread_concurrency_bucket_.push_back(
        pool_->Add(new RuntimeProfile::Counter(TCounterType::DOUBLE_VALUE, 0)));
  }
  runtime_profile_->RegisterBucketingCounters(&active_hdfs_read_thread_counter_,
                                              &hdfs_read_thread_concurrency_bucket_);
  {
    // Until this is set, StopAndFinalizeCounters returns at once, so an Open that failed earlier
    // does not make it touch counters that do not exist.
    MutexLock l(&lock_);
    counters_running_ = true;
  }

  int64_t total_splits = 0;
  for (const auto& entry : file_descs_) total_splits += entry.second->splits.size();
  if (total_splits == 0) {
    SetDone();
    return Status::OK;
  }
  progress_.reset(new ProgressUpdater(
      "Splits complete (node=" + std::to_string(id()) + "):", total_splits, 1));
  // Registered last: a callback may come at once, from any thread, and
  // finds everything it reads in place.
  // Added beside the callbacks of the fragment's other scan nodes.
  thread_available_cb_id_ = pool->AddThreadAvailableCb(
      [this](ThreadResourceMgr::ResourcePool* p) { ThreadTokenAvailableCb(p); });
  if (state->query_resource_mgr() != nullptr) {
    rm_callback_id_ = state->query_resource_mgr()->AddVcoreAvailableCb(
        [this, pool]() { ThreadTokenAvailableCb(pool); });
  }
  return Status::OK;
}

// Runs on the consumer's thread. Both the count of unissued files and the progress over splits
// must reach their end, because scanner threads stop on these and on nothing else if no error or
// limit occurs.
Status HdfsScanNode::IssueInitialRanges() {
  // Files of length 0 are complete without a read: the I/O manager takes
  // no empty ranges, and no format finds rows in them.
  std::map<THdfsFileFormat::type, std::vector<HdfsFileDesc*>> to_issue;
  for (const auto& entry : per_type_files_) {
    for (HdfsFileDesc* desc : entry.second) {
      if (desc->file_length == 0) {
        // Skipping the read must leave the same traces as a finished one: the file is marked once,
        // and a range is completed for each of its splits.
        MarkFileDescIssued(desc);
        for (size_t i = 0; i < desc->splits.size(); ++i) {
          RangeComplete(entry.first, THdfsCompression::NONE);
        }
      } else {
        to_issue[entry.first].push_back(desc);
      }
    }
  }
  static const THdfsFileFormat::type kIssueOrder[] = {
      THdfsFileFormat::TEXT, THdfsFileFormat::SEQUENCE_FILE, THdfsFileFormat::RC_FILE,
      THdfsFileFormat::AVRO, THdfsFileFormat::PARQUET, THdfsFileFormat::LZO_TEXT};
  for (THdfsFileFormat::type format : kIssueOrder) {
    const std::vector<HdfsFileDesc*>& files = to_issue[format];
    if (files.empty()) continue;
    const FormatHooks& format_hooks = hooks(format);
    // Reached only when the format has a file with data; empty files of an unsupported format do
    // not make the scan fail.
    if (!format_hooks.issue_initial_ranges) {
      return Status("Scanning " + FormatName(format) + " files is not supported yet.");
    }
    RETURN_IF_ERROR(format_hooks.issue_initial_ranges(this, files));
  }
  return Status::OK;
}

// The reads start here and not in Open. An error or the end of the rows stops the counters at
// once, without waiting for Close.
Status HdfsScanNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  Status status;
  if (!initial_ranges_issued_) {
    // Set before the attempt, so that a failed first call is not followed by a second issue of the
    // same files.
    initial_ranges_issued_ = true;
    if (!done()) status = IssueInitialRanges();
    // If every file was empty, no scanner thread will ever run to notice the end, and without this
    // GetNextInternal would wait on the queue forever.
    if (status.ok() && progress_->done()) SetDone();
  }
  if (status.ok()) status = GetNextInternal(state, row_batch, eos);
  if (status.IsMemLimitExceeded()) {
    Status ignored = state->SetMemLimitExceeded();
    (void)ignored;
  }
  // The status is tested first because *eos may not have been written when the call failed.
  if (!status.ok() || *eos) StopAndFinalizeCounters();
  return status;
}

Status HdfsScanNode::GetNextInternal(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  RETURN_IF_ERROR(ExecDebugAction(TExecNodePhase::GETNEXT, state));
  if (state->is_cancelled()) return Status::CANCELLED;
  RETURN_IF_ERROR(state->CheckQueryState());
  {
    MutexLock l(&lock_);
    // A scanner's error is reported here even if batches are still queued, so rows produced before
    // it are not handed out afterwards.
    if (ReachedLimit() || !status_.ok()) {
      *eos = true;
      return status_;
    }
  }
  RowBatch* batch = pending_batch_;
  if (batch == nullptr) {
    // Blocks until a scanner adds a batch or SetDone shuts the queue. Null therefore stands for
    // any kind of end, and status_ tells a complete scan from a failed one.
    batch = materialized_row_batches_->GetBatch();
    if (batch == nullptr) {
      *eos = true;
      MutexLock l(&lock_);
      return status_;
    }
    StartScannerThreadsIfQueueDrained();
    // Happens with the enlarged batches chosen in Prepare: one of 8192 rows goes to a parent with
    // room for 1024 over eight calls. The batch is parked, and the following calls serve from it
    // before they look at the queue.
    if (batch->num_rows() > row_batch->capacity()) {
      pending_batch_ = batch;
      pending_row_ = 0;
    }
  }
  if (pending_batch_ != nullptr) {
    RETURN_IF_ERROR(TakePendingRows(row_batch));
  } else {
    // The buffers leave the node's account as the batch passes to the parent. Close aborts unless
    // this count is back at 0.
    num_owned_io_buffers_ -= batch->num_io_buffers();
    // Taking over the state as a whole avoids copying row pointers, but it needs the same row
    // layout and the same capacity on both sides.
    if (row_batch->row_desc().Equals(batch->row_desc()) &&
        row_batch->capacity() == batch->capacity()) {
      row_batch->AcquireState(batch);
    } else {
      // A wider batch: a join over this scan in the same fragment reads its
      // left rows into batches of the join's output row, whose leading
      // tuples are this node's. Or a batch of another capacity. The rows
      // are copied there and the memory goes with them.
      Status copied = CopyRowsInto(batch, row_batch);
      if (!copied.ok()) {
        delete batch;
        return copied;
      }
    }
    // Deleting a batch that still held buffers would take them from under the rows just handed
    // over, so the transfer must have emptied it.
    CHECK_EQ(batch->num_io_buffers(), 0);
    delete batch;
  }
  num_rows_returned_ += row_batch->num_rows();
  rows_returned_counter_->Set(num_rows_returned_);
  // An atomic copy of the count for readers on other threads. Relaxed order is enough because no
  // other data is published through it.
  rows_returned_for_scanners_.store(num_rows_returned_, std::memory_order_relaxed);
  if (ReachedLimit()) {
    // With a limit of 100, 96 rows returned and a batch of 10, the count becomes 106 and the
    // surplus 6. The batch is cut to 4 rows and the counters are set back to 100. SetDone then
    // stops scanners whose rows nobody will read.
    int64_t surplus = num_rows_returned_ - limit_;
    row_batch->set_num_rows(row_batch->num_rows() - static_cast<int>(surplus));
    num_rows_returned_ -= surplus;
    rows_returned_counter_->Set(num_rows_returned_);
    rows_returned_for_scanners_.store(num_rows_returned_, std::memory_order_relaxed);
    SetDone();
    *eos = true;
  } else {
    *eos = false;
  }
  return Status::OK;
}

// Hands out the next slice of the parked batch. 2500 rows for a capacity of 1024 go out as 1024,
// 1024 and 452. The memory moves with the last slice only; rows of earlier slices point into the
// parked batch, which is therefore kept until then.
Status HdfsScanNode::TakePendingRows(RowBatch* row_batch) {
  RowBatch* batch = pending_batch_;
  const int n = std::min(batch->num_rows() - pending_row_, row_batch->capacity());
  const bool last = pending_row_ + n == batch->num_rows();
  // Read before the move, because a transfer of resources leaves the batch without buffers and the
  // node's account would then not be lowered.
  const int num_io_buffers = batch->num_io_buffers();
  Status status = MoveRows(batch, pending_row_, n, row_batch, last);
  pending_row_ += n;
  // After an error the batch is given up as well, with its buffers taken off the account, so that
  // Close does not find them missing.
  if (last || !status.ok()) {
    num_owned_io_buffers_ -= num_io_buffers;
    delete batch;
    pending_batch_ = nullptr;
    pending_row_ = 0;
  }
  return status;
}

Status HdfsScanNode::CopyRowsInto(RowBatch* batch, RowBatch* row_batch) {
  return MoveRows(batch, 0, batch->num_rows(), row_batch, true);
}

// Copies tuple pointers, not tuples, so the output depends on the memory of the source until
// with_resources hands that over. The output must be empty, have room for n rows, and begin each
// row with the scan's tuples. With n of 0 the resources are still transferred.
Status HdfsScanNode::MoveRows(RowBatch* batch, int first, int n, RowBatch* row_batch,
                              bool with_resources) {
  const int width = static_cast<int>(batch->row_desc().tuple_descriptors().size());
  const int out_width = static_cast<int>(row_batch->row_desc().tuple_descriptors().size());
  if (!batch->row_desc().IsPrefixOf(row_batch->row_desc()) || row_batch->num_rows() != 0 ||
      row_batch->capacity() < n) {
    return Status("HDFS_SCAN_NODE " + std::to_string(id()) + ": a batch of " + std::to_string(out_width) +
                  " tuples per row and " + std::to_string(row_batch->capacity()) +
                  " rows cannot take the scan's rows of " + std::to_string(width) + " tuples (" +
                  std::to_string(n) + " rows)");
  }
  if (n > 0) {
    const int out_first = row_batch->AddRows(n);
    row_batch->CommitRows(n);
    if (width == out_width) {
      // Rows are contiguous tuple pointers in both batches.
      memcpy(row_batch->GetRow(out_first), batch->GetRow(first),
             static_cast<size_t>(n) * width * sizeof(Tuple*));
    } else {
      // Tuples beyond the scan's own are set to null, so that the reader does not meet leftover
      // pointers: a row of 1 tuple copied into a row of 3 becomes the tuple and two nulls.
      for (int i = 0; i < n; ++i) {
        TupleRow* from = batch->GetRow(first + i);
        TupleRow* to = row_batch->GetRow(out_first + i);
        for (int j = 0; j < out_width; ++j) to->SetTuple(j, j < width ? from->GetTuple(j) : nullptr);
      }
    }
  }
  if (with_resources) batch->TransferResourceOwnership(row_batch);
  return Status::OK;
}

// Values below 1 are raised to 1, which leaves batches at the plain batch size.
void HdfsScanNode::SetMaxNarrowBatchFactor(int factor) {
  g_max_narrow_batch_factor.store(std::max(1, factor));
}

int HdfsScanNode::max_narrow_batch_factor() { return g_max_narrow_batch_factor.load(); }

Status HdfsScanNode::status() {
  MutexLock l(&lock_);
  return status_;
}

// Can block while the queue is full, until the consumer drains it or SetDone shuts it down. The
// caller must not hold lock_, since both of those take it.
void HdfsScanNode::AddMaterializedRowBatch(RowBatch* row_batch, bool last) {
  materialized_row_batches_->AddBatch(row_batch, last || row_batch->num_io_buffers() > 0);
}

void HdfsScanNode::RangeComplete(THdfsFileFormat::type file_type,
                                 THdfsCompression::type compression) {
  RangeComplete(file_type, std::vector<THdfsCompression::type>{compression});
}

// Must be called once per split, after the split's rows are on the queue: when the last one
// completes, any scanner thread may end the node and shut the queue. A range whose columns use two
// codecs counts under both, so the sum over file_type_counts_ can exceed the number of ranges.
void HdfsScanNode::RangeComplete(THdfsFileFormat::type file_type,
                                 const std::vector<THdfsCompression::type>& compressions) {
  if (scan_ranges_complete_counter_ != nullptr) scan_ranges_complete_counter_->Update(1);
  progress_->Update(1);
  MutexLock l(&file_type_counts_lock_);
  for (THdfsCompression::type c : compressions) ++file_type_counts_[std::make_pair(file_type, c)];
}

// Can be called from any thread and any number of times; the first call does the work. done_ is
// set before the waiters are woken, so that they see why. The cancel releases scanners waiting for
// a range, the shutdown releases both ends of the queue, and the last call wakes scanners waiting
// for new files. These steps run without lock_, which woken threads may need.
void HdfsScanNode::SetDone() {
  {
    MutexLock l(&lock_);
    if (done_.load()) return;
    done_.store(true, std::memory_order_release);
  }
  if (reader_context_ != nullptr) runtime_state_->io_mgr()->CancelContext(reader_context_, false);
  materialized_row_batches_->Shutdown();
  NotifyRangesChanged();
}

// The count changes under the mutex that the waiting scanner holds while it tests it, so a change
// cannot slip in between the test and the sleep.
void HdfsScanNode::NotifyRangesChanged() {
  {
    std::lock_guard<std::mutex> l(ranges_changed_lock_);
    ++ranges_changed_count_;
  }
  ranges_changed_cv_.notify_all();
}

namespace {

// Scanner threads of every scan node of the process outside cgroups. A
// thread waits up to a second for the next scan, so statements run one
// after another make no thread for their scans.
ThreadCache* ScannerThreads() {
  // Never deleted, so the cache is still there for its threads while the process shuts down.
  static ThreadCache* threads = new ThreadCache("hdfs-scan-node", "scanner-thread", 256, 1000);
  return threads;
}

}  // namespace

// Starts threads one at a time until some limit says stop. It is called when the pool or the
// resource manager frees something, when ranges are added and when the consumer has drained the
// queue, so the limits are tested afresh in each round, under lock_.
void HdfsScanNode::ThreadTokenAvailableCb(ThreadResourceMgr::ResourcePool* pool) {
  QueryResourceMgr* rm = runtime_state_ == nullptr ? nullptr : runtime_state_->query_resource_mgr();
  while (true) {
    if (rm != nullptr && rm->IsVcoreOverSubscribed()) break;
    // Run once lock_ is released: the wake of a kept thread, and, when no
    // thread could be had, the token's return (which may call this
    // callback again).
    std::function<void()> wake;
    Status started;
    bool fail_scan = false;
    {
      MutexLock l(&lock_);
      // Before Open has made its counters and the reader context, and after
      // the node is done, no thread starts.
      if (!start_scanner_threads_ || reader_context_ == nullptr ||
          num_scanner_threads_started_counter_ == nullptr) {
        break;
      }
      if (done_.load() || all_ranges_started_) break;
      const int64_t active = active_scanner_thread_counter_.value();
      // A thread works on one range at a time, so with 3 splits left a fourth thread would find
      // nothing to do.
      if (active >= progress_->remaining()) break;
      // The first thread is never refused for queue or memory reasons, so a
      // scan always progresses.
      if (active > 0 &&
          (materialized_row_batches_->GetSize() >=
               static_cast<uint32_t>(max_materialized_row_batches_) ||
           !EnoughMemoryForScannerThread(true))) {
        break;
      }
      // The last of the tests, so that the earlier exits have no token to give back.
      if (!pool->TryAcquireThreadToken()) break;
      // Raised before the thread exists: the thread tests and lowers this count itself, and it may
      // run before StartScannerThread returns.
      active_scanner_thread_counter_.Update(1);
      started = StartScannerThread(&wake);
      if (started.ok()) {
        num_scanner_threads_started_counter_->Update(1);
        if (rm != nullptr) rm->NotifyThreadUsageChange(1);
      } else {
        active_scanner_thread_counter_.Update(-1);
        LOG(WARNING) << "no scanner thread: " << started.GetErrorMsg();
        // Without a scanner the scan would wait for rows forever.
        if (active == 0 && status_.ok()) {
          status_ = started;
          fail_scan = true;
        }
      }
    }
    if (!started.ok()) {
      // Without lock_, since returning a token can bring control back into this method, which
      // takes the lock.
      pool->ReleaseThreadToken(false);
      if (fail_scan) SetDone();
      break;
    }
    if (wake) wake();
  }
}

// Expects the caller to hold lock_, which guards the count of started threads. On the cached path
// the thread may need a wake-up, which is passed back in wake so that the caller can give it after
// unlocking.
Status HdfsScanNode::StartScannerThread(std::function<void()>* wake) {
  if (scanner_threads_in_cgroup_) {
    // Threads of the instance's cgroup are its own: a kept thread would
    // stay in the cgroup after the query, which then could not be removed.
    ++num_scanner_threads_started_;
    const std::string name =
        "scanner-thread(" + std::to_string(num_scanner_threads_started_) + ")";
    std::unique_ptr<Thread> thread;
    Status status =
        Thread::Create("hdfs-scan-node", name, [this] { ScannerThread(); }, &thread);
    if (!status.ok()) {
      --num_scanner_threads_started_;
      return status;
    }
    Status ignored = scanner_threads_.AddThread(thread.release());
    (void)ignored;
    return Status::OK;
  }
  {
    std::lock_guard<std::mutex> l(scanner_tasks_lock_);
    // Counted before the task is handed over, because it may run to its end before Run returns and
    // would otherwise lower a count that was never raised.
    ++num_scanner_tasks_;
  }
  Status status = ScannerThreads()->Run(
      [this] {
        ScannerThread();
        // The last touch of the node: Close may destroy it once the count
        // is 0 (it needs the lock, released at the end of this scope).
        std::lock_guard<std::mutex> l(scanner_tasks_lock_);
        if (--num_scanner_tasks_ == 0) scanner_tasks_done_cv_.notify_all();
      },
      wake);
  if (status.ok()) {
    ++num_scanner_threads_started_;
  } else {
    // The task will not run, so its count is taken back; otherwise Close would wait for it
    // forever.
    std::lock_guard<std::mutex> l(scanner_tasks_lock_);
    --num_scanner_tasks_;
  }
  return status;
}

// Threads made for a cgroup end with their work and can be joined. Cached ones go on to other
// scans, so for them the count of unfinished tasks is awaited. SetDone must come first, or the
// scanners would go on reading.
void HdfsScanNode::WaitForScannerThreads() {
  scanner_threads_.JoinAll();
  std::unique_lock<std::mutex> l(scanner_tasks_lock_);
  scanner_tasks_done_cv_.wait(l, [this] { return num_scanner_tasks_ == 0; });
}

// Makes up for thread starts that were refused while the queue was full, since no token or vcore
// event need follow once there is room. With a limit of 120 batches nothing is tried until 60 or
// fewer are queued, which spares the consumer most of the locking.
void HdfsScanNode::StartScannerThreadsIfQueueDrained() {
  if (materialized_row_batches_->GetSize() >
      static_cast<uint32_t>(max_materialized_row_batches_ / 2)) {
    return;
  }
  ThreadResourceMgr::ResourcePool* pool = runtime_state_->resource_pool();
  if (pool == nullptr || pool->num_available_threads() <= 0) return;
  ThreadTokenAvailableCb(pool);
}

// Callers hold lock_, which guards the estimate changed here, and at least one thread must be
// active. With 2 threads at 56 MiB and 80 MiB in use, 112 - 80 = 32 MiB are still to be expected.
// A new thread adds 56, so the tracker must have more than 88 MiB to spare.
bool HdfsScanNode::EnoughMemoryForScannerThread(bool new_thread) {
  const int64_t active = active_scanner_thread_counter_.value();
  CHECK_GT(active, 0);
  const int64_t committed = active * scanner_thread_bytes_required_;
  const int64_t consumption = mem_tracker()->consumption();
  int64_t estimate = committed - consumption;
  // For example, 150 MiB used by 2 threads against 112 expected: the estimate becomes 75 * 1.5 =
  // 112.5 MiB per thread and stays there for later calls. Nothing more is then expected of the
  // running threads in this call.
  if (estimate < 0) {
    // Threads use more than estimated: raise the estimate.
    scanner_thread_bytes_required_ = static_cast<int64_t>((consumption / active) * 1.5);
    estimate = 0;
  }
  if (new_thread) estimate += scanner_thread_bytes_required_;
  return estimate < mem_tracker()->SpareCapacity();
}

// Makes a new scanner for each range and leaves it to the object pool, so the caller closes it but
// does not delete it. A format without hooks ends the process, as BuildFileDescs has already
// refused unknown ones.
HdfsScanner* HdfsScanNode::CreateScanner(HdfsPartitionDescriptor* partition) {
  const THdfsFileFormat::type format = partition->file_format();
  auto it = format_hooks_.find(format);
  if (it == format_hooks_.end()) LOG(FATAL) << "Unknown Hdfs file format type:" << format;
  // Only formats whose initial ranges were issued reach a scanner.
  CHECK(it->second.create_scanner) << "no scanner for " << FormatName(format);
  HdfsScanner* scanner = it->second.create_scanner(this, runtime_state_);
  CHECK(scanner != nullptr);
  return runtime_state_->obj_pool()->Add(scanner);
}

// True means that this status became the node's own. The caller that gets true is the one to end
// the node, so later errors of other threads change nothing.
bool HdfsScanNode::RecordError(const Status& status) {
  MutexLock l(&lock_);
  // Only the first error counts. A cancellation after the node is done is
  // the expected end; one before (the query was cancelled while scanners
  // committed rows) is recorded, so that GetNext does not pass a partial
  // result off as complete.
  if (!status_.ok() || (status.IsCancelled() && done_.load())) return false;
  status_ = status;
  return true;
}

// Runs one range from start to end with its own context and scanner. The scanner is closed on
// failure too, even if its Prepare failed. The caller learns through recorded whether it has to
// call SetDone, which it does only after the scanner is closed.
Status HdfsScanNode::ProcessScanRange(DiskIoMgr::ScanRange* range, bool* recorded) {
  const ScanRangeMetadata* metadata = static_cast<const ScanRangeMetadata*>(range->meta_data());
  HdfsPartitionDescriptor* partition = hdfs_table_->GetPartition(metadata->partition_id);
  CHECK(partition != nullptr) << "Check failed: partition != __null ";
  ScannerContext* context =
      runtime_state_->obj_pool()->Add(new ScannerContext(runtime_state_, this, partition, range));
  HdfsScanner* scanner = CreateScanner(partition);
  Status status = scanner->Prepare(context);
  if (status.ok()) {
    status = scanner->ProcessSplit();
    if (!status.ok() && VLOG_IS_ON(1) && !runtime_state_->ErrorLogIsEmpty()) {
      std::stringstream ss;
      ss << "Scan node (id=" << id() << ") ran into a parse error for scan range "
         << range->file() << "(" << range->offset() << ":" << range->len() << ").";
      if (partition->file_format() != THdfsFileFormat::PARQUET) {
        ss << "  Processed " << context->GetStream(0)->total_bytes_returned() << " bytes.";
      }
      ss << std::endl << runtime_state_->ErrorLog();
      LOG(INFO) << ss.str();
    }
  }
  // The error is kept before Close marks the range complete: once every
  // range is complete any thread may end the node, and GetNext would then
  // report a scan that failed as one that ended.
  *recorded = !status.ok() && RecordError(status);
  scanner->Close();
  return status;
}

// Loops over ranges until the scan is done, fails or has nothing left to start. On each way out
// the thread lowers the active count, tells the resource manager if there is one, and returns its
// token, once each; a new exit has to do the same.
void HdfsScanNode::ScannerThread() {
  ThreadCounterMeasurement measurement(scanner_thread_counters());
  ScopedTimer<MonotonicStopWatch> cpu_timer(runtime_state_->total_cpu_timer());
  ThreadResourceMgr::ResourcePool* pool = runtime_state_->resource_pool();
  QueryResourceMgr* rm = runtime_state_->query_resource_mgr();
  while (!done()) {
    bool leave_early = false;
    {
      MutexLock l(&lock_);
      // Threads beyond the last give their token back when the pool is over
      // its quota or memory runs short.
      if (active_scanner_thread_counter_.value() > 1 &&
          (pool->optional_exceeded() || !EnoughMemoryForScannerThread(false))) {
        // Lowered in the same locked section as the test. If two threads could both read 2 before
        // either lowered the count, both would leave and the scan would stand still.
        active_scanner_thread_counter_.Update(-1);
        leave_early = true;
      }
    }
    if (leave_early) {
      if (rm != nullptr) rm->NotifyThreadUsageChange(-1);
      pool->ReleaseThreadToken(false);
      return;
    }

    // Read before asking for a range: a range issued after this read is
    // found by the next pass.
    int64_t changes_seen;
    {
      std::lock_guard<std::mutex> l(ranges_changed_lock_);
      changes_seen = ranges_changed_count_;
    }
    // A sequentially consistent load: no later read moves before it.
    const int num_unqueued_files = num_unqueued_files_.load(std::memory_order_seq_cst);

    DiskIoMgr::ScanRange* range = nullptr;
    // The number of unissued files has to be read before this call. Read afterwards, another
    // scanner could issue the last file in between, and this thread would see no range and no open
    // file although ranges are waiting.
    Status status = runtime_state_->io_mgr()->GetNextRange(reader_context_, &range);
    bool record = false;
    if (status.ok() && range != nullptr) {
      status = ProcessScanRange(range, &record);
    } else if (!status.ok()) {
      record = RecordError(status);
    }

    if (!status.ok()) {
      if (record) {
        if (status.IsMemLimitExceeded()) {
          Status ignored = runtime_state_->SetMemLimitExceeded();
          (void)ignored;
        }
        SetDone();
      }
      break;
    }
    // Each split has been completed, by whichever threads, so the first one to notice ends the
    // node. The queue's consumer then gets what is left and the end.
    if (progress_->done()) {
      SetDone();
      break;
    }
    if (range == nullptr) {
      // No range is on offer and no file is left to issue one, so this thread leaves and no new
      // one is started. The node is not done yet: other threads may still be working on their
      // ranges, and the last of them calls SetDone.
      if (num_unqueued_files == 0) {
        MutexLock l(&lock_);
        all_ranges_started_ = true;
        break;
      }
      // Another scanner has yet to issue the ranges of a file (its header
      // or footer is being read): wait for that instead of spinning on the
      // I/O manager.
      std::unique_lock<std::mutex> l(ranges_changed_lock_);
      // The count is compared with the value read before the range was asked for, so a range
      // issued since then ends the wait at once. The time limit makes the thread look again now
      // and then in any case.
      ranges_changed_cv_.wait_for(l, std::chrono::milliseconds(100), [&] {
        return ranges_changed_count_ != changes_seen || done();
      });
    }
  }
  active_scanner_thread_counter_.Update(-1);
  if (rm != nullptr) rm->NotifyThreadUsageChange(-1);
  // The token goes back last: its return can start another thread, and that decision reads the
  // active count lowered above.
  pool->ReleaseThreadToken(false);
}

// A second call returns at once. Scanner threads use nearly everything released here, so the scan
// is ended, the callbacks are removed and the threads are waited for before anything is checked or
// freed. It must also work after a failed Prepare or Open, hence the tests for null and -1.
void HdfsScanNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  SetDone();
  // The callbacks hold a plain pointer to this node, so they must be gone before it can be
  // destroyed.
  if (thread_available_cb_id_ != -1) {
    state->resource_pool()->RemoveThreadAvailableCb(thread_available_cb_id_);
    thread_available_cb_id_ = -1;
  }
  if (state->query_resource_mgr() != nullptr && rm_callback_id_ != -1) {
    state->query_resource_mgr()->RemoveVcoreAvailableCb(rm_callback_id_);
  }
  WaitForScannerThreads();
  CHECK_EQ(static_cast<int>(interpreted_conjuncts_copies_.size()),
           num_interpreted_conjuncts_copies_)
      << "interpreted_conjuncts_copies_ leak, check that ReleaseConjuncts() "
      << "is being called";
  // Left over when the parent stops before it has taken the last slice of a large batch.
  if (pending_batch_ != nullptr) {
    num_owned_io_buffers_ -= pending_batch_->num_io_buffers();
    delete pending_batch_;
    pending_batch_ = nullptr;
  }
  // Cleanup reports how many I/O buffers the dropped batches held, which brings the account to 0
  // if each buffer was either handed to the parent or dropped here.
  num_owned_io_buffers_ -= materialized_row_batches_->Cleanup();
  CHECK_EQ(num_owned_io_buffers_.load(), 0) << "ScanNode has leaked io buffers";
  // The context is cancelled a second time here, with true where SetDone passes false. The check
  // further down that no HDFS read thread is active depends on the reads being over by then.
  if (reader_context_ != nullptr) {
    state->reader_contexts()->push_back(reader_context_);
    state->io_mgr()->CancelContext(reader_context_, true);
  }
  StopAndFinalizeCounters();
  CHECK_EQ(active_scanner_thread_counter_.value(), 0);
  CHECK_EQ(active_hdfs_read_thread_counter_.value(), 0);
  if (scan_node_pool_ != nullptr) scan_node_pool_->FreeAll();
  // The queued batches are gone; the chunks of batches the parent still
  // holds are freed when they come back.
  if (tuple_chunk_recycler_ != nullptr) tuple_chunk_recycler_->Close();
  // Closed after the wait, since scanners evaluate these copies up to their end. The list also
  // holds copies whose preparation failed.
  for (std::vector<Expr*>* copy : all_conjuncts_copies_) Expr::Close(*copy, state);
  ScanNode::Close(state);
}

// Called at the end of the rows and again from Close; counters_running_ lets only the first call
// through. That matters for the process-wide metrics at the end, which would otherwise count the
// same bytes twice.
void HdfsScanNode::StopAndFinalizeCounters() {
  MutexLock l(&lock_);
  if (!counters_running_) return;
  counters_running_ = false;
  PeriodicCounterUpdater::StopTimeSeriesCounter(bytes_read_timeseries_counter_);
  PeriodicCounterUpdater::StopRateCounter(total_throughput_counter_);
  PeriodicCounterUpdater::StopSamplingCounter(average_scanner_thread_concurrency_);
  PeriodicCounterUpdater::StopSamplingCounter(average_hdfs_read_thread_concurrency_);
  PeriodicCounterUpdater::StopBucketingCounters(&hdfs_read_thread_concurrency_bucket_, true);

  // Written without a string stream: the node's last batch waits for this,
  // and a stream's set-up (its locale) cost more than the text.
  std::string buckets;
  for (size_t i = 0; i < hdfs_read_thread_concurrency_bucket_.size(); ++i) {
    // "%.4g" is what a stream of precision 4 writes for a double.
    char entry[64];
    // snprintf returns the length the text would have needed, which can exceed the array, so the
    // number of characters appended is capped below.
    int n = snprintf(entry, sizeof(entry), "%zu:%.4g%% ", i,
                     hdfs_read_thread_concurrency_bucket_[i]->double_value());
    buckets.append(entry, std::min<size_t>(n, sizeof(entry) - 1));
  }
  runtime_profile_->AddInfoString("Hdfs Read Thread Concurrency Bucket", buckets);

  if (num_disks_accessed_counter_ != nullptr) {
    // Each disk read from has set one bit, so the number of set bits is the number of disks: bits
    // 0, 3 and 5 give 3.
    num_disks_accessed_counter_->Set(
        static_cast<int64_t>(BitUtil::Popcount(disks_accessed_bitmap_.value())));
  }
  {
    // Taken while lock_ is held. RangeComplete takes this lock without lock_, and code that needs
    // both must keep the order used here.
    MutexLock counts_lock(&file_type_counts_lock_);
    if (!file_type_counts_.empty()) {
      std::string formats;
      for (const auto& entry : file_type_counts_) {
        formats += FormatName(entry.first.first) + "/" + CompressionName(entry.first.second) +
                   ":" + std::to_string(entry.second) + " ";
      }
      runtime_profile_->AddInfoString("File Formats", formats);
    }
  }
  AddRuntimeExecOption("Codegen enabled: " + std::to_string(num_scanners_codegen_enabled_) +
                       " out of " +
                       std::to_string(num_scanners_codegen_enabled_ +
                                      num_scanners_codegen_disabled_));
  if (reader_context_ != nullptr) {
    DiskIoMgr* io_mgr = runtime_state_->io_mgr();
    bytes_read_local_->Set(io_mgr->bytes_read_local(reader_context_));
    bytes_read_short_circuit_->Set(io_mgr->bytes_read_short_circuit(reader_context_));
    bytes_read_dn_cache_->Set(io_mgr->bytes_read_dn_cache(reader_context_));
    if (OrvexdMetrics::IO_MGR_BYTES_READ != nullptr) {
      OrvexdMetrics::IO_MGR_BYTES_READ->Increment(bytes_read_counter_->value());
      OrvexdMetrics::IO_MGR_LOCAL_BYTES_READ->Increment(bytes_read_local_->value());
      OrvexdMetrics::IO_MGR_SHORT_CIRCUIT_BYTES_READ->Increment(
          bytes_read_short_circuit_->value());
      OrvexdMetrics::IO_MGR_CACHED_BYTES_READ->Increment(bytes_read_dn_cache_->value());
    }
  }
}

// Adds up the number and the total length of splits per volume id. A new entry starts at zero, and
// splits of unknown volume gather under -1: two of 64 and 32 bytes give the pair 2 and 96 there.
void HdfsScanNode::UpdateHdfsSplitStats(const std::vector<TScanRangeParams>& scan_range_params,
                                        PerVolumeStats* per_volume_stats) {
  for (const TScanRangeParams& params : scan_range_params) {
    if (!params.scan_range.__isset.hdfs_file_split) continue;
    std::pair<int, int64_t>& entry = (*per_volume_stats)[params.volume_id];
    ++entry.first;
    entry.second += params.scan_range.hdfs_file_split.length;
  }
}

// Writes the entries in the form named by HDFS_SPLIT_STATS_DESC, each followed by a space, so the
// text is empty when there are no splits.
void HdfsScanNode::PrintHdfsSplitStats(const PerVolumeStats& per_volume_stats,
                                       std::stringstream* ss) {
  for (const auto& entry : per_volume_stats) {
    (*ss) << entry.first << ":" << entry.second.first << "/"
          << PrettyPrinter::Print(entry.second.second, TCounterType::BYTES) << " ";
  }
}

}  // namespace orvex
