// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

/**
 * Stand-in for the HBase client's cell: row, family, qualifier and value,
 * each a range of a byte array.
 */
public interface Cell {
  byte[] getRowArray();
  int getRowOffset();
  short getRowLength();
  byte[] getFamilyArray();
  int getFamilyOffset();
  byte getFamilyLength();
  byte[] getQualifierArray();
  int getQualifierOffset();
  int getQualifierLength();
  byte[] getValueArray();
  int getValueOffset();
  int getValueLength();
}
