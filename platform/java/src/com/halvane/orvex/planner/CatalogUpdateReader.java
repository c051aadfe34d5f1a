// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.ArrayList;
import java.util.List;

import org.apache.thrift.TException;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.apache.thrift.protocol.TField;
import org.apache.thrift.protocol.TList;
import org.apache.thrift.protocol.TProtocolUtil;
import org.apache.thrift.protocol.TType;
import org.apache.thrift.transport.TMemoryInputTransport;

import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TUniqueId;

/**
 * Reads a TUpdateCatalogCacheRequest one catalog object at a time, so that
 * an object the generated reader refuses (an unknown type, a missing
 * required field) is dropped with a message instead of failing the whole
 * update: the objects come from a topic anyone who reaches the statestore
 * can write.
 */
final class CatalogUpdateReader {
  boolean isDelta;
  TUniqueId catalogServiceId;
  final List<TCatalogObject> updated = new ArrayList<>();
  final List<TCatalogObject> removed = new ArrayList<>();
  // Where each object read stands in the request's list, which keeps
  // counting the objects that did not read.
  final List<Integer> updatedIndex = new ArrayList<>();
  final List<Integer> removedIndex = new ArrayList<>();
  // What CatalogCache.problem found in each updated object, checked as soon
  // as it is read: its partitions are then still in the processor's cache
  // (a full update holds 10^6 of them, and a second pass over them all
  // afterwards cost as much as a third of the reading).
  final List<String> updatedProblems = new ArrayList<>();
  // The objects that did not read.
  final List<CatalogCache.Refusal> refusals = new ArrayList<>();

  static CatalogUpdateReader read(byte[] bytes) throws TException {
    CatalogUpdateReader r = new CatalogUpdateReader();
    TMemoryInputTransport transport = new TMemoryInputTransport(ThriftLimits.configuration(), bytes);
    TBinaryProtocol p = new TBinaryProtocol(transport);
    p.readStructBegin();
    while (true) {
      TField f = p.readFieldBegin();
      if (f.type == TType.STOP) break;
      if (f.id == 1 && f.type == TType.BOOL) {
        r.isDelta = p.readBool();
      } else if (f.id == 2 && f.type == TType.STRUCT) {
        r.catalogServiceId = new TUniqueId();
        r.catalogServiceId.read(p);
      } else if ((f.id == 3 || f.id == 4) && f.type == TType.LIST) {
        TList list = p.readListBegin();
        if (list.elemType != TType.STRUCT) throw new TException("catalog objects of wire type " + list.elemType);
        for (int i = 0; i < list.size; ++i) {
          // Read in place, once: the generated reader passes over what it
          // does not know exactly as a skip would. An object it refuses is
          // skipped again from its start, so the next one starts where a
          // skip of this one ends.
          int start = transport.getBufferPosition();
          TCatalogObject o = new TCatalogObject();
          try {
            o.read(p);
            if (f.id == 3) r.updatedProblems.add(CatalogCache.problem(o, false));
            (f.id == 3 ? r.updated : r.removed).add(o);
            (f.id == 3 ? r.updatedIndex : r.removedIndex).add(i);
          } catch (TException | RuntimeException e) {
            r.refusals.add(new CatalogCache.Refusal(f.id == 4, i,
                "object not applied (" + e.getMessage() + ")", true));
            transport.reset(bytes, start, bytes.length - start);
            TProtocolUtil.skip(p, TType.STRUCT);
          }
        }
        p.readListEnd();
      } else {
        TProtocolUtil.skip(p, f.type);
      }
      p.readFieldEnd();
    }
    p.readStructEnd();
    return r;
  }
}
