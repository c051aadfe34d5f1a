// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

import org.apache.hadoop.hbase.Cell;
import org.apache.hadoop.hbase.HBaseConfiguration;
import org.apache.hadoop.hbase.client.HTable;
import org.apache.hadoop.hbase.client.Put;
import org.apache.hadoop.hbase.client.Result;
import org.apache.hadoop.hbase.client.ResultScanner;
import org.apache.hadoop.hbase.client.Scan;

/**
 * The Java ends of the HBase benchmarks: seeding a table of the stand-in,
 * and the floors the native scan and sink are measured against, a Java
 * loop in the same JVM doing the client calls alone.
 */
public final class HBaseBench {
  private HBaseBench() {}

  private static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  private static HTable open(String table) throws IOException {
    return new HTable(HBaseConfiguration.create(), b(table), null);
  }

  /**
   * 'rows' rows "r<8 digits>" with text values of columns d:c0 .. d:c<cols-1>;
   * column 'skip' (-1: none) is missing from every row.
   */
  public static void seed(String table, int rows, int cols, int skip) throws IOException {
    HTable t = open(table);
    List<Put> batch = new ArrayList<>();
    for (int r = 0; r < rows; ++r) {
      Put p = new Put(b(String.format("r%08d", r)));
      for (int c = 0; c < cols; ++c) {
        if (c == skip) continue;
        p.add(b("d"), b("c" + c), b(Integer.toString(r * 7 + c)));
      }
      batch.add(p);
      if (batch.size() == 10000) {
        t.put(batch);
        batch.clear();
      }
    }
    if (!batch.isEmpty()) t.put(batch);
    t.close();
  }

  /** Scans the columns d:c0 .. and copies every cell's value once; the bytes copied. */
  public static long scanFloor(String table, int cols) throws IOException {
    HTable t = open(table);
    Scan scan = new Scan();
    scan.setMaxVersions(1);
    scan.setCaching(1024);
    for (int c = 0; c < cols; ++c) scan.addColumn(b("d"), b("c" + c));
    byte[] buffer = new byte[1 << 16];
    long total = 0;
    ResultScanner scanner = t.getScanner(scan);
    for (Result r = scanner.next(); r != null; r = scanner.next()) {
      for (Cell cell : r.rawCells()) {
        int len = cell.getValueLength();
        System.arraycopy(cell.getValueArray(), cell.getValueOffset(), buffer, 0, len);
        total += len + buffer[0];
      }
    }
    scanner.close();
    t.close();
    return total;
  }

  /**
   * 'batches' lists of 'rows' Puts of one key and 'cols' cells each, built
   * from byte arrays encoded beforehand, one put(List) per list.
   */
  public static long putFloor(String table, int batches, int rows, int cols) throws IOException {
    HTable t = open(table);
    byte[] family = b("d");
    byte[][] qualifiers = new byte[cols][];
    for (int c = 0; c < cols; ++c) qualifiers[c] = b("c" + c);
    byte[][] keys = new byte[rows][];
    byte[][][] values = new byte[rows][cols][];
    for (int r = 0; r < rows; ++r) {
      keys[r] = b(String.format("k%08d", r));
      for (int c = 0; c < cols; ++c) values[r][c] = b(Integer.toString(r * 7 + c));
    }
    long puts = 0;
    for (int i = 0; i < batches; ++i) {
      List<Put> list = new ArrayList<>(rows);
      for (int r = 0; r < rows; ++r) {
        Put p = new Put(keys[r]);
        for (int c = 0; c < cols; ++c) p.add(family, qualifiers[c], values[r][c]);
        list.add(p);
      }
      t.put(list);
      puts += list.size();
    }
    t.close();
    return puts;
  }
}
