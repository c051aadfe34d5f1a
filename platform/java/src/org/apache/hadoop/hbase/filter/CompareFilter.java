// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.filter;

/** Stand-in for the HBase client's base of filters that compare a value with a constant. */
public abstract class CompareFilter extends Filter {
  /**
   * The comparisons, in the client's declaration order: plans name an
   * operator by its position in values().
   */
  public enum CompareOp { LESS, LESS_OR_EQUAL, EQUAL, NOT_EQUAL, GREATER_OR_EQUAL, GREATER, NO_OP }

  protected final CompareOp op;

  protected CompareFilter(CompareOp op) {
    if (op == null) throw new IllegalArgumentException("CompareOp is null");
    this.op = op;
  }

  public CompareOp getOperator() {
    return op;
  }

  /** Whether 'cmp' (value against constant, as compareTo gives it) satisfies the operator. */
  protected boolean satisfies(int cmp) {
    switch (op) {
      case LESS: return cmp < 0;
      case LESS_OR_EQUAL: return cmp <= 0;
      case EQUAL: return cmp == 0;
      case NOT_EQUAL: return cmp != 0;
      case GREATER_OR_EQUAL: return cmp >= 0;
      case GREATER: return cmp > 0;
      default: return false;  // NO_OP keeps no value.
    }
  }
}
