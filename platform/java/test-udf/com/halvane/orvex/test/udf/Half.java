// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** x / 2 over primitives: a NULL argument gives NULL without a call. */
public class Half {
  public double evaluate(double x) {
    return x / 2;
  }
}
