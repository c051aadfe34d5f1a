// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.util.ArrayList;
import java.util.List;

import org.apache.hadoop.hbase.filter.Filter;

/**
 * Stand-in for the HBase client's scan: a row range (start inclusive, stop
 * exclusive, empty for no bound) and the columns to return (all when none is
 * named), and a filter the local store applies to every row. Caching, block
 * caching and versions are kept but change nothing in the local store, which
 * keeps one version.
 */
public class Scan {
  private byte[] startRow = new byte[0];
  private byte[] stopRow = new byte[0];
  // Pairs of family and qualifier; a null qualifier stands for the family.
  private final List<byte[][]> columns = new ArrayList<>();
  private int caching = -1;
  private boolean cacheBlocks = true;
  private int maxVersions = 1;
  private Filter filter = null;

  public Scan() {}

  public Scan(byte[] startRow, byte[] stopRow) {
    setStartRow(startRow);
    setStopRow(stopRow);
  }

  public Scan setStartRow(byte[] startRow) {
    this.startRow = startRow == null ? new byte[0] : startRow.clone();
    return this;
  }

  public Scan setStopRow(byte[] stopRow) {
    this.stopRow = stopRow == null ? new byte[0] : stopRow.clone();
    return this;
  }

  public Scan addColumn(byte[] family, byte[] qualifier) {
    columns.add(new byte[][] {family.clone(), qualifier == null ? new byte[0] : qualifier.clone()});
    return this;
  }

  public Scan addFamily(byte[] family) {
    columns.add(new byte[][] {family.clone(), null});
    return this;
  }

  public void setCaching(int caching) {
    this.caching = caching;
  }

  public void setCacheBlocks(boolean cacheBlocks) {
    this.cacheBlocks = cacheBlocks;
  }

  public Scan setMaxVersions(int maxVersions) {
    this.maxVersions = maxVersions;
    return this;
  }

  public Scan setFilter(Filter filter) {
    this.filter = filter;
    return this;
  }

  public Filter getFilter() { return filter; }

  /** A copy whose later changes do not reach this one (the filter is shared). */
  Scan copy() {
    Scan c = new Scan(startRow, stopRow);
    for (byte[][] col : columns) c.columns.add(col);
    c.caching = caching;
    c.cacheBlocks = cacheBlocks;
    c.maxVersions = maxVersions;
    c.filter = filter;
    return c;
  }

  public byte[] getStartRow() { return startRow; }
  public byte[] getStopRow() { return stopRow; }
  public int getCaching() { return caching; }
  public boolean getCacheBlocks() { return cacheBlocks; }
  public int getMaxVersions() { return maxVersions; }

  List<byte[][]> columns() {
    return columns;
  }
}
