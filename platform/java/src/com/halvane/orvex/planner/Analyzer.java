// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

import com.halvane.orvex.planner.Ast.Expr;
import com.halvane.orvex.planner.Ast.ExprKind;

/**
 * Names, types and built-ins of a parsed statement, against one catalog
 * snapshot and the manifest. Errors name the construct and where it stands.
 * An analyser serves one statement; the planner makes a new one per call.
 */
public final class Analyzer {
  /** One table of a FROM clause: its rows get one tuple. */
  public static final class TableInstance {
    public final CatalogSnapshot.Table table;
    public final String alias;
    /** Whether an outer join may give it NULL rows. */
    public boolean nullable;
    /**
     * A named query of a WITH: its own analysed tree, whose outputs are the columns of 'table'
     * (which then stands for no catalog object); null for a catalog table.
     */
    public Ast.Query view;

    TableInstance(CatalogSnapshot.Table table, String alias) {
      this.table = table;
      this.alias = alias;
    }
  }

  /** A column reference resolved to a table of some scope. */
  public static final class Column {
    public final TableInstance source;
    public final CatalogSnapshot.Column column;

    Column(TableInstance source, CatalogSnapshot.Column column) {
      this.source = source;
      this.column = column;
    }
  }

  /** count, sum, min, max or avg over one argument (none for count(*)). */
  public static final class AggregateCall {
    public final String name;
    public final SqlType argType;
    public final SqlType resultType;

    AggregateCall(String name, SqlType argType, SqlType resultType) {
      this.name = name;
      this.argType = argType;
      this.resultType = resultType;
    }
  }

  /** What analysis gives the planner and the client. */
  public static final class Result {
    public final List<String> labels = new ArrayList<>();
    public final List<SqlType> types = new ArrayList<>();
    /** Every table read, "db.table". */
    public final Set<String> tablesRead = new LinkedHashSet<>();
    public final List<String> warnings = new ArrayList<>();
    /** An INSERT's target, null for a query. */
    public Insert insert;
  }

  /** Where an INSERT writes: the table, its columns and keys, each key's static value (null: dynamic). */
  public static final class Insert {
    public CatalogSnapshot.Table table;
    public final List<CatalogSnapshot.Column> columns = new ArrayList<>();
    public final List<CatalogSnapshot.Column> keys = new ArrayList<>();
    public final List<Expr> staticValues = new ArrayList<>();
    /** Per column (not key): the index of its value among the query's outputs, -1 for NULL. */
    public final List<Integer> columnValues = new ArrayList<>();
    public boolean overwrite;
  }

  private static final class Scope {
    final List<TableInstance> tables = new ArrayList<>();
    final Scope parent;
    /** Set when a column of the parent was used: the subquery is correlated. */
    boolean correlated;

    Scope(Scope parent) {
      this.parent = parent;
    }
  }

  private enum Clause {
    SELECT("the select list"), WHERE("WHERE"), GROUP_BY("GROUP BY"), HAVING("HAVING"),
    ORDER_BY("ORDER BY"), ON("ON"), LIMIT("LIMIT"), OFFSET("OFFSET"), PARTITION("PARTITION");

    final String text;

    Clause(String text) { this.text = text; }
  }

  private final CatalogSnapshot catalog;
  private final Manifest manifest;
  private final String defaultDb;
  private final Result result = new Result();
  /** Evaluates constants where a literal is needed; null: literals only. */
  private final ConstFolder folder;

  public Analyzer(CatalogSnapshot catalog, Manifest manifest, String defaultDb) {
    this(catalog, manifest, defaultDb, null);
  }

  Analyzer(CatalogSnapshot catalog, Manifest manifest, String defaultDb, ConstFolder folder) {
    this.catalog = catalog;
    this.manifest = manifest;
    this.defaultDb = defaultDb == null || defaultDb.isEmpty() ? "default" : defaultDb;
    this.folder = folder;
  }

  private static PlannerException error(Ast.Node n, String msg) {
    return PlannerException.at(n.line, n.column, msg);
  }

  // Statements

  public Result analyze(Ast.Statement s) throws PlannerException {
    switch (s.kind) {
      case QUERY:
        analyzeTop(s.query);
        foldConstants();
        return result;
      case EXPLAIN:
        if (s.explained.kind != Ast.StmtKind.QUERY) {
          throw new PlannerException("not supported yet: EXPLAIN " + s.explained.kind.text);
        }
        analyzeTop(s.explained.query);
        foldConstants();
        return result;
      case INSERT:
        if (s.query.values) insertedValues = s.query;
        analyzeTop(s.query);
        insert(s);
        foldConstants();
        return result;
      default:
        throw new PlannerException("not supported yet: " + s.kind.text);
    }
  }

  /**
   * Whether a value of 'from' may be written into a column of 'to': the widening order, and any
   * integer or decimal into FLOAT (the one assignment the common type of the two does not give,
   * because arithmetic of FLOAT with another number is DOUBLE).
   */
  static boolean widensTo(SqlType from, SqlType to) {
    if (from.isNull()) return true;
    if (to.kind == SqlType.Kind.FLOAT && (from.isInteger() || from.isDecimal())) return true;
    SqlType c = commonType(from, to);
    return c != null && c.equals(to);
  }

  private void insert(Ast.Statement s) throws PlannerException {
    String db = s.name.size() == 2 ? s.name.get(0) : defaultDb;
    if (s.name.size() > 2) throw error(s, "Invalid table name: " + String.join(".", s.name));
    CatalogSnapshot.Table t = catalog.table(db, s.name.get(s.name.size() - 1));
    if (t.object.getTable().getHdfs_table() == null) {
      throw error(s, "not supported: INSERT into " + t.fullName() + ", which is not an HDFS table");
    }
    Insert ins = new Insert();
    ins.table = t;
    ins.overwrite = s.overwrite;
    for (CatalogSnapshot.Column c : t.columns) (c.partitionKey ? ins.keys : ins.columns).add(c);
    for (int i = 0; i < ins.keys.size(); ++i) ins.staticValues.add(null);
    boolean[] named = new boolean[ins.keys.size()];
    if (s.partition == null) {
      if (!ins.keys.isEmpty()) {
        throw error(s, "Table " + t.fullName() + " is partitioned: the INSERT needs a PARTITION clause naming "
            + keyNames(ins.keys));
      }
    } else {
      if (ins.keys.isEmpty()) throw error(s, "Table " + t.fullName() + " is not partitioned: PARTITION is not allowed");
      for (Ast.PartitionItem item : s.partition) {
        int k = -1;
        for (int i = 0; i < ins.keys.size(); ++i) if (ins.keys.get(i).name.equals(item.column)) k = i;
        if (k < 0) throw error(item, "PARTITION names " + item.column + ", which is no partition key of " + t.fullName());
        if (named[k]) throw error(item, "PARTITION names " + item.column + " twice");
        named[k] = true;
        if (item.value == null) continue;
        if (item.value.kind != ExprKind.LITERAL) {
          String text = AstBuilder.abbreviate(item.value.text == null ? "" : item.value.text);
          boolean folded = false;
          if (ConstFolder.isConstant(item.value)) {
            expr(item.value, new Scope(null), Clause.PARTITION, false);
            folded = ConstFolder.isConstant(item.value) && folder != null && folder.fold(item.value);
          }
          if (!folded) {
            throw error(item, "The static value of partition key " + item.column + " does not fold to a literal: "
                + text);
          }
        } else {
          item.value.type = literalType(item.value);
        }
        SqlType keyType = ins.keys.get(k).type;
        if (!widensTo(item.value.type, keyType)) {
          throw error(item, "Partition key " + item.column + " of " + t.fullName() + " is " + keyType
              + ", its value is " + item.value.type);
        }
        ins.staticValues.set(k, item.value);
      }
      for (int i = 0; i < named.length; ++i) {
        if (!named[i]) throw error(s, "PARTITION does not name the key " + ins.keys.get(i).name + " of " + t.fullName());
      }
    }
    List<CatalogSnapshot.Column> targets = new ArrayList<>();
    if (s.columns == null) {
      targets.addAll(ins.columns);
      for (int i = 0; i < ins.columns.size(); ++i) ins.columnValues.add(i);
    } else {
      // The named columns take the values in their order; the others are NULL.
      for (int i = 0; i < ins.columns.size(); ++i) ins.columnValues.add(-1);
      for (String name : s.columns) {
        CatalogSnapshot.Column c = t.column(name);
        if (c == null) throw error(s, "The column list names " + name + ", which is no column of " + t.fullName());
        if (c.partitionKey) {
          throw error(s, "The column list names the partition key " + name + " of " + t.fullName()
              + ": its value goes in PARTITION");
        }
        int k = ins.columns.indexOf(c);
        if (ins.columnValues.get(k) >= 0) throw error(s, "The column list names " + name + " twice");
        ins.columnValues.set(k, targets.size());
        targets.add(c);
      }
    }
    for (int i = 0; i < ins.keys.size(); ++i) if (ins.staticValues.get(i) == null) targets.add(ins.keys.get(i));
    boolean values = s.query.values;
    String what = values ? "each VALUES row" : "the SELECT";
    if (result.types.size() != targets.size()) {
      List<String> names = new ArrayList<>();
      for (CatalogSnapshot.Column c : targets) names.add(c.name);
      throw error(s, "The INSERT into " + t.fullName() + " needs " + targets.size() + " value(s) ("
          + String.join(", ", names) + ") and " + what + " gives " + result.types.size());
    }
    // VALUES rows are assigned one by one, each straight to its column's type
    // (not through the common type of the rows, which a DECIMAL may lose digits to).
    List<List<SqlType>> rows = values ? s.query.termTypes : List.of(result.types);
    for (int r = 0; r < rows.size(); ++r) {
      for (int i = 0; i < targets.size(); ++i) {
        SqlType from = rows.get(r).get(i);
        SqlType to = targets.get(i).type;
        if (!widensTo(from, to)) {
          // No implicit narrowing: name the expression so the user can write the cast.
          String text = valueText(s.query, values ? r : 0, i);
          String cast = manifest.castFunction(from, to) == null ? ""
              : "; cast it to " + to + " to store it";
          throw error(values ? s.query.terms.get(r) : s, "Column " + targets.get(i).name + " of " + t.fullName()
              + " is " + to + ", value " + (i + 1) + " of "
              + (values ? "VALUES row " + (r + 1) : "the SELECT") + " is " + from
              + (text == null ? "" : " (" + text + ")") + cast);
        }
      }
    }
    if (values) {
      for (int i = 0; i < targets.size(); ++i) {
        s.query.types.set(i, targets.get(i).type);
        result.types.set(i, targets.get(i).type);
      }
    }
    result.insert = ins;
  }

