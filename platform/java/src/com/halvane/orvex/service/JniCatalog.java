// Copyright (c) the Orvex developers.

package com.halvane.orvex.service;

import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.planner.CatalogCache;
import com.halvane.orvex.planner.CatalogStore;
import com.halvane.orvex.planner.HdfsPaths;
import com.halvane.orvex.planner.Manifest;
import com.halvane.orvex.planner.PlannerException;
import com.halvane.orvex.planner.SqlType;
import com.halvane.orvex.planner.TableObjects;
import com.halvane.orvex.planner.UserObjects;
import com.halvane.orvex.planner.ThriftLimits;
import com.halvane.orvex.thrift.TCatalog;
import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TCatalogUpdateResult;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TBoolLiteral;
import com.halvane.orvex.thrift.TDecimalLiteral;
import com.halvane.orvex.thrift.TExpr;
import com.halvane.orvex.thrift.TExprNode;
import com.halvane.orvex.thrift.TExprNodeType;
import com.halvane.orvex.thrift.TFloatLiteral;
import com.halvane.orvex.thrift.TIntLiteral;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TStringLiteral;
import com.halvane.orvex.thrift.TCreateDataSourceParams;
import com.halvane.orvex.thrift.TCreateDbParams;
import com.halvane.orvex.thrift.TCreateFunctionParams;
import com.halvane.orvex.thrift.TDataSource;
import com.halvane.orvex.thrift.TDropDataSourceParams;
import com.halvane.orvex.thrift.TDropFunctionParams;
import com.halvane.orvex.thrift.TCreateTableParams;
import com.halvane.orvex.thrift.TDatabase;
import com.halvane.orvex.thrift.TDdlExecRequest;
import com.halvane.orvex.thrift.TDdlExecResponse;
import com.halvane.orvex.thrift.TDropDbParams;
import com.halvane.orvex.thrift.TDropTableOrViewParams;
import com.halvane.orvex.thrift.TFunction;
import com.halvane.orvex.thrift.TFunctionBinaryType;
import com.halvane.orvex.thrift.TFunctionName;
import com.halvane.orvex.thrift.TGetAllCatalogObjectsResponse;
import com.halvane.orvex.thrift.TGetDbsParams;
import com.halvane.orvex.thrift.TGetDbsResult;
import com.halvane.orvex.thrift.TGetFunctionsRequest;
import com.halvane.orvex.thrift.TGetFunctionsResponse;
import com.halvane.orvex.thrift.TGetTablesParams;
import com.halvane.orvex.thrift.TGetTablesResult;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.THdfsTable;
import com.halvane.orvex.thrift.TPrioritizeLoadRequest;
import com.halvane.orvex.thrift.TResetMetadataRequest;
import com.halvane.orvex.thrift.TResetMetadataResponse;
import com.halvane.orvex.thrift.TScalarFunction;
import com.halvane.orvex.thrift.TStatus;
import com.halvane.orvex.thrift.TStatusCode;
import com.halvane.orvex.thrift.TTable;
import com.halvane.orvex.thrift.TUniqueId;
import com.halvane.orvex.thrift.TUpdateCatalogRequest;
import com.halvane.orvex.thrift.TUpdateCatalogResponse;

/**
 * The catalog daemon's catalog: databases and tables kept in a catalog
 * directory (JVM property orvex.catalog.dir). One instance per daemon,
 * shared by every thread; each call reads the directory, so nothing of a
 * call lives in fields but the directory handle and the service id.
 */
public class JniCatalog {
  /** Where managed tables live in the HDFS layer's name space. */
  public static final String WAREHOUSE = TableObjects.WAREHOUSE;

  private final CatalogStore store;
  private final TUniqueId serviceId;

  public JniCatalog(boolean loadInBackground, int numLoadingThreads, String sentryConfig, int orvexLogLevel,
      int otherLogLevel) throws PlannerException {
    // The stand-in enforces no authorization: a daemon configured for it
    // must not start and carry out every DDL unchecked.
    if (sentryConfig != null && !sentryConfig.isEmpty()) {
      throw new PlannerException("authorization is not supported");
    }
    String dir = System.getProperty("orvex.catalog.dir");
    if (dir == null || dir.isEmpty()) {
      throw new PlannerException("No catalog directory: the JVM property orvex.catalog.dir is not set");
    }
    store = new CatalogStore(Paths.get(dir));
    // Drawn anew at each start: query daemons see a restart by it.
    SecureRandom random = new SecureRandom();
    serviceId = new TUniqueId(random.nextLong(), random.nextLong());
  }

  /** Test and command-line use: gives the directory's lock up. */
  public void close() {
    store.close();
  }

  private static <T> T guard(JniCalls.Call<T> call) throws PlannerException {
    return JniCalls.guard("catalog", call);
  }

  private static <T extends TBase<?, ?>> T read(T into, byte[] bytes) throws TException {
    return JniCalls.read(into, bytes);
  }

