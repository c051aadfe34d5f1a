// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.apache.thrift.TException;

import com.halvane.orvex.thrift.TAccessEvent;
import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogOpRequest;
import com.halvane.orvex.thrift.TCatalogOpType;
import com.halvane.orvex.thrift.TCreateTableParams;
import com.halvane.orvex.thrift.TDdlExecRequest;
import com.halvane.orvex.thrift.TDdlType;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.TTableName;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TColumnValue;
import com.halvane.orvex.thrift.TExecRequest;
import com.halvane.orvex.thrift.TExplainResult;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TQueryCtx;
import com.halvane.orvex.thrift.TResultRow;
import com.halvane.orvex.thrift.TResultSetMetadata;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TStmtType;

/**
 * Statement to execution request: parse, analyse against one catalog
 * snapshot, plan. Holds no state of a call, so one instance serves every
 * thread.
 */
public final class Frontend {
  private static final Pattern TEST_PLAN = Pattern.compile("\\A\\s*/\\*\\s*plan:([A-Za-z0-9_\\-]+)\\s*\\*/");

  private final CatalogCache catalog;
  private final Manifest manifest;

  public Frontend(CatalogCache catalog, Manifest manifest) {
    this.catalog = catalog;
    this.manifest = manifest;
  }

  /** What planning one statement gives: the request, and the explanation lines. */
  private static final class Planned {
    TExecRequest request;
    List<String> explain;
  }

  public Manifest manifest() { return manifest; }

  public TExecRequest createExecRequest(TQueryCtx ctx) throws PlannerException, TException {
    TExecRequest registered = testPlan(ctx);
    if (registered != null) return registered;
    return plan(ctx).request;
  }

  public String explain(TQueryCtx ctx) throws PlannerException, TException {
    return String.join("\n", plan(ctx).explain);
  }

  private Planned plan(TQueryCtx ctx) throws PlannerException {
    return plan(ctx, catalog.snapshot());
  }

  private Planned plan(TQueryCtx ctx, CatalogSnapshot snapshot) throws PlannerException {
    if (ctx.getRequest() == null) throw new PlannerException("Empty statement");
    Ast.Statement stmt = SqlParser.parse(ctx.getRequest().getStmt());
    String db = ctx.getSession() != null ? ctx.getSession().getDatabase() : null;
    if (CatalogOps.isCatalogOp(stmt.kind)) {
      Planned out = new Planned();
      String user = ctx.getSession() != null ? ctx.getSession().getConnected_user() : "";
      out.request = CatalogOps.plan(stmt, db == null || db.isEmpty() ? "default" : db, user,
          new AstBuilder(ctx.getRequest().getStmt()), snapshot);
      out.request.setQuery_options(ctx.getRequest().getQuery_options());
      out.explain = new ArrayList<>();
      return out;
    }
    ConstFolder folder = new ConstFolder(manifest, ctx);
    Analyzer.Result analysis = new Analyzer(snapshot, manifest, db, folder).analyze(stmt);
    Ast.Statement query = stmt.kind == Ast.StmtKind.EXPLAIN ? stmt.explained : stmt;
    Planner planner = new Planner(manifest, ctx, folder);
    Planner.Plan plan = planner.plan(query.query, analysis);

    Planned out = new Planned();
    TExecRequest r = new TExecRequest();
    r.setQuery_options(ctx.getRequest().getQuery_options());
    r.setAnalysis_warnings(new ArrayList<>(analysis.warnings));
    List<TAccessEvent> events = new ArrayList<>();
    for (String t : analysis.tablesRead) events.add(new TAccessEvent(t, TCatalogObjectType.TABLE, "SELECT"));
    r.setAccess_events(events);
    out.explain = plan.explain;
    if (stmt.kind == Ast.StmtKind.EXPLAIN) {
      r.setStmt_type(TStmtType.EXPLAIN);
      List<TResultRow> rows = new ArrayList<>();
      for (String line : plan.explain) {
        TColumnValue v = new TColumnValue();
        v.setString_val(line);
        rows.add(new TResultRow(List.of(v)));
      }
      r.setExplain_result(new TExplainResult(rows));
      List<TColumn> cols = new ArrayList<>();
      cols.add(new TColumn("Explain String", new TColumnType(TPrimitiveType.STRING)));
      r.setResult_set_metadata(new TResultSetMetadata(cols));
    } else if (analysis.insert != null) {
      r.setStmt_type(TStmtType.DML);
      events.add(new TAccessEvent(analysis.insert.table.fullName(), TCatalogObjectType.TABLE, "INSERT"));
      TResultSetMetadata md = new TResultSetMetadata(new ArrayList<>());
      r.setResult_set_metadata(md);
      r.setQuery_exec_request(plan.request);
    } else {
      r.setStmt_type(TStmtType.QUERY);
      List<TColumn> cols = new ArrayList<>();
      for (int i = 0; i < analysis.labels.size(); ++i) {
        cols.add(new TColumn(analysis.labels.get(i), analysis.types.get(i).toThrift()));
      }
      TResultSetMetadata md = new TResultSetMetadata(cols);
      r.setResult_set_metadata(md);
      plan.request.setResult_set_metadata(md);
      r.setQuery_exec_request(plan.request);
    }
    out.request = r;
    return out;
  }

