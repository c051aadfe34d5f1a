// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

/** Stand-in for the HBase client's constants: the empty row that bounds no scan. */
public final class HConstants {
  public static final byte[] EMPTY_START_ROW = new byte[0];
  public static final byte[] EMPTY_END_ROW = EMPTY_START_ROW;

  private HConstants() {}
}
