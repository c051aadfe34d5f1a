// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.UserDefinedFileAttributeView;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;

import com.halvane.orvex.planner.Analyzer.TableInstance;
import com.halvane.orvex.planner.Ast.Expr;
import com.halvane.orvex.planner.Ast.ExprKind;
import com.halvane.orvex.thrift.TAggregateFunction;
import com.halvane.orvex.thrift.TAggregationNode;
import com.halvane.orvex.thrift.TBoolLiteral;
import com.halvane.orvex.thrift.TCaseExpr;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.TDataPartition;
import com.halvane.orvex.thrift.TDataSink;
import com.halvane.orvex.thrift.TDataSinkType;
import com.halvane.orvex.thrift.TDataStreamSink;
import com.halvane.orvex.thrift.TExchangeNode;
import com.halvane.orvex.thrift.TFinalizeParams;
import com.halvane.orvex.thrift.THdfsTableSink;
import com.halvane.orvex.thrift.TTableSink;
import com.halvane.orvex.thrift.TTableSinkType;
import com.halvane.orvex.thrift.TDecimalLiteral;
import com.halvane.orvex.thrift.TDescriptorTable;
import com.halvane.orvex.thrift.TEqJoinCondition;
import com.halvane.orvex.thrift.TExpr;
import com.halvane.orvex.thrift.TExprNode;
import com.halvane.orvex.thrift.TExprNodeType;
import com.halvane.orvex.thrift.TFloatLiteral;
import com.halvane.orvex.thrift.TFunction;
import com.halvane.orvex.thrift.TFunctionBinaryType;
import com.halvane.orvex.thrift.TFunctionName;
import com.halvane.orvex.thrift.THashJoinNode;
import com.halvane.orvex.thrift.THdfsFileSplit;
import com.halvane.orvex.thrift.THdfsFileFormat;
import com.halvane.orvex.thrift.THdfsPartition;
import com.halvane.orvex.thrift.THdfsScanNode;
import com.halvane.orvex.thrift.THdfsTable;
import com.halvane.orvex.thrift.TInPredicate;
import com.halvane.orvex.thrift.TIntLiteral;
import com.halvane.orvex.thrift.TIsNullPredicate;
import com.halvane.orvex.thrift.TJoinOp;
import com.halvane.orvex.thrift.TLikePredicate;
import com.halvane.orvex.thrift.TNetworkAddress;
import com.halvane.orvex.thrift.TPartitionType;
import com.halvane.orvex.thrift.TPlan;
import com.halvane.orvex.thrift.TPlanFragment;
import com.halvane.orvex.thrift.TPlanNode;
import com.halvane.orvex.thrift.TPlanNodeType;
import com.halvane.orvex.thrift.TQueryCtx;
import com.halvane.orvex.thrift.TQueryExecRequest;
import com.halvane.orvex.thrift.TScalarFunction;
import com.halvane.orvex.thrift.TScanRange;
import com.halvane.orvex.thrift.TScanRangeLocation;
import com.halvane.orvex.thrift.TScanRangeLocations;
import com.halvane.orvex.thrift.TSlotDescriptor;
import com.halvane.orvex.thrift.TSlotRef;
import com.halvane.orvex.thrift.TSortInfo;
import com.halvane.orvex.thrift.TSortNode;
import com.halvane.orvex.thrift.TStmtType;
import com.halvane.orvex.thrift.TStringLiteral;
import com.halvane.orvex.thrift.TTableDescriptor;
import com.halvane.orvex.thrift.TTableType;
import com.halvane.orvex.thrift.TTupleDescriptor;
import com.halvane.orvex.thrift.TUnionNode;

/**
 * An analysed query to one unpartitioned fragment at the coordinator:
 * scans with their pushed-down conjuncts, joins, a one-phase aggregation,
 * sort or top-n, UNION ALL, limit. One planner serves one statement.
 */
final class Planner {
  static final class Plan {
    TQueryExecRequest request;
    final List<String> explain = new ArrayList<>();
  }

  /** A plan node with its children, flattened in pre-order at the end. */
  private static final class Node {
    final TPlanNode t;
    final List<Node> children = new ArrayList<>();
    final String label;

    Node(TPlanNode t, String label) {
      this.t = t;
      this.label = label;
    }

    Node(TPlanNode t, String label, List<Node> children) {
      this(t, label);
      this.children.addAll(children);
    }
  }

  /** Where the values an expression refers to are: slots of the row. */
  private static final class Binding {
    /** Columns of FROM tables, by instance and column. */
    final Map<TableInstance, Map<CatalogSnapshot.Column, Integer>> columns = new IdentityHashMap<>();
    /** Whole expressions already computed into a slot (grouping exprs, aggregates). */
    final List<Expr> exprs = new ArrayList<>();
    final List<Integer> exprSlots = new ArrayList<>();
    final List<SqlType> exprTypes = new ArrayList<>();
    /** Indexes into 'exprs' whose slot holds NULL for a count of no rows: read as zero. */
    final Set<Integer> nullIsZero = new HashSet<>();
    /**
     * Expressions bound by identity only, before 'exprs' is looked at: the aggregate calls of a
     * correlated scalar subquery, which may equal calls of the reading SELECT or of another
     * subquery (two count(*) are the same expression) and still are values of their own.
     */
    final Map<Expr, TExpr> exact = new IdentityHashMap<>();

    /** Above an aggregation: nothing of the rows below is bound. */
    void clear() {
      columns.clear();
      exprs.clear();
      exprSlots.clear();
      exprTypes.clear();
      nullIsZero.clear();
      exact.clear();
    }
  }

  private final Manifest manifest;
  private final TQueryCtx ctx;
  private final TDescriptorTable descs = new TDescriptorTable(new ArrayList<>());
  private int nextNodeId;
  private final Map<Integer, List<TScanRangeLocations>> ranges = new TreeMap<>();
  /** Each scan node's table, its ranges made once the plan is known to read it. */
  private final Map<Integer, THdfsTable> scanTables = new TreeMap<>();
  private final List<TNetworkAddress> hosts;
  private final int replicas;
  private int rangeCount;

  /** Folds the casts the planner puts around literals; null: they are left to execution. */
  private final ConstFolder folder;

  Planner(Manifest manifest, TQueryCtx ctx) throws PlannerException {
    this(manifest, ctx, null);
  }

  Planner(Manifest manifest, TQueryCtx ctx, ConstFolder folder) throws PlannerException {
    this.manifest = manifest;
    this.ctx = ctx;
    this.folder = folder;
    descs.setSlotDescriptors(new ArrayList<>());
    descs.setTableDescriptors(new ArrayList<>());
    this.hosts = dataHosts(ctx);
    this.replicas = Math.max(1, Math.min(hosts.size(), Integer.getInteger("orvex.planner.replicas", 1)));
  }

  // Hosts

  private static volatile String coordinatorIp;

  /**
   * The hosts replicas are listed on: a configured list of IP addresses, by
   * default the coordinator's own. IP text only: the scheduler compares a
   * location's host with its backends' IP addresses as text.
   */
  private static List<TNetworkAddress> dataHosts(TQueryCtx ctx) throws PlannerException {
    List<TNetworkAddress> out = new ArrayList<>();
    String list = System.getProperty("orvex.planner.data_hosts");
    int port = ctx.isSetCoord_address() ? ctx.getCoord_address().getPort() : 0;
    if (list != null && !list.isEmpty()) {
      for (String h : list.split(",")) {
        String ip = h.trim();
        if (!ip.matches("[0-9.]+|[0-9a-fA-F:]+")) {
          throw new PlannerException("orvex.planner.data_hosts holds a name, not an IP address: " + ip);
        }
        out.add(new TNetworkAddress(ip, port));
      }
      return out;
    }
    String ip = coordinatorIp;
    if (ip == null) {
      String host = ctx.isSetCoord_address() ? ctx.getCoord_address().getHostname() : "127.0.0.1";
      try {
        ip = InetAddress.getByName(host).getHostAddress();
      } catch (java.io.IOException e) {
        ip = "127.0.0.1";
      }
      coordinatorIp = ip;
    }
    out.add(new TNetworkAddress(ip, port));
    return out;
  }

  // Descriptors

  /** Adds a tuple of these slot types, laid out as the back end lays tuples out; returns its id. */
  private int addTuple(List<SqlType> types, List<Integer> columnPositions, Integer tableId, List<Integer> slotIdsOut) {
    int tupleId = descs.getTupleDescriptorsSize();
    int numNullBytes = (types.size() + 7) / 8;
    int offset = numNullBytes;
    int maxAlign = 1;
    for (int i = 0; i < types.size(); ++i) {
      SqlType t = types.get(i);
      int align = manifest.slotAlignment(t);
      maxAlign = Math.max(maxAlign, align);
      offset = (offset + align - 1) / align * align;
      TSlotDescriptor s = new TSlotDescriptor();
      s.setId(descs.getSlotDescriptorsSize());
      s.setParent(tupleId);
      s.setSlotType(t.toThrift());
      s.setColumnPos(columnPositions == null ? -1 : columnPositions.get(i));
      s.setByteOffset(offset);
      s.setNullIndicatorByte(i / 8);
      s.setNullIndicatorBit(i % 8);
      s.setSlotIdx(i);
      s.setIsMaterialized(true);
      descs.addToSlotDescriptors(s);
      if (slotIdsOut != null) slotIdsOut.add(s.getId());
      offset += manifest.slotSize(t);
    }
    TTupleDescriptor tuple = new TTupleDescriptor();
    tuple.setId(tupleId);
    tuple.setByteSize((offset + maxAlign - 1) / maxAlign * maxAlign);
    tuple.setNumNullBytes(numNullBytes);
    if (tableId != null) tuple.setTableId(tableId);
    descs.addToTupleDescriptors(tuple);
    return tupleId;
  }

  private Node node(TPlanNodeType type, List<Integer> rowTuples, String label) {
    TPlanNode t = new TPlanNode();
    t.setNode_id(nextNodeId++);
    t.setNode_type(type);
    t.setNum_children(0);
    t.setLimit(-1);
    t.setRow_tuples(new ArrayList<>(rowTuples));
    List<Boolean> nullable = new ArrayList<>();
    for (int i = 0; i < rowTuples.size(); ++i) nullable.add(false);
    t.setNullable_tuples(nullable);
    t.setCompact_data(false);
    return new Node(t, label);
  }

  private static void addChild(Node parent, Node child) {
    parent.children.add(child);
    parent.t.setNum_children(parent.children.size());
  }

  // The plan

  /** A fragment cut off the single-node tree: its top node and the root's exchange reading it. */
  private static final class Cut {
    final Node top;
    final Node exchange;

    Cut(Node top, Node exchange) {
      this.top = top;
      this.exchange = exchange;
    }
  }

  /** Whether the query options ask for one node: num_nodes 1 (0, the default, is every node). */
  private boolean singleNode() {
    return ctx.getRequest() != null && ctx.getRequest().isSetQuery_options()
        && ctx.getRequest().getQuery_options().isSetNum_nodes()
        && ctx.getRequest().getQuery_options().getNum_nodes() == 1;
  }

