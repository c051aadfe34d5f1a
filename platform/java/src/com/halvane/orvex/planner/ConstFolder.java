// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.List;

import org.apache.thrift.TException;

import com.halvane.orvex.common.InternalException;
import com.halvane.orvex.planner.Ast.Expr;
import com.halvane.orvex.planner.Ast.ExprKind;
import com.halvane.orvex.planner.Ast.LiteralKind;
import com.halvane.orvex.service.Morrow;
import com.halvane.orvex.thrift.TColumnValue;
import com.halvane.orvex.thrift.TExpr;
import com.halvane.orvex.thrift.TExprBatch;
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
    switch (e.kind) {
      case LITERAL:
        return true;
      case COLUMN:
      case STAR_CALL:
      case EXISTS:
      case IN_SUBQUERY:
        return false;
      default:
        break;
    }
    if (e.aggregate != null || e.subquery != null) return false;
    if (e.fn != null && e.fn.nondeterministic()) return false;
    for (Expr c : e.children) {
      if (!isConstant(c)) return false;
    }
    return true;
  }

  /**
   * Replaces the analysed constant expression by its value, in place, and
   * returns true; returns false (the expression untouched) when the back
   * end's natives are not there or the value has no literal form here (a
   * TIMESTAMP). An evaluation that fails is the statement's error.
   */
  boolean fold(Expr e) throws PlannerException {
    return fold(e, false);
  }

  /**
   * Folds every constant subtree of the analysed expression 'e' that is not
   * a literal yet, the largest ones first, in place. Each keeps its
   * analysed type (a NULL too), so the plan's slots and the client's
   * result types stay as analysis gave them. A subtree whose value has no
   * literal form (a TIMESTAMP, a string that is not UTF-8 text) stays,
   * and its own constant subtrees are folded. The conjuncts of an AND are
   * folded one by one, never the AND as a whole, so each conjunct stays the
   * object the join and scan placement found. A failed evaluation is the
   * statement's error.
   */
  void foldSubtrees(Expr e) throws PlannerException {
    if (e == null || ctx == null || nativesMissing || e.kind == ExprKind.LITERAL) return;
    if (e.kind != ExprKind.AND && isConstant(e) && e.type != null && fold(e, true)) return;
    if (nativesMissing) return;
    for (Expr c : e.children) foldSubtrees(c);
  }

  static boolean enabledForSubtrees() {
    return !"false".equals(System.getProperty(FOLD_PROPERTY));
  }

  private boolean fold(Expr e, boolean keepType) throws PlannerException {
    if (e.kind == ExprKind.LITERAL) return true;
    if (ctx == null || nativesMissing) return false;
    TColumnValue v = evaluate(new Planner(manifest, ctx).constant(e), text(e), e.line, ((Ast.Node) e).column);
    return v != null && replace(e, v, keepType);
  }

  /**
   * The literal a constant tree the planner made itself evaluates to (a
   * cast it puts around a literal to widen it), typed 'type'; null when the
   * natives are missing or the value has no literal form. 'text' names the
   * tree in an error.
   */
  TExpr foldTree(TExpr tree, SqlType type, String text) throws PlannerException {
    if (ctx == null || nativesMissing || !enabledForSubtrees()) return null;
    TColumnValue v = evaluate(tree, text, 0, 0);
    if (v == null) return null;
    Expr e = new Expr(ExprKind.CAST);
    e.type = type;
    return replace(e, v, true) ? Planner.literal(e) : null;
  }

  /** The back end's value of 'texpr'; null when the natives are missing. */
  private TColumnValue evaluate(TExpr texpr, String text, int line, int column) throws PlannerException {
    List<TExpr> exprs = new ArrayList<>();
    exprs.add(texpr);
    byte[] answer;
    try {
      byte[] batch = ThriftLimits.binarySerializer().serialize(new TExprBatch().setExprs(exprs));
      byte[] context = ThriftLimits.binarySerializer().serialize(ctx);
      answer = Morrow.NativeEvalConstExprs(batch, context);
    } catch (UnsatisfiedLinkError notLoaded) {
      nativesMissing = true;
      return null;
    } catch (TException ex) {
      throw at(line, column, "Internal planner error: cannot send the constant expression "
          + AstBuilder.abbreviate(text) + ": " + ex.getMessage());
    } catch (Exception ex) {
      // The native throws InternalException with the back end's message.
      String why = ex instanceof InternalException ? ex.getMessage() : ex.toString();
      throw at(line, column, "Error evaluating the constant expression " + AstBuilder.abbreviate(text) + ": " + why);
    }
    TResultRow row = new TResultRow();
    try {
      ThriftLimits.readBinary(row, answer == null ? new byte[0] : answer);
    } catch (TException ex) {
      throw new PlannerException("Internal planner error: the folded value of " + AstBuilder.abbreviate(text)
          + " does not read: " + ex.getMessage());
    }
    if (row.getColVals() == null || row.getColVals().size() != 1) {
      throw new PlannerException("Internal planner error: folding " + AstBuilder.abbreviate(text)
          + " gave " + (row.getColVals() == null ? 0 : row.getColVals().size()) + " values");
    }
    return row.getColVals().get(0);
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
