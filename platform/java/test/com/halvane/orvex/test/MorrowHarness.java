// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

import com.halvane.orvex.service.Morrow;

/**
 * A Java process of its own that loads libmorrow (the path is the first
 * argument) and calls its natives as the planner would, one request a line
 * on standard input:
 *
 * <pre>
 *   init                      NativeFeTestInit
 *   NATIVE HEX                the native with these bytes ("-": a null array,
 *                             ".": an empty one)
 *   NativeEvalConstExprs HEX HEX
 *   repeat N NATIVE HEX       the same call N times, answering the last
 * </pre>
 *
 * Each answer is one line: "OK" (init), "OK HEX" (the result bytes, "-" for
 * null), or "EXC CLASS HEX" (the exception's class and its message in
 * UTF-8). Nothing here interprets the bytes: the test that drives it builds
 * and reads them with its own Thrift library.
 */
public final class MorrowHarness {
  private MorrowHarness() {}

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

  private static byte[] call(String name, String[] args, int first) {
    switch (name) {
      case "NativeEvalConstExprs":
        return Morrow.NativeEvalConstExprs(fromHex(args[first]), fromHex(args[first + 1]));
      case "NativeCacheJar":
        return Morrow.NativeCacheJar(fromHex(args[first]));
      case "NativeLookupSymbol":
        return Morrow.NativeLookupSymbol(fromHex(args[first]));
      case "NativePrioritizeLoad":
        return Morrow.NativePrioritizeLoad(fromHex(args[first]));
      default:
        throw new IllegalArgumentException("unknown native " + name);
    }
  }

  public static void main(String[] argv) throws Exception {
    System.load(argv[0]);
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      String[] words = line.trim().split(" ");
      if (words.length == 0 || words[0].isEmpty()) continue;
      try {
        if (words[0].equals("init")) {
          Morrow.NativeFeTestInit();
          out.println("OK");
        } else if (words[0].equals("repeat")) {
          int n = Integer.parseInt(words[1]);
          byte[] result = null;
          for (int i = 0; i < n; ++i) result = call(words[2], words, 3);
          out.println("OK " + toHex(result));
        } else {
          out.println("OK " + toHex(call(words[0], words, 1)));
        }
      } catch (Throwable t) {
        String message = t.getMessage() == null ? "" : t.getMessage();
        out.println("EXC " + t.getClass().getName() + " "
            + toHex(message.getBytes(StandardCharsets.UTF_8)));
      }
    }
  }
}
