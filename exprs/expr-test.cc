// Copyright (c) the Orvex developers.
//
// Expression trees from plan nodes: building, the node factory, malformed
// plans, binding built-ins by symbol, the framework's helpers and every
// interpreted node class, over one two-tuple row layout.

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/bool-literal.h"
#include "exprs/builtin-symbols.h"
#include "exprs/case-expr.h"
#include "exprs/char-literal.h"
#include "exprs/compound-predicate.h"
#include "exprs/conditional-functions.h"
#include "exprs/decimal-literal.h"
#include "exprs/expr-test-util.h"
#include "exprs/float-literal.h"
#include "exprs/function-call.h"
#include "exprs/hive-udf-call.h"
#include "exprs/in-predicate.h"
#include "exprs/int-literal.h"
#include "exprs/is-null-predicate.h"
#include "exprs/like-predicate.h"
#include "exprs/native-udf-expr.h"
#include "exprs/null-literal.h"
#include "exprs/slot-ref.h"
#include "exprs/string-literal.h"
#include "exprs/timestamp-literal.h"
#include "exprs/tuple-is-null-predicate.h"
#include "generated/Results_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/raw-value.h"

namespace orvex {
namespace {

using namespace expr_test;  // NOLINT

// A tri-state value: TRUE, FALSE or NULL.
enum Tri { F = 0, T = 1, NUL = 2 };

// The NULL case is picked out before the comparison, because v == T on its own would turn NUL into
// a FALSE literal and hide the third truth value.
N TriLit(Tri v) { return v == NUL ? Null(TYPE_BOOLEAN) : Bool(v == T); }

// gtest constructs a new object of this class for every test, so each test starts with its own
// fixture_ and its own runtime state. The tests that compare the whole ErrorLog() text depend on
// this: a warning left by another test would break their exact match.
class ExprTest : public ::testing::Test {
 protected:
  // Builds, prepares and opens 'root'; the test fails when that fails.
  Expr* Make(const N& root) {
    Expr* expr = nullptr;
    Status status = fixture_.Build(root, &expr);
    // An EXPECT is used because gtest's ASSERT macros only work in functions returning void. The
    // test therefore runs on after a failed build, and a caller that dereferences the result
    // should first check it with ASSERT_NE(nullptr, ...).
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return status.ok() ? expr : nullptr;
  }

  // The status of building and preparing 'root'.
  Status TryMake(const N& root) {
    // The pointer is left unset because only the status goes back to the caller. A failed build
    // gives no promise about what it holds, so nothing here may read it.
    Expr* expr;
    return fixture_.Build(root, &expr);
  }

  // Reads the result as a bool, so it fits BOOLEAN trees only. A null result pointer is how
  // GetValue reports SQL NULL, and it must be tested before the dereference. The default null row
  // suits trees made of literals; a tree with a slot reference needs a row from MakeRow.
  Tri EvalTri(Expr* expr, TupleRow* row = nullptr) {
    void* v = expr->GetValue(row);
    return v == nullptr ? NUL : (*reinterpret_cast<bool*>(v) ? T : F);
  }

  // The printed value of 'root' on 'row', "NULL" for NULL.
  std::string Eval(const N& root, TupleRow* row = nullptr) {
    Expr* expr = Make(root);
    // The marker text makes the caller's comparison fail too, next to the failure Make has already
    // recorded, instead of crashing on a null tree. It differs from "NULL", so an unbuilt tree
    // cannot pass for one that evaluated to NULL.
    if (expr == nullptr) return "<not built>";
    std::string text;
    expr->PrintValue(expr->GetValue(row), &text);
    return text;
  }

  ExprFixture fixture_;
};

// --- Building trees ------------------------------------------------------------

TEST_F(ExprTest, TreeBuildingErrors) {
  // NOT over a literal flattens to two nodes, the NOT first with a child count of 1. Dropping the
  // last node leaves a root that promises a child the list no longer has.
  N too_few = Not(Bool(true));
  TExpr too_few_list = Flatten(too_few);
  too_few_list.nodes.pop_back();
  TExpr leftover = Flatten(Bool(true));
  // A literal has no children, so the first node already completes the tree. The copy appended
  // here is valid by itself, and only the check that the whole list was consumed can refuse it.
  leftover.nodes.push_back(leftover.nodes[0]);
  TExpr negative = Flatten(Bool(true));
  negative.nodes[0].num_children = -1;
  // A chain of NOTs deeper than any plan needs.
  TExpr deep;
  // Each pass takes only the NOT node, which declares one child, so every NOT becomes the child of
  // the one before. With the literal appended next, the list is complete and consistent: 5001
  // nodes, 5001 levels. The limit of 1000 levels is then the only ground for refusing it, and it
  // has to act before recursion gets that deep.
  for (int i = 0; i < 5000; ++i) deep.nodes.push_back(Flatten(Not(Bool(true))).nodes[0]);
  deep.nodes.push_back(Flatten(Bool(true)).nodes[0]);
  TExpr huge_count = Flatten(Bool(true));
  // The count is the largest int32 while the list holds one node. The expected error is the
  // ordinary one for a list that ends too early, so the declared count must not be taken at its
  // word, for example to size a child array.
  huge_count.nodes[0].num_children = std::numeric_limits<int32_t>::max();
  struct {
    const char* name;
    TExpr texpr;
    std::string error;
  } cases[] = {
      {"root declares a child the list lacks", too_few_list,
       "Failed to reconstruct expression tree from thrift."},
      {"one node left over", leftover,
       "Expression tree only partially reconstructed. Not all thrift nodes were used."},
      {"negative child count", negative, "Expression node with -1 children"},
      {"nesting deeper than the limit", deep, "Expression tree deeper than 1000 levels"},
      {"child count beyond the list", huge_count,
       "Failed to reconstruct expression tree from thrift."},
  };
  // Only the building step runs here, with no preparation, so these messages come from reading the
  // list. The text is compared whole, which means that rewording a message in CreateExprTree
  // requires a change in this table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPool pool;
    Expr* root;
    Status status = Expr::CreateExprTree(&pool, c.texpr, &root);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_EQ(c.error, status.GetErrorMsg());
  }

