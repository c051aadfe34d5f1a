// Copyright (c) the Orvex developers.

#include "exec/hdfs-table-sink.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <glog/logging.h>

#include "exec/hdfs-table-writer.h"
#include "exec/hdfs-parquet-table-writer.h"
#include "exec/hdfs-text-table-writer.h"
#include "exprs/expr.h"
#include "generated/CatalogObjects_types.h"
#include "generated/OrvexInternalService_constants.h"
#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "util/debug-util.h"
#include "util/hdfs-util.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"
#include "util/stopwatch.h"
#include "util/url-coding.h"

using strings::Substitute;

namespace orvex {

namespace {

// Writes the rows of an INSERT into temporary HDFS files, one open file at a time per output
// partition, and records in the RuntimeState where those files must be moved and what was written.
// Prepare checks the plan against the table, Open indexes the existing partitions, Send routes
// rows to partitions, and Close releases what is left. Send finds or creates a partition, hands
// its rows to a format-specific writer, and starts a further file when the writer asks for one.
// The row in current_row_ is shared state: key evaluation and partition naming read it, so it must
// be set before either runs. A negative value here means no fixed seed.
std::atomic<int64_t> random_seed_for_testing{-1};

// The metric pointer may be null, in which case nothing is counted. CreateNewTmpFile passes 1
// after a successful open and ClosePartitionFile passes -1, so the two must stay paired.
void CountOpenFile(int64_t delta) {
  if (OrvexdMetrics::NUM_FILES_OPEN_FOR_INSERT != nullptr) {
    OrvexdMetrics::NUM_FILES_OPEN_FOR_INSERT->Increment(delta);
  }
}

// 1000 times the seconds of the minute plus the milliseconds since
// midnight, local time.
unsigned int SeedFromTimeOfDay() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  // At 01:02:03.004 this is 3723 * 1000 + 4 = 3723004; the return value adds 1000 * 3 and gives
  // 3726004. The long long factors keep the arithmetic in 64 bits before the final cast.
  int64_t ms_of_day =
      (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000 + tv.tv_usec / 1000;
  return static_cast<unsigned int>(1000LL * local.tm_sec + ms_of_day);
}

// '%' and the byte as two upper-case hexadecimal digits.
void AppendEscape(uint8_t b, std::string* out) {
  static const char hex[] = "0123456789ABCDEF";
  out->push_back('%');
  // The high four bits come first: 0x2F gives "%2F". The unsigned parameter matters, as a negative
  // char would shift to an index outside the table.
  out->push_back(hex[b >> 4]);
  out->push_back(hex[b & 0xF]);
}

// The partition-name form of a value after its hive-compatible
// percent-encoding: control bytes are encoded too, since a NUL would end
// the path handed to the file system and a line break or other control
// byte has no business in a directory name.
void EncodeControlBytes(const std::string& in, std::string* out) {
  for (char c : in) {
    uint8_t b = static_cast<uint8_t>(c);
    // A line feed (0x0A) becomes "%0A". Bytes from 0x80 up pass through untouched, so multi-byte
    // characters survive this step.
    if (b < 0x20 || b == 0x7F) {
      AppendEscape(b, out);
    } else {
      out->push_back(c);
    }
  }
}

// The directory-name form of one partition key value, which must be UTF-8
// text: the hive-compatible percent-encoding and the control bytes above,
// except that a character of several bytes is escaped whole when the
// hive-compatible set takes one of its bytes (the set holds 0xC3 and 0xBF,
// which begin or end many characters, "\xc3\xa9" among them). Escaped byte by
// byte, the name would hold a stray continuation byte, which the catalog
// reads as U+FFFD: it recorded another location than the directory written.
void EncodePartitionValue(const std::string& value, std::string* out) {
  std::string character, encoded;
  size_t i = 0;
  while (i < value.size()) {
    uint8_t lead = static_cast<uint8_t>(value[i]);
    // The lead byte gives the length of the UTF-8 character: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3
    // and 0xF0 is 4. This holds only for valid text, which BuildPartitionName checks before
    // calling. A continuation byte taken as a lead would shift the boundaries of what follows.
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    character.assign(value, i, len);
    UrlEncode(character, &encoded, true);
    // For "\xc3\xa9" the encoder changes the 0xC3, so both bytes are escaped from the original
    // character and the name gets "%C3%A9". Single-byte characters keep the encoder's result and
    // go on to the control-byte step.
    if (character.size() > 1 && encoded != character) {
      for (char c : character) AppendEscape(static_cast<uint8_t>(c), out);
    } else {
      EncodeControlBytes(encoded, out);
    }
    i += len;
  }
}

}  // namespace

// Starting from zero makes the first difference taken in FinalizePartitionFile equal to the
// writer's full byte count.
OutputPartition::OutputPartition() { merged_stats.bytes_written = 0; }

OutputPartition::~OutputPartition() {}

HdfsTableSink::HdfsTableSink(const RowDescriptor& row_desc,
                             const std::vector<TExpr>& output_exprs,
                             const TDataSink& thrift_sink)
  : row_desc_(row_desc),
    has_table_sink_(thrift_sink.__isset.table_sink),
    thrift_output_exprs_(output_exprs) {
  // A constructor cannot return a Status, so a missing table sink is only remembered here and
  // reported by Prepare.
  if (has_table_sink_) {
    table_id_ = thrift_sink.table_sink.target_table_id;
    overwrite_ = thrift_sink.table_sink.hdfs_table_sink.overwrite;
    thrift_partition_key_exprs_ = thrift_sink.table_sink.hdfs_table_sink.partition_key_exprs;
  }
}

HdfsTableSink::~HdfsTableSink() {}

void HdfsTableSink::SetRandomSeedForTesting(int64_t seed) { random_seed_for_testing = seed; }

// Sets up what the later calls depend on, in order: expression trees, table descriptor, staging
// directory, expression checks, connection and counters. An early return leaves later members
// unset, which is why Close tests the profile and the memory tracker for null.
Status HdfsTableSink::Prepare(RuntimeState* state) {
  // The id becomes part of both temporary and final file names, so it must be set before
  // BuildHdfsFileNames runs.
  instance_id_str_ = PrintId(state->fragment_instance_id(), "-");
  runtime_profile_ = state->obj_pool()->Add(new RuntimeProfile(state->obj_pool(), "HdfsTableSink"));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());

