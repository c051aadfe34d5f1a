// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

import com.halvane.orvex.planner.parser.OrvexSqlParser.ColumnDefContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.CreateDatabaseContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.CreateTableContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.DescribeContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.DropDatabaseContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.DropTableContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.ShowCreateTableContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.ShowDatabasesContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.ShowTablesContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.StatementContext;
import com.halvane.orvex.planner.parser.OrvexSqlParser.UseContext;
import com.halvane.orvex.thrift.TAccessEvent;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TCatalogOpRequest;
import com.halvane.orvex.thrift.TCatalogOpType;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TCreateDbParams;
import com.halvane.orvex.thrift.TCreateTableParams;
import com.halvane.orvex.thrift.TDdlExecRequest;
import com.halvane.orvex.thrift.TComputeStatsParams;
import com.halvane.orvex.thrift.TDdlType;
import com.halvane.orvex.thrift.TDescribeTableOutputStyle;
import com.halvane.orvex.thrift.TDescribeTableParams;
import com.halvane.orvex.thrift.TDropDbParams;
import com.halvane.orvex.thrift.TDropTableOrViewParams;
import com.halvane.orvex.thrift.TExecRequest;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TResultSetMetadata;
import com.halvane.orvex.thrift.TShowDbsParams;
import com.halvane.orvex.thrift.TShowTablesParams;
import com.halvane.orvex.thrift.TStmtType;
import com.halvane.orvex.thrift.TTableName;
import com.halvane.orvex.thrift.TTableRowFormat;
import com.halvane.orvex.thrift.TUseDbParams;

/**
 * DDL, SHOW, DESCRIBE and USE statements to the catalog operations the
 * daemon carries out: the read-only ones and USE against the planner's
 * cache, the changing ones through the catalog daemon. The name and
 * location rules are checked here already, so a refused name never leaves
 * the planner.
 */
final class CatalogOps {
  private CatalogOps() {}

  static boolean isCatalogOp(Ast.StmtKind k) {
    switch (k) {
      case CREATE_DATABASE: case CREATE_TABLE: case DROP_DATABASE: case DROP_TABLE: case SHOW_DATABASES:
      case SHOW_TABLES: case DESCRIBE: case USE: case SHOW_CREATE_TABLE: case COMPUTE_STATS:
        return true;
      default:
        return false;
    }
  }

  private static TColumn column(String name) {
    return new TColumn(name, new TColumnType(TPrimitiveType.STRING));
  }

  /** [db, table] of a one- or two-part name, the session's database by default. */
  static String[] tableName(List<String> name, String sessionDb) throws PlannerException {
    if (name.size() == 1) return new String[] {sessionDb, name.get(0)};
    if (name.size() == 2) return new String[] {name.get(0), name.get(1)};
    throw new PlannerException("Invalid table name: " + String.join(".", name));
  }