  private static byte[] write(TBase<?, ?> message) throws TException {
    return JniCalls.write(message);
  }

  private TCatalogUpdateResult result(long version) {
    return new TCatalogUpdateResult(serviceId, version, new TStatus(TStatusCode.OK, new ArrayList<>()));
  }

  // The catalog server's calls

  public long getCatalogVersion() throws PlannerException {
    return guard(() -> Math.max(store.readVersion(), 0));
  }

  /**
   * Every object, whatever the version asked: an object left out would be
   * published as deleted. The CATALOG object carries the service id.
   */
  public byte[] getCatalogObjects(long fromVersion) throws PlannerException {
    return guard(() -> {
      CatalogStore.State s = store.read();
      List<TCatalogObject> out = new ArrayList<>();
      TCatalogObject catalog = new TCatalogObject(TCatalogObjectType.CATALOG, s.version);
      catalog.setCatalog(new TCatalog(serviceId));
      out.add(catalog);
      for (CatalogStore.Entry e : s.objects.values()) out.add(e.object);
      return write(new TGetAllCatalogObjectsResponse(s.version, out));
    });
  }

  /**
   * The objects removed under a version above 'fromVersion', each with its
   * removal's version, and the version now. Read after getCatalogObjects,
   * it holds every removal that answer's version covers.
   */
  public byte[] getRemovedCatalogObjects(long fromVersion) throws PlannerException {
    return guard(() -> {
      synchronized (store) {
        long version = Math.max(store.readVersion(), 0);
        return write(new TGetAllCatalogObjectsResponse(version, store.removedSince(fromVersion)));
      }
    });
  }

  public byte[] getCatalogObject(byte[] thriftDesc) throws PlannerException {
    return guard(() -> {
      TCatalogObject desc = read(new TCatalogObject(), thriftDesc);
      CatalogStore.State s = store.read();
      if (desc.getType() == TCatalogObjectType.CATALOG) {
        TCatalogObject catalog = new TCatalogObject(TCatalogObjectType.CATALOG, s.version);
        catalog.setCatalog(new TCatalog(serviceId));
        return write(catalog);
      }
      String key;
      if (desc.getType() == TCatalogObjectType.DATABASE && desc.isSetDb()) {
        key = "DATABASE:" + lower(desc.getDb().getDb_name());
      } else if ((desc.getType() == TCatalogObjectType.TABLE || desc.getType() == TCatalogObjectType.VIEW)
          && desc.isSetTable()) {
        key = "TABLE:" + lower(desc.getTable().getDb_name()) + "." + lower(desc.getTable().getTbl_name());
      } else if ((desc.getType() == TCatalogObjectType.FUNCTION && desc.isSetFn())
          || (desc.getType() == TCatalogObjectType.DATA_SOURCE && desc.isSetData_source())) {
        for (String k : UserObjects.candidateKeys(desc)) {
          CatalogStore.Entry e = s.objects.get(k);
          if (e != null) return write(e.object);
        }
        throw new PlannerException("Catalog object not found: " + UserObjects.describe(desc));
      } else {
        throw new PlannerException("Catalog object not found: " + desc.getType());
      }
      CatalogStore.Entry e = s.objects.get(key);
      if (e == null) throw new PlannerException("Catalog object not found: " + key);
      return write(e.object);
    });
  }

  public byte[] getDbNames(byte[] thriftParams) throws PlannerException {
    return guard(() -> {
      TGetDbsParams p = read(new TGetDbsParams(), thriftParams);
      List<String> out = new ArrayList<>();
      for (CatalogStore.Entry e : store.read().objects.values()) {
        if (e.object.getType() != TCatalogObjectType.DATABASE) continue;
        String n = e.object.getDb().getDb_name();
        if (CatalogCache.matches(p.isSetPattern() ? p.getPattern() : null, n)) out.add(n);
      }
      return write(new TGetDbsResult(out));
    });
  }

  public byte[] getTableNames(byte[] thriftParams) throws PlannerException {
    return guard(() -> {
      TGetTablesParams p = read(new TGetTablesParams(), thriftParams);
      CatalogStore.State s = store.read();
      String db = p.isSetDb() ? lower(p.getDb()) : "default";
      if (!s.objects.containsKey("DATABASE:" + db)) throw new PlannerException("Database does not exist: " + db);
      List<String> out = new ArrayList<>();
      for (CatalogStore.Entry e : s.tables(db)) {
        String n = e.object.getTable().getTbl_name();
        if (CatalogCache.matches(p.isSetPattern() ? p.getPattern() : null, n)) out.add(n);
      }
      return write(new TGetTablesResult(out));
    });
  }