  // File names stay apart through the instance id whatever the draws; the
  // seed only spreads them.
  int64_t fixed_seed = random_seed_for_testing;
  // Zero is a valid fixed seed; a negative value falls back to the clock.
  unsigned int seed = fixed_seed >= 0 ? static_cast<unsigned int>(fixed_seed) : SeedFromTimeOfDay();
  // Seeds the process-wide rand(), from which BuildHdfsFileNames draws two numbers per partition.
  srand(seed);
  VLOG(1) << "Random seed: " << seed;

  if (!has_table_sink_) return Status("Missing table sink.");
  RETURN_IF_ERROR(Expr::CreateExprTrees(state->obj_pool(), thrift_partition_key_exprs_,
                                        &partition_key_exprs_));
  RETURN_IF_ERROR(
      Expr::CreateExprTrees(state->obj_pool(), thrift_output_exprs_, &output_exprs_));

  const TableDescriptor* table =
      state->has_desc_tbl() ? state->desc_tbl().GetTableDescriptor(table_id_) : nullptr;
  if (table == nullptr) {
    return Status("Failed to get table descriptor for table id: " + std::to_string(table_id_));
  }
  // The cast yields null for a table of another kind, which turns a mismatched plan into an error
  // status.
  table_desc_ = dynamic_cast<const HdfsTableDescriptor*>(table);
  if (table_desc_ == nullptr) {
    return Status(Substitute("Table id $0 ($1) is not an HDFS table; an HDFS table sink cannot "
                             "write to it.",
                             table_id_, table->name()));
  }
  // The query id keeps the staging files of different queries in separate directories. The
  // per-instance directories made by BuildHdfsFileNames go below this one.
  staging_dir_ = Substitute("$0/.orvex_insert_staging/$1/", table_desc_->hdfs_base_dir(),
                            PrintId(state->query_id(), "_"));
  // Must come after both expression trees and table_desc_ are set, since PrepareExprs compares
  // their sizes.
  RETURN_IF_ERROR(PrepareExprs(state));

  HdfsFsCache* cache = HdfsFsCache::instance();
  hdfs_connection_ = cache == nullptr ? nullptr : cache->GetDefaultConnection();
  if (hdfs_connection_ == nullptr) return Status(GetHdfsErrorMsg("Failed to connect to HDFS.", ""));

