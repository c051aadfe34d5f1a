// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

/**
 * A statement the planner refuses or cannot plan. Its text is what the
 * client sees, so it says itself without the class name.
 */
public class PlannerException extends Exception {
  public PlannerException(String msg) {
    super(msg);
  }

  /** A message that names where in the statement the problem is. */
  public static PlannerException at(int line, int column, String msg) {
    return new PlannerException(msg + " at line " + line + ", column " + column);
  }

  @Override
  public String toString() {
    return getMessage();
  }
}
