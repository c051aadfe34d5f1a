// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.filter;

import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;

import org.apache.hadoop.hbase.Cell;

/**
 * Stand-in for the HBase client's filter on one column's value: a row
 * passes when its cell of family:qualifier, compared with the constant in
 * unsigned byte order, satisfies the operator (LESS keeps values below the
 * constant). A row without the cell passes, as the client's default does.
 */
public class SingleColumnValueFilter extends CompareFilter {
  private final byte[] family;
  private final byte[] qualifier;
  private final byte[] constant;

  public SingleColumnValueFilter(byte[] family, byte[] qualifier, CompareOp op, byte[] value) {
    super(op);
    if (family == null || qualifier == null || value == null) {
      throw new IllegalArgumentException("family, qualifier and value must not be null");
    }
    this.family = family.clone();
    this.qualifier = qualifier.clone();
    this.constant = value.clone();
  }

  public byte[] getFamily() { return family; }
  public byte[] getQualifier() { return qualifier; }
  public byte[] getValue() { return constant; }

  @Override
  public boolean rowPasses(List<? extends Cell> cells) {
    for (Cell c : cells) {
      if (!part(c.getFamilyArray(), c.getFamilyOffset(), c.getFamilyLength(), family)) continue;
      if (!part(c.getQualifierArray(), c.getQualifierOffset(), c.getQualifierLength(), qualifier)) {
        continue;
      }
      int off = c.getValueOffset();
      int cmp = Arrays.compareUnsigned(c.getValueArray(), off, off + c.getValueLength(),
          constant, 0, constant.length);
      return satisfies(cmp);
    }
    return true;
  }

  private static boolean part(byte[] array, int offset, int length, byte[] wanted) {
    return Arrays.equals(array, offset, offset + length, wanted, 0, wanted.length);
  }

  @Override
  public String describe() {
    HexFormat hex = HexFormat.of();
    return new String(family, java.nio.charset.StandardCharsets.UTF_8) + ":"
        + new String(qualifier, java.nio.charset.StandardCharsets.UTF_8) + " " + op.name() + " "
        + hex.formatHex(constant);
  }
}
