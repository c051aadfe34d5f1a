// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;

import com.halvane.orvex.thrift.TCatalog;
import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TColumnValue;
import com.halvane.orvex.thrift.TDescribeTableParams;
import com.halvane.orvex.thrift.TDescribeTableResult;
import com.halvane.orvex.thrift.TFunctionType;
import com.halvane.orvex.thrift.TGetFunctionsResult;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.TMetadataOpRequest;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TResultRow;
import com.halvane.orvex.thrift.TResultSet;
import com.halvane.orvex.thrift.TResultSetMetadata;
import com.halvane.orvex.thrift.TShowStatsParams;
import com.halvane.orvex.thrift.TUniqueId;

/**
 * The planner's answers about the catalog and its configuration: table
 * descriptions, the statement that creates a table, functions, statistics
 * (none are kept), the HiveServer2 metadata calls and the Hadoop
 * configuration. Everything is read from one catalog snapshot.
 */
public final class Metadata {
  private Metadata() {}

  private static TColumnValue str(String s) {
    TColumnValue v = new TColumnValue();
    if (s != null) v.setString_val(s);
    return v;
  }

  private static TColumnValue i32(Integer i) {
    TColumnValue v = new TColumnValue();
    if (i != null) v.setInt_val(i);
    return v;
  }

  private static TColumnValue i16(Integer i) {
    TColumnValue v = new TColumnValue();
    if (i != null) v.setShort_val(i.shortValue());
    return v;
  }

  private static TColumnValue bool(boolean b) {
    TColumnValue v = new TColumnValue();
    v.setBool_val(b);
    return v;
  }

  private static TColumn col(String name, TPrimitiveType t) {
    return new TColumn(name, new TColumnType(t));
  }

  /** Lower-case SQL name of a type, as DESCRIBE shows it. */
  static String typeText(SqlType t) {
    return t.toString().toLowerCase(Locale.ROOT);
  }

  private static List<CatalogSnapshot.Column> ordered(CatalogSnapshot.Table t, boolean keys) {
    List<CatalogSnapshot.Column> out = new ArrayList<>();
    for (CatalogSnapshot.Column c : t.columns) if (c.partitionKey == keys) out.add(c);
    return out;
  }

  /** The table's columns (name, type, comment), then its partition keys. */
  public static TDescribeTableResult describe(CatalogSnapshot s, TDescribeTableParams p) throws PlannerException {
    CatalogSnapshot.Table t = s.table(p.getDb().toLowerCase(Locale.ROOT), p.getTable_name().toLowerCase(Locale.ROOT));
    List<TResultRow> rows = new ArrayList<>();
    for (boolean keys : new boolean[] {false, true}) {
      for (CatalogSnapshot.Column c : ordered(t, keys)) {
        rows.add(new TResultRow(List.of(str(c.name), str(typeText(c.type)), str(""))));
      }
    }
    return new TDescribeTableResult(rows);
  }

  private static String quote(String s) {
    return "'" + s.replace("'", "''") + "'";
  }

  /** The statement that, planned again, creates the same table. */
  public static String showCreateTable(CatalogSnapshot s, String db, String name) throws PlannerException {
    CatalogSnapshot.Table t = s.table(db.toLowerCase(Locale.ROOT), name.toLowerCase(Locale.ROOT));
    StringBuilder out = new StringBuilder("CREATE ");
    boolean external = t.object.getTable().isSetMetastore_table()
        && "EXTERNAL_TABLE".equals(t.object.getTable().getMetastore_table().getTableType());
    if (external) out.append("EXTERNAL ");
    out.append("TABLE ").append(t.db).append('.').append(t.name).append(" (\n");
    List<CatalogSnapshot.Column> cols = ordered(t, false);
    for (int i = 0; i < cols.size(); ++i) {
      out.append("  ").append(cols.get(i).name).append(' ').append(cols.get(i).type).append(i + 1 < cols.size() ? ",\n" : "\n");
    }
    out.append(")");
    List<CatalogSnapshot.Column> keys = ordered(t, true);
    if (!keys.isEmpty()) {
      out.append("\nPARTITIONED BY (");
      for (int i = 0; i < keys.size(); ++i) {
        out.append(i > 0 ? ", " : "").append(keys.get(i).name).append(' ').append(keys.get(i).type);
      }
      out.append(")");
    }
    if (t.object.getTable().isSetHdfs_table()) {
      Map<Long, THdfsPartition> parts = t.object.getTable().getHdfs_table().getPartitions();
      THdfsPartition p = parts == null || parts.isEmpty() ? null : parts.values().iterator().next();
      if (p != null) {
        String delim = new String(new byte[] {p.getFieldDelim()}, java.nio.charset.StandardCharsets.ISO_8859_1);
        out.append("\nROW FORMAT DELIMITED FIELDS TERMINATED BY ").append(quote(delim));
        out.append("\nSTORED AS ").append(p.getFileFormat() == THdfsFileFormat.PARQUET ? "PARQUET" : "TEXTFILE");
      }
      out.append("\nLOCATION ").append(quote(t.object.getTable().getHdfs_table().getHdfsBaseDir()));
    }
    return out.toString();
  }

