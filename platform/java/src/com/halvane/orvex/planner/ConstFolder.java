// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.Collection;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.TFieldIdEnum;
import org.apache.thrift.meta_data.FieldMetaData;

import com.halvane.orvex.common.InternalException;
import com.halvane.orvex.planner.Ast.Expr;
import com.halvane.orvex.planner.Ast.ExprKind;
import com.halvane.orvex.planner.Ast.LiteralKind;
import com.halvane.orvex.service.Morrow;
import com.halvane.orvex.thrift.TColumnValue;
import com.halvane.orvex.thrift.TExpr;
import com.halvane.orvex.thrift.TExprBatch;
import com.halvane.orvex.thrift.TExprNode;
import com.halvane.orvex.thrift.TExprNodeType;
import com.halvane.orvex.thrift.TPlanFragment;
import com.halvane.orvex.thrift.TQueryCtx;
import com.halvane.orvex.thrift.TResultRow;

/**
 * Turns a constant expression into the literal it evaluates to: where a
 * statement needs a literal (LIMIT, OFFSET, a static partition value), and
 * every other constant subtree of an analysed statement. The back end
 * evaluates it, in a runtime state made from the statement's own query
 * context, so the value is exactly what execution would compute: casts,
 * DECIMAL arithmetic and time functions against the context's `now_string`
 * included. Without the back end's natives (a Java process that did not
 * load them) nothing is folded and only literals are accepted where a
 * literal is needed.
 */
final class ConstFolder {
  /**
   * JVM property: "false" leaves constant subtrees outside LIMIT, OFFSET and
   * static partition values to execution (tests that compare the folded
   * value of a tree with its execution plan the tree as written).
   */
  static final String FOLD_PROPERTY = "orvex.planner.fold_constants";

  private final Manifest manifest;
  private final TQueryCtx ctx;
  /** Set once a call found the natives missing: later subtrees are not tried. */
  private boolean nativesMissing;

  ConstFolder(Manifest manifest, TQueryCtx ctx) {
    this.manifest = manifest;
    this.ctx = ctx;
  }

  /**
   * Whether the expression's value is fixed before any row is read: no
   * column, aggregate or subquery, and no built-in whose value may differ
   * from call to call or from process to process. Before analysis only the
   * syntax is looked at.
   */
  static boolean isConstant(Expr e) {
    if (!constantNode(e)) return false;
    for (Expr c : e.children) {
      if (!isConstant(c)) return false;
    }
    return true;
  }

  /** Whether 'e' itself, its children aside, is fixed before any row is read. */
  private static boolean constantNode(Expr e) {
    switch (e.kind) {
      case LITERAL:
        return true;
      case COLUMN:
      case STAR_CALL:
      case EXISTS:
      case IN_SUBQUERY:
      case SCALAR_SUBQUERY:
        return false;
      default:
        return e.aggregate == null && e.subquery == null && (e.fn == null || !e.fn.nondeterministic());
    }
  }

  /**
   * Replaces the analysed constant expression by its value, in place, and
   * returns true; returns false (the expression untouched) when the back
   * end's natives are not there or the value has no literal form here (a
   * TIMESTAMP). An evaluation that fails is the statement's error.
   */
  boolean fold(Expr e) throws PlannerException {
    if (e.kind == ExprKind.LITERAL) return true;
    if (ctx == null || nativesMissing) return false;
    Outcome[] answers = evaluate(List.of(new Planner(manifest, ctx).constant(e)));
    if (answers == null) return false;
    answers[0].throwIfFailed(text(e), e.line, ((Ast.Node) e).column);
    return replace(e, answers[0].value, false);
  }

  /** Every constant subtree of the statement that is not a literal, typed (an AND's conjuncts, not the AND). */
  private final Map<Expr, Boolean> constants = new IdentityHashMap<>();
  /** The largest of them, in the statement's order: what is folded. */
  private final List<Expr> subtrees = new ArrayList<>();
  /** The top nodes the planner made for each constant subtree, and the subtree of each such node. */
  private final Map<Expr, List<TExprNode>> plannedAs = new IdentityHashMap<>();
  private final Map<TExprNode, Expr> plannedFrom = new IdentityHashMap<>();