  ObjectPool pool;
  // The pointer starts as a non-null junk value so that the null check below proves something: an
  // empty node list must succeed and also write a null root. Starting from nullptr, the test would
  // pass even if the output were left untouched.
  Expr* root = reinterpret_cast<Expr*>(&pool);
  EXPECT_TRUE(Expr::CreateExprTree(&pool, TExpr(), &root).ok());
  EXPECT_EQ(nullptr, root);
  // A list of trees stops at the first bad one and keeps the roots before.
  std::vector<Expr*> roots = {nullptr, nullptr, nullptr};
  // The vector starts with three entries and ends with one, so the call discards what was there
  // before it adds roots. The second list fails, which leaves the TRUE literal of the first and no
  // entry for the third, although that one is valid. Callers must not index the vector by input
  // position after a failure.
  Status status =
      Expr::CreateExprTrees(&pool, {Flatten(Bool(true)), too_few_list, Flatten(Bool(false))}, &roots);
  EXPECT_FALSE(status.ok());
  ASSERT_EQ(1u, roots.size());
  EXPECT_EQ("BoolLiteral(value=1)", roots[0]->DebugString());
}

// Hands single nodes to CreateExpr. No children are attached and nothing is prepared, so
// placeholder symbols such as "s" are not looked up, and nodes whose operands are absent still
// construct. What is checked is the choice of class and the presence of the payload field that
// each node type needs.
TEST_F(ExprTest, NodeFactory) {
  // Works on a copy, so the shared plans below keep their payload for the other cases. Clearing
  // the __isset flag is enough to make a thrift field count as absent; the value stored in it may
  // remain.
  auto without = [](N n, void (*clear)(TExprNode*)) {
    clear(&n.node);
    return n;
  };
  // FUNCTION_CALL is the one node type here whose class also depends on the function's binary
  // type. The copies cover HIVE, which gives HiveUdfCall, and NATIVE and IR, which give
  // NativeUdfExpr. The unmodified node is the built-in case and gives NativeUdfExpr as well;
  // FunctionCall comes from COMPUTE_FUNCTION_CALL instead.
  N fn_call = Call(TExprNodeType::FUNCTION_CALL, TYPE_INT, "f", "sym", {});
  N hive = fn_call;
  hive.node.fn.binary_type = TFunctionBinaryType::HIVE;
  N native = fn_call;
  native.node.fn.binary_type = TFunctionBinaryType::NATIVE;
  N ir = fn_call;
  ir.node.fn.binary_type = TFunctionBinaryType::IR;
  N case_expr = Call(TExprNodeType::CASE_EXPR, TYPE_INT, "case", "s", {});
  case_expr.node.__set_case_expr(TCaseExpr());
  N tuple_is_null = Call(TExprNodeType::TUPLE_IS_NULL_PRED, TYPE_BOOLEAN, "x", "s", {});
  tuple_is_null.node.__set_tuple_is_null_pred(TTupleIsNullPredicate());
  N date = Int(5, TYPE_BIGINT);
  // The node starts as a BIGINT literal and is relabelled, so it carries both payloads. The
  // factory goes by node_type, which is why removing the date payload later produces the date
  // error even though an integer payload is still present.
  date.node.node_type = TExprNodeType::DATE_LITERAL;
  date.node.__set_date_literal(TDateLiteral());
  N decimal = Int(0);
  decimal.node.node_type = TExprNodeType::DECIMAL_LITERAL;
  decimal.node.type.__set_precision(9);
  decimal.node.type.__set_scale(2);
  decimal.node.type.type = TPrimitiveType::DECIMAL;
  decimal.node.__set_decimal_literal(TDecimalLiteral());
  decimal.node.decimal_literal.value = "\x01";
  N unknown = Bool(true);
  struct {
    const char* name;
    N node;
    int type_number;  // replaces node_type when >= 0
    std::string result;  // the start of the debug text, or the error
  } cases[] = {
      {"ARITHMETIC_EXPR", Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", "s", {}), -1,
       "ArithmeticExpr("},
      {"BINARY_PRED", Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "eq", "s", {}), -1,
       "BinaryPredicate("},
      {"BOOL_LITERAL", Bool(true), -1, "BoolLiteral("},
      {"CASE_EXPR", case_expr, -1, "CaseExpr("},
      {"CAST_EXPR", Call(TExprNodeType::CAST_EXPR, TYPE_INT, "cast", "s", {}), -1, "CastExpr("},
      {"COMPOUND_PRED", And(Bool(true), Bool(true)), -1, "CompoundPredicate("},
      {"DATE_LITERAL", date, -1, " type=BIGINT"},
      {"FLOAT_LITERAL", Double(1.5), -1, "FloatLiteral("},
      {"INT_LITERAL", Int(1), -1, "IntLiteral("},
      {"IN_PRED", In(false, {}), -1, "InPredicate("},
      {"IS_NULL_PRED", IsNull(false, Bool(true)), -1, "IsNullPredicate("},
      {"LIKE_PRED", Like("like", Str("a"), Str("b")), -1, "LikePredicate("},
      {"NULL_LITERAL", Null(TYPE_INT), -1, " type=INT"},
      {"SLOT_REF", Slot(1, TYPE_INT), -1, "SlotRef("},
      {"STRING_LITERAL", Str("x"), -1, "StringLiteral("},
      {"TUPLE_IS_NULL_PRED", tuple_is_null, -1, "TupleIsNullPredicate("},
      {"FUNCTION_CALL HIVE", hive, -1, "HiveUdfCall("},
      {"FUNCTION_CALL NATIVE", native, -1, "NativeUdfExpr("},
      {"FUNCTION_CALL IR", ir, -1, "NativeUdfExpr("},
      {"FUNCTION_CALL BUILTIN", fn_call, -1, "NativeUdfExpr("},
      {"COMPUTE_FUNCTION_CALL", Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_INT, "f", "s", {}),
       -1, "FunctionCall("},
      {"DECIMAL_LITERAL", decimal, -1, "DecimalLiteral("},
      {"no bool_literal", without(Bool(true), [](TExprNode* n) { n->__isset.bool_literal = false; }),
       -1, "Boolean literal not set in thrift node"},
      {"no case_expr", without(case_expr, [](TExprNode* n) { n->__isset.case_expr = false; }), -1,
       "Case expression not set in thrift node"},
      {"no date_literal", without(date, [](TExprNode* n) { n->__isset.date_literal = false; }), -1,
       "Date literal not set in thrift node"},
      {"no float_literal",
       without(Double(1), [](TExprNode* n) { n->__isset.float_literal = false; }), -1,
       "Float literal not set in thrift node"},
      {"no int_literal", without(Int(1), [](TExprNode* n) { n->__isset.int_literal = false; }),
       -1, "Int literal not set in thrift node"},
      {"no in_predicate",
       without(In(false, {}), [](TExprNode* n) { n->__isset.in_predicate = false; }), -1,
       "In predicate not set in thrift node"},
      {"no is_null_pred",
       without(IsNull(false, Bool(true)), [](TExprNode* n) { n->__isset.is_null_pred = false; }),
       -1, "Is null predicate not set in thrift node"},
      {"no slot_ref", without(Slot(1, TYPE_INT), [](TExprNode* n) { n->__isset.slot_ref = false; }),
       -1, "Slot reference not set in thrift node"},
      {"no string_literal",
       without(Str("x"), [](TExprNode* n) { n->__isset.string_literal = false; }), -1,
       "String literal not set in thrift node"},
      {"no fn", without(fn_call, [](TExprNode* n) { n->__isset.fn = false; }), -1,
       "Function not set in thrift node"},
      {"no decimal_literal",
       without(decimal, [](TExprNode* n) { n->__isset.decimal_literal = false; }), -1,
       "Decimal literal not set in thrift node"},
      {"LITERAL_PRED", unknown, 12, "Unknown expr node type: 12"},
      {"AGGREGATE_EXPR", unknown, 18, "Unknown expr node type: 18"},
      {"a number no kind has", unknown, 99, "Unknown expr node type: 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TExprNode node = c.node.node;
    // The cast puts numbers into the enum field that the plan helpers would not produce. The node
    // is otherwise a well-formed BOOLEAN literal, so its type number alone decides the outcome.
    if (c.type_number >= 0) node.node_type = static_cast<TExprNodeType::type>(c.type_number);
    ObjectPool pool;
    Expr* expr = nullptr;
    Status status = Expr::CreateExpr(&pool, node, &expr);
    // The table does not say which outcome it expects, and it need not. A node created where an
    // error was expected fails the prefix check, since its debug text does not start with that
    // message, and an error where a node was expected fails the comparison below. Debug text is
    // matched by prefix only, because the rest varies with type and children.
    if (status.ok()) {
      EXPECT_EQ(0u, expr->DebugString().find(c.result)) << expr->DebugString();
    } else {
      EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      EXPECT_EQ(c.result, status.GetErrorMsg());
    }
  }
}

