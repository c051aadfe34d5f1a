// Copyright (c) the Orvex developers.

package com.halvane.orvex.extdatasource.v1;

import com.halvane.orvex.extdatasource.thrift.TCloseParams;
import com.halvane.orvex.extdatasource.thrift.TCloseResult;
import com.halvane.orvex.extdatasource.thrift.TGetNextParams;
import com.halvane.orvex.extdatasource.thrift.TGetNextResult;
import com.halvane.orvex.extdatasource.thrift.TOpenParams;
import com.halvane.orvex.extdatasource.thrift.TOpenResult;

/**
 * A table served by user code, API version "V1". The class needs a public
 * constructor without arguments; one instance serves one scan: open once,
 * getNext until a result sets eos, then close.
 *
 * Rows travel column by column: one TColumnData per column of the open
 * request's row schema, in that order, each with one is_null flag per row
 * and the non-NULL values, in row order, in the list of the column's type
 * (TIMESTAMP as 12 bytes: big-endian seconds since the epoch and
 * nanoseconds; DECIMAL as the big-endian two's-complement unscaled value).
 * num_rows is required when the schema has no column. Failures of the data
 * source belong in the results' status; an exception fails the scan with its
 * text.
 */
public interface ExternalDataSource {
  TOpenResult open(TOpenParams params);

  TGetNextResult getNext(TGetNextParams params);

  TCloseResult close(TCloseParams params);
}