  /**
   * The text of output 'column' of term 'term' as written, null when the term is no plain
   * SELECT list (a * or a nested query).
   */
  private static String valueText(Ast.Query q, int term, int column) {
    if (term >= q.terms.size() || !(q.terms.get(term) instanceof Ast.Select)) return null;
    List<Ast.SelectItem> items = ((Ast.Select) q.terms.get(term)).items;
    for (Ast.SelectItem item : items) if (item.star) return null;
    if (column >= items.size() || items.get(column).expr.text == null) return null;
    return AstBuilder.abbreviate(items.get(column).expr.text);
  }

  private static String keyNames(List<CatalogSnapshot.Column> keys) {
    List<String> names = new ArrayList<>();
    for (CatalogSnapshot.Column c : keys) names.add(c.name);
    return String.join(", ", names);
  }

  private void analyzeTop(Ast.Query q) throws PlannerException {
    List<SqlType> types = query(q, null, result.labels);
    result.types.addAll(types);
  }

  // Queries

  /** The output types of a query; its labels go to 'labels' when not null. */
  private List<SqlType> query(Ast.Query q, Scope outer, List<String> labels) throws PlannerException {
    Named saved = named;
    for (Ast.CommonTable t : q.with) named = new Named(t, named);
    try {
      return queryBody(q, outer, labels);
    } finally {
      named = saved;
    }
  }

  /**
   * The named queries in force: each with those visible where it was written, which its own
   * query sees (not itself: a WITH here is not recursive).
   */
  private static final class Named {
    final Ast.CommonTable def;
    final Named before;

    Named(Ast.CommonTable def, Named before) {
      this.def = def;
      this.before = before;
    }
  }

  private Named named;
  /** The VALUES an INSERT writes, whose rows need no common type. */
  private Ast.Query insertedValues;
  /** How deep named queries are being expanded, against a WITH that expands without end. */
  private int viewDepth;
  /**
   * Every use of a named query or a subquery in FROM is analysed and planned again, so a chain of
   * WITH queries each using the one before twice grows the plan as a power of two. The uses of
   * one statement, and the tokens they analyse between them, are bounded: such a statement is
   * refused before it costs the planner its memory.
   */
  static final int MAX_VIEW_EXPANSIONS = 1000;
  static final long MAX_EXPANDED_TOKENS = 1_000_000;
  private int viewExpansions;
  private long expandedTokens;
  /**
   * How many times what is being analysed will be planned: a NOT IN plans its subquery twice
   * (its counts and its values), so each NOT IN around doubles it. The uses above count so, and
   * NOT IN nesting is bounded, so that no statement plans more than a small multiple of itself.
   */
  private int plannedCopies = 1;
  static final int MAX_NOT_IN_NESTING = 6;

  /** A named query as a table of this reference: its query built and analysed again for it alone. */
  private TableInstance view(Named n, Ast.TableRef ref) throws PlannerException {
    if (viewDepth >= 64) {
      throw error(ref, "WITH queries and subqueries in FROM nest deeper than 64 at " + n.def.name);
    }
    viewExpansions += plannedCopies;
    if (viewExpansions > MAX_VIEW_EXPANSIONS) {
      throw error(ref, "The statement uses its WITH queries and subqueries in FROM more than " + MAX_VIEW_EXPANSIONS
          + " times, each planned again (here " + n.def.describe() + "): write it with fewer uses");
    }
    expandedTokens += (long) n.def.tokens * plannedCopies;
    if (expandedTokens > MAX_EXPANDED_TOKENS) {
      throw error(ref, "The statement's uses of its WITH queries and subqueries in FROM come to more than "
          + MAX_EXPANDED_TOKENS + " tokens, each planned again (here " + n.def.describe()
          + "): write it with fewer uses");
    }
    Ast.Query body = n.def.body.build();
    List<String> labels = new ArrayList<>();
    List<SqlType> types;
    Named saved = named;
    named = n.before;
    ++viewDepth;
    try {
      types = query(body, null, labels);
    } finally {
      named = saved;
      --viewDepth;
    }
    List<String> names = labels;
    if (n.def.columns != null) {
      if (n.def.columns.size() != types.size()) {
        throw error(n.def, n.def.describe() + " names " + n.def.columns.size() + " column(s) and its query gives "
            + types.size());
      }
      names = n.def.columns;
    }
    List<CatalogSnapshot.Column> cols = new ArrayList<>();
    for (int i = 0; i < types.size(); ++i) {
      for (CatalogSnapshot.Column c : cols) {
        if (c.name.equals(names.get(i))) {
          throw error(n.def, n.def.describe() + " has two columns named " + c.name
              + (n.def.inline ? ": name them with aliases"
                  : n.def.columns == null ? ": name them with aliases or a column list" : ""));
        }
      }
      cols.add(new CatalogSnapshot.Column(names.get(i), types.get(i), i, false));
    }
    CatalogSnapshot.Table table = new CatalogSnapshot.Table("", n.def.name, cols, 0, null);
    TableInstance t = new TableInstance(table, ref.alias != null ? ref.alias : n.def.name);
    t.view = body;
    return t;
  }

