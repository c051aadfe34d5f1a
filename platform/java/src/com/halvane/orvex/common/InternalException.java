// Copyright (c) the Orvex developers.

package com.halvane.orvex.common;

/**
 * An error of the engine itself. Native code that fails when called from Java
 * throws it with the error's message.
 */
public class InternalException extends Exception {
  public InternalException(String msg) {
    super(msg);
  }

  public InternalException(String msg, Throwable cause) {
    super(msg, cause);
  }
}