  mem_tracker_.reset(new MemTracker(runtime_profile_, -1, runtime_profile_->name(),
                                    state->instance_mem_tracker()));
  rows_inserted_counter_ = runtime_profile_->AddCounter("RowsInserted", TCounterType::UNIT);
  bytes_written_counter_ = runtime_profile_->AddCounter("BytesWritten", TCounterType::BYTES);
  encode_timer_ = runtime_profile_->AddCounter("EncodeTimer", TCounterType::TIME_NS);
  hdfs_write_timer_ = runtime_profile_->AddCounter("HdfsWriteTimer", TCounterType::TIME_NS);
  return Status::OK;
}

// Prepares the expressions against the input row, picks out the partition keys that vary by row,
// and rejects plans whose counts do not fit the table. The later loops index by these counts
// without checking again.
Status HdfsTableSink::PrepareExprs(RuntimeState* state) {
  RETURN_IF_ERROR(Expr::Prepare(output_exprs_, state, row_desc_, true));
  RETURN_IF_ERROR(Expr::Prepare(partition_key_exprs_, state, row_desc_, true));
  for (Expr* expr : partition_key_exprs_) {
    // The plan's order is kept, because Open collects the matching partition values in the same
    // order and both sides must build identical keys.
    if (!expr->IsConstant()) dynamic_partition_key_exprs_.push_back(expr);
  }
  // The plan comes from another process: a plan that does not fit its
  // table fails the query instead of the daemon.
  int num_cols = table_desc_->num_cols();
  int num_clustering_cols = table_desc_->num_clustering_cols();
  int num_keys = static_cast<int>(partition_key_exprs_.size());
  // BuildPartitionName reads col_names()[i] for each key expression, so more keys than names would
  // read past the end of the vector.
  if (num_keys > static_cast<int>(table_desc_->col_names().size())) {
    return Status(Substitute("The INSERT has $0 partition key expressions but the table only "
                             "$1 column names: $2",
                             num_keys, table_desc_->col_names().size(), DebugString()));
  }
  if (num_keys != num_clustering_cols) {
    return Status(Substitute("The INSERT has $0 partition key expressions for a table of $1 "
                             "partition columns: $2",
                             num_keys, num_clustering_cols, DebugString()));
  }
  // The first test keeps the subtraction from going negative: 3 columns with 5 partition columns
  // would give -2, which an empty expression list would satisfy. With 5 columns and 2 partition
  // columns, at least 3 output expressions are needed; extra ones are accepted.
  if (num_clustering_cols > num_cols ||
      static_cast<int>(output_exprs_.size()) < num_cols - num_clustering_cols) {
    return Status(Substitute("The INSERT has $0 output expressions for a table of $1 "
                             "non-partition columns: $2",
                             output_exprs_.size(), num_cols - num_clustering_cols,
                             DebugString()));
  }
  // Open evaluates the key values of the existing partitions, so their expressions have to be
  // prepared here first.
  for (const auto& entry : table_desc_->partition_descriptors()) {
    RETURN_IF_ERROR(entry.second->PrepareExprs(state));
  }
  return Status::OK;
}

