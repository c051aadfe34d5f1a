// Copyright (c) the Orvex developers.

#include "exec/testutil/scan-checks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include <glog/logging.h>

#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/descriptors.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/runtime-profile.h"

namespace orvex {

namespace {

std::string Escaped(const char* p, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (p[i] == '\\' || p[i] == '|') out += '\\';
    out += p[i];
  }
  // The text \N is NULL's alone.
  return out;
}

// Nine significant digits tell any two float values apart, and seventeen any two doubles, so a
// change in the last bit shows in the text. The price is that 0.1 as a float prints as
// 0.100000001.
std::string FloatText(double v, bool is_float) {
  char buf[64];
  snprintf(buf, sizeof(buf), is_float ? "%.9g" : "%.17g", v);
  return buf;
}

// Splits at unescaped '|'.
std::vector<std::string> Fields(const std::string& row) {
  // Starting with one field makes an empty row yield one empty field. Escapes are copied rather
  // than undone, so that fields can be joined again with '|' as they are: 4|x\|y gives "4" and
  // "x\|y".
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size()) {
      fields.back() += row[i];
      fields.back() += row[++i];
    } else if (row[i] == '|') {
      fields.emplace_back();
    } else {
      fields.back() += row[i];
    }
  }
  return fields;
}

// Both lists must be sorted, as set_difference requires. Copies count, so expecting a, b and
// getting a, a, b reports "2 rows expected, 3 returned" and a as the repeated row.
std::string Describe(const std::vector<std::string>& expected,
                     const std::vector<std::string>& got) {
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::stringstream ss;
  ss << expected.size() << " rows expected, " << got.size() << " returned";
  if (!missing.empty()) ss << "; missing (first): " << missing[0];
  if (!extra.empty()) ss << "; unexpected or repeated (first): " << extra[0];
  return ss.str();
}

}  // namespace

std::string CanonicalValue(const std::optional<std::string>& value, const ColumnType& type) {
  if (!value) return "\\N";
  if (type.type == TYPE_STRING) return Escaped(value->data(), static_cast<int>(value->size()));
  if (type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE) {
    // Parsing with strtof rounds straight to float, as the value's type asks, before the nine
    // digits are printed.
    if (type.type == TYPE_FLOAT) return FloatText(strtof(value->c_str(), nullptr), true);
    return FloatText(strtod(value->c_str(), nullptr), false);
  }
  return *value;
}

// Reads the first "name: " in the profile text, up to the end of its line. A number in parentheses
// wins over the one before it: "RowsRead: 1.50K (1500)" gives 1500, while "RowsRead: 7" gives 7. A
// result of -1 means that the name was not found.
int64_t CounterValue(const std::string& profile, const std::string& name) {
  const size_t pos = profile.find(name + ": ");
  if (pos == std::string::npos) return -1;
  const size_t eol = profile.find('\n', pos);
  const std::string line = profile.substr(pos, eol - pos);
  const size_t paren = line.find('(');
  if (paren != std::string::npos) return strtoll(line.c_str() + paren + 1, nullptr, 10);
  return strtoll(line.c_str() + name.size() + 2, nullptr, 10);
}

std::string CanonicalRow(TupleRow* row, const RowDescriptor& row_desc) {
  std::string out;
  // The flag spans all tuples of the row, so separators come out right even when a tuple has no
  // materialized slots.
  bool first = true;
  for (size_t t = 0; t < row_desc.tuple_descriptors().size(); ++t) {
    Tuple* tuple = row->GetTuple(static_cast<int>(t));
    for (const SlotDescriptor* slot : row_desc.tuple_descriptors()[t]->slots()) {
      if (!slot->is_materialized()) continue;
      if (!first) out += '|';
      first = false;
      // The null tuple must be tested first, since IsNull reads the tuple's memory. Such a tuple
      // still adds one \N per materialized slot, which keeps the field count the same for every
      // row.
      if (tuple == nullptr || tuple->IsNull(slot->null_indicator_offset())) {
        out += "\\N";
        continue;
      }
      const void* v = tuple->GetSlot(slot->tuple_offset());
      switch (slot->type().type) {
        case TYPE_STRING: {
          const StringValue* s = reinterpret_cast<const StringValue*>(v);
          out += Escaped(s->ptr, s->len);
          break;
        }
        case TYPE_FLOAT:
          out += FloatText(*reinterpret_cast<const float*>(v), true);
          break;
        case TYPE_DOUBLE:
          out += FloatText(*reinterpret_cast<const double*>(v), false);
          break;
        default: {
          std::string text;
          RawValue::PrintValue(v, slot->type(), slot->type().scale, &text);
          out += text;
        }
      }
    }
  }
  return out;
}