  static TExecRequest plan(Ast.Statement s, String sessionDb, String user, AstBuilder builder,
      CatalogSnapshot snapshot) throws PlannerException {
    StatementContext ctx = (StatementContext) s.tree;
    TCatalogOpRequest op = new TCatalogOpRequest();
    List<TColumn> columns = new ArrayList<>();
    List<TAccessEvent> events = new ArrayList<>();
    switch (s.kind) {
      case CREATE_DATABASE: {
        CreateDatabaseContext c = (CreateDatabaseContext) ctx;
        String db = AstBuilder.identifier(c.identifier());
        CatalogStore.checkName("database", db);
        TCreateDbParams p = new TCreateDbParams(db);
        p.setIf_not_exists(c.EXISTS() != null);
        if (c.string() != null) p.setLocation(CatalogStore.checkLocation(AstBuilder.string(c.string())));
        op.setDdl_params(ddl(TDdlType.CREATE_DATABASE).setCreate_db_params(p));
        events.add(new TAccessEvent(db, TCatalogObjectType.DATABASE, "CREATE"));
        break;
      }
      case CREATE_TABLE: {
        CreateTableContext c = (CreateTableContext) ctx;
        String[] n = tableName(AstBuilder.qualifiedName(c.qualifiedName()), sessionDb);
        CatalogStore.checkName("database", n[0]);
        CatalogStore.checkName("table", n[1]);
        Set<String> seen = new HashSet<>();
        List<TColumn> cols = new ArrayList<>();
        List<TColumn> keys = new ArrayList<>();
        int keyStart = c.columnDef().size();
        if (c.PARTITIONED() != null) {
          // The key list follows the column list in the parse.
          keyStart = 0;
          for (int i = 0; i < c.columnDef().size(); ++i) {
            if (c.columnDef(i).getStart().getStartIndex() > c.PARTITIONED().getSymbol().getStartIndex()) break;
            keyStart = i + 1;
          }
        }
        for (int i = 0; i < c.columnDef().size(); ++i) {
          ColumnDefContext d = c.columnDef(i);
          String name = AstBuilder.identifier(d.identifier());
          if (!seen.add(name)) throw new PlannerException("Duplicate column name: " + name);
          TColumn col = new TColumn(name, builder.typeName(d.typeName()).toThrift());
          (i < keyStart ? cols : keys).add(col);
        }
        TCreateTableParams p = new TCreateTableParams(new TTableName(n[0], n[1]), cols, THdfsFileFormat.TEXT,
            c.EXTERNAL() != null, c.EXISTS() != null, user == null ? "" : user);
        if (!keys.isEmpty()) p.setPartition_columns(keys);
        if (c.STORED() != null) {
          String format = AstBuilder.identifier(c.identifier()).toUpperCase(Locale.ROOT);
          if (format.equals("TEXTFILE")) p.setFile_format(THdfsFileFormat.TEXT);
          else if (format.equals("PARQUET") || format.equals("PARQUETFILE")) p.setFile_format(THdfsFileFormat.PARQUET);
          else throw new PlannerException("not supported: STORED AS " + format);
        }
        if (c.TERMINATED() != null) {
          String delim = AstBuilder.string(c.string(0));
          if (delim.getBytes(java.nio.charset.StandardCharsets.UTF_8).length != 1 || delim.equals("\n")
              || delim.equals("\0")) {
            throw new PlannerException("Invalid field terminator: one character other than a line end or NUL is needed");
          }
          TTableRowFormat rf = new TTableRowFormat();
          rf.setField_terminator(delim);
          p.setRow_format(rf);
        }
        if (c.LOCATION() != null) {
          p.setLocation(CatalogStore.checkLocation(AstBuilder.string(c.string(c.string().size() - 1))));
        } else if (c.EXTERNAL() != null) {
          throw new PlannerException("An external table needs a LOCATION");
        }
        op.setDdl_params(ddl(TDdlType.CREATE_TABLE).setCreate_table_params(p));
        events.add(new TAccessEvent(n[0] + "." + n[1], TCatalogObjectType.TABLE, "CREATE"));
        break;
      }
      case DROP_DATABASE: {
        DropDatabaseContext c = (DropDatabaseContext) ctx;
        String db = AstBuilder.identifier(c.identifier());
        TDropDbParams p = new TDropDbParams(db, c.EXISTS() != null);
        if (c.CASCADE() != null) p.setCascade(true);
        op.setDdl_params(ddl(TDdlType.DROP_DATABASE).setDrop_db_params(p));
        events.add(new TAccessEvent(db, TCatalogObjectType.DATABASE, "DROP"));
        break;
      }
      case DROP_TABLE: {
        DropTableContext c = (DropTableContext) ctx;
        String[] n = tableName(AstBuilder.qualifiedName(c.qualifiedName()), sessionDb);
        op.setDdl_params(ddl(TDdlType.DROP_TABLE).setDrop_table_or_view_params(
            new TDropTableOrViewParams(new TTableName(n[0], n[1]), c.EXISTS() != null)));
        events.add(new TAccessEvent(n[0] + "." + n[1], TCatalogObjectType.TABLE, "DROP"));
        break;
      }
      case SHOW_DATABASES: {
        ShowDatabasesContext c = (ShowDatabasesContext) ctx;
        op.setOp_type(TCatalogOpType.SHOW_DBS);
        TShowDbsParams p = new TShowDbsParams();
        if (c.string() != null) p.setShow_pattern(AstBuilder.string(c.string()));
        op.setShow_dbs_params(p);
        columns.add(column("name"));
        break;
      }
      case SHOW_TABLES: {
        ShowTablesContext c = (ShowTablesContext) ctx;
        op.setOp_type(TCatalogOpType.SHOW_TABLES);
        TShowTablesParams p = new TShowTablesParams();
        String db = c.identifier() != null ? AstBuilder.identifier(c.identifier()) : sessionDb;
        snapshot.database(db);
        p.setDb(db);
        if (c.string() != null) p.setShow_pattern(AstBuilder.string(c.string()));
        op.setShow_tables_params(p);
        columns.add(column("name"));
        break;
      }
      case DESCRIBE: {
        DescribeContext c = (DescribeContext) ctx;
        String[] n = tableName(AstBuilder.qualifiedName(c.qualifiedName()), sessionDb);
        snapshot.table(n[0], n[1]);
        op.setOp_type(TCatalogOpType.DESCRIBE);
        op.setDescribe_table_params(new TDescribeTableParams(n[0], n[1], TDescribeTableOutputStyle.MINIMAL));
        columns.add(column("name"));
        columns.add(column("type"));
        columns.add(column("comment"));
        events.add(new TAccessEvent(n[0] + "." + n[1], TCatalogObjectType.TABLE, "VIEW_METADATA"));
        break;
      }
      case SHOW_CREATE_TABLE: {
        ShowCreateTableContext c = (ShowCreateTableContext) ctx;
        String[] n = tableName(AstBuilder.qualifiedName(c.qualifiedName()), sessionDb);
        snapshot.table(n[0], n[1]);
        op.setOp_type(TCatalogOpType.SHOW_CREATE_TABLE);
        op.setShow_create_table_params(new TTableName(n[0], n[1]));
        columns.add(column("result"));
        events.add(new TAccessEvent(n[0] + "." + n[1], TCatalogObjectType.TABLE, "VIEW_METADATA"));
        break;
      }
      case COMPUTE_STATS: {
        String[] n = tableName(s.name, sessionDb);
        CatalogSnapshot.Table t = snapshot.table(n[0], n[1]);
        op.setDdl_params(ddl(TDdlType.COMPUTE_STATS).setCompute_stats_params(computeStats(t)));
        columns.add(column("summary"));
        events.add(new TAccessEvent(t.fullName(), TCatalogObjectType.TABLE, "ALTER"));
        events.add(new TAccessEvent(t.fullName(), TCatalogObjectType.TABLE, "SELECT"));
        break;
      }
      case USE: {
        String db = AstBuilder.identifier(((UseContext) ctx).identifier());
        snapshot.database(db);
        op.setOp_type(TCatalogOpType.USE);
        op.setUse_db_params(new TUseDbParams(db));
        break;
      }
      default:
        throw new PlannerException("not supported yet: " + s.kind.text);
    }
    if (op.isSetDdl_params()) op.setOp_type(TCatalogOpType.DDL);
    TExecRequest r = new TExecRequest();
    r.setStmt_type(TStmtType.DDL);
    r.setCatalog_op_request(op);
    r.setResult_set_metadata(new TResultSetMetadata(columns));
    r.setAccess_events(events);
    r.setAnalysis_warnings(new ArrayList<>());
    return r;
  }

