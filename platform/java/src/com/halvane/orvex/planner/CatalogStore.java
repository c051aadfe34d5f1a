// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;

import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TJSONProtocol;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TTable;

/**
 * The catalog daemon's store: a directory of one JSON file per database and
 * per table (the format the planner's catalog directory reads) and a file
 * "version". The directory is the truth: every read reads it, so a file that
 * no longer parses fails the read naming the file instead of vanishing from
 * the answer (an answer without an object deletes it on every daemon).
 *
 * Each change is written to a temporary file, flushed and renamed into
 * place, the version first: a crash leaves every file old or new and never
 * a version below an object's. One process holds the directory at a time
 * (an exclusive lock on ".lock"); leftover temporary files are removed when
 * it is opened.
 */
public final class CatalogStore implements AutoCloseable {
  private static final String TMP_PREFIX = ".tmp-";
  private static final String VERSION = "version";

  /** An object as stored: the object and the file it came from. */
  public static final class Entry {
    public final TCatalogObject object;
    public final Path file;

    Entry(TCatalogObject object, Path file) {
      this.object = object;
      this.file = file;
    }
  }

  /**
   * The directory's content at one moment, by key ("DATABASE:db",
   * "TABLE:db.t", "FUNCTION:db.signature", "DATA_SOURCE:name").
   */
  public static final class State {
    public final long version;
    public final TreeMap<String, Entry> objects;

    State(long version, TreeMap<String, Entry> objects) {
      this.version = version;
      this.objects = objects;
    }

    public List<Entry> tables(String db) {
      List<Entry> out = new ArrayList<>();
      for (Entry e : objects.subMap("TABLE:" + db + ".", "TABLE:" + db + ".\uffff").values()) out.add(e);
      return out;
    }

    public List<Entry> functions(String db) {
      List<Entry> out = new ArrayList<>();
      for (Entry e : objects.subMap("FUNCTION:" + db + ".", "FUNCTION:" + db + ".\uffff").values()) out.add(e);
      return out;
    }
  }

  private final Path dir;
  private final FileChannel lockChannel;
  private final FileLock lock;
  private long tmpCounter;

  public CatalogStore(Path dir) throws PlannerException {
    this.dir = dir.toAbsolutePath().normalize();
    FileChannel channel = null;
    FileLock l = null;
    try {
      Files.createDirectories(this.dir);
      channel = FileChannel.open(this.dir.resolve(".lock"), StandardOpenOption.CREATE, StandardOpenOption.WRITE);
      try {
        l = channel.tryLock();
      } catch (OverlappingFileLockException e) {
        l = null;
      }
      if (l == null) {
        throw new PlannerException("The catalog directory " + this.dir + " is in use by another catalog");
      }
      try (DirectoryStream<Path> ds = Files.newDirectoryStream(this.dir, TMP_PREFIX + "*")) {
        for (Path p : ds) Files.deleteIfExists(p);
      }
    } catch (IOException e) {
      closeQuietly(channel);
      throw new PlannerException("Cannot open the catalog directory " + this.dir + ": " + e.getMessage());
    } catch (PlannerException e) {
      closeQuietly(channel);
      throw e;
    }
    lockChannel = channel;
    lock = l;
    // Fails naming a file that does not read.
    try {
      read();
    } catch (PlannerException e) {
      close();
      throw e;
    }
  }

  private static void closeQuietly(FileChannel c) {
    if (c == null) return;
    try {
      c.close();
    } catch (IOException e) {
      // Nothing more to do.
    }
  }

  public Path path() { return dir; }

  /** Gives the directory up (the daemon never does; tests and the command line do). */
  @Override
  public synchronized void close() {
    try {
      if (lock != null && lock.isValid()) lock.release();
    } catch (IOException e) {
      // The channel's close releases it too.
    }
    closeQuietly(lockChannel);
  }

  public static String key(TCatalogObject o) {
    switch (o.getType()) {
      case DATABASE:
        return "DATABASE:" + o.getDb().getDb_name();
      case TABLE:
      case VIEW:
        return o.getType() + ":" + o.getTable().getDb_name() + "." + o.getTable().getTbl_name();
      case FUNCTION:
      case DATA_SOURCE:
        return UserObjects.key(o);
      default:
        return o.getType() + ":";
    }
  }

  // Longest object file name kept readable: the temporary file a change
  // writes first adds about 40 characters to it, and both must stay within
  // the file system's 255. Two names of 128 characters (the name rule's
  // longest) make a longer table file name.
  private static final int MAX_READABLE_FILE_NAME = 200;

