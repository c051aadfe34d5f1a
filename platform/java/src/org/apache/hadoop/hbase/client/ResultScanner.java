// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.io.Closeable;
import java.io.IOException;

/** Stand-in for the HBase client's scanner: the rows of a scan, one per next(). */
public interface ResultScanner extends Closeable {
  /** The next row, or null after the last. */
  Result next() throws IOException;

  @Override
  void close();
}