// Plans the system cannot evaluate fail to build or prepare with an
// INTERNAL_ERROR, never by stopping the process.
TEST_F(ExprTest, MalformedPlans) {
  // Changes a copy, so one valid base plan can serve many cases. Each case breaks a single
  // property of it, which ties the expected error to that change.
  auto with = [](N n, std::function<void(N*)> change) {
    change(&n);
    return n;
  };
  // The value is left unset for the cases to fill. Nine decimal digits fit a 4-byte integer, since
  // 999999999 is below 2147483647, so five bytes are already one too many for DECIMAL(9, 2), and
  // zero bytes carry no value at all.
  N decimal = Int(0);
  decimal.node.node_type = TExprNodeType::DECIMAL_LITERAL;
  decimal.node.type.type = TPrimitiveType::DECIMAL;
  decimal.node.type.__set_precision(9);
  decimal.node.type.__set_scale(2);
  decimal.node.__set_decimal_literal(TDecimalLiteral());
  // NodeFactory shows that CreateExpr accepts such a node. The refusal expected here comes after
  // the node has been created, so a plan with a date literal gets past the factory and still fails
  // before any row is evaluated.
  N date = Int(5, TYPE_BIGINT);
  date.node.node_type = TExprNodeType::DATE_LITERAL;
  date.node.__set_date_literal(TDateLiteral());
  N tuple_is_null = Call(TExprNodeType::TUPLE_IS_NULL_PRED, TYPE_BOOLEAN, "x", "s", {});
  tuple_is_null.node.__set_tuple_is_null_pred(TTupleIsNullPredicate());
  // Tuple 1 is in the fixture's row and tuple 7 is not. With the good id first, the case shows
  // that every id in the list is checked, not just the first one.
  tuple_is_null.node.tuple_is_null_pred.tuple_ids = {1, 7};
  N round = Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_INT, "round",
                 SymbolOf(TestOps::ReturnInt), {Int(1), Null(TYPE_INT)});
  // Call takes a bare PrimitiveType and has no room for precision and scale, so the node is made
  // as INT and its result type is replaced afterwards. The DECIMAL result is what makes the second
  // argument matter at preparation: it has to be a constant, non-NULL scale.
  round.node.type.type = TPrimitiveType::DECIMAL;
  round.node.type.__set_precision(9);
  round.node.type.__set_scale(2);
  N non_constant_round = round;
  non_constant_round.children[1] = Slot(fixture_.SlotId(0, 1), TYPE_INT);
  // This plan, the comparison and the cast below are valid and evaluate in OperatorsBoundBySymbol.
  // They are bound to registered operators so that symbol lookup succeeds and the checks on
  // operand count and types are what refuse the altered copies.
  N add = Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", TestOps::AddInt, {Int(1), Int(2)});
  N lt = Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "lt", TestOps::LtInt, {Int(1), Int(2)});
  N cast = Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, Int(1));
  // The children are read by position: the operand, then a WHEN and its THEN. Three children make
  // one full pair. Removing the last leaves two, an operand and a WHEN with no THEN, which is the
  // "2 children" case in the table.
  N case_int = Call(TExprNodeType::CASE_EXPR, TYPE_INT, "case", TestOps::CaseInt,
                    {Int(1), Int(1), Int(2)});
  case_int.node.__set_case_expr(TCaseExpr());
  case_int.node.case_expr.has_case_expr = true;
  struct {
    const char* name;
    N root;
    std::string error;
  } cases[] = {
      {"compound predicate with 3 children",
       with(And(Bool(true), Bool(true)), [](N* n) { n->children.push_back(Bool(true)); }),
       "Compound predicate with more than 2 children"},
      {"AND with one child", with(And(Bool(true), Bool(true)), [](N* n) { n->children.pop_back(); }),
       "cannot take (BOOL) returning BOOL"},
      {"NOT with two children", with(Not(Bool(true)), [](N* n) { n->children.push_back(Bool(true)); }),
       "cannot take (BOOL,BOOL) returning BOOL"},
      {"AND over INT", And(Int(1), Bool(true)), "Compound predicate over INT"},
      {"IN with one child", In(false, {Int(1)}), "IN predicate with fewer than 2 children"},
      {"IN over mixed types", In(false, {Int(1), Str("1")}),
       "IN predicate over INT with a value of type STRING"},
      {"IS NULL without a child", with(IsNull(false, Int(1)), [](N* n) { n->children.clear(); }),
       "IS NULL predicate without exactly one child"},
      {"LIKE escape of two bytes",
       with(Like("like", Str("a"), Str("a")),
            [](N* n) { n->node.like_pred.escape_char = "ab"; }),
       "LIKE predicate without a one-byte escape character"},
      {"LIKE escape empty",
       with(Like("like", Str("a"), Str("a")), [](N* n) { n->node.like_pred.escape_char = ""; }),
       "LIKE predicate without a one-byte escape character"},
      {"LIKE with one child", with(Like("like", Str("a"), Str("a")), [](N* n) { n->children.pop_back(); }),
       "LIKE predicate without exactly 2 children"},
      {"LIKE over INT", Like("like", Int(1), Str("a")), "LIKE predicate over INT"},
      {"LIKE of an unknown operator", Like("ilike", Str("a"), Str("a")),
       "Invalid LIKE operator: ilike"},
      {"DECIMAL literal longer than its type",
       with(decimal, [](N* n) { n->node.decimal_literal.value = "12345"; }),
       "Decimal literal of 5 bytes for DECIMAL(9, 2)"},
      {"DECIMAL literal empty", with(decimal, [](N* n) { n->node.decimal_literal.value = ""; }),
       "Decimal literal of 0 bytes for DECIMAL(9, 2)"},
      {"DECIMAL literal of type INT",
       with(decimal, [](N* n) { n->node.type = ThriftType(TYPE_INT); }),
       "Decimal literal of a type other than DECIMAL"},
      {"cast with one argument type",
       with(cast, [](N* n) { n->node.fn.arg_types.pop_back(); }),
       "Cast with 1 argument types instead of a source and a target"},
      {"cast of a child of another type", Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, Str("1")),
       "Cast from STRING to DOUBLE declared as INT to DOUBLE"},
      {"cast with two children", with(cast, [](N* n) { n->children.push_back(Int(2)); }),
       "Cast with 2 children"},
      {"DATE_LITERAL", date, "Date literals cannot be evaluated"},
      {"literal with children", with(Int(1), [](N* n) { n->children.push_back(Int(2)); }),
       "Literal with 1 children"},
      {"int literal of type STRING", with(Int(1), [](N* n) { n->node.type = ThriftType(TYPE_STRING); }),
       "Int literal of type STRING"},
      {"tuple id outside the row", tuple_is_null,
       "Tuple-is-null predicate over tuple 7, which the row does not hold"},
      {"NULL scale of DECIMAL round", round, "Scale of decimal round is NULL"},
      {"non-constant scale of DECIMAL round", non_constant_round,
       "Scale of decimal round is not constant"},
      {"built-in of a NATIVE function in a built-in call",
       with(add, [](N* n) {
         // Both fields have to change together. As a FUNCTION_CALL, a NATIVE function would become
         // a NativeUdfExpr and load from a library; as a COMPUTE_FUNCTION_CALL it takes the
         // built-in route, where a non-built-in binary type is a contradiction. The 2 in the
         // expected text is the number of the NATIVE enum value.
         n->node.node_type = TExprNodeType::COMPUTE_FUNCTION_CALL;
         n->node.fn.binary_type = TFunctionBinaryType::NATIVE;
       }),
       "Function add is bound as a built-in but its binary type is 2"},
      {"INVALID_TYPE node", with(Int(1), [](N* n) { n->node.type.type = static_cast<TPrimitiveType::type>(0); }),
       "Expression node of an invalid type"},
      {"node of an unknown type number",
       with(Int(1), [](N* n) { n->node.type.type = static_cast<TPrimitiveType::type>(77); }),
       "Expression node of an invalid type"},
      {"predicate of type INT", with(lt, [](N* n) { n->node.type = ThriftType(TYPE_INT); }),
       "Predicate node 1 of type INT"},
      {"arithmetic with three operands", with(add, [](N* n) { n->children.push_back(Int(3)); }),
       "Arithmetic expression with 3 children"},
      {"arithmetic over INT and DOUBLE", with(add, [](N* n) { n->children[1] = Double(1); }),
       "Arithmetic expression over INT and DOUBLE"},
      {"comparison with one operand", with(lt, [](N* n) { n->children.pop_back(); }),
       "Comparison with 1 children"},
      {"comparison over STRING and INT", with(lt, [](N* n) { n->children[0] = Str("a"); }),
       "Comparison over STRING and INT"},
      {"CASE without THEN", with(case_int, [](N* n) { n->children.pop_back(); }),
       "CASE with 2 children does not have WHEN/THEN pairs"},
      {"CASE WHEN of another type than the operand",
       with(case_int, [](N* n) { n->children[1] = Str("1"); }),
       "CASE branch of types STRING and INT in a CASE of type INT"},
      {"CASE THEN of another type", with(case_int, [](N* n) { n->children[2] = Str("1"); }),
       "CASE branch of types INT and STRING in a CASE of type INT"},
      {"slot reference of another type than its slot", Slot(fixture_.SlotId(0, 1), TYPE_STRING),
       "reference of type STRING to slot 1 of type INT"},
      {"slot reference to an unknown slot", Slot(7000, TYPE_INT),
       "couldn't resolve slot descriptor 7000"},
      {"a table built-in bound without its operands",
       Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_BOOLEAN, "and",
            CompoundPredicate::AndComputeFn, {}),
       "Builtin 'and' with symbol '_ZN5orvex17CompoundPredicate12AndComputeFnEPNS_4ExprEPNS_8"
       "TupleRowE' cannot take () returning BOOL"},
      {"a table built-in bound to other operand types",
       Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_BOOLEAN, "or",
            CompoundPredicate::OrComputeFn, {Str("a"), Bool(true)}),
       "cannot take (STRING,BOOL) returning BOOL"},
      {"a table built-in bound for another result type",
       Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_STRING, "not",
            CompoundPredicate::NotComputeFn, {Bool(true)}),
       "cannot take (BOOL) returning STRING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TryMake builds, prepares and opens, so a case fixes the message but not the step that raises
    // it. A check can move between building and preparing without touching the table. The text is
    // searched as a substring because some messages start with the function name and its full
    // symbol.
    Status status = TryMake(c.root);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
  }
  // A CHAR key cannot be laid out among results.
  ObjectPool pool;
  std::vector<Expr*> exprs = {Expr::CreateLiteral(&pool, ColumnType::CreateCharType(3), "abc")};
  std::vector<int> offsets;
  int var_begin, size;
  Status status = Expr::ComputeResultsLayout(exprs, &offsets, &var_begin, &size);
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  // The overload that returns the size has no status to give, so it signals the same failure with
  // -1. That cannot be confused with a real size, as an empty list has size 0. A caller has to
  // test for it before using the number to allocate.
  EXPECT_EQ(-1, Expr::ComputeResultsLayout(exprs, &offsets, &var_begin));
}

// Being present in the process is not enough for a symbol to bind. strlen and system come from the
// C library and could be found by an ordinary dynamic lookup, and the InitBuiltinsDummy symbol is
// named as an exported function of the program. All three must be refused, because a bound
// function is called with an Expr and a TupleRow pointer, and only registered functions are known
// to take them.
TEST_F(ExprTest, BindingBuiltins) {
  const char* kNotFound = "Verify that all your orvexds are the same version.";
  struct {
    const char* name;
    std::string symbol;
    std::string error;  // empty: binds
  } cases[] = {
      {"registered operator", SymbolOf(TestOps::AddInt), ""},
      {"empty symbol", "", "Function add is not implemented."},
      {"symbol nobody defines", "_ZN5orvex9NoSuchFnEPNS_4ExprEPNS_8TupleRowE", kNotFound},
      {"a C library function", "strlen", "Builtin 'add' with symbol 'strlen' does not exist. "},
      {"a C library function that would run a command", "system", "not a built-in function"},
      {"an exported function nobody registered", "_ZN5orvex4Expr17InitBuiltinsDummyEv",
       kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Operands, result type and node type are those of a valid INT addition in every case, so the
    // symbol alone decides whether the node binds.
    N add = Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", c.symbol, {Int(1), Int(2)});
    Status status = TryMake(add);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    }
  }
  // The nodes that bind their function themselves look up no built-in: a
  // user function without a library is refused, not found in the program.
  N native = Call(TExprNodeType::FUNCTION_CALL, TYPE_INT, "f", "strlen", {});
  native.node.fn.binary_type = TFunctionBinaryType::NATIVE;
  Status status = TryMake(native);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("Function f has no library location", status.GetErrorMsg());
  // Every family table line is registered with the cache.
  for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
    void* fn = nullptr;
    EXPECT_TRUE(LibCache::instance()->GetSoFunctionPtr("", entry.symbol, &fn, nullptr).ok())
        << entry.symbol;
  }
}

// --- Helpers ---------------------------------------------------------------------

