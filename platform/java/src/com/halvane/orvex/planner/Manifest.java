// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * What the planner knows of the back end it plans for: the size and
 * alignment of every slot type, and every built-in function with its SQL
 * name and types. The build writes it from the back end's own tables; the
 * planner names no symbol and no size itself.
 */
public final class Manifest {
  /** One line of the built-in census. */
  public static final class Builtin {
    public final String family;
    public final String symbol;
    /** "-" when plans name it by symbol only. */
    public final String sqlName;
    /** A census type name ("ANY", "DECIMAL", ...) or "-". */
    public final String returnType;
    /** Census type names; the last repeats when varargs is set. */
    public final List<String> argTypes;
    public final boolean varargs;
    /** The expression node type a call is sent as. */
    public final String nodeType;
    /**
     * Its value may differ between calls or processes: never folded ahead of
     * execution. Set only while the manifest is read.
     */
    boolean nondeterministic;

    public boolean nondeterministic() { return nondeterministic; }

    Builtin(String family, String symbol, String sqlName, String returnType, String args, String nodeType) {
      this.family = family;
      this.nodeType = nodeType;
      this.symbol = symbol;
      this.sqlName = sqlName;
      this.returnType = returnType;
      List<String> list = new ArrayList<>();
      boolean va = false;
      if (!args.equals("-")) {
        for (String a : args.split(",", -1)) list.add(a);
        String last = list.get(list.size() - 1);
        if (last.endsWith("...")) {
          va = true;
          list.set(list.size() - 1, last.substring(0, last.length() - 3));
        }
      }
      this.argTypes = Collections.unmodifiableList(list);
      this.varargs = va;
    }

    @Override
    public String toString() {
      return sqlName + "(" + String.join(",", argTypes) + (varargs ? "..." : "") + ") -> " + returnType;
    }
  }

  /** The entry points of one aggregate over one argument type. */
  public static final class Aggregate {
    public final String name;
    /** Census type name, "ANY" or "-" (no argument). */
    public final String argType;
    public final String resultType;
    public final String intermediateType;
    public final String init;
    public final String update;
    public final String merge;
    /** Null when there is none. */
    public final String serialize;
    public final String finalize;

    Aggregate(String[] f) {
      name = f[1];
      argType = f[2];
      resultType = f[3];
      intermediateType = f[4];
      init = f[5];
      update = f[6];
      merge = f[7];
      serialize = f[8].equals("-") ? null : f[8];
      finalize = f[9].equals("-") ? null : f[9];
    }
  }

  private final List<Aggregate> aggregates = new ArrayList<>();

  /** The entry points of name(arg), arg null for count(*); null when the back end has none. */
  public Aggregate aggregate(String name, SqlType arg) {
    String a = arg == null ? "-" : censusName(arg);
    for (Aggregate g : aggregates) {
      if (!g.name.equals(name)) continue;
      if (g.argType.equals(a) || (g.argType.equals("ANY") && arg != null)) return g;
    }
    return null;
  }

  private static final String RESOURCE = "/com/halvane/orvex/planner/manifest.tsv";
  private static volatile Manifest instance;

  private final Map<SqlType.Kind, int[]> slots = new HashMap<>();
  private final int[][] decimalSlots = new int[SqlType.MAX_PRECISION + 1][];
  private final List<Builtin> builtins = new ArrayList<>();
  private final Map<String, List<Builtin>> bySqlName = new HashMap<>();

  /** The manifest the jar carries, read once. */
  public static Manifest get() {
    Manifest m = instance;
    if (m == null) {
      synchronized (Manifest.class) {
        m = instance;
        if (m == null) {
          try (InputStream in = Manifest.class.getResourceAsStream(RESOURCE)) {
            if (in == null) throw new IllegalStateException("The planner's manifest is missing: " + RESOURCE);
            m = read(new InputStreamReader(in, StandardCharsets.UTF_8), RESOURCE);
          } catch (IOException e) {
            throw new IllegalStateException("Cannot read the planner's manifest: " + e.getMessage(), e);
          }
          instance = m;
        }
      }
    }
    return m;
  }

