// Copyright (c) the Orvex developers.

package com.halvane.orvex.service;

/**
 * The services only the native back end gives the planner. The query
 * daemon, the catalog daemon and the check program register these natives
 * at start-up; a plain Java process binds them by loading libmorrow and must
 * call NativeFeTestInit once first.
 */
public class Morrow {
  private Morrow() {}

  /** Sets up the back-end runtime inside a Java process of its own. */
  public static native void NativeFeTestInit();

  /** TExprBatch and TQueryCtx in, TResultRow (one value per expression) out. */
  public static native byte[] NativeEvalConstExprs(byte[] thriftExprBatch, byte[] thriftQueryContext);

  /** TCacheJarParams in, TCacheJarResult out. */
  public static native byte[] NativeCacheJar(byte[] thriftCacheJar);

  /** TSymbolLookupParams in, TSymbolLookupResult out. */
  public static native byte[] NativeLookupSymbol(byte[] thriftSymbolLookup);

  /** TPrioritizeLoadRequest in, TPrioritizeLoadResponse out. */
  public static native byte[] NativePrioritizeLoad(byte[] thriftPrioritizeLoad);
}
