// Copyright (c) the Orvex developers.

package com.halvane.orvex.service;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.planner.PlannerException;
import com.halvane.orvex.planner.ThriftLimits;

/** What every JNI entry point of the planner and the catalog does around its work. */
final class JniCalls {
  private JniCalls() {}

  /** What a call does, with the planner's own exceptions. */
  interface Call<T> {
    T run() throws PlannerException, TException;
  }

  /**
   * Runs one entry point: a fault of the Java side itself (a null
   * dereference, a stack overflow) becomes an ordinary error named 'what',
   * so the daemon stays up and the next call works.
   */
  static <T> T guard(String what, Call<T> call) throws PlannerException {
    try {
      return call.run();
    } catch (PlannerException e) {
      throw e;
    } catch (TException e) {
      throw new PlannerException("Invalid request: " + e.getMessage());
    } catch (RuntimeException | StackOverflowError | OutOfMemoryError | AssertionError e) {
      throw new PlannerException("Internal " + what + " error: " + e.getClass().getName() + ": " + e.getMessage());
    }
  }

  static <T extends TBase<?, ?>> T read(T into, byte[] bytes) throws TException {
    if (bytes == null) throw new TException("no request");
    ThriftLimits.readBinary(into, bytes);
    return into;
  }

  static byte[] write(TBase<?, ?> message) throws TException {
    return new TSerializer(new TBinaryProtocol.Factory()).serialize(message);
  }
}
