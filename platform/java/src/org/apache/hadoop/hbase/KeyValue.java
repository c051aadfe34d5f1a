// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

/** Stand-in for the HBase client's cell class: each part in an array of its own. */
public class KeyValue implements Cell {
  private final byte[] row;
  private final byte[] family;
  private final byte[] qualifier;
  private final byte[] value;

  public KeyValue(byte[] row, byte[] family, byte[] qualifier, byte[] value) {
    this.row = row;
    this.family = family;
    this.qualifier = qualifier;
    this.value = value;
  }

  @Override public byte[] getRowArray() { return row; }
  @Override public int getRowOffset() { return 0; }
  @Override public short getRowLength() { return (short) row.length; }
  @Override public byte[] getFamilyArray() { return family; }
  @Override public int getFamilyOffset() { return 0; }
  @Override public byte getFamilyLength() { return (byte) family.length; }
  @Override public byte[] getQualifierArray() { return qualifier; }
  @Override public int getQualifierOffset() { return 0; }
  @Override public int getQualifierLength() { return qualifier.length; }
  @Override public byte[] getValueArray() { return value; }
  @Override public int getValueOffset() { return 0; }
  @Override public int getValueLength() { return value.length; }
}
