// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Pattern;

import org.apache.thrift.TException;
import org.apache.thrift.protocol.TJSONProtocol;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TDatabase;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.TTable;
import com.halvane.orvex.thrift.TUniqueId;

/**
 * The planner's catalog: an immutable snapshot replaced whole by each
 * update, so readers never lock and never see half an update. Objects come
 * from the statestore topic, which anyone who reaches it can write, so each
 * is checked before it is applied; a bad one is logged and skipped, the
 * cache keeping its previous copy of that name.
 */
public final class CatalogCache {
  /** Database and table names: they also become directory names. */
  private static final Pattern NAME = Pattern.compile("[a-z0-9_]{1,128}");
  /** The most columns a table may have. */
  public static final int MAX_COLUMNS = Integer.getInteger("orvex.planner.max_columns", 4096);

  private volatile CatalogSnapshot snapshot = CatalogSnapshot.EMPTY;

  /**
   * Names removed by a delta that carried the removal's version (a DDL
   * result the daemon applied directly), with that version: a copy of the
   * object at that version or older, still on its way through the topic,
   * must not bring it back. Kept when later topic deltas arrive: this
   * daemon's own DDL and INSERT results are applied as they come back and
   * may come after a delta that covers the removal (an INSERT made here
   * before a DROP made on another daemon). Dropped when the object comes
   * back newer, by a full update, and past MAX_REMOVED_VERSIONS. Only
   * touched inside apply.
   */
  private final Map<String, Long> removedVersions = new java.util.HashMap<>();
  /** The most removals remembered; beyond it the oldest go first. */
  private static final int MAX_REMOVED_VERSIONS = 4096;

  public CatalogSnapshot snapshot() { return snapshot; }

  /** Whether a database or table name keeps to the name rule. */
  public static boolean validName(String name) {
    return name != null && NAME.matcher(name.toLowerCase(Locale.ROOT)).matches()
        && name.getBytes(java.nio.charset.StandardCharsets.UTF_8).length <= 128;
  }

  /**
   * Whether a location is a normalised absolute path of the HDFS layer's
   * name space: no other scheme or authority, no "." or ".." segment, no
   * NUL, no empty segment.
   */
  public static boolean validLocation(String loc) {
    if (loc == null || loc.isEmpty()) return true;
    // One pass without allocating: a full update checks a location for
    // every partition of every table.
    final boolean hdfs = loc.startsWith("hdfs://");
    final int root = hdfs ? "hdfs://".length() : 0;
    final int n = loc.length();
    // Only the layer's own name space, without an authority.
    if (root >= n || loc.charAt(root) != '/') return false;
    int segment = root + 1;
    for (int i = root + 1; i < n; ++i) {
      char c = loc.charAt(i);
      if (c == '\0') return false;
      // Another scheme (or a drive, a port) outside the hdfs:// form.
      if (c == ':' && !hdfs) return false;
      if (c == '/') {
        // An empty segment ("//"), "." or "..".
        if (!plainSegment(loc, segment, i)) return false;
        segment = i + 1;
      }
    }
    // A trailing "/" leaves an empty last segment, which is allowed.
    return segment == n || plainSegment(loc, segment, n);
  }

  private static boolean plainSegment(String s, int from, int to) {
    int len = to - from;
    if (len == 0) return false;
    if (len == 1) return s.charAt(from) != '.';
    if (len == 2) return !(s.charAt(from) == '.' && s.charAt(from + 1) == '.');
    return true;
  }

  /** Why a new or changed object would not be accepted; null when it would. */
  public static String checkObject(TCatalogObject o) {
    return problem(o, false);
  }

