// Copyright (c) the Orvex developers.
//
// A large catalog for the benchmarks of its messages: database "warehouse"
// with tables table_0 .. table_<n-1> of four BIGINT columns (id, amount,
// year, month), each HDFS table holding 'partitions' text partitions at
// <base>/year=Y/month=M.

#ifndef ORVEX_BENCHMARKS_BULK_CATALOG_H
#define ORVEX_BENCHMARKS_BULK_CATALOG_H

#include <string>
#include <vector>

#include "generated/CatalogObjects_types.h"

namespace orvex {

// Builds synthetic table metadata in memory, with nothing read from disk. The outer loop fills one
// catalog object per table, and an inner loop adds its partitions, taking each location from the
// path helper. That helper counts months from 2000/1, twelve to a year, so partition 99 lands in
// year=2008/month=4. The output depends only on the two counts, and a count of zero just gives an
// empty list or tables without partitions.
inline std::string BulkPartitionLocation(int table, int partition) {
  return "/warehouse/table_" + std::to_string(table) + "/year=" +
         std::to_string(2000 + partition / 12) + "/month=" + std::to_string(partition % 12 + 1);
}

inline std::vector<TCatalogObject> BulkCatalogTables(int tables, int partitions) {
  std::vector<TCatalogObject> objects;
  objects.reserve(tables);
  for (int t = 0; t < tables; ++t) {
    TCatalogObject object;
    object.type = TCatalogObjectType::TABLE;
    object.catalog_version = t;
    object.__set_table(TTable());
    object.table.db_name = "warehouse";
    object.table.tbl_name = "table_" + std::to_string(t);
    object.table.__set_id(t);
    TColumn column;
    column.columnType.type = TPrimitiveType::BIGINT;
    for (const char* name : {"id", "amount", "year", "month"}) {
      column.columnName = name;
      object.table.columns.push_back(column);
    }
    // push_back leaves the __isset flag alone, unlike the __set_ methods, so it is raised by hand;
    // Thrift skips an optional field whose flag is down.
    object.table.__isset.columns = true;
    object.table.__set_table_type(TTableType::HDFS_TABLE);
    object.table.__set_hdfs_table(THdfsTable());
    // Bound only after __set_hdfs_table, which assigns the whole struct and would wipe earlier
    // writes.
    THdfsTable& hdfs = object.table.hdfs_table;
    hdfs.hdfsBaseDir = "/warehouse/table_" + std::to_string(t);
    hdfs.colNames = {"id", "amount", "year", "month"};
    hdfs.nullPartitionKeyValue = "__NULL__";
    hdfs.nullColumnValue = "\\N";
    for (int p = 0; p < partitions; ++p) {
      // operator[] inserts the entry under key p, the same number later set as its id.
      THdfsPartition& partition = hdfs.partitions[p];
      partition.lineDelim = '\n';
      partition.fieldDelim = ',';
      partition.collectionDelim = ',';
      partition.mapKeyDelim = ':';
      partition.escapeChar = '\\';
      partition.fileFormat = THdfsFileFormat::TEXT;
      partition.blockSize = 128 << 20;
      partition.compression = THdfsCompression::NONE;
      partition.__set_location(BulkPartitionLocation(t, p));
      partition.__set_id(p);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

}  // namespace orvex

#endif