TEST_F(ExprTest, ComputeResultsLayout) {
  ObjectPool pool;
  auto lit = [&](PrimitiveType t) -> Expr* { return pool.Add(new NullLiteral(t)); };
  // An INT like the last entry of its case, and FLOAT takes 4 bytes too. Between equal sizes no
  // padding is needed, so the three values sit at 0, 4 and 8 for a total of 12.
  Expr* dec4 = pool.Add(new NullLiteral(TYPE_INT));
  // Values are placed by ascending size with variable-length ones last, and offsets are reported
  // in input order. On each step up in size the gap equals the difference, with 16-byte values
  // treated as 8. For the five types: BOOLEAN at 0, SMALLINT at 1 + 1 = 2, INT at 4 + 2 = 6,
  // BIGINT at 10 + 4 = 14, STRING at 22 with no gap, total 38. var_begin is the first
  // variable-length offset, or -1 without one.
  struct {
    const char* name;
    std::vector<Expr*> exprs;
    std::vector<int> offsets;
    int var_begin;
    int size;
  } cases[] = {
      {"empty", {}, {}, -1, 0},
      {"one STRING", {lit(TYPE_STRING)}, {0}, 0, 16},
      {"five types", {lit(TYPE_INT), lit(TYPE_BOOLEAN), lit(TYPE_STRING), lit(TYPE_BIGINT),
                      lit(TYPE_SMALLINT)},
       {6, 0, 22, 14, 2}, 22, 38},
      {"padding is the size difference", {lit(TYPE_TINYINT), lit(TYPE_INT)}, {0, 4}, -1, 8},
      {"timestamps after alignment 8", {lit(TYPE_DOUBLE), lit(TYPE_TIMESTAMP), lit(TYPE_STRING)},
       {0, 8, 24}, 24, 40},
      {"equal sizes pack", {dec4, lit(TYPE_FLOAT), lit(TYPE_INT)}, {0, 4, 8}, -1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with 99 in them to prove that they are overwritten. For the empty list the
    // offsets must come back empty and var_begin must become -1, not keep what the caller had
    // there.
    std::vector<int> offsets = {99};
    int var_begin = 99;
    EXPECT_EQ(c.size, Expr::ComputeResultsLayout(c.exprs, &offsets, &var_begin));
    EXPECT_EQ(c.offsets, offsets);
    EXPECT_EQ(c.var_begin, var_begin);
  }
}

TEST_F(ExprTest, ParseString) {
  bool b;
  int8_t i8;
  int32_t i32;
  double d;
  // Booleans are parsed as numbers, so the word is refused while "1" and "0" are accepted.
  EXPECT_FALSE(ParseString("true", &b));
  EXPECT_TRUE(ParseString("1", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ParseString("0", &b));
  EXPECT_FALSE(b);
  // Leading blanks are skipped and parsing stops at the first character that does not fit, so
  // trailing text is not an error. A successful return therefore says that a number was found at
  // the start, not that the whole string was a number.
  EXPECT_TRUE(ParseString(" 12abc", &i32));
  EXPECT_EQ(12, i32);
  // An 8-bit integer is a character type to C++ streams and casts, which would give '1', or 49,
  // for this text. The result has to be the number 12.
  EXPECT_TRUE(ParseString("12", &i8));
  EXPECT_EQ(12, i8);
  // Out of range is a failure and does not wrap: 300 exceeds 127, the largest int8_t. The same
  // holds below for 3000000000, which exceeds 2147483647. This differs from integer literals in a
  // plan, which keep their low bits.
  EXPECT_FALSE(ParseString("300", &i8));
  EXPECT_FALSE(ParseString("x", &i32));
  EXPECT_FALSE(ParseString("3000000000", &i32));
  EXPECT_TRUE(ParseString("-1.5e3", &d));
  EXPECT_EQ(-1500, d);
  ObjectPool pool;
  Expr* lit = Expr::CreateLiteral(&pool, ColumnType(TYPE_BOOLEAN), "0");
  ASSERT_NE(nullptr, lit);
  EXPECT_EQ("BoolLiteral(value=0)", lit->DebugString());
  // Text that does not parse and a type without literal support both give a null pointer and no
  // status. Callers of this overload must check the result before they use it.
  EXPECT_EQ(nullptr, Expr::CreateLiteral(&pool, ColumnType(TYPE_INT), "abc"));
  EXPECT_EQ(nullptr, Expr::CreateLiteral(&pool, ColumnType(TYPE_DATE), "1"));
}

TEST_F(ExprTest, SetToMinAndMax) {
  struct {
    PrimitiveType type;
    std::string min, max;
  } cases[] = {
      {TYPE_BOOLEAN, "false", "true"},
      {TYPE_TINYINT, "-128", "127"},
      {TYPE_SMALLINT, "-32768", "32767"},
      {TYPE_INT, "-2147483648", "2147483647"},
      {TYPE_BIGINT, "-9223372036854775808", "9223372036854775807"},
      {TYPE_FLOAT, "-3.402823466385289e+38", "3.402823466385289e+38"},
      {TYPE_DOUBLE, "-1.797693134862316e+308", "1.797693134862316e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TypeToString(c.type));
    ExprValue v;
    std::string text;
    // The same string receives the minimum and then the maximum, which works because PrintValue
    // replaces the text and does not append. The FLOAT and DOUBLE minimum is the most negative
    // finite value, not the smallest positive one that the C++ numeric_limits min() gives.
    RawValue::PrintValue(v.SetToMin(ColumnType(c.type)), ColumnType(c.type), -1, &text);
    EXPECT_EQ(c.min, text);
    RawValue::PrintValue(v.SetToMax(ColumnType(c.type)), ColumnType(c.type), -1, &text);
    EXPECT_EQ(c.max, text);
  }
  ExprValue v;
  // The printed form is rounded to 16 significant digits, so the table cannot tell DBL_MAX from a
  // close neighbour. This comparison checks the exact value.
  EXPECT_EQ(-DBL_MAX, *reinterpret_cast<double*>(v.SetToMin(ColumnType(TYPE_DOUBLE))));
  // The null type has no values and so no extremes, and a null pointer says so. Code that seeds a
  // running minimum or maximum has to handle that result.
  EXPECT_EQ(nullptr, v.SetToMax(ColumnType(TYPE_NULL)));
  EXPECT_EQ(nullptr, v.SetToMin(ColumnType(TYPE_NULL)));
}

TEST_F(ExprTest, WireForm) {
  ObjectPool pool;
  float f = 1.5f;
  // The bytes are a big-endian two's complement number: FF 85 is 65413, and 65413 - 65536 = -123.
  // With scale 2 that reads -1.23. The length is passed explicitly, as decimal bytes are raw data
  // that may contain a zero.
  N decimal = Decimal(9, 2, std::string("\xff\x85", 2));
  Expr* dec = Make(decimal);
  ASSERT_NE(nullptr, dec);
  struct {
    const char* name;
    Expr* expr;
    bool as_ascii;
    std::string expected;  // the fields set, as "field=value"
  } cases[] = {
      {"BOOLEAN", Make(Bool(true)), false, "bool_val=1"},
      {"TINYINT", Make(Int(-3, TYPE_TINYINT)), false, "byte_val=-3"},
      {"SMALLINT", Make(Int(300, TYPE_SMALLINT)), false, "short_val=300"},
      {"INT", Make(Int(7)), false, "int_val=7"},
      {"BIGINT", Make(Int(1LL << 40, TYPE_BIGINT)), false, "long_val=1099511627776"},
      {"FLOAT widened", Expr::CreateLiteral(&pool, ColumnType(TYPE_FLOAT), &f), false,
       "double_val=1.5"},
      {"DOUBLE", Make(Double(0.25)), false, "double_val=0.25"},
      {"STRING", Make(Str("hi")), false, "string_val=hi"},
      {"DECIMAL as text", dec, false, "string_val=-1.23"},
      {"TIMESTAMP as text", Expr::CreateLiteral(&pool, ColumnType(TYPE_TIMESTAMP), "1.5"), false,
       "string_val=1970-01-01 00:00:01.500000000"},
      {"NULL sets nothing", Make(Null(TYPE_INT)), false, ""},
      {"NULL as text", Make(Null(TYPE_INT)), true, "string_val=NULL"},
      {"INT as text", Make(Int(7)), true, "string_val=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(nullptr, c.expr);
    // A fresh value for each case, so its __isset flags start out clear and only GetValue can set
    // them. Reusing one object would carry the field of an earlier case into the next.
    TColumnValue v;
    c.expr->GetValue(nullptr, c.as_ascii, &v);
    // Each field that is set is written out with no separator. A conversion that set two fields
    // would produce a run-together text and fail, so the comparison also proves that no other
    // field was filled. For NULL without as_ascii the text stays empty, and that is how the
    // receiver recognises NULL.
    std::stringstream fields;
    if (v.__isset.bool_val) fields << "bool_val=" << v.bool_val;
    // Without the cast the stream would print the 8-bit field as a character and not as the number
    // -3.
    if (v.__isset.byte_val) fields << "byte_val=" << static_cast<int>(v.byte_val);
    if (v.__isset.short_val) fields << "short_val=" << v.short_val;
    if (v.__isset.int_val) fields << "int_val=" << v.int_val;
    if (v.__isset.long_val) fields << "long_val=" << v.long_val;
    if (v.__isset.double_val) fields << "double_val=" << v.double_val;
    if (v.__isset.string_val) fields << "string_val=" << v.string_val;
    if (v.__isset.binary_val) fields << "binary_val=" << v.binary_val;
    EXPECT_EQ(c.expected, fields.str());
  }
}

TEST_F(ExprTest, OverflowIsLoggedOncePerNode) {
  N sum = Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", TestOps::CheckedAddInt,
               {Slot(fixture_.SlotId(0, 1), TYPE_INT), Int(1)});
  // Both trees come from the same plan but consist of separate nodes. The memory of having warned
  // belongs to the node: a warns on its first row and stays quiet on the second, and b still adds
  // a line of its own. The result is NULL each time, whether or not a warning was logged.
  Expr* a = Make(sum);
  Expr* b = Make(sum);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ExprFixture::Values max;
  max.has_i = true;
  // The operator adds 1 to this slot, and 2147483647 + 1 does not fit an INT, so every evaluation
  // on this row overflows.
  max.i = std::numeric_limits<int32_t>::max();
  TupleRow* row = fixture_.MakeRow(max);
  EXPECT_EQ(nullptr, a->GetValue(row));
  EXPECT_EQ(nullptr, a->GetValue(row));
  EXPECT_EQ("Expression overflowed, returning NULL", fixture_.state()->ErrorLog());
  EXPECT_EQ(nullptr, b->GetValue(row));
  EXPECT_EQ("Expression overflowed, returning NULL\nExpression overflowed, returning NULL",
            fixture_.state()->ErrorLog());
}

// --- Literals ------------------------------------------------------------------------

TEST_F(ExprTest, Literals) {
  auto decimal = Decimal;
  // Integer literals are cut to the width of their type: 300 is 0x12C and its low byte 0x2C is 44,
  // and 2^32 + 5 leaves 5. The FLOAT value prints as 0.1000000014901161 because it is widened to a
  // double after rounding to 4 bytes. Decimal bytes are sign-extended, so the single byte 80 is
  // -128, while 01 00 is 256 and needs its explicit length to keep the zero.
  struct {
    const char* name;
    N node;
    std::string value;
    std::string debug;
  } cases[] = {
      {"TINYINT keeps the low 8 bits", Int(300, TYPE_TINYINT), "44",
       "IntLiteral(value=44 type=TINYINT)"},
      {"SMALLINT -1", Int(-1, TYPE_SMALLINT), "-1", "IntLiteral(value=-1 type=SMALLINT)"},
      {"INT keeps the low 32 bits", Int((1LL << 32) + 5), "5", "IntLiteral(value=5 type=INT)"},
      {"BIGINT", Int(-(1LL << 62), TYPE_BIGINT), "-4611686018427387904",
       "IntLiteral(value=-4611686018427387904 type=BIGINT)"},
      {"FLOAT rounds to a 4-byte float", Double(0.1, TYPE_FLOAT), "0.1000000014901161",
       "FloatLiteral(value=0.1)"},
      {"DOUBLE", Double(2.5), "2.5", "FloatLiteral(value=2.5)"},
      {"BOOLEAN", Bool(true), "true", "BoolLiteral(value=1)"},
      {"STRING", Str("abc"), "abc", "StringLiteral(value=abc)"},
      {"empty STRING", Str(""), "", "StringLiteral(value=)"},
      {"DECIMAL(9, 2) FF 85", decimal(9, 2, std::string("\xff\x85", 2)), "-1.23",
       "DecimalLiteral(type=DECIMAL(9, 2) value=-1.23)"},
      {"DECIMAL(18, 0) 01 00", decimal(18, 0, std::string("\x01\x00", 2)), "256",
       "DecimalLiteral(type=DECIMAL(18, 0) value=256)"},
      {"DECIMAL(20, 0) 80", decimal(20, 0, "\x80"), "-128",
       "DecimalLiteral(type=DECIMAL(20, 0) value=-128)"},
      {"NULL of INT", Null(TYPE_INT), "NULL", " type=INT codegen=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expr* expr = Make(c.node);
    ASSERT_NE(nullptr, expr);
    std::string text;
    expr->PrintValue(expr->GetValue(nullptr), &text);
    EXPECT_EQ(c.value, text);
    EXPECT_EQ(c.debug, expr->DebugString());
    EXPECT_TRUE(expr->IsConstant());
    // Evaluating returns the same address every time.
    EXPECT_EQ(expr->GetValue(nullptr), expr->GetValue(nullptr));
  }
  // The DECIMAL(20, 0) value sits in the 16-byte member.
  Expr* wide = Make(decimal(20, 0, "\x80"));
  ASSERT_NE(nullptr, wide);
  // Twenty digits do not fit in 8 bytes, so the value takes 16. Reading it back as a number checks
  // that the one sign byte was extended through all of them; filling only the low byte would give
  // 128.
  EXPECT_EQ(-128, reinterpret_cast<Decimal16Value*>(wide->GetValue(nullptr))->value());

  ObjectPool pool;
  Expr* chars = Expr::CreateLiteral(&pool, ColumnType::CreateCharType(2), "ab");
  ASSERT_NE(nullptr, chars);
  EXPECT_EQ("CHAR(2)", chars->type().DebugString());
  // The length is taken from the type, CHAR(2), because the value is plain bytes with no length
  // stored next to them.
  EXPECT_EQ("ab", std::string(reinterpret_cast<char*>(chars->GetValue(nullptr)), 2));
  EXPECT_EQ("CharLiteral(value=ab)", chars->DebugString());
  uint8_t buffer[3] = {'x', 'y', 'z'};
  // For CHAR, a literal made from a pointer keeps that pointer and does not copy, so the buffer
  // must outlive the expression. The debug text is empty because the literal holds no text of its
  // own. The STRING literal at the end of this test behaves the other way and copies its bytes.
  Expr* pointed = Expr::CreateLiteral(&pool, ColumnType::CreateCharType(3), buffer);
  EXPECT_EQ(buffer, pointed->GetValue(nullptr));
  EXPECT_EQ("CharLiteral(value=)", pointed->DebugString());
  Expr* ts = Expr::CreateLiteral(&pool, ColumnType(TYPE_TIMESTAMP), "1.5");
  ASSERT_NE(nullptr, ts);
  EXPECT_EQ("TimestampLiteral(value=1970-01-01 00:00:01.500000000)", ts->DebugString());
  StringValue sv(const_cast<char*>("copy me"), 7);
  Expr* copied = Expr::CreateLiteral(&pool, ColumnType(TYPE_STRING), &sv);
  EXPECT_NE(sv.ptr, reinterpret_cast<StringValue*>(copied->GetValue(nullptr))->ptr);
}

// --- Slot references and the tuple-is-null predicate ---------------------------------

TEST_F(ExprTest, SlotReferences) {
  ExprFixture::Values first, second;
  first.has_i = true;
  first.i = 17;
  first.has_s = true;
  first.s = "x";
  second.has_l = true;
  second.l = 5;
  TupleRow* both = fixture_.MakeRow(first, &second);
  // Without a second argument, tuple 1 is absent from the row. A BIGINT read from it must come
  // back as NULL through the missing tuple, not through a null bit, as there is no tuple to hold
  // one.
  TupleRow* without_second = fixture_.MakeRow(first);
  struct {
    const char* name;
    N slot;
    TupleRow* row;
    std::string value;
  } cases[] = {
      {"INT of tuple 0", Slot(fixture_.SlotId(0, 1), TYPE_INT), both, "17"},
      {"null bit set", Slot(fixture_.SlotId(0, 0), TYPE_BOOLEAN), both, "NULL"},
      {"STRING", Slot(fixture_.SlotId(0, 4), TYPE_STRING), both, "x"},
      {"BIGINT of tuple 1", Slot(fixture_.SlotId(1, 2), TYPE_BIGINT), both, "5"},
      {"absent nullable tuple", Slot(fixture_.SlotId(1, 2), TYPE_BIGINT), without_second, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, Eval(c.slot, c.row));
  }
  Expr* slot = Make(Slot(fixture_.SlotId(1, 2), TYPE_BIGINT));
  ASSERT_NE(nullptr, slot);
  EXPECT_FALSE(slot->IsConstant());
  std::vector<int> ids;
  EXPECT_EQ(1, slot->GetSlotIds(&ids));
  // Slot ids run on across the tuples: tuple 1 times 5 plus slot 2 gives 7. In the debug text
  // checked next, mask=4 is bit 2 of null byte 0, the bit of the third slot in its tuple. The slot
  // offset is left out of the comparison, as it depends on how the tuple is laid out.
  EXPECT_EQ(std::vector<int>{7}, ids);
  EXPECT_EQ(0u, slot->DebugString().find("SlotRef(slot_id=7 tuple_idx=1 slot_offset="));
  EXPECT_NE(std::string::npos,
            slot->DebugString().find(" tuple_is_nullable=1 null_indicator=(offset=0 mask=4)"));

  // A reference from a type and an offset reads tuple 0 and is never NULL,
  // whatever the null bits say.
  const SlotDescriptor* bool_slot = fixture_.desc_tbl()->GetSlotDescriptor(0);
  SlotRef direct(ColumnType(TYPE_BOOLEAN), bool_slot->tuple_offset());
  // Preparing needs neither a state nor a filled row descriptor, because type and offset were
  // given directly and nothing has to be resolved. The row used below has a NULL BOOLEAN, and the
  // value pointer must still be non-null.
  ASSERT_TRUE(direct.Prepare(nullptr, RowDescriptor()).ok());
  EXPECT_NE(nullptr, direct.GetValue(both));

  // A slot whose tuple the row does not hold, and one not materialized.
  RowDescriptor only_first(*fixture_.desc_tbl(), {0}, {false});
  SlotRef of_second(fixture_.desc_tbl()->GetSlotDescriptor(fixture_.SlotId(1, 1)));
  Status status = of_second.Prepare(fixture_.state(), only_first);
  EXPECT_EQ("invalid tuple_idx", status.GetErrorMsg());

  DescriptorTblBuilder builder;
  builder.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_INT)});
  // The flag is changed in the builder's thrift form before Build, so the finished table already
  // carries it. The slot is still listed and can be found by id, which separates this error from
  // the one for an unknown slot.
  builder.thrift().slotDescriptors[1].isMaterialized = false;
  ObjectPool pool;
  DescriptorTbl* tbl = builder.Build(&pool);
  RuntimeState state(TQueryCtx{});
  // A reference made from a plan knows only its slot id and resolves it through the state's
  // descriptor table, so the table has to be set before Prepare. Creating the tree succeeds
  // without it.
  state.set_desc_tbl(tbl);
  Expr* unmaterialized;
  ASSERT_TRUE(Expr::CreateExprTree(&pool, Flatten(Slot(1, TYPE_INT)), &unmaterialized).ok());
  status = unmaterialized->Prepare(&state, RowDescriptor(*tbl, {0}, {false}));
  EXPECT_EQ("reference to non-materialized slot 1", status.GetErrorMsg());
}

TEST_F(ExprTest, TupleIsNullPredicate) {
  auto over = [](std::vector<int32_t> ids) {
    N n = Call(TExprNodeType::TUPLE_IS_NULL_PRED, TYPE_BOOLEAN, "x", "s", {});
    // Call fills in a function, which this predicate does not need. Clearing the flag shows that
    // the node builds and evaluates from its tuple ids alone.
    n.node.__isset.fn = false;
    n.node.__set_tuple_is_null_pred(TTupleIsNullPredicate());
    n.node.tuple_is_null_pred.tuple_ids = ids;
    return n;
  };
  // Every slot of these values is NULL, yet the tuples themselves are present in the row called
  // both. The predicate asks about the tuple, not its slots, so it has to answer FALSE there.
  ExprFixture::Values v;
  TupleRow* both = fixture_.MakeRow(v, &v);
  TupleRow* first_only = fixture_.MakeRow(v);
  Expr* p = Make(over({0, 1}));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(F, EvalTri(p, both));
  // Tuple 0 is present in this row too, and the answer is still TRUE: a tuple that is not nullable
  // is left out of the check, so only tuple 1 counts. When every listed tuple is left out, as in
  // the {0} case below, nothing remains to contradict the predicate and it is TRUE.
  EXPECT_EQ(T, EvalTri(p, first_only));
  EXPECT_FALSE(p->IsConstant());
  EXPECT_EQ("TupleIsNullPredicate(tupleids=[0 1])", p->DebugString());
  // Only tuple 0, which is never null: always true.
  Expr* never = Make(over({0}));
  ASSERT_NE(nullptr, never);
  EXPECT_EQ(T, EvalTri(never, both));
}

// --- Three-valued logic -----------------------------------------------------------------

TEST_F(ExprTest, ThreeValuedLogic) {
  // The first child of an IN node is the value being tested and the rest are the list. Callers
  // give the two separately, which keeps that order in one place.
  auto in_list = [](bool not_in, Tri x, std::vector<Tri> list) {
    std::vector<N> children = {TriLit(x)};
    for (Tri v : list) children.push_back(TriLit(v));
    return In(not_in, children);
  };
  // A deciding operand wins over NULL from either side: FALSE for AND, TRUE for OR. For IN, a
  // match wins over NULLs in the list, and without a match one NULL makes the answer NULL, so T IN
  // (F, N) is NULL. NOT IN flips TRUE and FALSE and leaves NULL, so T NOT IN (F, N) is NULL as
  // well, not TRUE. IS NULL and IS NOT NULL themselves do not yield NULL.
  struct {
    const char* name;
    N root;
    Tri expected;
  } cases[] = {
      {"T AND T", And(TriLit(T), TriLit(T)), T},
      {"T AND F", And(TriLit(T), TriLit(F)), F},
      {"T AND N", And(TriLit(T), TriLit(NUL)), NUL},
      {"F AND T", And(TriLit(F), TriLit(T)), F},
      {"F AND F", And(TriLit(F), TriLit(F)), F},
      {"F AND N", And(TriLit(F), TriLit(NUL)), F},
      {"N AND T", And(TriLit(NUL), TriLit(T)), NUL},
      {"N AND F", And(TriLit(NUL), TriLit(F)), F},
      {"N AND N", And(TriLit(NUL), TriLit(NUL)), NUL},
      {"T OR T", Or(TriLit(T), TriLit(T)), T},
      {"T OR F", Or(TriLit(T), TriLit(F)), T},
      {"T OR N", Or(TriLit(T), TriLit(NUL)), T},
      {"F OR T", Or(TriLit(F), TriLit(T)), T},
      {"F OR F", Or(TriLit(F), TriLit(F)), F},
      {"F OR N", Or(TriLit(F), TriLit(NUL)), NUL},
      {"N OR T", Or(TriLit(NUL), TriLit(T)), T},
      {"N OR F", Or(TriLit(NUL), TriLit(F)), NUL},
      {"N OR N", Or(TriLit(NUL), TriLit(NUL)), NUL},
      {"NOT T", Not(TriLit(T)), F},
      {"NOT F", Not(TriLit(F)), T},
      {"NOT N", Not(TriLit(NUL)), NUL},
      {"T IS NULL", IsNull(false, TriLit(T)), F},
      {"N IS NULL", IsNull(false, TriLit(NUL)), T},
      {"T IS NOT NULL", IsNull(true, TriLit(T)), T},
      {"N IS NOT NULL", IsNull(true, TriLit(NUL)), F},
      {"T IN (F, T)", in_list(false, T, {F, T}), T},
      {"T IN (N, T)", in_list(false, T, {NUL, T}), T},
      {"T IN (F, N)", in_list(false, T, {F, NUL}), NUL},
      {"T IN (F)", in_list(false, T, {F}), F},
      {"N IN (T, F)", in_list(false, NUL, {T, F}), NUL},
      {"T NOT IN (F, T)", in_list(true, T, {F, T}), F},
      {"T NOT IN (F, N)", in_list(true, T, {F, NUL}), NUL},
      {"T NOT IN (F)", in_list(true, T, {F}), T},
      {"N NOT IN (F)", in_list(true, NUL, {F}), NUL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expr* expr = Make(c.root);
    ASSERT_NE(nullptr, expr);
    EXPECT_EQ(c.expected, EvalTri(expr));
  }
  // Integer IN over slots: 3 IN (1, NULL, 3), 2 IN (1, NULL, 3), 2 NOT IN (1, 3).
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 3;
  TupleRow* three = fixture_.MakeRow(v);
  N x = Slot(fixture_.SlotId(0, 1), TYPE_INT);
  // The slot holds 3 in this and the next two checks. The list (1, NULL, 3) matches at its end, so
  // the NULL before it does not count; (1, NULL, 2) has no match, so the NULL decides; and 3 NOT
  // IN (1, 3) is FALSE. A search that stopped at the first NULL would get the first one wrong.
  EXPECT_EQ(T, EvalTri(Make(In(false, {x, Int(1), Null(TYPE_INT), Int(3)})), three));
  EXPECT_EQ(NUL, EvalTri(Make(In(false, {x, Int(1), Null(TYPE_INT), Int(2)})), three));
  EXPECT_EQ(F, EvalTri(Make(In(true, {x, Int(1), Int(3)})), three));
  // A list that is not all literals is evaluated per row, in order.
  EXPECT_EQ(T, EvalTri(Make(In(false, {Int(3), Int(1), Null(TYPE_INT), x})), three));
  EXPECT_EQ(NUL, EvalTri(Make(In(false, {Int(4), Int(1), Null(TYPE_INT), x})), three));
  // A NaN equals nothing, itself included.
  double nan = std::nan("");
  // An implementation that looks values up by their bytes or in a sorted container could find the
  // NaN equal to itself. With plain comparison it is not in the list, so IN is FALSE, and NOT IN
  // is TRUE in the next check.
  EXPECT_EQ(F, EvalTri(Make(In(false, {Double(nan), Double(nan), Double(1)}))));
  EXPECT_EQ(T, EvalTri(Make(In(true, {Double(nan), Double(nan)}))));
  EXPECT_EQ(0u, Make(In(true, {x, Int(1), Int(2)}))->DebugString().find("InPredicate(SlotRef("));
  EXPECT_NE(std::string::npos,
            Make(In(true, {x, Int(1), Int(2)}))->DebugString().find(") 1,[IntLiteral(value=1"));
  // AND evaluates its right side even when the left decides: its overflow
  // warning reaches the log.
  v.i = std::numeric_limits<int32_t>::max();
  // The checked addition overflows on this row and gives NULL, the comparison with 0 passes the
  // NULL on, and FALSE AND NULL is FALSE. The result is the same whether or not the right side
  // ran, so the log line checked below is what shows that it did. Adding a short circuit to AND
  // would lose such warnings.
  N overflow = Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "eq", TestOps::EqInt,
                    {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", TestOps::CheckedAddInt,
                          {x, Int(1)}),
                     Int(0)});
  EXPECT_EQ(F, EvalTri(Make(And(Bool(false), overflow)), fixture_.MakeRow(v)));
  EXPECT_EQ("Expression overflowed, returning NULL", fixture_.state()->ErrorLog());
}