  /**
   * Takes note of the constant subtrees of the analysed expressions
   * 'roots' that are not literals yet, the largest ones in the statement's
   * order: {@link #foldPlanned} evaluates them, with the planner's widening
   * casts, in one call of the back end once the plan is whole, and puts
   * each value in place of the subtree's expression in the plan. Each keeps
   * its analysed type (a NULL too), so the plan's slots and the client's
   * result types stay as analysis gave them. A subtree whose value has no
   * literal form (a TIMESTAMP, a string that is not UTF-8 text) stays, and
   * its own constant subtrees are folded (those of a TIMESTAMP in the same
   * call, those of a string in a further one). The conjuncts of an AND are
   * folded one by one, never the AND as a whole, so each conjunct stays the
   * object the join and scan placement found.
   */
  void noteSubtrees(List<Expr> roots) {
    if (ctx == null || nativesMissing) return;
    for (Expr r : roots) if (r != null) mark(r);
    for (Expr r : roots) collect(r, subtrees);
  }

  /** Whether 'e' is constant (see isConstant), noting each constant subtree on the way, in one pass. */
  private boolean mark(Expr e) {
    if (e.kind == ExprKind.LITERAL) return true;
    boolean constant = constantNode(e);
    for (Expr c : e.children) constant &= mark(c);
    if (constant && e.type != null && e.kind != ExprKind.AND) constants.put(e, Boolean.TRUE);
    return constant;
  }

  /** The largest noted constant subtrees of 'e', in pre-order, with those inside a TIMESTAMP's. */
  private void collect(Expr e, List<Expr> out) {
    if (e == null || e.kind == ExprKind.LITERAL) return;
    if (constants.containsKey(e)) {
      out.add(e);
      if (e.type.kind != SqlType.Kind.TIMESTAMP) return;
    }
    for (Expr c : e.children) collect(c, out);
  }

  /** The planner made 'tree' for the analysed expression 'e'. */
  void planned(Expr e, TExpr tree) {
    if (!constants.containsKey(e) || tree.getNodes().isEmpty()) return;
    TExprNode top = tree.getNodes().get(0);
    // A slot the planner computed the expression into already stays.
    if (top.getNode_type() == TExprNodeType.SLOT_REF) return;
    plannedAs.computeIfAbsent(e, k -> new ArrayList<>()).add(top);
    plannedFrom.put(top, e);
  }

  static boolean enabledForSubtrees() {
    return !"false".equals(System.getProperty(FOLD_PROPERTY));
  }

  /** A cast the planner put around a constant, folded once the plan is whole. */
  private static final class Widening {
    final TExpr tree;
    final SqlType type;
    final String text;

    Widening(TExpr tree, SqlType type, String text) {
      this.tree = tree;
      this.type = type;
      this.text = text;
    }
  }

  /** The planner's widening casts waiting for their values, by the tree's top node. */
  private final Map<TExprNode, Widening> widenings = new IdentityHashMap<>();
  private final List<Widening> wideningOrder = new ArrayList<>();

  /**
   * Takes note of a constant tree the planner made itself (a cast it puts
   * around a literal, a noted constant subtree or such a tree, to widen it),
   * typed 'type': {@link #foldPlanned} replaces it by its value in the
   * finished plan, so a statement with many literals makes one call of the
   * back end, not one per literal. 'text' names the tree in an error. Does
   * nothing (the tree is left to execution) when folding is off or the
   * natives are missing.
   */
  void foldLater(TExpr tree, SqlType type, String text) {
    if (ctx == null || nativesMissing || !enabledForSubtrees()) return;
    Widening w = new Widening(tree, type, text);
    widenings.put(tree.getNodes().get(0), w);
    wideningOrder.add(w);
  }