  /** The built-in functions of the manifest (user functions are not kept). */
  public byte[] getFunctions(byte[] thriftRequest) throws PlannerException {
    return guard(() -> {
      TGetFunctionsRequest r = read(new TGetFunctionsRequest(), thriftRequest);
      List<TFunction> fns = new ArrayList<>();
      if (!r.isSetDb_name() || r.getDb_name().equals("_orvex_builtins")) {
        for (Manifest.Builtin b : Manifest.get().builtins()) {
          TFunction f = function(b);
          if (f != null) fns.add(f);
        }
      } else {
        String db = lower(r.getDb_name());
        CatalogStore.State s = store.read();
        if (!s.objects.containsKey("DATABASE:" + db)) throw new PlannerException("Database does not exist: " + db);
        for (CatalogStore.Entry e : s.functions(db)) fns.add(e.object.getFn());
      }
      TGetFunctionsResponse resp = new TGetFunctionsResponse();
      resp.setStatus(new TStatus(TStatusCode.OK, new ArrayList<>()));
      resp.setFunctions(fns);
      return write(resp);
    });
  }

  /** A built-in as a function of the catalog; null for those of no single signature. */
  static TFunction function(Manifest.Builtin b) {
    if (b.sqlName.equals("-")) return null;
    SqlType ret = SqlType.fromName(b.returnType);
    if (ret == null) return null;
    List<TColumnType> args = new ArrayList<>();
    for (String a : b.argTypes) {
      SqlType t = SqlType.fromName(a);
      if (t == null) return null;
      args.add(t.toThrift());
    }
    TFunction f = new TFunction(new TFunctionName(b.sqlName), TFunctionBinaryType.BUILTIN, args, ret.toThrift(),
        b.varargs);
    f.getName().setDb_name("_orvex_builtins");
    f.setScalar_fn(new TScalarFunction(b.symbol));
    return f;
  }

  public void prioritizeLoad(byte[] thriftRequest) throws PlannerException {
    // Everything is read from the directory at each call: nothing to load first.
    guard(() -> read(new TPrioritizeLoadRequest(), thriftRequest));
  }

  /**
   * Reads the directory again; the next publication carries what changed.
   * A refresh of one table (after a LOAD moved files into it) gives the
   * table a new version and returns it, so the daemon that asked applies it
   * at once and the others learn of it from the topic: the planners list
   * the table's files anew for that version.
   */
  public byte[] resetMetadata(byte[] thriftRequest) throws PlannerException {
    return guard(() -> {
      TResetMetadataRequest r = read(new TResetMetadataRequest(), thriftRequest);
      synchronized (store) {
        CatalogStore.State s = store.read();
        if (!r.isSetTable_name()) return write(new TResetMetadataResponse(result(s.version)));
        String db = lower(r.getTable_name().getDb_name());
        String name = lower(r.getTable_name().getTable_name());
        CatalogStore.Entry e = s.objects.get("TABLE:" + db + "." + name);
        if (e == null) throw new PlannerException("Table does not exist: " + db + "." + name);
        TCatalogObject o = e.object.deepCopy();
        long v = store.put(s, o);
        TCatalogUpdateResult res = result(v);
        res.setUpdated_catalog_object(o);
        return write(new TResetMetadataResponse(res));
      }
    });
  }

  /**
   * Records the partitions an INSERT created ("k1=v1/k2=v2" below the
   * table's directory) and raises the table's version.
   */
  public byte[] updateCatalog(byte[] thriftRequest) throws PlannerException {
    return guard(() -> {
      TUpdateCatalogRequest r = read(new TUpdateCatalogRequest(), thriftRequest);
      synchronized (store) {
        CatalogStore.State s = store.read();
        String key = "TABLE:" + lower(r.getDb_name()) + "." + lower(r.getTarget_table());
        CatalogStore.Entry e = s.objects.get(key);
        if (e == null) throw new PlannerException("Table does not exist: " + r.getDb_name() + "." + r.getTarget_table());
        TCatalogObject o = e.object.deepCopy();
        THdfsTable hdfs = o.getTable().getHdfs_table();
        THdfsPartition template = hdfs.getPartitions().isEmpty() ? defaultPartition(THdfsFileFormat.TEXT, null)
            : hdfs.getPartitions().values().iterator().next();
        long nextId = 0;
        java.util.Set<String> known = new java.util.HashSet<>();
        for (java.util.Map.Entry<Long, THdfsPartition> p : hdfs.getPartitions().entrySet()) {
          nextId = Math.max(nextId, p.getKey() + 1);
          if (p.getValue().isSetLocation()) known.add(CatalogStore.pathOf(p.getValue().getLocation()));
        }
        int clustering = o.getTable().isSetClustering_columns() ? o.getTable().getClustering_columnsSize() : 0;
        for (String created : new java.util.TreeSet<>(r.getCreated_partitions())) {
          String path = created.startsWith("/") ? created.substring(1) : created;
          // The daemon names partitions as the sink wrote them, with a
          // trailing "/"; an unpartitioned table's only name is "" (its
          // files changed, no partition to add).
          if (path.endsWith("/")) path = path.substring(0, path.length() - 1);
          if (path.isEmpty() && clustering == 0) continue;
          String[] parts = path.split("/", -1);
          if (clustering == 0 || parts.length != clustering) {
            throw new PlannerException("Not a partition of " + key.substring(6) + ": " + created);
          }
          for (int i = 0; i < parts.length; ++i) {
            String col = o.getTable().getClustering_columns().get(i).getColumnName();
            if (!parts[i].startsWith(col + "=") || parts[i].equals("..") || parts[i].indexOf('\0') >= 0) {
              throw new PlannerException("Not a partition of " + key.substring(6) + ": " + created);
            }
          }
          String loc = CatalogStore.pathOf(hdfs.getHdfsBaseDir()) + "/" + path;
          if (!CatalogCache.validLocation(loc)) {
            throw new PlannerException("Not a partition of " + key.substring(6) + ": " + created);
          }
          if (known.contains(CatalogStore.pathOf(loc))) continue;
          THdfsPartition p = template.deepCopy();
          p.setLocation(loc);
          p.setId(nextId);
          // The scanner fills the key columns from these literals.
          List<TExpr> keyValues = new ArrayList<>();
          for (int i = 0; i < parts.length; ++i) {
            TColumn col = o.getTable().getClustering_columns().get(i);
            String text = unescapePartitionValue(parts[i].substring(col.getColumnName().length() + 1));
            keyValues.add(partitionKeyLiteral(col, text, hdfs.getNullPartitionKeyValue(), created));
          }
          p.setPartitionKeyExprs(keyValues);
          hdfs.putToPartitions(nextId++, p);
          known.add(loc);
        }
        long v = store.put(s, o);
        TCatalogUpdateResult res = result(v);
        res.setUpdated_catalog_object(o);
        return write(new TUpdateCatalogResponse(res));
      }
    });
  }

