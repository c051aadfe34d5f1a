// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.apache.hadoop.hbase.filter.Filter;

/**
 * Test hooks of the HBase stand-in, reached by the native tests through
 * JNI: faults of scanners and puts on demand, counts of the client calls,
 * what the last scan asked for, and modes that change how the local table
 * store keeps and hands out rows. Process-wide; reset() restores the
 * defaults and zeroes the counts.
 */
public final class LocalTableControl {
  private static final Object LOCK = new Object();
  // Call number of ResultScanner.next() (counted from 1 since reset) to the
  // fault it raises: "timeout" or any other text for an IOException.
  private static final Map<Long, String> nextFaults = new HashMap<>();
  private static String closeFault = null;
  private static String putFault = null;
  private static long getScannerCalls = 0;
  private static long nextCalls = 0;
  private static long closeCalls = 0;
  private static long putCalls = 0;
  private static long putsReceived = 0;
  private static long cellsReceived = 0;
  private static Scan lastScan = null;
  private static volatile boolean sharedArrays = false;
  private static volatile boolean inMemory = false;
  private static volatile boolean discardPuts = false;
  private static volatile boolean extraCell = false;

  private LocalTableControl() {}

  public static void reset() {
    synchronized (LOCK) {
      nextFaults.clear();
      closeFault = null;
      putFault = null;
      getScannerCalls = nextCalls = closeCalls = putCalls = putsReceived = cellsReceived = 0;
      lastScan = null;
      sharedArrays = false;
      inMemory = false;
      discardPuts = false;
      extraCell = false;
    }
    LocalTableStore.clearMemory();
  }

  /** The 'call'-th next() from now on (1 is the next one) throws. */
  public static void failNext(long call, boolean timeout) {
    synchronized (LOCK) {
      nextFaults.put(nextCalls + call, timeout ? "timeout" : "io");
    }
  }

  /** The next ResultScanner.close() throws a time-out or another exception. */
  public static void failClose(boolean timeout) {
    synchronized (LOCK) {
      closeFault = timeout ? "timeout" : "io";
    }
  }

  /** The next HTable.put(List) throws an IOException with 'message'. */
  public static void failNextPut(String message) {
    synchronized (LOCK) {
      putFault = message;
    }
  }

  /** A row's cells in one shared array at non-zero offsets (KeyValue.pack). */
  public static void setSharedArrays(boolean on) { sharedArrays = on; }
  /** Rows kept in memory per table directory instead of one file per row. */
  public static void setInMemory(boolean on) { inMemory = on; }
  /**
   * Every row a scanner returns carries one more cell, of a column no scan
   * asked for (a client that ignores the scan's columns).
   */
  public static void setExtraCell(boolean on) { extraCell = on; }
  /** put(List) counts its puts and cells and stores nothing. */
  public static void setDiscardPuts(boolean on) { discardPuts = on; }

  public static long getScannerCalls() { synchronized (LOCK) { return getScannerCalls; } }
  public static long nextCalls() { synchronized (LOCK) { return nextCalls; } }
  public static long closeCalls() { synchronized (LOCK) { return closeCalls; } }
  public static long putCalls() { synchronized (LOCK) { return putCalls; } }
  public static long putsReceived() { synchronized (LOCK) { return putsReceived; } }
  public static long cellsReceived() { synchronized (LOCK) { return cellsReceived; } }

  /** Caching of the last scan given to getScanner; -2 when there was none. */
  public static int lastScanCaching() {
    synchronized (LOCK) { return lastScan == null ? -2 : lastScan.getCaching(); }
  }
  public static boolean lastScanCacheBlocks() {
    synchronized (LOCK) { return lastScan != null && lastScan.getCacheBlocks(); }
  }
  public static int lastScanMaxVersions() {
    synchronized (LOCK) { return lastScan == null ? -1 : lastScan.getMaxVersions(); }
  }
  /** "family:qualifier" of each added column in order, joined by ','. */
  public static String lastScanColumns() {
    synchronized (LOCK) {
      if (lastScan == null) return "";
      StringBuilder out = new StringBuilder();
      for (byte[][] c : lastScan.columns()) {
        if (out.length() > 0) out.append(',');
        out.append(new String(c[0], StandardCharsets.UTF_8)).append(':');
        if (c[1] != null) out.append(new String(c[1], StandardCharsets.UTF_8));
      }
      return out.toString();
    }
  }
  /** The filter of the last scan as Filter.describe() reads it; "" when none. */
  public static String lastScanFilter() {
    synchronized (LOCK) {
      Filter f = lastScan == null ? null : lastScan.getFilter();
      return f == null ? "" : f.describe();
    }
  }

  static boolean sharedArrays() { return sharedArrays; }
  static boolean inMemory() { return inMemory; }
  static boolean extraCell() { return extraCell; }

  static void onGetScanner(Scan scan) {
    synchronized (LOCK) {
      ++getScannerCalls;
      lastScan = scan.copy();
    }
  }

  static void onNext() throws IOException {
    String fault;
    long call;
    synchronized (LOCK) {
      call = ++nextCalls;
      fault = nextFaults.remove(call);
    }
    if (fault == null) return;
    if (fault.equals("timeout")) {
      throw new ScannerTimeoutException("Scanner lease expired before next() call " + call);
    }
    throw new IOException("Region server went away during next() call " + call);
  }

  static void onClose() {
    String fault;
    synchronized (LOCK) {
      ++closeCalls;
      fault = closeFault;
      closeFault = null;
    }
    if (fault == null) return;
    if (fault.equals("timeout")) {
      LocalTableControl.<RuntimeException>sneakyThrow(
          new ScannerTimeoutException("Scanner lease expired before close()"));
    }
    throw new IllegalStateException("Scanner close failed");
  }

  /** True when the puts are to be dropped after counting. */
  static boolean onPut(List<Put> puts) throws IOException {
    String fault;
    synchronized (LOCK) {
      ++putCalls;
      fault = putFault;
      putFault = null;
      if (fault == null && discardPuts) {
        putsReceived += puts.size();
        for (Put p : puts) cellsReceived += p.cells().size();
      }
    }
    if (fault != null) throw new IOException(fault);
    synchronized (LOCK) {
      if (!discardPuts) {
        putsReceived += puts.size();
        for (Put p : puts) cellsReceived += p.cells().size();
      }
    }
    return discardPuts;
  }

  // The client's close() declares no checked exception, yet a real one can
  // still raise its time-out there.
  @SuppressWarnings("unchecked")
  private static <E extends Throwable> void sneakyThrow(Throwable e) throws E {
    throw (E) e;
  }
}
