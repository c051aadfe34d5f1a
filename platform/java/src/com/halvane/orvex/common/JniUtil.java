// Copyright (c) the Orvex developers.

package com.halvane.orvex.common;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;

import org.apache.thrift.TDeserializer;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.thrift.TGetJvmMetricsRequest;
import com.halvane.orvex.thrift.TGetJvmMetricsResponse;
import com.halvane.orvex.thrift.TJvmMemoryPool;

/**
 * What the native side asks of Java for itself: the text of an exception it
 * caught, and the JVM's memory figures.
 */
public class JniUtil {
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
    new TDeserializer(new TBinaryProtocol.Factory()).deserialize(request, serializedRequest);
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
    return new TSerializer(new TBinaryProtocol.Factory()).serialize(response);
  }
}
