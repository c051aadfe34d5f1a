// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

/**
 * The aggregate functions of the planned subset and their result types.
 * avg is planned as sum / count, so it has no entry points of its own.
 */
final class Aggregates {
  private Aggregates() {}

  static boolean isAggregate(String name) {
    switch (name) {
      case "count": case "sum": case "min": case "max": case "avg": case "ndv":
        return true;
      default:
        return false;
    }
  }

  /** The result type of name(arg) (arg null for count(*)); null when there is none. */
  static SqlType resultType(String name, SqlType arg) {
    if (arg != null && arg.isNull()) arg = SqlType.BIGINT;
    switch (name) {
      case "count":
        return SqlType.BIGINT;
      case "sum":
        if (arg == null) return null;
        if (arg.isInteger()) return SqlType.BIGINT;
        if (arg.isFloating()) return SqlType.DOUBLE;
        if (arg.isDecimal()) return SqlType.cappedDecimal(SqlType.MAX_PRECISION, arg.scale);
        return null;
      case "avg":
        return arg != null && arg.isNumeric() ? SqlType.DOUBLE : null;
      case "min":
      case "max":
        return arg;
      case "ndv":
        // The estimate travels as its decimal text, as the back end's
        // finalize step writes it.
        return arg != null && (arg.isNumeric() || arg.kind == SqlType.Kind.STRING
            || arg.kind == SqlType.Kind.BOOLEAN || arg.kind == SqlType.Kind.TIMESTAMP) ? SqlType.STRING : null;
      default:
        return null;
    }
  }
}
