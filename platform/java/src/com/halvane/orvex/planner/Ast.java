// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;

/** The parsed statement: what the grammar read, before any name is looked up. */
public final class Ast {
  private Ast() {}

  /** Where a construct starts in the statement text (1-based line, 0-based column as the lexer counts). */
  public static class Node {
    public int line;
    public int column;

    Node at(int l, int c) {
      line = l;
      column = c;
      return this;
    }
  }

  public enum StmtKind {
    QUERY("QUERY"), EXPLAIN("EXPLAIN"), INSERT("INSERT"), CREATE_DATABASE("CREATE DATABASE"),
    CREATE_TABLE("CREATE TABLE"), DROP_DATABASE("DROP DATABASE"), DROP_TABLE("DROP TABLE"),
    SHOW_DATABASES("SHOW DATABASES"), SHOW_TABLES("SHOW TABLES"), DESCRIBE("DESCRIBE"), USE("USE"),
    SHOW_CREATE_TABLE("SHOW CREATE TABLE"), COMPUTE_STATS("COMPUTE STATS");

    public final String text;

    StmtKind(String text) { this.text = text; }
  }

  public static final class Statement extends Node {
    public StmtKind kind;
    public Query query;
    /** The statement EXPLAIN explains. */
    public Statement explained;
    public List<String> name;
    public String pattern;
    /** The parse of a catalog statement, which CatalogOps reads. */
    public Object tree;
    /** INSERT: the PARTITION clause's items, null without one. */
    public List<PartitionItem> partition;
    public boolean overwrite;
    /** INSERT: the columns its values go to, in order; null when every column is written. */
    public List<String> columns;
  }

  /** One key of an INSERT's PARTITION clause: a static value, or none for a dynamic key. */
  public static final class PartitionItem extends Node {
    public String column;
    public Expr value;
  }

  /** Builds a fresh syntax tree of a named query for each of its uses. */
  public interface QueryBody {
    Query build() throws PlannerException;
  }

  /** One named query of a WITH: a view that lives for the statement. */
  public static final class CommonTable extends Node {
    public String name;
    /** The names its columns take, null when its query's labels name them. */
    public List<String> columns;
    public QueryBody body;
    /** The tokens its query is written with: what one use of it costs to analyse and plan. */
    public int tokens;
    /** A subquery in FROM, named by its alias, rather than a WITH entry. */
    public boolean inline;

    /** How messages name it. */
    public String describe() { return (inline ? "subquery " : "WITH ") + name; }
  }

  public static final class Query extends Node {
    /** The WITH's named queries, in the order written; each sees those before it. */
    public final List<CommonTable> with = new ArrayList<>();
    /** Each a Select or a nested Query, joined by UNION. */
    public final List<Node> terms = new ArrayList<>();
    /** Per UNION between terms: whether it is UNION ALL. */
    public final List<Boolean> unionAll = new ArrayList<>();
    /** The union of the terms with duplicate rows removed (NULLs equal); mixed chains nest. */
    public boolean distinct;
    public final List<OrderItem> orderBy = new ArrayList<>();
    public Expr limit;
    public Expr offset;
    /** A VALUES: each term a FROM-less Select of one row of constants. */
    public boolean values;

    // What the analyser found.
    /** The output types: per column, the common type of the terms (NULL when all are NULL). */
    public List<SqlType> types;
    /** Each term's own output types, in term order. */
    public final List<List<SqlType>> termTypes = new ArrayList<>();
  }

  public static final class Select extends Node {
    public boolean distinct;
    /** DISTINCT of a SELECT with its own grouping: the distinct outputs are a further grouping. */
    public boolean distinctAfterGrouping;
    public final List<SelectItem> items = new ArrayList<>();
    /** Comma-separated FROM entries; each a chain of joins. */
    public final List<TableRef> from = new ArrayList<>();
    public Expr where;
    public final List<Expr> groupBy = new ArrayList<>();
    public Expr having;

