// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

import java.io.IOException;

/** Stand-in for the HBase client's error for a table that does not exist. */
public class TableNotFoundException extends IOException {
  public TableNotFoundException(String table) {
    super(table);
  }
}
