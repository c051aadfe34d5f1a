// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

import org.antlr.v4.runtime.ParserRuleContext;
import org.antlr.v4.runtime.Token;

import com.halvane.orvex.planner.Ast.Expr;
import com.halvane.orvex.planner.Ast.ExprKind;
import com.halvane.orvex.planner.Ast.LiteralKind;
import com.halvane.orvex.planner.parser.OrvexSqlParser;
import com.halvane.orvex.planner.parser.OrvexSqlParser.*;

/**
 * The generated parse tree to the planner's syntax tree. Constructs the
 * grammar reads but the planner does not run are refused here, naming the
 * construct and where it stands.
 */
final class AstBuilder {
  private final String sql;

  AstBuilder(String sql) {
    this.sql = sql;
  }

  private static <T extends Ast.Node> T at(T node, ParserRuleContext ctx) {
    node.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1);
    return node;
  }

  private static PlannerException refuse(ParserRuleContext ctx, String what) {
    return PlannerException.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1,
        "not supported: " + what);
  }

  private String text(ParserRuleContext ctx) {
    Token a = ctx.getStart();
    Token b = ctx.getStop();
    if (a == null || b == null || b.getStopIndex() < a.getStartIndex()) return ctx.getText();
    return sql.substring(a.getStartIndex(), b.getStopIndex() + 1);
  }

  // Names

  static String identifier(IdentifierContext ctx) {
    if (ctx instanceof QuotedIdentifierContext) {
      String t = ctx.getText();
      return t.substring(1, t.length() - 1).replace("``", "`").toLowerCase(Locale.ROOT);
    }
    return ctx.getText().toLowerCase(Locale.ROOT);
  }

  static List<String> qualifiedName(QualifiedNameContext ctx) {
    List<String> parts = new ArrayList<>();
    for (IdentifierContext i : ctx.identifier()) parts.add(identifier(i));
    return parts;
  }

  static String string(StringContext ctx) {
    String t = ctx.getText();
    return t.substring(1, t.length() - 1).replace("''", "'");
  }

  // Statements

  Ast.Statement statement(StatementContext ctx) throws PlannerException {
    Ast.Statement s = at(new Ast.Statement(), ctx);
    if (ctx instanceof ExplainContext) {
      s.kind = Ast.StmtKind.EXPLAIN;
      StatementContext inner = ((ExplainContext) ctx).statement();
      if (inner instanceof ExplainContext) throw refuse(inner, "EXPLAIN of EXPLAIN");
      s.explained = statement(inner);
    } else if (ctx instanceof QueryStatementContext) {
      s.kind = Ast.StmtKind.QUERY;
      s.query = query(((QueryStatementContext) ctx).query());
    } else if (ctx instanceof InsertContext) {
      InsertContext c = (InsertContext) ctx;
      s.kind = Ast.StmtKind.INSERT;
      s.name = qualifiedName(c.qualifiedName());
      s.overwrite = c.OVERWRITE() != null;
      if (!c.identifier().isEmpty()) {
        s.columns = new ArrayList<>();
        for (IdentifierContext i : c.identifier()) s.columns.add(identifier(i));
      }
      if (c.PARTITION() != null) {
        s.partition = new ArrayList<>();
        for (PartitionItemContext pi : c.partitionItem()) {
          Ast.PartitionItem item = at(new Ast.PartitionItem(), pi);
          item.column = identifier(pi.identifier());
          if (pi.expression() != null) item.value = expr(pi.expression());
          s.partition.add(item);
        }
      }
      s.query = query(c.query());
      if (c.withClause() != null) {
        // WITH before the INSERT: its queries join those of the SELECT's own WITH, ahead of them.
        List<Ast.CommonTable> own = new ArrayList<>(s.query.with);
        s.query.with.clear();
        with(c.withClause(), s.query);
        for (Ast.CommonTable t : own) addCommonTable(s.query, t);
      }
    } else if (ctx instanceof CreateDatabaseContext) {
      s.kind = Ast.StmtKind.CREATE_DATABASE;
    } else if (ctx instanceof CreateTableContext) {
      s.kind = Ast.StmtKind.CREATE_TABLE;
      s.name = qualifiedName(((CreateTableContext) ctx).qualifiedName());
    } else if (ctx instanceof DropDatabaseContext) {
      s.kind = Ast.StmtKind.DROP_DATABASE;
    } else if (ctx instanceof DropTableContext) {
      s.kind = Ast.StmtKind.DROP_TABLE;
      s.name = qualifiedName(((DropTableContext) ctx).qualifiedName());
    } else if (ctx instanceof ShowDatabasesContext) {
      s.kind = Ast.StmtKind.SHOW_DATABASES;
    } else if (ctx instanceof ShowTablesContext) {
      s.kind = Ast.StmtKind.SHOW_TABLES;
    } else if (ctx instanceof DescribeContext) {
      s.kind = Ast.StmtKind.DESCRIBE;
      s.name = qualifiedName(((DescribeContext) ctx).qualifiedName());
    } else if (ctx instanceof UseContext) {
      s.kind = Ast.StmtKind.USE;
    } else if (ctx instanceof ShowCreateTableContext) {
      s.kind = Ast.StmtKind.SHOW_CREATE_TABLE;
    } else if (ctx instanceof ComputeStatsContext) {
      s.kind = Ast.StmtKind.COMPUTE_STATS;
      s.name = qualifiedName(((ComputeStatsContext) ctx).qualifiedName());
    } else {
      throw refuse(ctx, "statement");
    }
    s.tree = ctx;
    return s;
  }

  // Queries

  Ast.Query query(QueryContext ctx) throws PlannerException {
    Ast.Query q = at(new Ast.Query(), ctx);
    if (ctx.withClause() != null) with(ctx.withClause(), q);
    List<QueryTermContext> terms = ctx.queryTerm();
    if (terms.size() == 1 && terms.get(0) instanceof ValuesTermContext && ctx.orderBy() == null
        && ctx.limitClause() == null) {
      // A query of VALUES alone is the VALUES itself.
      values((ValuesTermContext) terms.get(0), q);
      return q;
    }
    for (QueryTermContext t : terms) {
      if (t instanceof NestedTermContext) {
        q.terms.add(query(((NestedTermContext) t).query()));
      } else if (t instanceof ValuesTermContext) {
        q.terms.add(values((ValuesTermContext) t, at(new Ast.Query(), t)));
      } else {
        q.terms.add(select(((PlainTermContext) t).querySpecification()));
      }
    }
    // UNION without a quantifier means DISTINCT.
    List<Boolean> all = new ArrayList<>();
    for (int i = 0; i < ctx.getChildCount(); ++i) {
      if (!(ctx.getChild(i) instanceof org.antlr.v4.runtime.tree.TerminalNode)) continue;
      Token u = ((org.antlr.v4.runtime.tree.TerminalNode) ctx.getChild(i)).getSymbol();
      if (u.getType() != OrvexSqlParser.UNION) continue;
      org.antlr.v4.runtime.tree.ParseTree next = ctx.getChild(i + 1);
      all.add(next instanceof SetQuantifierContext && ((SetQuantifierContext) next).ALL() != null);
    }
    // Unions bind left to right, so a distinct one removes the duplicates of every
    // term before it as well: the terms up to the last distinct union form one
    // distinct union, which the terms after it follow as UNION ALL.
    int last = all.lastIndexOf(false);
    if (last == all.size() - 1 && last >= 0) {
      q.distinct = true;
    } else if (last >= 0) {
      Ast.Query d = at(new Ast.Query(), ctx);
      d.distinct = true;
      d.terms.addAll(q.terms.subList(0, last + 2));
      for (int i = 0; i < d.terms.size() - 1; ++i) d.unionAll.add(false);
      List<Ast.Node> rest = new ArrayList<>(q.terms.subList(last + 2, q.terms.size()));
      q.terms.clear();
      q.terms.add(d);
      q.terms.addAll(rest);
    }
    for (int i = 0; i < q.terms.size() - 1; ++i) q.unionAll.add(!q.distinct);
    if (ctx.orderBy() != null) {
      for (SortItemContext si : ctx.orderBy().sortItem()) {
        Ast.OrderItem o = at(new Ast.OrderItem(), si);
        o.expr = expr(si.expression());
        o.asc = si.ordering == null || si.ordering.getType() == OrvexSqlParser.ASC;
        if (si.nulls != null) o.nullsFirst = si.nulls.getType() == OrvexSqlParser.FIRST;
        q.orderBy.add(o);
      }
    }
    LimitClauseContext lc = ctx.limitClause();
    if (lc != null) {
      if (lc.limit != null) q.limit = expr(lc.limit);
      if (lc.offset != null) q.offset = expr(lc.offset);
    }
    return q;
  }

  /**
   * The named queries of a WITH. Each keeps its parse, not a syntax tree: every
   * reference builds a tree of its own, which analysis then resolves for that
   * reference alone.
   */
  private void with(WithClauseContext ctx, Ast.Query q) throws PlannerException {
    for (NamedQueryContext nq : ctx.namedQuery()) {
      Ast.CommonTable t = at(new Ast.CommonTable(), nq);
      List<IdentifierContext> ids = nq.identifier();
      t.name = identifier(ids.get(0));
      if (ids.size() > 1) {
        t.columns = new ArrayList<>();
        for (IdentifierContext c : ids.subList(1, ids.size())) t.columns.add(identifier(c));
      }
      QueryContext body = nq.query();
      t.body = () -> query(body);
      t.tokens = tokens(body);
      addCommonTable(q, t);
    }
  }

  /** VALUES: one FROM-less SELECT per row, every row of the first row's arity. */
  private Ast.Query values(ValuesTermContext ctx, Ast.Query q) throws PlannerException {
    q.values = true;
    List<ValuesRowContext> rows = ctx.valuesRow();
    for (int r = 0; r < rows.size(); ++r) {
      ValuesRowContext row = rows.get(r);
      int arity = rows.get(0).expression().size();
      if (row.expression().size() != arity) {
        throw PlannerException.at(row.getStart().getLine(), row.getStart().getCharPositionInLine() + 1,
            "VALUES row " + (r + 1) + " has " + row.expression().size() + " value(s), row 1 has " + arity);
      }
      Ast.Select s = at(new Ast.Select(), row);
      for (ExpressionContext e : row.expression()) {
        Ast.SelectItem item = at(new Ast.SelectItem(), e);
        item.text = text(e);
        item.expr = expr(e);
        s.items.add(item);
      }
      q.terms.add(s);
      if (r > 0) q.unionAll.add(true);
    }
    return q;
  }

  private static void addCommonTable(Ast.Query q, Ast.CommonTable t) throws PlannerException {
    for (Ast.CommonTable other : q.with) {
      if (other.name.equals(t.name)) {
        throw PlannerException.at(t.line, t.column, "WITH names " + t.name + " twice");
      }
    }
    q.with.add(t);
  }

  Ast.Select select(QuerySpecificationContext ctx) throws PlannerException {
    Ast.Select s = at(new Ast.Select(), ctx);
    s.distinct = ctx.setQuantifier() != null && ctx.setQuantifier().DISTINCT() != null;
    for (SelectItemContext ic : ctx.selectItem()) {
      Ast.SelectItem item = at(new Ast.SelectItem(), ic);
      item.text = text(ic);
      if (ic instanceof SelectAllContext) {
        item.star = true;
        SelectAllContext a = (SelectAllContext) ic;
        if (a.identifier() != null) item.starQualifier = identifier(a.identifier());
      } else {
        SelectExprContext e = (SelectExprContext) ic;
        item.expr = expr(e.expression());
        item.text = text(e.expression());
        if (e.identifier() != null) item.alias = identifier(e.identifier());
      }
      s.items.add(item);
    }
    for (RelationContext rc : ctx.relation()) {
      List<Ast.TableRef> chain = new ArrayList<>();
      chain.add(tableRef(rc.relationPrimary()));
      for (JoinPartContext jp : rc.joinPart()) {
        Ast.TableRef r;
        if (jp instanceof NaturalJoinContext) throw refuse(jp, "NATURAL JOIN");
        if (jp instanceof CrossJoinContext) {
          r = tableRef(((CrossJoinContext) jp).relationPrimary());
          r.join = Ast.JoinKind.CROSS;
        } else {
          QualifiedJoinContext qj = (QualifiedJoinContext) jp;
          r = tableRef(qj.relationPrimary());
          JoinTypeContext jt = qj.joinType();
          if (jt.SEMI() != null || jt.ANTI() != null) {
            throw refuse(jp, text(jt).toUpperCase(Locale.ROOT) + " JOIN");
          }
          if (jt.LEFT() != null) r.join = Ast.JoinKind.LEFT_OUTER;
          else if (jt.RIGHT() != null) r.join = Ast.JoinKind.RIGHT_OUTER;
          else if (jt.FULL() != null) r.join = Ast.JoinKind.FULL_OUTER;
          else r.join = Ast.JoinKind.INNER;
          if (qj.expression() == null) {
            if (r.join != Ast.JoinKind.INNER) throw refuse(jp, "outer join without ON");
            r.join = Ast.JoinKind.CROSS;
          } else {
            r.on = expr(qj.expression());
          }
        }
        chain.add(r);
      }
      if (!s.from.isEmpty()) chain.get(0).join = Ast.JoinKind.COMMA;
      s.from.addAll(chain);
    }
    if (ctx.where != null) s.where = expr(ctx.where);
    if (ctx.GROUP() != null) {
      // The expressions after GROUP BY: all but where and having.
      for (ExpressionContext e : ctx.expression()) {
        if (e == ctx.where || e == ctx.having) continue;
        s.groupBy.add(expr(e));
      }
    }
    if (ctx.having != null) s.having = expr(ctx.having);
    return s;
  }

  private Ast.TableRef tableRef(RelationPrimaryContext ctx) throws PlannerException {
    if (ctx instanceof InlineViewContext) return inlineView((InlineViewContext) ctx);
    if (ctx instanceof NestedRelationContext) throw refuse(ctx, "parenthesised join");
    TableRefContext t = (TableRefContext) ctx;
    Ast.TableRef r = at(new Ast.TableRef(), ctx);
    r.name = qualifiedName(t.qualifiedName());
    if (t.identifier() != null) r.alias = identifier(t.identifier());
    return r;
  }

  /**
   * A subquery in FROM is a named query used once, planned as a WITH reference is. It must be
   * named, as Hive requires: an unnamed one would leave its columns without a qualifier.
   */
  private Ast.TableRef inlineView(InlineViewContext ctx) throws PlannerException {
    if (ctx.identifier() == null) {
      throw PlannerException.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1,
          "A subquery in FROM needs an alias: (SELECT ...) AS name");
    }
    Ast.TableRef r = at(new Ast.TableRef(), ctx);
    Ast.CommonTable t = at(new Ast.CommonTable(), ctx);
    t.name = identifier(ctx.identifier());
    t.inline = true;
    QueryContext body = ctx.query();
    t.body = () -> query(body);
    t.tokens = tokens(body);
    r.name = List.of(t.name);
    r.alias = t.name;
    r.inline = t;
    return r;
  }

  private static int tokens(ParserRuleContext ctx) {
    return ctx.getStop().getTokenIndex() - ctx.getStart().getTokenIndex() + 1;
  }

  // Expressions

  private Expr node(ExprKind kind, ParserRuleContext ctx) {
    Expr e = at(new Expr(kind), ctx);
    e.text = abbreviatedText(ctx);
    return e;
  }

  /**
   * abbreviate(text(ctx)) without copying the whole text: every node of a
   * deep tree holds its text, so whole copies would cost the square of the
   * statement's length (a 200 KB statement of nested chains wanted gigabytes).
   */
  private String abbreviatedText(ParserRuleContext ctx) {
    Token a = ctx.getStart();
    Token b = ctx.getStop();
    if (a == null || b == null || b.getStopIndex() < a.getStartIndex()) return abbreviate(ctx.getText());
    int end = b.getStopIndex() + 1;
    if (end - a.getStartIndex() <= ABBREVIATED) return sql.substring(a.getStartIndex(), end);
    return sql.substring(a.getStartIndex(), a.getStartIndex() + ABBREVIATED) + "...";
  }

  private Expr call(String name, ParserRuleContext ctx, Expr... args) {
    Expr e = node(ExprKind.CALL, ctx);
    e.name = name;
    for (Expr a : args) e.children.add(a);
    return e;
  }

  Expr expr(ExpressionContext ctx) throws PlannerException {
    return bool(ctx.booleanExpression());
  }

  private Expr bool(BooleanExpressionContext ctx) throws PlannerException {
    if (ctx instanceof LogicalNotContext) {
      Expr inner = bool(((LogicalNotContext) ctx).booleanExpression());
      // NOT of IN or EXISTS of a subquery is that predicate negated: x NOT IN (q) is defined
      // as NOT (x IN (q)), so both spellings plan alike.
      if (inner.kind == ExprKind.EXISTS || inner.kind == ExprKind.IN_SUBQUERY) {
        inner.negated = !inner.negated;
        return inner;
      }
      Expr e = node(ExprKind.NOT, ctx);
      e.children.add(inner);
      return e;
    }
    if (ctx instanceof LogicalAndContext) {
      LogicalAndContext c = (LogicalAndContext) ctx;
      Expr e = node(ExprKind.AND, ctx);
      e.children.add(bool(c.left));
      e.children.add(bool(c.right));
      return e;
    }
    if (ctx instanceof LogicalOrContext) {
      LogicalOrContext c = (LogicalOrContext) ctx;
      Expr e = node(ExprKind.OR, ctx);
      e.children.add(bool(c.left));
      e.children.add(bool(c.right));
      return e;
    }
    return predicated(((PredicatedExprContext) ctx).predicated());
  }

  private static String comparisonName(ComparisonOperatorContext op) {
    switch (op.getStart().getType()) {
      case OrvexSqlParser.EQ: return "eq";
      case OrvexSqlParser.NEQ: return "ne";
      case OrvexSqlParser.LT: return "lt";
      case OrvexSqlParser.LTE: return "le";
      case OrvexSqlParser.GT: return "gt";
      case OrvexSqlParser.GTE: return "ge";
      default: return null;
    }
  }

  private Expr compare(String name, Expr l, Expr r, ParserRuleContext ctx) {
    Expr e = node(ExprKind.COMPARE, ctx);
    e.name = name;
    e.children.add(l);
    e.children.add(r);
    return e;
  }

  private Expr predicated(PredicatedContext ctx) throws PlannerException {
    Expr left = value(ctx.valueExpression());
    PredicateContext p = ctx.predicate();
    if (p == null) return left;
    if (p instanceof ComparisonContext) {
      ComparisonContext c = (ComparisonContext) p;
      String name = comparisonName(c.comparisonOperator());
      if (name == null) throw refuse(c.comparisonOperator(), "operator <=>");
      return compare(name, left, value(c.right), ctx);
    }
    if (p instanceof BetweenContext) {
      BetweenContext b = (BetweenContext) p;
      Expr lo = value(b.lower);
      Expr hi = value(b.upper);
      boolean not = b.NOT() != null;
      Expr e = node(not ? ExprKind.OR : ExprKind.AND, ctx);
      e.children.add(compare(not ? "lt" : "ge", left, lo, ctx));
      e.children.add(compare(not ? "gt" : "le", left, hi, ctx));
      return e;
    }
    if (p instanceof InListContext) {
      InListContext c = (InListContext) p;
      Expr e = node(ExprKind.IN_LIST, ctx);
      e.negated = c.NOT() != null;
      e.children.add(left);
      for (ExpressionContext x : c.expression()) e.children.add(expr(x));
      return e;
    }
    if (p instanceof InSubqueryContext) {
      InSubqueryContext c = (InSubqueryContext) p;
      Expr e = node(ExprKind.IN_SUBQUERY, ctx);
      e.negated = c.NOT() != null;
      e.children.add(left);
      e.subquery = query(c.query());
      return e;
    }
    if (p instanceof LikeContext) {
      LikeContext c = (LikeContext) p;
      if (c.LIKE() == null) throw refuse(p, c.getChild(c.NOT() != null ? 1 : 0).getText().toUpperCase(Locale.ROOT));
      Expr e = node(ExprKind.LIKE, ctx);
      e.negated = c.NOT() != null;
      e.children.add(left);
      e.children.add(value(c.pattern));
      return e;
    }
    if (p instanceof IsNullContext) {
      Expr e = node(ExprKind.IS_NULL, ctx);
      e.negated = ((IsNullContext) p).NOT() != null;
      e.children.add(left);
      return e;
    }
    throw refuse(p, "IS TRUE / IS FALSE");
  }

  private static final String[] MUL_NAMES = {"multiply", "divide", "mod", "int_divide"};

  private Expr binary(String name, ValueExpressionContext l, ValueExpressionContext r,
      ParserRuleContext ctx) throws PlannerException {
    Expr e = node(ExprKind.ARITH, ctx);
    e.name = name;
    e.children.add(value(l));
    e.children.add(value(r));
    return e;
  }

  private Expr value(ValueExpressionContext ctx) throws PlannerException {
    if (ctx instanceof ValuePrimaryContext) return primary(((ValuePrimaryContext) ctx).primaryExpression());
    if (ctx instanceof UnaryContext) {
      UnaryContext u = (UnaryContext) ctx;
      Expr arg = value(u.valueExpression());
      if (u.op.getType() == OrvexSqlParser.PLUS) return arg;
      if (u.op.getType() == OrvexSqlParser.MINUS) {
        // A negative literal is one literal, so -128 fits a TINYINT and the
        // smallest BIGINT can be written.
        if (arg.kind == ExprKind.LITERAL && arg.value instanceof BigInteger && !arg.text.startsWith("-")
            && !arg.text.startsWith("(")) {
          Expr lit = node(ExprKind.LITERAL, ctx);
          lit.literalKind = LiteralKind.INT;
          lit.value = ((BigInteger) arg.value).negate();
          return lit;
        }
        if (arg.kind == ExprKind.LITERAL && arg.value instanceof BigDecimal && !arg.text.startsWith("-")
            && !arg.text.startsWith("(")) {
          Expr lit = node(ExprKind.LITERAL, ctx);
          lit.literalKind = LiteralKind.DECIMAL;
          lit.value = ((BigDecimal) arg.value).negate();
          return lit;
        }
        Expr e = node(ExprKind.NEGATE, ctx);
        e.name = "negative";
        e.children.add(arg);
        return e;
      }
      Expr e = node(ExprKind.BITNOT, ctx);
      e.name = "bitnot";
      e.children.add(arg);
      return e;
    }
    if (ctx instanceof MulContext) {
      MulContext m = (MulContext) ctx;
      int t = m.op.getType();
      String name = t == OrvexSqlParser.ASTERISK ? MUL_NAMES[0] : t == OrvexSqlParser.SLASH ? MUL_NAMES[1]
          : t == OrvexSqlParser.PERCENT ? MUL_NAMES[2] : MUL_NAMES[3];
      return binary(name, m.left, m.right, ctx);
    }
    if (ctx instanceof AddContext) {
      AddContext a = (AddContext) ctx;
      return binary(a.op.getType() == OrvexSqlParser.PLUS ? "add" : "subtract", a.left, a.right, ctx);
    }
    if (ctx instanceof BitAndContext) {
      BitAndContext b = (BitAndContext) ctx;
      return binary("bitand", b.left, b.right, ctx);
    }
    if (ctx instanceof BitOrContext) {
      BitOrContext b = (BitOrContext) ctx;
      return binary("bitor", b.left, b.right, ctx);
    }
    if (ctx instanceof BitXorContext) {
      BitXorContext b = (BitXorContext) ctx;
      return binary("bitxor", b.left, b.right, ctx);
    }
    ConcatOpContext c = (ConcatOpContext) ctx;
    return call("concat", ctx, value(c.left), value(c.right));
  }

  private Expr literal(LiteralKind kind, Object value, ParserRuleContext ctx) {
    Expr e = node(ExprKind.LITERAL, ctx);
    e.literalKind = kind;
    e.value = value;
    return e;
  }

  private Expr primary(PrimaryExpressionContext ctx) throws PlannerException {
    if (ctx instanceof NullLiteralContext) return literal(LiteralKind.NULL, null, ctx);
    if (ctx instanceof BoolLiteralContext) {
      return literal(LiteralKind.BOOL, ((BoolLiteralContext) ctx).TRUE() != null, ctx);
    }
    if (ctx instanceof IntLiteralContext) return literal(LiteralKind.INT, new BigInteger(ctx.getText()), ctx);
    if (ctx instanceof DecimalLiteralContext) {
      return literal(LiteralKind.DECIMAL, new BigDecimal(ctx.getText()), ctx);
    }
    if (ctx instanceof DoubleLiteralContext) {
      double d = Double.parseDouble(ctx.getText());
      if (Double.isInfinite(d)) {
        throw PlannerException.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1,
            "Numeric literal out of range: " + abbreviate(ctx.getText()));
      }
      return literal(LiteralKind.DOUBLE, d, ctx);
    }
    if (ctx instanceof StringLiteralContext) {
      return literal(LiteralKind.STRING, string(((StringLiteralContext) ctx).string()), ctx);
    }
    if (ctx instanceof IntervalContext) throw refuse(ctx, "INTERVAL");
    if (ctx instanceof CastContext) {
      CastContext c = (CastContext) ctx;
      Expr e = node(ExprKind.CAST, ctx);
      e.children.add(expr(c.expression()));
      e.castTarget = typeName(c.typeName());
      return e;
    }
    if (ctx instanceof CaseExprContext) {
      CaseExprContext c = (CaseExprContext) ctx;
      Expr e = node(ExprKind.CASE, ctx);
      if (c.operand != null) {
        e.hasOperand = true;
        e.children.add(expr(c.operand));
      }
      for (WhenClauseContext w : c.whenClause()) {
        e.children.add(expr(w.condition));
        e.children.add(expr(w.result));
      }
      if (c.elseExpr != null) {
        e.hasElse = true;
        e.children.add(expr(c.elseExpr));
      }
      return e;
    }
    if (ctx instanceof ExistsContext) {
      Expr e = node(ExprKind.EXISTS, ctx);
      e.subquery = query(((ExistsContext) ctx).query());
      return e;
    }
    if (ctx instanceof ScalarSubqueryContext) {
      Expr e = node(ExprKind.SCALAR_SUBQUERY, ctx);
      e.subquery = query(((ScalarSubqueryContext) ctx).query());
      return e;
    }
    if (ctx instanceof StarCallContext) {
      StarCallContext c = (StarCallContext) ctx;
      if (c.over() != null) throw refuse(c.over(), "window function");
      Expr e = node(ExprKind.STAR_CALL, ctx);
      e.name = identifier(c.identifier());
      return e;
    }
    if (ctx instanceof CallContext) {
      CallContext c = (CallContext) ctx;
      if (c.over() != null) throw refuse(c.over(), "window function");
      Expr e = node(ExprKind.CALL, ctx);
      e.name = identifier(c.identifier());
      if (c.setQuantifier() != null) e.distinct = c.setQuantifier().DISTINCT() != null;
      for (ExpressionContext x : c.expression()) e.children.add(expr(x));
      return e;
    }
    if (ctx instanceof ColumnRefContext) {
      Expr e = node(ExprKind.COLUMN, ctx);
      e.path = new ArrayList<>();
      for (IdentifierContext i : ((ColumnRefContext) ctx).identifier()) e.path.add(identifier(i));
      return e;
    }
    return expr(((ParensContext) ctx).expression());
  }

  private static final int ABBREVIATED = 60;

  static String abbreviate(String s) {
    return s.length() > ABBREVIATED ? s.substring(0, ABBREVIATED) + "..." : s;
  }

  SqlType typeName(TypeNameContext ctx) throws PlannerException {
    String name = identifier(ctx.identifier()).toUpperCase(Locale.ROOT);
    List<org.antlr.v4.runtime.tree.TerminalNode> params = ctx.INTEGER_VALUE();
    if (name.equals("DECIMAL")) {
      int p = 9;
      int s = 0;
      try {
        if (params.size() >= 1) p = Integer.parseInt(params.get(0).getText());
        if (params.size() == 2) s = Integer.parseInt(params.get(1).getText());
      } catch (NumberFormatException e) {
        throw PlannerException.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1,
            "Invalid DECIMAL precision or scale");
      }
      try {
        return SqlType.decimal(p, s);
      } catch (PlannerException e) {
        throw PlannerException.at(ctx.getStart().getLine(), ctx.getStart().getCharPositionInLine() + 1,
            e.getMessage());
      }
    }
    SqlType t = params.isEmpty() ? SqlType.fromName(name) : null;
    if (t == null) throw refuse(ctx, "type " + abbreviate(text(ctx)));
    return t;
  }
}
