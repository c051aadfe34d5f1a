// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

/**
 * Stand-in for the HBase client's cell class. A cell built from four arrays
 * has each part in an array of its own at offset 0; pack() lays a row's
 * cells out in one shared array at distinct non-zero offsets, as a real
 * client's cells are, so that a reader that ignores offsets or lengths, or
 * reads one part's array for another, reads wrong bytes.
 */
public class KeyValue implements Cell {
  private final byte[] rowArray;
  private final int rowOffset;
  private final int rowLength;
  private final byte[] familyArray;
  private final int familyOffset;
  private final int familyLength;
  private final byte[] qualifierArray;
  private final int qualifierOffset;
  private final int qualifierLength;
  private final byte[] valueArray;
  private final int valueOffset;
  private final int valueLength;

  public KeyValue(byte[] row, byte[] family, byte[] qualifier, byte[] value) {
    this(row, 0, row.length, family, 0, family.length, qualifier, 0, qualifier.length, value, 0,
        value.length);
  }

  private KeyValue(byte[] rowArray, int rowOffset, int rowLength, byte[] familyArray,
      int familyOffset, int familyLength, byte[] qualifierArray, int qualifierOffset,
      int qualifierLength, byte[] valueArray, int valueOffset, int valueLength) {
    this.rowArray = rowArray;
    this.rowOffset = rowOffset;
    this.rowLength = rowLength;
    this.familyArray = familyArray;
    this.familyOffset = familyOffset;
    this.familyLength = familyLength;
    this.qualifierArray = qualifierArray;
    this.qualifierOffset = qualifierOffset;
    this.qualifierLength = qualifierLength;
    this.valueArray = valueArray;
    this.valueOffset = valueOffset;
    this.valueLength = valueLength;
  }

  /**
   * Copies of 'cells' (each built from its own arrays) whose parts all lie in
   * one new array: a filler byte first, then per cell value, qualifier,
   * family and row in that order, each followed by a filler byte.
   */
  public static KeyValue[] pack(KeyValue[] cells) {
    int size = 1;
    for (KeyValue kv : cells) {
      size += kv.rowLength + kv.familyLength + kv.qualifierLength + kv.valueLength + 4;
    }
    byte[] buffer = new byte[size];
    java.util.Arrays.fill(buffer, (byte) 0x5a);
    int pos = 1;
    KeyValue[] packed = new KeyValue[cells.length];
    for (int i = 0; i < cells.length; ++i) {
      KeyValue kv = cells[i];
      int value = pos;
      pos = copy(kv.valueArray, kv.valueOffset, kv.valueLength, buffer, pos);
      int qualifier = pos;
      pos = copy(kv.qualifierArray, kv.qualifierOffset, kv.qualifierLength, buffer, pos);
      int family = pos;
      pos = copy(kv.familyArray, kv.familyOffset, kv.familyLength, buffer, pos);
      int row = pos;
      pos = copy(kv.rowArray, kv.rowOffset, kv.rowLength, buffer, pos);
      packed[i] = new KeyValue(buffer, row, kv.rowLength, buffer, family, kv.familyLength,
          buffer, qualifier, kv.qualifierLength, buffer, value, kv.valueLength);
    }
    return packed;
  }

  private static int copy(byte[] from, int offset, int length, byte[] to, int pos) {
    System.arraycopy(from, offset, to, pos, length);
    return pos + length + 1;
  }

  /** Whether each part is an array of its own at offset 0 (cells the store builds). */
  public boolean isUnpacked() {
    return rowOffset == 0 && familyOffset == 0 && qualifierOffset == 0 && valueOffset == 0
        && rowArray.length == rowLength && familyArray.length == familyLength
        && qualifierArray.length == qualifierLength && valueArray.length == valueLength;
  }

  @Override public byte[] getRowArray() { return rowArray; }
  @Override public int getRowOffset() { return rowOffset; }
  @Override public short getRowLength() { return (short) rowLength; }
  @Override public byte[] getFamilyArray() { return familyArray; }
  @Override public int getFamilyOffset() { return familyOffset; }
  @Override public byte getFamilyLength() { return (byte) familyLength; }
  @Override public byte[] getQualifierArray() { return qualifierArray; }
  @Override public int getQualifierOffset() { return qualifierOffset; }
  @Override public int getQualifierLength() { return qualifierLength; }
  @Override public byte[] getValueArray() { return valueArray; }
  @Override public int getValueOffset() { return valueOffset; }
  @Override public int getValueLength() { return valueLength; }
}
