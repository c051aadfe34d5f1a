// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** x, or an exception for a negative x. */
public class FailOnNegative {
  public Integer evaluate(Integer x) {
    if (x != null && x < 0) throw new IllegalArgumentException("negative input " + x);
    return x;
  }
}
