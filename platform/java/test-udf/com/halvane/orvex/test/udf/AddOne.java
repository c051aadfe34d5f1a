// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** x + 1; NULL stays NULL. */
public class AddOne {
  public Integer evaluate(Integer x) {
    return x == null ? null : x + 1;
  }
}
