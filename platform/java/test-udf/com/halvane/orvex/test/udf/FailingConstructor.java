// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

/** Cannot be instantiated. */
public class FailingConstructor {
  public FailingConstructor() {
    throw new IllegalStateException("this UDF refuses to start");
  }

  public Integer evaluate(Integer x) {
    return x;
  }
}
