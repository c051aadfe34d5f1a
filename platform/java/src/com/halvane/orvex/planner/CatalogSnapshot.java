// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TColumn;
import com.halvane.orvex.thrift.TTable;
import com.halvane.orvex.thrift.TUniqueId;

/**
 * One version of the planner's catalog, never changed once built: a
 * planning reads one snapshot from start to end, so a change that arrives
 * meanwhile cannot give it two versions of a table.
 */
public final class CatalogSnapshot {
  public static final class Column {
    public final String name;
    public final SqlType type;
    /** Position in the table: partition-key columns first. */
    public final int position;
    public final boolean partitionKey;

    Column(String name, SqlType type, int position, boolean partitionKey) {
      this.name = name;
      this.type = type;
      this.position = position;
      this.partitionKey = partitionKey;
    }
  }

  public static final class Table {
    public final String db;
    public final String name;
    public final List<Column> columns;
    public final int numPartitionKeys;
    public final TCatalogObject object;

    Table(String db, String name, List<Column> columns, int numPartitionKeys, TCatalogObject object) {
      this.db = db;
      this.name = name;
      this.columns = Collections.unmodifiableList(columns);
      this.numPartitionKeys = numPartitionKeys;
      this.object = object;
    }

    public String fullName() { return db + "." + name; }

    public Column column(String name) {
      for (Column c : columns) if (c.name.equals(name)) return c;
      return null;
    }

    /** The table of a valid TABLE object; the caller has checked it. */
    static Table of(TCatalogObject object) {
      TTable t = object.getTable();
      List<Column> cols = new ArrayList<>();
      int keys = 0;
      if (t.isSetClustering_columns()) {
        for (TColumn c : t.getClustering_columns()) {
          cols.add(new Column(c.getColumnName().toLowerCase(), SqlType.fromThrift(c.getColumnType()), cols.size(), true));
          ++keys;
        }
      }
      if (t.isSetColumns()) {
        for (TColumn c : t.getColumns()) {
          cols.add(new Column(c.getColumnName().toLowerCase(), SqlType.fromThrift(c.getColumnType()), cols.size(), false));
        }
      }
      return new Table(t.getDb_name(), t.getTbl_name(), cols, keys, object);
    }
  }

  public static final class Database {
    public final String name;
    public final TCatalogObject object;
    /** By table name, sorted. */
    public final Map<String, Table> tables;

    Database(String name, TCatalogObject object, Map<String, Table> tables) {
      this.name = name;
      this.object = object;
      this.tables = Collections.unmodifiableMap(tables);
    }
  }

  public static final CatalogSnapshot EMPTY = new CatalogSnapshot(null, 0, new TreeMap<>());

  public final TUniqueId catalogServiceId;
  public final long version;
  /** By database name, sorted. */
  public final Map<String, Database> databases;
  /**
   * User functions and data sources by their keys (UserObjects.key),
   * sorted: shown and looked up, not planned.
   */
  public final Map<String, TCatalogObject> userObjects;

  CatalogSnapshot(TUniqueId catalogServiceId, long version, Map<String, Database> databases) {
    this(catalogServiceId, version, databases, new TreeMap<>());
  }

  CatalogSnapshot(TUniqueId catalogServiceId, long version, Map<String, Database> databases,
      Map<String, TCatalogObject> userObjects) {
    this.catalogServiceId = catalogServiceId;
    this.version = version;
    this.databases = Collections.unmodifiableMap(databases);
    this.userObjects = Collections.unmodifiableMap(userObjects);
  }

  public Database database(String name) throws PlannerException {
    Database d = databases.get(name);
    if (d == null) throw new PlannerException("Database does not exist: " + name);
    return d;
  }

  public Table table(String db, String name) throws PlannerException {
    Table t = database(db).tables.get(name);
    if (t == null) throw new PlannerException("Table not found: " + db + "." + name);
    return t;
  }
}
