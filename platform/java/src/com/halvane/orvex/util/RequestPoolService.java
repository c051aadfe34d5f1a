// Copyright (c) the Orvex developers.

package com.halvane.orvex.util;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

import org.apache.thrift.TDeserializer;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

import com.halvane.orvex.thrift.TPoolConfigParams;
import com.halvane.orvex.thrift.TPoolConfigResult;
import com.halvane.orvex.thrift.TResolveRequestPoolParams;
import com.halvane.orvex.thrift.TResolveRequestPoolResult;
import com.halvane.orvex.thrift.TStatus;
import com.halvane.orvex.thrift.TStatusCode;

/**
 * The request pools of the query daemon: which pool a user's query goes to,
 * whether the user may use it, and each pool's limits, read from a pools
 * file (format in platform/java/README.md). The file is read again when its
 * modification time or size changes, checked at most once a second; a new
 * version that does not parse is logged and the previous one kept. The
 * configuration is an immutable snapshot replaced whole, so concurrent calls
 * each see one whole version of the file.
 */
public final class RequestPoolService {
  private static final Logger LOG = LoggerFactory.getLogger(RequestPoolService.class);

  /** Test-only: getPoolConfig throws for the pool this property names. */
  static final String FAIL_POOL_PROPERTY = "orvex.pool_service.fail_pool";

  static final String DEFAULT_POOL = "default-pool";
  private static final long CHECK_INTERVAL_NANOS = 1_000_000_000L;
  // Refusals name the pool; a client-chosen name is cut to this length.
  private static final int MAX_NAME_IN_MESSAGE = 256;

  /** One pool's limits and users. */
  static final class Pool {
    final String name;
    final long maxRequests;
    final long maxQueued;
    final long memLimit;
    final Set<String> users;

    Pool(String name, long maxRequests, long maxQueued, long memLimit, Set<String> users) {
      this.name = name;
      this.maxRequests = maxRequests;
      this.maxQueued = maxQueued;
      this.memLimit = memLimit;
      this.users = users;
    }

    boolean allows(String user) { return users.contains("*") || users.contains(user); }
  }

  /** One whole version of the pools file. */
  static final class Config {
    final Map<String, Pool> pools;
    final Map<String, String> defaults;

    Config(Map<String, Pool> pools, Map<String, String> defaults) {
      this.pools = Collections.unmodifiableMap(pools);
      this.defaults = Collections.unmodifiableMap(defaults);
    }
  }

  private final String allocationPath;
  private volatile Config config;
  // Guards the reload check; the snapshot itself is read without it.
  private final Object reloadLock = new Object();
  private long lastCheckNanos;
  private long fileMtimeNanos;
  private long fileSize;

  public RequestPoolService(String allocationPath, String ruvelSitePath) {
    this.allocationPath = allocationPath == null ? "" : allocationPath;
  }

  /** Reads the pools file; throws when it cannot be read or does not parse. */
  public void start() throws IOException {
    if (allocationPath.isEmpty()) {
      // Without an allocation file: one pool for everyone, without limits.
      Map<String, Pool> pools = new HashMap<>();
      pools.put(DEFAULT_POOL, new Pool(DEFAULT_POOL, -1, -1, -1, Set.of("*")));
      Map<String, String> defaults = new HashMap<>();
      defaults.put("*", DEFAULT_POOL);
      config = new Config(pools, defaults);
      return;
    }
    Path path = Paths.get(allocationPath);
    BasicFileAttributes attrs = Files.readAttributes(path, BasicFileAttributes.class);
    config = parse(new String(Files.readAllBytes(path), StandardCharsets.UTF_8));
    fileMtimeNanos = attrs.lastModifiedTime().to(java.util.concurrent.TimeUnit.NANOSECONDS);
    fileSize = attrs.size();
    lastCheckNanos = System.nanoTime();
  }