// Fills partition_descriptor_map_, which leads from the dynamic key values to an existing
// partition. With a constant year of 2010 and a dynamic month, partition (2010, 5) is stored under
// the key for 5, while (2009, 5) is skipped because its constant part differs. Keeping both would
// make their keys collide.
Status HdfsTableSink::Open(RuntimeState* state) {
  RETURN_IF_ERROR(Expr::Open(output_exprs_, state));
  RETURN_IF_ERROR(Expr::Open(partition_key_exprs_, state));
  const int64_t default_id = g_OrvexInternalService_constants.TABLE_DEFAULT_PARTITION_ID;
  // The key values of a partition are literals: evaluated without a row.
  current_row_ = nullptr;
  std::string text_a, text_b;
  for (const auto& entry : table_desc_->partition_descriptors()) {
    const HdfsPartitionDescriptor* partition = entry.second;
    // The default partition is kept out of the map and serves as the fallback descriptor for keys
    // that match no existing partition.
    if (partition->id() == default_id) {
      default_partition_ = partition;
      continue;
    }
    const std::vector<Expr*>& values = partition->partition_key_values();
    // The loop below pairs values[i] with the key expression at i, so the two lists must have the
    // same length.
    if (values.size() != partition_key_exprs_.size()) {
      return Status(Substitute("Partition $0 has $1 partition key values for $2 partition key "
                               "expressions: $3",
                               partition->id(), values.size(), partition_key_exprs_.size(),
                               DebugString()));
    }
    bool relevant = true;
    std::vector<Expr*> dynamic_values;
    for (size_t i = 0; i < partition_key_exprs_.size() && relevant; ++i) {
      Expr* key_expr = partition_key_exprs_[i];
      if (!key_expr->IsConstant()) {
        // Dynamic values cannot be compared before a row arrives; they go into the map key
        // instead.
        dynamic_values.push_back(values[i]);
        continue;
      }
      void* a = key_expr->GetValue(nullptr);
      void* b = values[i]->GetValue(nullptr);
      if (a == nullptr || b == nullptr) {
        // A NULL constant matches only a NULL partition value; one NULL against a real value rules
        // the partition out.
        relevant = a == nullptr && b == nullptr;
      } else if (key_expr->type() == values[i]->type()) {
        relevant = RawValue::Eq(a, b, key_expr->type());
      } else {
        // Values of two types cannot be compared byte for byte: they agree
        // when they print alike, which is what names the partition.
        key_expr->PrintValue(a, &text_a);
        values[i]->PrintValue(b, &text_b);
        relevant = text_a == text_b;
      }
    }
    if (!relevant) continue;
    std::string key;
    GetHashTblKey(dynamic_values, &key);
    // emplace leaves an existing entry alone and reports false. Two relevant partitions with equal
    // dynamic values would make the target of a row ambiguous, so the INSERT fails.
    if (!partition_descriptor_map_.emplace(key, partition).second) {
      return Status("Partitions with duplicate 'static' keys found during INSERT: " +
                    DebugString());
    }
  }
  // GetOutputPartition uses this pointer as its fallback without a null check, so a table lacking
  // it has to be refused here.
  if (default_partition_ == nullptr) {
    return Status("No default partition found for HdfsTextTableSink");
  }
  return Status::OK;
}

// Appends one encoded value per expression to key, without clearing it first. Open uses it on
// partition literals and Send on row values, so both must go through this one encoding for lookups
// to match.
void HdfsTableSink::GetHashTblKey(const std::vector<Expr*>& exprs, std::string* key) {
  static const StringValue empty_string;
  for (Expr* expr : exprs) {
    const void* value = expr->GetValue(current_row_);
    // NULL and "" name one partition, so they share a key.
    if (value == nullptr && expr->type().type == TYPE_STRING) value = &empty_string;
    RawValue::AppendGroupingKey(value, expr->type(), key);
  }
}

// With constant keys the batch goes straight to one partition. With dynamic keys the rows are
// first sorted into index lists per partition, then each list is written in one call. On eos the
// open files are finalized; an error returns before that and leaves the files for Close.
Status HdfsTableSink::Send(RuntimeState* state, RowBatch* batch, bool eos) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  Status status;
  if (dynamic_partition_key_exprs_.empty()) {
    // Every key is constant: one partition, the whole batch.
    current_row_ = batch->num_rows() > 0 ? batch->GetRow(0) : nullptr;
    PartitionEntry* entry;
    // Runs even for a batch without rows, so an INSERT with constant keys creates its partition
    // and file although nothing was selected. The null row is acceptable because constant
    // expressions do not read it.
    status = GetOutputPartition(state, g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY,
                                &entry);
    if (status.ok()) status = WriteRowsToPartition(state, batch, {}, entry->partition);
  } else {
    for (int i = 0; i < batch->num_rows() && status.ok(); ++i) {
      current_row_ = batch->GetRow(i);
      // GetHashTblKey appends, so the previous row's key has to be emptied first.
      key_.clear();
      GetHashTblKey(dynamic_partition_key_exprs_, &key_);
      PartitionEntry* entry = last_entry_;
      // Rows of one partition often come together: their key is compared,
      // not looked up.
      if (entry == nullptr || key_ != last_key_) {
        status = GetOutputPartition(state, key_, &entry);
        if (!status.ok()) break;
        // Updated only after the lookup succeeded, so a failed key cannot be paired with the entry
        // of an earlier one.
        last_key_ = key_;
        last_entry_ = entry;
      }
      // Only the row's index is stored; the batch must stay alive until the lists are written
      // below.
      entry->rows.push_back(i);
    }
    for (auto& entry : partitions_) {
      // The empty test is needed for correctness: the constant-key path passes an empty list to
      // mean the whole batch, so a partition without rows in this batch would otherwise receive
      // all of them.
      if (status.ok() && !entry->rows.empty()) {
        status = WriteRowsToPartition(state, batch, entry->rows, entry->partition);
      }
      // Emptied, not freed: the next batch reuses the room.
      entry->rows.clear();
    }
  }
  current_row_ = nullptr;
  // Done before the status is checked, so that a failing batch releases its expression memory too.
  Expr::FreeLocalAllocations(output_exprs_);
  Expr::FreeLocalAllocations(partition_key_exprs_);
  RETURN_IF_ERROR(status);
  if (eos) {
    for (auto& entry : partitions_) RETURN_IF_ERROR(FinalizePartitionFile(state, entry->partition));
  }
  return Status::OK;
}

