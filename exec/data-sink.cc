// Copyright (c) the Orvex developers.

#include "exec/data-sink.h"

#include <sstream>

#include "exec/hbase-table-sink.h"
#include "exec/hdfs-table-sink.h"
#include "generated/OrvexInternalService_constants.h"
#include "runtime/data-stream-sender.h"
#include "util/debug-util.h"

namespace orvex {

namespace {

// Bytes of fixed-length row data per call of a hash-partitioning channel.
constexpr int DATA_STREAM_BUFFER_SIZE = 16384;

// The enumerator's name from the generated table, or 'unknown'.
template <typename Map>
std::string NameOf(const Map& names, int value, const std::string& unknown) {
  // A value read from Thrift need not match an enumerator, so a failed lookup is an expected
  // result and gives the caller's fallback text.
  auto it = names.find(value);
  return it == names.end() ? unknown : std::string(it->second);
}

}  // namespace

// The sink type picks the outer branch and the table type the inner one. The holder is reset only
// after the new sink is constructed, and the error paths return before any reset, which is what
// keeps the old content on failure.
Status DataSink::CreateDataSink(ObjectPool* pool, const TDataSink& thrift_sink,
                                const std::vector<TExpr>& output_exprs,
                                const TPlanFragmentExecParams& params,
                                const RowDescriptor& row_desc,
                                std::unique_ptr<DataSink>* sink) {
  switch (thrift_sink.type) {
    case TDataSinkType::DATA_STREAM_SINK:
      // Thrift gives an absent optional struct its default values, so without this check a sink
      // would be built from an empty description.
      if (!thrift_sink.__isset.stream_sink) return Status("Missing data stream sink.");
      sink->reset(new DataStreamSender(pool, params.sender_id, row_desc, thrift_sink.stream_sink,
                                       params.destinations, DATA_STREAM_BUFFER_SIZE));
      return Status::OK;
    case TDataSinkType::TABLE_SINK:
      if (!thrift_sink.__isset.table_sink) return Status("Missing table sink.");
      switch (thrift_sink.table_sink.type) {
        case TTableSinkType::HDFS:
          sink->reset(new HdfsTableSink(row_desc, output_exprs, thrift_sink));
          return Status::OK;
        case TTableSinkType::HBASE:
          sink->reset(new HBaseTableSink(row_desc, output_exprs, thrift_sink));
          return Status::OK;
        default:
          // A type the generated table knows but this switch does not handle is reported by its
          // name; for a value such as 7 the text is "Unknown table sink not implemented."
          return Status(NameOf(_TTableSinkType_VALUES_TO_NAMES, thrift_sink.table_sink.type,
                               "Unknown table sink") +
                        " not implemented.");
      }
    default:
      return Status(NameOf(_TDataSinkType_VALUES_TO_NAMES, thrift_sink.type,
                           "Unknown data sink type ") +
                    " not implemented.");
  }
}

// The bytes are added before the Parquet part is looked at, so they count even when 'src' has no
// column sizes. 'dst' must not be null.
void DataSink::MergeInsertStats(const TInsertStats& src, TInsertStats* dst) {
  dst->bytes_written += src.bytes_written;
  if (!src.__isset.parquet_stats) return;
  if (dst->__isset.parquet_stats) {
    // Sizes add up by column: {a: 1, b: 2} in 'dst' and {b: 10, c: 20} in 'src' leave {a: 1, b:
    // 12, c: 20}.
    MergeMapValues(src.parquet_stats.per_column_size, &dst->parquet_stats.per_column_size);
  } else {
    // With nothing to add to, 'dst' takes the whole part, and the setter raises the flag that
    // later merges and OutputInsertStats test.
    dst->__set_parquet_stats(src.parquet_stats);
  }
}

std::string DataSink::OutputInsertStats(const PartitionStatusMap& stats,
                                        const std::string& prefix) {
  const char* indent = "  ";
  std::stringstream out;
  out << prefix;
  bool first = true;
  for (const auto& entry : stats) {
    // The newline goes before an entry rather than after it, so the text ends without one and an
    // empty map yields just the prefix.
    if (!first) out << std::endl;
    first = false;
    out << "Partition: ";
    // The default partition's key would leave nothing readable after "Partition: ", so a word is
    // printed in its place.
    if (entry.first == g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY) {
      out << "Default" << std::endl;
    } else {
      out << entry.first << std::endl;
    }
    // An unset stats field reads as its defaults: zero bytes, no Parquet
    // statistics.
    const TInsertStats& s = entry.second.stats;
    out << indent << "BytesWritten: "
        << PrettyPrinter::Print(s.bytes_written, TCounterType::BYTES);
    // Skipping here is enough to finish the entry, because the next one writes its own separating
    // newline.
    if (!s.__isset.parquet_stats) continue;
    out << std::endl << indent << "Per Column Sizes:";
    for (const auto& column : s.parquet_stats.per_column_size) {
      out << std::endl
          << indent << indent << column.first << ": "
          << PrettyPrinter::Print(column.second, TCounterType::BYTES);
    }
  }
  return out.str();
}

}  // namespace orvex