  private static TColumnValue i64(long v) {
    TColumnValue c = new TColumnValue();
    c.setLong_val(v);
    return c;
  }

  private static TColumnValue i32(int v) {
    TColumnValue c = new TColumnValue();
    c.setInt_val(v);
    return c;
  }

  private static TColumnValue dbl(double v) {
    TColumnValue c = new TColumnValue();
    c.setDouble_val(v);
    return c;
  }

  /**
   * The figures COMPUTE STATS stored with the table (-1 where none are): per
   * partition its key values, row count, file count (-1: not kept), size
   * ("": not kept) and format, and for a partitioned table a "Total" row;
   * per column its type, distinct values, NULLs, largest and average size.
   */
  public static TResultSet stats(CatalogSnapshot s, TShowStatsParams p) throws PlannerException {
    TResultSet r = statsLayout(s, p);
    CatalogSnapshot.Table t = s.table(p.getTable_name().getDb_name().toLowerCase(Locale.ROOT),
        p.getTable_name().getTable_name().toLowerCase(Locale.ROOT));
    com.halvane.orvex.thrift.TTable tt = t.object.getTable();
    if (p.isIs_show_col_stats()) {
      for (CatalogSnapshot.Column c : ordered(t, false)) {
        com.halvane.orvex.thrift.TColumnStats cs = null;
        for (TColumn tc : tt.isSetColumns() ? tt.getColumns() : new ArrayList<TColumn>()) {
          if (tc.getColumnName().equalsIgnoreCase(c.name) && tc.isSetCol_stats()) cs = tc.getCol_stats();
        }
        r.addToRows(new TResultRow(List.of(str(c.name), str(typeText(c.type)),
            i64(cs == null ? -1 : cs.getNum_distinct_values()), i64(cs == null ? -1 : cs.getNum_nulls()),
            i32(cs == null ? -1 : (int) Math.min(Integer.MAX_VALUE, cs.getMax_size())),
            dbl(cs == null ? -1 : cs.getAvg_size()))));
      }
      return r;
    }
    List<CatalogSnapshot.Column> keys = ordered(t, true);
    if (!tt.isSetHdfs_table() || !tt.getHdfs_table().isSetPartitions()) return r;
    String base = tt.getHdfs_table().getHdfsBaseDir();
    for (Map.Entry<Long, THdfsPartition> e : new TreeMap<>(tt.getHdfs_table().getPartitions()).entrySet()) {
      if (e.getKey() == -1) continue;
      THdfsPartition part = e.getValue();
      List<TColumnValue> row = new ArrayList<>();
      if (!keys.isEmpty()) {
        String loc = part.isSetLocation() ? part.getLocation() : base;
        String rel = loc.startsWith(base + "/") ? loc.substring(base.length() + 1) : "";
        String[] segments = rel.isEmpty() ? new String[0] : rel.split("/");
        for (int i = 0; i < keys.size(); ++i) {
          String seg = i < segments.length ? segments[i] : "";
          int eq = seg.indexOf('=');
          row.add(str(eq < 0 ? seg : seg.substring(eq + 1)));
        }
      }
      row.add(i64(part.isSetStats() ? part.getStats().getNum_rows() : -1));
      row.add(i64(-1));
      row.add(str(""));
      row.add(str(String.valueOf(part.getFileFormat())));
      r.addToRows(new TResultRow(row));
    }
    if (!keys.isEmpty()) {
      List<TColumnValue> total = new ArrayList<>();
      for (int i = 0; i < keys.size(); ++i) total.add(str(i == 0 ? "Total" : ""));
      total.add(i64(tt.isSetTable_stats() ? tt.getTable_stats().getNum_rows() : -1));
      total.add(i64(-1));
      total.add(str(""));
      total.add(str(""));
      r.addToRows(new TResultRow(total));
    }
    return r;
  }