  /** TResolveRequestPoolParams in, TResolveRequestPoolResult out. */
  public byte[] resolveRequestPool(byte[] serializedParams) throws TException {
    TResolveRequestPoolParams params = new TResolveRequestPoolParams();
    new TDeserializer(new TBinaryProtocol.Factory()).deserialize(params, serializedParams);
    Config c = current();
    TResolveRequestPoolResult result = new TResolveRequestPoolResult();
    String requested = params.getRequested_pool() == null ? "" : params.getRequested_pool();
    String user = params.getUser() == null ? "" : params.getUser();
    TStatus ok = new TStatus(TStatusCode.OK, new ArrayList<>());
    if (requested.isEmpty()) {
      String pool = c.defaults.get(user);
      if (pool == null) pool = c.defaults.get("*");
      result.setStatus(ok);
      if (pool == null) {
        result.setResolved_pool("");
        result.setHas_access(false);
      } else {
        result.setResolved_pool(pool);
        result.setHas_access(c.pools.get(pool).allows(user));
      }
    } else {
      Pool pool = c.pools.get(requested);
      if (pool == null) {
        List<String> msgs = new ArrayList<>();
        msgs.add("Request pool '" + forMessage(requested) + "' is not configured");
        result.setStatus(new TStatus(TStatusCode.INTERNAL_ERROR, msgs));
      } else {
        result.setStatus(ok);
        result.setResolved_pool(pool.name);
        result.setHas_access(pool.allows(user));
      }
    }
    return new TSerializer(new TBinaryProtocol.Factory()).serialize(result);
  }

  /** TPoolConfigParams in, TPoolConfigResult out. */
  public byte[] getPoolConfig(byte[] serializedParams) throws TException {
    TPoolConfigParams params = new TPoolConfigParams();
    new TDeserializer(new TBinaryProtocol.Factory()).deserialize(params, serializedParams);
    String name = params.getPool() == null ? "" : params.getPool();
    String failing = System.getProperty(FAIL_POOL_PROPERTY);
    if (failing != null && failing.equals(name)) {
      throw new IllegalStateException("Limits of pool " + forMessage(name) + " unavailable");
    }
    Pool pool = current().pools.get(name);
    if (pool == null) {
      throw new IllegalArgumentException(
          "Request pool '" + forMessage(name) + "' is not configured");
    }
    TPoolConfigResult result = new TPoolConfigResult(pool.maxRequests, pool.maxQueued,
        pool.memLimit);
    return new TSerializer(new TBinaryProtocol.Factory()).serialize(result);
  }

  private static String forMessage(String name) {
    if (name.length() <= MAX_NAME_IN_MESSAGE) return name;
    return name.substring(0, MAX_NAME_IN_MESSAGE) + "...";
  }

  /** The configuration, read again first when the file changed. */
  private Config current() {
    if (allocationPath.isEmpty()) return config;
    synchronized (reloadLock) {
      long now = System.nanoTime();
      if (now - lastCheckNanos >= CHECK_INTERVAL_NANOS) {
        lastCheckNanos = now;
        reload();
      }
    }
    return config;
  }

  private void reload() {
    Path path = Paths.get(allocationPath);
    try {
      BasicFileAttributes before = Files.readAttributes(path, BasicFileAttributes.class);
      long mtime = before.lastModifiedTime().to(java.util.concurrent.TimeUnit.NANOSECONDS);
      if (mtime == fileMtimeNanos && before.size() == fileSize) return;
      String text = new String(Files.readAllBytes(path), StandardCharsets.UTF_8);
      BasicFileAttributes after = Files.readAttributes(path, BasicFileAttributes.class);
      // Written while being read: try again at the next check.
      if (!after.lastModifiedTime().equals(before.lastModifiedTime())
          || after.size() != before.size() || text.length() == 0 && before.size() > 0) {
        return;
      }
      fileMtimeNanos = mtime;
      fileSize = before.size();
      try {
        config = parse(text);
        LOG.info("Reloaded request pools from " + allocationPath);
      } catch (IllegalArgumentException e) {
        LOG.error("Keeping the previous request pools: " + allocationPath + ": " + e.getMessage());
      }
    } catch (IOException e) {
      LOG.error("Keeping the previous request pools: cannot read " + allocationPath + ": " + e);
    }
  }