// Repeats the call with the same batch and rows as long as the writer asks for a new file, so the
// writer has to keep its own position in the batch between calls. The full file is finalized
// before the next one opens, because both use the partition's single tmp_file handle.
Status HdfsTableSink::WriteRowsToPartition(RuntimeState* state, RowBatch* batch,
                                           const std::vector<int32_t>& rows,
                                           OutputPartition* partition) {
  bool new_file;
  while (true) {
    RETURN_IF_ERROR(partition->writer->AppendRowBatch(batch, rows, &new_file));
    if (!new_file) return Status::OK;
    RETURN_IF_ERROR(FinalizePartitionFile(state, partition));
    RETURN_IF_ERROR(CreateNewTmpFile(state, partition));
  }
}

// Builds a relative directory path from the current row, such as "year=2010/month=5/". The
// trailing slash matters: BuildHdfsFileNames appends the file name directly.
Status HdfsTableSink::BuildPartitionName(std::string* name) {
  name->clear();
  std::string text, coerced;
  for (size_t i = 0; i < partition_key_exprs_.size(); ++i) {
    Expr* expr = partition_key_exprs_[i];
    *name += table_desc_->col_names()[i];
    *name += '=';
    void* value = expr->GetValue(current_row_);
    if (value != nullptr) expr->PrintValue(value, &text);
    // NULL and empty text both take the table's null partition name, in line with the shared key
    // in GetHashTblKey. The null test comes first because text may still hold the previous key's
    // value.
    if (value == nullptr || text.empty()) {
      *name += table_desc_->null_partition_key_value();
    } else {
      // The catalog keeps partition names as UTF-8 text: a value that is not
      // would be recorded under another name than its directory's, and the
      // rows written there would never be read.
      const std::string& valid = CoerceToUtf8(text, &coerced);
      // Any difference after coercion means the input held invalid bytes. The error message prints
      // the coerced text, so it stays valid itself.
      if (valid != text) {
        return Status(strings::Substitute(
            "The value of partition key $0 is not valid UTF-8 text: '$1'",
            table_desc_->col_names()[i], valid));
      }
      EncodePartitionValue(text, name);
    }
    *name += '/';
  }
  return Status::OK;
}

