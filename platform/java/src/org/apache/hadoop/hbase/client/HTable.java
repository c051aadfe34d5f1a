// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.client;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.ExecutorService;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.hbase.HBaseConfiguration;
import org.apache.hadoop.hbase.TableNotFoundException;

/**
 * Stand-in for the HBase client's table over a local directory store
 * (LocalTableStore): a table exists when its directory exists under the
 * configuration's "hbase.rootdir". The thread pool is accepted and unused.
 */
public class HTable implements AutoCloseable {
  private final String name;
  private final Path dir;
  private volatile boolean closed = false;

  public HTable(Configuration conf, byte[] tableName, ExecutorService pool) throws IOException {
    if (conf == null) throw new IllegalArgumentException("Configuration is null");
    if (tableName == null) throw new IllegalArgumentException("Table name is null");
    name = LocalTableStore.checkTableName(tableName);
    String root = conf.get(HBaseConfiguration.ROOT_DIR_KEY, HBaseConfiguration.DEFAULT_ROOT);
    dir = LocalTableStore.tableDir(root, name);
    if (!LocalTableStore.exists(dir)) throw new TableNotFoundException(name);
  }

  public String getName() {
    return name;
  }

  public ResultScanner getScanner(Scan scan) throws IOException {
    checkOpen();
    LocalTableControl.onGetScanner(scan);
    return LocalTableStore.scan(dir, scan);
  }

  /**
   * Writes the puts in their order; a later cell of the same column replaces
   * an earlier one. Synchronous: the puts are stored when it returns, so a
   * table holds no puts waiting for close(). A Put without cells is refused
   * as the client refuses it, before anything is written.
   */
  public void put(List<Put> puts) throws IOException {
    checkOpen();
    for (Put p : puts) {
      if (p.cells().isEmpty()) throw new IllegalArgumentException("No columns to insert");
    }
    if (LocalTableControl.onPut(puts)) return;
    for (Put p : puts) LocalTableStore.put(dir, p);
  }

  public void put(Put p) throws IOException {
    put(java.util.Collections.singletonList(p));
  }

  @Override
  public void close() throws IOException {
    closed = true;
  }

  private void checkOpen() throws IOException {
    if (closed) throw new IOException("Table " + name + " is closed");
  }
}
