// Copyright (c) the Orvex developers.

package com.halvane.orvex.hbase;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.List;

import org.apache.hadoop.hbase.Cell;
import org.apache.hadoop.hbase.client.Put;
import org.apache.hadoop.hbase.client.Result;
import org.apache.hadoop.hbase.client.ResultScanner;

/**
 * The Java ends of the native HBase scan and INSERT: a batch of rows or
 * puts crosses JNI as one byte array instead of one call per cell part,
 * which is what a JNI call costs most for. Only the client's public calls
 * are used (ResultScanner.next, Result.rawCells, the Cell accessors, new Put,
 * Put.add), so any client with the Cell interface serves.
 *
 * Integers are 32 bits in the machine's byte order (the native side reads
 * them in place).
 */
public final class HBaseRowBatches {
  private HBaseRowBatches() {}

  /** A row whose cell parts do not lie inside their arrays. */
  static final int BAD_ROW = -1;

  /**
   * Up to 'maxRows' rows of 'scanner', packed, stopping early once they take
   * 'maxBytes'. Returns {packed, thrown}: packed is
   *   int rows, int end (1 when next() returned null after them), then per
   *   row: int cells (BAD_ROW: a part outside its array), int key length,
   *   the key (of the first cell), and per cell int family length, int
   *   qualifier length, int value length, then the three parts;
   * thrown is what next() raised after at least one row was fetched (the
   * rows before it are returned and the native side raises it again once it
   * has handed them out, as if it had called next() a row at a time). When
   * the first next() throws, this throws.
   */
  public static Object[] nextRows(ResultScanner scanner, int maxRows, int maxBytes)
      throws IOException {
    List<Cell[]> rows = new ArrayList<>(Math.min(Math.max(maxRows, 1), 1024));
    long size = 8;
    boolean end = false;
    Throwable thrown = null;
    while (rows.size() < Math.max(maxRows, 1) && size < maxBytes) {
      Result r;
      try {
        r = scanner.next();
      } catch (IOException | RuntimeException e) {
        if (rows.isEmpty()) throw e;
        thrown = e;
        break;
      }
      if (r == null) {
        end = true;
        break;
      }
      Cell[] cells = r.rawCells();
      if (cells == null) cells = new Cell[0];
      rows.add(cells);
      size += rowSize(cells);
    }
    if (size > Integer.MAX_VALUE - 16) throw new IOException("HBase row batch too large");
    ByteBuffer out = ByteBuffer.allocate((int) size).order(ByteOrder.nativeOrder());
    out.putInt(rows.size()).putInt(end ? 1 : 0);
    for (Cell[] cells : rows) putRow(cells, out);
    return new Object[] {out.array(), thrown};
  }

  private static boolean inside(byte[] array, int offset, int length) {
    int arrayLength = array == null ? 0 : array.length;
    return length >= 0 && offset >= 0 && (long) offset + length <= arrayLength;
  }

  // Whether the key of the first cell and every cell's family, qualifier
  // and value lie inside their arrays (lengths sign-extended, as declared).
  private static boolean partsInside(Cell[] cells) {
    Cell first = cells[0];
    if (!inside(first.getRowArray(), first.getRowOffset(), first.getRowLength())) return false;
    for (Cell c : cells) {
      if (!inside(c.getFamilyArray(), c.getFamilyOffset(), c.getFamilyLength())
          || !inside(c.getQualifierArray(), c.getQualifierOffset(), c.getQualifierLength())
          || !inside(c.getValueArray(), c.getValueOffset(), c.getValueLength())) {
        return false;
      }
    }
    return true;
  }

  // The bytes of a row, or of its marker (no cells, or BAD_ROW).
  private static long rowSize(Cell[] cells) {
    long size = 8;
    if (cells.length == 0 || !partsInside(cells)) return size;
    size += cells[0].getRowLength();
    for (Cell c : cells) {
      size += 12L + c.getFamilyLength() + c.getQualifierLength() + c.getValueLength();
    }
    return size;
  }

  private static void putRow(Cell[] cells, ByteBuffer out) {
    if (cells.length == 0) {
      out.putInt(0).putInt(0);
      return;
    }
    if (!partsInside(cells)) {
      out.putInt(BAD_ROW).putInt(0);
      return;
    }
    Cell first = cells[0];
    out.putInt(cells.length).putInt(first.getRowLength());
    out.put(first.getRowArray(), first.getRowOffset(), first.getRowLength());
    for (Cell c : cells) {
      out.putInt(c.getFamilyLength()).putInt(c.getQualifierLength()).putInt(c.getValueLength());
      out.put(c.getFamilyArray(), c.getFamilyOffset(), c.getFamilyLength());
      out.put(c.getQualifierArray(), c.getQualifierOffset(), c.getQualifierLength());
      out.put(c.getValueArray(), c.getValueOffset(), c.getValueLength());
    }
  }

  /**
   * The puts of one batch, in a list of capacity 'capacity', from 'packed':
   * per put int key length, the key, int cells, and per cell int column
   * (an index into 'families' and 'qualifiers'), int value length, the
   * value. The client's own checks apply (new Put refuses an empty key).
   */
  public static ArrayList<Put> buildPuts(byte[] packed, int capacity, byte[][] families,
      byte[][] qualifiers) {
    ByteBuffer in = ByteBuffer.wrap(packed).order(ByteOrder.nativeOrder());
    ArrayList<Put> puts = new ArrayList<>(Math.max(capacity, 1));
    while (in.remaining() > 0) {
      Put put = new Put(take(in, in.getInt()));
      for (int cells = in.getInt(); cells > 0; --cells) {
        int column = in.getInt();
        put.add(families[column], qualifiers[column], take(in, in.getInt()));
      }
      puts.add(put);
    }
    return puts;
  }

  private static byte[] take(ByteBuffer in, int length) {
    byte[] bytes = new byte[length];
    in.get(bytes);
    return bytes;
  }
}