// Looks up by key, then by directory name, and creates a partition only if both miss. The name is
// built only on a key miss, which spares known keys the printing and encoding.
Status HdfsTableSink::GetOutputPartition(RuntimeState* state, const std::string& key,
                                         PartitionEntry** entry) {
  auto it = output_partition_map_.find(key);
  if (it != output_partition_map_.end()) {
    *entry = it->second;
    return Status::OK;
  }
  std::string name;
  RETURN_IF_ERROR(BuildPartitionName(&name));
  // Two keys can name one partition (DOUBLE values that print alike, a
  // STRING equal to the NULL partition's name): their rows share its files
  // and its status entry.
  auto by_name = partitions_by_name_.find(name);
  if (by_name != partitions_by_name_.end()) {
    *entry = by_name->second;
    // Registers the second key as an alias, so its later rows are found by the first lookup.
    output_partition_map_.emplace(key, *entry);
    return Status::OK;
  }
  // The name is unknown to this sink but already has a status in the shared state. Going on would
  // overwrite that entry and its row count.
  if (state->per_partition_status()->count(name) != 0) {
    return Status("Partition " + name + " already has an insert status in this fragment");
  }
  auto found = partition_descriptor_map_.find(key);
  const HdfsPartitionDescriptor* descriptor =
      found != partition_descriptor_map_.end() ? found->second : default_partition_;

  // The object pool owns the partition, while PartitionEntry and the writer refer to it by plain
  // pointer.
  OutputPartition* partition = state->obj_pool()->Add(new OutputPartition());
  partition->partition_name = name;
  Status status = InitOutputPartition(state, descriptor, partition);
  if (!status.ok()) {
    // The key stays unregistered: a later row of it tries again.
    if (partition->writer != nullptr) partition->writer->Close();
    return status;
  }
  TInsertPartitionStatus partition_status;
  partition_status.__set_id(descriptor->id());
  // Starts at zero because FinalizePartitionFile adds the rows of each file; it also fails if this
  // entry does not exist.
  partition_status.__set_num_appended_rows(0);
  TInsertStats stats;
  stats.__set_bytes_written(0);
  partition_status.__set_stats(stats);
  (*state->per_partition_status())[name] = partition_status;
  (*state->hdfs_files_to_move())[partition->tmp_dir] = "";

  // Entries are allocated one by one so that their addresses survive growth of the vector; both
  // maps and last_entry_ hold raw pointers to them.
  partitions_.emplace_back(new PartitionEntry{partition, {}});
  *entry = partitions_.back().get();
  partitions_by_name_.emplace(name, *entry);
  output_partition_map_.emplace(key, *entry);
  return Status::OK;
}

// Chooses the writer by the partition's own file format, not the table's, so partitions of one
// table may be written in different formats.
Status HdfsTableSink::CreateWriter(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                                   OutputPartition* output_partition,
                                   std::unique_ptr<HdfsTableWriter>* writer) {
  switch (partition->file_format()) {
    case THdfsFileFormat::TEXT:
      writer->reset(new HdfsTextTableWriter(this, state, output_partition, partition, table_desc_,
                                            output_exprs_));
      return Status::OK;
    case THdfsFileFormat::PARQUET:
      writer->reset(new HdfsParquetTableWriter(this, state, output_partition, partition,
                                               table_desc_, output_exprs_));
      return Status::OK;
    default: {
      const auto& names = _THdfsFileFormat_VALUES_TO_NAMES;
      auto it = names.find(partition->file_format());
      // A format number from the plan may have no generated name, so the message then prints the
      // number.
      if (it == names.end()) {
        return Status(std::string("Cannot write to table. Orvex only supports writing to TEXT") +
                      " and PARQUET tables. (Unknown file format: " +
                      std::to_string(static_cast<int>(partition->file_format())) + ")");
      }
      return Status(std::string("Cannot write to table with format ") + it->second + ". " +
                    "Orvex only supports writing to TEXT and PARQUET tables.");
    }
  }
}

// The order matters: the file names must exist before a file is created, and CreateNewTmpFile
// reads the block size from partition_descriptor and calls the writer.
Status HdfsTableSink::InitOutputPartition(RuntimeState* state,
                                          const HdfsPartitionDescriptor* partition,
                                          OutputPartition* output_partition) {
  BuildHdfsFileNames(partition, output_partition);
  output_partition->hdfs_connection = hdfs_connection_;
  RETURN_IF_ERROR(CreateWriter(state, partition, output_partition, &output_partition->writer));
  RETURN_IF_ERROR(output_partition->writer->Init());
  output_partition->partition_descriptor = partition;
  return CreateNewTmpFile(state, output_partition);
}

// Derives the prefixes to which CreateNewTmpFile adds a file number. Temporary and final names
// share the same suffix of instance id and random number, so a file keeps its base name when
// moved.
void HdfsTableSink::BuildHdfsFileNames(const HdfsPartitionDescriptor* partition,
                                       OutputPartition* output_partition) {
  int r1 = rand();
  std::string common_suffix = Substitute("$0_$1_data", instance_id_str_, r1);
  int r2 = rand();
  output_partition->tmp_dir = Substitute("$0/.$1_$2_dir/", staging_dir_, instance_id_str_, r2);
  output_partition->tmp_file_prefix = output_partition->tmp_dir +
                                      output_partition->partition_name + common_suffix;
  // Without a location of its own, the partition goes to base directory plus partition name. A set
  // location is already the full directory, so the partition name is left out.
  if (partition->location().empty()) {
    output_partition->final_file_prefix = Substitute(
        "$0/$1$2", table_desc_->hdfs_base_dir(), output_partition->partition_name, common_suffix);
  } else {
    output_partition->final_file_prefix =
        Substitute("$0/$1", partition->location(), common_suffix);
  }
  output_partition->num_files = 0;
}