  private List<SqlType> queryBody(Ast.Query q, Scope outer, List<String> labels) throws PlannerException {
    List<SqlType> types = null;
    q.termTypes.clear();
    List<List<Expr>> outputs = new ArrayList<>();
    Select first = null;
    for (Ast.Node term : q.terms) {
      List<SqlType> t;
      List<String> termLabels = types == null ? labels : null;
      if (term instanceof Ast.Query) {
        t = query((Ast.Query) term, outer, termLabels);
      } else {
        Select sel = select((Ast.Select) term, outer, termLabels);
        if (q.values && !sel.ast.selectScalars.isEmpty()) {
          throw error(sel.ast.selectScalars.get(0), "not supported: scalar subquery in VALUES");
        }
        if (q.values) {
          for (Ast.SelectItem item : ((Ast.Select) term).items) {
            if (aggregateSyntax(item.expr) != null) {
              throw error(item, "VALUES takes no aggregate: " + AstBuilder.abbreviate(item.text));
            }
          }
        }
        if (first == null) first = sel;
        outputs.add(sel.outputs);
        t = sel.types();
      }
      q.termTypes.add(new ArrayList<>(t));
      if (types == null) {
        types = new ArrayList<>(t);
      } else {
        if (t.size() != types.size()) {
          throw error(term, (q.distinct ? "UNION" : "UNION ALL") + " branches have different numbers of columns: " + types.size()
              + " and " + t.size());
        }
        for (int i = 0; i < t.size(); ++i) {
          SqlType common = commonType(types.get(i), t.get(i));
          if (common == null && q == insertedValues) {
            // Each row goes to the target's types: the INSERT checks them row by row.
            continue;
          }
          if (common == null) {
            throw error(term, (q.values ? "VALUES" : q.distinct ? "UNION" : "UNION ALL") + " column " + (i + 1) + " has incompatible types "
                + types.get(i) + " and " + t.get(i));
          }
          types.set(i, common);
        }
      }
    }
    if (q.offset != null && q.orderBy.isEmpty()) {
      throw error(q.offset, "not supported: OFFSET without ORDER BY");
    }
    if (!q.orderBy.isEmpty()) {
      for (Ast.OrderItem o : q.orderBy) {
        Expr e = o.expr;
        if (e.kind == ExprKind.LITERAL && e.value instanceof BigInteger) {
          BigInteger pos = (BigInteger) e.value;
          if (pos.signum() <= 0 || pos.compareTo(BigInteger.valueOf(types.size())) > 0) {
            throw error(e, "ORDER BY position " + pos + " is not in the select list (1 to "
                + types.size() + ")");
          }
          continue;
        }
        if (q.terms.size() > 1 || first == null) {
          // Over a union only ordinals and output names can be sorted on.
          if (e.kind != ExprKind.COLUMN || e.path.size() != 1 || labels == null
              || !labels.contains(e.path.get(0))) {
            throw error(e, "not supported: ORDER BY over UNION ALL other than by position or column label");
          }
          continue;
        }
        first.orderBy(o);
      }
    }
    if (q.limit != null) count(q.limit, Clause.LIMIT);
    if (q.offset != null) count(q.offset, Clause.OFFSET);
    q.types = types;
    return types;
  }

  /**
   * A LIMIT or OFFSET: an integer literal, or a constant expression that the
   * back end folds into one (without the back end, literals only).
   */
  private long count(Expr e, Clause clause) throws PlannerException {
    String what = clause.text;
    String text = AstBuilder.abbreviate(e.text == null ? "" : e.text);
    if (e.kind != ExprKind.LITERAL) {
      if (!ConstFolder.isConstant(e)) throw error(e, what + " must be a constant expression: " + text);
      expr(e, new Scope(null), clause, false);
      if (!ConstFolder.isConstant(e)) throw error(e, what + " must be a constant expression: " + text);
      if (!e.type.isNull() && !e.type.isInteger()) {
        throw error(e, what + " must be an integer expression, not " + e.type + ": " + text);
      }
      if (folder == null || !folder.fold(e)) throw error(e, what + " must be a non-negative integer literal");
      if (e.literalKind == Ast.LiteralKind.NULL) throw error(e, what + " must not be NULL: " + text);
    }
    if (!(e.value instanceof BigInteger)) {
      throw error(e, what + " must be a non-negative integer literal");
    }
    BigInteger v = (BigInteger) e.value;
    if (v.signum() < 0 || v.bitLength() > 63) {
      throw error(e, what + " must be a non-negative integer below 2^63: "
          + (e.kind == ExprKind.LITERAL && text.equals(v.toString()) ? text : text + " is " + v));
    }
    e.type = SqlType.BIGINT;
    return v.longValue();
  }

  /** One analysed SELECT. */
  private final class Select {
    final Ast.Select ast;
    final Scope scope;
    final List<Expr> outputs = new ArrayList<>();
    final List<String> outputLabels = new ArrayList<>();
    boolean aggregated;

    Select(Ast.Select ast, Scope scope) {
      this.ast = ast;
      this.scope = scope;
    }

    List<SqlType> types() {
      List<SqlType> t = new ArrayList<>();
      for (Expr e : outputs) t.add(e.type);
      return t;
    }

    void orderBy(Ast.OrderItem o) throws PlannerException {
      Expr e = o.expr;
      // An output label names that output.
      if (e.kind == ExprKind.COLUMN && e.path.size() == 1) {
        int found = -1;
        for (int i = 0; i < outputLabels.size(); ++i) {
          if (outputLabels.get(i).equals(e.path.get(0)) && ast.items.get(Math.min(i, ast.items.size() - 1)).alias != null) {
            found = i;
          }
        }
        if (found >= 0) {
          e.type = outputs.get(found).type;
          return;
        }
      }
      expr(e, scope, Clause.ORDER_BY, aggregated && (!ast.distinct || ast.distinctAfterGrouping));
      if (ast.distinctAfterGrouping) {
        checkGrouped(e, ast.groupBy);
        if (!ofOutputs(e, outputs)) {
          throw error(e, "ORDER BY of a SELECT DISTINCT needs an expression of its select list: "
              + AstBuilder.abbreviate(e.text == null ? "" : e.text));
        }
      } else if (aggregated) {
        try {
          checkGrouped(e, ast.groupBy);
        } catch (PlannerException x) {
          if (!ast.distinct) throw x;
          throw error(e, "ORDER BY of a SELECT DISTINCT needs an expression of its select list: "
              + AstBuilder.abbreviate(e.text == null ? "" : e.text));
        }
      }
      if (ast.orderExprs == null) ast.orderExprs = new ArrayList<>();
      ast.orderExprs.add(e);
    }
  }

  private Select select(Ast.Select s, Scope outer, List<String> labels) throws PlannerException {
    Ast.Select saved = current;
    current = s;
    try {
      return selectOf(s, outer, labels);
    } finally {
      current = saved;
    }
  }

  /** The SELECT whose clauses are being analysed, which a scalar subquery in them is joined to. */
  private Ast.Select current;

  private Select selectOf(Ast.Select s, Scope outer, List<String> labels) throws PlannerException {
    Scope scope = new Scope(outer);
    Select sel = new Select(s, scope);
    // FROM: each ref becomes visible to the ON clauses after it.
    for (Ast.TableRef ref : s.from) {
      TableInstance t = resolveTable(ref);
      for (TableInstance other : scope.tables) {
        if (other.alias.equals(t.alias)) throw error(ref, "Duplicate table alias: " + t.alias);
      }
      switch (ref.join) {
        case LEFT_OUTER:
          t.nullable = true;
          break;
        case RIGHT_OUTER:
          for (TableInstance other : scope.tables) other.nullable = true;
          break;
        case FULL_OUTER:
          t.nullable = true;
          for (TableInstance other : scope.tables) other.nullable = true;
          break;
        default:
          break;
      }
      scope.tables.add(t);
      if (ref.on != null) {
        expr(ref.on, scope, Clause.ON, false);
        requireBoolean(ref.on, "ON");
        if (ref.join == Ast.JoinKind.LEFT_OUTER || ref.join == Ast.JoinKind.RIGHT_OUTER
            || ref.join == Ast.JoinKind.FULL_OUTER) {
          if (!hasEquality(ref.on, t, scope.tables)) {
            throw error(ref, "not supported: outer join without an equality between its two sides");
          }
        }
      }
    }
    if (s.where != null) {
      List<Expr> conjuncts = new ArrayList<>();
      conjuncts(s.where, conjuncts);
      for (Expr c : conjuncts) {
        if (c.kind == ExprKind.EXISTS || c.kind == ExprKind.IN_SUBQUERY) {
          semiJoin(c, scope);
        } else {
          expr(c, scope, Clause.WHERE, false);
        }
      }
      s.where.type = SqlType.BOOLEAN;
      for (Expr c : conjuncts) requireBoolean(c, "WHERE");
    }
    groupByPositions(s);
    if (s.distinct) {
      boolean grouped = !s.groupBy.isEmpty() || s.having != null;
      for (Ast.SelectItem item : s.items) grouped |= !item.star && aggregateSyntax(item.expr) != null;
      s.distinctAfterGrouping = grouped;
      if (!grouped) distinctGroups(s, scope);
    }
    for (Expr g : s.groupBy) expr(g, scope, Clause.GROUP_BY, false);
    // The select list.
    boolean anyAggregate = false;
    for (Ast.SelectItem item : s.items) {
      if (item.star) {
        boolean matched = false;
        for (TableInstance t : scope.tables) {
          if (item.starQualifier != null && !item.starQualifier.equals(t.alias)) continue;
          matched = true;
          for (CatalogSnapshot.Column c : t.table.columns) {
            Expr ref = new Expr(t, c, item);
            sel.outputs.add(ref);
            sel.outputLabels.add(c.name);
          }
        }
        if (!matched) {
          throw error(item, item.starQualifier == null ? "SELECT * without a FROM clause"
              : "Unknown table or alias: " + item.starQualifier);
        }
        continue;
      }
      expr(item.expr, scope, Clause.SELECT, true);
      anyAggregate |= containsAggregate(item.expr);
      sel.outputs.add(item.expr);
      sel.outputLabels.add(item.alias != null ? item.alias
          : item.expr.kind == ExprKind.COLUMN ? item.expr.path.get(item.expr.path.size() - 1)
          : item.text.toLowerCase());
    }
    if (s.having != null) {
      expr(s.having, scope, Clause.HAVING, true);
      requireBoolean(s.having, "HAVING");
      anyAggregate |= containsAggregate(s.having);
    }
    sel.aggregated = anyAggregate || !s.groupBy.isEmpty();
    if (sel.aggregated) {
      for (Expr o : sel.outputs) checkGrouped(o, s.groupBy);
      if (s.having != null) checkGrouped(s.having, s.groupBy);
    }
    if (!s.selectScalars.isEmpty() && s.distinct) {
      throw error(s.selectScalars.get(0), "not supported: SELECT DISTINCT of a subquery");
    }
    for (Expr sq : s.selectScalars) {
      // Its keys are outer columns, which above the aggregation are no longer rows' values.
      if (sel.aggregated && sq.correlatedValue != null) {
        throw error(sq, "not supported: correlated scalar subquery in the select list of a SELECT that aggregates");
      }
    }
    if (labels != null) labels.addAll(sel.outputLabels);
    s.resolved = new ArrayList<>(scope.tables);
    for (TableInstance t : scope.tables) if (t.view == null) result.tablesRead.add(t.table.fullName());
    selectsOf.add(sel);
    return sel;
  }