  Plan plan(Ast.Query q, Analyzer.Result analysis) throws PlannerException {
    Plan plan = new Plan();
    List<TExpr> outputs = new ArrayList<>();
    Node root = query(q, outputs);
    Analyzer.Insert insert = analysis.insert;
    TDataSink tableSink = null;
    List<TExpr> rootOutputs = outputs;
    int targetTable = -1;
    if (insert != null) {
      targetTable = tableDescriptor(insert.table);
      withDefaultPartition(descs.getTableDescriptors().get(targetTable));
      rootOutputs = new ArrayList<>();
      List<TExpr> keyExprs = new ArrayList<>();
      int next = 0;
      for (int i = 0; i < insert.columns.size(); ++i) {
        CatalogSnapshot.Column c = insert.columns.get(i);
        int v = insert.columnValues.get(i);
        if (v < 0) {
          rootOutputs.add(single(new TExprNode(TExprNodeType.NULL_LITERAL, c.type.toThrift(), 0)));
        } else {
          rootOutputs.add(coerceOutput(outputs.get(v), q.types.get(v), c.type));
          ++next;
        }
      }
      for (int i = 0; i < insert.keys.size(); ++i) {
        SqlType t = insert.keys.get(i).type;
        Expr v = insert.staticValues.get(i);
        if (v != null) {
          keyExprs.add(coerce(literal(v), t));
        } else {
          keyExprs.add(coerceOutput(outputs.get(next), q.types.get(next), t));
          ++next;
        }
      }
      THdfsTableSink hs = new THdfsTableSink(keyExprs, insert.overwrite);
      TTableSink ts = new TTableSink(targetTable, TTableSinkType.HDFS);
      ts.setHdfs_table_sink(hs);
      tableSink = new TDataSink(TDataSinkType.TABLE_SINK);
      tableSink.setTable_sink(ts);
    }
    // An INSERT of a plain scan, filter and projection writes from the scan's
    // own instances, one writer each; everything else writes from the root.
    boolean writeFromScans = insert != null && !singleNode() && root.t.getNode_type() == TPlanNodeType.HDFS_SCAN_NODE
        && root.t.getLimit() < 0;
    List<Cut> cuts = new ArrayList<>();
    if (!singleNode() && !writeFromScans) root = distribute(root, cuts);
    List<TPlanNode> nodes = new ArrayList<>();
    if (!cuts.isEmpty()) plan.explain.add("F00:Coordinator Fragment UNPARTITIONED");
    if (writeFromScans) plan.explain.add("F00:Scan Fragment RANDOM, writing " + insert.table.fullName());
    flatten(root, nodes, plan.explain, cuts.isEmpty() && !writeFromScans ? 0 : 1);
    TPlanFragment fragment = new TPlanFragment();
    fragment.setDisplay_name(writeFromScans ? "Scan Fragment" : "Coordinator Fragment");
    fragment.setPlan(new TPlan(nodes));
    fragment.setOutput_exprs(rootOutputs);
    fragment.setPartition(new TDataPartition(writeFromScans ? TPartitionType.RANDOM : TPartitionType.UNPARTITIONED));
    if (tableSink != null) fragment.setOutput_sink(tableSink);
    List<TPlanFragment> fragments = new ArrayList<>();
    fragments.add(fragment);
    List<Integer> dests = new ArrayList<>();
    for (Cut c : cuts) {
      List<TPlanNode> fnodes = new ArrayList<>();
      plan.explain.add(String.format("F%02d:Scan Fragment RANDOM, to %02d:EXCHANGE", fragments.size(),
          c.exchange.t.getNode_id()));
      flatten(c.top, fnodes, plan.explain, 1);
      TPlanFragment f = new TPlanFragment();
      f.setDisplay_name("Scan Fragment " + fragments.size());
      f.setPlan(new TPlan(fnodes));
      f.setPartition(new TDataPartition(TPartitionType.RANDOM));
      TDataSink sink = new TDataSink(TDataSinkType.DATA_STREAM_SINK);
      sink.setStream_sink(new TDataStreamSink(c.exchange.t.getNode_id(),
          new TDataPartition(TPartitionType.UNPARTITIONED)));
      f.setOutput_sink(sink);
      fragments.add(f);
      // Every scan fragment sends to the root, fragment 0.
      dests.add(0);
    }
    // A query whose root returns no row is answered without running it, so
    // its tables' files are neither listed nor cut into ranges; anything
    // that writes runs and reads them. Ranges go in node order, as the
    // scans were made, so the hosts they are spread over stay the same.
    boolean readsNothing = insert == null && nodes.get(0).getLimit() == 0;
    if (!readsNothing) {
      for (Map.Entry<Integer, THdfsTable> e : scanTables.entrySet()) {
        ranges.put(e.getKey(), scanRanges(e.getValue()));
      }
    }
    TQueryExecRequest r = new TQueryExecRequest();
    r.setDesc_tbl(descs);
    r.setFragments(fragments);
    r.setDest_fragment_idx(dests);
    r.setPer_node_scan_ranges(ranges);
    r.setQuery_ctx(ctx);
    r.setStmt_type(insert != null ? TStmtType.DML : TStmtType.QUERY);
    if (insert != null) {
      String base = CatalogStore.pathOf(insert.table.object.getTable().getHdfs_table().getHdfsBaseDir());
      TFinalizeParams fp = new TFinalizeParams(insert.overwrite, base, insert.table.name, insert.table.db);
      fp.setStaging_dir(base + "/.orvex_insert_staging");
      fp.setTable_id(targetTable);
      r.setFinalize_params(fp);
    }
    if (folder != null) folder.foldPlanned(fragments);
    r.setHost_list(hosts);
    r.setQuery_plan(String.join("\n", plan.explain));
    // A coarse estimate: a base, plus per scan a read buffer per range
    // (capped), plus per blocking operator a working set.
    long mem = 16L << 20;
    int blocking = 0;
    int scans = 0;
    List<TPlanNode> all = new ArrayList<>();
    for (TPlanFragment f : fragments) all.addAll(f.getPlan().getNodes());
    for (TPlanNode n : all) {
      if (n.getNode_type() == TPlanNodeType.HDFS_SCAN_NODE) ++scans;
      if (n.getNode_type() == TPlanNodeType.HASH_JOIN_NODE || n.getNode_type() == TPlanNodeType.AGGREGATION_NODE
          || n.getNode_type() == TPlanNodeType.SORT_NODE) {
        ++blocking;
      }
    }
    mem += scans * (32L << 20) + Math.min(rangeCount, 64) * (8L << 20) + blocking * (64L << 20);
    r.setPer_host_mem_req(mem);
    r.setPer_host_vcores((short) Math.max(1, Math.min(scans + 1, Short.MAX_VALUE)));
    plan.request = r;
    return plan;
  }

  // Distribution

  /**
   * Cuts the single-node tree at its scans: each scan (with its conjuncts)
   * becomes a fragment of its own that sends to an exchange of the root in
   * its place. Over a lone scan an aggregation leaves its update phase in
   * the scan fragment and merges the serialized intermediates at the root,
   * and a top-n keeps LIMIT + OFFSET rows per instance under a merging
   * exchange that applies OFFSET and LIMIT.
   */
  private Node distribute(Node n, List<Cut> cuts) throws PlannerException {
    TPlanNodeType type = n.t.getNode_type();
    if (type == TPlanNodeType.HDFS_SCAN_NODE) return cut(n, n, cuts);
    if (type == TPlanNodeType.AGGREGATION_NODE && isLoneScan(n.children.get(0))) {
      return splitAggregation(n, cuts);
    }
    if (type == TPlanNodeType.SORT_NODE && n.t.getSort_node().isUse_top_n() && isLoneScan(n.children.get(0))) {
      return splitTopN(n, cuts);
    }
    for (int i = 0; i < n.children.size(); ++i) n.children.set(i, distribute(n.children.get(i), cuts));
    return n;
  }

  private static boolean isLoneScan(Node n) {
    return n.t.getNode_type() == TPlanNodeType.HDFS_SCAN_NODE;
  }

  /** The root's exchange over the fragment whose top node is 'top'. */
  private Node cut(Node top, Node scan, List<Cut> cuts) {
    Node ex = node(TPlanNodeType.EXCHANGE_NODE, top.t.getRow_tuples(), "EXCHANGE");
    ex.t.setNullable_tuples(new ArrayList<>(top.t.getNullable_tuples()));
    ex.t.setExchange_node(new TExchangeNode(new ArrayList<>(top.t.getRow_tuples())));
    // Each instance stops at the limit; the exchange keeps the first rows of all.
    if (top == scan && scan.t.getLimit() >= 0) ex.t.setLimit(scan.t.getLimit());
    cuts.add(new Cut(top, ex));
    return ex;
  }

  private Node splitAggregation(Node merge, List<Cut> cuts) throws PlannerException {
    TAggregationNode an = merge.t.getAgg_node();
    int mergeTuple = an.getAgg_tuple_id();
    List<SqlType> types = new ArrayList<>();
    List<Integer> mergeSlots = new ArrayList<>();
    for (TSlotDescriptor sd : descs.getSlotDescriptors()) {
      if (sd.getParent() == mergeTuple) {
        types.add(SqlType.fromThrift(sd.getSlotType()));
        mergeSlots.add(sd.getId());
      }
    }
    List<Integer> slots = new ArrayList<>();
    int tuple = addTuple(types, null, null, slots);
    Node update = node(TPlanNodeType.AGGREGATION_NODE, List.of(tuple), "AGGREGATE update");
    TAggregationNode un = new TAggregationNode(an.getAggregate_functions(), tuple, false);
    un.setGrouping_exprs(an.getGrouping_exprs());
    // A count over row counts merges already below the exchange.
    if (an.isSetIs_merge() && an.isIs_merge()) un.setIs_merge(true);
    update.t.setAgg_node(un);
    addChild(update, merge.children.get(0));
    Node ex = cut(update, merge.children.get(0), cuts);
    int groups = an.isSetGrouping_exprs() ? an.getGrouping_exprsSize() : 0;
    List<TExpr> mergeGroups = new ArrayList<>();
    mergeGroups.addAll(slotRefs(slots.subList(0, groups), types));
    List<TExpr> mergeFns = new ArrayList<>();
    for (int i = 0; i < an.getAggregate_functionsSize(); ++i) {
      TExprNode top = an.getAggregate_functions().get(i).getNodes().get(0).deepCopy();
      SqlType t = types.get(groups + i);
      top.setNum_children(1);
      top.getFn().setArg_types(new ArrayList<>(List.of(t.toThrift())));
      TExpr e = new TExpr(new ArrayList<>());
      e.addToNodes(top);
      e.getNodes().addAll(slotRef(slots.get(groups + i), t).getNodes());
      mergeFns.add(e);
    }
    TAggregationNode mn = new TAggregationNode(mergeFns, mergeTuple, true);
    mn.setGrouping_exprs(mergeGroups);
    mn.setIs_merge(true);
    merge.t.setAgg_node(mn);
    merge.children.set(0, ex);
    return new Node(merge.t, "AGGREGATE merge", merge.children);
  }

  private Node splitTopN(Node sort, List<Cut> cuts) {
    TSortNode sn = sort.t.getSort_node();
    long limit = sort.t.getLimit();
    long offset = sn.isSetOffset() ? sn.getOffset() : 0;
    TSortNode local = new TSortNode(sn.getSort_info(), true);
    Node topN = node(TPlanNodeType.SORT_NODE, sort.t.getRow_tuples(), "TOP-N");
    topN.t.setSort_node(local);
    topN.t.setLimit(limit + offset);
    addChild(topN, sort.children.get(0));
    Node ex = cut(topN, sort.children.get(0), cuts);
    TSortInfo info = sn.getSort_info();
    TExchangeNode en = ex.t.getExchange_node();
    en.setSort_info(new TSortInfo(info.getOrdering_exprs(), info.getIs_asc_order(), info.getNulls_first()));
    if (offset > 0) en.setOffset(offset);
    ex.t.setLimit(limit);
    return new Node(ex.t, "MERGING EXCHANGE", ex.children);
  }

  private static void flatten(Node n, List<TPlanNode> out, List<String> explain, int depth) {
    // The execution summary names each operator by these (a scan's table
    // as its detail); without them its rows have no operator.
    int bracket = n.label.indexOf(" [");
    n.t.setLabel(String.format("%02d:%s", n.t.getNode_id(),
        bracket < 0 ? n.label : n.label.substring(0, bracket)));
    if (bracket >= 0 && n.label.endsWith("]")) {
      n.t.setLabel_detail(n.label.substring(bracket + 2, n.label.length() - 1));
    }
    out.add(n.t);
    StringBuilder line = new StringBuilder();
    for (int i = 0; i < depth; ++i) line.append("  ");
    line.append(String.format("%02d:%s", n.t.getNode_id(), n.label));
    if (n.t.getLimit() >= 0) line.append(" limit=").append(n.t.getLimit());
    if (n.t.isSetHdfs_scan_node() && n.t.getHdfs_scan_node().isSetCount_star_slot_id()) {
      line.append(" rows=row group counts");
    }
    if (n.t.isSetConjuncts() && !n.t.getConjuncts().isEmpty()) {
      line.append(" predicates=").append(n.t.getConjuncts().size());
    }
    explain.add(line.toString());
    for (Node c : n.children) flatten(c, out, explain, depth + 1);
  }

  /** Plans a query; its output expressions (over the returned node's row) go to 'outputs'. */
  private Node query(Ast.Query q, List<TExpr> outputs) throws PlannerException {
    Node top;
    if (q.values) {
      top = values(q, outputs);
    } else if (q.terms.size() == 1 && q.terms.get(0) instanceof Ast.Select) {
      top = select((Ast.Select) q.terms.get(0), q, outputs);
    } else {
      top = union(q, outputs);
    }
    return top;
  }

