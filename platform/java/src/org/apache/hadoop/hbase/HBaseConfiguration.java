// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase;

import org.apache.hadoop.conf.Configuration;

/**
 * Stand-in for the HBase client's configuration factory. "hbase.rootdir" is
 * the local directory of the table store (see HTable): ORVEX_HBASE_ROOT, or
 * /tmp/orvex-hbase when that is unset or empty.
 */
public class HBaseConfiguration {
  public static final String ROOT_DIR_KEY = "hbase.rootdir";
  public static final String ROOT_ENV = "ORVEX_HBASE_ROOT";
  public static final String DEFAULT_ROOT = "/tmp/orvex-hbase";

  public static Configuration create() {
    Configuration conf = new Configuration();
    String root = System.getenv(ROOT_ENV);
    conf.set(ROOT_DIR_KEY, root == null || root.isEmpty() ? DEFAULT_ROOT : root);
    return conf;
  }
}
