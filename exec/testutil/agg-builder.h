// Copyright (c) the Orvex developers.
//
// Aggregations as the planner sends them, for operator tests: the built-in
// count, sum, min, max, group_concat, the distinct-value estimators and
// variance/stddev bound by symbol, an AGGREGATE_EXPR
// over input trees, and an aggregation node over a child.

#ifndef ORVEX_EXEC_TESTUTIL_AGG_BUILDER_H
#define ORVEX_EXEC_TESTUTIL_AGG_BUILDER_H

#include <string>
#include <vector>

#include "exec/testutil/plan-builder.h"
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

inline const std::string kInitZeroBigint = Sym("8InitZeroIN9orvex_udf9BigIntValEEEvPNS2_15FunctionContextEPT_");
inline const std::string kInitNull = Sym("8InitNullEPN9orvex_udf15FunctionContextEPNS1_6AnyValE");
inline const std::string kInitNullString = Sym("14InitNullStringEPN9orvex_udf15FunctionContextEPNS1_9StringValE");
inline const std::string kSumBigint = Sym("3SumIN9orvex_udf9BigIntValES3_EEvPNS2_15FunctionContextERKT_PT0_");
inline const std::string kSumDouble = Sym("3SumIN9orvex_udf9DoubleValES3_EEvPNS2_15FunctionContextERKT_PT0_");
inline const std::string kStringFinalize = Sym("28StringValSerializeOrFinalizeEPN9orvex_udf15FunctionContextERKNS1_9StringValE");

inline Agg CountStar() {
  return {"count", ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), kInitZeroBigint,
          Sym("15CountStarUpdateEPN9orvex_udf15FunctionContextEPNS1_9BigIntValE"), kSumBigint,
          "", ""};
}
inline Agg SumBigint() {
  return {"sum", ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), kInitNull, kSumBigint,
          kSumBigint, "", ""};
}
inline Agg MinMaxBigint(bool min) {
  std::string f = Sym(std::string(min ? "3Min" : "3Max") +
                      "IN9orvex_udf9BigIntValEEEvPNS2_15FunctionContextERKT_PS6_");
  return {min ? "min" : "max", ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), kInitNull, f, f,
          "", ""};
}
// The mangled name of the UDF value class of a numeric or BOOLEAN type.
inline std::string UdfVal(PrimitiveType type) {
  switch (type) {
    case TYPE_BOOLEAN: return "10BooleanVal";
    case TYPE_TINYINT: return "10TinyIntVal";
    case TYPE_SMALLINT: return "11SmallIntVal";
    case TYPE_INT: return "6IntVal";
    case TYPE_BIGINT: return "9BigIntVal";
    case TYPE_FLOAT: return "8FloatVal";
    case TYPE_TIMESTAMP: return "12TimestampVal";
    case TYPE_DECIMAL: return "10DecimalVal";
    case TYPE_STRING: return "9StringVal";
    default: return "9DoubleVal";
  }
}
// min or max over a numeric, BOOLEAN, TIMESTAMP, DECIMAL or STRING type (a
// DECIMAL's precision and scale are the caller's; a STRING intermediate is
// copied out at serialization and finalization).
inline Agg MinMax(const ColumnType& type, bool min) {
  std::string f = Sym(std::string(min ? "3Min" : "3Max") + "IN9orvex_udf" + UdfVal(type.type) +
                      "EEEvPNS2_15FunctionContextERKT_PS6_");
  if (type.type == TYPE_STRING) {
    return {min ? "min" : "max", type, type, kInitNullString, f, f, kStringFinalize,
            kStringFinalize};
  }
  return {min ? "min" : "max", type, type, kInitNull, f, f, "", ""};
}
inline Agg MinMax(PrimitiveType type, bool min) { return MinMax(ColumnType(type), min); }
// sum over an integer type (into BIGINT) or FLOAT and DOUBLE (into DOUBLE).
inline Agg Sum(PrimitiveType type) {
  bool floating = type == TYPE_FLOAT || type == TYPE_DOUBLE;
  ColumnType result(floating ? TYPE_DOUBLE : TYPE_BIGINT);
  std::string update =
      type == TYPE_BIGINT ? kSumBigint
      : type == TYPE_DOUBLE
          ? kSumDouble
          : Sym("3SumIN9orvex_udf" + UdfVal(type) + "ENS2_" + UdfVal(result.type) +
                "EEEvPNS2_15FunctionContextERKT_PT0_");
  return {"sum", result, result, kInitNull, update, floating ? kSumDouble : kSumBigint, "", ""};
}
// count of the non-NULL values of its argument.
inline Agg Count() {
  return {"count", ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), kInitZeroBigint,
          Sym("11CountUpdateEPN9orvex_udf15FunctionContextERKNS1_6AnyValEPNS1_9BigIntValE"),
          kSumBigint, "", ""};
}
inline Agg MinString() {
  std::string f = Sym("3MinIN9orvex_udf9StringValEEEvPNS2_15FunctionContextERKT_PS6_");
  return {"min", ColumnType(TYPE_STRING), ColumnType(TYPE_STRING), kInitNullString, f, f,
          kStringFinalize, kStringFinalize};
}
inline Agg GroupConcat() {
  std::string f = Sym("12StringConcatEPN9orvex_udf15FunctionContextERKNS1_9StringValEPS4_");
  return {"group_concat", ColumnType(TYPE_STRING), ColumnType(TYPE_STRING), kInitNullString, f, f,
          kStringFinalize, kStringFinalize};
}
inline Agg SumDecimal(const ColumnType& type) {
  return {"sum", type, type, kInitNull,
          Sym("9SumUpdateEPN9orvex_udf15FunctionContextERKNS1_10DecimalValEPS4_"),
          Sym("8SumMergeEPN9orvex_udf15FunctionContextERKNS1_10DecimalValEPS4_"), "",
          Sym("18DecimalSumFinalizeEPN9orvex_udf15FunctionContextERKNS1_10DecimalValE")};
}

// The distinct-value estimators and variance/stddev of a BIGINT argument.
// Their intermediates are STRING bytes, serialized by a copy.
// ndv over a numeric, DECIMAL, TIMESTAMP, BOOLEAN or STRING argument.
inline Agg Ndv(PrimitiveType type) {
  std::string update =
      type == TYPE_STRING
          ? Sym("9HllUpdateIN9orvex_udf9StringValEEEvPNS2_15FunctionContextERKT_PS3_")
          : Sym("9HllUpdateIN9orvex_udf" + UdfVal(type) +
                "EEEvPNS2_15FunctionContextERKT_PNS2_9StringValE");
  return {"ndv", ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
          Sym("7HllInitEPN9orvex_udf15FunctionContextEPNS1_9StringValE"), update,
          Sym("8HllMergeEPN9orvex_udf15FunctionContextERKNS1_9StringValEPS4_"), kStringFinalize,
          Sym("11HllFinalizeEPN9orvex_udf15FunctionContextERKNS1_9StringValE")};
}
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