  private static TResultSet statsLayout(CatalogSnapshot s, TShowStatsParams p) throws PlannerException {
    CatalogSnapshot.Table t = s.table(p.getTable_name().getDb_name().toLowerCase(Locale.ROOT),
        p.getTable_name().getTable_name().toLowerCase(Locale.ROOT));
    List<TColumn> cols = new ArrayList<>();
    if (p.isIs_show_col_stats()) {
      cols.add(col("Column", TPrimitiveType.STRING));
      cols.add(col("Type", TPrimitiveType.STRING));
      cols.add(col("#Distinct Values", TPrimitiveType.BIGINT));
      cols.add(col("#Nulls", TPrimitiveType.BIGINT));
      cols.add(col("Max Size", TPrimitiveType.INT));
      cols.add(col("Avg Size", TPrimitiveType.DOUBLE));
    } else {
      for (CatalogSnapshot.Column c : ordered(t, true)) cols.add(col(c.name, TPrimitiveType.STRING));
      cols.add(col("#Rows", TPrimitiveType.BIGINT));
      cols.add(col("#Files", TPrimitiveType.BIGINT));
      cols.add(col("Size", TPrimitiveType.STRING));
      cols.add(col("Format", TPrimitiveType.STRING));
    }
    return new TResultSet(new ArrayList<>(), new TResultSetMetadata(cols));
  }

  /** The built-ins of the manifest: scalar functions, or the aggregates. */
  public static TGetFunctionsResult functions(Manifest m, TFunctionType type, String pattern) {
    return builtinFunctions(m, type, pattern);
  }

  /**
   * The built-ins without a database or with the built-ins' one; else the
   * user functions of that database (SCALAR: those with a scalar entry
   * point, AGGREGATE: the others).
   */
  public static TGetFunctionsResult functions(CatalogSnapshot s, Manifest m, TFunctionType type, String db,
      String pattern) throws PlannerException {
    if (s != null && db != null && !db.equals(BUILTINS_DB)) {
      String d = db.toLowerCase(Locale.ROOT);
      s.database(d);
      TreeMap<String, String> sigs = new TreeMap<>();
      for (TCatalogObject o : UserObjects.functions(s, d)) {
        com.halvane.orvex.thrift.TFunction f = o.getFn();
        if ((type == TFunctionType.AGGREGATE) != f.isSetAggregate_fn()) continue;
        if (!CatalogCache.matches(pattern, f.getName().getFunction_name())) continue;
        sigs.put(UserObjects.signature(f.getName().getFunction_name(), f.getArg_types(), f.isHas_var_args()),
            SqlType.fromThrift(f.getRet_type()).toString());
      }
      TGetFunctionsResult r = new TGetFunctionsResult();
      r.setFn_signatures(new ArrayList<>(sigs.keySet()));
      r.setFn_ret_types(new ArrayList<>(sigs.values()));
      return r;
    }
    return builtinFunctions(m, type, pattern);
  }

  static final String BUILTINS_DB = "_orvex_builtins";

  /** The data sources whose names match the pattern, by name. */
  public static com.halvane.orvex.thrift.TGetDataSrcsResult dataSources(CatalogSnapshot s, String pattern) {
    com.halvane.orvex.thrift.TGetDataSrcsResult r = new com.halvane.orvex.thrift.TGetDataSrcsResult(
        new ArrayList<>(), new ArrayList<>(), new ArrayList<>(), new ArrayList<>());
    for (TCatalogObject o : s.userObjects.values()) {
      if (o.getType() != TCatalogObjectType.DATA_SOURCE) continue;
      com.halvane.orvex.thrift.TDataSource d = o.getData_source();
      if (!CatalogCache.matches(pattern, d.getName())) continue;
      r.addToData_src_names(d.getName());
      r.addToLocations(d.getHdfs_location());
      r.addToClass_names(d.getClass_name());
      r.addToApi_versions(d.getApi_version());
    }
    return r;
  }

