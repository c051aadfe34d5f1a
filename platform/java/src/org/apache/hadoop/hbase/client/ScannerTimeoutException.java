// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.io.IOException;

/** Stand-in for the HBase client's error of a scanner whose lease ran out between fetches. */
public class ScannerTimeoutException extends IOException {
  public ScannerTimeoutException(String message) {
    super(message);
  }
}