  private Node union(Ast.Query q, List<TExpr> outputs) throws PlannerException {
    List<List<TExpr>> childOutputs = new ArrayList<>();
    List<Node> children = new ArrayList<>();
    for (Ast.Node term : q.terms) {
      List<TExpr> outs = new ArrayList<>();
      Node child = term instanceof Ast.Query ? query((Ast.Query) term, outs)
          : select((Ast.Select) term, null, outs);
      children.add(child);
      childOutputs.add(outs);
    }
    // The analyser's common types: a term's outputs already carry BOOLEAN
    // for a NULL column, which has no common type with the other terms'.
    List<SqlType> types = slotTypes(q.types);
    List<Integer> slotIds = new ArrayList<>();
    int tuple = addTuple(types, null, null, slotIds);
    Node u = node(TPlanNodeType.UNION_NODE, List.of(tuple), "UNION");
    List<List<TExpr>> lists = new ArrayList<>();
    for (int c = 0; c < children.size(); ++c) {
      List<TExpr> coerced = new ArrayList<>();
      for (int i = 0; i < types.size(); ++i) {
        coerced.add(coerceOutput(childOutputs.get(c).get(i), q.termTypes.get(c).get(i), types.get(i)));
      }
      lists.add(coerced);
      addChild(u, children.get(c));
    }
    u.t.setUnion_node(new TUnionNode(tuple, lists, new ArrayList<>()));
    List<TExpr> refs = slotRefs(slotIds, types);
    if (!q.distinct) return orderAndLimit(q, u, refs, tuple, null, outputs);
    // Duplicates removed: a grouping by every column without functions, under
    // which NULLs are equal, as SELECT DISTINCT plans.
    List<Integer> groupSlots = new ArrayList<>();
    int groupTuple = addTuple(types, null, null, groupSlots);
    Node d = node(TPlanNodeType.AGGREGATION_NODE, List.of(groupTuple), "AGGREGATE distinct");
    TAggregationNode an = new TAggregationNode(new ArrayList<>(), groupTuple, true);
    an.setGrouping_exprs(refs);
    d.t.setAgg_node(an);
    addChild(d, u);
    return orderAndLimit(q, d, slotRefs(groupSlots, types), groupTuple, null, outputs);
  }

  /** VALUES: one union node of constant rows, each row's values as the column's type. */
  private Node values(Ast.Query q, List<TExpr> outputs) throws PlannerException {
    List<SqlType> types = slotTypes(q.types);
    List<List<TExpr>> rows = new ArrayList<>();
    for (int r = 0; r < q.terms.size(); ++r) {
      Ast.Select row = (Ast.Select) q.terms.get(r);
      Binding b = new Binding();
      List<TExpr> values = new ArrayList<>();
      for (int i = 0; i < types.size(); ++i) {
        values.add(coerceOutput(expr(row.items.get(i).expr, b), q.termTypes.get(r).get(i), types.get(i)));
      }
      rows.add(values);
    }
    List<Integer> slotIds = new ArrayList<>();
    int tuple = addTuple(types, null, null, slotIds);
    Node u = node(TPlanNodeType.UNION_NODE, List.of(tuple), "UNION constants");
    u.t.setUnion_node(new TUnionNode(tuple, new ArrayList<>(), rows));
    return orderAndLimit(q, u, slotRefs(slotIds, types), tuple, null, outputs);
  }

  // One SELECT

  private Node select(Ast.Select s, Ast.Query q, List<TExpr> outputs) throws PlannerException {
    Binding b = new Binding();
    Node input;
    List<Expr> remaining = new ArrayList<>();
    List<Expr> semiJoins = new ArrayList<>();
    if (s.where != null) {
      List<Expr> cs = new ArrayList<>();
      Analyzer.conjuncts(s.where, cs);
      for (Expr c : cs) {
        if (s.outerConjuncts.contains(c)) continue;
        if (c.kind == ExprKind.EXISTS || c.kind == ExprKind.IN_SUBQUERY) semiJoins.add(c);
        else remaining.add(c);
      }
    }
    if (s.from.isEmpty() && !(s.whereScalars.isEmpty() && s.selectScalars.isEmpty())) {
      return scalarsWithoutFrom(s, q, remaining, b, outputs);
    }
    if (s.from.isEmpty()) {
      // One row of constants.
      List<SqlType> types = new ArrayList<>();
      List<TExpr> consts = new ArrayList<>();
      for (Ast.SelectItem item : s.items) {
        SqlType t = slotType(item.expr.type);
        types.add(t);
        consts.add(coerce(expr(item.expr, b), t));
      }
      List<Integer> slotIds = new ArrayList<>();
      int tuple = addTuple(types, null, null, slotIds);
      Node u = node(TPlanNodeType.UNION_NODE, List.of(tuple), "UNION constants");
      u.t.setUnion_node(new TUnionNode(tuple, new ArrayList<>(), List.of(consts)));
      for (Expr c : remaining) u.t.addToConjuncts(expr(c, b));
      List<TExpr> refs = slotRefs(slotIds, types);
      if (q == null) {
        outputs.addAll(refs);
        return u;
      }
      return orderAndLimit(q, u, refs, tuple, null, outputs);
    }
    List<TableInstance> instances = instancesOf(s);
    Map<TableInstance, Set<CatalogSnapshot.Column>> used = new IdentityHashMap<>();
    for (TableInstance t : instances) used.put(t, new LinkedHashSet<>());
    collectColumns(s, used);
    for (Expr c : semiJoins) {
      if (c.kind == ExprKind.IN_SUBQUERY) collectColumns(c.child(0), used);
    }
    // Scans, with the WHERE conjuncts of one table no join null-extends.
    Map<TableInstance, Node> scans = new IdentityHashMap<>();
    countStarSlot = -1;
    boolean rowGroupCounts = semiJoins.isEmpty() && instances.size() == 1
        && countsRowsOnly(s, q, instances.get(0), used.get(instances.get(0)));
    for (TableInstance t : instances) {
      Node scan = scan(t, used.get(t), b, rowGroupCounts);
      scans.put(t, scan);
    }
    // Conjuncts reading a scalar subquery wait for its join.
    List<Expr> scalarConds = new ArrayList<>();
    for (java.util.Iterator<Expr> it = remaining.iterator(); it.hasNext();) {
      Expr c = it.next();
      if (holdsScalar(c)) {
        scalarConds.add(c);
        it.remove();
      }
    }
    for (java.util.Iterator<Expr> it = remaining.iterator(); it.hasNext();) {
      Expr c = it.next();
      Set<TableInstance> ts = Analyzer.tablesOf(c);
      if (ts.size() == 1) {
        TableInstance t = ts.iterator().next();
        if (!t.nullable && scans.containsKey(t)) {
          scans.get(t).t.addToConjuncts(expr(c, b));
          it.remove();
        }
      }
    }
    // Joins, left-deep in FROM order.
    input = scans.get(instances.get(0));
    List<TableInstance> left = new ArrayList<>();
    left.add(instances.get(0));
    for (int i = 1; i < s.from.size(); ++i) {
      Ast.TableRef ref = s.from.get(i);
      TableInstance right = instances.get(i);
      List<Expr> conds = new ArrayList<>();
      boolean outer = ref.join == Ast.JoinKind.LEFT_OUTER || ref.join == Ast.JoinKind.RIGHT_OUTER
          || ref.join == Ast.JoinKind.FULL_OUTER;
      if (ref.on != null) Analyzer.conjuncts(ref.on, conds);
      if (!outer) {
        // WHERE equalities between the two sides serve as keys of an inner join.
        for (java.util.Iterator<Expr> it = remaining.iterator(); it.hasNext();) {
          Expr c = it.next();
          if (isKey(c, left, right) != 0) {
            conds.add(c);
            it.remove();
          }
        }
      }
      input = join(input, scans.get(right), ref.join, conds, left, right, b);
      left.add(right);
    }
    for (Expr c : remaining) input.t.addToConjuncts(expr(c, b));
    for (Expr sq : s.whereScalars) input = scalarJoin(input, sq, b);
    for (Expr c : scalarConds) input.t.addToConjuncts(expr(c, b));
    for (Expr c : semiJoins) input = semiJoin(input, c, left, b);

    // Aggregation.
    boolean aggregated = !s.groupBy.isEmpty() || anyAggregate(s);
    if (aggregated) input = aggregate(s, q, input, b);
    if (s.distinctAfterGrouping) {
      // SELECT DISTINCT over groups: the distinct rows of the outputs, as a grouping of them.
      List<Expr> keys = new ArrayList<>();
      for (Ast.SelectItem item : s.items) {
        if (!item.star) {
          keys.add(item.expr);
          continue;
        }
        for (TableInstance t : instances) {
          if (item.starQualifier != null && !item.starQualifier.equals(t.alias)) continue;
          for (CatalogSnapshot.Column c : t.table.columns) keys.add(new Expr(t, c, item));
        }
      }
      input = distinctRows(keys, null, List.of(), input, b);
    }

    for (Expr sq : s.selectScalars) input = scalarJoin(input, sq, b);
    List<TExpr> outs = new ArrayList<>();
    for (Ast.SelectItem item : s.items) {
      if (item.star) {
        for (TableInstance t : instances) {
          if (item.starQualifier != null && !item.starQualifier.equals(t.alias)) continue;
          for (CatalogSnapshot.Column c : t.table.columns) {
            if (aggregated) {
              // SELECT DISTINCT *: each column is one of the groups.
              outs.add(expr(new Expr(t, c, item), b));
            } else {
              outs.add(slotRef(b.columns.get(t).get(c), c.type));
            }
          }
        }
      } else {
        outs.add(expr(item.expr, b));
      }
    }
    if (q == null) {
      outputs.addAll(outs);
      return input;
    }
    return orderAndLimit(q, input, outs, -1, new Object[] {s, b}, outputs);
  }

  private static List<TableInstance> instancesOf(Ast.Select s) throws PlannerException {
    // The analyser resolved every column against these instances; find them
    // through the columns, in FROM order.
    List<TableInstance> out = new ArrayList<>();
    Map<Ast.TableRef, TableInstance> byRef = new IdentityHashMap<>();
    collectInstances(s, byRef);
    for (Ast.TableRef r : s.from) {
      TableInstance t = byRef.get(r);
      if (t == null) throw new PlannerException("Internal planner error: no instance for " + String.join(".", r.name));
      out.add(t);
    }
    return out;
  }

  private static void collectInstances(Ast.Select s, Map<Ast.TableRef, TableInstance> byRef) {
    if (s.resolved != null) {
      for (int i = 0; i < s.from.size(); ++i) byRef.put(s.from.get(i), s.resolved.get(i));
    }
  }

  private static void collectColumns(Ast.Select s, Map<TableInstance, Set<CatalogSnapshot.Column>> used) {
    for (Ast.SelectItem i : s.items) {
      if (i.star) {
        for (TableInstance t : used.keySet()) {
          if (i.starQualifier == null || i.starQualifier.equals(t.alias)) used.get(t).addAll(t.table.columns);
        }
      } else {
        collectColumns(i.expr, used);
      }
    }
    for (Ast.TableRef r : s.from) if (r.on != null) collectColumns(r.on, used);
    if (s.where != null) collectColumns(s.where, used);
    for (Expr g : s.groupBy) collectColumns(g, used);
    if (s.having != null) collectColumns(s.having, used);
    if (s.orderExprs != null) for (Expr e : s.orderExprs) collectColumns(e, used);
  }

  private static void collectColumns(Expr e, Map<TableInstance, Set<CatalogSnapshot.Column>> used) {
    if (e.kind == ExprKind.COLUMN && e.column != null) {
      Set<CatalogSnapshot.Column> set = used.get(e.column.source);
      if (set != null) set.add(e.column.column);
    }
    for (Expr c : e.children) collectColumns(c, used);
    if (e.subquery != null) {
      for (Ast.Node t : e.subquery.terms) {
        if (t instanceof Ast.Select) collectColumns((Ast.Select) t, used);
      }
    }
  }

  /**
   * Whether the SELECT over 't' needs nothing of its files but their row
   * counts, and Parquet footers state them: every aggregate is count(*),
   * the columns read (WHERE, GROUP BY, the output) are partition keys only,
   * and every partition is stored as Parquet. Its scan then gives one row
   * per row group holding the group's count, and the aggregation sums
   * them, so a count costs a row per row group, not per row.
   */
  private static boolean countsRowsOnly(Ast.Select s, Ast.Query q, TableInstance t,
      Set<CatalogSnapshot.Column> cols) {
    if (!anyAggregate(s) || t.view != null) return false;
    List<Expr> aggs = aggregatesOf(s, q);
    for (Expr a : aggs) {
      if (!a.aggregate.name.equals("count") || !a.children.isEmpty()) return false;
    }
    for (CatalogSnapshot.Column c : cols) if (!c.partitionKey) return false;
    THdfsTable hdfs = t.table.object.getTable().getHdfs_table();
    if (hdfs == null || !hdfs.isSetPartitions() || hdfs.getPartitions().isEmpty()) return false;
    for (THdfsPartition p : hdfs.getPartitions().values()) {
      if (p.getFileFormat() != THdfsFileFormat.PARQUET) return false;
    }
    return true;
  }

