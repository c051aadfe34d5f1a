// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;

import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;

import com.halvane.orvex.service.JniCatalog;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TCreateDbParams;
import com.halvane.orvex.thrift.TCreateTableParams;
import com.halvane.orvex.thrift.TDdlExecRequest;
import com.halvane.orvex.thrift.TDdlType;
import com.halvane.orvex.thrift.TDropDbParams;
import com.halvane.orvex.thrift.TDropTableOrViewParams;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.TPrimitiveType;
import com.halvane.orvex.thrift.TTableName;

/**
 * DDL in a loop against the catalog directory of the property
 * orvex.catalog.dir, for the test that kills it at random points: creates
 * and drops databases and tables forever. Prints "ready" once it holds the
 * directory and "changed" after its first change is in place.
 */
public final class DdlDriver {
  private DdlDriver() {}

  public static void main(String[] args) throws Exception {
    JniCatalog catalog = new JniCatalog(true, 1, "", 0, 0);
    Random random = new Random(Long.parseLong(args.length > 0 ? args[0] : "1"));
    TSerializer ser = new TSerializer(new TBinaryProtocol.Factory());
    System.out.println("ready");
    System.out.flush();
    boolean changed = false;
    for (long i = 0;; ++i) {
      TDdlExecRequest r = new TDdlExecRequest();
      String db = "d" + random.nextInt(3);
      String t = "t" + random.nextInt(5);
      switch (random.nextInt(4)) {
        case 0: {
          r.setDdl_type(TDdlType.CREATE_DATABASE);
          TCreateDbParams p = new TCreateDbParams(db);
          p.setIf_not_exists(true);
          r.setCreate_db_params(p);
          break;
        }
        case 1: {
          r.setDdl_type(TDdlType.DROP_DATABASE);
          TDropDbParams p = new TDropDbParams(db, true);
          p.setCascade(true);
          r.setDrop_db_params(p);
          break;
        }
        case 2: {
          r.setDdl_type(TDdlType.CREATE_TABLE);
          List<TColumn> cols = new ArrayList<>();
          for (int c = 0; c <= random.nextInt(4); ++c) {
            cols.add(new TColumn("c" + c, new TColumnType(TPrimitiveType.INT)));
          }
          r.setCreate_table_params(new TCreateTableParams(new TTableName(db, t), cols, THdfsFileFormat.TEXT,
              false, true, "driver"));
          break;
        }
        default:
          r.setDdl_type(TDdlType.DROP_TABLE);
          r.setDrop_table_or_view_params(new TDropTableOrViewParams(new TTableName(db, t), true));
          break;
      }
      try {
        catalog.execDdl(ser.serialize(r));
        if (!changed) {
          changed = true;
          System.out.println("changed");
          System.out.flush();
        }
      } catch (Exception e) {
        // A table of a database that is not there: go on.
      }
    }
  }
}
