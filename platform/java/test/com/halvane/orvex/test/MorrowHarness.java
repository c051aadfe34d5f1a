// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

import com.halvane.orvex.planner.NativeProbe;

/**
 * A Java process of its own that loads libmorrow (the path is the first
 * argument) and calls its natives as the planner would, one request a line
 * on standard input in NativeProbe's form ("NativeFeTestInit",
 * "NativeLookupSymbol HEX", ...), one answer a line on standard output
 * ("OK HEX" or "EXC CLASS HEX"). Nothing here interprets the bytes: the test
 * that drives it builds and reads them with its own Thrift library.
 */
public final class MorrowHarness {
  private MorrowHarness() {}

  public static void main(String[] argv) throws Exception {
    System.load(argv[0]);
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      if (line.trim().isEmpty()) continue;
      out.println(NativeProbe.call(line));
    }
  }
}