  private static String fileName(TCatalogObject o) {
    if (o.getType() == TCatalogObjectType.DATABASE) return "db-" + o.getDb().getDb_name() + ".json";
    if (o.getType() == TCatalogObjectType.DATA_SOURCE) return "src-" + o.getData_source().getName() + ".json";
    if (o.getType() == TCatalogObjectType.FUNCTION) {
      // A signature holds characters no file name should, and can be long:
      // the file is named by a digest of the key.
      return "fn-" + o.getFn().getName().getDb_name() + "-" + digest(o) + ".json";
    }
    // Readers find objects by their content, so a name only has to be
    // unique: a table's readable name holds a ".", a digest none.
    String readable = "table-" + o.getTable().getDb_name() + "." + o.getTable().getTbl_name() + ".json";
    return readable.length() <= MAX_READABLE_FILE_NAME ? readable : "table-" + digest(o) + ".json";
  }

  private static String digest(TCatalogObject o) {
    try {
      byte[] d = java.security.MessageDigest.getInstance("SHA-256").digest(key(o).getBytes(StandardCharsets.UTF_8));
      StringBuilder hex = new StringBuilder();
      for (byte b : d) hex.append(String.format("%02x", b & 0xff));
      return hex.toString();
    } catch (java.security.NoSuchAlgorithmException e) {
      throw new IllegalStateException(e);
    }
  }

  /** The version file's value, 0 when there is none yet. */
  public synchronized long readVersion() throws PlannerException {
    Path p = dir.resolve(VERSION);
    try {
      if (!Files.exists(p, LinkOption.NOFOLLOW_LINKS)) return 0;
      checkPlain(p);
      return Long.parseLong(new String(Files.readAllBytes(p), StandardCharsets.US_ASCII).trim());
    } catch (IOException | NumberFormatException e) {
      throw new PlannerException("Cannot read the catalog file " + p + ": " + e.getMessage());
    }
  }

  private static void checkPlain(Path p) throws PlannerException {
    if (!Files.isRegularFile(p, LinkOption.NOFOLLOW_LINKS)) {
      throw new PlannerException("Cannot read the catalog file " + p + ": not a regular file (a symbolic link?)");
    }
  }

  /** Every object of the directory; a file that does not read, or holds a bad object, fails naming it. */
  public synchronized State read() throws PlannerException {
    long version = readVersion();
    List<Path> files = new ArrayList<>();
    try (DirectoryStream<Path> ds = Files.newDirectoryStream(dir, "*.json")) {
      for (Path p : ds) if (!p.getFileName().toString().startsWith(".")) files.add(p);
    } catch (IOException e) {
      throw new PlannerException("Cannot read the catalog directory " + dir + ": " + e.getMessage());
    }
    Collections.sort(files);
    TreeMap<String, Entry> objects = new TreeMap<>();
    Map<Path, Parsed> parsed = new HashMap<>();
    for (Path p : files) {
      BasicFileAttributes attrs;
      try {
        attrs = Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      } catch (IOException e) {
        throw new PlannerException("Cannot read the catalog file " + p + ": " + e.getMessage());
      }
      if (!attrs.isRegularFile()) checkPlain(p);
      Parsed known = lastParsed.get(p);
      TCatalogObject o;
      if (known != null && known.sameFile(attrs)) {
        o = known.object;
      } else {
        o = new TCatalogObject();
        try {
          ThriftLimits.read(o, Files.readAllBytes(p), new TJSONProtocol.Factory());
        } catch (IOException | TException | RuntimeException e) {
          throw new PlannerException("Cannot read the catalog file " + p + ": " + e.getMessage());
        }
        TCatalogObjectType t = o.getType();
        String problem = t == TCatalogObjectType.DATABASE || t == TCatalogObjectType.TABLE
            || t == TCatalogObjectType.FUNCTION || t == TCatalogObjectType.DATA_SOURCE
            ? CatalogCache.problem(o, false) : "not a database, table, function or data source";
        if (problem != null) throw new PlannerException("Bad object in the catalog file " + p + ": " + problem);
      }
      parsed.put(p, new Parsed(attrs, o));
      if (objects.containsKey(key(o))) {
        throw new PlannerException("Bad object in the catalog file " + p + ": " + key(o) + " is also in "
            + objects.get(key(o)).file.getFileName());
      }
      objects.put(key(o), new Entry(o, p));
      version = Math.max(version, o.getCatalog_version());
    }
    for (Entry e : objects.values()) {
      String db = e.object.getType() == TCatalogObjectType.TABLE ? e.object.getTable().getDb_name()
          : e.object.getType() == TCatalogObjectType.FUNCTION ? e.object.getFn().getName().getDb_name() : null;
      if (db != null && !objects.containsKey("DATABASE:" + db)) {
        throw new PlannerException("Bad object in the catalog file " + e.file + ": its database does not exist");
      }
    }
    lastParsed = parsed;
    return new State(version, objects);
  }