  private final List<Select> selectsOf = new ArrayList<>();

  /** A GROUP BY position k groups by the k-th select item, as if written there again. */
  private static void groupByPositions(Ast.Select s) throws PlannerException {
    for (int i = 0; i < s.groupBy.size(); ++i) {
      Expr g = s.groupBy.get(i);
      if (g.kind != ExprKind.LITERAL || !(g.value instanceof BigInteger)) continue;
      BigInteger pos = (BigInteger) g.value;
      if (pos.signum() <= 0 || pos.compareTo(BigInteger.valueOf(s.items.size())) > 0) {
        throw error(g, "GROUP BY position " + pos + " is not in the select list (1 to " + s.items.size() + ")");
      }
      for (Ast.SelectItem item : s.items) {
        if (item.star) throw error(g, "not supported: GROUP BY position with * in the select list");
      }
      Ast.SelectItem item = s.items.get(pos.intValue() - 1);
      if (aggregateSyntax(item.expr) != null) {
        throw error(g, "GROUP BY position " + pos + " names an aggregate: " + AstBuilder.abbreviate(item.text));
      }
      Expr copy = item.expr.syntaxCopy();
      if (copy == null) throw error(g, "not supported: GROUP BY position of a subquery");
      s.groupBy.set(i, copy);
    }
  }

  /**
   * SELECT DISTINCT without aggregates is the grouping by every output: the groups are written
   * from the select list (a * by the columns it stands for) before the list itself is analysed.
   */
  private static void distinctGroups(Ast.Select s, Scope scope) throws PlannerException {
    for (Ast.SelectItem item : s.items) {
      if (item.star) {
        for (TableInstance t : scope.tables) {
          if (item.starQualifier != null && !item.starQualifier.equals(t.alias)) continue;
          for (CatalogSnapshot.Column c : t.table.columns) s.groupBy.add(new Expr(t, c, item));
        }
        continue;
      }
      Expr copy = item.expr.syntaxCopy();
      if (copy == null) throw error(item, "not supported: SELECT DISTINCT of a subquery");
      s.groupBy.add(copy);
    }
  }

  /**
   * Once the whole statement is analysed: the back end folds the constant
   * subtrees of every SELECT's clauses (subqueries' SELECTs included), all
   * in one call once the plan is whole, so execution evaluates each of them
   * never, and the plan carries the value folding gave. An ORDER BY item is
   * folded below its top only: a whole item folded to an integer would read
   * as a position.
   */
  private void foldConstants() throws PlannerException {
    if (folder == null || !ConstFolder.enabledForSubtrees()) return;
    List<Expr> roots = new ArrayList<>();
    for (Select sel : selectsOf) {
      Ast.Select s = sel.ast;
      for (Ast.TableRef ref : s.from) roots.add(ref.on);
      roots.add(s.where);
      roots.addAll(s.groupBy);
      for (Ast.SelectItem item : s.items) if (!item.star) roots.add(item.expr);
      roots.add(s.having);
      if (s.orderExprs != null) for (Expr o : s.orderExprs) roots.addAll(o.children);
    }
    folder.noteSubtrees(roots);
  }

  private TableInstance resolveTable(Ast.TableRef ref) throws PlannerException {
    // A subquery in FROM sees the named queries in force where it stands.
    if (ref.inline != null) return view(new Named(ref.inline, named), ref);
    if (ref.name.size() == 1) {
      // A named query hides a table of its name.
      for (Named n = named; n != null; n = n.before) {
        if (n.def.name.equals(ref.name.get(0))) return view(n, ref);
      }
    }
    String db;
    String name;
    if (ref.name.size() == 1) {
      db = defaultDb;
      name = ref.name.get(0);
    } else if (ref.name.size() == 2) {
      db = ref.name.get(0);
      name = ref.name.get(1);
    } else {
      throw error(ref, "Invalid table name: " + String.join(".", ref.name));
    }
    CatalogSnapshot.Table t;
    try {
      t = catalog.table(db, name);
    } catch (PlannerException e) {
      throw error(ref, e.getMessage());
    }
    return new TableInstance(t, ref.alias != null ? ref.alias : name);
  }

  static void conjuncts(Expr e, List<Expr> out) {
    if (e.kind == ExprKind.AND) {
      conjuncts(e.child(0), out);
      conjuncts(e.child(1), out);
    } else {
      out.add(e);
    }
  }

  /** Whether the condition holds an equality between 'right' and the tables before it. */
  private static boolean hasEquality(Expr on, TableInstance right, List<TableInstance> all) {
    List<Expr> cs = new ArrayList<>();
    conjuncts(on, cs);
    for (Expr c : cs) {
      if (c.kind != ExprKind.COMPARE || !c.name.equals("eq")) continue;
      Set<TableInstance> l = tablesOf(c.child(0));
      Set<TableInstance> r = tablesOf(c.child(1));
      if (l.isEmpty() || r.isEmpty()) continue;
      if (l.equals(Set.of(right)) && !r.contains(right)) return true;
      if (r.equals(Set.of(right)) && !l.contains(right)) return true;
    }
    return false;
  }

  static Set<TableInstance> tablesOf(Expr e) {
    Set<TableInstance> out = new LinkedHashSet<>();
    collectTables(e, out);
    return out;
  }

  private static void collectTables(Expr e, Set<TableInstance> out) {
    if (e.kind == ExprKind.COLUMN && e.column != null) out.add(e.column.source);
    for (Expr c : e.children) collectTables(c, out);
  }

  // Subqueries

  /**
   * How deep IN, EXISTS and scalar subqueries (and the named queries and FROM subqueries around
   * them) nest: each level is a few frames of the analyser and planner, whose stacks a statement
   * nested as deep as the parser allows would overflow.
   */
  private int subqueryDepth;
  static final int MAX_SUBQUERY_DEPTH = 64;

  private void enterSubquery(Expr c) throws PlannerException {
    if (++subqueryDepth + viewDepth > MAX_SUBQUERY_DEPTH) {
      throw error(c, "Subqueries nest deeper than " + MAX_SUBQUERY_DEPTH);
    }
  }

  private void semiJoin(Expr c, Scope scope) throws PlannerException {
    enterSubquery(c);
    try {
      semiJoinOf(c, scope);
    } finally {
      --subqueryDepth;
    }
  }

  private void semiJoinOf(Expr c, Scope scope) throws PlannerException {
    Ast.Query q = c.subquery;
    if (!q.orderBy.isEmpty() || q.limit != null || q.offset != null) {
      throw error(c, "not supported: subquery other than a single SELECT");
    }
    boolean single = q.terms.size() == 1 && q.terms.get(0) instanceof Ast.Select;
    if (c.kind == ExprKind.IN_SUBQUERY) expr(c.child(0), scope, Clause.WHERE, false);
    int copies = plannedCopies;
    if (c.kind == ExprKind.IN_SUBQUERY && c.negated) {
      if (plannedCopies >= 1 << MAX_NOT_IN_NESTING) {
        throw error(c, "NOT IN subqueries nest deeper than " + MAX_NOT_IN_NESTING + " (each is planned twice)");
      }
      plannedCopies *= 2;
    }
    try {
      subqueryOf(c, q, single, scope);
    } finally {
      plannedCopies = copies;
    }
  }

