// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/** Java ends for the planner's native tests. */
public class PlannerTestSupport {
  private PlannerTestSupport() {}

  /** The modifiers of every method of that name, one line each ("" when none). */
  public static String modifiers(String className, String methodName) throws ClassNotFoundException {
    StringBuilder out = new StringBuilder();
    for (Method m : Class.forName(className).getDeclaredMethods()) {
      if (!m.getName().equals(methodName)) continue;
      if (out.length() > 0) out.append('\n');
      out.append(Modifier.toString(m.getModifiers()));
    }
    return out.toString();
  }

  public static void setProperty(String key, String value) {
    if (value == null) System.clearProperty(key);
    else System.setProperty(key, value);
  }
}