  /** Why an object cannot be applied; null when it can. */
  static String problem(TCatalogObject o, boolean removal) {
    if (o == null || o.getType() == null) return "no or unknown object type";
    switch (o.getType()) {
      case CATALOG:
        return o.isSetCatalog() && o.getCatalog().isSetCatalog_service_id() ? null : "CATALOG without its member";
      case DATABASE: {
        if (!o.isSetDb()) return "DATABASE without its member";
        TDatabase d = o.getDb();
        if (!validName(d.getDb_name())) return "database name breaks the name rule: " + shortText(d.getDb_name());
        if (!removal && d.isSetLocation() && !validLocation(d.getLocation())) {
          return "database location outside the name space: " + shortText(d.getLocation());
        }
        return null;
      }
      case TABLE:
      case VIEW: {
        if (!o.isSetTable()) return o.getType() + " without its member";
        TTable t = o.getTable();
        if (!validName(t.getDb_name()) || !validName(t.getTbl_name())) {
          return "table name breaks the name rule: " + shortText(t.getDb_name() + "." + t.getTbl_name());
        }
        if (removal) return null;
        if (o.getType() == TCatalogObjectType.VIEW) return "views are not supported";
        int n = (t.isSetColumns() ? t.getColumnsSize() : 0)
            + (t.isSetClustering_columns() ? t.getClustering_columnsSize() : 0);
        if (n > MAX_COLUMNS) return "table has " + n + " columns, more than " + MAX_COLUMNS;
        java.util.Set<String> names = new java.util.HashSet<>();
        List<TColumn> all = new ArrayList<>();
        if (t.isSetClustering_columns()) all.addAll(t.getClustering_columns());
        if (t.isSetColumns()) all.addAll(t.getColumns());
        for (TColumn c : all) {
          if (c.getColumnName() == null || c.getColumnName().isEmpty()
              || c.getColumnName().indexOf('\0') >= 0 || c.getColumnName().length() > 128) {
            return "bad column name";
          }
          if (!names.add(c.getColumnName().toLowerCase(Locale.ROOT))) {
            return "column " + shortText(c.getColumnName()) + " appears twice";
          }
          if (SqlType.fromThrift(c.getColumnType()) == null) {
            return "column " + shortText(c.getColumnName()) + " has a type the system does not know";
          }
        }
        if (t.isSetHdfs_table()) {
          if (!validLocation(t.getHdfs_table().getHdfsBaseDir())) {
            return "table location outside the name space: " + shortText(t.getHdfs_table().getHdfsBaseDir());
          }
          if (t.getHdfs_table().isSetPartitions()) {
            for (THdfsPartition p : t.getHdfs_table().getPartitions().values()) {
              if (p.isSetLocation() && !validLocation(p.getLocation())) {
                return "partition location outside the name space: " + shortText(p.getLocation());
              }
            }
          }
        }
        return null;
      }
      case FUNCTION:
      case DATA_SOURCE:
        return UserObjects.problem(o, removal);
      case ROLE:
      case PRIVILEGE:
      case HDFS_CACHE_POOL:
        // Kept by other parts of the system; the planner has no use for them yet.
        return null;
      default:
        return "unknown object type " + o.getType();
    }
  }

  private static String shortText(String s) {
    if (s == null) return "(none)";
    String t = s.replace("\0", "\\0");
    return t.length() > 80 ? t.substring(0, 80) + "..." : t;
  }

  /** An object of an update that the cache did not take, and why. */
  public static final class Refusal {
    /** Whether it is one of the update's removals (else one of its updated objects). */
    public final boolean removal;
    /** Its position in the update's list. */
    public int index;
    /** The text logged for it. */
    public final String text;
    /** True when the object alone decides it; false when other objects do. */
    public final boolean lasting;

    Refusal(boolean removal, int index, String text, boolean lasting) {
      this.removal = removal;
      this.index = index;
      this.text = text;
      this.lasting = lasting;
    }
  }

  /** The objects of an update that were not applied, and whose objects the cache holds. */
  public static final class UpdateOutcome {
    public final List<Refusal> refusals = new ArrayList<>();
    public TUniqueId catalogServiceId;

    void refuse(boolean removal, int index, String text, boolean lasting) {
      refusals.add(new Refusal(removal, index, text, lasting));
    }
  }

  /** The name an object takes in the cache (tables and views share one name space). */
  private static String nameKey(TCatalogObject o) {
    if (o.getType() == TCatalogObjectType.DATABASE) {
      return "DATABASE:" + o.getDb().getDb_name().toLowerCase(Locale.ROOT);
    }
    return "TABLE:" + o.getTable().getDb_name().toLowerCase(Locale.ROOT) + "."
        + o.getTable().getTbl_name().toLowerCase(Locale.ROOT);
  }

  /** The version of the cached copy of a database or table; -1 when there is none. */
  private static long cachedVersion(Map<String, TCatalogObject> dbs,
      Map<String, Map<String, CatalogSnapshot.Table>> tables, TCatalogObject o) {
    if (o.getType() == TCatalogObjectType.DATABASE) {
      TCatalogObject d = dbs.get(o.getDb().getDb_name().toLowerCase(Locale.ROOT));
      return d == null ? -1 : d.getCatalog_version();
    }
    Map<String, CatalogSnapshot.Table> m = tables.get(o.getTable().getDb_name().toLowerCase(Locale.ROOT));
    CatalogSnapshot.Table t = m == null ? null : m.get(o.getTable().getTbl_name().toLowerCase(Locale.ROOT));
    return t == null ? -1 : t.object.getCatalog_version();
  }

