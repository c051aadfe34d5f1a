// Expressions as the planner sends them: one tree flattened into a list of
// nodes in depth-first pre-order, each node followed by the complete
// subtrees of its num_children children.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Types.thrift"

enum TExprNodeType {
  ARITHMETIC_EXPR = 0,
  BINARY_PRED = 1,
  BOOL_LITERAL = 2,
  CASE_EXPR = 3,
  CAST_EXPR = 4,
  COMPOUND_PRED = 5,
  DATE_LITERAL = 6,
  FLOAT_LITERAL = 7,
  INT_LITERAL = 8,
  IN_PRED = 9,
  IS_NULL_PRED = 10,
  LIKE_PRED = 11,
  LITERAL_PRED = 12,
  NULL_LITERAL = 13,
  SLOT_REF = 14,
  STRING_LITERAL = 15,
  TUPLE_IS_NULL_PRED = 16,
  FUNCTION_CALL = 17,
  AGGREGATE_EXPR = 18,
  COMPUTE_FUNCTION_CALL = 19,
  DECIMAL_LITERAL = 20
}

struct TBoolLiteral {
  1: required bool value
}

struct TCaseExpr {
  1: required bool has_case_expr
  2: required bool has_else_expr
}

struct TDateLiteral {
  1: required i64 value
}

struct TDecimalLiteral {
  // Unscaled value, big-endian two's complement, 1 to 16 bytes.
  1: required binary value
}

struct TFloatLiteral {
  1: required double value
}

struct TIntLiteral {
  1: required i64 value
}

struct TInPredicate {
  1: required bool is_not_in
}

struct TIsNullPredicate {
  1: required bool is_not_null
}

struct TLikePredicate {
  1: required string escape_char
}

struct TLiteralPredicate {
  1: required bool value
  2: required bool is_null
}

struct TSlotRef {
  1: required i32 slot_id
}

struct TStringLiteral {
  1: required string value
}

struct TTupleIsNullPredicate {
  1: required list<i32> tuple_ids
}

// One node; node_type says which payload field carries its data. Reading
// checks none of that.
struct TExprNode {
  1: required TExprNodeType node_type
  2: required Types.TColumnType type
  3: required i32 num_children
  4: optional Types.TFunction fn
  // Absent: the call has no variable arguments.
  5: optional i32 vararg_start_idx

  6: optional TBoolLiteral bool_literal
  7: optional TCaseExpr case_expr
  8: optional TDateLiteral date_literal
  9: optional TFloatLiteral float_literal
  10: optional TIntLiteral int_literal
  11: optional TInPredicate in_predicate
  12: optional TIsNullPredicate is_null_pred
  13: optional TLikePredicate like_pred
  14: optional TLiteralPredicate literal_pred
  15: optional TSlotRef slot_ref
  16: optional TStringLiteral string_literal
  17: optional TTupleIsNullPredicate tuple_is_null_pred
  18: optional TDecimalLiteral decimal_literal
}

// An empty node list stands for no expression.
struct TExpr {
  1: required list<TExprNode> nodes
}

// Constant expressions to fold; the answer has one value per expression.
struct TExprBatch {
  1: required list<TExpr> exprs
}
