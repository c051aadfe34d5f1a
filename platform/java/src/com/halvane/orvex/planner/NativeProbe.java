// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.nio.charset.StandardCharsets;

import com.halvane.orvex.service.Morrow;

/**
 * Test-only: "NAME [HEX...]" calls the frontend-support native NAME of the
 * process (inside a daemon, the ones it registered on Morrow; in a Java
 * process of its own, libmorrow's) with those bytes. The answer is "OK HEX"
 * (the result bytes, "-" for null) or "EXC CLASS HEX" (the exception's
 * class and its message in UTF-8). "-" as an argument passes null, "." an
 * empty array. A test plan entry "native NAME [HEX...]" throws the answer
 * after "native answer: ", so that a test can compare a daemon's answers
 * with the support library's (test/.../MorrowHarness).
 */
public final class NativeProbe {
  private NativeProbe() {}

  private static byte[] fromHex(String hex) {
    if (hex.equals("-")) return null;
    if (hex.equals(".")) return new byte[0];
    byte[] out = new byte[hex.length() / 2];
    for (int i = 0; i < out.length; ++i) {
      out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    }
    return out;
  }

  private static String toHex(byte[] bytes) {
    if (bytes == null) return "-";
    StringBuilder sb = new StringBuilder(bytes.length * 2);
    for (byte b : bytes) sb.append(String.format("%02x", b & 0xff));
    return sb.toString();
  }

  public static String call(String spec) {
    String[] w = spec.trim().split("\\s+");
    try {
      byte[] result;
      switch (w[0]) {
        case "NativeFeTestInit":
          Morrow.NativeFeTestInit();
          result = null;
          break;
        case "NativeEvalConstExprs":
          result = Morrow.NativeEvalConstExprs(fromHex(w[1]), fromHex(w[2]));
          break;
        case "NativeCacheJar":
          result = Morrow.NativeCacheJar(fromHex(w[1]));
          break;
        case "NativeLookupSymbol":
          result = Morrow.NativeLookupSymbol(fromHex(w[1]));
          break;
        case "NativePrioritizeLoad":
          result = Morrow.NativePrioritizeLoad(fromHex(w[1]));
          break;
        default:
          throw new IllegalArgumentException("unknown native " + w[0]);
      }
      return "OK " + toHex(result);
    } catch (Throwable t) {
      String message = t.getMessage() == null ? "" : t.getMessage();
      return "EXC " + t.getClass().getName() + " "
          + toHex(message.getBytes(StandardCharsets.UTF_8));
    }
  }
}