  /** Parses a manifest text; 'where' names it in errors. */
  public static Manifest read(Reader reader, String where) throws IOException {
    Manifest m = new Manifest();
    BufferedReader in = new BufferedReader(reader);
    String line;
    int number = 0;
    while ((line = in.readLine()) != null) {
      ++number;
      if (line.isEmpty() || line.startsWith("#")) continue;
      String[] f = line.split("\t", -1);
      try {
        switch (f[0]) {
          case "slot": {
            SqlType t = SqlType.fromName(f[1]);
            if (t == null || f.length != 4) throw new IOException("bad slot line");
            m.slots.put(t.kind, new int[] {Integer.parseInt(f[2]), Integer.parseInt(f[3])});
            break;
          }
          case "decimal": {
            if (f.length != 4) throw new IOException("bad decimal line");
            m.decimalSlots[Integer.parseInt(f[1])] =
                new int[] {Integer.parseInt(f[2]), Integer.parseInt(f[3])};
            break;
          }
          case "fn": {
            if (f.length != 7) throw new IOException("bad fn line");
            Builtin b = new Builtin(f[1], f[2], f[3], f[4], f[5], f[6]);
            m.builtins.add(b);
            if (!b.sqlName.equals("-")) m.bySqlName.computeIfAbsent(b.sqlName, k -> new ArrayList<>()).add(b);
            break;
          }
          case "nondeterministic": {
            if (f.length != 2) throw new IOException("bad nondeterministic line");
            boolean found = false;
            for (Builtin b : m.builtins) {
              if (b.symbol.equals(f[1])) {
                b.nondeterministic = true;
                found = true;
              }
            }
            if (!found) throw new IOException("nondeterministic names no built-in: " + f[1]);
            break;
          }
          case "agg":
            if (f.length != 10) throw new IOException("bad agg line");
            m.aggregates.add(new Aggregate(f));
            break;
          default:
            throw new IOException("unknown line kind '" + f[0] + "'");
        }
      } catch (NumberFormatException | ArrayIndexOutOfBoundsException e) {
        throw new IOException(where + ":" + number + ": malformed line");
      } catch (IOException e) {
        throw new IOException(where + ":" + number + ": " + e.getMessage());
      }
    }
    for (SqlType.Kind k : SqlType.Kind.values()) {
      if (k == SqlType.Kind.NULL || k == SqlType.Kind.DECIMAL) continue;
      if (!m.slots.containsKey(k)) throw new IOException(where + ": no slot line for " + k);
    }
    for (int p = 1; p <= SqlType.MAX_PRECISION; ++p) {
      if (m.decimalSlots[p] == null) throw new IOException(where + ": no decimal line for precision " + p);
    }
    return m;
  }

  private int[] slot(SqlType type) {
    if (type.isDecimal()) return decimalSlots[type.precision];
    int[] s = slots.get(type.kind);
    if (s == null) throw new IllegalArgumentException("no slot layout for " + type);
    return s;
  }

  /** The bytes a slot of this type takes in a tuple. */
  public int slotSize(SqlType type) { return slot(type)[0]; }

  /** The alignment of a slot of this type in a tuple. */
  public int slotAlignment(SqlType type) { return slot(type)[1]; }

  public List<Builtin> builtins() { return Collections.unmodifiableList(builtins); }

  /** The census lines of one SQL name, in census order; empty when none. */
  public List<Builtin> bySqlName(String name) {
    List<Builtin> l = bySqlName.get(name);
    return l == null ? Collections.emptyList() : l;
  }

  /**
   * The cast function from one type to another: a line of the casts or
   * decimal family listed by symbol, taking the source and returning the
   * target; null when the back end has none.
   */
  public Builtin castFunction(SqlType from, SqlType to) {
    String f = censusName(from);
    String t = censusName(to);
    for (Builtin b : builtins) {
      if (!b.sqlName.equals("-") || b.varargs || b.argTypes.size() != 1) continue;
      if (!b.family.equals("casts") && !b.family.equals("decimal")) continue;
      if (b.returnType.equals(t) && b.argTypes.get(0).equals(f)) return b;
    }
    return null;
  }

  /** The census spelling of a type: DECIMAL without parameters. */
  public static String censusName(SqlType t) {
    return t.isDecimal() ? "DECIMAL" : t.kind.name();
  }
}