  private static boolean anyAggregate(Ast.Select s) {
    for (Ast.SelectItem i : s.items) if (!i.star && Analyzer.containsAggregate(i.expr)) return true;
    return s.having != null && Analyzer.containsAggregate(s.having);
  }

  // Scans

  /** Adds the descriptor of an HDFS table; returns its id. */
  private int tableDescriptor(CatalogSnapshot.Table table) throws PlannerException {
    THdfsTable hdfs = table.object.getTable().getHdfs_table();
    if (hdfs == null) throw new PlannerException("not supported: table " + table.fullName() + " is not an HDFS table");
    int tableId = descs.getTableDescriptorsSize();
    TTableDescriptor td = new TTableDescriptor();
    td.setId(tableId);
    td.setTableType(TTableType.HDFS_TABLE);
    td.setNumCols(table.columns.size());
    td.setNumClusteringCols(table.numPartitionKeys);
    List<String> names = new ArrayList<>();
    for (CatalogSnapshot.Column c : table.columns) names.add(c.name);
    td.setColNames(names);
    td.setHdfsTable(hdfs);
    td.setTableName(table.name);
    td.setDbName(table.db);
    descs.addToTableDescriptors(td);
    return tableId;
  }

  /**
   * The table sink writes rows of partitions it has no descriptor for
   * through the table's default partition (id -1), and refuses to open
   * without one. A catalog keeps that pattern for partitioned tables only,
   * so an INSERT target without it gets one: the format of its first
   * partition, without key values or location (a table without any
   * partition keeps the sink's refusal). The catalog's object is
   * left as it is (the descriptor gets its own copy).
   */
  private static void withDefaultPartition(TTableDescriptor td) {
    THdfsTable hdfs = td.getHdfsTable();
    if (!hdfs.isSetPartitions() || hdfs.getPartitions().isEmpty()
        || hdfs.getPartitions().containsKey(-1L)) {
      return;
    }
    THdfsTable copy = hdfs.deepCopy();
    THdfsPartition pattern = new TreeMap<>(copy.getPartitions()).firstEntry().getValue().deepCopy();
    pattern.setId(-1L);
    pattern.setPartitionKeyExprs(new ArrayList<>());
    pattern.unsetLocation();
    copy.putToPartitions(-1L, pattern);
    td.setHdfsTable(copy);
  }

  private Node scan(TableInstance t, Set<CatalogSnapshot.Column> cols, Binding b, boolean rowGroupCounts)
      throws PlannerException {
    if (t.view != null) return view(t, b);
    CatalogSnapshot.Table table = t.table;
    THdfsTable hdfs = table.object.getTable().getHdfs_table();
    int tableId = tableDescriptor(table);
    List<CatalogSnapshot.Column> sorted = new ArrayList<>(cols);
    sorted.sort((x, y) -> Integer.compare(x.position, y.position));
    List<SqlType> types = new ArrayList<>();
    List<Integer> positions = new ArrayList<>();
    for (CatalogSnapshot.Column c : sorted) {
      types.add(c.type);
      positions.add(c.position);
    }
    if (rowGroupCounts) {
      // The row counts' slot, of no column, after the columns' slots.
      types.add(SqlType.BIGINT);
      positions.add(-1);
    }
    List<Integer> slotIds = new ArrayList<>();
    int tuple = addTuple(types, positions, tableId, slotIds);
    Map<CatalogSnapshot.Column, Integer> m = new HashMap<>();
    for (int i = 0; i < sorted.size(); ++i) m.put(sorted.get(i), slotIds.get(i));
    b.columns.put(t, m);
    Node n = node(TPlanNodeType.HDFS_SCAN_NODE, List.of(tuple), "SCAN HDFS [" + table.fullName()
        + (t.alias.equals(table.name) ? "" : " " + t.alias) + "]");
    n.t.setHdfs_scan_node(new THdfsScanNode(tuple));
    if (rowGroupCounts) {
      countStarSlot = slotIds.get(slotIds.size() - 1);
      n.t.getHdfs_scan_node().setCount_star_slot_id(countStarSlot);
    }
    scanTables.put(n.t.getNode_id(), hdfs);
    tupleOf.put(n, List.of(tuple));
    return n;
  }

  private final Map<Node, List<Integer>> tupleOf = new IdentityHashMap<>();

  /**
   * A named query of a WITH where a table would be: its plan, under a union of that one child
   * that materializes its outputs into a tuple of its own, the columns' slots.
   */
  private Node view(TableInstance t, Binding b) throws PlannerException {
    // The view's SELECT has its own row counts' slot, if any; the reading SELECT's stays.
    int countStar = countStarSlot;
    List<TExpr> outs = new ArrayList<>();
    Node child = query(t.view, outs);
    countStarSlot = countStar;
    List<Integer> slotIds = new ArrayList<>();
    Node u = materialize(child, outs, t.view.types, "UNION [" + t.alias + "]", slotIds);
    Map<CatalogSnapshot.Column, Integer> m = new HashMap<>();
    for (int i = 0; i < slotIds.size(); ++i) m.put(t.table.columns.get(i), slotIds.get(i));
    b.columns.put(t, m);
    return u;
  }
  /**
   * The subquery's one value beside every row of 'probe': a left outer join on a constant key,
   * so that every row meets the subquery's row, and meets NULLs when it has none. Its value is
   * materialized into a tuple of its own, whose slot 'b' then reads for the subquery.
   */
  private Node scalarJoin(Node probe, Expr sq, Binding b) throws PlannerException {
    int countStar = countStarSlot;
    List<TExpr> outs = new ArrayList<>();
    Node child = query(sq.subquery, outs);
    countStarSlot = countStar;
    List<Integer> slotIds = new ArrayList<>();
    Node build = materialize(child, outs, sq.subquery.types, "UNION [scalar subquery]", slotIds);
    if (sq.correlatedValue == null) {
      Node n = outerJoin(probe, build, new ArrayList<>());
      bind(b, sq, slotIds.get(0), slotType(sq.type));
      return n;
    }
    // Correlated: one row per key, its outputs each aggregate call, then the keys.
    List<SqlType> analysed = sq.subquery.types;
    int calls = analysed.size() - sq.outerKeys.size();
    List<Integer> keySlots = slotIds.subList(calls, slotIds.size());
    Node n = outerJoin(probe, build, keyConditions(sq.outerKeys, b, keySlots, analysed.subList(calls, analysed.size())));
    List<Ast.SelectItem> items = ((Ast.Select) sq.subquery.terms.get(0)).items;
    for (int i = 0; i < calls; ++i) {
      Expr call = items.get(i).expr;
      SqlType t = slotType(analysed.get(i));
      TExpr ref = slotRef(slotIds.get(i), t);
      // An outer row no group meets reads NULL: what every aggregate but count gives over no rows.
      if (call.aggregate.name.equals("count")) ref = call("zeroifnull", List.of(ref), List.of(t), t);
      b.exact.put(call, ref);
    }
    return n;
  }

  /**
   * A LEFT OUTER hash join of 'probe' with 'build' on 'eqs' (the constant key TRUE = TRUE when
   * none): every probe row comes out, with the build rows it meets or with NULLs.
   */
  private Node outerJoin(Node probe, Node build, List<TEqJoinCondition> eqs) {
    List<Integer> tuples = new ArrayList<>(rowTuples(probe));
    tuples.addAll(rowTuples(build));
    Node n = node(TPlanNodeType.HASH_JOIN_NODE, tuples, "HASH JOIN " + TJoinOp.LEFT_OUTER_JOIN);
    List<Boolean> nullable = new ArrayList<>(probe.t.getNullable_tuples());
    for (int i = 0; i < rowTuples(build).size(); ++i) nullable.add(true);
    n.t.setNullable_tuples(nullable);
    if (eqs.isEmpty()) {
      TExprNode key = new TExprNode(TExprNodeType.BOOL_LITERAL, SqlType.BOOLEAN.toThrift(), 0);
      key.setBool_literal(new TBoolLiteral(true));
      eqs = new ArrayList<>(List.of(new TEqJoinCondition(single(key), single(key.deepCopy()))));
    }
    THashJoinNode hj = new THashJoinNode(TJoinOp.LEFT_OUTER_JOIN, eqs);
    hj.setOther_join_conjuncts(new ArrayList<>());
    n.t.setHash_join_node(hj);
    addChild(n, probe);
    addChild(n, build);
    return n;
  }

  /**
   * The join keys of outer-row expressions 'outer' with slots 'slots' of a subquery's rows (the
   * analysed types 'analysed'), each pair in their common type.
   */
  private List<TEqJoinCondition> keyConditions(List<Expr> outer, Binding b, List<Integer> slots,
      List<SqlType> analysed) throws PlannerException {
    List<TEqJoinCondition> eqs = new ArrayList<>();
    for (int k = 0; k < outer.size(); ++k) {
      Expr o = outer.get(k);
      SqlType t = slotType(Analyzer.commonType(o.type, analysed.get(k)));
      TExpr inner = slotRef(slots.get(k), slotType(analysed.get(k)));
      eqs.add(new TEqJoinCondition(coerce(expr(o, b), t), coerceOutput(inner, analysed.get(k), t)));
    }
    return eqs;
  }

  /**
   * NOT EXISTS and NOT IN. The back end has no anti join, so outer joins keep every outer row
   * once and a filter over what they found decides. The subquery's rows are counted per
   * correlation key (one count of all when uncorrelated): NOT EXISTS holds where none were
   * counted. NOT IN counts its column's non-NULL values too, and meets the distinct values per
   * key: it holds where no row was counted, or where x is not NULL, meets no value and every
   * value counted is not NULL (x NULL, or a NULL among the values, makes it NULL otherwise).
   */
  private Node antiJoin(Node probe, Expr c, Binding b) throws PlannerException {
    boolean in = c.kind == ExprKind.IN_SUBQUERY;
    List<SqlType> analysed = c.subquery.types;
    int keys = c.outerKeys.size();
    int first = analysed.size() - keys;
    List<SqlType> keyTypes = analysed.subList(first, analysed.size());
    // Counts per key.
    List<Integer> rows = new ArrayList<>();
    Node sub = subqueryRows(c, rows);
    List<TExpr> groups = slotRefs(rows.subList(first, rows.size()), slotTypes(keyTypes));
    List<TExpr> fns = new ArrayList<>();
    fns.add(countOf(null, null));
    if (in) fns.add(countOf(slotRef(rows.get(0), slotType(analysed.get(0))), slotType(analysed.get(0))));
    List<SqlType> types = new ArrayList<>(slotTypes(keyTypes));
    for (int i = 0; i < fns.size(); ++i) types.add(SqlType.BIGINT);
    List<Integer> countSlots = new ArrayList<>();
    Node counts = groupRows(sub, groups, types, fns, countSlots, "AGGREGATE");
    Node top = outerJoin(probe, counts, keyConditions(c.outerKeys, b, countSlots.subList(0, keys), keyTypes));
    TExpr all = slotRef(countSlots.get(keys), SqlType.BIGINT);
    TExpr none = or(isNull(all, false), bigintEq(all.deepCopy(), bigint(0)));
    if (!in) {
      top.t.addToConjuncts(none);
      return top;
    }
    // The distinct non-NULL values per key; the one x meets, if any.
    List<Integer> rows2 = new ArrayList<>();
    Node sub2 = subqueryRows(c, rows2);
    List<SqlType> valueTypes = new ArrayList<>(slotTypes(keyTypes));
    valueTypes.add(slotType(analysed.get(0)));
    List<TExpr> groups2 = slotRefs(rows2.subList(first, rows2.size()), slotTypes(keyTypes));
    groups2.add(slotRef(rows2.get(0), slotType(analysed.get(0))));
    List<Integer> valueSlots = new ArrayList<>();
    Node values = groupRows(sub2, groups2, valueTypes, new ArrayList<>(), valueSlots, "AGGREGATE distinct");
    values.t.addToConjuncts(isNull(slotRef(valueSlots.get(keys), valueTypes.get(keys)), true));
    List<Expr> outer = new ArrayList<>(c.outerKeys);
    outer.add(c.child(0));
    List<SqlType> innerTypes = new ArrayList<>(keyTypes);
    innerTypes.add(analysed.get(0));
    List<Integer> innerSlots = new ArrayList<>(valueSlots);
    top = outerJoin(top, values, keyConditions(outer, b, innerSlots, innerTypes));
    TExpr met = slotRef(valueSlots.get(keys), valueTypes.get(keys));
    TExpr nonNull = slotRef(countSlots.get(keys + 1), SqlType.BIGINT);
    TExpr noneMet = and(and(isNull(expr(c.child(0), b), true), isNull(met, false)),
        bigintEq(nonNull, all.deepCopy()));
    top.t.addToConjuncts(or(none, noneMet));
    return top;
  }

