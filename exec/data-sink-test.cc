// Copyright (c) the Orvex developers.
//
// The sink factory over every combination of sink type and present parts,
// and the insert statistics: merging and their text.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/data-sink.h"
#include "exec/hbase-table-sink.h"
#include "exec/hdfs-table-sink.h"
#include "runtime/data-stream-sender.h"
#include "runtime/descriptors.h"
#include "util/object-pool.h"

namespace orvex {
namespace {

// A sink that only marks the holder as already filled.
class MarkerSink : public DataSink {
 public:
  // These stubs do no work, because the factory test looks only at the pointer in the holder and
  // calls none of them.
  Status Prepare(RuntimeState*) override { return Status::OK; }
  Status Open(RuntimeState*) override { return Status::OK; }
  Status Send(RuntimeState*, RowBatch*, bool) override { return Status::OK; }
  void Close(RuntimeState*) override {}
  RuntimeProfile* profile() override { return nullptr; }
};

// Types are plain integers in the table so that a case can hold a value with no enumerator. For
// the sink, 0 is the stream type and 1 the table type; for the table, 0 is HDFS and 1 is HBase; 7
// stands for an unnamed value in both.
TEST(DataSinkFactoryTest, SinkOrMessagePerDescription) {
  struct Case {
    std::string name;
    int sink_type;
    bool stream_sink;
    bool table_sink;
    int table_sink_type;
    // Empty: a sink is made (a DataStreamSender for the stream type, an
    // HdfsTableSink or HBaseTableSink for the table types).
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HDFS table sink", 1, false, true, 0, ""},
      {"HDFS table sink beside a stream sink", 1, true, true, 0, ""},
      {"table sink type without its part", 1, true, false, 0, "Missing table sink."},
      {"stream sink type without its part", 0, false, true, 0, "Missing data stream sink."},
      {"stream sink", 0, true, false, 0, ""},
      {"stream sink beside a table sink", 0, true, true, 0, ""},
      {"HBase table sink", 1, false, true, 1, ""},
      {"unnamed table sink type", 1, false, true, 7, "Unknown table sink not implemented."},
      {"unnamed data sink type", 7, true, true, 0, "Unknown data sink type  not implemented."},
  };
  RowDescriptor row_desc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataSink sink;
    // The cast carries 7 through unchanged, as a Thrift message from elsewhere could, so the
    // factory's default branches are reached.
    sink.type = static_cast<TDataSinkType::type>(c.sink_type);
    if (c.stream_sink) sink.__set_stream_sink(TDataStreamSink());
    if (c.table_sink) {
      TTableSink table_sink;
      table_sink.type = static_cast<TTableSinkType::type>(c.table_sink_type);
      table_sink.target_table_id = 3;
      // The HDFS part is set for the HBase and unnamed table types too, which shows that the
      // factory chooses by the type field and not by the part that is present.
      table_sink.__set_hdfs_table_sink(THdfsTableSink());
      sink.__set_table_sink(table_sink);
    }
    ObjectPool pool;
    MarkerSink* marker = new MarkerSink();
    // The holder starts filled, so one set-up checks both outcomes: success replaces and deletes
    // the marker, failure must leave it in place.
    std::unique_ptr<DataSink> holder(marker);
    Status status =
        DataSink::CreateDataSink(&pool, sink, {}, TPlanFragmentExecParams(), row_desc, &holder);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      // The sink type is tested first because table_sink_type has no meaning for a stream sink. A
      // dynamic_cast to the wrong class gives null, so the check proves the class and not just
      // that something was made.
      if (c.sink_type == 0) {
        EXPECT_NE(nullptr, dynamic_cast<DataStreamSender*>(holder.get()));
      } else if (c.table_sink_type == 1) {
        EXPECT_NE(nullptr, dynamic_cast<HBaseTableSink*>(holder.get()));
      } else {
        EXPECT_NE(nullptr, dynamic_cast<HdfsTableSink*>(holder.get()));
      }
    } else {
      EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      EXPECT_EQ(c.error, status.GetErrorMsg());
      // Comparing with the marker is valid here because the holder still owns it; after a success
      // the marker pointer would dangle.
      EXPECT_EQ(marker, holder.get()) << "the holder must stay untouched";
    }
  }
}

