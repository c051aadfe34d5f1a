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
    if (cells.length == 0) return null;
    KeyValue c = cells[0];
    return Arrays.copyOfRange(c.getRowArray(), c.getRowOffset(), c.getRowOffset() + c.getRowLength());
  }

  public boolean isEmpty() {
    return cells.length == 0;
  }

  public int size() {
    return cells.length;
  }

  /** The value of family:qualifier, or null when the row has no such cell. */
  public byte[] getValue(byte[] family, byte[] qualifier) {
    for (KeyValue c : cells) {
      if (Arrays.equals(c.getFamilyArray(), c.getFamilyOffset(),
              c.getFamilyOffset() + c.getFamilyLength(), family, 0, family.length)
          && Arrays.equals(c.getQualifierArray(), c.getQualifierOffset(),
              c.getQualifierOffset() + c.getQualifierLength(), qualifier, 0, qualifier.length)) {
        return Arrays.copyOfRange(c.getValueArray(), c.getValueOffset(),
            c.getValueOffset() + c.getValueLength());
      }
    }
    return null;
  }
}