// --- Arithmetic, comparison and cast through registered operators ---------------------------

TEST_F(ExprTest, OperatorsBoundBySymbol) {
  auto arith = [](const char* name, ComputeFn fn, PrimitiveType t, N a, N b) {
    return Call(TExprNodeType::ARITHMETIC_EXPR, t, name, fn, {std::move(a), std::move(b)});
  };
  auto cmp = [](const char* name, ComputeFn fn, N a, N b) {
    return Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, name, fn, {std::move(a), std::move(b)});
  };
  ExprFixture::Values v;
  v.has_i = true;
  v.i = -7;
  v.has_d = true;
  v.d = 0.5;
  TupleRow* row = fixture_.MakeRow(v);
  N i = Slot(fixture_.SlotId(0, 1), TYPE_INT);
  N d = Slot(fixture_.SlotId(0, 3), TYPE_DOUBLE);
  // A BIGINT slot that the row leaves unset, so the NULL arrives through a null bit at evaluation
  // time and not as a literal known in advance.
  N null_int = Slot(fixture_.SlotId(0, 2), TYPE_BIGINT);
  // Integer division truncates toward zero, so -7 DIV 2 is -3 and not -4, and the remainder takes
  // the sign of the dividend, -7 % 3 = -1. Zero divisors give NULL for integers and Infinity for
  // doubles. Dividing the smallest INT by -1 has a result that does not fit and is undefined in
  // C++, so the operators need a case for it: the quotient wraps to the same number and the
  // remainder is 0.
  struct {
    const char* name;
    N root;
    std::string expected;
  } cases[] = {
      {"INT max + 1 wraps", arith("add", TestOps::AddInt, TYPE_INT, Int(INT32_MAX), Int(1)),
       "-2147483648"},
      {"slot - literal", arith("subtract", TestOps::SubtractInt, TYPE_INT, i, Int(3)), "-10"},
      {"-7 DIV 2", arith("int_divide", TestOps::IntDivideInt, TYPE_INT, i, Int(2)), "-3"},
      {"-7 % 3", arith("mod", TestOps::ModInt, TYPE_INT, i, Int(3)), "-1"},
      {"7 DIV 0", arith("int_divide", TestOps::IntDivideInt, TYPE_INT, Int(7), Int(0)), "NULL"},
      {"7 % 0", arith("mod", TestOps::ModInt, TYPE_INT, Int(7), Int(0)), "NULL"},
      {"INT min DIV -1 wraps", arith("int_divide", TestOps::IntDivideInt, TYPE_INT, Int(INT32_MIN),
                                      Int(-1)),
       "-2147483648"},
      {"INT min % -1", arith("mod", TestOps::ModInt, TYPE_INT, Int(INT32_MIN), Int(-1)), "0"},
      {"NULL operand", arith("add", TestOps::AddInt, TYPE_INT, i, Null(TYPE_INT)), "NULL"},
      {"1.0 / 0.0", arith("divide", TestOps::DivideDouble, TYPE_DOUBLE, Double(1), Double(0)),
       "Infinity"},
      {"double slot * 4", arith("multiply", TestOps::MultiplyDouble, TYPE_DOUBLE, d, Double(4)),
       "2"},
      {"BIGINT NULL slot + 1",
       arith("add", TestOps::AddBigint, TYPE_BIGINT, null_int, Int(1, TYPE_BIGINT)), "NULL"},
      {"-7 < 3", cmp("lt", TestOps::LtInt, i, Int(3)), "true"},
      {"-7 >= 3", cmp("ge", TestOps::GeInt, i, Int(3)), "false"},
      {"NULL = 3", cmp("eq", TestOps::EqInt, Null(TYPE_INT), Int(3)), "NULL"},
      {"'a' = 'a'", cmp("eq", TestOps::EqString, Str("a"), Str("a")), "true"},
      {"CAST(-7 AS DOUBLE)", Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, i), "-7"},
      {"CAST(300 AS TINYINT)", Cast(TYPE_INT, TYPE_TINYINT, TestOps::CastIntToTinyint, Int(300)),
       "44"},
      {"CAST(TRUE AS INT)", Cast(TYPE_BOOLEAN, TYPE_INT, TestOps::CastBoolToInt, Bool(true)), "1"},
      {"CAST(0.5 AS BOOLEAN)",
       Cast(TYPE_DOUBLE, TYPE_BOOLEAN, TestOps::CastDoubleToBool, Double(0.5)), "true"},
      {"CAST(NULL AS DOUBLE)",
       Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, Null(TYPE_INT)), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Eval(c.root, row));
  }
  Expr* add = Make(arith("add", TestOps::AddInt, TYPE_INT, Int(1), Int(2)));
  EXPECT_EQ(0u, add->DebugString().find("ArithmeticExpr( type=INT codegen=false children=["));
  Expr* cast = Make(Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, Int(1)));
  EXPECT_EQ(0u, cast->DebugString().find("CastExpr("));
  Expr* to_string = Make(Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, Int(1)));
  // The argument is null, so for this cast the answer has to come from the node and its child
  // without help from a code generator.
  EXPECT_TRUE(to_string->IsJittable(nullptr));
}

