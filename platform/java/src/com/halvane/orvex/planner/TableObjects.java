// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.List;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TCreateTableParams;
import com.halvane.orvex.thrift.THdfsCompression;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.THdfsTable;
import com.halvane.orvex.thrift.TTable;
import com.halvane.orvex.thrift.TTableType;

/**
 * The table objects the catalog makes for CREATE TABLE, in one place: the
 * catalog stores them, and the planner plans the INSERT of a CREATE TABLE
 * AS SELECT against the same object before the catalog has made it.
 */
public final class TableObjects {
  private TableObjects() {}

  /** Where a table without LOCATION lives. */
  public static final String WAREHOUSE = "/warehouse";

  /** A text or Parquet partition with the system's delimiters, or the given field terminator. */
  public static THdfsPartition defaultPartition(THdfsFileFormat format, String fieldDelim) throws PlannerException {
    byte field = ',';
    if (fieldDelim != null) {
      byte[] b = fieldDelim.getBytes(java.nio.charset.StandardCharsets.UTF_8);
      if (b.length != 1 || b[0] == '\n' || b[0] == 0) {
        throw new PlannerException("Invalid field terminator: one character other than a line end or NUL is needed");
      }
      field = b[0];
    }
    THdfsPartition p = new THdfsPartition();
    p.setLineDelim((byte) '\n');
    p.setFieldDelim(field);
    p.setCollectionDelim(field);
    p.setMapKeyDelim((byte) ':');
    p.setEscapeChar((byte) '\\');
    p.setFileFormat(format);
    p.setPartitionKeyExprs(new ArrayList<>());
    p.setBlockSize(0);
    p.setCompression(THdfsCompression.NONE);
    return p;
  }

  /**
   * The new table db.name of 'p' at 'location' (version 0: the catalog
   * gives it one when it stores it); the names, the location and the file
   * format (text or Parquet) already checked.
   */
  public static TCatalogObject newTable(TCreateTableParams p, String db, String name, String location)
      throws PlannerException {
    THdfsFileFormat format = p.getFile_format() == null ? THdfsFileFormat.TEXT : p.getFile_format();
    TTable t = new TTable(db, name);
    List<TColumn> cols = p.getColumns() == null ? new ArrayList<>() : p.getColumns();
    List<TColumn> keys = p.isSetPartition_columns() ? p.getPartition_columns() : new ArrayList<>();
    t.setColumns(cols);
    if (!keys.isEmpty()) t.setClustering_columns(keys);
    t.setTable_type(TTableType.HDFS_TABLE);
    String delim = p.isSetRow_format() && p.getRow_format().isSetField_terminator()
        ? p.getRow_format().getField_terminator() : null;
    THdfsPartition part = defaultPartition(format, delim);
    List<String> names = new ArrayList<>();
    for (TColumn c : keys) names.add(c.getColumnName());
    for (TColumn c : cols) names.add(c.getColumnName());
    THdfsTable hdfs = new THdfsTable(location, names, "__HIVE_DEFAULT_PARTITION__", "\\N", new java.util.HashMap<>());
    if (keys.isEmpty()) {
      part.setLocation(location);
      part.setId(0);
      hdfs.putToPartitions(0L, part);
    } else {
      // The pattern partitions created later take their format from.
      part.setId(-1);
      hdfs.putToPartitions(-1L, part);
    }
    t.setHdfs_table(hdfs);
    org.apache.hadoop.hive.metastore.api.Table mt = new org.apache.hadoop.hive.metastore.api.Table();
    mt.setDbName(db);
    mt.setTableName(name);
    mt.setOwner(p.getOwner() == null ? "" : p.getOwner());
    mt.setTableType(p.isIs_external() ? "EXTERNAL_TABLE" : "MANAGED_TABLE");
    t.setMetastore_table(mt);
    TCatalogObject o = new TCatalogObject(TCatalogObjectType.TABLE, 0);
    o.setTable(t);
    String problem = CatalogCache.checkObject(o);
    if (problem != null) throw new PlannerException("Invalid table " + db + "." + name + ": " + problem);
    return o;
  }
}
