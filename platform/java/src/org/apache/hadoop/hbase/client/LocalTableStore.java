// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentSkipListMap;
import java.util.regex.Pattern;
import java.util.stream.Stream;

import org.apache.hadoop.hbase.Cell;
import org.apache.hadoop.hbase.KeyValue;
import org.apache.hadoop.hbase.util.Bytes;

/**
 * The tables of the HBase stand-in on the local file system. A table is the
 * directory root/name ("ns:name" is root/ns/name; the namespace "default"
 * is the root itself); a row is a file in it named by the row key in lower
 * case hex, so the names sort as the keys do (unsigned), which limits a key
 * to 127 bytes. A row file holds its cells sorted by family and qualifier:
 * a count, then per cell family, qualifier and value, each an int length and
 * the bytes. Writes replace the file by rename, under one lock per process.
 * Tests create a table by creating its directory. In the in-memory mode
 * (LocalTableControl) the rows of a table directory live in a sorted map of
 * this process instead, for benchmarks that would otherwise measure the
 * file system.
 */
final class LocalTableStore {
  // The longest row key whose hex name fits a file name.
  static final int MAX_ROW_LENGTH = 127;
  // The table name rules of the HBase client: no path can be formed from one.
  private static final Pattern QUALIFIER = Pattern.compile("[A-Za-z0-9_][A-Za-z0-9_.-]*");
  private static final Pattern NAMESPACE = Pattern.compile("[A-Za-z0-9_]+");
  private static final HexFormat HEX = HexFormat.of();
  private static final Object WRITE_LOCK = new Object();

  private static final Map<Path, ConcurrentSkipListMap<byte[], KeyValue[]>> MEMORY =
      new ConcurrentHashMap<>();

  private LocalTableStore() {}

  static void clearMemory() {
    MEMORY.clear();
  }

  private static ConcurrentSkipListMap<byte[], KeyValue[]> memoryTable(Path dir) {
    return MEMORY.computeIfAbsent(dir, d -> new ConcurrentSkipListMap<>(Bytes::compareTo));
  }

  /** The name as text, or IllegalArgumentException for a name HBase would refuse. */
  static String checkTableName(byte[] tableName) {
    String name;
    try {
      name = StandardCharsets.UTF_8.newDecoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .decode(java.nio.ByteBuffer.wrap(tableName)).toString();
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException("Illegal table name: not UTF-8");
    }
    int colon = name.indexOf(':');
    String ns = colon < 0 ? null : name.substring(0, colon);
    String qualifier = colon < 0 ? name : name.substring(colon + 1);
    if (ns != null && !NAMESPACE.matcher(ns).matches()) {
      throw new IllegalArgumentException("Illegal namespace in table name: " + name);
    }
    if (!QUALIFIER.matcher(qualifier).matches()) {
      throw new IllegalArgumentException("Illegal table name: " + name);
    }
    return name;
  }

  static Path tableDir(String root, String name) {
    int colon = name.indexOf(':');
    if (colon < 0) return Paths.get(root, name);
    String ns = name.substring(0, colon);
    String qualifier = name.substring(colon + 1);
    return ns.equals("default") ? Paths.get(root, qualifier) : Paths.get(root, ns, qualifier);
  }

  static boolean exists(Path dir) {
    return Files.isDirectory(dir);
  }

