// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

import com.halvane.orvex.thrift.TColumnValue;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.TLoadDataReq;
import com.halvane.orvex.thrift.TLoadDataResp;
import com.halvane.orvex.thrift.TPartitionKeyValue;
import com.halvane.orvex.thrift.TResultRow;

/**
 * LOAD DATA for tests: the planner refuses the statement, but with the JVM
 * property orvex.planner.test_load_data set to "move" it moves the data
 * files of the source (a file, or the visible plain files of a directory)
 * into the table's directory or the named partition's, all within the HDFS
 * layer's root, and answers the one summary row. Nothing is followed out of
 * the root: symbolic links are refused, and locations obey the catalog's
 * name rules. OVERWRITE first removes the visible files already there.
 */
public final class LoadData {
  private LoadData() {}

  public static final String SWITCH = "orvex.planner.test_load_data";

  public static boolean enabled() {
    return "move".equals(System.getProperty(SWITCH));
  }

  /** Hidden and staging files ('.' or '_' first) are not data files. */
  private static boolean visible(Path p) {
    String n = p.getFileName().toString();
    return !n.startsWith(".") && !n.startsWith("_");
  }

  public static TLoadDataResp load(CatalogSnapshot s, TLoadDataReq r) throws PlannerException {
    if (r.getTable_name() == null || r.getSource_path() == null) {
      throw new PlannerException("Invalid request: LOAD DATA without its table or source");
    }
    String db = r.getTable_name().getDb_name() == null ? "" : r.getTable_name().getDb_name().toLowerCase(Locale.ROOT);
    String name = r.getTable_name().getTable_name() == null ? ""
        : r.getTable_name().getTable_name().toLowerCase(Locale.ROOT);
    CatalogSnapshot.Table t = s.table(db, name);
    if (!t.object.getTable().isSetHdfs_table()) throw new PlannerException("LOAD DATA needs an HDFS table: " + t.fullName());
    String source = CatalogStore.checkLocation(r.getSource_path());
    String target = targetLocation(t, r.getPartition_spec());
    Path from = HdfsPaths.local(source);
    Path to = HdfsPaths.local(target);
    try {
      String link = HdfsPaths.firstLink(from);
      if (link != null) {
        throw new PlannerException("LOAD DATA source is a symbolic link: " + source
            + (link.equals(source) ? "" : " (through " + link + ")"));
      }
      if (!Files.exists(from, LinkOption.NOFOLLOW_LINKS)) {
        throw new PlannerException("LOAD DATA source does not exist: " + source);
      }
      if (CatalogStore.overlaps(source, target)) {
        throw new PlannerException("LOAD DATA source " + source + " is inside or above the destination " + target);
      }
      List<Path> files = new ArrayList<>();
      if (Files.isDirectory(from, LinkOption.NOFOLLOW_LINKS)) {
        try (DirectoryStream<Path> ds = Files.newDirectoryStream(from)) {
          for (Path p : ds) {
            if (visible(p) && Files.isRegularFile(p, LinkOption.NOFOLLOW_LINKS)) files.add(p);
          }
        }
      } else if (Files.isRegularFile(from, LinkOption.NOFOLLOW_LINKS)) {
        files.add(from);
      } else {
        throw new PlannerException("LOAD DATA source is not a file or directory: " + source);
      }
      if (files.isEmpty()) throw new PlannerException("LOAD DATA source has no data files: " + source);
      Collections.sort(files);
      link = HdfsPaths.firstLink(to);
      if (link != null) {
        throw new PlannerException("LOAD DATA destination is a symbolic link: " + target
            + (link.equals(target) ? "" : " (through " + link + ")"));
      }
      Files.createDirectories(to);
      if (r.isOverwrite()) {
        try (DirectoryStream<Path> ds = Files.newDirectoryStream(to)) {
          for (Path p : ds) {
            if (visible(p) && Files.isRegularFile(p, LinkOption.NOFOLLOW_LINKS)) Files.delete(p);
          }
        }
      }
      for (Path f : files) {
        String base = f.getFileName().toString();
        Path dest = to.resolve(base);
        // A name already taken gets a numbered copy name: nothing is replaced.
        for (int i = 1; Files.exists(dest, LinkOption.NOFOLLOW_LINKS); ++i) dest = to.resolve(base + "_copy_" + i);
        Files.move(f, dest, StandardCopyOption.ATOMIC_MOVE);
      }
      TColumnValue summary = new TColumnValue();
      summary.setString_val("Loaded " + files.size() + " file(s) into " + t.fullName()
          + (r.isSetPartition_spec() && !r.getPartition_spec().isEmpty() ? " partition " + target : ""));
      List<TColumnValue> cols = new ArrayList<>();
      cols.add(summary);
      return new TLoadDataResp(new TResultRow(cols));
    } catch (IOException e) {
      throw new PlannerException("LOAD DATA failed: " + e.getMessage());
    }
  }

  /** The table's directory, or that of the existing partition the PARTITION clause names (every key, in any order). */
  private static String targetLocation(CatalogSnapshot.Table t, List<TPartitionKeyValue> spec) throws PlannerException {
    String base = CatalogStore.pathOf(t.object.getTable().getHdfs_table().getHdfsBaseDir());
    if (spec == null || spec.isEmpty()) {
      if (t.numPartitionKeys > 0) throw new PlannerException("LOAD DATA into partitioned table " + t.fullName()
          + " needs a PARTITION clause");
      return base;
    }
    if (spec.size() != t.numPartitionKeys) {
      throw new PlannerException("LOAD DATA partition of " + t.fullName() + " must name each of its "
          + t.numPartitionKeys + " key(s)");
    }
    StringBuilder rel = new StringBuilder();
    for (int i = 0; i < t.numPartitionKeys; ++i) {
      String key = t.columns.get(i).name;
      String value = null;
      for (TPartitionKeyValue kv : spec) {
        if (kv.getName() != null && kv.getName().toLowerCase(Locale.ROOT).equals(key)) value = kv.getValue();
      }
      if (value == null) throw new PlannerException("LOAD DATA partition of " + t.fullName() + " lacks key " + key);
      rel.append('/').append(key).append('=').append(value);
    }
    String loc = base + rel;
    java.util.Map<Long, THdfsPartition> parts = t.object.getTable().getHdfs_table().getPartitions();
    for (THdfsPartition p : parts == null ? new ArrayList<THdfsPartition>() : parts.values()) {
      if (p.isSetLocation() && CatalogStore.pathOf(p.getLocation()).equals(loc)) return loc;
    }
    throw new PlannerException("Partition does not exist: " + t.fullName() + " " + rel.substring(1));
  }
}
