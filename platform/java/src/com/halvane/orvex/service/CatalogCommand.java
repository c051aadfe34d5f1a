// Copyright (c) the Orvex developers.

package com.halvane.orvex.service;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.planner.CatalogCache;
import com.halvane.orvex.planner.Frontend;
import com.halvane.orvex.planner.Manifest;
import com.halvane.orvex.planner.PlannerException;
import com.halvane.orvex.thrift.TCatalogOpRequest;
import com.halvane.orvex.thrift.TClientRequest;
import com.halvane.orvex.thrift.TExecRequest;
import com.halvane.orvex.thrift.TQueryCtx;
import com.halvane.orvex.thrift.TQueryOptions;
import com.halvane.orvex.thrift.TSessionState;
import com.halvane.orvex.thrift.TStmtType;

/**
 * Runs DDL, USE and SHOW statements straight against a catalog directory,
 * for fixtures and scripts, while no catalog daemon holds it:
 *
 *   java ... com.halvane.orvex.service.CatalogCommand --catalog-dir DIR [STATEMENT ...]
 *
 * Without statements on the command line they are read from standard input,
 * separated by ";". Each is planned by the planner over the directory's
 * current objects and carried out by the catalog; SHOW prints one name a
 * line. The first failure is printed to standard error and ends the run
 * with exit code 1.
 */
public final class CatalogCommand {
  private CatalogCommand() {}

  /** Splits a script at ";" outside quotes, backquotes and comments. */
  static List<String> split(String script) {
    List<String> out = new ArrayList<>();
    StringBuilder cur = new StringBuilder();
    char quote = 0;
    for (int i = 0; i < script.length(); ++i) {
      char c = script.charAt(i);
      if (quote != 0) {
        cur.append(c);
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '`') {
        quote = c;
      } else if (c == '-' && i + 1 < script.length() && script.charAt(i + 1) == '-') {
        while (i < script.length() && script.charAt(i) != '\n') ++i;
        cur.append('\n');
        continue;
      } else if (c == ';') {
        if (!cur.toString().trim().isEmpty()) out.add(cur.toString().trim());
        cur.setLength(0);
        continue;
      }
      cur.append(c);
    }
    if (!cur.toString().trim().isEmpty()) out.add(cur.toString().trim());
    return out;
  }

  public static void main(String[] args) {
    String dir = null;
    List<String> statements = new ArrayList<>();
    for (int i = 0; i < args.length; ++i) {
      if (args[i].equals("--catalog-dir") && i + 1 < args.length) {
        dir = args[++i];
      } else {
        statements.add(args[i]);
      }
    }
    if (dir == null) {
      System.err.println("usage: CatalogCommand --catalog-dir DIR [STATEMENT ...]");
      System.exit(2);
    }
    try {
      if (statements.isEmpty()) statements = split(readAll(System.in));
      System.setProperty("orvex.catalog.dir", dir);
      JniCatalog catalog = new JniCatalog(false, 1, "", 0, 0);
      try {
        run(catalog, dir, statements);
      } finally {
        catalog.close();
      }
    } catch (PlannerException | TException | IOException e) {
      System.err.println(e.getMessage());
      System.exit(1);
    }
  }

  private static String readAll(InputStream in) throws IOException {
    return new String(in.readAllBytes(), StandardCharsets.UTF_8);
  }

  private static void run(JniCatalog catalog, String dir, List<String> statements)
      throws PlannerException, TException {
    TSerializer ser = new TSerializer(new TBinaryProtocol.Factory());
    String db = "default";
    for (String stmt : statements) {
      // The planner sees the directory as it is now, with every earlier change.
      CatalogCache cache = new CatalogCache();
      cache.loadDirectory(Paths.get(dir));
      Frontend fe = new Frontend(cache, Manifest.get());
      TQueryCtx ctx = new TQueryCtx();
      ctx.setRequest(new TClientRequest(stmt, new TQueryOptions()));
      TSessionState session = new TSessionState();
      session.setDatabase(db);
      session.setConnected_user(System.getProperty("user.name", ""));
      ctx.setSession(session);
      TExecRequest r = fe.createExecRequest(ctx);
      if (r.getStmt_type() != TStmtType.DDL) {
        throw new PlannerException("Only DDL, USE and SHOW statements run here: " + stmt);
      }
      TCatalogOpRequest op = r.getCatalog_op_request();
      switch (op.getOp_type()) {
        case DDL:
          catalog.execDdl(ser.serialize(op.getDdl_params()));
          break;
        case USE:
          db = op.getUse_db_params().getDb();
          break;
        case SHOW_DBS:
          for (String n : CatalogCache.dbNames(cache.snapshot(),
              op.getShow_dbs_params().isSetShow_pattern() ? op.getShow_dbs_params().getShow_pattern() : null)) {
            System.out.println(n);
          }
          break;
        case SHOW_TABLES:
          for (String n : CatalogCache.tableNames(cache.snapshot(), op.getShow_tables_params().getDb(),
              op.getShow_tables_params().isSetShow_pattern() ? op.getShow_tables_params().getShow_pattern() : null)) {
            System.out.println(n);
          }
          break;
        default:
          throw new PlannerException("Only DDL, USE and SHOW statements run here: " + stmt);
      }
    }
  }
}
