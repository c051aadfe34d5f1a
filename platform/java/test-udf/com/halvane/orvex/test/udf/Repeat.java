// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** s repeated n times: long results in native memory. */
public class Repeat {
  public String evaluate(String s, Integer n) {
    return s == null || n == null || n < 0 ? null : s.repeat(n);
  }
}
