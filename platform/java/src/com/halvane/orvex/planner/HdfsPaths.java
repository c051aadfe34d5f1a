// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.nio.file.Path;
import java.nio.file.Paths;

/** Where the HDFS layer keeps a path of its name space on the local file system. */
public final class HdfsPaths {
  private HdfsPaths() {}

  public static Path root() {
    String root = System.getProperty("orvex.hdfs.local-root");
    if (root == null || root.isEmpty()) root = System.getenv("ORVEX_HDFS_ROOT");
    if (root == null || root.isEmpty()) root = "/tmp/orvex-hdfs";
    return Paths.get(root);
  }

  /** The local path of a location the catalog's name rules accepted. */
  public static Path local(String location) {
    String p = location.startsWith("hdfs://") ? location.substring("hdfs://".length()) : location;
    while (p.startsWith("/")) p = p.substring(1);
    return p.isEmpty() ? root() : root().resolve(p);
  }
}
