// Copyright (c) the Orvex developers.

package org.apache.hadoop.conf;

import java.util.HashMap;
import java.util.Map;

/**
 * Stand-in for Hadoop's configuration: string keys and values, nothing read
 * from files.
 */
public class Configuration {
  private final Map<String, String> values = new HashMap<>();

  public Configuration() {}

  public synchronized String get(String name) {
    return values.get(name);
  }

  public synchronized String get(String name, String defaultValue) {
    String value = values.get(name);
    return value == null ? defaultValue : value;
  }

  public synchronized void set(String name, String value) {
    values.put(name, value);
  }
}