// With 'columns' null, the Parquet part stays unset, which differs from a set part with an empty
// map: merging and printing both branch on that flag.
TInsertStats Stats(int64_t bytes, const std::map<std::string, int64_t>* columns = nullptr) {
  TInsertStats stats;
  stats.bytes_written = bytes;
  if (columns != nullptr) {
    TParquetInsertStats parquet;
    parquet.per_column_size = *columns;
    // The setter also raises __isset.parquet_stats; assigning the field alone would leave the
    // record looking as if it had no Parquet statistics.
    stats.__set_parquet_stats(parquet);
  }
  return stats;
}

// The four cases are the combinations of set and unset Parquet statistics on the two sides. The
// bytes must add up to 12 in each, whatever the Parquet part does.
TEST(InsertStatsTest, Merge) {
  const std::map<std::string, int64_t> ab = {{"a", 1}, {"b", 2}};
  const std::map<std::string, int64_t> bc = {{"b", 10}, {"c", 20}};
  struct Case {
    std::string name;
    TInsertStats src;
    TInsertStats dst;
    TInsertStats expected;
  };
  // Column b is in both maps and sums to 2 + 10 = 12, while a and c are each in one map and keep
  // their values.
  const std::map<std::string, int64_t> merged = {{"a", 1}, {"b", 12}, {"c", 20}};
  const std::vector<Case> cases = {
      {"without Parquet statistics into a record with them", Stats(5), Stats(7, &ab),
       Stats(12, &ab)},
      {"with Parquet statistics into a record without them", Stats(5, &bc), Stats(7),
       Stats(12, &bc)},
      {"two maps", Stats(5, &bc), Stats(7, &ab), Stats(12, &merged)},
      {"neither", Stats(5), Stats(7), Stats(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge changes its target in place, so it works on a copy of the constant case.
    TInsertStats dst = c.dst;
    DataSink::MergeInsertStats(c.src, &dst);
    EXPECT_EQ(c.expected.bytes_written, dst.bytes_written);
    // The flag is compared separately, since an unset part and a set but empty one have equal
    // maps.
    ASSERT_EQ(c.expected.__isset.parquet_stats, dst.__isset.parquet_stats);
    EXPECT_EQ(c.expected.parquet_stats.per_column_size, dst.parquet_stats.per_column_size);
  }
}

TEST(InsertStatsTest, Text) {
  auto entry = [](int64_t bytes, const std::map<std::string, int64_t>* columns = nullptr) {
    TInsertPartitionStatus status;
    status.__set_stats(Stats(bytes, columns));
    return status;
  };
  // The names are given out of order to show that the map sorts them. 1536 is 1.5 * 1024 and
  // prints as 1.50 KB, 2 << 20 prints as 2.00 MB, and zero prints without a unit.
  const std::map<std::string, int64_t> columns = {{"zeta", 1536}, {"alpha", 0}, {"mid", 2 << 20}};
  TInsertPartitionStatus unset_stats;
  struct Case {
    std::string name;
    PartitionStatusMap map;
    std::string prefix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty map", {}, "\n", "\n"},
      {"one default entry", {{"", entry(10)}}, "\n",
       "\nPartition: Default\n  BytesWritten: 10.00 B"},
      {"kilobytes, no prefix", {{"p=1/", entry(1536)}}, "",
       "Partition: p=1/\n  BytesWritten: 1.50 KB"},
      {"Parquet columns in name order",
       {{"p=1/", entry(0, &columns)}},
       "",
       "Partition: p=1/\n  BytesWritten: 0\n  Per Column Sizes:\n    alpha: 0\n"
       "    mid: 2.00 MB\n    zeta: 1.50 KB"},
      {"entries in name order, unset statistics read as zero",
       {{"p=2/", unset_stats}, {"", entry(3)}},
       "\n",
       "\nPartition: Default\n  BytesWritten: 3.00 B\nPartition: p=2/\n  BytesWritten: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, DataSink::OutputInsertStats(c.map, c.prefix));
  }
}

}  // namespace
}  // namespace orvex