  private void subqueryOf(Expr c, Ast.Query q, boolean single, Scope scope) throws PlannerException {
    int mark = crossings.size();
    Select sel = null;
    List<SqlType> types;
    if (single) {
      Ast.Select s = (Ast.Select) q.terms.get(0);
      // Duplicates in the subquery's rows change neither IN nor EXISTS.
      s.distinct = false;
      Named saved = named;
      for (Ast.CommonTable t : q.with) named = new Named(t, named);
      try {
        sel = select(s, scope, null);
      } finally {
        named = saved;
      }
      types = sel.types();
    } else {
      types = query(q, scope, null);
    }
    boolean correlated = reachesOut(mark, scope);
    if (c.kind == ExprKind.IN_SUBQUERY) {
      if (types.size() != 1) throw error(c, "Subquery of IN must return one column");
      if (commonType(c.child(0).type, types.get(0)) == null) {
        throw error(c, "Incompatible types in IN: " + c.child(0).type + " and " + types.get(0));
      }
    }
    c.type = SqlType.BOOLEAN;
    boolean scalars = single && !(sel.ast.whereScalars.isEmpty() && sel.ast.selectScalars.isEmpty());
    if (scalars && correlated) throw error(c, "not supported: scalar subquery in a correlated subquery");
    if (c.negated) {
      antiJoinOf(c, q, sel, single, types, correlated, scope, mark);
      return;
    }
    // A semi join's build side is the subquery's scans and joins, which take no IN or EXISTS of
    // their own: an uncorrelated subquery holding one is planned whole.
    boolean nested = single && holdsSemiJoin(sel.ast);
    if (nested && correlated && !sel.aggregated) {
      throw error(c, "not supported: IN or EXISTS inside a correlated IN or EXISTS subquery without GROUP BY");
    }
    if (single && !sel.aggregated && !scalars && !nested) {
      if (c.kind == ExprKind.EXISTS) existsEquality(c, sel, scope);
      return;
    }
    // Groups, aggregates or a UNION: the subquery is planned whole and joined on its outputs.
    c.wholeSubquery = true;
    if (!correlated) {
      if (c.kind == ExprKind.EXISTS) throw error(c, "not supported: uncorrelated EXISTS");
      return;
    }
    if (!single) throw error(c, "not supported: correlated subquery that is a UNION");
    // Without GROUP BY an aggregation gives a row for an outer row that no inner row matches
    // (a count of 0), which a join on grouped keys cannot give.
    if (sel.ast.groupBy.isEmpty()) {
      throw error(c, "not supported: correlated subquery with aggregates and no GROUP BY");
    }
    String elsewhere = "not supported: correlation outside the WHERE of a subquery with aggregates";
    correlationKeys(c, sel, scope, true, "not supported: correlation without an equality", elsewhere);
    // A subquery nested in it that reaches the outer row has no key to stand for that row.
    if (!reachesOutOnlyThrough(mark, scope, keyColumns(c))) throw error(c, elsewhere);
  }

  /** The columns of the outer sides of the correlation keys of 'c'. */
  private static Set<Expr> keyColumns(Expr c) {
    Set<Expr> out = java.util.Collections.newSetFromMap(new java.util.IdentityHashMap<>());
    for (Expr o : c.outerKeys) collectColumnRefs(o, out);
    return out;
  }

  /**
   * NOT IN and NOT EXISTS: the subquery is planned whole and its rows counted (and for NOT IN
   * its distinct values found) per correlation key, joined to the outer rows by outer joins that
   * keep every outer row once, and a filter over what they found decides (Planner.antiJoin).
   * A correlated one must be one SELECT tied to the outer row by equalities of its WHERE only.
   */
  private void antiJoinOf(Expr c, Ast.Query q, Select sel, boolean single, List<SqlType> types,
      boolean correlated, Scope scope, int mark) throws PlannerException {
    c.wholeSubquery = true;
    List<SqlType> outs = new ArrayList<>(types);
    if (correlated) {
      if (!single) throw error(c, "not supported: correlated subquery that is a UNION");
      if (sel.aggregated && sel.ast.groupBy.isEmpty()) {
        throw error(c, "not supported: correlated subquery with aggregates and no GROUP BY");
      }
      String other = "not supported: " + (c.kind == ExprKind.EXISTS ? "NOT EXISTS" : "NOT IN")
          + " of a subquery correlated other than by equalities in its WHERE";
      // Grouped, the keys join its groups; plain, its rows are grouped by them in the plan.
      outs.addAll(correlationKeys(c, sel, scope, sel.aggregated, other, other));
      if (!reachesOutOnlyThrough(mark, scope, keyColumns(c))) throw error(c, other);
    }
    q.types = outs;
  }

  /**
   * The correlation of subquery 'sel' of 'c' with the outer rows of 'scope', each an equality
   * `inner = outer` of its WHERE: the conjunct is no filter of its rows (Select.outerConjuncts),
   * its inner side becomes one more output (and group, when 'group'), and its outer side goes
   * to c.outerKeys, the key of the join with that output. Returns the types of the outputs
   * added. A correlation anywhere else (the select list, HAVING, ON) has no such key: 'elsewhere'
   * is the message refusing it.
   */
  private List<SqlType> correlationKeys(Expr c, Select sel, Scope scope, boolean group, String notEquality,
      String elsewhere) throws PlannerException {
    Ast.Select s = sel.ast;
    List<Expr> rest = new ArrayList<>();
    for (Ast.SelectItem item : s.items) if (!item.star) rest.add(item.expr);
    for (Ast.TableRef ref : s.from) if (ref.on != null) rest.add(ref.on);
    if (s.having != null) rest.add(s.having);
    List<Expr> cs = new ArrayList<>();
    if (s.where != null) conjuncts(s.where, cs);
    List<SqlType> added = new ArrayList<>();
    for (Expr x : cs) {
      if (sel.scope.tables.containsAll(tablesOf(x))) continue;
      int side = correlationSide(x, sel.scope.tables, scope.tables);
      if (side == 0) throw error(c, notEquality);
      Expr inner = x.child(side == 1 ? 0 : 1);
      Expr outer = x.child(side == 1 ? 1 : 0);
      s.outerConjuncts.add(x);
      if (group) s.groupBy.add(inner);
      s.items.add(itemOf(inner));
      added.add(inner.type);
      c.outerKeys.add(outer);
    }
    for (Expr x : rest) {
      if (!sel.scope.tables.containsAll(tablesOf(x))) throw error(c, elsewhere);
    }
    return added;
  }

  /**
   * A subquery as a value: uncorrelated, one column, and at most one row, which the back end has
   * no operator to check while it runs, so the planner must know it: an aggregation without
   * GROUP BY (one row; none when HAVING fails) or a LIMIT of 0 or 1. It is joined to the rows of
   * the SELECT it stands in, and no row of it (an empty subquery) is NULL.
   */
  private void scalarSubquery(Expr e, Scope scope, Clause clause, boolean aggregatesAllowed)
      throws PlannerException {
    Ast.Select owner = current;
    if ((clause != Clause.WHERE && clause != Clause.SELECT) || owner == null) {
      throw error(e, "not supported: scalar subquery in " + clause.text);
    }
    if (clause == Clause.SELECT && !aggregatesAllowed) {
      throw error(e, "not supported: scalar subquery inside an aggregate");
    }
    Ast.Query q = e.subquery;
    int mark = crossings.size();
    List<SqlType> types;
    enterSubquery(e);
    try {
      types = query(q, scope, null);
    } finally {
      --subqueryDepth;
    }
    if (types.size() != 1) throw error(e, "A scalar subquery must return one column, not " + types.size());
    if (reachesOut(mark, scope)) {
      correlatedScalar(e, scope, mark, types.get(0));
      (clause == Clause.WHERE ? owner.whereScalars : owner.selectScalars).add(e);
      return;
    }
    boolean oneRow = q.limit != null && ((BigInteger) q.limit.value).compareTo(BigInteger.ONE) <= 0;
    if (!oneRow && q.terms.size() == 1 && q.terms.get(0) instanceof Ast.Select) {
      Ast.Select s = (Ast.Select) q.terms.get(0);
      boolean aggregated = s.having != null;
      for (Ast.SelectItem item : s.items) aggregated |= !item.star && containsAggregate(item.expr);
      oneRow = aggregated && s.groupBy.isEmpty();
    }
    if (!oneRow) {
      throw error(e, "not supported: scalar subquery that may return more than one row (its row count is not"
          + " checked while it runs): make it an aggregate without GROUP BY, or give it LIMIT 1");
    }
    e.type = types.get(0);
    (clause == Clause.WHERE ? owner.whereScalars : owner.selectScalars).add(e);
  }

