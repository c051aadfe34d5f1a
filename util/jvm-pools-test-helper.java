// Copyright (c) the Orvex developers.
//
// Prints the memory pools of the JVM that runs it, for the memory metrics
// test: one line per pool with the figures of its current and of its peak
// usage (committed, init, max, used each), then its name, tab-separated.

import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryUsage;

class JvmPoolsTestHelper {
  public static void main(String[] args) {
    StringBuilder out = new StringBuilder();
    for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
      MemoryUsage usage = pool.getUsage();
      MemoryUsage peak = pool.getPeakUsage();
      // A pool that the JVM has retired reports no usage.
      if (usage == null || peak == null) continue;
      for (MemoryUsage u : new MemoryUsage[] {usage, peak}) {
        out.append(u.getCommitted()).append('\t').append(u.getInit()).append('\t')
            .append(u.getMax()).append('\t').append(u.getUsed()).append('\t');
      }
      out.append(pool.getName()).append('\n');
    }
    System.out.print(out);
  }
}
