// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

import com.halvane.orvex.extdatasource.thrift.TCloseParams;
import com.halvane.orvex.extdatasource.thrift.TColumnDesc;
import com.halvane.orvex.extdatasource.thrift.TGetNextParams;
import com.halvane.orvex.extdatasource.thrift.TGetNextResult;
import com.halvane.orvex.extdatasource.thrift.TOpenParams;
import com.halvane.orvex.extdatasource.thrift.TOpenResult;
import com.halvane.orvex.extdatasource.thrift.TTableSchema;
import com.halvane.orvex.extdatasource.v1.ExternalDataSource;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TPrimitiveType;

/**
 * A data source driven from Java alone, without JNI or serialization: what
 * the native scan of the same source costs at least.
 */
public class DataSourceDriver {
  /**
   * Scans one BIGINT column of the data source 'className' in 'jarPath' to
   * its end and returns the number of rows plus the sum of the values (so
   * that each value is read, as the native scan reads it).
   */
  public static long scanBigints(String jarPath, String className, String initString,
      int batchSize) throws Exception {
    URL jar = new File(jarPath).toURI().toURL();
    try (URLClassLoader loader =
        new URLClassLoader(new URL[] {jar}, DataSourceDriver.class.getClassLoader())) {
      ExternalDataSource source = (ExternalDataSource) Class.forName(className, true, loader)
          .getConstructor().newInstance();
      TColumnDesc col = new TColumnDesc().setName("c0")
          .setType(new TColumnType().setType(TPrimitiveType.BIGINT));
      TOpenParams params = new TOpenParams().setTable_name("tbl").setInit_string(initString)
          .setAuthenticated_user_name("bench").setBatch_size(batchSize)
          .setRow_schema(new TTableSchema().setCols(java.util.List.of(col)));
      TOpenResult open = source.open(params);
      long total = 0;
      while (true) {
        TGetNextResult result =
            source.getNext(new TGetNextParams().setScan_handle(open.getScan_handle()));
        total += result.getRows().getNum_rows();
        for (long v : result.getRows().getCols().get(0).getLong_vals()) total += v;
        if (result.isEos()) break;
      }
      source.close(new TCloseParams().setScan_handle(open.getScan_handle()));
      return total;
    }
  }
}
