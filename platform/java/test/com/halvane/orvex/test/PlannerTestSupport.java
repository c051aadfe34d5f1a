// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

import com.halvane.orvex.common.JniUtil;
import com.halvane.orvex.thrift.TGetAllCatalogObjectsResponse;
import com.halvane.orvex.thrift.TUpdateCatalogCacheRequest;
import org.apache.thrift.TException;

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

  /**
   * Reads a catalog update 'times' times with the generated Thrift classes
   * alone, as the planner's cache would without checking or applying it;
   * the nanoseconds it took.
   */
  public static long decodeCatalogUpdate(byte[] bytes, int times) throws TException {
    long objects = 0;
    long start = System.nanoTime();
    for (int i = 0; i < times; ++i) {
      TUpdateCatalogCacheRequest msg = new TUpdateCatalogCacheRequest();
      JniUtil.deserializeThrift(msg, bytes);
      objects += msg.getUpdated_objectsSize();
    }
    long elapsed = System.nanoTime() - start;
    if (objects < 0) throw new IllegalStateException("unreachable");
    return elapsed;
  }

  private static TGetAllCatalogObjectsResponse heldObjects;

  /** Reads the catalog's answer and keeps it for encodeHeldCatalogObjects. */
  public static void holdCatalogObjects(byte[] bytes) throws TException {
    TGetAllCatalogObjectsResponse msg = new TGetAllCatalogObjectsResponse();
    JniUtil.deserializeThrift(msg, bytes);
    heldObjects = msg;
  }

  /**
   * Writes the held answer with the generated Thrift classes alone, as the
   * catalog stand-in writes its answer to "getCatalogObjects"; the bytes
   * written.
   */
  public static long encodeHeldCatalogObjects() throws TException {
    return JniUtil.serializeThrift(heldObjects).length;
  }
}