  /** l = r of two BIGINT values (the counts of an anti join). */
  private TExpr bigintEq(TExpr l, TExpr r) throws PlannerException {
    return call("eq", List.of(l, r), List.of(SqlType.BIGINT, SqlType.BIGINT), SqlType.BOOLEAN);
  }

  /** The rows of an IN or EXISTS subquery planned whole, materialized; its slots to 'slotIds'. */
  private Node subqueryRows(Expr c, List<Integer> slotIds) throws PlannerException {
    List<TExpr> outs = new ArrayList<>();
    Node child = wholeSubquery(c.subquery, outs);
    return materialize(child, outs, c.subquery.types, "UNION [" + (c.kind == ExprKind.EXISTS ? "NOT EXISTS" : "NOT IN")
        + " subquery]", slotIds);
  }

  /** An aggregation of 'input' by 'groups', computing 'fns'; its tuple (groups, then fns) has 'types'. */
  private Node groupRows(Node input, List<TExpr> groups, List<SqlType> types, List<TExpr> fns,
      List<Integer> slotIds, String label) {
    int tuple = addTuple(types, null, null, slotIds);
    Node n = node(TPlanNodeType.AGGREGATION_NODE, List.of(tuple), label);
    TAggregationNode an = new TAggregationNode(fns, tuple, true);
    an.setGrouping_exprs(groups);
    n.t.setAgg_node(an);
    addChild(n, input);
    return n;
  }

  /** count(*) when 'arg' is null, else count of 'arg' (of type 'type'). */
  private TExpr countOf(TExpr arg, SqlType type) throws PlannerException {
    Expr call = new Expr(arg == null ? ExprKind.STAR_CALL : ExprKind.CALL);
    call.name = "count";
    call.aggregate = new Analyzer.AggregateCall("count", type, SqlType.BIGINT);
    call.type = SqlType.BIGINT;
    Binding b = new Binding();
    if (arg != null) {
      Expr value = new Expr(ExprKind.COLUMN);
      value.type = type;
      call.children.add(value);
      b.exact.put(value, arg);
    }
    return aggregateFn(call, b, -1);
  }

  private static TExpr isNull(TExpr e, boolean negated) {
    TExprNode n = new TExprNode(TExprNodeType.IS_NULL_PRED, SqlType.BOOLEAN.toThrift(), 1);
    n.setIs_null_pred(new TIsNullPredicate(negated));
    TExpr out = single(n);
    out.getNodes().addAll(e.getNodes());
    return out;
  }

  private TExpr or(TExpr l, TExpr r) throws PlannerException {
    return call("or", List.of(l, r), List.of(SqlType.BOOLEAN, SqlType.BOOLEAN), SqlType.BOOLEAN);
  }

  private TExpr and(TExpr l, TExpr r) throws PlannerException {
    return call("and", List.of(l, r), List.of(SqlType.BOOLEAN, SqlType.BOOLEAN), SqlType.BOOLEAN);
  }

  private static TExpr bigint(long v) {
    TExprNode n = new TExprNode(TExprNodeType.INT_LITERAL, SqlType.BIGINT.toThrift(), 0);
    n.setInt_literal(new TIntLiteral(v));
    return single(n);
  }

  /**
   * A SELECT without FROM that reads scalar subqueries: one row of no use of its own, the
   * subqueries' values joined to it, and the select list and WHERE over that row.
   */
  private Node scalarsWithoutFrom(Ast.Select s, Ast.Query q, List<Expr> conds, Binding b, List<TExpr> outputs)
      throws PlannerException {
    if (anyAggregate(s) || !s.groupBy.isEmpty()) {
      throw PlannerException.at(s.line, s.column, "not supported: scalar subquery in a SELECT without FROM"
          + " that aggregates");
    }
    List<Integer> slotIds = new ArrayList<>();
    int tuple = addTuple(List.of(SqlType.BOOLEAN), null, null, slotIds);
    Node input = node(TPlanNodeType.UNION_NODE, List.of(tuple), "UNION constants");
    TExprNode one = new TExprNode(TExprNodeType.BOOL_LITERAL, SqlType.BOOLEAN.toThrift(), 0);
    one.setBool_literal(new TBoolLiteral(true));
    input.t.setUnion_node(new TUnionNode(tuple, new ArrayList<>(), List.of(List.of(single(one)))));
    for (Expr sq : s.whereScalars) input = scalarJoin(input, sq, b);
    for (Expr sq : s.selectScalars) input = scalarJoin(input, sq, b);
    for (Expr c : conds) input.t.addToConjuncts(expr(c, b));
    List<TExpr> outs = new ArrayList<>();
    for (Ast.SelectItem item : s.items) outs.add(expr(item.expr, b));
    if (q == null) {
      outputs.addAll(outs);
      return input;
    }
    return orderAndLimit(q, input, outs, -1, new Object[] {s, b}, outputs);
  }

  /** Whether 'e' reads a scalar subquery of its own SELECT (a subquery's own are its business). */
  private static boolean holdsScalar(Expr e) {
    if (e.kind == ExprKind.SCALAR_SUBQUERY) return true;
    for (Expr c : e.children) if (holdsScalar(c)) return true;
    return false;
  }

  /**
   * A query's outputs materialized into a tuple of their own by a union of that one child; the
   * tuple's slots go to 'slotIds'.
   */
  private Node materialize(Node child, List<TExpr> outs, List<SqlType> analysed, String label,
      List<Integer> slotIds) throws PlannerException {
    List<SqlType> types = slotTypes(analysed);
    int tuple = addTuple(types, null, null, slotIds);
    Node u = node(TPlanNodeType.UNION_NODE, List.of(tuple), label);
    List<TExpr> row = new ArrayList<>();
    for (int i = 0; i < types.size(); ++i) row.add(coerceOutput(outs.get(i), analysed.get(i), types.get(i)));
    u.t.setUnion_node(new TUnionNode(tuple, List.of(row), new ArrayList<>()));
    addChild(u, child);
    tupleOf.put(u, List.of(tuple));
    return u;
  }

  /** The slot of row counts of the SELECT being planned, or -1. */
  private int countStarSlot = -1;

  private static Path localPath(String location) {
    return HdfsPaths.local(location);
  }

  private static long blockSize(Path file) {
    try {
      UserDefinedFileAttributeView view = Files.getFileAttributeView(file, UserDefinedFileAttributeView.class);
      if (view != null && view.list().contains("orvex.hdfs.block_size")) {
        ByteBuffer buf = ByteBuffer.allocate(32);
        int n = view.read("orvex.hdfs.block_size", buf);
        long v = Long.parseLong(new String(buf.array(), 0, n, StandardCharsets.US_ASCII).trim());
        if (v > 0) return v;
      }
    } catch (java.io.IOException | RuntimeException e) {
      // Falls back to the layer's default.
    }
    return 128L << 20;
  }

  /**
   * The table's files as ranges: each file cut at its block size, every byte
   * in exactly one range, nothing for an empty file, hidden files (names
   * starting with "." or "_", the sink's staging directory among them)
   * skipped.
   */
  private List<TScanRangeLocations> scanRanges(THdfsTable hdfs) throws PlannerException {
    List<TScanRangeLocations> out = new ArrayList<>();
    if (!hdfs.isSetPartitions()) return out;
    for (Map.Entry<Long, THdfsPartition> e : new TreeMap<>(hdfs.getPartitions()).entrySet()) {
      THdfsPartition p = e.getValue();
      String loc = p.isSetLocation() ? p.getLocation() : hdfs.getHdfsBaseDir();
      Path dir = localPath(loc);
      if (!Files.isDirectory(dir)) continue;
      List<Path> files = new ArrayList<>();
      try (DirectoryStream<Path> ds = Files.newDirectoryStream(dir)) {
        for (Path f : ds) {
          String name = f.getFileName().toString();
          if (name.startsWith(".") || name.startsWith("_")) continue;
          if (Files.isRegularFile(f, java.nio.file.LinkOption.NOFOLLOW_LINKS)) files.add(f);
        }
      } catch (java.io.IOException ex) {
        throw new PlannerException("Cannot list " + loc + ": " + ex.getMessage());
      }
      files.sort(null);
      for (Path f : files) {
        long length;
        try {
          length = Files.size(f);
        } catch (java.io.IOException ex) {
          throw new PlannerException("Cannot read the size of " + f.getFileName() + " in " + loc);
        }
        long block = blockSize(f);
        for (long off = 0; off < length; off += block) {
          THdfsFileSplit split = new THdfsFileSplit(f.getFileName().toString(), off,
              Math.min(block, length - off), e.getKey(), length);
          TScanRange range = new TScanRange();
          range.setHdfs_file_split(split);
          List<TScanRangeLocation> locs = new ArrayList<>();
          for (int r = 0; r < replicas; ++r) {
            TScanRangeLocation l = new TScanRangeLocation((rangeCount + r) % hosts.size());
            locs.add(l);
          }
          ++rangeCount;
          out.add(new TScanRangeLocations(range, locs));
        }
      }
    }
    return out;
  }

  // Joins

  /** 1 when c is left-side = right-side, 2 when reversed, 0 when not a key. */
  private static int isKey(Expr c, List<TableInstance> left, TableInstance right) {
    if (c.kind != ExprKind.COMPARE || !c.name.equals("eq")) return 0;
    Set<TableInstance> l = Analyzer.tablesOf(c.child(0));
    Set<TableInstance> r = Analyzer.tablesOf(c.child(1));
    if (l.isEmpty() || r.isEmpty()) return 0;
    if (left.containsAll(l) && r.equals(Set.of(right))) return 1;
    if (left.containsAll(r) && l.equals(Set.of(right))) return 2;
    return 0;
  }

  private List<Integer> rowTuples(Node n) {
    return n.t.getRow_tuples();
  }

  private Node join(Node probe, Node build, Ast.JoinKind kind, List<Expr> conds, List<TableInstance> left,
      TableInstance right, Binding b) throws PlannerException {
    List<Integer> tuples = new ArrayList<>(rowTuples(probe));
    tuples.addAll(rowTuples(build));
    List<TEqJoinCondition> eqs = new ArrayList<>();
    List<TExpr> others = new ArrayList<>();
    for (Expr c : conds) {
      int k = isKey(c, left, right);
      if (k != 0) {
        SqlType t = Analyzer.commonType(c.child(0).type, c.child(1).type);
        TExpr l = coerce(expr(c.child(k == 1 ? 0 : 1), b), t);
        TExpr r = coerce(expr(c.child(k == 1 ? 1 : 0), b), t);
        eqs.add(new TEqJoinCondition(l, r));
      } else {
        others.add(expr(c, b));
      }
    }
    Node n;
    if (eqs.isEmpty()) {
      // Only an inner join can lack keys (the analyser refuses the others).
      n = node(TPlanNodeType.CROSS_JOIN_NODE, tuples, "CROSS JOIN");
      for (TExpr o : others) n.t.addToConjuncts(o);
    } else {
      TJoinOp op;
      switch (kind) {
        case LEFT_OUTER: op = TJoinOp.LEFT_OUTER_JOIN; break;
        case RIGHT_OUTER: op = TJoinOp.RIGHT_OUTER_JOIN; break;
        case FULL_OUTER: op = TJoinOp.FULL_OUTER_JOIN; break;
        default: op = TJoinOp.INNER_JOIN; break;
      }
      n = node(TPlanNodeType.HASH_JOIN_NODE, tuples, "HASH JOIN " + op);
      THashJoinNode hj = new THashJoinNode(op, eqs);
      hj.setOther_join_conjuncts(others);
      n.t.setHash_join_node(hj);
    }
    List<Boolean> nullable = new ArrayList<>();
    for (int i = 0; i < tuples.size(); ++i) {
      boolean probeSide = i < rowTuples(probe).size();
      boolean wasNullable = probeSide ? probe.t.getNullable_tuples().get(i)
          : build.t.getNullable_tuples().get(i - rowTuples(probe).size());
      boolean extended = (kind == Ast.JoinKind.LEFT_OUTER && !probeSide)
          || (kind == Ast.JoinKind.RIGHT_OUTER && probeSide) || kind == Ast.JoinKind.FULL_OUTER;
      nullable.add(wasNullable || extended);
    }
    n.t.setNullable_tuples(nullable);
    addChild(n, probe);
    addChild(n, build);
    return n;
  }