  /**
   * A file's object as last read, with what identified the file then. Every
   * change this store makes renames a new file into place, and another
   * writer changes the size or the modification time, so a file that still
   * matches holds the same bytes; reading the directory again then costs a
   * listing and a status per file instead of parsing every object (the
   * catalog daemon asks for all of them on each pass). The kernel stamps
   * modification times from a coarse clock, so a file written in place
   * within a few milliseconds of the read could keep its time: a file
   * modified less than two seconds before it was read is parsed again the
   * next time. Objects are never changed in place: changes work on copies.
   */
  private static final class Parsed {
    static final long SETTLED_MILLIS = 2000;
    final Object fileKey;
    final long size;
    final FileTime modified;
    final boolean settled;
    final TCatalogObject object;

    Parsed(BasicFileAttributes attrs, TCatalogObject object) {
      this.fileKey = attrs.fileKey();
      this.size = attrs.size();
      this.modified = attrs.lastModifiedTime();
      this.settled = System.currentTimeMillis() - modified.toMillis() > SETTLED_MILLIS;
      this.object = object;
    }

    boolean sameFile(BasicFileAttributes attrs) {
      return settled && fileKey != null && fileKey.equals(attrs.fileKey()) && size == attrs.size()
          && modified.equals(attrs.lastModifiedTime());
    }
  }

  private Map<Path, Parsed> lastParsed = new HashMap<>();

