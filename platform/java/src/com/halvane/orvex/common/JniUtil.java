// Copyright (c) the Orvex developers.

package com.halvane.orvex.common;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;

import org.apache.thrift.TBase;
import org.apache.thrift.TConfiguration;
import org.apache.thrift.TException;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.apache.thrift.transport.TMemoryInputTransport;
import org.apache.thrift.transport.TTransport;
import org.apache.thrift.transport.TTransportException;

import com.halvane.orvex.thrift.TGetJvmMetricsRequest;
import com.halvane.orvex.thrift.TGetJvmMetricsResponse;
import com.halvane.orvex.thrift.TJvmMemoryPool;

/**
 * What the native side asks of Java for itself: the text of an exception it
 * caught, and the JVM's memory figures; and the reading and writing of the
 * Thrift messages that cross JNI, for every Java end.
 */
public class JniUtil {
  /**
   * The largest message a Java end reads: as large as a Java array can be,
   * as on the native side. The library's own default (100 MB) is below what
   * an execution request or a whole catalog can take.
   */
  public static final int MAX_MESSAGE_SIZE = Integer.MAX_VALUE;

  private static final TConfiguration MESSAGE_CONFIGURATION = new TConfiguration(
      MAX_MESSAGE_SIZE, TConfiguration.DEFAULT_MAX_FRAME_SIZE,
      TConfiguration.DEFAULT_RECURSION_DEPTH);

  /**
   * Reads 'msg' (binary protocol) from 'bytes', up to MAX_MESSAGE_SIZE.
   * Lengths the bytes announce are checked against what they still hold.
   */
  public static void deserializeThrift(TBase<?, ?> msg, byte[] bytes) throws TException {
    TMemoryInputTransport transport = new TMemoryInputTransport(MESSAGE_CONFIGURATION, bytes);
    msg.read(new TBinaryProtocol(transport));
  }

  /**
   * 'msg' in the binary protocol. Measured first and then written into an
   * array of its exact size: a growing buffer would hold up to twice the
   * message, and its final copy a third time.
   */
  public static byte[] serializeThrift(TBase<?, ?> msg) throws TException {
    ArrayTransport measure = new ArrayTransport(null);
    msg.write(new TBinaryProtocol(measure));
    if (measure.position > MAX_MESSAGE_SIZE) {
      throw new TException("A Thrift message of " + measure.position
          + " bytes does not fit a Java byte array (at most " + MAX_MESSAGE_SIZE + " bytes)");
    }
    ArrayTransport out = new ArrayTransport(new byte[(int) measure.position]);
    msg.write(new TBinaryProtocol(out));
    if (out.position != out.bytes.length) {
      throw new TException("The Thrift message changed while it was written");
    }
    return out.bytes;
  }

  /** Writes into a fixed array, or with none only counts what is written. */
  private static final class ArrayTransport extends TTransport {
    final byte[] bytes;
    long position = 0;

    ArrayTransport(byte[] bytes) {
      this.bytes = bytes;
    }

    @Override
    public void write(byte[] buf, int off, int len) throws TTransportException {
      if (bytes != null) {
        if (position + len > bytes.length) {
          throw new TTransportException("The Thrift message grew while it was written");
        }
        System.arraycopy(buf, off, bytes, (int) position, len);
      }
      position += len;
    }

    @Override
    public int read(byte[] buf, int off, int len) throws TTransportException {
      throw new TTransportException("a write-only transport");
    }

    @Override
    public boolean isOpen() {
      return true;
    }

    @Override
    public void open() {}

    @Override
    public void close() {}

    @Override
    public TConfiguration getConfiguration() {
      return MESSAGE_CONFIGURATION;
    }

    @Override
    public void updateKnownMessageSize(long size) {}

    @Override
    public void checkReadBytesAvailable(long numBytes) {}
  }

  /**
   * What the exception says of itself (toString), followed by each of its
   * causes on a line of its own.
   */
  public static String throwableToString(Throwable t) {
    String text = t.toString();
    for (Throwable cause = t.getCause(); cause != null; cause = cause.getCause()) {
      text += "\nCAUSED BY: " + cause;
    }
    return text;
  }

  /** The exception's stack trace, with its causes, as printStackTrace writes it. */
  public static String throwableToStackTrace(Throwable t) {
    StringWriter out = new StringWriter();
    t.printStackTrace(new PrintWriter(out));
    return out.toString();
  }

  /**
   * Takes a serialized TGetJvmMetricsRequest and returns a serialized
   * TGetJvmMetricsResponse with the figures of every memory pool, or only of
   * the pool the request names (none when no pool has that name).
   */
  public static byte[] getJvmMetrics(byte[] serializedRequest) throws TException {
    TGetJvmMetricsRequest request = new TGetJvmMetricsRequest();
    deserializeThrift(request, serializedRequest);
    TGetJvmMetricsResponse response = new TGetJvmMetricsResponse(new ArrayList<>());
    for (MemoryPoolMXBean bean : ManagementFactory.getMemoryPoolMXBeans()) {
      if (!request.isGet_all() && !bean.getName().equals(request.getMemory_pool())) continue;
      MemoryUsage usage = bean.getUsage();
      MemoryUsage peak = bean.getPeakUsage();
      // A pool the JVM has dropped reports no figures.
      if (usage == null || peak == null) continue;
      response.addToMemory_pools(new TJvmMemoryPool(
          usage.getCommitted(), usage.getInit(), usage.getMax(), usage.getUsed(),
          peak.getCommitted(), peak.getInit(), peak.getMax(), peak.getUsed(),
          bean.getName()));
    }
    return serializeThrift(response);
  }
}