  private static boolean isUserObject(TCatalogObject o) {
    return o.getType() == TCatalogObjectType.FUNCTION || o.getType() == TCatalogObjectType.DATA_SOURCE;
  }

  private static boolean isDbOrTable(TCatalogObject o) {
    return o.getType() == TCatalogObjectType.DATABASE || o.getType() == TCatalogObjectType.TABLE
        || o.getType() == TCatalogObjectType.VIEW;
  }

  private static String key(TCatalogObject o) {
    return o.getType() + ":" + (o.isSetDb() ? o.getDb().getDb_name() : o.isSetTable()
        ? o.getTable().getDb_name() + "." + o.getTable().getTbl_name() : "");
  }

  /**
   * Applies a full set (isDelta false: the new snapshot holds only these
   * objects) or a delta. Only one update runs at a time; readers go on with
   * the snapshot they hold.
   */
  public UpdateOutcome apply(boolean isDelta, TUniqueId serviceId, List<TCatalogObject> updated,
      List<TCatalogObject> removed) {
    return apply(isDelta, serviceId, updated, null, removed);
  }

  /**
   * As above, with what problem() found for each updated object (null: not
   * yet looked at) when the reader checked it.
   */
  private synchronized UpdateOutcome apply(boolean isDelta, TUniqueId serviceId, List<TCatalogObject> updated,
      List<String> updatedProblems, List<TCatalogObject> removed) {
    UpdateOutcome out = new UpdateOutcome();
    CatalogSnapshot old = snapshot;
    Map<String, Map<String, CatalogSnapshot.Table>> tables = new TreeMap<>();
    Map<String, TCatalogObject> dbs = new TreeMap<>();
    Map<String, TCatalogObject> users = new TreeMap<>();
    if (isDelta) {
      for (CatalogSnapshot.Database d : old.databases.values()) {
        dbs.put(d.name, d.object);
        tables.put(d.name, new TreeMap<>(d.tables));
      }
      users.putAll(old.userObjects);
    }
    long version = isDelta ? old.version : 0;
    TUniqueId id = serviceId != null ? serviceId : old.catalogServiceId;
    if (!isDelta) removedVersions.clear();
    // A daemon applies a DDL's or an INSERT's result at once and the topic
    // brings the same change a heartbeat later, maybe after a delta that
    // still holds an older copy: within deltas a copy never replaces or
    // removes a newer one. (A full update replaces everything.)
    if (removed != null) {
      for (int i = 0; i < removed.size(); ++i) {
        TCatalogObject o = removed.get(i);
        String p = problem(o, true);
        if (p != null) {
          out.refuse(true, i, "removal not applied (" + p + ")", true);
          continue;
        }
        if (isDelta && isDbOrTable(o) && o.getCatalog_version() > 0) {
          if (cachedVersion(dbs, tables, o) > o.getCatalog_version()) continue;
          removedVersions.merge(nameKey(o), o.getCatalog_version(), Math::max);
        }
        if (isUserObject(o)) {
          // As for tables: within deltas an older removal keeps a newer copy.
          TCatalogObject cached = users.get(UserObjects.key(o));
          if (cached != null && (!isDelta || o.getCatalog_version() <= 0
              || cached.getCatalog_version() <= o.getCatalog_version())) {
            users.remove(UserObjects.key(o));
          }
          continue;
        }
        if (o.getType() == TCatalogObjectType.DATABASE) {
          String n = o.getDb().getDb_name().toLowerCase(Locale.ROOT);
          dbs.remove(n);
          tables.remove(n);
          // A database's functions go with it.
          users.keySet().removeIf(k -> k.startsWith("FUNCTION:" + n + "."));
        } else if (o.getType() == TCatalogObjectType.TABLE || o.getType() == TCatalogObjectType.VIEW) {
          Map<String, CatalogSnapshot.Table> m = tables.get(o.getTable().getDb_name().toLowerCase(Locale.ROOT));
          if (m != null) m.remove(o.getTable().getTbl_name().toLowerCase(Locale.ROOT));
        }
      }
    }
    List<TCatalogObject> tableObjects = new ArrayList<>();
    List<Integer> tableIndex = new ArrayList<>();
    if (updated != null) {
      for (int i = 0; i < updated.size(); ++i) {
        TCatalogObject o = updated.get(i);
        String p = updatedProblems != null ? updatedProblems.get(i) : problem(o, false);
        if (p != null) {
          out.refuse(false, i, "object not applied (" + p + ")", true);
          continue;
        }
        if (isDelta && isDbOrTable(o)) {
          Long gone = removedVersions.get(nameKey(o));
          if (gone != null && gone >= o.getCatalog_version()) continue;
          if (cachedVersion(dbs, tables, o) > o.getCatalog_version()) continue;
          if (gone != null) removedVersions.remove(nameKey(o));
        }
        version = Math.max(version, o.getCatalog_version());
        switch (o.getType()) {
          case CATALOG:
            id = o.getCatalog().getCatalog_service_id();
            break;
          case DATABASE: {
            String n = o.getDb().getDb_name().toLowerCase(Locale.ROOT);
            dbs.put(n, o);
            tables.computeIfAbsent(n, k -> new TreeMap<>());
            break;
          }
          case TABLE:
            tableObjects.add(o);
            tableIndex.add(i);
            break;
          case FUNCTION:
          case DATA_SOURCE: {
            TCatalogObject cached = users.get(UserObjects.key(o));
            if (!isDelta || cached == null || cached.getCatalog_version() <= o.getCatalog_version()) {
              users.put(UserObjects.key(o), o);
            }
            break;
          }
          default:
            break;
        }
      }
    }
    // Tables after databases, so a full update may list them in any order.
    for (int i = 0; i < tableObjects.size(); ++i) {
      TCatalogObject o = tableObjects.get(i);
      String db = o.getTable().getDb_name().toLowerCase(Locale.ROOT);
      Map<String, CatalogSnapshot.Table> m = tables.get(db);
      if (m == null) {
        out.refuse(false, tableIndex.get(i), "object not applied (" + key(o) + ": database " + db + " unknown)",
            false);
        continue;
      }
      CatalogSnapshot.Table t = CatalogSnapshot.Table.of(o);
      m.put(t.name.toLowerCase(Locale.ROOT), new CatalogSnapshot.Table(db, t.name.toLowerCase(Locale.ROOT),
          new ArrayList<>(t.columns), t.numPartitionKeys, o));
    }
    Map<String, CatalogSnapshot.Database> result = new TreeMap<>();
    for (Map.Entry<String, TCatalogObject> e : dbs.entrySet()) {
      result.put(e.getKey(), new CatalogSnapshot.Database(e.getKey(), e.getValue(),
          tables.getOrDefault(e.getKey(), new TreeMap<>())));
    }
    if (removedVersions.size() > MAX_REMOVED_VERSIONS) {
      List<Long> versions = new ArrayList<>(removedVersions.values());
      java.util.Collections.sort(versions);
      final long below = versions.get(versions.size() - MAX_REMOVED_VERSIONS / 2);
      removedVersions.values().removeIf(v -> v < below);
    }
    // A function needs its database.
    users.keySet().removeIf(k -> k.startsWith("FUNCTION:")
        && !dbs.containsKey(k.substring("FUNCTION:".length(), k.indexOf('.'))));
    snapshot = new CatalogSnapshot(id, version, result, users);
    out.catalogServiceId = id;
    return out;
  }