  private Node semiJoin(Node probe, Expr c, List<TableInstance> outer, Binding b) throws PlannerException {
    if (c.wholeSubquery) return c.negated ? antiJoin(probe, c, b) : wholeSemiJoin(probe, c, b);
    Ast.Select s = (Ast.Select) c.subquery.terms.get(0);
    List<TableInstance> inner = instancesOf(s);
    Map<TableInstance, Set<CatalogSnapshot.Column>> used = new IdentityHashMap<>();
    for (TableInstance t : inner) used.put(t, new LinkedHashSet<>());
    collectColumns(s, used);
    Map<TableInstance, Node> scans = new IdentityHashMap<>();
    for (TableInstance t : inner) scans.put(t, scan(t, used.get(t), b, false));
    List<Expr> conds = new ArrayList<>();
    if (s.where != null) Analyzer.conjuncts(s.where, conds);
    List<Expr> correlated = new ArrayList<>();
    List<Expr> local = new ArrayList<>();
    for (Expr x : conds) {
      Set<TableInstance> ts = Analyzer.tablesOf(x);
      if (inner.containsAll(ts)) local.add(x);
      else correlated.add(x);
    }
    for (java.util.Iterator<Expr> it = local.iterator(); it.hasNext();) {
      Expr x = it.next();
      Set<TableInstance> ts = Analyzer.tablesOf(x);
      if (ts.size() == 1 && !ts.iterator().next().nullable) {
        scans.get(ts.iterator().next()).t.addToConjuncts(expr(x, b));
        it.remove();
      }
    }
    Node build = scans.get(inner.get(0));
    List<TableInstance> innerLeft = new ArrayList<>();
    innerLeft.add(inner.get(0));
    for (int i = 1; i < s.from.size(); ++i) {
      Ast.TableRef ref = s.from.get(i);
      List<Expr> jc = new ArrayList<>();
      if (ref.on != null) Analyzer.conjuncts(ref.on, jc);
      build = join(build, scans.get(inner.get(i)), ref.join, jc, innerLeft, inner.get(i), b);
      innerLeft.add(inner.get(i));
    }
    for (Expr x : local) build.t.addToConjuncts(expr(x, b));
    List<TEqJoinCondition> eqs = new ArrayList<>();
    List<TExpr> others = new ArrayList<>();
    if (c.kind == ExprKind.IN_SUBQUERY) {
      Expr item = s.items.get(0).expr;
      SqlType t = Analyzer.commonType(c.child(0).type, item.type);
      eqs.add(new TEqJoinCondition(coerce(expr(c.child(0), b), t), coerce(expr(item, b), t)));
    }
    for (Expr x : correlated) {
      if (x.kind == ExprKind.COMPARE && x.name.equals("eq")) {
        Set<TableInstance> l = Analyzer.tablesOf(x.child(0));
        Set<TableInstance> r = Analyzer.tablesOf(x.child(1));
        int side = outer.containsAll(l) && inner.containsAll(r) && !l.isEmpty() && !r.isEmpty() ? 1
            : outer.containsAll(r) && inner.containsAll(l) && !l.isEmpty() && !r.isEmpty() ? 2 : 0;
        if (side != 0) {
          SqlType t = Analyzer.commonType(x.child(0).type, x.child(1).type);
          eqs.add(new TEqJoinCondition(coerce(expr(x.child(side == 1 ? 0 : 1), b), t),
              coerce(expr(x.child(side == 1 ? 1 : 0), b), t)));
          continue;
        }
      }
      others.add(expr(x, b));
    }
    return semiJoinNode(probe, build, eqs, others);
  }

  /**
   * IN or EXISTS of a subquery planned whole (groups, aggregates, a UNION): a semi join with its
   * rows on the IN's column and the correlation keys, each an output of the subquery.
   */
  private Node wholeSemiJoin(Node probe, Expr c, Binding b) throws PlannerException {
    Ast.Query q = c.subquery;
    Ast.Select single = singleSelect(q);
    List<TExpr> outs = new ArrayList<>();
    Node build = wholeSubquery(q, single, outs);
    List<SqlType> types = new ArrayList<>();
    if (single != null) {
      for (Ast.SelectItem item : single.items) types.add(item.expr.type);
    } else {
      types.addAll(q.types);
    }
    // The IN's column is the first output; the correlation keys are the last ones.
    List<Expr> outerSides = new ArrayList<>();
    List<Integer> innerSides = new ArrayList<>();
    if (c.kind == ExprKind.IN_SUBQUERY) {
      outerSides.add(c.child(0));
      innerSides.add(0);
    }
    for (int k = 0; k < c.outerKeys.size(); ++k) {
      outerSides.add(c.outerKeys.get(k));
      innerSides.add(outs.size() - c.outerKeys.size() + k);
    }
    List<TEqJoinCondition> eqs = new ArrayList<>();
    for (int i = 0; i < outerSides.size(); ++i) {
      Expr o = outerSides.get(i);
      int k = innerSides.get(i);
      SqlType t = slotType(Analyzer.commonType(o.type, types.get(k)));
      eqs.add(new TEqJoinCondition(coerce(expr(o, b), t), coerceOutput(outs.get(k), types.get(k), t)));
    }
    return semiJoinNode(probe, build, eqs, new ArrayList<>());
  }

  /** An IN or EXISTS subquery planned as a query of its own, its outputs to 'outs'. */
  private Node wholeSubquery(Ast.Query q, List<TExpr> outs) throws PlannerException {
    return wholeSubquery(q, singleSelect(q), outs);
  }

  /** As above, 'single' being singleSelect(q). */
  private Node wholeSubquery(Ast.Query q, Ast.Select single, List<TExpr> outs) throws PlannerException {
    // The subquery's SELECT has its own row counts' slot, if any; the reading SELECT's stays.
    int countStar = countStarSlot;
    Node n = single != null ? select(single, null, outs) : query(q, outs);
    countStarSlot = countStar;
    return n;
  }

  /** The query's one SELECT when it is a single SELECT (no set operation), else null. */
  private static Ast.Select singleSelect(Ast.Query q) {
    return q.terms.size() == 1 && q.terms.get(0) instanceof Ast.Select ? (Ast.Select) q.terms.get(0) : null;
  }

  private Node semiJoinNode(Node probe, Node build, List<TEqJoinCondition> eqs, List<TExpr> others) {
    // The join's rows carry the build side's tuples too, as every join's do.
    List<Integer> tuples = new ArrayList<>(rowTuples(probe));
    tuples.addAll(rowTuples(build));
    Node n = node(TPlanNodeType.HASH_JOIN_NODE, tuples, "HASH JOIN LEFT_SEMI_JOIN");
    List<Boolean> nullable = new ArrayList<>(probe.t.getNullable_tuples());
    nullable.addAll(build.t.getNullable_tuples());
    n.t.setNullable_tuples(nullable);
    THashJoinNode hj = new THashJoinNode(TJoinOp.LEFT_SEMI_JOIN, eqs);
    hj.setOther_join_conjuncts(others);
    n.t.setHash_join_node(hj);
    addChild(n, probe);
    addChild(n, build);
    return n;
  }

  // Aggregation

  private Node aggregate(Ast.Select s, Ast.Query q, Node input, Binding b) throws PlannerException {
    List<Expr> groups = new ArrayList<>();
    for (Expr g : s.groupBy) {
      boolean dup = false;
      for (Expr o : groups) dup |= Analyzer.sameExpr(o, g);
      if (!dup) groups.add(g);
    }
    List<Expr> aggs = aggregatesOf(s, q);
    Expr distinctArg = distinctArgument(aggs);
    // avg(x) is sum(x) / count(x): its two parts get slots of their own.
    List<Expr> calls = new ArrayList<>();
    for (Expr a : aggs) {
      if (a.aggregate.name.equals("avg")) {
        addUnique(calls, partOf(a, "sum"));
        addUnique(calls, partOf(a, "count"));
      } else {
        addUnique(calls, a);
      }
    }
    // Beside DISTINCT aggregates the plain ones are computed per group and
    // distinct value below, and combined per group above (a count by summing).
    List<Expr> partials = new ArrayList<>();
    if (distinctArg != null) {
      for (Expr a : calls) {
        if (a.distinct) continue;
        if (a.aggregate.name.equals("ndv")) {
          // Estimates of parts do not combine into the estimate of the whole.
          throw PlannerException.at(a.line, ((Ast.Node) a).column, "not supported: ndv beside DISTINCT aggregates");
        }
        partials.add(a);
      }
      input = distinctRows(groups, distinctArg, partials, input, b);
    }
    List<SqlType> types = new ArrayList<>();
    for (Expr g : groups) types.add(slotType(g.type));
    List<TExpr> fns = new ArrayList<>();
    for (Expr a : calls) {
      Expr call = a;
      if (partials.contains(a)) {
        String name = a.aggregate.name.equals("count") ? "sum" : a.aggregate.name;
        SqlType r = Aggregates.resultType(name, a.aggregate.resultType);
        if (!a.aggregate.resultType.equals(r)) {
          throw new PlannerException("Internal planner error: " + name + " of " + a.aggregate.resultType + " is " + r);
        }
        call = new Expr(ExprKind.CALL);
        call.name = name;
        call.children.add(a);
        call.aggregate = new Analyzer.AggregateCall(name, r, r);
        call.type = r;
      }
      types.add(a.aggregate.resultType);
      fns.add(aggregateFn(call, b, countStarSlot));
    }
    List<TExpr> groupExprs = new ArrayList<>();
    for (int i = 0; i < groups.size(); ++i) groupExprs.add(coerce(expr(groups.get(i), b), types.get(i)));
    List<Integer> slotIds = new ArrayList<>();
    Node n = groupRows(input, groupExprs, types, fns, slotIds, "AGGREGATE");
    if (countStarSlot >= 0) n.t.getAgg_node().setIs_merge(true);
    countStarSlot = -1;
    // Above the aggregation, rows are the aggregation tuple.
    b.clear();
    for (int i = 0; i < groups.size(); ++i) bind(b, groups.get(i), slotIds.get(i), types.get(i));
    for (int i = 0; i < calls.size(); ++i) {
      // A sum of counts over no rows at all is NULL, where the count is 0.
      if (partials.contains(calls.get(i)) && calls.get(i).aggregate.name.equals("count")) {
        b.nullIsZero.add(b.exprs.size());
      }
      bind(b, calls.get(i), slotIds.get(groups.size() + i), types.get(groups.size() + i));
    }
    for (Expr a : aggs) {
      if (!a.aggregate.name.equals("avg")) continue;
      bindAvg(b, a);
    }
    if (s.having != null) n.t.addToConjuncts(expr(s.having, b));
    return n;
  }

  /** One aggregate call as the aggregation node's function, its arguments over 'b'. */
  private TExpr aggregateFn(Expr a, Binding b, int countStar) throws PlannerException {
    Manifest.Aggregate entry = manifest.aggregate(a.aggregate.name, a.aggregate.argType);
    if (entry == null) {
      throw PlannerException.at(a.line, ((Ast.Node) a).column, "not supported yet: " + a.aggregate.name + "("
          + (a.aggregate.argType == null ? "*" : a.aggregate.argType) + ")");
    }
    SqlType result = a.aggregate.resultType;
    // Over row counts a count(*) is its merge form: the sum of the counts.
    boolean sumsCounts = countStar >= 0;
    TExprNode n = new TExprNode(TExprNodeType.AGGREGATE_EXPR, result.toThrift(),
        sumsCounts ? 1 : a.children.size());
    TFunction fn = new TFunction(new TFunctionName(a.aggregate.name), TFunctionBinaryType.BUILTIN,
        new ArrayList<>(), result.toThrift(), false);
    List<TExpr> args = new ArrayList<>();
    if (sumsCounts) {
      fn.addToArg_types(SqlType.BIGINT.toThrift());
      args.add(slotRef(countStar, SqlType.BIGINT));
    }
    for (Expr c : a.children) {
      TExpr arg = expr(c, b);
      // The entry points were chosen by the argument's own type, and read it so.
      SqlType at = c.type.isNull() ? SqlType.BIGINT : c.type;
      arg = coerce(arg, at);
      fn.addToArg_types(at.toThrift());
      args.add(arg);
    }
    TAggregateFunction af = new TAggregateFunction(result.toThrift(), entry.update, entry.init, entry.merge);
    if (entry.serialize != null) af.setSerialize_fn_symbol(entry.serialize);
    if (entry.finalize != null) af.setFinalize_fn_symbol(entry.finalize);
    fn.setAggregate_fn(af);
    n.setFn(fn);
    TExpr e = new TExpr(new ArrayList<>());
    e.addToNodes(n);
    for (TExpr arg : args) e.getNodes().addAll(arg.getNodes());
    return e;
  }

