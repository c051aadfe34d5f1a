// Copyright (c) the Orvex developers.
//
// A constant of the expression tree: the same value for every row.

#ifndef ORVEX_EXPRS_LITERAL_H
#define ORVEX_EXPRS_LITERAL_H

#include <string>

#include "exprs/expr.h"
#include "runtime/decimal-value.h"
#include "runtime/string-value.h"

namespace orvex {

class TExprNode;

class Literal : public Expr {
 public:
  // From a literal node of the planner; a node whose payload is missing or
  // does not fit its type is an error.
  static Status Create(const TExprNode& node, Literal** literal);

  void* GetValue(TupleRow* row) override { return is_null_ ? nullptr : &value_; }
  std::string DebugString() const override;

 protected:
  bool IsThreadSafe() const override { return true; }

 private:
  explicit Literal(const ColumnType& type) : Expr(type), is_null_(false) {}

  bool is_null_;
  // The string literal's bytes; value_.string_val points into them.
  std::string string_data_;
  union Value {
    bool bool_val;
    int8_t tinyint_val;
    int16_t smallint_val;
    int32_t int_val;
    int64_t bigint_val;
    float float_val;
    double double_val;
    StringValue string_val;
    Decimal4Value decimal4_val;
    Decimal8Value decimal8_val;
    Decimal16Value decimal16_val;
    Value() : decimal16_val() {}
  } value_;
};

}  // namespace orvex

#endif
