// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.util.Arrays;

import org.apache.hadoop.hbase.Cell;
import org.apache.hadoop.hbase.KeyValue;

/** Stand-in for the HBase client's result: the cells of one row, in column order. */
public class Result {
  private final KeyValue[] cells;

  Result(KeyValue[] cells) {
    this.cells = cells;
  }

  public Cell[] rawCells() {
    return cells.clone();
  }

  public KeyValue[] raw() {
    return cells.clone();
  }

  public byte[] getRow() {
    return cells.length == 0 ? null : cells[0].getRowArray();
  }

  public boolean isEmpty() {
    return cells.length == 0;
  }

  public int size() {
    return cells.length;
  }

  /** The value of family:qualifier, or null when the row has no such cell. */
  public byte[] getValue(byte[] family, byte[] qualifier) {
    for (KeyValue cell : cells) {
      if (Arrays.equals(cell.getFamilyArray(), family)
          && Arrays.equals(cell.getQualifierArray(), qualifier)) {
        return cell.getValueArray();
      }
    }
    return null;
  }
}