  private void writeAtomically(String name, byte[] bytes) throws IOException {
    // Hidden and not "*.json": no reader of the directory takes it for an object.
    Path tmp = dir.resolve(TMP_PREFIX + ProcessHandle.current().pid() + "-" + (tmpCounter++) + "-" + name + ".tmp");
    try (FileChannel c = FileChannel.open(tmp, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
      ByteBuffer b = ByteBuffer.wrap(bytes);
      while (b.hasRemaining()) c.write(b);
      c.force(true);
    }
    Files.move(tmp, dir.resolve(name), StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    syncDirectory();
  }

  private void syncDirectory() throws IOException {
    try (FileChannel c = FileChannel.open(dir, StandardOpenOption.READ)) {
      c.force(true);
    } catch (IOException e) {
      // Some file systems cannot open a directory for syncing; the rename stands.
    }
  }

  private void writeVersion(long v) throws IOException {
    writeAtomically(VERSION, (v + "\n").getBytes(StandardCharsets.US_ASCII));
  }

  /** Stores 'o' (new or changed) under a new version, which it returns. */
  public synchronized long put(State current, TCatalogObject o) throws PlannerException {
    long v = current.version + 1;
    o.setCatalog_version(v);
    try {
      byte[] bytes = new TSerializer(new TJSONProtocol.Factory()).serialize(o);
      writeVersion(v);
      Entry old = current.objects.get(key(o));
      writeAtomically(old != null ? old.file.getFileName().toString() : fileName(o), bytes);
    } catch (IOException | TException e) {
      throw new PlannerException("Cannot write the catalog directory " + dir + ": " + e.getMessage());
    }
    return v;
  }

  /** Removes the objects of these keys under one new version, which it returns. */
  public synchronized long remove(State current, List<String> keys) throws PlannerException {
    long v = current.version + 1;
    try {
      writeVersion(v);
      for (String k : keys) {
        Entry e = current.objects.get(k);
        if (e == null) continue;
        // Noted before the file goes: a removal that fails half way may
        // still have taken the object out.
        noteRemoval(k, e.object, v);
        Files.deleteIfExists(e.file);
      }
      syncDirectory();
    } catch (IOException e) {
      throw new PlannerException("Cannot write the catalog directory " + dir + ": " + e.getMessage());
    }
    return v;
  }

  /** How many recent removals are kept for the catalog's publication. */
  public static final int MAX_RECENT_REMOVALS = 4096;

  // Key -> the removed object's name with the removal's version, oldest
  // first. The catalog daemon publishes every object it finds in the
  // directory and learns of a removal from a key that went missing between
  // two of its passes; an object made and removed between two passes was
  // never published, yet the daemon that made it applied it at once and
  // keeps it unless it is told of the removal.
  private final LinkedHashMap<String, TCatalogObject> recentRemovals = new LinkedHashMap<>();

  private void noteRemoval(String key, TCatalogObject o, long version) {
    TCatalogObject removed;
    if (o.getType() == TCatalogObjectType.TABLE || o.getType() == TCatalogObjectType.VIEW) {
      // The name alone: a table's partitions and files are not needed to
      // name its removal.
      removed = new TCatalogObject(o.getType(), version);
      removed.setTable(new TTable(o.getTable().getDb_name(), o.getTable().getTbl_name()));
    } else {
      removed = o.deepCopy();
      removed.setCatalog_version(version);
    }
    recentRemovals.remove(key);
    recentRemovals.put(key, removed);
    Iterator<String> oldest = recentRemovals.keySet().iterator();
    while (recentRemovals.size() > MAX_RECENT_REMOVALS) {
      oldest.next();
      oldest.remove();
    }
  }

  /**
   * The objects removed under a version above 'fromVersion' (each key's
   * latest removal, among the last MAX_RECENT_REMOVALS), naming each with
   * the version of its removal. Objects made again since are among them too.
   */
  public synchronized List<TCatalogObject> removedSince(long fromVersion) {
    List<TCatalogObject> out = new ArrayList<>();
    for (TCatalogObject o : recentRemovals.values()) {
      if (o.getCatalog_version() > fromVersion) out.add(o.deepCopy());
    }
    return out;
  }

  /** The path part of a location the name rules accepted, without scheme and trailing "/". */
  public static String pathOf(String location) {
    String p = location.startsWith("hdfs://") ? location.substring("hdfs://".length()) : location;
    while (p.length() > 1 && p.endsWith("/")) p = p.substring(0, p.length() - 1);
    return p;
  }

  /** Whether one of the two paths is the other or lies below it. */
  public static boolean overlaps(String a, String b) {
    String x = pathOf(a);
    String y = pathOf(b);
    if (x.equals(y)) return true;
    String xs = x.endsWith("/") ? x : x + "/";
    String ys = y.endsWith("/") ? y : y + "/";
    return xs.startsWith(ys) || ys.startsWith(xs);
  }

  /** The name of a table whose location overlaps 'location', other than 'self'; null when none. */
  public static String overlappingTable(State s, String location, String self) {
    for (Entry e : s.objects.values()) {
      if (e.object.getType() != TCatalogObjectType.TABLE) continue;
      TTable t = e.object.getTable();
      String name = t.getDb_name() + "." + t.getTbl_name();
      if (name.equals(self) || !t.isSetHdfs_table()) continue;
      if (overlaps(t.getHdfs_table().getHdfsBaseDir(), location)) return name;
    }
    return null;
  }

  /** Lower-cased names by kind, for listings. */
  public static Map<String, List<String>> names(State s) {
    Map<String, List<String>> out = new HashMap<>();
    for (Entry e : s.objects.values()) {
      TCatalogObject o = e.object;
      if (o.getType() == TCatalogObjectType.DATABASE) {
        out.computeIfAbsent("", k -> new ArrayList<>()).add(o.getDb().getDb_name().toLowerCase(Locale.ROOT));
      } else if (o.getType() == TCatalogObjectType.TABLE) {
        out.computeIfAbsent(o.getTable().getDb_name(), k -> new ArrayList<>()).add(o.getTable().getTbl_name());
      }
    }
    return out;
  }

  public static void checkName(String kind, String name) throws PlannerException {
    if (!CatalogCache.validName(name)) {
      throw new PlannerException("Invalid " + kind + " name: '" + (name == null ? "" : name.replace("\0", "\\0"))
          + "' (letters, digits and '_', at most 128)");
    }
  }

  /** A location of the layer's name space, normalised, as stored (no trailing "/"). */
  public static String checkLocation(String loc) throws PlannerException {
    String shown = loc.replace("\0", "\\0");
    if (loc.isEmpty() || !CatalogCache.validLocation(loc) || !(loc.startsWith("/") || loc.startsWith("hdfs:///"))) {
      throw new PlannerException("Invalid location '" + shown + "': an absolute, normalised path of the HDFS "
          + "name space is needed (no '..', '.', '//', NUL, other scheme or authority)");
    }
    String p = CatalogStore.pathOf(loc);
    if (p.equals("/")) throw new PlannerException("Invalid location '" + shown + "': the root of the name space");
    return p;
  }
}