  /**
   * A scalar subquery tied to the outer row by equalities of its WHERE, whose one item is over
   * aggregates without GROUP BY: it is grouped by the inner sides of those equalities, each
   * aggregate call an output, and joined to the outer rows on them by an outer join. An outer
   * row that no group meets reads its aggregates as over no rows: NULL, and 0 for a count, so
   * the item (Expr.correlatedValue) over them is its value over no rows, whatever it is.
   */
  private void correlatedScalar(Expr e, Scope scope, int mark, SqlType type) throws PlannerException {
    Ast.Query q = e.subquery;
    if (q.terms.size() != 1 || !(q.terms.get(0) instanceof Ast.Select)) {
      throw error(e, "not supported: correlated scalar subquery that is a UNION");
    }
    if (!q.orderBy.isEmpty() || q.limit != null || q.offset != null) {
      throw error(e, "not supported: correlated scalar subquery with ORDER BY, LIMIT or OFFSET");
    }
    Ast.Select s = (Ast.Select) q.terms.get(0);
    Select sel = null;
    for (int i = selectsOf.size() - 1; i >= 0 && sel == null; --i) if (selectsOf.get(i).ast == s) sel = selectsOf.get(i);
    String shape = "not supported: correlated scalar subquery other than one item over aggregates without"
        + " GROUP BY or HAVING";
    if (sel == null || !sel.aggregated || !s.groupBy.isEmpty() || s.having != null || s.items.get(0).star) {
      throw error(e, shape);
    }
    if (!s.whereScalars.isEmpty() || !s.selectScalars.isEmpty()) {
      throw error(e, "not supported: scalar subquery in a correlated subquery");
    }
    Expr value = s.items.get(0).expr;
    List<Expr> calls = new ArrayList<>();
    aggregateCalls(value, calls);
    for (Expr a : calls) {
      switch (a.aggregate.name) {
        case "count": case "sum": case "min": case "max": case "avg":
          break;
        default:
          throw error(a, "not supported: " + a.aggregate.name + " in a correlated scalar subquery (its value over no"
              + " rows is not known)");
      }
    }
    String other = "not supported: correlated scalar subquery correlated other than by equalities in its WHERE";
    List<SqlType> keyTypes = correlationKeys(e, sel, scope, true, other, other);
    if (!reachesOutOnlyThrough(mark, scope, keyColumns(e))) throw error(e, other);
    // The outputs: each aggregate call, then the keys correlationKeys appended.
    List<Ast.SelectItem> keys = new ArrayList<>(s.items.subList(1, s.items.size()));
    s.items.clear();
    List<SqlType> types = new ArrayList<>();
    for (Expr a : calls) {
      s.items.add(itemOf(a));
      types.add(a.type);
    }
    s.items.addAll(keys);
    types.addAll(keyTypes);
    q.types = types;
    e.correlatedValue = value;
    e.type = type;
  }

  private static boolean holdsSemiJoin(Ast.Select s) {
    if (s.where == null) return false;
    List<Expr> cs = new ArrayList<>();
    conjuncts(s.where, cs);
    for (Expr x : cs) if (x.kind == ExprKind.EXISTS || x.kind == ExprKind.IN_SUBQUERY) return true;
    return false;
  }

  /** A select item of an analysed expression, where it stands, added as an output of a subquery. */
  private static Ast.SelectItem itemOf(Expr e) {
    Ast.SelectItem item = new Ast.SelectItem();
    item.at(e.line, ((Ast.Node) e).column);
    item.expr = e;
    item.text = e.text;
    return item;
  }

  /** Every aggregate call of 'e', each occurrence. */
  private static void aggregateCalls(Expr e, List<Expr> out) {
    if (e.aggregate != null) {
      out.add(e);
      return;
    }
    for (Expr c : e.children) aggregateCalls(c, out);
  }

  /**
   * 1 when 'x' is an equality of an expression of 'inner' tables (left) and one of 'outer'
   * tables (right), 2 when reversed, 0 otherwise.
   */
  private static int correlationSide(Expr x, List<TableInstance> inner, List<TableInstance> outer) {
    if (x.kind != ExprKind.COMPARE || !x.name.equals("eq")) return 0;
    Set<TableInstance> l = tablesOf(x.child(0));
    Set<TableInstance> r = tablesOf(x.child(1));
    if (l.isEmpty() || r.isEmpty()) return 0;
    if (inner.containsAll(l) && outer.containsAll(r)) return 1;
    if (inner.containsAll(r) && outer.containsAll(l)) return 2;
    return 0;
  }

  /** EXISTS of a plain SELECT: its WHERE must tie it to the outer row by an equality. */
  private static void existsEquality(Expr c, Select sel, Scope scope) throws PlannerException {
    boolean equality = false;
    if (sel.ast.where != null) {
      List<Expr> cs = new ArrayList<>();
      conjuncts(sel.ast.where, cs);
      for (Expr x : cs) if (correlationSide(x, sel.scope.tables, scope.tables) != 0) equality = true;
    }
    if (!equality) {
      throw error(c, sel.scope.correlated ? "not supported: correlation without an equality"
          : "not supported: uncorrelated EXISTS");
    }
  }

  /**
   * The scope each column resolved in when it was not the scope it was looked up from, in the
   * order of resolution: a subquery analysed since 'mark' is correlated with 'scope' when one of
   * them is 'scope' or a scope around it.
   */
  private final List<Scope> crossings = new ArrayList<>();
  /** The column that made each entry of 'crossings'. */
  private final List<Expr> crossingColumns = new ArrayList<>();

  /**
   * Whether every column of a subquery analysed since 'mark' that reaches 'scope' or a scope
   * around it is one of 'keys' (the outer sides of its correlation equalities): a reference
   * anywhere else, a nested subquery's included, has no join key to stand for it.
   */
  private boolean reachesOutOnlyThrough(int mark, Scope scope, Set<Expr> keys) {
    for (int i = mark; i < crossings.size(); ++i) {
      for (Scope s = scope; s != null; s = s.parent) {
        if (crossings.get(i) == s && !(s == scope && keys.contains(crossingColumns.get(i)))) return false;
      }
    }
    return true;
  }

  private static void collectColumnRefs(Expr e, Set<Expr> out) {
    if (e.kind == ExprKind.COLUMN) out.add(e);
    for (Expr c : e.children) collectColumnRefs(c, out);
  }

  private boolean reachesOut(int mark, Scope scope) {
    for (int i = mark; i < crossings.size(); ++i) {
      for (Scope s = scope; s != null; s = s.parent) if (crossings.get(i) == s) return true;
    }
    return false;
  }

  // Expressions

  private void requireBoolean(Expr e, String clause) throws PlannerException {
    if (e.type.kind != SqlType.Kind.BOOLEAN && !e.type.isNull()) {
      throw error(e, clause + " condition must be BOOLEAN, not " + e.type);
    }
  }

  static boolean containsAggregate(Expr e) {
    if (e.aggregate != null) return true;
    for (Expr c : e.children) if (containsAggregate(c)) return true;
    return false;
  }

  private static void checkGrouped(Expr e, List<Expr> groupBy) throws PlannerException {
    if (e.aggregate != null || e.kind == ExprKind.LITERAL) return;
    for (Expr g : groupBy) if (sameExpr(g, e)) return;
    if (e.kind == ExprKind.COLUMN) {
      throw error(e, "Column " + String.join(".", e.path)
          + " must appear in GROUP BY or be used in an aggregate function");
    }
    for (Expr c : e.children) checkGrouped(c, groupBy);
  }

  /** Whether 'e' is made of the outputs (and constants) only. */
  private static boolean ofOutputs(Expr e, List<Expr> outputs) {
    for (Expr o : outputs) if (sameExpr(o, e)) return true;
    if (e.kind == ExprKind.LITERAL) return true;
    if (e.kind == ExprKind.COLUMN || e.aggregate != null || e.subquery != null) return false;
    for (Expr c : e.children) if (!ofOutputs(c, outputs)) return false;
    return true;
  }

  /** An aggregate call written inside 'e', by name; null when none. */
  private static Expr aggregateSyntax(Expr e) {
    if (e.kind == ExprKind.STAR_CALL || (e.kind == ExprKind.CALL && Aggregates.isAggregate(e.name))) return e;
    for (Expr c : e.children) {
      Expr f = aggregateSyntax(c);
      if (f != null) return f;
    }
    return null;
  }

