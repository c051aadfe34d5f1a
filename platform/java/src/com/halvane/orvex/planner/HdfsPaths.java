// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.nio.file.Files;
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

  /**
   * The first component of a local path below the root that is a symbolic
   * link, as a location of the name space ("/a/b"); null when there is none.
   * Components that do not exist end the walk: nothing below them can be a
   * link yet. Checking only the last component would let a link higher up
   * carry the path out of the root.
   */
  public static String firstLink(Path local) {
    Path root = root().toAbsolutePath().normalize();
    Path p = local.toAbsolutePath().normalize();
    if (!p.startsWith(root)) return p.toString();
    Path at = root;
    for (Path part : root.relativize(p)) {
      if (part.toString().isEmpty()) continue;
      at = at.resolve(part);
      if (Files.isSymbolicLink(at)) return "/" + root.relativize(at).toString();
      if (!Files.exists(at, java.nio.file.LinkOption.NOFOLLOW_LINKS)) return null;
    }
    return null;
  }
}