  /** A partition directory's value text: the sink's %XX escapes undone. */
  static String unescapePartitionValue(String text) {
    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
    byte[] b = text.getBytes(StandardCharsets.UTF_8);
    for (int i = 0; i < b.length; ++i) {
      if (b[i] == '%' && i + 2 < b.length
          && Character.digit(b[i + 1], 16) >= 0 && Character.digit(b[i + 2], 16) >= 0) {
        out.write(Character.digit(b[i + 1], 16) * 16 + Character.digit(b[i + 2], 16));
        i += 2;
      } else {
        out.write(b[i]);
      }
    }
    return new String(out.toByteArray(), StandardCharsets.UTF_8);
  }

  /**
   * The literal of one partition key value of column 'col': NULL for the
   * table's null-key text, else the text read as the column's type. A value
   * that does not read as it is refused with the partition's name.
   */
  static TExpr partitionKeyLiteral(TColumn col, String text, String nullText, String partition)
      throws PlannerException {
    TColumnType type = col.getColumnType();
    TExprNode n;
    if (text.equals(nullText)) {
      n = new TExprNode(TExprNodeType.NULL_LITERAL, type, 0);
    } else {
      TPrimitiveType t = type.getType();
      try {
        switch (t) {
          case STRING:
          case CHAR:
            n = new TExprNode(TExprNodeType.STRING_LITERAL, type, 0);
            n.setString_literal(new TStringLiteral(text));
            break;
          case TINYINT:
          case SMALLINT:
          case INT:
          case BIGINT:
            n = new TExprNode(TExprNodeType.INT_LITERAL, type, 0);
            n.setInt_literal(new TIntLiteral(Long.parseLong(text)));
            break;
          case BOOLEAN:
            if (!text.equalsIgnoreCase("true") && !text.equalsIgnoreCase("false")) {
              throw new NumberFormatException(text);
            }
            n = new TExprNode(TExprNodeType.BOOL_LITERAL, type, 0);
            n.setBool_literal(new TBoolLiteral(text.equalsIgnoreCase("true")));
            break;
          case FLOAT:
          case DOUBLE:
            n = new TExprNode(TExprNodeType.FLOAT_LITERAL, type, 0);
            n.setFloat_literal(new TFloatLiteral(Double.parseDouble(text)));
            break;
          case DECIMAL: {
            int scale = type.getScale();
            java.math.BigInteger unscaled = new java.math.BigDecimal(text)
                .setScale(scale, java.math.RoundingMode.UNNECESSARY).unscaledValue();
            n = new TExprNode(TExprNodeType.DECIMAL_LITERAL, type, 0);
            n.setDecimal_literal(new TDecimalLiteral(java.nio.ByteBuffer.wrap(unscaled.toByteArray())));
            break;
          }
          default:
            throw new PlannerException("Not a partition of a supported key type: " + partition);
        }
      } catch (NumberFormatException | ArithmeticException e) {
        throw new PlannerException("Partition value '" + text + "' of " + partition
            + " does not read as " + t);
      }
    }
    List<TExprNode> nodes = new ArrayList<>();
    nodes.add(n);
    return new TExpr(nodes);
  }

  // DDL

