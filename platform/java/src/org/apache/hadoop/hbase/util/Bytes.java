// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.util;

import java.nio.charset.StandardCharsets;

/** Stand-in for the HBase client's byte helpers: strings as UTF-8. */
public class Bytes {
  public static byte[] toBytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  public static String toString(byte[] b) {
    return b == null ? null : new String(b, StandardCharsets.UTF_8);
  }

  /** Unsigned lexicographic order, the order of rows in a table. */
  public static int compareTo(byte[] left, byte[] right) {
    return java.util.Arrays.compareUnsigned(left, right);
  }
}