  private static TGetFunctionsResult builtinFunctions(Manifest m, TFunctionType type, String pattern) {
    TreeMap<String, String> sigs = new TreeMap<>();
    if (type == TFunctionType.AGGREGATE) {
      for (String name : new String[] {"avg", "count", "max", "min", "sum"}) {
        if (CatalogCache.matches(pattern, name)) sigs.put(name + "(...)", "ANY");
      }
    } else {
      for (Manifest.Builtin b : m.builtins()) {
        if (b.sqlName.equals("-") || !CatalogCache.matches(pattern, b.sqlName)) continue;
        if (!b.sqlName.matches("[a-z_][a-z0-9_]*")) continue;
        sigs.put(b.sqlName + "(" + String.join(", ", b.argTypes) + (b.varargs ? "..." : "") + ")", b.returnType);
      }
    }
    TGetFunctionsResult r = new TGetFunctionsResult();
    r.setFn_signatures(new ArrayList<>(sigs.keySet()));
    r.setFn_ret_types(new ArrayList<>(sigs.values()));
    return r;
  }

  /** The planner's copy of one object; the CATALOG object names the service it came from. */
  public static TCatalogObject catalogObject(CatalogSnapshot s, TCatalogObject desc) throws PlannerException {
    if (desc.getType() == TCatalogObjectType.CATALOG) {
      TCatalogObject o = new TCatalogObject(TCatalogObjectType.CATALOG, s.version);
      o.setCatalog(new TCatalog(s.catalogServiceId != null ? s.catalogServiceId : new TUniqueId(0, 0)));
      return o;
    }
    if (desc.getType() == TCatalogObjectType.DATABASE && desc.isSetDb()) {
      return s.database(desc.getDb().getDb_name().toLowerCase(Locale.ROOT)).object;
    }
    if (desc.getType() == TCatalogObjectType.TABLE && desc.isSetTable()) {
      return s.table(desc.getTable().getDb_name().toLowerCase(Locale.ROOT),
          desc.getTable().getTbl_name().toLowerCase(Locale.ROOT)).object;
    }
    if ((desc.getType() == TCatalogObjectType.FUNCTION && desc.isSetFn())
        || (desc.getType() == TCatalogObjectType.DATA_SOURCE && desc.isSetData_source())) {
      TCatalogObject o = UserObjects.find(s.userObjects, desc);
      if (o != null) return o;
      throw new PlannerException("Catalog object not found: " + UserObjects.describe(desc));
    }
    throw new PlannerException("Catalog object not found: " + desc.getType());
  }

  // HiveServer2 metadata calls

  /**
   * A JDBC search pattern: "%" any sequence, "_" any one character, and the
   * search-string escape, a backslash, makes the character after it stand
   * for itself (clients escape the "_" of the names they look up:
   * item\_archive);
   * null or empty matches all.
   */
  static boolean like(String pattern, String s) {
    if (pattern == null || pattern.isEmpty() || pattern.equals("*")) return true;
    return CatalogCache.wildcard(pattern.toLowerCase(Locale.ROOT), s.toLowerCase(Locale.ROOT), '%', '_', '\\');
  }

  private static int jdbcType(SqlType t) {
    switch (t.kind) {
      case BOOLEAN: return 16;
      case TINYINT: return -6;
      case SMALLINT: return 5;
      case INT: return 4;
      case BIGINT: return -5;
      case FLOAT: return 6;
      case DOUBLE: return 8;
      case TIMESTAMP: return 93;
      case STRING: return 12;
      case DECIMAL: return 3;
      default: return 0;
    }
  }

  private static final SqlType[] TYPES = {SqlType.BOOLEAN, SqlType.TINYINT, SqlType.SMALLINT, SqlType.INT,
      SqlType.BIGINT, SqlType.FLOAT, SqlType.DOUBLE, SqlType.TIMESTAMP, SqlType.STRING,
      SqlType.cappedDecimal(SqlType.MAX_PRECISION, 0)};