    // What the analyser found.
    /** The FROM tables, in FROM order. */
    public List<Analyzer.TableInstance> resolved;
    /** The ORDER BY expressions over this SELECT's rows. */
    public List<Expr> orderExprs;
    /**
     * WHERE conjuncts that tie a grouped IN or EXISTS subquery to the outer row: they are not
     * filters of its rows but keys of the join with the outer rows (see Expr.outerKeys).
     */
    public final Set<Expr> outerConjuncts = java.util.Collections.newSetFromMap(new java.util.IdentityHashMap<>());
    /**
     * The scalar subqueries of WHERE and of the select list: each is joined to the rows before
     * what reads it (the WHERE's before the conjuncts holding them, the select list's above the
     * aggregation), its one value a column of every row.
     */
    public final List<Expr> whereScalars = new ArrayList<>();
    public final List<Expr> selectScalars = new ArrayList<>();
  }

  public static final class SelectItem extends Node {
    public Expr expr;
    public String alias;
    public boolean star;
    public String starQualifier;
    /** The item's text as written, for its column label. */
    public String text;
  }

  public enum JoinKind { FIRST, COMMA, CROSS, INNER, LEFT_OUTER, RIGHT_OUTER, FULL_OUTER }

  public static final class TableRef extends Node {
    public List<String> name;
    public String alias;
    /** A subquery in FROM: a named query of its alias, used by this reference only; null for a table. */
    public CommonTable inline;
    /** How it joins the refs before it in its FROM entry. */
    public JoinKind join = JoinKind.FIRST;
    public Expr on;
  }

  public static final class OrderItem extends Node {
    public Expr expr;
    public boolean asc = true;
    /** Null: the default placement. */
    public Boolean nullsFirst;
  }

  public enum ExprKind {
    LITERAL, COLUMN, CALL, STAR_CALL, ARITH, COMPARE, AND, OR, NOT, NEGATE, BITNOT, CAST, CASE,
    IN_LIST, IS_NULL, LIKE, EXISTS, IN_SUBQUERY, SCALAR_SUBQUERY
  }

  public enum LiteralKind { NULL, BOOL, INT, DECIMAL, DOUBLE, STRING }

  public static final class Expr extends Node {
    public ExprKind kind;
    /** Operator or function name (census SQL name for operators). */
    public String name;
    public final List<Expr> children = new ArrayList<>();
    public LiteralKind literalKind;
    public Object value;
    public List<String> path;
    public SqlType castTarget;
    public Query subquery;
    public boolean negated;
    public boolean distinct;
    public boolean hasOperand;
    public boolean hasElse;
    /** The text as written, cut to 60 characters and "...", for labels and messages. */
    public String text;

    // What the analyser found.
    public SqlType type;
    public Analyzer.Column column;
    public Manifest.Builtin fn;
    public Analyzer.AggregateCall aggregate;
    /**
     * An IN or EXISTS whose subquery is planned whole, as a subquery in FROM is (it groups,
     * aggregates or is a UNION), and joined on its outputs: the IN's column first, then one
     * output per entry of 'outerKeys', each equal to that outer-row expression.
     */
    public boolean wholeSubquery;
    public final List<Expr> outerKeys = new ArrayList<>();
    /**
     * A correlated scalar subquery: its one item, whose aggregate calls are the subquery's
     * outputs (before those matching 'outerKeys'), evaluated over them once joined.
     */
    public Expr correlatedValue;

    Expr(ExprKind kind) { this.kind = kind; }

    /** A reference to column 'c' of table instance 't', placed where 'at' stands (what a * stands for). */
    Expr(Analyzer.TableInstance t, CatalogSnapshot.Column c, Node at) {
      this(ExprKind.COLUMN);
      at(at.line, at.column);
      path = List.of(t.alias, c.name);
      text = c.name;
      column = new Analyzer.Column(t, c);
      type = c.type;
    }

    public Expr child(int i) { return children.get(i); }

    /**
     * A fresh copy of the expression as written, without what analysis found, for a second use of
     * one written expression (a GROUP BY position, the groups of SELECT DISTINCT); null when it
     * holds a subquery, which is never copied.
     */
    public Expr syntaxCopy() {
      if (subquery != null) return null;
      Expr e = new Expr(kind);
      e.at(line, super.column);
      e.name = name;
      e.literalKind = literalKind;
      e.value = value;
      e.path = path;
      e.castTarget = castTarget;
      e.negated = negated;
      e.distinct = distinct;
      e.hasOperand = hasOperand;
      e.hasElse = hasElse;
      e.text = text;
      for (Expr c : children) {
        Expr cc = c.syntaxCopy();
        if (cc == null) return null;
        e.children.add(cc);
      }
      return e;
    }
  }
}