  public byte[] execDdl(byte[] thriftRequest) throws PlannerException {
    return guard(() -> {
      TDdlExecRequest r = read(new TDdlExecRequest(), thriftRequest);
      if (r.getDdl_type() == null) throw new PlannerException("not supported: unknown DDL type");
      synchronized (store) {
        switch (r.getDdl_type()) {
          case CREATE_DATABASE:
            return write(createDatabase(need(r.getCreate_db_params(), r)));
          case CREATE_TABLE:
          // The INSERT part runs in the daemon once the answer says the
          // table was created (not for IF NOT EXISTS on an existing one).
          case CREATE_TABLE_AS_SELECT:
            return write(createTable(need(r.getCreate_table_params(), r)));
          case ALTER_TABLE:
            return write(alterTable(need(r.getAlter_table_params(), r)));
          case DROP_DATABASE:
            return write(dropDatabase(need(r.getDrop_db_params(), r)));
          case DROP_TABLE:
            return write(dropTable(need(r.getDrop_table_or_view_params(), r)));
          case CREATE_FUNCTION:
            return write(createFunction(need(r.getCreate_fn_params(), r)));
          case DROP_FUNCTION:
            return write(dropFunction(need(r.getDrop_fn_params(), r)));
          case CREATE_DATA_SOURCE:
            return write(createDataSource(need(r.getCreate_data_source_params(), r)));
          case DROP_DATA_SOURCE:
            return write(dropDataSource(need(r.getDrop_data_source_params(), r)));
          default:
            throw new PlannerException("not supported: " + r.getDdl_type());
        }
      }
    });
  }

  private static <T> T need(T params, TDdlExecRequest r) throws PlannerException {
    if (params == null) throw new PlannerException("Invalid request: " + r.getDdl_type() + " without its parameters");
    return params;
  }

  private static String lower(String s) {
    return s == null ? "" : s.toLowerCase(Locale.ROOT);
  }

  private static void checkName(String kind, String name) throws PlannerException {
    CatalogStore.checkName(kind, name);
  }

  private static String checkLocation(String loc) throws PlannerException {
    return CatalogStore.checkLocation(loc);
  }

