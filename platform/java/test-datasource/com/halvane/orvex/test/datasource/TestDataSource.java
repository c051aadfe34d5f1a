// Copyright (c) the Orvex developers.

package com.halvane.orvex.test.datasource;

import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import com.halvane.orvex.extdatasource.thrift.TCloseParams;
import com.halvane.orvex.extdatasource.thrift.TCloseResult;
import com.halvane.orvex.extdatasource.thrift.TColumnDesc;
import com.halvane.orvex.extdatasource.thrift.TGetNextParams;
import com.halvane.orvex.extdatasource.thrift.TGetNextResult;
import com.halvane.orvex.extdatasource.thrift.TOpenParams;
import com.halvane.orvex.extdatasource.thrift.TOpenResult;
import com.halvane.orvex.extdatasource.thrift.TRowBatch;
import com.halvane.orvex.extdatasource.v1.ExternalDataSource;
import com.halvane.orvex.thrift.TColumnData;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TStatus;
import com.halvane.orvex.thrift.TStatusCode;

/**
 * The data source of the native data-source scan tests: rows computed from
 * their number, for whatever columns the scan asks for, configured by the
 * init string, "key=value" pairs separated by ';':
 *
 * rows=N        rows in all (0)
 * batch=N       rows per getNext (the scan's batch size)
 * nulls=K       the value of row r in column c is NULL when (r + c) % K == 0
 *               (0: none; 1: all)
 * strlen=N      STRING values padded with '-' to N bytes
 * num_rows=unset  batches carry no num_rows (only with columns)
 * end=with_rows|empty|no_eos  the last rows carry eos (default), are followed
 *               by an empty batch with eos, or by an empty batch without
 * fail=open|getNext|close   that call throws
 * error=open|getNext|close  that call reports an error status
 * bad=...       getNext breaks one rule of the column format (see badBatch)
 *
 * Values of row r: BOOLEAN r % 3 == 0; TINYINT (byte) (7r); SMALLINT (short)
 * (31r - 500); INT (int) (1000003r); BIGINT 1000000007r - 42; FLOAT r +
 * 0.25; DOUBLE 1.5r - 3; STRING "v" + r; TIMESTAMP 86401r - 10^9 seconds
 * and (1234567r) mod 10^9 nanoseconds; DECIMAL unscaled +-101r (negative
 * for odd r), in as few bytes as it takes.
 *
 * Counts of constructions, opens and closes go to the system properties
 * "orvex.test.datasource.<event>", which the native tests read.
 */
public class TestDataSource implements ExternalDataSource {
  private Map<String, String> options = new HashMap<>();
  private List<TColumnDesc> cols = new ArrayList<>();
  private long totalRows;
  private int batchSize;
  private int nulls;
  private int strlen;
  private long nextRow = 0;
  private boolean endSent = false;

  public TestDataSource() {
    count("constructed");
  }

  private static synchronized void count(String event) {
    String key = "orvex.test.datasource." + event;
    long n = Long.parseLong(System.getProperty(key, "0"));
    System.setProperty(key, Long.toString(n + 1));
  }

  private static TStatus ok() {
    return new TStatus().setStatus_code(TStatusCode.OK);
  }

  private static TStatus error(String msg) {
    TStatus status = new TStatus().setStatus_code(TStatusCode.RUNTIME_ERROR);
    status.addToError_msgs(msg);
    return status;
  }

  private void maybeFail(String call) {
    if (call.equals(options.get("fail"))) {
      throw new IllegalStateException("test data source failed in " + call);
    }
  }

  private boolean reportsError(String call) {
    return call.equals(options.get("error"));
  }

  @Override
  public TOpenResult open(TOpenParams params) {
    count("opened");
    for (String pair : params.getInit_string().split(";")) {
      if (pair.isEmpty()) continue;
      int eq = pair.indexOf('=');
      options.put(pair.substring(0, eq), pair.substring(eq + 1));
    }
    maybeFail("open");
    if (reportsError("open")) {
      return new TOpenResult().setStatus(error("test data source refuses to open"));
    }
    if (params.getRow_schema().isSetCols()) cols = params.getRow_schema().getCols();
    totalRows = Long.parseLong(options.getOrDefault("rows", "0"));
    batchSize = Integer.parseInt(
        options.getOrDefault("batch", Integer.toString(params.getBatch_size())));
    nulls = Integer.parseInt(options.getOrDefault("nulls", "0"));
    strlen = Integer.parseInt(options.getOrDefault("strlen", "0"));
    TOpenResult result = new TOpenResult().setStatus(ok());
    result.setScan_handle("scan-of-" + params.getTable_name() + "-for-"
        + params.getAuthenticated_user_name());
    return result;
  }