  /**
   * The one argument of the SELECT's DISTINCT aggregates; null when it has none. They are
   * computed over the distinct rows of the groups and that argument, so every aggregate of the
   * SELECT must be DISTINCT over the same argument.
   */
  private static Expr distinctArgument(List<Expr> aggs) throws PlannerException {
    Expr first = null;
    for (Expr a : aggs) {
      if (!a.distinct) continue;
      if (a.children.size() != 1) {
        throw PlannerException.at(a.line, ((Ast.Node) a).column, "not supported: " + a.name + "(DISTINCT *)");
      }
      if (first == null) {
        first = a;
      } else if (!Analyzer.sameExpr(first.child(0), a.child(0))) {
        throw PlannerException.at(a.line, ((Ast.Node) a).column,
            "not supported: DISTINCT aggregates of different arguments");
      }
    }
    return first == null ? null : first.child(0);
  }

  /**
   * Under DISTINCT aggregates: one row per group and distinct value of 'arg' (an aggregation
   * without functions), which the aggregation above then aggregates plainly. Without 'arg':
   * the distinct rows of 'groups'.
   */
  private Node distinctRows(List<Expr> groups, Expr arg, List<Expr> partials, Node input, Binding b)
      throws PlannerException {
    List<Expr> keys = new ArrayList<>();
    for (Expr g : groups) addUnique(keys, g);
    if (arg != null) addUnique(keys, arg);
    List<SqlType> types = new ArrayList<>();
    for (Expr k : keys) types.add(slotType(k.type));
    List<TExpr> keyExprs = new ArrayList<>();
    for (int i = 0; i < keys.size(); ++i) keyExprs.add(coerce(expr(keys.get(i), b), types.get(i)));
    List<TExpr> fns = new ArrayList<>();
    for (Expr p : partials) {
      types.add(p.aggregate.resultType);
      fns.add(aggregateFn(p, b, -1));
    }
    List<Integer> slotIds = new ArrayList<>();
    Node n = groupRows(input, keyExprs, types, fns, slotIds, "AGGREGATE distinct");
    b.clear();
    for (int i = 0; i < keys.size(); ++i) bind(b, keys.get(i), slotIds.get(i), types.get(i));
    for (int i = 0; i < partials.size(); ++i) {
      bind(b, partials.get(i), slotIds.get(keys.size() + i), types.get(keys.size() + i));
    }
    return n;
  }

  private static void bind(Binding b, Expr e, int slot, SqlType type) {
    b.exprs.add(e);
    b.exprSlots.add(slot);
    b.exprTypes.add(type);
  }

  /** avg's value: the DOUBLE quotient of its sum and count slots. */
  private final Map<Expr, Expr[]> avgParts = new IdentityHashMap<>();

  private void bindAvg(Binding b, Expr avg) {
    // Translated on use, in expr().
  }

  private Expr partOf(Expr avg, String part) {
    Expr[] parts = avgParts.get(avg);
    if (parts == null) {
      parts = new Expr[2];
      for (int i = 0; i < 2; ++i) {
        Expr e = new Expr(ExprKind.CALL);
        e.at(avg.line, ((Ast.Node) avg).column);
        e.name = i == 0 ? "sum" : "count";
        e.distinct = avg.distinct;
        e.children.addAll(avg.children);
        e.text = e.name + "(...)";
        SqlType arg = avg.aggregate.argType;
        SqlType r = Aggregates.resultType(e.name, arg);
        e.aggregate = new Analyzer.AggregateCall(e.name, arg, r);
        e.type = r;
        parts[i] = e;
      }
      avgParts.put(avg, parts);
    }
    return part.equals("sum") ? parts[0] : parts[1];
  }

  private static void addUnique(List<Expr> list, Expr e) {
    for (Expr o : list) if (Analyzer.sameExpr(o, e)) return;
    list.add(e);
  }

  /** The aggregate calls of the output, HAVING and ORDER BY, each once. */
  private static List<Expr> aggregatesOf(Ast.Select s, Ast.Query q) {
    List<Expr> aggs = new ArrayList<>();
    for (Ast.SelectItem i : s.items) if (!i.star) collectAggregates(i.expr, aggs);
    if (s.having != null) collectAggregates(s.having, aggs);
    if (q != null) for (Ast.OrderItem o : q.orderBy) collectAggregates(o.expr, aggs);
    return aggs;
  }

  private static void collectAggregates(Expr e, List<Expr> out) {
    if (e.aggregate != null) {
      addUnique(out, e);
      return;
    }
    for (Expr c : e.children) collectAggregates(c, out);
  }

  // ORDER BY and LIMIT

  private Node orderAndLimit(Ast.Query q, Node input, List<TExpr> outs, int tupleHint, Object[] sel,
      List<TExpr> outputs) throws PlannerException {
    Long limit = q.limit == null ? null : ((BigInteger) q.limit.value).longValue();
    Long offset = q.offset == null ? null : ((BigInteger) q.offset.value).longValue();
    // The top-n nodes keep limit + offset rows, which must stay a BIGINT: past
    // 2^63 - 1 rows in all nothing is left to return, so the limit shrinks to
    // what the offset leaves without changing the result.
    if (limit != null && offset != null && limit > Long.MAX_VALUE - offset) {
      limit = Long.MAX_VALUE - offset;
    }
    if (q.orderBy.isEmpty()) {
      if (limit != null) input.t.setLimit(limit);
      outputs.addAll(outs);
      return input;
    }
    // The sort tuple: every output, then each ORDER BY expression that is not one.
    List<TExpr> slotExprs = new ArrayList<>(outs);
    List<Integer> keyIdx = new ArrayList<>();
    for (Ast.OrderItem o : q.orderBy) {
      Expr e = o.expr;
      if (e.kind == ExprKind.LITERAL && e.value instanceof BigInteger) {
        keyIdx.add(((BigInteger) e.value).intValue() - 1);
        continue;
      }
      int found = -1;
      if (e.kind == ExprKind.COLUMN && e.path.size() == 1 && e.column == null) {
        // An output label.
        List<String> labels = outputLabels(q);
        found = labels.indexOf(e.path.get(0));
      }
      if (found < 0 && sel != null) {
        // An expression of the select list sorts on that output.
        Ast.Select select = (Ast.Select) sel[0];
        for (int i = 0; i < select.items.size() && found < 0; ++i) {
          Ast.SelectItem item = select.items.get(i);
          if (!item.star && Analyzer.sameExpr(item.expr, e) && !hasStarBefore(select, i)) found = i;
        }
      }
      if (found < 0) {
        if (sel == null) throw PlannerException.at(e.line, ((Ast.Node) e).column, "not supported: this ORDER BY over UNION ALL");
        slotExprs.add(expr(e, (Binding) sel[1]));
        found = slotExprs.size() - 1;
      }
      keyIdx.add(found);
    }
    List<SqlType> types = new ArrayList<>();
    List<TExpr> coerced = new ArrayList<>();
    for (TExpr e : slotExprs) {
      SqlType t = SqlType.fromThrift(e.getNodes().get(0).getType());
      if (t == null) t = SqlType.BOOLEAN;
      types.add(t);
      coerced.add(coerce(e, t));
    }
    List<Integer> slotIds = new ArrayList<>();
    int tuple = addTuple(types, null, null, slotIds);
    TSortInfo info = new TSortInfo(new ArrayList<>(), new ArrayList<>(), new ArrayList<>());
    for (int i = 0; i < q.orderBy.size(); ++i) {
      Ast.OrderItem o = q.orderBy.get(i);
      int k = keyIdx.get(i);
      info.addToOrdering_exprs(slotRef(slotIds.get(k), types.get(k)));
      info.addToIs_asc_order(o.asc);
      // NULLS LAST for ASC, NULLS FIRST for DESC unless written out.
      info.addToNulls_first(o.nullsFirst != null ? o.nullsFirst : !o.asc);
    }
    info.setSort_tuple_slot_exprs(coerced);
    Node n = node(TPlanNodeType.SORT_NODE, List.of(tuple), limit != null ? "TOP-N" : "SORT");
    TSortNode sn = new TSortNode(info, limit != null);
    if (offset != null) sn.setOffset(offset);
    n.t.setSort_node(sn);
    if (limit != null) n.t.setLimit(limit);
    addChild(n, input);
    outputs.addAll(slotRefs(slotIds.subList(0, outs.size()), types));
    return n;
  }

  private static boolean hasStarBefore(Ast.Select s, int i) {
    for (int j = 0; j < i; ++j) if (s.items.get(j).star) return true;
    return false;
  }

  private static List<String> outputLabels(Ast.Query q) {
    List<String> labels = new ArrayList<>();
    Ast.Node first = q.terms.get(0);
    while (first instanceof Ast.Query) first = ((Ast.Query) first).terms.get(0);
    Ast.Select s = (Ast.Select) first;
    for (Ast.SelectItem i : s.items) {
      if (i.star) {
        labels.add("*");
      } else {
        labels.add(i.alias != null ? i.alias : i.expr.kind == ExprKind.COLUMN
            ? i.expr.path.get(i.expr.path.size() - 1) : "");
      }
    }
    return labels;
  }

  // Expressions

  private static TExpr single(TExprNode n) {
    TExpr e = new TExpr(new ArrayList<>());
    e.addToNodes(n);
    return e;
  }

  /** A value typed NULL (NULL in every row) is carried in a BOOLEAN slot. */
  private static SqlType slotType(SqlType t) {
    return t == null || t.isNull() ? SqlType.BOOLEAN : t;
  }

  private static List<SqlType> slotTypes(List<SqlType> types) {
    List<SqlType> out = new ArrayList<>();
    for (SqlType t : types) out.add(slotType(t));
    return out;
  }

  /** References to the slots of a new tuple, in order. */
  private static List<TExpr> slotRefs(List<Integer> slotIds, List<SqlType> types) {
    List<TExpr> refs = new ArrayList<>();
    for (int i = 0; i < slotIds.size(); ++i) refs.add(slotRef(slotIds.get(i), types.get(i)));
    return refs;
  }

  private static TExpr slotRef(int slotId, SqlType type) {
    TExprNode n = new TExprNode(TExprNodeType.SLOT_REF, type.toThrift(), 0);
    n.setSlot_ref(new TSlotRef(slotId));
    return single(n);
  }

  private static SqlType typeOf(TExpr e) {
    SqlType t = SqlType.fromThrift(e.getNodes().get(0).getType());
    return t == null ? SqlType.NULL : t;
  }

  /** The expression as a value of 'to', through a cast of the back end where the types differ. */
  /**
   * Output 'e' of a query, of type 'analysed' as the analyser found it, as
   * type 'to': a column typed NULL is NULL in every row, and its plan
   * carries it as BOOLEAN, which casts to few types.
   */
  private TExpr coerceOutput(TExpr e, SqlType analysed, SqlType to) throws PlannerException {
    if (analysed.isNull()) return single(new TExprNode(TExprNodeType.NULL_LITERAL, to.toThrift(), 0));
    return coerce(e, to);
  }