  /**
   * Applies a binary-serialised TUpdateCatalogCacheRequest: objects that do
   * not even read are rejected like invalid ones, the others applied.
   */
  public UpdateOutcome apply(byte[] request) throws TException {
    CatalogUpdateReader r = CatalogUpdateReader.read(request);
    boolean idSet = r.catalogServiceId != null
        && (r.catalogServiceId.getHi() != 0 || r.catalogServiceId.getLo() != 0);
    UpdateOutcome out = apply(r.isDelta, idSet ? r.catalogServiceId : null, r.updated, r.updatedProblems, r.removed);
    // Positions in the lists read become positions in the request's lists.
    for (Refusal f : out.refusals) f.index = (f.removal ? r.removedIndex : r.updatedIndex).get(f.index);
    out.refusals.addAll(0, r.refusals);
    return out;
  }

  /**
   * Loads a catalog directory as a full update: one file per database and
   * per table ("*.json", each one TCatalogObject in Thrift's JSON protocol)
   * and a file "version". A file that does not parse fails the load, naming
   * it; the cache is then left as it was.
   */
  public UpdateOutcome loadDirectory(Path dir) throws PlannerException {
    List<TCatalogObject> objects = new ArrayList<>();
    List<Path> files = new ArrayList<>();
    try (DirectoryStream<Path> ds = Files.newDirectoryStream(dir)) {
      for (Path p : ds) files.add(p);
    } catch (IOException e) {
      throw new PlannerException("Cannot read the catalog directory " + dir + ": " + e.getMessage());
    }
    java.util.Collections.sort(files);
    long version = 0;
    for (Path p : files) {
      String name = p.getFileName().toString();
      try {
        if (name.equals("version")) {
          version = Long.parseLong(new String(Files.readAllBytes(p), java.nio.charset.StandardCharsets.UTF_8).trim());
          continue;
        }
        // Hidden files are a catalog's temporary files.
        if (!name.endsWith(".json") || name.startsWith(".")) continue;
        TCatalogObject o = new TCatalogObject();
        ThriftLimits.read(o, Files.readAllBytes(p), new TJSONProtocol.Factory());
        objects.add(o);
      } catch (IOException | TException | RuntimeException e) {
        throw new PlannerException("Cannot load catalog file " + p + ": " + e.getMessage());
      }
    }
    UpdateOutcome out = apply(false, null, objects, null);
    return out;
  }