  /**
   * The text of the constant the planner made the tree with top 'top' for
   * (a widening cast or a noted subtree); null: none.
   */
  String laterText(TExprNode top) {
    Widening w = widenings.get(top);
    if (w != null) return w.text;
    Expr e = plannedFrom.get(top);
    return e == null ? null : AstBuilder.abbreviate(text(e));
  }

  /**
   * Evaluates the noted constant subtrees and the widening casts in one
   * call and puts each value in place of its tree wherever the tree went in
   * the plan's fragments. A failed evaluation is the statement's error: that
   * of the first failing subtree in the order of the statement, as if each
   * had been evaluated on its own in turn, and only then that of a widening
   * cast (the first in the order the planner made them).
   */
  void foldPlanned(List<TPlanFragment> fragments) throws PlannerException {
    Map<TExprNode, List<TExprNode>> values = new IdentityHashMap<>();
    PlannerException failed = null;
    PlannerException wideningFailed = null;
    List<Expr> todo = subtrees;
    List<Widening> casts = wideningOrder;
    while ((!todo.isEmpty() || !casts.isEmpty()) && ctx != null && !nativesMissing) {
      Planner trees = new Planner(manifest, ctx);
      List<TExpr> batch = new ArrayList<>(todo.size() + casts.size());
      for (Expr e : todo) batch.add(trees.constant(e));
      for (Widening w : casts) batch.add(w.tree);
      Outcome[] answers = evaluate(batch);
      if (answers == null) return;
      // Only subtrees before the first failure can hold an earlier one.
      int end = todo.size();
      for (int i = 0; i < todo.size(); ++i) {
        if (answers[i].failed()) {
          Expr e = todo.get(i);
          failed = answers[i].error(text(e), e.line, ((Ast.Node) e).column);
          end = i;
          break;
        }
      }
      List<Expr> inner = new ArrayList<>();
      for (int i = 0; i < end; ++i) {
        Expr e = todo.get(i);
        List<TExprNode> literal = literalOf(e.type, answers[i].value);
        if (literal == null) {
          if (e.type.kind != SqlType.Kind.TIMESTAMP) for (Expr c : e.children) collect(c, inner);
          continue;
        }
        List<TExprNode> tops = plannedAs.get(e);
        if (tops != null) for (TExprNode top : tops) values.put(top, literal);
      }
      for (int i = 0; failed == null && i < casts.size(); ++i) {
        Outcome o = answers[todo.size() + i];
        Widening w = casts.get(i);
        if (o.failed()) {
          wideningFailed = o.error(w.text, 0, 0);
          break;
        }
        List<TExprNode> literal = literalOf(w.type, o.value);
        if (literal != null) values.put(w.tree.getNodes().get(0), literal);
      }
      todo = inner;
      casts = new ArrayList<>();
    }
    if (failed != null) throw failed;
    if (wideningFailed != null) throw wideningFailed;
    if (!values.isEmpty()) new ExprRewrite(values).visit(fragments);
  }

  /** The literal's nodes of value 'v' typed 'type'; null: the value has no literal form. */
  private static List<TExprNode> literalOf(SqlType type, TColumnValue v) throws PlannerException {
    Expr e = new Expr(ExprKind.CAST);
    e.type = type;
    return replace(e, v, true) ? Planner.literal(e).getNodes() : null;
  }

  /**
   * Replaces folded trees inside every expression reachable from a Thrift
   * structure: a tree's top node, wherever it appears, stands with its
   * subtree for the value.
   */
  private static final class ExprRewrite {
    private final Map<TExprNode, List<TExprNode>> values;