  static boolean sameExpr(Expr a, Expr b) {
    if (a.kind != b.kind) return false;
    if (a.kind == ExprKind.COLUMN) {
      return a.column != null && b.column != null && a.column.source == b.column.source
          && a.column.column == b.column.column;
    }
    if (a.kind == ExprKind.LITERAL) {
      return a.literalKind == b.literalKind && java.util.Objects.equals(a.value, b.value)
          && java.util.Objects.equals(a.type, b.type);
    }
    if (!java.util.Objects.equals(a.name, b.name) || a.negated != b.negated || a.distinct != b.distinct
        || a.children.size() != b.children.size() || !java.util.Objects.equals(a.castTarget, b.castTarget)) {
      return false;
    }
    for (int i = 0; i < a.children.size(); ++i) if (!sameExpr(a.child(i), b.child(i))) return false;
    return a.subquery == null && b.subquery == null;
  }

  private void expr(Expr e, Scope scope, Clause clause, boolean aggregatesAllowed) throws PlannerException {
    switch (e.kind) {
      case LITERAL:
        e.type = literalType(e);
        return;
      case COLUMN:
        resolveColumn(e, scope);
        return;
      case STAR_CALL:
        if (!e.name.equals("count")) throw error(e, "No matching function: " + e.name + "(*)");
        aggregate(e, scope, clause, aggregatesAllowed);
        return;
      case EXISTS:
      case IN_SUBQUERY:
        throw error(e, "not supported: subquery other than a top-level conjunct of WHERE");
      case SCALAR_SUBQUERY:
        scalarSubquery(e, scope, clause, aggregatesAllowed);
        return;
      default:
        break;
    }
    if (e.kind == ExprKind.CALL && Aggregates.isAggregate(e.name)) {
      aggregate(e, scope, clause, aggregatesAllowed);
      return;
    }
    for (Expr c : e.children) expr(c, scope, clause, aggregatesAllowed);
    switch (e.kind) {
      case AND:
      case OR:
      case NOT:
        resolveFunction(e, e.kind.name().toLowerCase());
        return;
      case ARITH:
      case COMPARE:
      case NEGATE:
      case BITNOT:
      case CALL:
        resolveFunction(e, e.name);
        return;
      case CAST: {
        SqlType from = e.child(0).type;
        SqlType to = e.castTarget;
        if (!from.equals(to) && !from.isNull() && manifest.castFunction(from, to) == null) {
          throw error(e, "Invalid type cast of " + AstBuilder.abbreviate(e.child(0).text) + " from " + from
              + " to " + to);
        }
        e.type = to;
        return;
      }
      case IS_NULL:
        e.type = SqlType.BOOLEAN;
        return;
      case LIKE: {
        for (Expr c : e.children) {
          if (c.type.kind != SqlType.Kind.STRING && !c.type.isNull()) {
            throw error(e, "LIKE needs STRING operands, not " + c.type);
          }
        }
        e.type = SqlType.BOOLEAN;
        return;
      }
      case IN_LIST: {
        SqlType t = e.child(0).type;
        for (Expr c : e.children) {
          SqlType n = commonType(t, c.type);
          if (n == null) throw error(c, "Incompatible types in IN: " + t + " and " + c.type);
          t = n;
        }
        if (manifestComparable(t) == false) throw error(e, "No matching function: eq(" + t + ", " + t + ")");
        e.type = SqlType.BOOLEAN;
        return;
      }
      case CASE: {
        int i = 0;
        SqlType operand = null;
        if (e.hasOperand) operand = e.child(i++).type;
        SqlType result = SqlType.NULL;
        int end = e.children.size() - (e.hasElse ? 1 : 0);
        for (; i < end; i += 2) {
          Expr when = e.child(i);
          if (operand != null) {
            if (commonType(operand, when.type) == null) {
              throw error(when, "Incompatible types in CASE: " + operand + " and " + when.type);
            }
          } else {
            requireBoolean(when, "WHEN");
          }
          result = combine(result, e.child(i + 1));
        }
        if (e.hasElse) result = combine(result, e.child(end));
        e.type = result;
        return;
      }
      default:
        throw error(e, "not supported: expression " + AstBuilder.abbreviate(e.text));
    }
  }

  private SqlType combine(SqlType acc, Expr branch) throws PlannerException {
    SqlType t = commonType(acc, branch.type);
    if (t == null) throw error(branch, "Incompatible types in CASE: " + acc + " and " + branch.type);
    return t;
  }

  private boolean manifestComparable(SqlType t) {
    if (t.isNull()) return true;
    for (Manifest.Builtin b : manifest.bySqlName("eq")) {
      if (b.argTypes.size() == 2 && b.argTypes.get(0).equals(Manifest.censusName(t))) return true;
    }
    return false;
  }

  private static SqlType literalType(Expr e) throws PlannerException {
    switch (e.literalKind) {
      case NULL: return SqlType.NULL;
      case BOOL: return SqlType.BOOLEAN;
      case STRING: return SqlType.STRING;
      case DOUBLE: return SqlType.DOUBLE;
      case INT: {
        BigInteger v = (BigInteger) e.value;
        int bits = v.bitLength();
        if (bits < 8) return SqlType.TINYINT;
        if (bits < 16) return SqlType.SMALLINT;
        if (bits < 32) return SqlType.INT;
        if (bits < 64) return SqlType.BIGINT;
        throw error(e, "Numeric literal out of range: " + AstBuilder.abbreviate(v.toString()));
      }
      case DECIMAL: {
        BigDecimal d = (BigDecimal) e.value;
        int scale = Math.max(d.scale(), 0);
        int precision = Math.max(d.precision(), scale);
        if (d.signum() == 0) precision = Math.max(scale, 1);
        if (precision > SqlType.MAX_PRECISION) {
          throw error(e, "Numeric literal out of range: " + AstBuilder.abbreviate(e.text));
        }
        return SqlType.decimal(Math.max(precision, 1), scale);
      }
      default:
        throw new IllegalStateException("literal kind " + e.literalKind);
    }
  }

  private void resolveColumn(Expr e, Scope scope) throws PlannerException {
    List<String> p = e.path;
    if (p.size() > 3) throw error(e, "Invalid column name: " + String.join(".", p));
    String col = p.get(p.size() - 1);
    for (Scope s = scope; s != null; s = s.parent) {
      Column found = null;
      boolean qualifierMatched = false;
      for (TableInstance t : s.tables) {
        if (p.size() == 2 && !t.alias.equals(p.get(0))) continue;
        if (p.size() == 3 && !(t.table.db.equals(p.get(0)) && t.table.name.equals(p.get(1)))) continue;
        qualifierMatched = true;
        CatalogSnapshot.Column c = t.table.column(col);
        if (c == null) continue;
        if (found != null) throw error(e, "Column " + String.join(".", p) + " is ambiguous");
        found = new Column(t, c);
      }
      if (found != null) {
        e.column = found;
        e.type = found.column.type;
        if (s != scope) {
          scope.correlated = true;
          crossings.add(s);
          crossingColumns.add(e);
        }
        return;
      }
      if (qualifierMatched && p.size() > 1) {
        throw error(e, "Unknown column " + String.join(".", p));
      }
    }
    if (p.size() > 1) {
      throw error(e, "Unknown table or alias " + String.join(".", p.subList(0, p.size() - 1)) + " in column "
          + String.join(".", p));
    }
    throw error(e, "Unknown column " + col);
  }

  private void aggregate(Expr e, Scope scope, Clause clause, boolean allowed) throws PlannerException {
    String text = AstBuilder.abbreviate(e.text);
    if (!allowed) {
      throw error(e, "Aggregate function not allowed in " + clause.text + ": " + text);
    }
    for (Expr c : e.children) {
      Expr inner = aggregateSyntax(c);
      if (inner != null) {
        throw error(inner, "Nested aggregate function: " + AstBuilder.abbreviate(inner.text) + " inside " + text);
      }
    }
    for (Expr c : e.children) {
      expr(c, scope, clause, false);
    }
    // A nested aggregate fails above (aggregates not allowed inside one) with
    // a message naming the inner call; say what it is.
    SqlType arg = e.kind == ExprKind.STAR_CALL ? null
        : e.children.size() == 1 ? e.child(0).type : null;
    if (e.kind != ExprKind.STAR_CALL && e.children.size() != 1) {
      throw error(e, "No matching function: " + e.name + "(" + typeList(e.children) + ")");
    }
    SqlType r = Aggregates.resultType(e.name, arg);
    if (r == null) throw error(e, "No matching function: " + e.name + "(" + arg + ")");
    e.aggregate = new AggregateCall(e.name, arg, r);
    e.type = r;
  }

  private static String typeList(List<Expr> args) {
    StringBuilder b = new StringBuilder();
    for (Expr a : args) {
      if (b.length() > 0) b.append(", ");
      b.append(a.type);
    }
    return b.toString();
  }