// --- CASE --------------------------------------------------------------------------------

TEST_F(ExprTest, Case) {
  // The children carry no labels: the flags tell the node how to read them. With has_case the
  // first is the operand, then come WHEN/THEN pairs, and with has_else the last is the ELSE. {x,
  // 5, 10, 99} with both flags reads as CASE x WHEN 5 THEN 10 ELSE 99. A flag that disagrees with
  // the list would shift every pair.
  auto case_of = [](bool has_case, bool has_else, std::vector<N> children) {
    N n = Call(TExprNodeType::CASE_EXPR, TYPE_INT, "case",
               SymbolOf(TestOps::CaseInt), children);
    n.node.__set_case_expr(TCaseExpr());
    n.node.case_expr.has_case_expr = has_case;
    n.node.case_expr.has_else_expr = has_else;
    return n;
  };
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 2;
  TupleRow* row = fixture_.MakeRow(v);
  N x = Slot(fixture_.SlotId(0, 1), TYPE_INT);
  // A NULL operand equals nothing, not even a WHEN that is NULL, so that case falls through to the
  // ELSE value 99. In the form without an operand, a NULL condition counts as not true and is
  // passed over. When nothing matches and there is no ELSE, the result is NULL.
  struct {
    const char* name;
    N root;
    std::string expected;
  } cases[] = {
      {"CASE x WHEN 1 THEN 10 WHEN 2 THEN 20 END", case_of(true, false, {x, Int(1), Int(10),
                                                                         Int(2), Int(20)}),
       "20"},
      {"no match, no ELSE", case_of(true, false, {x, Int(5), Int(10)}), "NULL"},
      {"no match, ELSE", case_of(true, true, {x, Int(5), Int(10), Int(99)}), "99"},
      {"NULL operand takes ELSE", case_of(true, true, {Null(TYPE_INT), Null(TYPE_INT), Int(1),
                                                       Int(99)}),
       "99"},
      {"NULL operand, no ELSE", case_of(true, false, {Null(TYPE_INT), Int(1), Int(1)}), "NULL"},
      {"CASE WHEN NULL THEN 1 ELSE 2 END", case_of(false, true, {Null(TYPE_BOOLEAN), Int(1),
                                                                 Int(2)}),
       "2"},
      {"first TRUE WHEN wins", case_of(false, false, {Bool(false), Int(1), Bool(true), Int(2),
                                                      Bool(true), Int(3)}),
       "2"},
      {"nothing TRUE, no ELSE", case_of(false, false, {Bool(false), Int(1)}), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Eval(c.root, row));
  }
  Expr* no_operand = Make(case_of(false, true, {Bool(true), Int(1), Int(2)}));
  EXPECT_EQ(0u, no_operand->DebugString().find("CaseExpr(has_case_expr=0 has_else_expr=1 "));
  // The plan names CaseInt, which compares against an operand this form does not have. Preparation
  // replaces the bound function with the one that tests conditions, so the function in the plan is
  // not the one that runs.
  EXPECT_EQ(ConditionalFunctions::NoCaseComputeFn, no_operand->compute_fn());
}

