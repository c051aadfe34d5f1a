// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectType;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TDataSource;
import com.halvane.orvex.thrift.TFunction;
import com.halvane.orvex.thrift.TFunctionBinaryType;

/**
 * Functions and data sources created by users: their keys (as the topic
 * names them: "FUNCTION:db.signature", "DATA_SOURCE:name"), the one
 * signature text every copy carries, and the rules an object must meet
 * before the catalog stores it or a daemon's cache takes it. A function's
 * library is loaded inside the daemons, so its location follows the same
 * name-space rules as a table's.
 */
public final class UserObjects {
  private UserObjects() {}

  /** At most this many arguments: keeps keys and signatures short. */
  public static final int MAX_ARGS = 64;
  private static final int MAX_TEXT = 4096;

  /** name(TYPE, TYPE...) with the lower-cased name, the same for every copy. */
  public static String signature(String name, List<TColumnType> args, boolean varargs) {
    List<String> types = new ArrayList<>();
    if (args != null) {
      for (TColumnType t : args) {
        SqlType s = SqlType.fromThrift(t);
        types.add(s == null ? "?" : s.toString());
      }
    }
    return lower(name) + "(" + String.join(", ", types) + (varargs ? "..." : "") + ")";
  }

  public static String functionKey(String db, String signature) {
    return "FUNCTION:" + lower(db) + "." + signature;
  }

  public static String dataSourceKey(String name) {
    return "DATA_SOURCE:" + lower(name);
  }

  /**
   * The key of a FUNCTION or DATA_SOURCE object whose member is set. A
   * function's stored signature decides: a removal the topic delivers is
   * made from its key alone, which names the signature but no argument
   * types.
   */
  public static String key(TCatalogObject o) {
    if (o.getType() == TCatalogObjectType.FUNCTION) {
      TFunction f = o.getFn();
      if (f.isSetSignature() && !f.getSignature().isEmpty()) {
        return functionKey(f.getName().getDb_name(), f.getSignature());
      }
      return functionKey(f.getName().getDb_name(), signature(f.getName().getFunction_name(), f.getArg_types(),
          f.isHas_var_args()));
    }
    return dataSourceKey(o.getData_source().getName());
  }

  /**
   * The object a description names: a FUNCTION by database, name and
   * argument types (a DROP does not say whether the function takes
   * variable arguments, so both forms are tried), a DATA_SOURCE by name;
   * null when there is none. A function without a database is the default
   * database's.
   */
  public static TCatalogObject find(java.util.Map<String, ? extends Object> objects, TCatalogObject desc) {
    for (String k : candidateKeys(desc)) {
      Object o = objects.get(k);
      if (o != null) return o instanceof TCatalogObject ? (TCatalogObject) o : null;
    }
    return null;
  }

  /** The keys a description may be stored under, most likely first. */
  public static List<String> candidateKeys(TCatalogObject desc) {
    List<String> out = new ArrayList<>();
    if (desc.getType() == TCatalogObjectType.FUNCTION) {
      if (desc.getFn() == null || desc.getFn().getName() == null) return out;
      TFunction f = desc.getFn();
      String db = f.getName().isSetDb_name() ? f.getName().getDb_name() : "default";
      out.add(functionKey(db, signature(f.getName().getFunction_name(), f.getArg_types(), false)));
      out.add(functionKey(db, signature(f.getName().getFunction_name(), f.getArg_types(), true)));
    } else if (desc.getData_source() != null) {
      out.add(dataSourceKey(desc.getData_source().getName()));
    }
    return out;
  }

  /** A description's name for messages. */
  public static String describe(TCatalogObject desc) {
    List<String> keys = candidateKeys(desc);
    return keys.isEmpty() ? String.valueOf(desc.getType()) : keys.get(0);
  }

  /** The user functions of a database in a snapshot, by key. */
  public static List<TCatalogObject> functions(CatalogSnapshot s, String db) {
    List<TCatalogObject> out = new ArrayList<>();
    String prefix = "FUNCTION:" + lower(db) + ".";
    for (java.util.Map.Entry<String, TCatalogObject> e : s.userObjects.entrySet()) {
      if (e.getKey().startsWith(prefix)) out.add(e.getValue());
    }
    return out;
  }

  static String lower(String s) {
    return s == null ? "" : s.toLowerCase(Locale.ROOT);
  }

  private static boolean plainText(String s) {
    if (s == null || s.isEmpty() || s.length() > MAX_TEXT) return false;
    for (int i = 0; i < s.length(); ++i) {
      if (Character.isISOControl(s.charAt(i))) return false;
    }
    return true;
  }

  /** Why a FUNCTION or DATA_SOURCE object would not be taken; null when it would. */
  public static String problem(TCatalogObject o, boolean removal) {
    if (o.getType() == TCatalogObjectType.FUNCTION) {
      if (!o.isSetFn()) return "FUNCTION without its member";
      TFunction f = o.getFn();
      if (f.getName() == null || !CatalogCache.validName(f.getName().getDb_name())
          || !CatalogCache.validName(f.getName().getFunction_name())) {
        return "function name breaks the name rule";
      }
      if (f.getArg_types() == null || f.getArg_types().size() > MAX_ARGS) {
        return "function without its argument types or with more than " + MAX_ARGS;
      }
      if (removal) return null;
      for (TColumnType t : f.getArg_types()) {
        if (SqlType.fromThrift(t) == null) return "function argument of a type the system does not know";
      }
      if (SqlType.fromThrift(f.getRet_type()) == null) return "function return type the system does not know";
      if (f.getBinary_type() == null || f.getBinary_type() == TFunctionBinaryType.BUILTIN) {
        return "function of no or an unknown binary type";
      }
      if (f.isSetScalar_fn() == f.isSetAggregate_fn()) return "function neither scalar nor aggregate, or both";
      if (f.isSetScalar_fn() && !plainText(f.getScalar_fn().getSymbol())) return "scalar function without a symbol";
      if (f.isSetAggregate_fn() && (!plainText(f.getAggregate_fn().getUpdate_fn_symbol())
          || !plainText(f.getAggregate_fn().getInit_fn_symbol())
          || !plainText(f.getAggregate_fn().getMerge_fn_symbol())
          || SqlType.fromThrift(f.getAggregate_fn().getIntermediate_type()) == null)) {
        return "aggregate function without its symbols or intermediate type";
      }
      if (!f.isSetHdfs_location() || f.getHdfs_location().isEmpty()
          || !CatalogCache.validLocation(f.getHdfs_location())) {
        return "function library location outside the name space";
      }
      return null;
    }
    if (!o.isSetData_source()) return "DATA_SOURCE without its member";
    TDataSource d = o.getData_source();
    if (!CatalogCache.validName(d.getName())) return "data source name breaks the name rule";
    if (removal) return null;
    if (d.getHdfs_location() == null || d.getHdfs_location().isEmpty()
        || !CatalogCache.validLocation(d.getHdfs_location())) return "data source location outside the name space";
    if (!plainText(d.getClass_name()) || !plainText(d.getApi_version())) {
      return "data source without its class name or API version";
    }
    return null;
  }
}