  @Override
  public TGetNextResult getNext(TGetNextParams params) {
    maybeFail("getNext");
    if (reportsError("getNext")) {
      return new TGetNextResult().setStatus(error("test data source broke"));
    }
    String bad = options.getOrDefault("bad", "");
    if (bad.equals("null_result")) return null;
    TGetNextResult result = new TGetNextResult().setStatus(ok());
    String end = options.getOrDefault("end", "with_rows");
    long n = Math.min(batchSize, totalRows - nextRow);
    if (n == 0) {
      // Only after the rows: an empty batch, with eos unless asked not to.
      if (!end.equals("no_eos")) result.setEos(true);
      result.setRows(batch(nextRow, 0));
      return result;
    }
    result.setRows(batch(nextRow, (int) n));
    nextRow += n;
    if (nextRow == totalRows && end.equals("with_rows")) result.setEos(true);
    if (!bad.isEmpty()) badBatch(bad, result.getRows());
    return result;
  }

  @Override
  public TCloseResult close(TCloseParams params) {
    count("closed");
    if (params.isSetScan_handle()) {
      System.setProperty("orvex.test.datasource.last_handle", params.getScan_handle());
    }
    maybeFail("close");
    if (reportsError("close")) {
      return new TCloseResult().setStatus(error("test data source cannot close"));
    }
    return new TCloseResult().setStatus(ok());
  }

  private TRowBatch batch(long first, int n) {
    TRowBatch rows = new TRowBatch();
    if (cols.isEmpty() || !options.getOrDefault("num_rows", "set").equals("unset")) {
      rows.setNum_rows(n);
    }
    List<TColumnData> data = new ArrayList<>();
    for (int c = 0; c < cols.size(); ++c) data.add(column(cols.get(c), c, first, n));
    rows.setCols(data);
    return rows;
  }

  private TColumnData column(TColumnDesc desc, int c, long first, int n) {
    TPrimitiveType type = desc.getType().getType();
    TColumnData col = new TColumnData().setIs_null(new ArrayList<>());
    switch (type) {
      case BOOLEAN: col.setBool_vals(new ArrayList<>()); break;
      case TINYINT: col.setByte_vals(new ArrayList<>()); break;
      case SMALLINT: col.setShort_vals(new ArrayList<>()); break;
      case INT: col.setInt_vals(new ArrayList<>()); break;
      case BIGINT: col.setLong_vals(new ArrayList<>()); break;
      case FLOAT: case DOUBLE: col.setDouble_vals(new ArrayList<>()); break;
      case STRING: col.setString_vals(new ArrayList<>()); break;
      case TIMESTAMP: case DECIMAL: col.setBinary_vals(new ArrayList<>()); break;
      default: throw new IllegalArgumentException("test data source cannot make " + type);
    }
    for (long r = first; r < first + n; ++r) {
      boolean isNull = nulls > 0 && (r + c) % nulls == 0;
      col.addToIs_null(isNull);
      if (isNull) continue;
      switch (type) {
        case BOOLEAN: col.addToBool_vals(r % 3 == 0); break;
        case TINYINT: col.addToByte_vals((byte) (r * 7)); break;
        case SMALLINT: col.addToShort_vals((short) (r * 31 - 500)); break;
        case INT: col.addToInt_vals((int) (r * 1000003L)); break;
        case BIGINT: col.addToLong_vals(r * 1000000007L - 42); break;
        case FLOAT: col.addToDouble_vals(r + 0.25); break;
        case DOUBLE: col.addToDouble_vals(r * 1.5 - 3.0); break;
        case STRING: col.addToString_vals(string(r)); break;
        case TIMESTAMP:
          col.addToBinary_vals(timestamp(r * 86401L - 1000000000L, (r * 1234567L) % 1000000000L));
          break;
        case DECIMAL:
          col.addToBinary_vals(
              ByteBuffer.wrap(BigInteger.valueOf((r % 2 == 1 ? -101 : 101) * r).toByteArray()));
          break;
        default: break;
      }
    }
    return col;
  }