  private static String quoted(String name) {
    return "`" + name + "`";
  }

  /**
   * The two statistics queries, in the layout the daemon reads: the table's
   * row count then each partition key as STRING, grouped by the keys; per
   * column its distinct-value estimate as STRING labelled with the column's
   * name, its NULL count (BIGINT), its largest and average size (INT and
   * DOUBLE: the slot size for fixed-size types, 0 for a column without
   * values). Names are the catalog's checked ones, quoted.
   */
  static TComputeStatsParams computeStats(CatalogSnapshot.Table t) {
    String from = " FROM " + quoted(t.db) + "." + quoted(t.name);
    StringBuilder tbl = new StringBuilder("SELECT count(*)");
    StringBuilder groups = new StringBuilder();
    StringBuilder cols = new StringBuilder();
    Manifest manifest = Manifest.get();
    for (CatalogSnapshot.Column c : t.columns) {
      String q = quoted(c.name);
      if (c.partitionKey) {
        tbl.append(", CAST(").append(q).append(" AS STRING)");
        groups.append(groups.length() == 0 ? " GROUP BY " : ", ").append(q);
        continue;
      }
      cols.append(cols.length() == 0 ? "SELECT " : ", ");
      boolean estimable = Aggregates.resultType("ndv", c.type) != null;
      // No estimator for this type: "-1", the count of an unknown.
      cols.append(estimable ? "ndv(" + q + ")" : "CAST(-1 AS STRING)").append(" AS ").append(q);
      cols.append(", CAST(count(*) - count(").append(q).append(") AS BIGINT)");
      if (c.type.kind == SqlType.Kind.STRING) {
        cols.append(", CAST(ifnull(max(length(").append(q).append(")), 0) AS INT)");
        cols.append(", CAST(ifnull(avg(length(").append(q).append(")), 0) AS DOUBLE)");
      } else {
        int size = manifest.slotSize(c.type);
        cols.append(", CAST(").append(size).append(" AS INT), CAST(").append(size).append(" AS DOUBLE)");
      }
    }
    TComputeStatsParams p = new TComputeStatsParams(new TTableName(t.db, t.name), tbl + from + groups);
    if (cols.length() > 0) p.setCol_stats_query(cols + from);
    return p;
  }

  private static TDdlExecRequest ddl(TDdlType type) {
    TDdlExecRequest r = new TDdlExecRequest();
    r.setDdl_type(type);
    return r;
  }
}
