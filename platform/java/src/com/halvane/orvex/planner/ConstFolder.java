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
 * Turns a constant expression into the literal it evaluates to, where a
 * statement needs a literal (LIMIT, OFFSET, a static partition value). The
 * back end evaluates it, in a runtime state made from the statement's own
 * query context, so the value is exactly what execution would compute:
 * casts, DECIMAL arithmetic and time functions against the context's
 * `now_string` included. Without the back end's natives (a Java process
 * that did not load them) nothing is folded and only literals are accepted.
 */
final class ConstFolder {
  private final Manifest manifest;
  private final TQueryCtx ctx;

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
    if (e.kind == ExprKind.LITERAL) return true;
    if (ctx == null) return false;
    TExpr texpr = new Planner(manifest, ctx).constant(e);
    List<TExpr> exprs = new ArrayList<>();
    exprs.add(texpr);
    byte[] answer;
    try {
      byte[] batch = ThriftLimits.binarySerializer().serialize(new TExprBatch().setExprs(exprs));
      byte[] context = ThriftLimits.binarySerializer().serialize(ctx);
      answer = Morrow.NativeEvalConstExprs(batch, context);
    } catch (UnsatisfiedLinkError notLoaded) {
      return false;
    } catch (TException ex) {
      throw PlannerException.at(e.line, ((Ast.Node) e).column, "Internal planner error: cannot send the constant expression "
          + AstBuilder.abbreviate(text(e)) + ": " + ex.getMessage());
    } catch (Exception ex) {
      // The native throws InternalException with the back end's message.
      String why = ex instanceof InternalException ? ex.getMessage() : ex.toString();
      throw PlannerException.at(e.line, ((Ast.Node) e).column, "Error evaluating the constant expression "
          + AstBuilder.abbreviate(text(e)) + ": " + why);
    }
    TResultRow row = new TResultRow();
    try {
      ThriftLimits.readBinary(row, answer == null ? new byte[0] : answer);
    } catch (TException ex) {
      throw new PlannerException("Internal planner error: the folded value of " + AstBuilder.abbreviate(text(e))
          + " does not read: " + ex.getMessage());
    }
    if (row.getColVals() == null || row.getColVals().size() != 1) {
      throw new PlannerException("Internal planner error: folding " + AstBuilder.abbreviate(text(e))
          + " gave " + (row.getColVals() == null ? 0 : row.getColVals().size()) + " values");
    }
    return replace(e, row.getColVals().get(0));
  }

  private static String text(Expr e) {
    return e.text == null ? "" : e.text;
  }

  /** Makes 'e' the literal of value 'v', keeping its analysed type. */
  private static boolean replace(Expr e, TColumnValue v) throws PlannerException {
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
      type = SqlType.NULL;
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