  private String string(long r) {
    StringBuilder s = new StringBuilder("v").append(r);
    while (s.length() < strlen) s.append('-');
    return s.toString();
  }

  private static ByteBuffer timestamp(long seconds, long nanos) {
    ByteBuffer b = ByteBuffer.allocate(12);
    b.putLong(seconds).putInt((int) nanos);
    b.flip();
    return b;
  }

  /**
   * Breaks the batch: "extra_column", "short_is_null" (the last column's
   * is_null loses an entry), "few_values" (the first column loses its last
   * value), "ts11"/"ts13" (the first TIMESTAMP value loses or gains a byte),
   * "dec_wide" (the first DECIMAL value gets W + 1 bytes for a column of
   * W-byte values, from the column's precision), "dec_empty" (0 bytes),
   * "num_rows_huge" (2^32 + the row count), "num_rows_negative" (-1),
   * "ts_nanos" (10^9 nanoseconds), "ts_range" (the year 33658),
   * "wrong_list" (values of the first column in a list of another type).
   */
  private void badBatch(String bad, TRowBatch rows) {
    List<TColumnData> data = rows.getCols();
    switch (bad) {
      case "extra_column":
        data.add(new TColumnData().setIs_null(new ArrayList<>(data.get(0).getIs_null())));
        return;
      case "short_is_null": {
        List<Boolean> isNull = data.get(data.size() - 1).getIs_null();
        isNull.remove(isNull.size() - 1);
        return;
      }
      case "num_rows_huge":
        rows.setNum_rows((1L << 32) + rows.getNum_rows());
        return;
      case "num_rows_negative":
        rows.setNum_rows(-1);
        return;
      default:
        break;
    }
    for (int c = 0; c < cols.size(); ++c) {
      TColumnData col = data.get(c);
      TPrimitiveType type = cols.get(c).getType().getType();
      if (bad.equals("few_values")) {
        for (List<?> values : new List<?>[] {col.getBool_vals(), col.getByte_vals(),
                 col.getShort_vals(), col.getInt_vals(), col.getLong_vals(),
                 col.getDouble_vals(), col.getString_vals(), col.getBinary_vals()}) {
          if (values != null && !values.isEmpty()) {
            values.remove(values.size() - 1);
            return;
          }
        }
      } else if (bad.equals("wrong_list") && type == TPrimitiveType.INT) {
        List<Long> longs = new ArrayList<>();
        for (int v : col.getInt_vals()) longs.add((long) v);
        col.setInt_vals(null);
        col.setLong_vals(longs);
        return;
      } else if (type == TPrimitiveType.TIMESTAMP && col.getBinary_valsSize() > 0) {
        ByteBuffer ts = col.getBinary_vals().get(0);
        long seconds = ts.getLong(ts.position());
        switch (bad) {
          case "ts11": col.getBinary_vals().set(0, ByteBuffer.wrap(new byte[11])); return;
          case "ts13": col.getBinary_vals().set(0, ByteBuffer.wrap(new byte[13])); return;
          case "ts_nanos": col.getBinary_vals().set(0, timestamp(seconds, 1000000000L)); return;
          case "ts_range": col.getBinary_vals().set(0, timestamp(1000000000000L, 0)); return;
          default: break;
        }
      } else if (type == TPrimitiveType.DECIMAL && col.getBinary_valsSize() > 0) {
        int precision = cols.get(c).getType().getPrecision();
        int width = precision <= 9 ? 4 : precision <= 18 ? 8 : 16;
        switch (bad) {
          case "dec_wide":
            col.getBinary_vals().set(0, ByteBuffer.wrap(new byte[width + 1]));
            return;
          case "dec_empty": col.getBinary_vals().set(0, ByteBuffer.wrap(new byte[0])); return;
          default: break;
        }
      }
    }
  }
}