// Other types are written to a slot and printed back by the same RawValue::PrintValue that
// CanonicalRow uses, so expected and scanned values share one spelling. STRING, FLOAT and DOUBLE
// go through CanonicalValue, whose escaping and digits match CanonicalRow's own cases for them.
std::string ExpectedScanValue(const std::optional<std::string>& value, const ColumnType& type) {
  if (!value || type.type == TYPE_STRING || type.type == TYPE_FLOAT ||
      type.type == TYPE_DOUBLE) {
    return CanonicalValue(value, type);
  }
  alignas(16) uint8_t slot[32] = {0};
  Status status = TestTable::WriteSlot(*value, type, slot, nullptr);
  // A value that its column type cannot hold is a mistake in the test's data, so it stops the
  // process instead of returning an error.
  CHECK(status.ok()) << status.GetErrorMsg();
  std::string text;
  RawValue::PrintValue(slot, type, type.scale, &text);
  return text;
}

// Rows keep the table's order; the checks below sort their own copies.
std::vector<std::string> ExpectedScanRows(const TestTable& table) {
  std::vector<std::string> rows;
  for (const TestTable::Row& row : table.rows()) {
    std::string text;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += '|';
      text += ExpectedScanValue(row[c], table.columns()[c].type);
    }
    rows.push_back(text);
  }
  return rows;
}

// Each step runs only while the status is ok, so the first failure is the one returned. Log,
// profile and Close come after every outcome, so a failed scan can still be examined.
ScanResult RunHdfsScan(const PlanBuilder& builder, const PlanNodeSpec& scan,
                       const std::vector<TScanRangeParams>& ranges,
                       const ScanSettings& settings) {
  ScanResult result;
  PlanRunner runner(settings.batch_size);
  runner.set_io_mgr_config(settings.io);
  runner.query_options()->__set_max_errors(settings.max_errors);
  runner.query_options()->__set_abort_on_error(settings.abort_on_error);
  runner.query_options()->__set_num_scanner_threads(settings.num_scanner_threads);
  runner.query_options()->__set_disable_codegen(settings.disable_codegen);
  // Build is what hands the ranges to the scan node, so they have to be registered before it.
  runner.SetScanRanges(scan.tnode.node_id, ranges);
  // The descriptor table is asked of a copy, which leaves the caller's const builder untouched.
  PlanBuilder copy = builder;
  if (settings.query_mem_limit > 0) runner.set_query_mem_limit(settings.query_mem_limit);
  result.status = runner.Build(PlanBuilder::Flatten(scan), copy.descriptor_table());
  if (result.status.ok() && settings.before_prepare) settings.before_prepare(runner.root());
  if (result.status.ok()) result.status = runner.Prepare();
  if (result.status.ok()) result.status = runner.Open();
  if (result.status.ok() && settings.after_open) settings.after_open(runner.root());
  if (result.status.ok()) {
    ExecNode* root = runner.root();
    // The batch lives in this block so that it is destroyed before runner.Close() below, while the
    // state and the memory tracker it was given are still in place.
    RowBatch batch(root->row_desc(), runner.state()->batch_size(),
                   runner.state()->instance_mem_tracker());
    bool eos = false;
    int num_batches = 0;
    while (result.status.ok() && !eos) {
      batch.Reset();
      // The call that sets eos may also return rows, so the batch is read before the loop tests
      // eos again. Rows become text at once, because the next Reset gives up the batch's contents.
      result.status = root->GetNext(runner.state(), &batch, &eos);
      for (int i = 0; i < batch.num_rows(); ++i) {
        result.rows.push_back(CanonicalRow(batch.GetRow(i), root->row_desc()));
      }
      ++num_batches;
      if (settings.after_batch) settings.after_batch(runner.state(), num_batches);
    }
  }
  // State and root may be null when Build failed early. Both texts are collected before Close.
  if (runner.state() != nullptr) result.error_log = runner.state()->ErrorLog();
  if (runner.root() != nullptr) {
    std::stringstream ss;
    runner.root()->runtime_profile()->PrettyPrint(&ss);
    result.profile = ss.str();
  }
  runner.Close();
  return result;
}

