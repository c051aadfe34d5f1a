// Copyright (c) the Orvex developers.

package com.halvane.orvex.util;

import java.util.Optional;

import com.halvane.orvex.thrift.TLogLevel;

/**
 * Writes log lines into the log of the daemon that hosts this JVM, under the
 * Java source file and line they come from.
 */
public final class NativeLogger {
  private static final StackWalker WALKER = StackWalker.getInstance();

  private NativeLogger() {}

  /**
   * Implemented by the daemon, which binds it at start-up. 'level' is a
   * TLogLevel; 'file' and 'line' are what the entry shows as its source.
   */
  public static native void Log(int level, String msg, String file, int line);

  /** Logs 'msg' at 'level' under the caller's source file and line. */
  public static void log(TLogLevel level, String msg) {
    Optional<StackWalker.StackFrame> caller = WALKER.walk(frames -> frames
        .filter(f -> !f.getClassName().equals(NativeLogger.class.getName()))
        .findFirst());
    // Without debug information the file is unknown (null) and the line
    // negative.
    String file = caller.map(StackWalker.StackFrame::getFileName).orElse(null);
    int line = caller.map(StackWalker.StackFrame::getLineNumber).orElse(0);
    Log(level.getValue(), msg, file, Math.max(line, 0));
  }
}