  /**
   * Whether a name matches a SHOW ... LIKE pattern: "*" any sequence, "|"
   * between alternatives, case-insensitive; every other character stands
   * for itself.
   */
  public static boolean matches(String pattern, String name) {
    if (pattern == null) return true;
    String n = name.toLowerCase(Locale.ROOT);
    for (String alt : pattern.toLowerCase(Locale.ROOT).split("\\|", -1)) {
      if (globMatch(alt.trim(), n)) return true;
    }
    return false;
  }

  private static boolean globMatch(String p, String s) {
    return wildcard(p, s, '*', (char) 0);
  }

  /**
   * Whether 's' matches 'p', where 'many' stands for any sequence and 'one'
   * (0: none) for any one character.
   */
  static boolean wildcard(String p, String s, char many, char one) {
    return wildcard(p, s, many, one, (char) 0);
  }

  /**
   * The same, where 'escape' (0: none) makes the character after it stand
   * for itself (a wildcard or the escape included); an escape at the end of
   * the pattern stands for nothing, as in LIKE.
   */
  static boolean wildcard(String p, String s, char many, char one, char escape) {
    // The pattern as tokens: a character, or MANY or ONE.
    int[] tokens = new int[p.length()];
    int n = 0;
    for (int i = 0; i < p.length(); ++i) {
      char c = p.charAt(i);
      if (escape != 0 && c == escape) {
        if (++i < p.length()) tokens[n++] = p.charAt(i);
      } else if (c == many) {
        tokens[n++] = MANY;
      } else if (one != 0 && c == one) {
        tokens[n++] = ONE;
      } else {
        tokens[n++] = c;
      }
    }
    // Iterative: no recursion, linear backtracking.
    int pi = 0;
    int si = 0;
    int star = -1;
    int mark = 0;
    while (si < s.length()) {
      if (pi < n && tokens[pi] == MANY) {
        star = pi++;
        mark = si;
      } else if (pi < n && (tokens[pi] == ONE || tokens[pi] == s.charAt(si))) {
        ++pi;
        ++si;
      } else if (star >= 0) {
        pi = star + 1;
        si = ++mark;
      } else {
        return false;
      }
    }
    while (pi < n && tokens[pi] == MANY) ++pi;
    return pi == n;
  }

  private static final int MANY = -1;
  private static final int ONE = -2;

  /** Table names of a database matching the pattern (all when null), sorted. */
  public static List<String> tableNames(CatalogSnapshot s, String db, String pattern) throws PlannerException {
    List<String> out = new ArrayList<>();
    for (String t : s.database(db == null ? "" : db.toLowerCase(Locale.ROOT)).tables.keySet()) {
      if (matches(pattern, t)) out.add(t);
    }
    return out;
  }

  public static List<String> dbNames(CatalogSnapshot s, String pattern) {
    List<String> out = new ArrayList<>();
    for (String d : s.databases.keySet()) if (matches(pattern, d)) out.add(d);
    return out;
  }
}