  public static TResultSet hiveServer2(CatalogSnapshot s, Manifest m, TMetadataOpRequest r) throws PlannerException {
    List<TColumn> cols = new ArrayList<>();
    List<TResultRow> rows = new ArrayList<>();
    TPrimitiveType S = TPrimitiveType.STRING;
    TPrimitiveType I = TPrimitiveType.INT;
    TPrimitiveType SM = TPrimitiveType.SMALLINT;
    TPrimitiveType B = TPrimitiveType.BOOLEAN;
    if (r.getOpcode() == null) throw new PlannerException("Unknown metadata operation");
    switch (r.getOpcode()) {
      case GET_TYPE_INFO: {
        String[] names = {"TYPE_NAME", "DATA_TYPE", "PRECISION", "LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS",
            "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE", "FIXED_PREC_SCALE", "AUTO_INCREMENT",
            "LOCAL_TYPE_NAME", "MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "NUM_PREC_RADIX"};
        TPrimitiveType[] types = {S, I, I, S, S, S, SM, B, SM, B, B, B, S, SM, SM, I, I, I};
        for (int i = 0; i < names.length; ++i) cols.add(col(names[i], types[i]));
        for (SqlType t : TYPES) {
          boolean numeric = t.isNumeric();
          String name = t.isDecimal() ? "DECIMAL" : t.toString();
          rows.add(new TResultRow(List.of(str(name), i32(jdbcType(t)), i32(t.isDecimal() ? SqlType.MAX_PRECISION
              : null), str(t.kind == SqlType.Kind.STRING ? "'" : null), str(t.kind == SqlType.Kind.STRING ? "'" : null),
              str(t.isDecimal() ? "PRECISION,SCALE" : null), i16(1), bool(t.kind == SqlType.Kind.STRING), i16(3),
              bool(!numeric), bool(false), bool(false), str(null), i16(0), i16(t.isDecimal() ? SqlType.MAX_PRECISION : 0),
              i32(null), i32(null), i32(numeric ? 10 : null))));
        }
        break;
      }
      case GET_CATALOGS:
        cols.add(col("TABLE_CAT", S));
        break;
      case GET_SCHEMAS: {
        cols.add(col("TABLE_SCHEM", S));
        cols.add(col("TABLE_CATALOG", S));
        String pattern = r.isSetGet_schemas_req() ? r.getGet_schemas_req().getSchemaName() : null;
        for (String db : s.databases.keySet()) {
          if (like(pattern, db)) rows.add(new TResultRow(List.of(str(db), str(""))));
        }
        break;
      }
      case GET_TABLES: {
        for (String n : new String[] {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}) {
          cols.add(col(n, S));
        }
        String dbPattern = r.isSetGet_tables_req() ? r.getGet_tables_req().getSchemaName() : null;
        String tablePattern = r.isSetGet_tables_req() ? r.getGet_tables_req().getTableName() : null;
        List<String> types = r.isSetGet_tables_req() && r.getGet_tables_req().isSetTableTypes()
            ? r.getGet_tables_req().getTableTypes() : null;
        boolean tablesWanted = types == null || types.isEmpty();
        if (types != null) for (String t : types) tablesWanted |= t.equalsIgnoreCase("TABLE");
        if (!tablesWanted) break;
        for (CatalogSnapshot.Database d : s.databases.values()) {
          if (!like(dbPattern, d.name)) continue;
          for (String t : d.tables.keySet()) {
            if (like(tablePattern, t)) rows.add(new TResultRow(List.of(str(""), str(d.name), str(t), str("TABLE"), str(""))));
          }
        }
        break;
      }
      case GET_TABLE_TYPES:
        cols.add(col("TABLE_TYPE", S));
        rows.add(new TResultRow(List.of(str("TABLE"))));
        break;
      case GET_COLUMNS: {
        String[] names = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
            "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF",
            "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE",
            "SCOPE_CATALOG", "SCOPE_SCHEMA", "SCOPE_TABLE", "SOURCE_DATA_TYPE", "IS_AUTO_INCREMENT"};
        TPrimitiveType[] types = {S, S, S, S, I, S, I, I, I, I, I, S, S, I, I, I, I, S, S, S, S, SM, S};
        for (int i = 0; i < names.length; ++i) cols.add(col(names[i], types[i]));
        String dbPattern = r.isSetGet_columns_req() ? r.getGet_columns_req().getSchemaName() : null;
        String tablePattern = r.isSetGet_columns_req() ? r.getGet_columns_req().getTableName() : null;
        String colPattern = r.isSetGet_columns_req() ? r.getGet_columns_req().getColumnName() : null;
        for (CatalogSnapshot.Database d : s.databases.values()) {
          if (!like(dbPattern, d.name)) continue;
          for (CatalogSnapshot.Table t : d.tables.values()) {
            if (!like(tablePattern, t.name)) continue;
            int pos = 0;
            for (boolean keys : new boolean[] {false, true}) {
              for (CatalogSnapshot.Column c : ordered(t, keys)) {
                ++pos;
                if (!like(colPattern, c.name)) continue;
                boolean numeric = c.type.isNumeric();
                Integer size = c.type.isDecimal() ? Integer.valueOf(c.type.precision)
                    : c.type.kind == SqlType.Kind.STRING ? Integer.valueOf(Integer.MAX_VALUE) : null;
                rows.add(new TResultRow(List.of(str(""), str(d.name), str(t.name), str(c.name), i32(jdbcType(c.type)),
                    str(c.type.isDecimal() ? "DECIMAL" : c.type.toString()), i32(size), i32(null),
                    i32(c.type.isDecimal() ? c.type.scale : null), i32(numeric ? 10 : null), i32(1), str(""),
                    str(null), i32(null), i32(null), i32(null), i32(pos), str("YES"), str(null), str(null), str(null),
                    i16(null), str("NO"))));
              }
            }
          }
        }
        break;
      }
      case GET_FUNCTIONS: {
        for (String n : new String[] {"FUNCTION_CAT", "FUNCTION_SCHEM", "FUNCTION_NAME", "REMARKS"}) cols.add(col(n, S));
        cols.add(col("FUNCTION_TYPE", I));
        cols.add(col("SPECIFIC_NAME", S));
        String pattern = r.isSetGet_functions_req() ? r.getGet_functions_req().getFunctionName() : null;
        java.util.TreeSet<String> names = new java.util.TreeSet<>();
        for (Manifest.Builtin b : m.builtins()) {
          if (!b.sqlName.equals("-") && b.sqlName.matches("[a-z_][a-z0-9_]*")) names.add(b.sqlName);
        }
        for (String a : new String[] {"avg", "count", "max", "min", "sum"}) names.add(a);
        for (String n : names) {
          // 1: the function returns no table (DatabaseMetaData.functionNoTable).
          if (like(pattern, n)) rows.add(new TResultRow(List.of(str(""), str(""), str(n), str(""), i32(1), str(n))));
        }
        break;
      }
      default:
        throw new PlannerException("Unknown metadata operation " + r.getOpcode());
    }
    return new TResultSet(rows, new TResultSetMetadata(cols));
  }

