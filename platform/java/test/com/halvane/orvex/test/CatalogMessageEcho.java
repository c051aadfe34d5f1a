// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.apache.thrift.transport.TMemoryInputTransport;

import com.halvane.orvex.common.JniUtil;
import com.halvane.orvex.thrift.TDdlExecRequest;
import com.halvane.orvex.thrift.TExecRequest;
import com.halvane.orvex.thrift.TGetAllCatalogObjectsResponse;
import com.halvane.orvex.thrift.TUpdateCatalogCacheRequest;

/**
 * The Java end of the native tests of the large messages that cross JNI:
 * each method reads its message with the Java bindings of our definitions
 * and writes it again, as the planner and catalog read and answer them.
 */
public class CatalogMessageEcho {
  public byte[] echoExecRequest(byte[] bytes) throws TException {
    return echo(new TExecRequest(), bytes);
  }

  public byte[] echoDdlExecRequest(byte[] bytes) throws TException {
    return echo(new TDdlExecRequest(), bytes);
  }

  public byte[] echoUpdateCatalogCacheRequest(byte[] bytes) throws TException {
    return echo(new TUpdateCatalogCacheRequest(), bytes);
  }

  public byte[] echoGetAllCatalogObjectsResponse(byte[] bytes) throws TException {
    return echo(new TGetAllCatalogObjectsResponse(), bytes);
  }

  /**
   * Read through a transport built for the message with the library's
   * default configuration, without the raised message size.
   */
  public byte[] echoWithDefaultLimit(byte[] bytes) throws TException {
    TGetAllCatalogObjectsResponse msg = new TGetAllCatalogObjectsResponse();
    msg.read(new TBinaryProtocol(new TMemoryInputTransport(bytes)));
    return JniUtil.serializeThrift(msg);
  }

  /**
   * Reads 'bytes' as a TGetAllCatalogObjectsResponse 'times' times and
   * returns the nanoseconds that took, for the decoding benchmark; the
   * objects read are counted so that no read can be left out.
   */
  public static long decodeAllCatalogObjects(byte[] bytes, int times) throws TException {
    long objects = 0;
    long start = System.nanoTime();
    for (int i = 0; i < times; ++i) {
      TGetAllCatalogObjectsResponse msg = new TGetAllCatalogObjectsResponse();
      JniUtil.deserializeThrift(msg, bytes);
      objects += msg.getObjectsSize();
    }
    long elapsed = System.nanoTime() - start;
    if (objects < 0) throw new IllegalStateException("unreachable");
    return elapsed;
  }

  private static byte[] echo(TBase<?, ?> msg, byte[] bytes) throws TException {
    JniUtil.deserializeThrift(msg, bytes);
    return JniUtil.serializeThrift(msg);
  }
}
