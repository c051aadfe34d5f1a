// Copyright (c) the Orvex developers.
//
// Aggregations as the planner sends them, for operator tests: the built-in
// count, sum, min, max and ndv as the built-in census maps them to entry
// points (exprs/builtins/aggregate.calls, which the planner's manifest is
// written from), group_concat, the other distinct-value estimators and
// variance/stddev bound by symbol here, an AGGREGATE_EXPR over input trees,
// and an aggregation node over a child.

#ifndef ORVEX_EXEC_TESTUTIL_AGG_BUILDER_H
#define ORVEX_EXEC_TESTUTIL_AGG_BUILDER_H

#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/testutil/plan-builder.h"
#include "exprs/builtin-symbols.h"
#include "runtime/types.h"

namespace orvex {
namespace agg_builder {

inline const char* const NS = "_ZN5orvex18AggregateFunctions";
inline std::string Sym(const std::string& rest) { return NS + rest; }

// The entry points of one aggregate, by symbol.
struct Agg {
  std::string name;
  ColumnType type;          // result
  ColumnType intermediate;  // slot
  std::string init, update, merge, serialize, finalize;
};

inline const std::string kInitNullString = Sym("14InitNullStringEPN9orvex_udf15FunctionContextEPNS1_9StringValE");
inline const std::string kStringFinalize = Sym("28StringValSerializeOrFinalizeEPN9orvex_udf15FunctionContextERKNS1_9StringValE");

// The aggregate 'name' over an argument of census type 'arg' ("-" for none,
// "ANY" for count) as the census lists it; a DECIMAL result or intermediate
// takes 'decimal', the precision and scale the planner gives the call.
inline Agg FromCensus(const std::string& name, const std::string& arg,
                      const ColumnType& decimal = ColumnType()) {
  auto type = [&](const std::string& census) {
    static const PrimitiveType kinds[] = {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT,
                                          TYPE_INT, TYPE_BIGINT, TYPE_FLOAT, TYPE_DOUBLE,
                                          TYPE_STRING, TYPE_TIMESTAMP};
    if (census == "DECIMAL") return decimal;
    for (PrimitiveType k : kinds) {
      if (BuiltinTypeName(k) == census) return ColumnType(k);
    }
    LOG(FATAL) << "aggregate.calls: no column type for " << census;
    return ColumnType();
  };
  auto sym = [](const char* s) { return std::string(s) == "-" ? std::string() : std::string(s); };
  for (const BuiltinAggregate& a : BuiltinAggregateTable()) {
    if (name != a.sql_name || arg != a.arg_type) continue;
    return {name, type(a.result_type), type(a.intermediate_type), a.init, a.update, a.merge,
            sym(a.serialize), sym(a.finalize)};
  }
  LOG(FATAL) << "aggregate.calls has no " << name << "(" << arg << ")";
  return {};
}

inline Agg CountStar() { return FromCensus("count", "-"); }
inline Agg SumBigint() { return FromCensus("sum", "BIGINT"); }
inline Agg MinMaxBigint(bool min) { return FromCensus(min ? "min" : "max", "BIGINT"); }
// min or max over a numeric, BOOLEAN, TIMESTAMP, DECIMAL or STRING type (a
// DECIMAL's precision and scale are the caller's; a STRING intermediate is
// copied out at serialization and finalization).
inline Agg MinMax(const ColumnType& type, bool min) {
  return FromCensus(min ? "min" : "max", BuiltinTypeName(type.type), type);
}
inline Agg MinMax(PrimitiveType type, bool min) { return MinMax(ColumnType(type), min); }
// sum over an integer type (into BIGINT) or FLOAT and DOUBLE (into DOUBLE).
inline Agg Sum(PrimitiveType type) { return FromCensus("sum", BuiltinTypeName(type)); }
// count of the non-NULL values of its argument.
inline Agg Count() { return FromCensus("count", "ANY"); }
inline Agg MinString() { return FromCensus("min", "STRING"); }
inline Agg GroupConcat() {
  std::string f = Sym("12StringConcatEPN9orvex_udf15FunctionContextERKNS1_9StringValEPS4_");
  return {"group_concat", ColumnType(TYPE_STRING), ColumnType(TYPE_STRING), kInitNullString, f, f,
          kStringFinalize, kStringFinalize};
}
inline Agg SumDecimal(const ColumnType& type) { return FromCensus("sum", "DECIMAL", type); }

// The distinct-value estimators and variance/stddev of a BIGINT argument.
// Their intermediates are STRING bytes, serialized by a copy.
// ndv over a numeric, DECIMAL, TIMESTAMP, BOOLEAN or STRING argument.
inline Agg Ndv(PrimitiveType type) { return FromCensus("ndv", BuiltinTypeName(type)); }
inline Agg NdvBigint() { return Ndv(TYPE_BIGINT); }
inline Agg PcBigint(bool pcsa) {
  return {pcsa ? "distinctpcsa" : "distinctpc", ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
          Sym("6PcInitEPN9orvex_udf15FunctionContextEPNS1_9StringValE"),
          pcsa ? Sym("10PcsaUpdateIN9orvex_udf9BigIntValEEEvPNS2_15FunctionContextERKT_PNS2_"
                     "9StringValE")
               : Sym("8PcUpdateIN9orvex_udf9BigIntValEEEvPNS2_15FunctionContextERKT_PNS2_"
                     "9StringValE"),
          Sym("7PcMergeEPN9orvex_udf15FunctionContextERKNS1_9StringValEPS4_"), kStringFinalize,
          pcsa ? Sym("12PcsaFinalizeEPN9orvex_udf15FunctionContextERKNS1_9StringValE")
               : Sym("10PcFinalizeEPN9orvex_udf15FunctionContextERKNS1_9StringValE")};
}
enum class VarianceForm { VARIANCE, VAR_POP, STDDEV, STDDEV_POP };
inline Agg VarianceBigint(VarianceForm form) {
  const char* finalize[] = {"16KnuthVarFinalize", "19KnuthVarPopFinalize",
                            "19KnuthStddevFinalize", "22KnuthStddevPopFinalize"};
  const char* names[] = {"variance", "var_pop", "stddev", "stddev_pop"};
  int i = static_cast<int>(form);
  return {names[i], ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
          Sym("12KnuthVarInitEPN9orvex_udf15FunctionContextEPNS1_9StringValE"),
          Sym("14KnuthVarUpdateIN9orvex_udf9BigIntValEEEvPNS2_15FunctionContextERKT_PNS2_"
              "9StringValE"),
          Sym("13KnuthVarMergeEPN9orvex_udf15FunctionContextERKNS1_9StringValEPS4_"),
          kStringFinalize,
          Sym(std::string(finalize[i]) + "EPN9orvex_udf15FunctionContextERKNS1_9StringValE")};
}

inline TExpr AggExpr(const Agg& agg, const std::vector<TExpr>& inputs) {
  TExprNode node;
  node.node_type = TExprNodeType::AGGREGATE_EXPR;
  node.type = agg.type.ToThrift();
  node.num_children = static_cast<int>(inputs.size());
  node.__isset.fn = true;
  node.fn.name.function_name = agg.name;
  node.fn.binary_type = TFunctionBinaryType::BUILTIN;
  node.fn.ret_type = agg.type.ToThrift();
  for (const TExpr& in : inputs) node.fn.arg_types.push_back(ExprBuilder::TypeOf(in).ToThrift());
  TAggregateFunction fn;
  fn.intermediate_type = agg.intermediate.ToThrift();
  fn.init_fn_symbol = agg.init;
  fn.update_fn_symbol = agg.update;
  fn.merge_fn_symbol = agg.merge;
  if (!agg.serialize.empty()) fn.__set_serialize_fn_symbol(agg.serialize);
  if (!agg.finalize.empty()) fn.__set_finalize_fn_symbol(agg.finalize);
  node.fn.__set_aggregate_fn(fn);
  TExpr result;
  result.nodes.push_back(node);
  for (const TExpr& in : inputs) {
    result.nodes.insert(result.nodes.end(), in.nodes.begin(), in.nodes.end());
  }
  return result;
}

// An aggregation node 'node_id' over 'child', grouping by 'grouping' into
// tuple 'agg_tuple'.
inline PlanNodeSpec AggNode(int node_id, int agg_tuple, const std::vector<TExpr>& grouping,
                     const std::vector<TExpr>& aggs, bool is_merge, bool finalize,
                     const PlanNodeSpec& child) {
  PlanNodeSpec spec = PlanBuilder::Node(TPlanNodeType::AGGREGATION_NODE, node_id, {agg_tuple});
  spec.tnode.__isset.agg_node = true;
  spec.tnode.agg_node.__set_grouping_exprs(grouping);
  spec.tnode.agg_node.aggregate_functions = aggs;
  spec.tnode.agg_node.agg_tuple_id = agg_tuple;
  spec.tnode.agg_node.need_finalize = finalize;
  if (is_merge) spec.tnode.agg_node.__set_is_merge(true);
  spec.Child(child);
  return spec;
}

}  // namespace agg_builder
}  // namespace orvex

#endif
