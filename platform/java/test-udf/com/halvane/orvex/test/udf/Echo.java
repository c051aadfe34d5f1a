// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.udf;

import java.sql.Timestamp;

/** Returns its argument, one overload per type: the executor picks by type. */
public class Echo {
  public Boolean evaluate(Boolean v) { return v; }
  public Byte evaluate(Byte v) { return v; }
  public Short evaluate(Short v) { return v; }
  public Integer evaluate(Integer v) { return v; }
  public Long evaluate(Long v) { return v; }
  public Float evaluate(Float v) { return v; }
  public Double evaluate(Double v) { return v; }
  public String evaluate(String v) { return v; }
  public Timestamp evaluate(Timestamp v) { return v; }
}