// Opens the next numbered file of a partition, ".0", then ".1" and so on, and enters its move from
// temporary to final path. The previous file must be closed already, because tmp_file is
// overwritten.
Status HdfsTableSink::CreateNewTmpFile(RuntimeState* state, OutputPartition* output_partition) {
  ScopedTimer<MonotonicStopWatch> timer(
      runtime_profile_->AddCounter("TmpFileCreateTimer", TCounterType::TIME_NS));
  const std::string path =
      output_partition->tmp_file_prefix + "." + std::to_string(output_partition->num_files);
  output_partition->current_file_name = path;
  // hdfsExists returns 0 when the path exists, so this refuses to overwrite a file.
  if (hdfsExists(hdfs_connection_, path.c_str()) == 0) {
    return Status(GetHdfsErrorMsg("Temporary HDFS file already exists: ", path));
  }
  int64_t block_size = output_partition->partition_descriptor->block_size();
  // Zero in the descriptor means no block size was set there, and the writer's default for its
  // format applies.
  if (block_size == 0) block_size = output_partition->writer->default_block_size();
  // libhdfs takes the block size as an int; 0 is the file system's default.
  if (block_size < 0 || block_size > INT32_MAX) block_size = 0;
  output_partition->tmp_file = hdfsOpenFile(hdfs_connection_, path.c_str(), O_WRONLY, 0, 0,
                                            static_cast<tSize>(block_size));
  if (output_partition->tmp_file == nullptr) {
    return Status(GetHdfsErrorMsg("Failed to open HDFS file for writing: ", path));
  }
  CountOpenFile(1);
  (*state->hdfs_files_to_move())[path] =
      output_partition->final_file_prefix + "." + std::to_string(output_partition->num_files);
  // Raised after both names were built from the old value, so temporary and final file carry the
  // same number.
  ++output_partition->num_files;
  // The count is per file; FinalizePartitionFile adds it to the partition's total, and rows of an
  // earlier file would otherwise be counted twice.
  output_partition->num_rows = 0;
  Status status = output_partition->writer->InitNewFile();
  if (!status.ok()) {
    // The file is closed before it is deleted. The InitNewFile error stays the returned status,
    // and a close error is only logged.
    Status close_status = ClosePartitionFile(state, output_partition);
    if (!close_status.ok()) state->LogError(close_status.GetErrorMsg());
    hdfsDelete(hdfs_connection_, path.c_str(), 0);
    // Nothing is left to move.
    state->hdfs_files_to_move()->erase(path);
  }
  return status;
}

// Completes the current file: the writer flushes its remaining data, rows and statistics are added
// to the partition's insert status, and the file is closed. Without an open file it does nothing.
// If an earlier step fails the handle stays open, and Close releases it.
Status HdfsTableSink::FinalizePartitionFile(RuntimeState* state,
                                            OutputPartition* output_partition) {
  if (output_partition->tmp_file == nullptr) return Status::OK;
  ScopedTimer<MonotonicStopWatch> timer(
      runtime_profile_->AddCounter("FinalizePartitionFileTimer", TCounterType::TIME_NS));
  // Has to precede the statistics below, since finishing the file can still write bytes that they
  // must include.
  RETURN_IF_ERROR(output_partition->writer->Finalize());

  auto it = state->per_partition_status()->find(output_partition->partition_name);
  if (it == state->per_partition_status()->end()) {
    return Status("No insert status for partition " + output_partition->partition_name);
  }
  TInsertPartitionStatus& partition_status = it->second;
  partition_status.num_appended_rows += output_partition->num_rows;
  // Only what the writer wrote since the last finalization: a writer's
  // statistics cover its whole life, its files may be several.
  const TInsertStats& now = output_partition->writer->stats();
  TInsertStats delta;
  // If the writer stands at 100 bytes after the first file and 250 after the second, the second
  // call adds 150, for a total of 250. Adding the raw figures would give 350.
  delta.__set_bytes_written(now.bytes_written - output_partition->merged_stats.bytes_written);
  if (now.__isset.parquet_stats) {
    TParquetInsertStats parquet;
    const auto* before = output_partition->merged_stats.__isset.parquet_stats
                             ? &output_partition->merged_stats.parquet_stats.per_column_size
                             : nullptr;
    for (const auto& column : now.parquet_stats.per_column_size) {
      // A column that was absent at the last finalization counts from zero, so its whole size is
      // new.
      int64_t old_size = 0;
      if (before != nullptr) {
        auto b = before->find(column.first);
        if (b != before->end()) old_size = b->second;
      }
      parquet.per_column_size[column.first] = column.second - old_size;
    }
    delta.__set_parquet_stats(parquet);
  }
  DataSink::MergeInsertStats(delta, &partition_status.stats);
  partition_status.__isset.stats = true;
  // Becomes the baseline for the next file; it must be stored after the difference was taken.
  output_partition->merged_stats = now;
  // A file whose close fails may have lost its last bytes: the INSERT must
  // not succeed with it.
  return ClosePartitionFile(state, output_partition);
}