  private TExpr coerce(TExpr e, SqlType to) throws PlannerException {
    TExprNode top = e.getNodes().get(0);
    SqlType from = typeOf(e);
    if (top.getNode_type() == TExprNodeType.NULL_LITERAL) {
      return single(new TExprNode(TExprNodeType.NULL_LITERAL, to.toThrift(), 0));
    }
    if (from.equals(to)) return e;
    if (from.kind == to.kind && !to.isDecimal()) return e;
    Manifest.Builtin cast = manifest.castFunction(from, to);
    if (cast == null) {
      throw new PlannerException("No matching function: cast(" + from + " AS " + to + ")");
    }
    TExprNodeType nodeType = TExprNodeType.valueOf(cast.nodeType);
    TExprNode n = new TExprNode(nodeType, to.toThrift(), 1);
    TFunction fn = new TFunction(new TFunctionName("cast"), TFunctionBinaryType.BUILTIN,
        new ArrayList<>(), to.toThrift(), false);
    fn.addToArg_types(from.toThrift());
    if (nodeType == TExprNodeType.CAST_EXPR) fn.addToArg_types(to.toThrift());
    TScalarFunction sf = new TScalarFunction(cast.symbol);
    fn.setScalar_fn(sf);
    n.setFn(fn);
    TExpr out = single(n);
    out.getNodes().addAll(e.getNodes());
    if (folder != null) {
      // A literal widened takes the value the back end's cast gives, as
      // execution would; all of a plan's are evaluated together once the
      // plan is whole.
      String inner = e.getNodes().size() == 1 && isLiteral(top.getNode_type()) ? literalText(top)
          : folder.laterText(top);
      if (inner != null) folder.foldLater(out, to, "cast(" + inner + " AS " + to + ")");
    }
    return out;
  }

  private static boolean isLiteral(TExprNodeType t) {
    return t == TExprNodeType.BOOL_LITERAL || t == TExprNodeType.INT_LITERAL || t == TExprNodeType.FLOAT_LITERAL
        || t == TExprNodeType.DECIMAL_LITERAL || t == TExprNodeType.STRING_LITERAL;
  }

  private static String literalText(TExprNode n) {
    switch (n.getNode_type()) {
      case INT_LITERAL: return Long.toString(n.getInt_literal().getValue());
      case FLOAT_LITERAL: return Double.toString(n.getFloat_literal().getValue());
      case DECIMAL_LITERAL: {
        SqlType t = SqlType.fromThrift(n.getType());
        return new BigDecimal(new BigInteger(n.getDecimal_literal().getValue()), t == null ? 0 : t.scale).toPlainString();
      }
      case STRING_LITERAL: return "'" + n.getString_literal().getValue() + "'";
      case BOOL_LITERAL: return Boolean.toString(n.getBool_literal().isValue());
      default: return "";
    }
  }

  private TExpr expr(Expr e, Binding b) throws PlannerException {
    TExpr out = exprTree(e, b);
    // A constant subtree takes its folded value once the plan is whole.
    if (folder != null) folder.planned(e, out);
    return out;
  }

  private TExpr exprTree(Expr e, Binding b) throws PlannerException {
    TExpr bound = b.exact.get(e);
    if (bound != null) return bound.deepCopy();
    if (e.correlatedValue != null) return expr(e.correlatedValue, b);
    for (int i = 0; i < b.exprs.size(); ++i) {
      // A scalar subquery is the same as itself only (sameExpr never matches a subquery).
      if (b.exprs.get(i) == e || Analyzer.sameExpr(b.exprs.get(i), e)) {
        TExpr ref = slotRef(b.exprSlots.get(i), b.exprTypes.get(i));
        if (!b.nullIsZero.contains(i)) return ref;
        return call("zeroifnull", List.of(ref), List.of(SqlType.BIGINT), SqlType.BIGINT);
      }
    }
    // An expression typed NULL (a CASE of NULLs, say) is NULL in every row:
    // as a NULL literal it takes whatever type its parent casts it to.
    if (e.type != null && e.type.isNull() && e.kind != ExprKind.LITERAL) {
      return single(new TExprNode(TExprNodeType.NULL_LITERAL, SqlType.BOOLEAN.toThrift(), 0));
    }
    if (e.aggregate != null && e.aggregate.name.equals("avg")) {
      Expr[] parts = avgParts.get(findAvg(e));
      TExpr sum = coerce(expr(parts[0], b), SqlType.DOUBLE);
      TExpr count = coerce(expr(parts[1], b), SqlType.DOUBLE);
      return call("divide", List.of(sum, count), List.of(SqlType.DOUBLE, SqlType.DOUBLE), SqlType.DOUBLE);
    }
    switch (e.kind) {
      case LITERAL:
        return literal(e);
      case COLUMN: {
        Map<CatalogSnapshot.Column, Integer> m = b.columns.get(e.column.source);
        Integer slot = m == null ? null : m.get(e.column.column);
        if (slot == null) {
          throw PlannerException.at(e.line, ((Ast.Node) e).column, "Internal planner error: column "
              + String.join(".", e.path) + " has no slot here");
        }
        return slotRef(slot, e.type);
      }
      case IS_NULL:
        return isNull(expr(e.child(0), b), e.negated);
      case LIKE: {
        TExprNode n = new TExprNode(TExprNodeType.LIKE_PRED, SqlType.BOOLEAN.toThrift(), 2);
        n.setLike_pred(new TLikePredicate("\\"));
        TFunction fn = new TFunction(new TFunctionName("like"), TFunctionBinaryType.BUILTIN,
            List.of(SqlType.STRING.toThrift(), SqlType.STRING.toThrift()), SqlType.BOOLEAN.toThrift(), false);
        n.setFn(fn);
        TExpr out = single(n);
        out.getNodes().addAll(coerce(expr(e.child(0), b), SqlType.STRING).getNodes());
        out.getNodes().addAll(coerce(expr(e.child(1), b), SqlType.STRING).getNodes());
        if (!e.negated) return out;
        return call("not", List.of(out), List.of(SqlType.BOOLEAN), SqlType.BOOLEAN);
      }
      case IN_LIST: {
        SqlType t = SqlType.NULL;
        for (Expr c : e.children) t = Analyzer.commonType(t, c.type);
        t = slotType(t);
        TExprNode n = new TExprNode(TExprNodeType.IN_PRED, SqlType.BOOLEAN.toThrift(), e.children.size());
        n.setIn_predicate(new TInPredicate(e.negated));
        TExpr out = single(n);
        for (Expr c : e.children) out.getNodes().addAll(coerce(expr(c, b), t).getNodes());
        return out;
      }
      case CAST:
        return coerce(expr(e.child(0), b), e.castTarget);
      case CASE: {
        SqlType result = slotType(e.type);
        TExprNode n = new TExprNode(TExprNodeType.CASE_EXPR, result.toThrift(), e.children.size());
        n.setCase_expr(new TCaseExpr(e.hasOperand, e.hasElse));
        SqlType operand = null;
        int i = 0;
        List<TExpr> kids = new ArrayList<>();
        if (e.hasOperand) {
          operand = e.child(0).type;
          for (int w = 1; w + 1 < e.children.size() + (e.hasElse ? 0 : 1); w += 2) {
            operand = Analyzer.commonType(operand, e.child(w).type);
          }
          operand = slotType(operand);
          kids.add(coerce(expr(e.child(0), b), operand));
          i = 1;
          Manifest.Builtin caseFn = null;
          for (Manifest.Builtin cb : manifest.builtins()) {
            if (cb.family.equals("case") && cb.argTypes.get(0).equals(Manifest.censusName(operand))) caseFn = cb;
          }
          if (caseFn == null) throw PlannerException.at(e.line, ((Ast.Node) e).column, "not supported: CASE over " + operand);
          TFunction fn = new TFunction(new TFunctionName("case"), TFunctionBinaryType.BUILTIN,
              new ArrayList<>(), result.toThrift(), true);
          fn.setScalar_fn(new TScalarFunction(caseFn.symbol));
          n.setFn(fn);
        }
        int end = e.children.size() - (e.hasElse ? 1 : 0);
        for (; i < end; i += 2) {
          kids.add(coerce(expr(e.child(i), b), operand != null ? operand : SqlType.BOOLEAN));
          kids.add(coerce(expr(e.child(i + 1), b), result));
        }
        if (e.hasElse) kids.add(coerce(expr(e.child(end), b), result));
        TExpr out = single(n);
        for (TExpr k : kids) out.getNodes().addAll(k.getNodes());
        return out;
      }
      default:
        break;
    }
    if (e.fn == null) {
      throw PlannerException.at(e.line, ((Ast.Node) e).column, "not supported: " + AstBuilder.abbreviate(e.text));
    }
    List<TExpr> args = new ArrayList<>();
    List<SqlType> params = new ArrayList<>();
    for (int i = 0; i < e.children.size(); ++i) {
      Expr c = e.child(i);
      String p = e.fn.argTypes.get(Math.min(i, e.fn.argTypes.size() - 1));
      SqlType pt;
      if (p.equals("ANY")) {
        pt = e.type.isNull() ? c.type : e.type;
        if (!e.fn.returnType.equals("ANY")) pt = c.type;
      } else if (p.equals("DECIMAL")) {
        pt = c.type.isDecimal() ? c.type : c.type.isInteger() ? c.type.integerAsDecimal() : SqlType.cappedDecimal(1, 0);
        // least, greatest and nullif compare the unscaled values at the result's byte size:
        // every argument must come in the result's type, not its own scale.
        if (e.type.isDecimal() && Analyzer.decimalArgumentsTakeResultType(e.name)) pt = e.type;
      } else {
        pt = SqlType.fromName(p);
      }
      pt = slotType(pt);
      args.add(coerce(expr(c, b), pt));
      params.add(pt);
    }
    return callBuiltin(e.fn, e.fn.sqlName, args, params, slotType(e.type));
  }

  /** A constant expression (no column, no aggregate) as the back end evaluates it. */
  TExpr constant(Expr e) throws PlannerException {
    return expr(e, new Binding());
  }

  private Expr findAvg(Expr e) {
    for (Expr a : avgParts.keySet()) if (Analyzer.sameExpr(a, e)) return a;
    throw new IllegalStateException("avg without its parts");
  }

  private TExpr call(String name, List<TExpr> args, List<SqlType> params, SqlType ret) throws PlannerException {
    for (Manifest.Builtin fb : manifest.bySqlName(name)) {
      if (fb.argTypes.size() != params.size()) continue;
      boolean ok = true;
      for (int i = 0; i < params.size(); ++i) ok &= fb.argTypes.get(i).equals(Manifest.censusName(params.get(i)));
      if (ok) return callBuiltin(fb, name, args, params, ret);
    }
    throw new PlannerException("No matching function: " + name + params);
  }

  private static TExpr callBuiltin(Manifest.Builtin fb, String name, List<TExpr> args, List<SqlType> params,
      SqlType ret) {
    TExprNodeType nodeType = TExprNodeType.valueOf(fb.nodeType);
    TExprNode n = new TExprNode(nodeType, ret.toThrift(), args.size());
    List<TColumnType> argTypes = new ArrayList<>();
    for (SqlType p : params) argTypes.add(p.toThrift());
    TFunction fn = new TFunction(new TFunctionName(name), TFunctionBinaryType.BUILTIN, argTypes, ret.toThrift(),
        fb.varargs);
    fn.setScalar_fn(new TScalarFunction(fb.symbol));
    n.setFn(fn);
    if (fb.varargs) n.setVararg_start_idx(fb.argTypes.size() - 1);
    TExpr out = single(n);
    for (TExpr a : args) out.getNodes().addAll(a.getNodes());
    return out;
  }

  static TExpr literal(Expr e) throws PlannerException {
    SqlType t = e.type;
    switch (e.literalKind) {
      case NULL:
        // A folded NULL keeps the type of the expression it replaced.
        return single(new TExprNode(TExprNodeType.NULL_LITERAL, slotType(t).toThrift(), 0));
      case BOOL: {
        TExprNode n = new TExprNode(TExprNodeType.BOOL_LITERAL, t.toThrift(), 0);
        n.setBool_literal(new TBoolLiteral((Boolean) e.value));
        return single(n);
      }
      case INT: {
        TExprNode n = new TExprNode(TExprNodeType.INT_LITERAL, t.toThrift(), 0);
        n.setInt_literal(new TIntLiteral(((BigInteger) e.value).longValue()));
        return single(n);
      }
      case DOUBLE: {
        TExprNode n = new TExprNode(TExprNodeType.FLOAT_LITERAL, t.toThrift(), 0);
        n.setFloat_literal(new TFloatLiteral((Double) e.value));
        return single(n);
      }
      case DECIMAL: {
        TExprNode n = new TExprNode(TExprNodeType.DECIMAL_LITERAL, t.toThrift(), 0);
        BigInteger unscaled = ((BigDecimal) e.value).setScale(t.scale).unscaledValue();
        n.setDecimal_literal(new TDecimalLiteral(ByteBuffer.wrap(unscaled.toByteArray())));
        return single(n);
      }
      case STRING: {
        TExprNode n = new TExprNode(TExprNodeType.STRING_LITERAL, t.toThrift(), 0);
        n.setString_literal(new TStringLiteral((String) e.value));
        return single(n);
      }
      default:
        throw new PlannerException("literal kind " + e.literalKind);
    }
  }
}
