// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.filter;

import java.util.List;

import org.apache.hadoop.hbase.Cell;

/**
 * Stand-in for the HBase client's row filter. The local table store asks
 * each scan's filter about every row, with the row's cells in column order
 * (after the scan's column selection).
 */
public abstract class Filter {
  /** Whether the row is returned. */
  public abstract boolean rowPasses(List<? extends Cell> cells);

  /** How the filter reads, for tests that look at a scan's filters. */
  public abstract String describe();
}