// --- Constant values for function contexts ----------------------------------------------

// What a function context is told about its constant arguments: the value
// of a constant tree as a UDF value, null where there is none to give.
TEST_F(ExprTest, GetConstVal) {
  // has_value and is_null answer different questions. A NULL INT does yield a value, one marked as
  // null, while a slot or an expression of the null type yields no value at all and a null
  // pointer. For a function context the second means that the argument is not known in advance.
  struct {
    const char* name;
    N root;
    bool has_value;
    bool is_null;
    std::string text;  // the value's bytes or number
  } cases[] = {
      {"string literal", Str("abc"), true, false, "abc"},
      {"empty string literal", Str(""), true, false, ""},
      {"NULL INT", Null(TYPE_INT), true, true, ""},
      {"INT literal", Int(42), true, false, "42"},
      {"constant tree",
       Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", TestOps::AddInt, {Int(40), Int(2)}),
       true, false, "42"},
      {"the null type has no UDF value", Null(TYPE_NULL), false, false, ""},
      {"a slot is not constant", Slot(fixture_.SlotId(0, 1), TYPE_INT), false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expr* e = Make(c.root);
    ASSERT_NE(nullptr, e);
    orvex_udf::AnyVal* v = e->GetConstVal();
    ASSERT_EQ(c.has_value, v != nullptr);
    // With no value to inspect, the remaining checks would dereference a null pointer. The
    // assertion above has already confirmed that this was expected.
    if (v == nullptr) continue;
    EXPECT_EQ(c.is_null, v->is_null);
    // Made once: the same value on every call.
    EXPECT_EQ(v, e->GetConstVal());
    if (c.is_null) continue;
    if (e->type().type == TYPE_STRING) {
      const auto* sv = static_cast<orvex_udf::StringVal*>(v);
      EXPECT_EQ(c.text, std::string(reinterpret_cast<const char*>(sv->ptr), sv->len));
      // The literal's own bytes, not a copy.
      EXPECT_EQ(reinterpret_cast<StringValue*>(e->GetValue(nullptr))->ptr,
                reinterpret_cast<char*>(sv->ptr));
    } else {
      // Only INT cases get this far, because strings, NULLs and absent values were handled before.
      // A case of another type would need a branch of its own, as the cast does not check what the
      // value really is.
      EXPECT_EQ(c.text, std::to_string(static_cast<orvex_udf::IntVal*>(v)->val));
    }
  }
}

// --- LIKE ---------------------------------------------------------------------------------

TEST_F(ExprTest, LikeMatrix) {
  // The values serve as indexes into paths below, so the order here and the order of that array
  // must be changed together.
  enum Path { PREFIX, SUFFIX, SUBSTRING, EQUALS, REGEX, PARTIAL, PER_ROW };
  struct {
    const char* op;
    std::string pattern;
    std::string value;
    Tri expected;
    Path path;
  } cases[] = {
      {"like", "abc%", "abcdef", T, PREFIX},
      {"like", "abc%", "ab", F, PREFIX},
      {"like", "abc%%", "abcx", T, PREFIX},
      {"like", "%def", "abcdef", T, SUFFIX},
      {"like", "%def", "ef", F, SUFFIX},
      {"like", "%abc%", "xxabcxx", T, SUBSTRING},
      {"like", "%%abc%", "abc", T, SUBSTRING},
      {"like", "%abc%", "xxabxx", F, SUBSTRING},
      {"like", "%%", "anything", T, SUBSTRING},
      {"like", "%", "", T, PREFIX},
      {"like", "a.c", "a.c", T, EQUALS},
      {"like", "a.c", "abc", F, EQUALS},
      {"like", "b", "abc", F, EQUALS},
      {"like", "", "", T, EQUALS},
      {"like", "a_c", "abc", T, REGEX},
      {"like", "a_c", "abbc", F, REGEX},
      {"like", "a%c_", "aXXcY", T, REGEX},
      {"like", "(a)%", "(a)b", T, PREFIX},
      {"like", "(a)_", "(a)b", T, REGEX},
      {"like", "a\\%", "a%", T, REGEX},
      {"like", "a\\%", "ab", F, REGEX},
      {"like", "a\\_b", "a_b", T, REGEX},
      {"like", "a\\_b", "axb", F, REGEX},
      {"like", "ab\\", "ab", T, REGEX},
      {"like", "a\\\\b", "a\\b", T, REGEX},
      // The escape covers one character: the '%' and '_' after it are wildcards.
      {"like", "a\\%b%", "a%bcd", T, REGEX},
      {"like", "a\\%b%", "axbcd", F, REGEX},
      {"like", "a\\_b_", "a_bc", T, REGEX},
      {"like", "a\\_b_", "a_bcd", F, REGEX},
      {"like", "a\\__", "a_x", T, REGEX},
      {"like", "a\\__", "abx", F, REGEX},
      {"like", "\\%%", "%", T, REGEX},
      {"like", "\\%%", "x%", F, REGEX},
      {"rlike", "b", "abc", T, PARTIAL},
      {"regexp", "^b", "abc", F, PARTIAL},
      {"rlike", "a.c", "xabcx", T, PARTIAL},
  };
  const ComputeFn paths[] = {LikePredicate::ConstantStartsWithFn,
                             LikePredicate::ConstantEndsWithFn,
                             LikePredicate::ConstantSubstringFn, LikePredicate::ConstantEqualsFn,
                             LikePredicate::ConstantRegexFn, LikePredicate::ConstantRegexFnPartial};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " '" + c.pattern + "' on '" + c.value + "'");
    // A constant pattern, then the same pattern from a column.
    Expr* constant = Make(Like(c.op, Str(c.value), Str(c.pattern)));
    ASSERT_NE(nullptr, constant);
    EXPECT_EQ(c.expected, EvalTri(constant));
    // The function pointer is what shows which route preparation chose. The result alone cannot,
    // as the regular expression would give the same answers, only more slowly.
    EXPECT_EQ(paths[c.path], constant->compute_fn());
    ExprFixture::Values v;
    v.has_s = true;
    v.s = c.pattern;
    // With the pattern in a column nothing can be decided in advance, so each row takes the
    // general route. Using the same table for both forms keeps the shortcuts consistent with it.
    Expr* per_row = Make(Like(c.op, Str(c.value), Slot(fixture_.SlotId(0, 4), TYPE_STRING)));
    ASSERT_NE(nullptr, per_row);
    EXPECT_EQ(c.expected, EvalTri(per_row, fixture_.MakeRow(v)));
  }
  // NULL on either side is NULL, constant or per row.
  ExprFixture::Values none;
  TupleRow* null_row = fixture_.MakeRow(none);
  N null_col = Slot(fixture_.SlotId(0, 4), TYPE_STRING);
  EXPECT_EQ(NUL, EvalTri(Make(Like("like", Null(TYPE_STRING), Str("a%")))));
  EXPECT_EQ(NUL, EvalTri(Make(Like("like", Str("a"), Null(TYPE_STRING)))));
  EXPECT_EQ(NUL, EvalTri(Make(Like("like", null_col, Str("a%"))), null_row));
  EXPECT_EQ(NUL, EvalTri(Make(Like("rlike", Str("a"), null_col)), null_row));
  // An escape character other than the backslash.
  EXPECT_EQ(T, EvalTri(Make(Like("like", Str("5%"), Str("5#%"), '#'))));
  EXPECT_EQ(F, EvalTri(Make(Like("like", Str("50"), Str("5#%"), '#'))));
}