  static void put(Path dir, Put p) throws IOException {
    byte[] row = p.getRow();
    if (row.length > MAX_ROW_LENGTH) {
      throw new IOException("The local table store keeps row keys of at most " + MAX_ROW_LENGTH
          + " bytes; got " + row.length);
    }
    Path file = dir.resolve(HEX.formatHex(row));
    synchronized (WRITE_LOCK) {
      if (!exists(dir)) throw new IOException("Table directory " + dir + " is gone");
      boolean memory = LocalTableControl.inMemory();
      List<KeyValue> cells = new ArrayList<>();
      if (memory) {
        KeyValue[] old = memoryTable(dir).get(row);
        if (old != null) cells.addAll(Arrays.asList(old));
      } else {
        cells.addAll(read(file, row));
      }
      for (Cell c : p.cells()) {
        KeyValue kv = (KeyValue) c;
        cells.removeIf(old -> Arrays.equals(old.getFamilyArray(), kv.getFamilyArray())
            && Arrays.equals(old.getQualifierArray(), kv.getQualifierArray()));
        cells.add(kv);
      }
      cells.sort(Comparator.comparing(KeyValue::getFamilyArray, Bytes::compareTo)
          .thenComparing(KeyValue::getQualifierArray, Bytes::compareTo));
      if (memory) {
        memoryTable(dir).put(row.clone(), cells.toArray(new KeyValue[0]));
        return;
      }
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      try (DataOutputStream out = new DataOutputStream(bytes)) {
        out.writeInt(cells.size());
        for (KeyValue kv : cells) {
          writeBytes(out, kv.getFamilyArray());
          writeBytes(out, kv.getQualifierArray());
          writeBytes(out, kv.getValueArray());
        }
      }
      Path tmp = Files.createTempFile(dir, ".put-", ".tmp");
      try {
        Files.write(tmp, bytes.toByteArray());
        Files.move(tmp, file, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
      } finally {
        Files.deleteIfExists(tmp);
      }
    }
  }

  /**
   * The rows of the scan's range, as the directory lists them now, with the
   * scan's columns and only those that pass its filter.
   */
  static ResultScanner scan(Path dir, Scan scan) throws IOException {
    final boolean memory = LocalTableControl.inMemory();
    final List<byte[]> rows = new ArrayList<>();
    final List<KeyValue[]> memoryRows = new ArrayList<>();
    if (memory) {
      ConcurrentSkipListMap<byte[], KeyValue[]> table = memoryTable(dir);
      Map<byte[], KeyValue[]> range = scan.getStartRow().length == 0 ? table
          : table.tailMap(scan.getStartRow(), true);
      for (Map.Entry<byte[], KeyValue[]> e : range.entrySet()) {
        if (!inRange(e.getKey(), scan)) break;
        rows.add(e.getKey());
        memoryRows.add(e.getValue());
      }
    } else {
      try (Stream<Path> files = Files.list(dir)) {
        files.forEach(f -> {
          byte[] row = rowOf(f.getFileName().toString());
          if (row != null && inRange(row, scan)) rows.add(row);
        });
      } catch (NoSuchFileException e) {
        throw new IOException("Table directory " + dir + " is gone", e);
      }
      rows.sort(Bytes::compareTo);
    }
    final List<byte[][]> columns = new ArrayList<>(scan.columns());
    final org.apache.hadoop.hbase.filter.Filter filter = scan.getFilter();
    return new ResultScanner() {
      private int next = 0;
      private boolean closed = false;

      @Override
      public Result next() throws IOException {
        LocalTableControl.onNext();
        while (!closed && next < rows.size()) {
          byte[] row = rows.get(next);
          List<KeyValue> cells = memory ? new ArrayList<>(Arrays.asList(memoryRows.get(next)))
              : read(dir.resolve(HEX.formatHex(row)), row);
          ++next;
          if (!columns.isEmpty()) cells.removeIf(kv -> !selected(kv, columns));
          if (filter != null && !filter.rowPasses(cells)) continue;
          // A row deleted since the listing, or without a selected column,
          // is not returned, as HBase returns no empty rows.
          if (cells.isEmpty()) continue;
          if (LocalTableControl.extraCell()) {
            cells.add(new KeyValue(row, Bytes.toBytes("~extra"), Bytes.toBytes("q"),
                Bytes.toBytes("x")));
          }
          KeyValue[] out = cells.toArray(new KeyValue[0]);
          return new Result(LocalTableControl.sharedArrays() ? KeyValue.pack(out) : out);
        }
        return null;
      }

      @Override
      public void close() {
        closed = true;
        LocalTableControl.onClose();
      }
    };
  }

  private static boolean inRange(byte[] row, Scan scan) {
    if (Bytes.compareTo(row, scan.getStartRow()) < 0) return false;
    return scan.getStopRow().length == 0 || Bytes.compareTo(row, scan.getStopRow()) < 0;
  }

  private static boolean selected(KeyValue kv, List<byte[][]> columns) {
    for (byte[][] column : columns) {
      if (!Arrays.equals(column[0], kv.getFamilyArray())) continue;
      if (column[1] == null || Arrays.equals(column[1], kv.getQualifierArray())) return true;
    }
    return false;
  }

  /** The row key a file name stands for; null for any other file. */
  private static byte[] rowOf(String fileName) {
    if (fileName.isEmpty() || fileName.length() % 2 != 0) return null;
    if (!fileName.equals(fileName.toLowerCase(java.util.Locale.ROOT))) return null;
    try {
      return HEX.parseHex(fileName);
    } catch (IllegalArgumentException e) {
      return null;
    }
  }

  private static List<KeyValue> read(Path file, byte[] row) throws IOException {
    byte[] content;
    try {
      content = Files.readAllBytes(file);
    } catch (NoSuchFileException e) {
      return new ArrayList<>();
    }
    List<KeyValue> cells = new ArrayList<>();
    try (DataInputStream in = new DataInputStream(new ByteArrayInputStream(content))) {
      int count = in.readInt();
      if (count < 0) throw new IOException("Corrupt row file " + file + ": " + count + " cells");
      for (int i = 0; i < count; ++i) {
        byte[] family = readBytes(in, content.length, file);
        byte[] qualifier = readBytes(in, content.length, file);
        byte[] value = readBytes(in, content.length, file);
        cells.add(new KeyValue(row, family, qualifier, value));
      }
    } catch (EOFException e) {
      throw new IOException("Corrupt row file " + file + ": truncated", e);
    }
    return cells;
  }

  private static void writeBytes(DataOutputStream out, byte[] b) throws IOException {
    out.writeInt(b.length);
    out.write(b);
  }

  private static byte[] readBytes(DataInputStream in, int limit, Path file) throws IOException {
    int len = in.readInt();
    if (len < 0 || len > limit) throw new IOException("Corrupt row file " + file + ": length " + len);
    byte[] b = new byte[len];
    in.readFully(b);
    return b;
  }
}
