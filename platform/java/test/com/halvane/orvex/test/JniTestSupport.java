// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.util.Arrays;

import org.apache.thrift.TDeserializer;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.common.InternalException;
import com.halvane.orvex.thrift.TGetJvmMetricsResponse;
import com.halvane.orvex.thrift.TLogLevel;
import com.halvane.orvex.util.NativeLogger;

/**
 * Java ends for the native JNI tests: methods of the shapes the native side
 * calls, answering in the ways a real Java component might, well or badly.
 */
public class JniTestSupport {
  private TGetJvmMetricsResponse stored;

  /** Does nothing: the cost of a JNI call alone. */
  public void doNothing() {}

  /** Reads the message and writes it again; the bytes must come out the same. */
  public byte[] echo(byte[] serialized) throws TException {
    TGetJvmMetricsResponse msg = read(serialized);
    byte[] again = new TSerializer(new TBinaryProtocol.Factory()).serialize(msg);
    if (!Arrays.equals(serialized, again)) {
      throw new IllegalStateException("the message written again differs from the one read");
    }
    return again;
  }

  public String describe(byte[] serialized) throws TException {
    TGetJvmMetricsResponse msg = read(serialized);
    return msg.getMemory_poolsSize() + " pools, first " + msg.getMemory_pools().get(0).getName();
  }

  /** Fails with the first pool's name as the text. */
  public String failWithName(byte[] serialized) throws TException, InternalException {
    throw new InternalException(read(serialized).getMemory_pools().get(0).getName());
  }

  /** Halves of characters beyond the first plane without their other half. */
  public String unpairedHalves(byte[] serialized) {
    return "a\uD800b\uDC00c\uDBFF";
  }

  public void store(byte[] serialized) throws TException {
    stored = read(serialized);
  }

  public int storedPools() {
    return stored == null ? -1 : stored.getMemory_poolsSize();
  }

  public byte[] nullBytes(byte[] serialized) {
    return null;
  }

  public String nullString(byte[] serialized) {
    return null;
  }

  /** Bytes that hold no message. */
  public byte[] emptyBytes(byte[] serialized) {
    return new byte[0];
  }

  public byte[] fail(byte[] serialized) throws InternalException {
    throwInternal();
    return null;
  }

  public String failString(byte[] serialized) throws InternalException {
    throw new InternalException("no text for you");
  }

  public void failVoid(byte[] serialized) throws InternalException {
    throw new InternalException("not stored");
  }

  /** An exception whose description is null. */
  public static class NullTextException extends RuntimeException {
    @Override
    public String toString() {
      return null;
    }
  }

  /** An exception that cannot describe itself nor print its stack. */
  public static class FailingTextException extends RuntimeException {
    @Override
    public String toString() {
      throw new IllegalStateException("no description");
    }

    @Override
    public StackTraceElement[] getStackTrace() {
      throw new IllegalStateException("no stack");
    }
  }

  public static void throwInternal() throws InternalException {
    throw new InternalException("no answer for you", new IllegalArgumentException("the reason"));
  }

  public static void throwNullText() {
    throw new NullTextException();
  }

  public static void throwFailingText() {
    throw new FailingTextException();
  }

  /**
   * Bytes in use on the Java heap after full collections: what is still
   * reachable (native local references included), not garbage yet to go.
   */
  public static long heapUsedAfterGc() {
    Runtime runtime = Runtime.getRuntime();
    for (int i = 0; i < 3; ++i) runtime.gc();
    return runtime.totalMemory() - runtime.freeMemory();
  }

  /** The names of the JVM's memory pools, one a line, in the JVM's order. */
  public static String memoryPoolNames() {
    StringBuilder names = new StringBuilder();
    for (MemoryPoolMXBean bean : ManagementFactory.getMemoryPoolMXBeans()) {
      names.append(bean.getName()).append('\n');
    }
    return names.toString();
  }

  /** The options the JVM was created with, separated by blanks. */
  public static String jvmArguments() {
    return String.join(" ", ManagementFactory.getRuntimeMXBean().getInputArguments());
  }

  /**
   * Logs "java line at <level>" at every level but FATAL, in the order of
   * the levels, and returns the source line of each call.
   */
  public static int[] logAtEachLevel() {
    int[] lines = new int[6];
    lines[0] = line(); NativeLogger.log(TLogLevel.VERBOSE_3, "java line at VERBOSE_3");
    lines[1] = line(); NativeLogger.log(TLogLevel.VERBOSE_2, "java line at VERBOSE_2");
    lines[2] = line(); NativeLogger.log(TLogLevel.VERBOSE_1, "java line at VERBOSE_1");
    lines[3] = line(); NativeLogger.log(TLogLevel.INFO, "java line at INFO");
    lines[4] = line(); NativeLogger.log(TLogLevel.WARNING, "java line at WARNING");
    lines[5] = line(); NativeLogger.log(TLogLevel.ERROR, "java line at ERROR");
    return lines;
  }

  /** The caller's source line. */
  private static int line() {
    return StackWalker.getInstance().walk(frames -> frames.skip(1).findFirst())
        .get().getLineNumber();
  }

  private static TGetJvmMetricsResponse read(byte[] serialized) throws TException {
    TGetJvmMetricsResponse msg = new TGetJvmMetricsResponse();
    new TDeserializer(new TBinaryProtocol.Factory()).deserialize(msg, serialized);
    return msg;
  }
}