  // The Hadoop configuration

  /** The properties file the JVM property orvex.hadoop.config_file names; empty without one. */
  public static Properties hadoopConfig() throws PlannerException {
    Properties p = new Properties();
    String file = System.getProperty("orvex.hadoop.config_file");
    if (file == null || file.isEmpty()) return p;
    try (InputStream in = Files.newInputStream(Paths.get(file))) {
      p.load(in);
    } catch (IOException | IllegalArgumentException e) {
      throw new PlannerException("Cannot read the Hadoop configuration " + file + ": " + e.getMessage());
    }
    return p;
  }

  /** Whether a value must not be shown: its key names a password, secret, key or token. */
  public static boolean secret(String key) {
    String k = key.toLowerCase(Locale.ROOT);
    return k.contains("password") || k.contains("secret") || k.contains("key") || k.contains("token");
  }

  public static String escapeHtml(String s) {
    StringBuilder out = new StringBuilder(s.length());
    for (int i = 0; i < s.length(); ++i) {
      char c = s.charAt(i);
      switch (c) {
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '&': out.append("&amp;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&#39;"); break;
        default: out.append(c);
      }
    }
    return out.toString();
  }

  /** The whole configuration, sorted by key, as text lines or as an HTML table. */
  public static String renderHadoopConfig(boolean asText) throws PlannerException {
    TreeMap<String, String> sorted = new TreeMap<>();
    Properties config = hadoopConfig();
    for (String k : config.stringPropertyNames()) sorted.put(k, secret(k) ? "<redacted>" : config.getProperty(k));
    StringBuilder out = new StringBuilder();
    if (asText) {
      out.append("Hadoop Configuration\n");
      for (Map.Entry<String, String> e : sorted.entrySet()) out.append(e.getKey()).append('=').append(e.getValue()).append('\n');
      return out.toString();
    }
    out.append("<h2>Hadoop Configuration</h2>\n<table class='table table-bordered table-hover'>\n")
        .append("<tr><th>Key</th><th>Value</th></tr>\n");
    for (Map.Entry<String, String> e : sorted.entrySet()) {
      out.append("<tr><td>").append(escapeHtml(e.getKey())).append("</td><td>").append(escapeHtml(e.getValue()))
          .append("</td></tr>\n");
    }
    out.append("</table>\n");
    return out.toString();
  }
}