    ExprRewrite(Map<TExprNode, List<TExprNode>> values) {
      this.values = values;
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    void visit(Object o) {
      if (o instanceof TExpr) {
        rewrite((TExpr) o);
      } else if (o instanceof TBase) {
        TBase b = (TBase) o;
        for (TFieldIdEnum f : FieldMetaData.getStructMetaDataMap(b.getClass()).keySet()) {
          if (b.isSet(f)) visit(b.getFieldValue(f));
        }
      } else if (o instanceof Collection) {
        for (Object x : (Collection<?>) o) visit(x);
      } else if (o instanceof Map) {
        for (Object x : ((Map<?, ?>) o).values()) visit(x);
      }
    }

    private void rewrite(TExpr e) {
      List<TExprNode> nodes = e.getNodes();
      if (nodes == null) return;
      boolean any = false;
      for (TExprNode n : nodes) any |= values.containsKey(n);
      if (!any) return;
      List<TExprNode> out = new ArrayList<>(nodes.size());
      int at = 0;
      while (at < nodes.size()) at = copy(nodes, at, out);
      e.setNodes(out);
    }

    /** Copies the subtree at 'at' (pre-order), folded where noted; returns the index after it. */
    private int copy(List<TExprNode> nodes, int at, List<TExprNode> out) {
      TExprNode n = nodes.get(at);
      List<TExprNode> value = values.get(n);
      if (value != null) {
        out.addAll(value);
        return skip(nodes, at);
      }
      out.add(n);
      int next = at + 1;
      for (int c = 0; c < n.getNum_children(); ++c) next = copy(nodes, next, out);
      return next;
    }

    private static int skip(List<TExprNode> nodes, int at) {
      int next = at + 1;
      for (int c = 0; c < nodes.get(at).getNum_children(); ++c) next = skip(nodes, next);
      return next;
    }
  }

  /** One tree's answer: its value, or why the back end could not give it. */
  private static final class Outcome {
    TColumnValue value;
    /** The back end's text; null: evaluated. */
    String why;
    /** Whether the tree could not even be sent. */
    boolean unsent;

    boolean failed() {
      return why != null;
    }

    PlannerException error(String text, int line, int column) {
      String t = AstBuilder.abbreviate(text);
      return at(line, column, unsent ? "Internal planner error: cannot send the constant expression " + t + ": " + why
          : "Error evaluating the constant expression " + t + ": " + why);
    }

    void throwIfFailed(String text, int line, int column) throws PlannerException {
      if (failed()) throw error(text, line, column);
    }
  }

  /**
   * The back end's answers for 'trees', in order, up to and including the
   * first tree that fails (the later ones stay null: the statement fails
   * with that tree's error); null when the natives are missing. The back
   * end answers a batch whole or not at all, so a batch that fails is
   * halved until the first failing tree stands alone: every tree before it
   * gets the answer it would get on its own, and a failure (a tree that does
   * not prepare, or values that together pass the client's memory limit)
   * costs a few calls more, not one per tree.
   */
  private Outcome[] evaluate(List<TExpr> trees) throws PlannerException {
    Outcome[] out = new Outcome[trees.size()];
    byte[] context;
    try {
      context = ThriftLimits.binarySerializer().serialize(ctx);
    } catch (TException ex) {
      throw new PlannerException("Internal planner error: cannot send the query context: " + ex.getMessage());
    }
    return evaluate(trees, 0, trees.size(), context, out) ? out : null;
  }

  private boolean evaluate(List<TExpr> trees, int from, int to, byte[] context, Outcome[] out)
      throws PlannerException {
    if (from == to) return true;
    byte[] answer;
    String why;
    boolean unsent = false;
    try {
      byte[] batch = ThriftLimits.binarySerializer().serialize(new TExprBatch().setExprs(trees.subList(from, to)));
      answer = Morrow.NativeEvalConstExprs(batch, context);
      values(answer, to - from, from, out);
      return true;
    } catch (UnsatisfiedLinkError notLoaded) {
      nativesMissing = true;
      return false;
    } catch (TException ex) {
      why = ex.getMessage();
      unsent = true;
    } catch (PlannerException ex) {
      throw ex;
    } catch (Exception ex) {
      // The native throws InternalException with the back end's message.
      why = ex instanceof InternalException ? ex.getMessage() : ex.toString();
    }
    if (to - from > 1) {
      int mid = from + (to - from) / 2;
      if (!evaluate(trees, from, mid, context, out)) return false;
      // A failure in the first half leaves out[mid - 1] failed or unset.
      return out[mid - 1] == null || out[mid - 1].failed() || evaluate(trees, mid, to, context, out);
    }
    Outcome o = new Outcome();
    o.why = why;
    o.unsent = unsent;
    out[from] = o;
    return true;
  }