  // Built-in resolution

  /** The cost of passing a value of 'from' where the census says 'to'; -1 when it cannot. */
  static int widening(SqlType from, String to) {
    if (to.equals("ANY")) return 0;
    if (from.isNull()) return 1;
    String f = Manifest.censusName(from);
    if (f.equals(to)) return 0;
    int fr = intRank(f);
    int tr = intRank(to);
    if (fr >= 0 && tr > fr) return tr - fr;
    if (fr >= 0 && to.equals("DECIMAL")) return 5;
    if (f.equals("FLOAT") && to.equals("DOUBLE")) return 1;
    if ((fr >= 0 || f.equals("DECIMAL")) && to.equals("DOUBLE")) return 10;
    return -1;
  }

  private static int intRank(String t) {
    switch (t) {
      case "TINYINT": return 0;
      case "SMALLINT": return 1;
      case "INT": return 2;
      case "BIGINT": return 3;
      default: return -1;
    }
  }

  /**
   * The type integer +, - and * compute in: one integer type wider than the wider operand, so
   * that 100 * 3 or a TINYINT column times 100 does not wrap in the operands' type; BIGINT stays
   * BIGINT (and wraps, as the operators do). Null for other operators and for operands that
   * are not all integers (a NULL operand counts for none).
   */
  private static String widenedIntegerType(String name, List<Expr> args) {
    if (!name.equals("add") && !name.equals("subtract") && !name.equals("multiply")) return null;
    int rank = -1;
    for (Expr a : args) {
      if (a.type.isNull()) continue;
      if (!a.type.isInteger()) return null;
      rank = Math.max(rank, intRank(Manifest.censusName(a.type)));
    }
    if (rank < 0) return null;
    return new String[] {"SMALLINT", "INT", "BIGINT", "BIGINT"}[rank];
  }

  private static boolean anyDecimal(List<Expr> args) {
    for (Expr a : args) {
      if (a.type.isDecimal()) return true;
    }
    return false;
  }

  private void resolveFunction(Expr e, String name) throws PlannerException {
    Manifest.Builtin best = null;
    int bestCost = Integer.MAX_VALUE;
    String widened = widenedIntegerType(name, e.children);
    for (Manifest.Builtin b : manifest.bySqlName(name)) {
      int n = e.children.size();
      int fixed = b.argTypes.size();
      if (b.varargs ? n < fixed - 1 : n != fixed) continue;
      if (b.varargs && n < fixed) continue;
      if (widened != null && !b.argTypes.stream().allMatch(widened::equals)) continue;
      // '/' of integers (and floating-point values) is the DOUBLE quotient: only a DECIMAL
      // operand makes it a DECIMAL one, though widening an integer to DECIMAL costs less.
      if (name.equals("divide") && !anyDecimal(e.children) && b.argTypes.contains("DECIMAL")) continue;
      int cost = 0;
      for (int i = 0; i < n && cost >= 0; ++i) {
        String param = b.argTypes.get(Math.min(i, fixed - 1));
        int c = widening(e.child(i).type, param);
        cost = c < 0 ? -1 : cost + c;
      }
      if (cost >= 0 && cost < bestCost) {
        best = b;
        bestCost = cost;
      }
    }
    if (best == null) {
      throw error(e, "No matching function: " + name + "(" + typeList(e.children) + ")");
    }
    e.fn = best;
    e.type = returnType(e, best);
  }

  private SqlType returnType(Expr e, Manifest.Builtin b) throws PlannerException {
    String r = b.returnType;
    if (r.equals("ANY")) {
      // The common type of the arguments the census marks ANY.
      SqlType t = SqlType.NULL;
      for (int i = 0; i < e.children.size(); ++i) {
        String param = b.argTypes.get(Math.min(i, b.argTypes.size() - 1));
        if (!param.equals("ANY")) continue;
        SqlType n = commonType(t, e.child(i).type);
        if (n == null) throw error(e, "Incompatible argument types of " + e.name + ": " + typeList(e.children));
        t = n;
      }
      return t;
    }
    if (!r.equals("DECIMAL")) {
      SqlType t = SqlType.fromName(r);
      if (t == null) throw error(e, "not supported: function " + e.name + " returning " + r);
      return t;
    }
    List<SqlType> decs = new ArrayList<>();
    for (int i = 0; i < e.children.size(); ++i) {
      String param = b.argTypes.get(Math.min(i, b.argTypes.size() - 1));
      if (!param.equals("DECIMAL")) continue;
      SqlType t = e.child(i).type;
      decs.add(t.isDecimal() ? t : t.isInteger() ? t.integerAsDecimal() : SqlType.decimal(1, 0));
    }
    if (decs.isEmpty()) throw error(e, "not supported: DECIMAL result of " + e.name);
    SqlType a = decs.get(0);
    SqlType c = decs.size() > 1 ? decs.get(1) : a;
    switch (e.name) {
      case "add":
      case "subtract": {
        int s = Math.max(a.scale, c.scale);
        return SqlType.cappedDecimal(Math.max(a.precision - a.scale, c.precision - c.scale) + s + 1, s, s);
      }
      case "multiply":
        return SqlType.cappedDecimal(a.precision + c.precision, a.scale + c.scale);
      case "divide": {
        int s = Math.max(4, a.scale + c.precision + 1);
        return SqlType.cappedDecimal(a.precision - a.scale + c.scale + s, s, a.scale);
      }
      case "mod": {
        int s = Math.max(a.scale, c.scale);
        return SqlType.cappedDecimal(Math.min(a.precision - a.scale, c.precision - c.scale) + s, s, s);
      }
      case "ceil":
      case "floor":
      case "round":
      case "truncate":
        if (e.children.size() == 1) {
          return SqlType.cappedDecimal(a.precision - a.scale + (a.scale > 0 ? 1 : 0), 0);
        }
        return roundedType(e, a);
      default: {
        SqlType t = a;
        for (SqlType d : decs) t = commonType(t, d);
        return t;
      }
    }
  }

  /**
   * Whether a built-in returning the common DECIMAL type of its DECIMAL arguments takes each of
   * them in that type. The arithmetic operators and rounding take operands of any scale and
   * have a result type of their own (see returnType); the rest (least, greatest, nullif, abs,
   * negative, ...) work on the unscaled values.
   */
  static boolean decimalArgumentsTakeResultType(String name) {
    switch (name) {
      case "add":
      case "subtract":
      case "multiply":
      case "divide":
      case "mod":
      case "ceil":
      case "floor":
      case "round":
      case "truncate":
        return false;
      default:
        return true;
    }
  }

  /**
   * The type of round or truncate of a DECIMAL to the literal scale d, which the operators
   * round to: d fraction digits when that drops some (round may carry into one whole digit
   * more), scale 0 for a negative d (rounding to tens, hundreds and so on), and the
   * argument's own type when d keeps every digit.
   */
  private SqlType roundedType(Expr e, SqlType a) throws PlannerException {
    Expr d = e.child(1);
    if (d.kind != ExprKind.LITERAL || !(d.value instanceof BigInteger)) {
      throw error(d, e.name + " of a DECIMAL takes an integer literal as its scale");
    }
    BigInteger digits = (BigInteger) d.value;
    if (digits.compareTo(BigInteger.valueOf(a.scale)) >= 0) return a;
    int carry = e.name.equals("round") ? 1 : 0;
    int whole = a.precision - a.scale;
    if (digits.signum() < 0) return SqlType.cappedDecimal(whole + carry, 0);
    return SqlType.cappedDecimal(whole + digits.intValue() + carry, digits.intValue());
  }

  /** The type both can be widened to; null when there is none. */
  static SqlType commonType(SqlType a, SqlType b) {
    if (a.equals(b)) return a;
    if (a.isNull()) return b;
    if (b.isNull()) return a;
    if (a.isDecimal() && b.isDecimal()) {
      int s = Math.max(a.scale, b.scale);
      return SqlType.cappedDecimal(Math.max(a.precision - a.scale, b.precision - b.scale) + s, s);
    }
    if (a.isDecimal() && b.isInteger()) return commonType(a, b.integerAsDecimal());
    if (b.isDecimal() && a.isInteger()) return commonType(a.integerAsDecimal(), b);
    if (a.isInteger() && b.isInteger()) {
      return intRank(a.kind.name()) > intRank(b.kind.name()) ? a : b;
    }
    if (a.isNumeric() && b.isNumeric()) {
      if ((a.kind == SqlType.Kind.FLOAT && b.kind == SqlType.Kind.FLOAT)) return a;
      return SqlType.DOUBLE;
    }
    return null;
  }
}
