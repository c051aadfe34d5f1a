// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.util.ArrayList;
import java.util.List;

import org.apache.hadoop.hbase.Cell;
import org.apache.hadoop.hbase.KeyValue;

/** Stand-in for the HBase client's put: cells for one row. */
public class Put {
  private final byte[] row;
  private final List<Cell> cells = new ArrayList<>();

  public Put(byte[] row) {
    if (row == null || row.length == 0) throw new IllegalArgumentException("Row length is 0");
    if (row.length > Short.MAX_VALUE) {
      throw new IllegalArgumentException("Row length " + row.length + " is > " + Short.MAX_VALUE);
    }
    this.row = row.clone();
  }

  /** Adds the cell family:qualifier = value; a later add of the same column wins. */
  public Put add(byte[] family, byte[] qualifier, byte[] value) {
    if (family == null || family.length == 0) {
      throw new IllegalArgumentException("Family cannot be null or empty");
    }
    cells.add(new KeyValue(row, family.clone(), qualifier == null ? new byte[0] : qualifier.clone(),
        value == null ? new byte[0] : value.clone()));
    return this;
  }

  public byte[] getRow() {
    return row;
  }

  List<Cell> cells() {
    return cells;
  }
}