  /** Reads the back end's row of 'count' values into out[from...]. */
  private static void values(byte[] answer, int count, int from, Outcome[] out) throws PlannerException {
    TResultRow row = new TResultRow();
    try {
      ThriftLimits.readBinary(row, answer == null ? new byte[0] : answer);
    } catch (TException ex) {
      throw new PlannerException("Internal planner error: the folded values do not read: " + ex.getMessage());
    }
    int got = row.getColVals() == null ? 0 : row.getColVals().size();
    if (got != count) {
      throw new PlannerException("Internal planner error: folding " + count + " constant expressions gave "
          + got + " values");
    }
    for (int i = 0; i < count; ++i) {
      Outcome o = new Outcome();
      o.value = row.getColVals().get(i);
      out[from + i] = o;
    }
  }

  /** An error at the tree's place in the statement; line 0: a tree the planner made. */
  private static PlannerException at(int line, int column, String msg) {
    return line > 0 ? PlannerException.at(line, column, msg) : new PlannerException(msg);
  }

  private static String text(Expr e) {
    return e.text == null ? "" : e.text;
  }

  /**
   * Makes 'e' the literal of value 'v', keeping its analysed type; a NULL
   * keeps it only with 'keepType' (where a literal is needed, a NULL is
   * read as the NULL type).
   */
  private static boolean replace(Expr e, TColumnValue v, boolean keepType) throws PlannerException {
    SqlType type = e.type;
    LiteralKind kind;
    Object value;
    if (v.isSetBool_val()) {
      kind = LiteralKind.BOOL;
      value = v.isBool_val();
    } else if (v.isSetByte_val()) {
      kind = LiteralKind.INT;
      value = BigInteger.valueOf(v.getByte_val());
    } else if (v.isSetShort_val()) {
      kind = LiteralKind.INT;
      value = BigInteger.valueOf(v.getShort_val());
    } else if (v.isSetInt_val()) {
      kind = LiteralKind.INT;
      value = BigInteger.valueOf(v.getInt_val());
    } else if (v.isSetLong_val()) {
      kind = LiteralKind.INT;
      value = BigInteger.valueOf(v.getLong_val());
    } else if (v.isSetDouble_val()) {
      kind = LiteralKind.DOUBLE;
      value = v.getDouble_val();
    } else if (v.isSetString_val()) {
      String s = v.getString_val();
      if (type.isDecimal()) {
        kind = LiteralKind.DECIMAL;
        try {
          value = new BigDecimal(s);
        } catch (NumberFormatException ex) {
          throw new PlannerException("Internal planner error: folded DECIMAL value '"
              + AstBuilder.abbreviate(s) + "' does not read");
        }
      } else if (type.kind == SqlType.Kind.STRING) {
        // Thrift hands strings over as UTF-8 text: bytes that are not valid
        // UTF-8 came back replaced and would be written as other bytes.
        if (s.indexOf('\uFFFD') >= 0) {
          // A subtree is then left to execution, which has the bytes.
          if (keepType) return false;
          throw PlannerException.at(e.line, ((Ast.Node) e).column, "The constant expression " + AstBuilder.abbreviate(text(e))
              + " is not valid UTF-8 text");
        }
        kind = LiteralKind.STRING;
        value = s;
      } else {
        return false;
      }
    } else {
      kind = LiteralKind.NULL;
      value = null;
      if (!keepType) type = SqlType.NULL;
    }
    e.kind = ExprKind.LITERAL;
    e.literalKind = kind;
    e.value = value;
    e.type = type;
    e.children.clear();
    e.fn = null;
    e.name = null;
    e.castTarget = null;
    return true;
  }
}