TEST_F(ExprTest, InvalidLikePatterns) {
  // A constant pattern that does not compile fails the fragment.
  Status status = TryMake(Like("regexp", Str("abc"), Str("(")));
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ("Invalid regular expression: (", status.GetErrorMsg());
  // From a column it makes that row NULL, with one line in the error log
  // however many rows carry it.
  Expr* per_row = Make(Like("rlike", Str("abc"), Slot(fixture_.SlotId(0, 4), TYPE_STRING)));
  ASSERT_NE(nullptr, per_row);
  ExprFixture::Values bad, good;
  bad.has_s = true;
  bad.s = "(";
  good.has_s = true;
  good.s = "b";
  // The order is bad, good, bad on purpose. The valid pattern in between shows that a failed one
  // does not spoil the rows after it, and the second bad row is NULL again without a second line
  // in the log.
  EXPECT_EQ(NUL, EvalTri(per_row, fixture_.MakeRow(bad)));
  EXPECT_EQ(T, EvalTri(per_row, fixture_.MakeRow(good)));
  EXPECT_EQ(NUL, EvalTri(per_row, fixture_.MakeRow(bad)));
  EXPECT_EQ("Invalid regular expression: (", fixture_.state()->ErrorLog());
}

// --- Built-in calls -----------------------------------------------------------------------

TEST_F(ExprTest, FunctionCallPreparation) {
  auto call = [](const std::string& name, ComputeFn fn, PrimitiveType type, std::vector<N> args) {
    return Call(TExprNodeType::COMPUTE_FUNCTION_CALL, type, name, fn, std::move(args));
  };
  // The cast is unchecked, and it holds because call makes COMPUTE_FUNCTION_CALL nodes, for which
  // the factory creates a FunctionCall. A null from a failed build stays null through the cast, so
  // callers can still assert on it.
  auto made = [&](const N& n) { return static_cast<FunctionCall*>(Make(n)); };
  const std::string kNow = "2014-03-04 05:06:07";
  // The TestOps functions named here only return what the node's Prepare stored in its result, so
  // the table tests preparation and not the operators. The expected values have to agree with the
  // query context that the fixture gives its state.
  struct {
    const char* name;
    N root;
    std::string value;
  } cases[] = {
      {"now", call("now", TestOps::ReturnTimestamp, TYPE_TIMESTAMP, {}), kNow},
      {"current_timestamp", call("current_timestamp", TestOps::ReturnTimestamp, TYPE_TIMESTAMP, {}),
       kNow},
      {"unix_timestamp without arguments",
       call("unix_timestamp", TestOps::ReturnTimestamp, TYPE_TIMESTAMP, {}), kNow},
      {"pid", call("pid", TestOps::ReturnInt, TYPE_INT, {}), "4242"},
      {"user is the connected user, not the delegated one",
       call("user", TestOps::ReturnString, TYPE_STRING, {}), "alice"},
      {"current_database", call("current_database", TestOps::ReturnString, TYPE_STRING, {}),
       "sales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, Eval(c.root));
  }

  N one_arg = call("unix_timestamp", TestOps::ReturnTimestamp, TYPE_BIGINT, {Str("2014-01-01")});
  FunctionCall* f = made(one_arg);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, f->GetDateTimeFormatCtx());
  // With an argument present the function converts that argument, so preparation must not store
  // the query's start time. The stored value still prints like a default-constructed timestamp.
  EXPECT_EQ(TimestampValue().DebugString(), f->result()->timestamp_val.DebugString());
  // The format yyyy-MM-dd splits into five tokens: yyyy, a dash, MM, a dash and dd. For a format
  // from a column the context exists but is empty, ready to be filled for each row. A null context
  // therefore means that a constant format was unusable, which an operator has to tell apart from
  // one that is not parsed yet.
  struct {
    const char* name;
    N format;
    bool has_ctx;
    int num_tokens;
  } formats[] = {
      {"constant valid format", Str("yyyy-MM-dd"), true, 5},
      {"constant empty format", Str(""), false, 0},
      {"constant NULL format", Null(TYPE_STRING), false, 0},
      {"constant unparsable format", Str("12345"), false, 0},
      {"format from a column", Slot(fixture_.SlotId(0, 4), TYPE_STRING), true, 0},
  };
  for (const auto& c : formats) {
    SCOPED_TRACE(c.name);
    // Both functions take the format as their second argument and are prepared alike. The bound
    // operator is not evaluated here, so its result type does not matter.
    for (const char* name : {"unix_timestamp", "from_unixtime"}) {
      FunctionCall* fc = made(call(name, TestOps::ReturnInt, TYPE_BIGINT, {Str("x"), c.format}));
      ASSERT_NE(nullptr, fc);
      ASSERT_EQ(c.has_ctx, fc->GetDateTimeFormatCtx() != nullptr);
      if (c.has_ctx) {
        EXPECT_EQ(c.num_tokens, static_cast<int>(fc->GetDateTimeFormatCtx()->toks.size()));
      }
    }
  }

  N round = call("round", TestOps::ReturnInt, TYPE_INT, {Int(1), Int(2, TYPE_TINYINT)});
  round.node.type.type = TPrimitiveType::DECIMAL;
  round.node.type.__set_precision(9);
  round.node.type.__set_scale(2);
  FunctionCall* r = made(round);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2, r->scale());
  FunctionCall* double_round = made(call("round", TestOps::ReturnInt, TYPE_DOUBLE, {Int(1), Int(2)}));
  ASSERT_NE(nullptr, double_round);
  // The second argument is the constant 2 here too, but the scale is taken from it only when the
  // result type is DECIMAL. A DOUBLE round leaves the stored scale at 0 and has to read its
  // argument itself.
  EXPECT_EQ(0, double_round->scale());

  FunctionCall* re = made(call("regexp_extract", TestOps::ReturnInt, TYPE_INT, {}));
  ASSERT_NE(nullptr, re);
  EXPECT_EQ(nullptr, re->GetRegex());
  // An unbalanced group does not compile. With no earlier expression to fall back on, GetRegex
  // still returns null, so the return value of SetRegex has to be checked before the regex is
  // used.
  EXPECT_FALSE(re->SetRegex("(a"));
  EXPECT_EQ(nullptr, re->GetRegex());
  EXPECT_TRUE(re->SetRegex("a+b"));
  boost::regex* kept = re->GetRegex();
  EXPECT_FALSE(re->SetRegex("(a"));
  EXPECT_FALSE(re->SetRegex("a{2,1}"));
  // Two failed attempts, an open group and a repeat whose lower bound is above its upper one,
  // leave the earlier expression in place, at the same address. After a false return GetRegex may
  // thus hand out the previous pattern, not the one just asked for.
  EXPECT_EQ(kept, re->GetRegex());
  EXPECT_TRUE(boost::regex_match("aab", *re->GetRegex()));
  EXPECT_EQ(nullptr, re->GetReplaceStr());
  // The zero byte in the middle shows that the copy goes by length. Treating the value as a C
  // string would cut it to "r".
  StringValue replacement(const_cast<char*>("r\0s"), 3);
  re->SetReplaceStr(&replacement);
  EXPECT_EQ(std::string("r\0s", 3), *re->GetReplaceStr());
  EXPECT_EQ(0u, re->DebugString().find("FunctionCall(name=regexp_extract symbol=_ZN"));
  EXPECT_EQ(')', re->DebugString().back());

  // Without a fragment the query's constants cannot be had.
  ObjectPool pool;
  // This tree is built by hand and not through Make, because Make would prepare it with the
  // fixture's state. The process id is one of the values that come from the query, so preparing
  // with a null state has to return an error and not dereference it.
  Expr* no_state;
  ASSERT_TRUE(Expr::CreateExprTree(&pool, Flatten(call("pid", TestOps::ReturnInt, TYPE_INT, {})),
                                   &no_state).ok());
  EXPECT_FALSE(Expr::Prepare(no_state, nullptr, fixture_.row_desc(), true).ok());
}

TEST_F(ExprTest, TreeQueriesAndLifecycle) {
  N tree = And(Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "lt", TestOps::LtInt,
                    {Slot(fixture_.SlotId(0, 1), TYPE_INT), Int(3)}),
               IsNull(false, Slot(fixture_.SlotId(1, 4), TYPE_STRING)));
  Expr* expr = Make(tree);
  ASSERT_NE(nullptr, expr);
  EXPECT_TRUE(expr->opened());
  EXPECT_FALSE(expr->IsConstant());
  std::vector<int> ids;
  EXPECT_EQ(2, expr->GetSlotIds(&ids));
  // The ids come out in the order of a left-to-right walk of the tree: slot 1 of tuple 0 under the
  // comparison, then slot 4 of tuple 1, which is 1 * 5 + 4 = 9.
  EXPECT_EQ((std::vector<int>{1, 9}), ids);
  EXPECT_TRUE(Make(And(Bool(true), Not(Bool(false))))->IsConstant());
  // The tree was built with the default codegen = false, so no generated code exists for it. The
  // empty list in the next check is TRUE, as it contains no tree that lacks code; callers that
  // need at least one compiled tree must test for emptiness themselves.
  EXPECT_FALSE(Expr::IsCodegenAvailable({expr}));
  EXPECT_TRUE(Expr::IsCodegenAvailable({}));
  EXPECT_EQ("[]", Expr::DebugString(std::vector<Expr*>()));
  EXPECT_EQ("[BoolLiteral(value=1) BoolLiteral(value=0)]",
            Expr::DebugString({Make(Bool(true)), Make(Bool(false))}));
  EXPECT_EQ(std::string::npos, Make(Bool(true))->DebugString().find(" children="));
  Expr::Close({expr}, fixture_.state());
}

}  // namespace
}  // namespace orvex