// Layout 0 is the uncut file, followed by num_layouts random ones, each scanned with every buffer
// size: 5 layouts and 2 sizes make 12 scans. It stops at the first scan that fails or differs.
std::string CheckSplitInvariance(const ScanFn& scan, const HdfsTestFile& file,
                                 const std::vector<std::string>& expected, int num_layouts,
                                 const std::vector<int>& buffer_sizes, uint64_t seed) {
  std::vector<std::string> sorted_expected = expected;
  std::sort(sorted_expected.begin(), sorted_expected.end());
  std::mt19937_64 rng(seed);
  for (int layout = 0; layout <= num_layouts; ++layout) {
    // The first argument drawn for RandomSplits lies between 1 and 8.
    std::vector<TScanRangeParams> ranges =
        layout == 0 ? OneSplit(file) : RandomSplits(file, 1 + rng() % 8, rng());
    for (int buffer : buffer_sizes) {
      ScanSettings settings;
      settings.io.num_disks = 2;
      settings.io.threads_per_disk = 1;
      // The minimum must not exceed the maximum: a buffer of 16 gives 16 for both, one of 8192
      // gives 1024 and 8192.
      settings.io.min_buffer_size = std::min(buffer, 1024);
      settings.io.max_buffer_size = buffer;
      ScanResult result = scan(ranges, settings);
      std::stringstream where;
      where << ranges.size() << " splits (first cut at "
            << (ranges.size() > 1 ? ranges[1].scan_range.hdfs_file_split.offset : -1)
            << "), buffers of " << buffer << " bytes: ";
      if (!result.status.ok()) return where.str() + result.status.GetErrorMsg();
      std::vector<std::string> got = result.rows;
      // Scans may return rows in any order, so only sorted lists are compared; a repeated row
      // still makes them differ.
      std::sort(got.begin(), got.end());
      if (got != sorted_expected) return where.str() + Describe(sorted_expected, got);
    }
  }
  return "";
}

std::string CheckFormatEquivalence(
    const std::vector<std::string>& reference,
    const std::map<std::string, std::vector<std::string>>& rows_by_format,
    const std::vector<int>& columns) {
  // Keeps the chosen columns in the order given, so columns {1, 0} turn "1|a" into "a|1". Sorting
  // comes after the projection because dropping or moving columns can change the order.
  auto project = [&columns](const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const std::string& row : rows) {
      std::vector<std::string> fields = Fields(row);
      std::string projected;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) projected += '|';
        if (columns[i] < static_cast<int>(fields.size())) projected += fields[columns[i]];
      }
      out.push_back(projected);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> expected = project(reference);
  // The map is walked in order of format name, so with several differing formats the
  // alphabetically first one is reported.
  for (const auto& entry : rows_by_format) {
    std::vector<std::string> got = project(entry.second);
    if (got != expected) return entry.first + ": " + Describe(expected, got);
  }
  return "";
}

}  // namespace orvex