  private TDdlExecResponse createDatabase(TCreateDbParams p) throws PlannerException {
    checkName("database", p.getDb());
    String db = lower(p.getDb());
    CatalogStore.State s = store.read();
    if (s.objects.containsKey("DATABASE:" + db)) {
      if (p.isSetIf_not_exists() && p.isIf_not_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Database already exists: " + db);
    }
    TCatalogObject o = new TCatalogObject(TCatalogObjectType.DATABASE, 0);
    TDatabase d = new TDatabase(db);
    d.setLocation(p.isSetLocation() ? checkLocation(p.getLocation()) : WAREHOUSE + "/" + db);
    o.setDb(d);
    long v = store.put(s, o);
    TCatalogUpdateResult res = result(v);
    res.setUpdated_catalog_object(o);
    return new TDdlExecResponse(res);
  }

  static THdfsPartition defaultPartition(THdfsFileFormat format, String fieldDelim) throws PlannerException {
    return TableObjects.defaultPartition(format, fieldDelim);
  }

  private TDdlExecResponse createTable(TCreateTableParams p) throws PlannerException {
    String db = lower(p.getTable_name().getDb_name());
    String name = lower(p.getTable_name().getTable_name());
    checkName("database", db);
    checkName("table", name);
    CatalogStore.State s = store.read();
    if (!s.objects.containsKey("DATABASE:" + db)) throw new PlannerException("Database does not exist: " + db);
    if (s.objects.containsKey("TABLE:" + db + "." + name)) {
      if (p.isIf_not_exists()) {
        TDdlExecResponse resp = new TDdlExecResponse(result(s.version));
        resp.setNew_table_created(false);
        return resp;
      }
      throw new PlannerException("Table already exists: " + db + "." + name);
    }
    THdfsFileFormat format = p.getFile_format() == null ? THdfsFileFormat.TEXT : p.getFile_format();
    if (format != THdfsFileFormat.TEXT && format != THdfsFileFormat.PARQUET) {
      throw new PlannerException("not supported: STORED AS " + format);
    }
    boolean external = p.isIs_external();
    String location = p.isSetLocation() ? checkLocation(p.getLocation()) : WAREHOUSE + "/" + db + "/" + name;
    if (external && !p.isSetLocation()) throw new PlannerException("An external table needs a LOCATION");
    String other = CatalogStore.overlappingTable(s, location, db + "." + name);
    if (other != null) {
      throw new PlannerException("Location " + location + " is inside or above the location of table " + other);
    }
    TCatalogObject o = TableObjects.newTable(p, db, name, location);
    long v = store.put(s, o);
    TCatalogUpdateResult res = result(v);
    res.setUpdated_catalog_object(o);
    TDdlExecResponse resp = new TDdlExecResponse(res);
    resp.setNew_table_created(true);
    return resp;
  }

  private TDdlExecResponse dropDatabase(TDropDbParams p) throws PlannerException {
    String db = lower(p.getDb());
    CatalogStore.State s = store.read();
    CatalogStore.Entry e = s.objects.get("DATABASE:" + db);
    if (e == null) {
      if (p.isIf_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Database does not exist: " + db);
    }
    if (db.equals("default")) throw new PlannerException("Cannot drop the default database");
    List<CatalogStore.Entry> tables = s.tables(db);
    boolean cascade = p.isSetCascade() && p.isCascade();
    if (!tables.isEmpty() && !cascade) {
      throw new PlannerException("Database " + db + " is not empty: it has " + tables.size()
          + " table(s); use CASCADE to drop them with it");
    }
    List<String> keys = new ArrayList<>();
    for (CatalogStore.Entry t : tables) keys.add(CatalogStore.key(t.object));
    // A database's functions cannot outlive it (the daemons drop them with
    // the database's removal too).
    for (CatalogStore.Entry f : s.functions(db)) keys.add(CatalogStore.key(f.object));
    keys.add(CatalogStore.key(e.object));
    long v = store.remove(s, keys);
    // The files go once the tables are dropped, as DROP TABLE does: a
    // failure then leaves files, never a listed table whose files went.
    PlannerException failed = null;
    for (CatalogStore.Entry t : tables) {
      try {
        deleteManagedData(t.object);
      } catch (PlannerException ex) {
        if (failed == null) failed = ex;
      }
    }
    removeEmptyDatabaseDir(e.object, db);
    if (failed != null) throw failed;
    TCatalogUpdateResult res = result(v);
    TCatalogObject removed = e.object.deepCopy();
    removed.setCatalog_version(v);
    res.setRemoved_catalog_object(removed);
    return new TDdlExecResponse(res);
  }

  /**
   * ALTER TABLE UPDATE_STATS only: the statistics COMPUTE STATS found are
   * kept with the table (a new version), each partition's row count with the
   * partition its key values name, each column's figures with the column.
   */
  private TDdlExecResponse alterTable(com.halvane.orvex.thrift.TAlterTableParams p) throws PlannerException {
    if (p.getAlter_type() != com.halvane.orvex.thrift.TAlterTableType.UPDATE_STATS) {
      throw new PlannerException("not supported: ALTER TABLE " + p.getAlter_type());
    }
    com.halvane.orvex.thrift.TAlterTableUpdateStatsParams u = p.getUpdate_stats_params();
    if (u == null) throw new PlannerException("Invalid request: UPDATE_STATS without its parameters");
    String db = lower(p.getTable_name().getDb_name());
    String name = lower(p.getTable_name().getTable_name());
    CatalogStore.State s = store.read();
    CatalogStore.Entry e = s.objects.get("TABLE:" + db + "." + name);
    if (e == null) throw new PlannerException("Table does not exist: " + db + "." + name);
    TCatalogObject o = e.object.deepCopy();
    TTable t = o.getTable();
    if (u.isSetTable_stats()) t.setTable_stats(u.getTable_stats());
    int updatedPartitions = 0;
    if (u.isSetPartition_stats() && t.isSetHdfs_table() && t.getHdfs_table().isSetPartitions()) {
      String base = t.getHdfs_table().getHdfsBaseDir();
      List<TColumn> keys = t.isSetClustering_columns() ? t.getClustering_columns() : new ArrayList<>();
      for (THdfsPartition part : t.getHdfs_table().getPartitions().values()) {
        if (part.getId() == -1) continue;
        List<String> values = new ArrayList<>();
        if (!keys.isEmpty()) {
          // A partition's directory below the table names its key values.
          String loc = part.isSetLocation() ? part.getLocation() : base;
          String rel = loc.startsWith(base + "/") ? loc.substring(base.length() + 1) : "";
          String[] segments = rel.isEmpty() ? new String[0] : rel.split("/");
          if (segments.length != keys.size()) continue;
          for (String seg : segments) {
            int eq = seg.indexOf('=');
            values.add(eq < 0 ? seg : seg.substring(eq + 1));
          }
        }
        com.halvane.orvex.thrift.TTableStats ps = u.getPartition_stats().get(values);
        if (ps != null) {
          part.setStats(ps);
          ++updatedPartitions;
        }
      }
    }
    int updatedColumns = 0;
    if (u.isSetColumn_stats() && t.isSetColumns()) {
      for (TColumn c : t.getColumns()) {
        com.halvane.orvex.thrift.TColumnStats cs = u.getColumn_stats().get(c.getColumnName());
        if (cs != null) {
          c.setCol_stats(cs);
          ++updatedColumns;
        }
      }
    }
    long v = store.put(s, o);
    TCatalogUpdateResult res = result(v);
    res.setUpdated_catalog_object(o);
    TDdlExecResponse resp = new TDdlExecResponse(res);
    List<com.halvane.orvex.thrift.TResultRow> rows = new ArrayList<>();
    com.halvane.orvex.thrift.TColumnValue summary = new com.halvane.orvex.thrift.TColumnValue();
    summary.setString_val("Updated " + updatedPartitions + " partition(s) and " + updatedColumns + " column(s).");
    rows.add(new com.halvane.orvex.thrift.TResultRow(List.of(summary)));
    List<TColumn> schema = List.of(new TColumn("summary",
        new com.halvane.orvex.thrift.TColumnType(com.halvane.orvex.thrift.TPrimitiveType.STRING)));
    resp.setResult_set(new com.halvane.orvex.thrift.TResultSet(rows,
        new com.halvane.orvex.thrift.TResultSetMetadata(schema)));
    return resp;
  }

  private TDdlExecResponse dropTable(TDropTableOrViewParams p) throws PlannerException {
    String db = lower(p.getTable_name().getDb_name());
    String name = lower(p.getTable_name().getTable_name());
    CatalogStore.State s = store.read();
    CatalogStore.Entry e = s.objects.get("TABLE:" + db + "." + name);
    if (e == null) {
      if (p.isIf_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Table does not exist: " + db + "." + name);
    }
    long v = store.remove(s, List.of(CatalogStore.key(e.object)));
    deleteManagedData(e.object);
    TCatalogUpdateResult res = result(v);
    TCatalogObject removed = e.object.deepCopy();
    removed.setCatalog_version(v);
    res.setRemoved_catalog_object(removed);
    return new TDdlExecResponse(res);
  }

  // Functions and data sources: kept as objects and published; their
  // libraries are loaded only by the daemons that run them.

  private TDdlExecResponse createFunction(TCreateFunctionParams p) throws PlannerException {
    TFunction f = p.getFn();
    if (f == null || f.getName() == null) throw new PlannerException("Invalid request: CREATE_FUNCTION without a function");
    f = f.deepCopy();
    if (!f.getName().isSetDb_name()) f.getName().setDb_name("default");
    checkName("database", f.getName().getDb_name());
    checkName("function", f.getName().getFunction_name());
    f.getName().setDb_name(lower(f.getName().getDb_name()));
    f.getName().setFunction_name(lower(f.getName().getFunction_name()));
    if (f.isSetHdfs_location()) f.setHdfs_location(checkLocation(f.getHdfs_location()));
    // Every copy carries the one signature its key is made of.
    f.setSignature(UserObjects.signature(f.getName().getFunction_name(), f.getArg_types(), f.isHas_var_args()));
    TCatalogObject o = new TCatalogObject(TCatalogObjectType.FUNCTION, 0);
    o.setFn(f);
    String problem = UserObjects.problem(o, false);
    if (problem != null) {
      throw new PlannerException("Invalid function " + f.getName().getDb_name() + "." + f.getSignature() + ": " + problem);
    }
    CatalogStore.State s = store.read();
    String db = f.getName().getDb_name();
    if (!s.objects.containsKey("DATABASE:" + db)) throw new PlannerException("Database does not exist: " + db);
    for (String k : UserObjects.candidateKeys(o)) {
      if (s.objects.containsKey(k)) {
        if (p.isSetIf_not_exists() && p.isIf_not_exists()) return new TDdlExecResponse(result(s.version));
        throw new PlannerException("Function already exists: " + db + "." + f.getSignature());
      }
    }
    long v = store.put(s, o);
    TCatalogUpdateResult res = result(v);
    res.setUpdated_catalog_object(o);
    return new TDdlExecResponse(res);
  }

  private TDdlExecResponse dropFunction(TDropFunctionParams p) throws PlannerException {
    if (p.getFn_name() == null) throw new PlannerException("Invalid request: DROP_FUNCTION without a function name");
    TFunction desc = new TFunction();
    desc.setName(p.getFn_name().deepCopy());
    desc.setArg_types(p.getArg_types() == null ? new ArrayList<>() : p.getArg_types());
    TCatalogObject d = new TCatalogObject(TCatalogObjectType.FUNCTION, 0);
    d.setFn(desc);
    CatalogStore.State s = store.read();
    CatalogStore.Entry e = null;
    for (String k : UserObjects.candidateKeys(d)) {
      e = s.objects.get(k);
      if (e != null) break;
    }
    if (e == null) {
      if (p.isIf_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Function does not exist: " + UserObjects.describe(d).substring("FUNCTION:".length()));
    }
    return removed(s, e);
  }

  private TDdlExecResponse createDataSource(TCreateDataSourceParams p) throws PlannerException {
    TDataSource src = p.getData_source();
    if (src == null) throw new PlannerException("Invalid request: CREATE_DATA_SOURCE without a data source");
    src = src.deepCopy();
    checkName("data source", src.getName());
    src.setName(lower(src.getName()));
    if (src.getHdfs_location() != null) src.setHdfs_location(checkLocation(src.getHdfs_location()));
    TCatalogObject o = new TCatalogObject(TCatalogObjectType.DATA_SOURCE, 0);
    o.setData_source(src);
    String problem = UserObjects.problem(o, false);
    if (problem != null) throw new PlannerException("Invalid data source " + src.getName() + ": " + problem);
    CatalogStore.State s = store.read();
    if (s.objects.containsKey(UserObjects.key(o))) {
      if (p.isSetIf_not_exists() && p.isIf_not_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Data source already exists: " + src.getName());
    }
    long v = store.put(s, o);
    TCatalogUpdateResult res = result(v);
    res.setUpdated_catalog_object(o);
    return new TDdlExecResponse(res);
  }

  private TDdlExecResponse dropDataSource(TDropDataSourceParams p) throws PlannerException {
    String name = lower(p.getData_source());
    CatalogStore.State s = store.read();
    CatalogStore.Entry e = s.objects.get(UserObjects.dataSourceKey(name));
    if (e == null) {
      if (p.isSetIf_exists() && p.isIf_exists()) return new TDdlExecResponse(result(s.version));
      throw new PlannerException("Data source does not exist: " + name);
    }
    return removed(s, e);
  }

  /** Removes one object; the result names it with the removal's version. */
  private TDdlExecResponse removed(CatalogStore.State s, CatalogStore.Entry e) throws PlannerException {
    long v = store.remove(s, List.of(CatalogStore.key(e.object)));
    TCatalogUpdateResult res = result(v);
    TCatalogObject removed = e.object.deepCopy();
    removed.setCatalog_version(v);
    res.setRemoved_catalog_object(removed);
    return new TDdlExecResponse(res);
  }

  /**
   * A dropped database's own directory under the warehouse (where its
   * managed tables lived), once their files went: removed when it is empty.
   * A database with a LOCATION of its own keeps that directory, and a
   * directory that is not empty stays with what it holds. The warehouse
   * and the directory must be directories themselves, not links: one
   * would lead out of the warehouse. Deleting never follows a link (a link
   * put in place after the check is removed as the link it is), and a
   * directory with anything in it is not deleted.
   */
  private static void removeEmptyDatabaseDir(TCatalogObject o, String db) {
    String own = WAREHOUSE + "/" + db;
    if (!o.isSetDb() || !own.equals(o.getDb().getLocation())) return;
    java.nio.file.Path warehouse = HdfsPaths.local(WAREHOUSE);
    java.nio.file.Path dir = warehouse.resolve(db);
    if (!java.nio.file.Files.isDirectory(warehouse, java.nio.file.LinkOption.NOFOLLOW_LINKS)
        || !java.nio.file.Files.isDirectory(dir, java.nio.file.LinkOption.NOFOLLOW_LINKS)) {
      return;
    }
    try {
      java.nio.file.Files.delete(dir);
    } catch (java.nio.file.DirectoryNotEmptyException kept) {
      // Files that are no managed table's (an external table placed below it, say).
    } catch (java.io.IOException ex) {
      // The drop itself has happened; the directory is left as it is.
    }
  }

  /** A managed table's files go with it; an external table's stay. */
  private static void deleteManagedData(TCatalogObject o) throws PlannerException {
    TTable t = o.getTable();
    if (!t.isSetMetastore_table() || !"MANAGED_TABLE".equals(t.getMetastore_table().getTableType())) return;
    if (!t.isSetHdfs_table()) return;
    java.nio.file.Path dir = HdfsPaths.local(t.getHdfs_table().getHdfsBaseDir());
    // A link among the directories above the table's would take the
    // deletion to files outside the name space (or another table's); the
    // table's own directory, if a link, is removed as the link.
    java.nio.file.Path root = HdfsPaths.root();
    for (java.nio.file.Path up = dir.getParent(); up != null && up.startsWith(root) && !up.equals(root);
        up = up.getParent()) {
      if (java.nio.file.Files.isSymbolicLink(up)) {
        throw new PlannerException("The table was dropped but its data was not deleted from "
            + t.getHdfs_table().getHdfsBaseDir() + ": " + root.relativize(up) + " is a symbolic link");
      }
    }
    try {
      if (!java.nio.file.Files.exists(dir, java.nio.file.LinkOption.NOFOLLOW_LINKS)) return;
      java.nio.file.Files.walkFileTree(dir, new java.nio.file.SimpleFileVisitor<java.nio.file.Path>() {
        @Override
        public java.nio.file.FileVisitResult visitFile(java.nio.file.Path f,
            java.nio.file.attribute.BasicFileAttributes a) throws java.io.IOException {
          java.nio.file.Files.delete(f);
          return java.nio.file.FileVisitResult.CONTINUE;
        }

        @Override
        public java.nio.file.FileVisitResult postVisitDirectory(java.nio.file.Path d, java.io.IOException ex)
            throws java.io.IOException {
          if (ex != null) throw ex;
          java.nio.file.Files.delete(d);
          return java.nio.file.FileVisitResult.CONTINUE;
        }
      });
    } catch (java.io.IOException ex) {
      throw new PlannerException("The table was dropped but its data could not all be deleted from "
          + t.getHdfs_table().getHdfsBaseDir() + ": " + ex.getMessage());
    }
  }
}
