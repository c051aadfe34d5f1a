// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.Locale;
import java.util.Objects;

import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TPrimitiveType;

/** A column or expression type: a primitive type, with precision and scale for DECIMAL. */
public final class SqlType {
  public enum Kind { NULL, BOOLEAN, TINYINT, SMALLINT, INT, BIGINT, FLOAT, DOUBLE, TIMESTAMP, STRING, DECIMAL }

  public static final int MAX_PRECISION = 38;

  public static final SqlType NULL = new SqlType(Kind.NULL, 0, 0);
  public static final SqlType BOOLEAN = new SqlType(Kind.BOOLEAN, 0, 0);
  public static final SqlType TINYINT = new SqlType(Kind.TINYINT, 0, 0);
  public static final SqlType SMALLINT = new SqlType(Kind.SMALLINT, 0, 0);
  public static final SqlType INT = new SqlType(Kind.INT, 0, 0);
  public static final SqlType BIGINT = new SqlType(Kind.BIGINT, 0, 0);
  public static final SqlType FLOAT = new SqlType(Kind.FLOAT, 0, 0);
  public static final SqlType DOUBLE = new SqlType(Kind.DOUBLE, 0, 0);
  public static final SqlType TIMESTAMP = new SqlType(Kind.TIMESTAMP, 0, 0);
  public static final SqlType STRING = new SqlType(Kind.STRING, 0, 0);

  public final Kind kind;
  public final int precision;
  public final int scale;

  private SqlType(Kind kind, int precision, int scale) {
    this.kind = kind;
    this.precision = precision;
    this.scale = scale;
  }

  public static SqlType decimal(int precision, int scale) throws PlannerException {
    if (precision < 1 || precision > MAX_PRECISION || scale < 0 || scale > precision) {
      throw new PlannerException("Invalid DECIMAL(" + precision + ", " + scale
          + "): precision must be 1 to " + MAX_PRECISION + " and scale 0 to the precision");
    }
    return new SqlType(Kind.DECIMAL, precision, scale);
  }

  /** DECIMAL of at most 38 digits, keeping as many fraction digits as fit. */
  static SqlType cappedDecimal(int precision, int scale) {
    if (precision > MAX_PRECISION) {
      scale = Math.max(0, scale - (precision - MAX_PRECISION));
      precision = MAX_PRECISION;
    }
    return new SqlType(Kind.DECIMAL, Math.max(precision, 1), Math.min(scale, Math.max(precision, 1)));
  }

  /**
   * As above, but with at least 'minScale' fraction digits: an add, subtract or remainder
   * lines its operands up at their larger scale and a quotient keeps the dividend's, so
   * the operators cannot give up those digits; the whole part gives way instead (a value
   * beyond it overflows to NULL).
   */
  static SqlType cappedDecimal(int precision, int scale, int minScale) {
    SqlType t = cappedDecimal(precision, scale);
    if (t.scale >= minScale) return t;
    return new SqlType(Kind.DECIMAL, MAX_PRECISION, Math.min(minScale, MAX_PRECISION));
  }

  /** The type a SQL type name stands for (no parameters); null when unknown. */
  public static SqlType fromName(String name) {
    switch (name.toUpperCase(Locale.ROOT)) {
      case "BOOLEAN": return BOOLEAN;
      case "TINYINT": return TINYINT;
      case "SMALLINT": return SMALLINT;
      case "INT": case "INTEGER": return INT;
      case "BIGINT": return BIGINT;
      case "FLOAT": return FLOAT;
      case "DOUBLE": return DOUBLE;
      case "TIMESTAMP": return TIMESTAMP;
      case "STRING": return STRING;
      default: return null;
    }
  }

  public boolean isNull() { return kind == Kind.NULL; }
  public boolean isDecimal() { return kind == Kind.DECIMAL; }
  public boolean isInteger() {
    return kind == Kind.TINYINT || kind == Kind.SMALLINT || kind == Kind.INT || kind == Kind.BIGINT;
  }
  public boolean isFloating() { return kind == Kind.FLOAT || kind == Kind.DOUBLE; }
  public boolean isNumeric() { return isInteger() || isFloating() || isDecimal(); }

  /** The DECIMAL that holds every value of an integer type. */
  public SqlType integerAsDecimal() {
    switch (kind) {
      case TINYINT: return new SqlType(Kind.DECIMAL, 3, 0);
      case SMALLINT: return new SqlType(Kind.DECIMAL, 5, 0);
      case INT: return new SqlType(Kind.DECIMAL, 10, 0);
      case BIGINT: return new SqlType(Kind.DECIMAL, 19, 0);
      default: throw new IllegalStateException("not an integer type: " + this);
    }
  }

  public TColumnType toThrift() {
    TColumnType t = new TColumnType(TPrimitiveType.valueOf(kind == Kind.NULL ? "NULL_TYPE" : kind.name()));
    if (kind == Kind.DECIMAL) {
      t.setPrecision(precision);
      t.setScale(scale);
    }
    return t;
  }

  /** The type of a catalog column; null when the system has no such slot type. */
  public static SqlType fromThrift(TColumnType t) {
    if (t == null || t.getType() == null) return null;
    switch (t.getType()) {
      case BOOLEAN: return BOOLEAN;
      case TINYINT: return TINYINT;
      case SMALLINT: return SMALLINT;
      case INT: return INT;
      case BIGINT: return BIGINT;
      case FLOAT: return FLOAT;
      case DOUBLE: return DOUBLE;
      case TIMESTAMP: return TIMESTAMP;
      case STRING: return STRING;
      case DECIMAL:
        if (!t.isSetPrecision() || !t.isSetScale()) return null;
        try {
          return decimal(t.getPrecision(), t.getScale());
        } catch (PlannerException e) {
          return null;
        }
      default: return null;
    }
  }

  @Override
  public boolean equals(Object o) {
    if (!(o instanceof SqlType)) return false;
    SqlType t = (SqlType) o;
    return kind == t.kind && precision == t.precision && scale == t.scale;
  }

  @Override
  public int hashCode() { return Objects.hash(kind, precision, scale); }

  @Override
  public String toString() {
    if (kind == Kind.DECIMAL) return "DECIMAL(" + precision + "," + scale + ")";
    return kind.name();
  }
}
