// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import org.apache.thrift.TConfiguration;
import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.apache.thrift.protocol.TProtocolFactory;
import org.apache.thrift.transport.TMemoryInputTransport;

/**
 * Thrift for Java refuses messages over 100 MB by default; the native side
 * allows 2 GiB - 1, so every serializer and deserializer of the planner
 * takes that limit instead.
 */
public final class ThriftLimits {
  /** The native side's largest message. */
  public static final int MAX_MESSAGE_SIZE = Integer.MAX_VALUE;

  private ThriftLimits() {}

  public static TConfiguration configuration() {
    return TConfiguration.custom().setMaxMessageSize(MAX_MESSAGE_SIZE)
        .setMaxFrameSize(MAX_MESSAGE_SIZE).build();
  }

  /** Reads one structure from bytes through the given protocol, under the native limit. */
  public static void read(TBase<?, ?> into, byte[] bytes, TProtocolFactory factory) throws TException {
    if (bytes.length > MAX_MESSAGE_SIZE) {
      throw new TException("Message of " + bytes.length + " bytes is over the limit of " + MAX_MESSAGE_SIZE);
    }
    TMemoryInputTransport transport = new TMemoryInputTransport(configuration(), bytes);
    into.read(factory.getProtocol(transport));
  }

  /** Binary protocol, as every message crossing JNI. */
  public static void readBinary(TBase<?, ?> into, byte[] bytes) throws TException {
    read(into, bytes, new TBinaryProtocol.Factory());
  }

  public static TSerializer binarySerializer() throws TException {
    return new TSerializer(new TBinaryProtocol.Factory());
  }
}