  /** Parses the pools file; IllegalArgumentException names the bad line. */
  static Config parse(String text) {
    Map<String, Pool> pools = new HashMap<>();
    Map<String, String> defaults = new HashMap<>();
    List<String[]> rules = new ArrayList<>();
    String[] lines = text.split("\n", -1);
    for (int i = 0; i < lines.length; ++i) {
      String line = lines[i];
      int hash = line.indexOf('#');
      if (hash >= 0) line = line.substring(0, hash);
      line = line.trim();
      if (line.isEmpty()) continue;
      String[] words = line.split("\\s+");
      String where = "line " + (i + 1) + ": ";
      if (words[0].equals("pool")) {
        if (words.length < 2) throw new IllegalArgumentException(where + "pool without a name");
        String name = words[1];
        if (pools.containsKey(name)) {
          throw new IllegalArgumentException(where + "pool " + name + " defined twice");
        }
        long maxRequests = -1;
        long maxQueued = 50;
        long memLimit = -1;
        Set<String> users = new HashSet<>();
        for (int w = 2; w < words.length; ++w) {
          int eq = words[w].indexOf('=');
          if (eq <= 0) throw new IllegalArgumentException(where + "expected key=value: " + words[w]);
          String key = words[w].substring(0, eq);
          String value = words[w].substring(eq + 1);
          switch (key) {
            case "max_requests": maxRequests = parseCount(where, value); break;
            case "max_queued": maxQueued = parseCount(where, value); break;
            case "mem_limit": memLimit = parseMemSize(where, value); break;
            case "users":
              for (String u : value.split(",")) {
                if (!u.isEmpty()) users.add(u);
              }
              break;
            default: throw new IllegalArgumentException(where + "unknown setting " + key);
          }
        }
        pools.put(name, new Pool(name, maxRequests, maxQueued, memLimit,
            Collections.unmodifiableSet(users)));
      } else if (words[0].equals("default")) {
        if (words.length != 3) {
          throw new IllegalArgumentException(where + "expected: default <user|*> <pool>");
        }
        if (defaults.containsKey(words[1])) {
          throw new IllegalArgumentException(where + "second default for " + words[1]);
        }
        defaults.put(words[1], words[2]);
        rules.add(new String[] {where, words[2]});
      } else {
        throw new IllegalArgumentException(where + "unknown entry " + words[0]);
      }
    }
    for (String[] rule : rules) {
      if (!pools.containsKey(rule[1])) {
        throw new IllegalArgumentException(rule[0] + "default names unknown pool " + rule[1]);
      }
    }
    return new Config(pools, defaults);
  }

  private static long parseCount(String where, String value) {
    try {
      return Long.parseLong(value);
    } catch (NumberFormatException e) {
      throw new IllegalArgumentException(where + "not a number: " + value);
    }
  }

  /**
   * A memory size as --default_pool_mem_limit takes it: whole bytes with an
   * optional b/B, a decimal number of MiB (m/M) or GiB (g/G), or a whole
   * percentage of the machine's memory (%). Negative: no limit.
   */
  static long parseMemSize(String where, String value) {
    if (value.isEmpty()) throw new IllegalArgumentException(where + "empty memory size");
    char last = value.charAt(value.length() - 1);
    String number = value.substring(0, value.length() - 1);
    try {
      long bytes;
      switch (last) {
        case '%': {
          long total = ((com.sun.management.OperatingSystemMXBean)
              ManagementFactory.getOperatingSystemMXBean()).getTotalMemorySize();
          bytes = Long.parseLong(number) * total / 100;
          break;
        }
        case 'b': case 'B': bytes = Long.parseLong(number); break;
        case 'm': case 'M': bytes = scaled(number, 1L << 20); break;
        case 'g': case 'G': bytes = scaled(number, 1L << 30); break;
        default: bytes = Long.parseLong(value);
      }
      return bytes < 0 ? -1 : bytes;
    } catch (NumberFormatException e) {
      throw new IllegalArgumentException(where + "not a memory size: " + value);
    }
  }

  private static long scaled(String number, long unit) {
    double v = Double.parseDouble(number);
    if (Double.isNaN(v) || Double.isInfinite(v) || Math.abs(v) * unit > 9.2e18) {
      throw new NumberFormatException(number);
    }
    return (long) (v * unit);
  }
}
