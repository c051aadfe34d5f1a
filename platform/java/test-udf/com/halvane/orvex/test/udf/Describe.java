// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** What the function was given, as text: shows each argument's value or null. */
public class Describe {
  public String evaluate() {
    return "no arguments";
  }

  public String evaluate(Integer i, String s, Boolean b) {
    return i + "|" + s + "|" + b;
  }

  public String evaluate(Long l, Double d) {
    return l + "|" + d;
  }
}