  /**
   * The tests' plans the subset cannot express: with the property
   * orvex.planner.test_plan_dir set, a statement starting with the comment
   * "plan:NAME" takes the binary TExecRequest in NAME.plan of that directory
   * (its query context and options replaced by the incoming ones), or the
   * error that NAME.txt holds after "throw ". Without the property the
   * comment is an ordinary comment.
   */
  private TExecRequest testPlan(TQueryCtx ctx) throws PlannerException, TException {
    String dir = System.getProperty("orvex.planner.test_plan_dir");
    if (dir == null || dir.isEmpty() || ctx.getRequest() == null || ctx.getRequest().getStmt() == null) return null;
    Matcher m = TEST_PLAN.matcher(ctx.getRequest().getStmt());
    if (!m.find()) return null;
    String name = m.group(1);
    try {
      Path text = Paths.get(dir, name + ".txt");
      if (Files.exists(text)) {
        String entry = new String(Files.readAllBytes(text), java.nio.charset.StandardCharsets.UTF_8).trim();
        if (entry.startsWith("throw ")) throw new PlannerException(entry.substring("throw ".length()));
        // The answer of a frontend-support native, for tests (NativeProbe).
        if (entry.startsWith("native ")) throw new PlannerException("native answer: " + NativeProbe.call(entry.substring(7)));
        if (entry.equals("fault null")) {
          Object nothing = null;
          return (TExecRequest) nothing.getClass().cast(null);
        }
        if (entry.equals("fault stack")) return overflow(0);
        if (entry.startsWith("ctas ")) return createTableAsSelect(ctx, entry);
        throw new PlannerException("Bad test plan entry " + name);
      }
      byte[] bytes = Files.readAllBytes(Paths.get(dir, name + ".plan"));
      TExecRequest r = new TExecRequest();
      ThriftLimits.readBinary(r, bytes);
      r.setQuery_options(ctx.getRequest().getQuery_options());
      if (r.isSetQuery_exec_request()) r.getQuery_exec_request().setQuery_ctx(ctx);
      return r;
    } catch (java.io.IOException e) {
      throw new PlannerException("No test plan " + name + ": " + e.getMessage());
    }
  }

  /**
   * The test entry "ctas [if_not_exists] DB.TABLE" with a SELECT on the
   * lines after it: CREATE TABLE AS SELECT as a daemon receives it, the
   * CREATE of a text table with the SELECT's columns, and its INSERT planned
   * against the very table object the catalog will make.
   */
  private TExecRequest createTableAsSelect(TQueryCtx ctx, String entry) throws PlannerException {
    int nl = entry.indexOf('\n');
    String[] head = (nl < 0 ? entry : entry.substring(0, nl)).trim().split("\\s+");
    String[] target = head[head.length - 1].toLowerCase(Locale.ROOT).split("\\.", 2);
    if (nl < 0 || head.length > 3 || (head.length == 3 && !head[1].equals("if_not_exists")) || target.length != 2) {
      throw new PlannerException("Bad test plan entry: ctas [if_not_exists] DB.TABLE, then the SELECT");
    }
    CatalogStore.checkName("database", target[0]);
    CatalogStore.checkName("table", target[1]);
    String select = entry.substring(nl + 1);
    CatalogSnapshot snapshot = catalog.snapshot();
    String sessionDb = ctx.getSession() != null ? ctx.getSession().getDatabase() : null;
    Analyzer.Result analysis =
        new Analyzer(snapshot, manifest, sessionDb, new ConstFolder(manifest, ctx)).analyze(SqlParser.parse(select));
    if (analysis.insert != null) throw new PlannerException("Bad test plan entry: ctas needs a SELECT");
    List<TColumn> cols = new ArrayList<>();
    for (int i = 0; i < analysis.labels.size(); ++i) {
      cols.add(new TColumn(analysis.labels.get(i), analysis.types.get(i).toThrift()));
    }
    String user = ctx.getSession() != null ? ctx.getSession().getConnected_user() : "";
    TCreateTableParams params = new TCreateTableParams(new TTableName(target[0], target[1]), cols,
        THdfsFileFormat.TEXT, false, head.length == 3, user == null ? "" : user);
    TDdlExecRequest ddl = new TDdlExecRequest();
    ddl.setDdl_type(TDdlType.CREATE_TABLE_AS_SELECT);
    ddl.setCreate_table_params(params);
    TCatalogOpRequest op = new TCatalogOpRequest(TCatalogOpType.DDL);
    op.setDdl_params(ddl);

    // The INSERT over the catalog as it will be once the table exists.
    List<TCatalogObject> objects = new ArrayList<>();
    for (CatalogSnapshot.Database d : snapshot.databases.values()) {
      objects.add(d.object);
      for (CatalogSnapshot.Table t : d.tables.values()) objects.add(t.object);
    }
    objects.add(TableObjects.newTable(params, target[0], target[1],
        TableObjects.WAREHOUSE + "/" + target[0] + "/" + target[1]));
    CatalogCache withTable = new CatalogCache();
    withTable.apply(false, snapshot.catalogServiceId, objects, null);
    TQueryCtx insertCtx = ctx.deepCopy();
    insertCtx.getRequest().setStmt("INSERT INTO " + target[0] + "." + target[1] + " " + select);
    TExecRequest insert = plan(insertCtx, withTable.snapshot()).request;

    TExecRequest r = new TExecRequest();
    r.setStmt_type(TStmtType.DDL);
    r.setQuery_options(ctx.getRequest().getQuery_options());
    r.setCatalog_op_request(op);
    insert.getQuery_exec_request().setQuery_ctx(ctx);
    r.setQuery_exec_request(insert.getQuery_exec_request());
    r.setAccess_events(insert.getAccess_events());
    r.setAnalysis_warnings(insert.getAnalysis_warnings());
    List<TColumn> summary = new ArrayList<>();
    summary.add(new TColumn("summary", new TColumnType(TPrimitiveType.STRING)));
    r.setResult_set_metadata(new TResultSetMetadata(summary));
    return r;
  }

  private static TExecRequest overflow(int depth) {
    TExecRequest r = overflow(depth + 1);
    if (r != null) r.setStmt_type(TStmtType.QUERY);
    return r;
  }
}