// Closes the handle at most once: the pointer is cleared even on failure, so a second call returns
// OK and the open-file metric drops once per open.
Status HdfsTableSink::ClosePartitionFile(RuntimeState* state,
                                         OutputPartition* output_partition) {
  if (output_partition->tmp_file == nullptr) return Status::OK;
  Status status;
  if (hdfsCloseFile(output_partition->hdfs_connection, output_partition->tmp_file) != 0) {
    status = Status(GetHdfsErrorMsg("Failed to close HDFS file: ",
                                    output_partition->current_file_name));
  }
  // The handle is released either way.
  output_partition->tmp_file = nullptr;
  CountOpenFile(-1);
  return status;
}

// May be called repeatedly, and also after a failed or partial Prepare. It closes files without
// finalizing them, so rows that were not finalized do not enter the insert status.
void HdfsTableSink::Close(RuntimeState* state) {
  if (closed_) return;
  ScopedTimer<MonotonicStopWatch> timer(
      runtime_profile_ != nullptr ? runtime_profile_->total_time_counter() : nullptr);
  for (auto& entry : partitions_) {
    OutputPartition* partition = entry->partition;
    // The writer is closed while its file is still open, before the handle goes away.
    partition->writer->Close();
    // After an error: the file keeps what it holds, and a failed close
    // only goes to the error log, since the query has failed already.
    Status status = ClosePartitionFile(state, partition);
    if (!status.ok()) state->LogError(status.GetErrorMsg());
  }
  output_partition_map_.clear();
  partitions_by_name_.clear();
  // The pointer refers to an entry owned by partitions_, which the next line destroys; the two
  // maps above are cleared for the same reason.
  last_entry_ = nullptr;
  partitions_.clear();
  Expr::Close(output_exprs_, state);
  Expr::Close(partition_key_exprs_, state);
  // The tracker is missing when Prepare returned before creating it.
  if (mem_tracker_ != nullptr) mem_tracker_->UnregisterFromParent();
  closed_ = true;
}

// Asks the file system for the block size the current file really has, which can differ from the
// one requested at open, for instance when 0 left the choice to HDFS. On failure size is left
// unchanged.
Status HdfsTableSink::GetFileBlockSize(OutputPartition* output_partition, int64_t* size) {
  hdfsFileInfo* info = hdfsGetPathInfo(output_partition->hdfs_connection,
                                       output_partition->current_file_name.c_str());
  if (info == nullptr) {
    return Status(GetHdfsErrorMsg("Failed to get info on temporary HDFS file: ",
                                  output_partition->current_file_name));
  }
  *size = info->mBlockSize;
  // libhdfs allocates the info, so it is freed here, after the block size was copied out.
  hdfsFreeFileInfo(info, 1);
  return Status::OK;
}

// Used in error messages, and tolerates a table descriptor that has not been set yet.
std::string HdfsTableSink::DebugString() const {
  std::stringstream out;
  out << "HdfsTableSink(overwrite=" << (overwrite_ ? "true" : "false")
      << " table_desc=" << (table_desc_ != nullptr ? table_desc_->DebugString() : "null")
      << " partition_key_exprs=" << Expr::DebugString(partition_key_exprs_)
      << " output_exprs=" << Expr::DebugString(output_exprs_) << ")";
  return out.str();
}

}  // namespace orvex
