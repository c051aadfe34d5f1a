// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.nio.charset.StandardCharsets;

import com.halvane.orvex.service.Morrow;

/**
 * Test-only: a test plan entry "native NAME [HEX...]" calls the
 * frontend-support native NAME of the process (inside a daemon, the ones it
 * registered on Morrow) with those bytes, so that a test can compare the
 * daemon's answers with the support library's. The answer is the text the
 * planner then throws: "native answer: OK HEX" (the result bytes, "-" for
 * null) or "native answer: EXC CLASS HEX" (the message in UTF-8). "-" as an
 * argument passes null, "." an empty array.
 */
final class NativeProbe {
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

  static String call(String spec) {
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
          return "native answer: BAD " + w[0];
      }
      return "native answer: OK " + toHex(result);
    } catch (Throwable t) {
      String message = t.getMessage() == null ? "" : t.getMessage();
      return "native answer: EXC " + t.getClass().getName() + " "
          + toHex(message.getBytes(StandardCharsets.UTF_8));
    }
  }
}
