// Copyright (c) the Orvex developers.

#include "exprs/expr.h"

#include <algorithm>
#include <cstring>
#include <cfloat>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <glog/logging.h>
#include <llvm/IR/CFG.h>

#include "codegen/codegen-anyval.h"
#include "codegen/llvm-codegen.h"
#include "exprs/aggregate-functions.h"
#include "exprs/anyval-util.h"
#include "exprs/arithmetic-expr.h"
#include "exprs/binary-predicate.h"
#include "exprs/bool-literal.h"
#include "exprs/builtin-symbols.h"
#include "exprs/case-expr.h"
#include "exprs/cast-expr.h"
#include "exprs/char-literal.h"
#include "exprs/compound-predicate.h"
#include "exprs/compute-functions.h"
#include "exprs/conditional-functions.h"
#include "exprs/date-literal.h"
#include "exprs/decimal-functions.h"
#include "exprs/decimal-literal.h"
#include "exprs/decimal-operators.h"
#include "exprs/float-literal.h"
#include "exprs/function-call.h"
#include "exprs/hive-udf-call.h"
#include "exprs/in-predicate.h"
#include "exprs/int-literal.h"
#include "exprs/is-null-predicate.h"
#include "exprs/like-predicate.h"
#include "exprs/math-functions.h"
#include "exprs/native-udf-expr.h"
#include "exprs/null-literal.h"
#include "exprs/string-functions.h"
#include "exprs/string-literal.h"
#include "exprs/timestamp-functions.h"
#include "exprs/timestamp-literal.h"
#include "exprs/tuple-is-null-predicate.h"
#include "exprs/udf-builtins.h"
#include "exprs/utility-functions.h"
#include "generated/Results_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple.h"
#include "udf/udf-internal.h"
#include "udf/udf.h"
#include "util/object-pool.h"

namespace orvex {

using strings::Substitute;

namespace {

// Deeper trees are refused when built: building, preparing and evaluating
// all recurse once per level, and a plan must not be able to exhaust a
// thread's stack. Left-deep chains of a thousand ANDs or ORs still fit.
const int kMaxExprDepth = 1000;

Status InternalError(const std::string& msg) {
  return Status(StatusCode::INTERNAL_ERROR, msg);
}

// A short text of a node list for the log line of a tree that could not be
// built: the node types and child counts in order.
std::string NodeListText(const TExpr& texpr) {
  std::stringstream out;
  out << "TExpr(nodes=[";
  for (size_t i = 0; i < texpr.nodes.size(); ++i) {
    if (i > 0) out << ", ";
    out << "TExprNode(node_type=" << static_cast<int>(texpr.nodes[i].node_type)
        << ", num_children=" << texpr.nodes[i].num_children << ")";
  }
  out << "])";
  return out.str();
}

Status BuildSubtree(ObjectPool* pool, const std::vector<TExprNode>& nodes, Expr* parent,
                    int depth, int* node_idx, Expr** root);

}  // namespace

Expr::Expr(const ColumnType& type, bool is_slotref) : is_slotref_(is_slotref), type_(type) {}

Expr::Expr(const TExprNode& node, bool is_slotref)
  : is_slotref_(is_slotref), type_(node.type) {
  if (node.__isset.fn) fn_ = node.fn;
}

Expr::~Expr() {
  // A node that still holds a library-cache use would pin the library for
  // the life of the process.
  DCHECK(cache_entry_ == nullptr) << "Need to call Close()";
}

// --- Building trees -------------------------------------------------------

Status Expr::CreateExprTree(ObjectPool* pool, const TExpr& texpr, Expr** root) {
  *root = nullptr;
  if (texpr.nodes.empty()) return Status::OK;
  int node_idx = 0;
  Status status = CreateTreeFromThrift(pool, texpr.nodes, nullptr, &node_idx, root);
  if (status.ok() && node_idx + 1 != static_cast<int>(texpr.nodes.size())) {
    status = InternalError(
        "Expression tree only partially reconstructed. Not all thrift nodes were used.");
  }
  if (!status.ok()) {
    LOG(ERROR) << "Could not construct expr tree.\n" << status.GetErrorMsg() << "\n"
               << NodeListText(texpr);
  }
  return status;
}

Status Expr::CreateExprTrees(ObjectPool* pool, const std::vector<TExpr>& texprs,
                             std::vector<Expr*>* exprs) {
  exprs->clear();
  for (const TExpr& texpr : texprs) {
    Expr* root;
    RETURN_IF_ERROR(CreateExprTree(pool, texpr, &root));
    exprs->push_back(root);
  }
  return Status::OK;
}

Status Expr::CreateTreeFromThrift(ObjectPool* pool, const std::vector<TExprNode>& nodes,
                                  Expr* parent, int* node_idx, Expr** root) {
  return BuildSubtree(pool, nodes, parent, 0, node_idx, root);
}

namespace {

Status BuildSubtree(ObjectPool* pool, const std::vector<TExprNode>& nodes, Expr* parent,
                    int depth, int* node_idx, Expr** root) {
  if (*node_idx < 0 || *node_idx >= static_cast<int>(nodes.size())) {
    return InternalError("Failed to reconstruct expression tree from thrift.");
  }
  if (depth >= kMaxExprDepth) {
    return InternalError(Substitute("Expression tree deeper than $0 levels", kMaxExprDepth));
  }
  const TExprNode& node = nodes[*node_idx];
  int num_children = node.num_children;
  if (num_children < 0) {
    return InternalError(Substitute("Expression node with $0 children", num_children));
  }
  Expr* expr;
  RETURN_IF_ERROR(Expr::CreateExpr(pool, node, &expr));
  if (parent != nullptr) {
    parent->AddChild(expr);
  } else {
    *root = expr;
  }
  for (int i = 0; i < num_children; ++i) {
    *node_idx += 1;
    RETURN_IF_ERROR(BuildSubtree(pool, nodes, expr, depth + 1, node_idx, nullptr));
  }
  return Status::OK;
}

// The node's type, refused when no expression can have it.
Status NodeType(const TExprNode& node, ColumnType* type) {
  Status status = ColumnType::FromThrift(node.type, false, type);
  if (!status.ok()) {
    return InternalError("Expression node of an invalid type: " + status.GetErrorMsg());
  }
  switch (type->type) {
    case TYPE_DATE:
    case TYPE_DATETIME:
    case TYPE_BINARY:
      return InternalError("Expression node of unsupported type " + type->DebugString());
    default:
      return Status::OK;
  }
}

Status WrongLiteralType(const char* what, const ColumnType& type) {
  return InternalError(Substitute("$0 of type $1", what, type.DebugString()));
}

bool IsIntegerType(PrimitiveType t) {
  return t == TYPE_TINYINT || t == TYPE_SMALLINT || t == TYPE_INT || t == TYPE_BIGINT;
}

}  // namespace

Status Expr::CreateExpr(ObjectPool* pool, const TExprNode& node, Expr** expr) {
  ColumnType type;
  RETURN_IF_ERROR(NodeType(node, &type));
  switch (node.node_type) {
    case TExprNodeType::BINARY_PRED:
    case TExprNodeType::COMPOUND_PRED:
    case TExprNodeType::IN_PRED:
    case TExprNodeType::IS_NULL_PRED:
    case TExprNodeType::LIKE_PRED:
    case TExprNodeType::TUPLE_IS_NULL_PRED:
      // Predicates store and callers read a BOOLEAN, whatever the node says.
      if (type.type != TYPE_BOOLEAN) {
        return InternalError(Substitute("Predicate node $0 of type $1",
                                        static_cast<int>(node.node_type), type.DebugString()));
      }
      break;
    default:
      break;
  }
  switch (node.node_type) {
    case TExprNodeType::ARITHMETIC_EXPR:
      *expr = pool->Add(new ArithmeticExpr(node));
      return Status::OK;
    case TExprNodeType::BINARY_PRED:
      *expr = pool->Add(new BinaryPredicate(node));
      return Status::OK;
    case TExprNodeType::BOOL_LITERAL:
      if (!node.__isset.bool_literal) {
        return InternalError("Boolean literal not set in thrift node");
      }
      if (type.type != TYPE_BOOLEAN) return WrongLiteralType("Boolean literal", type);
      *expr = pool->Add(new BoolLiteral(node));
      return Status::OK;
    case TExprNodeType::CASE_EXPR:
      if (!node.__isset.case_expr) return InternalError("Case expression not set in thrift node");
      *expr = pool->Add(new CaseExpr(node));
      return Status::OK;
    case TExprNodeType::CAST_EXPR:
      *expr = pool->Add(new CastExpr(node));
      return Status::OK;
    case TExprNodeType::COMPOUND_PRED:
      *expr = pool->Add(new CompoundPredicate(node));
      return Status::OK;
    case TExprNodeType::DATE_LITERAL:
      if (!node.__isset.date_literal) return InternalError("Date literal not set in thrift node");
      *expr = pool->Add(new DateLiteral(node));
      return Status::OK;
    case TExprNodeType::FLOAT_LITERAL:
      if (!node.__isset.float_literal) return InternalError("Float literal not set in thrift node");
      if (type.type != TYPE_FLOAT && type.type != TYPE_DOUBLE) {
        return WrongLiteralType("Float literal", type);
      }
      *expr = pool->Add(new FloatLiteral(node));
      return Status::OK;
    case TExprNodeType::INT_LITERAL:
      if (!node.__isset.int_literal) return InternalError("Int literal not set in thrift node");
      if (!IsIntegerType(type.type)) return WrongLiteralType("Int literal", type);
      *expr = pool->Add(new IntLiteral(node));
      return Status::OK;
    case TExprNodeType::IN_PRED:
      if (!node.__isset.in_predicate) return InternalError("In predicate not set in thrift node");
      *expr = pool->Add(new InPredicate(node));
      return Status::OK;
    case TExprNodeType::IS_NULL_PRED:
      if (!node.__isset.is_null_pred) {
        return InternalError("Is null predicate not set in thrift node");
      }
      *expr = pool->Add(new IsNullPredicate(node));
      return Status::OK;
    case TExprNodeType::LIKE_PRED:
      // The escape character is one byte; a node without its payload has
      // none to give.
      if (!node.__isset.like_pred || node.like_pred.escape_char.size() != 1) {
        return InternalError("LIKE predicate without a one-byte escape character");
      }
      *expr = pool->Add(new LikePredicate(node));
      return Status::OK;
    case TExprNodeType::NULL_LITERAL:
      *expr = pool->Add(new NullLiteral(node));
      return Status::OK;
    case TExprNodeType::SLOT_REF:
      if (!node.__isset.slot_ref) return InternalError("Slot reference not set in thrift node");
      *expr = pool->Add(new SlotRef(node));
      return Status::OK;
    case TExprNodeType::STRING_LITERAL:
      if (!node.__isset.string_literal) {
        return InternalError("String literal not set in thrift node");
      }
      if (type.type != TYPE_STRING) return WrongLiteralType("String literal", type);
      *expr = pool->Add(new StringLiteral(node));
      return Status::OK;
    case TExprNodeType::TUPLE_IS_NULL_PRED:
      if (!node.__isset.tuple_is_null_pred) {
        return InternalError("Tuple is null predicate not set in thrift node");
      }
      *expr = pool->Add(new TupleIsNullPredicate(node));
      return Status::OK;
    case TExprNodeType::FUNCTION_CALL:
      if (!node.__isset.fn) return InternalError("Function not set in thrift node");
      if (node.fn.binary_type == TFunctionBinaryType::HIVE) {
        *expr = pool->Add(new HiveUdfCall(node));
      } else {
        *expr = pool->Add(new NativeUdfExpr(node));
      }
      return Status::OK;
    case TExprNodeType::COMPUTE_FUNCTION_CALL:
      *expr = pool->Add(new FunctionCall(node));
      return Status::OK;
    case TExprNodeType::DECIMAL_LITERAL:
      if (!node.__isset.decimal_literal) {
        return InternalError("Decimal literal not set in thrift node");
      }
      RETURN_IF_ERROR(DecimalLiteral::Validate(node));
      *expr = pool->Add(new DecimalLiteral(node));
      return Status::OK;
    default:
      return InternalError(
          Substitute("Unknown expr node type: $0", static_cast<int>(node.node_type)));
  }
}

// --- Literals from values and text -----------------------------------------

template <typename T>
bool ParseString(const std::string& text, T* val) {
  std::istringstream in(text);
  in >> *val;
  return !in.fail();
}

// An 8-bit integer is a number here, not a character.
template <>
bool ParseString(const std::string& text, int8_t* val) {
  std::istringstream in(text);
  int v;
  in >> v;
  if (in.fail() || v < std::numeric_limits<int8_t>::min() ||
      v > std::numeric_limits<int8_t>::max()) {
    return false;
  }
  *val = static_cast<int8_t>(v);
  return true;
}

template bool ParseString(const std::string&, bool*);
template bool ParseString(const std::string&, int16_t*);
template bool ParseString(const std::string&, int32_t*);
template bool ParseString(const std::string&, int64_t*);
template bool ParseString(const std::string&, float*);
template bool ParseString(const std::string&, double*);


Expr* Expr::CreateLiteral(ObjectPool* pool, const ColumnType& type, void* data) {
  if (data == nullptr && type.type != TYPE_NULL) return nullptr;
  Expr* result;
  switch (type.type) {
    case TYPE_NULL:
      result = new NullLiteral(TYPE_NULL);
      break;
    case TYPE_BOOLEAN:
      result = new BoolLiteral(*reinterpret_cast<bool*>(data));
      break;
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
      result = new IntLiteral(type, data);
      break;
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
      result = new FloatLiteral(type, data);
      break;
    case TYPE_STRING:
      result = new StringLiteral(*reinterpret_cast<StringValue*>(data));
      break;
    case TYPE_CHAR:
      result = new CharLiteral(reinterpret_cast<uint8_t*>(data), type.len);
      break;
    default:
      return nullptr;
  }
  return pool->Add(result);
}

Expr* Expr::CreateLiteral(ObjectPool* pool, const ColumnType& type, const std::string& text) {
  Expr* result = nullptr;
  switch (type.type) {
    case TYPE_NULL:
      result = new NullLiteral(TYPE_NULL);
      break;
    case TYPE_BOOLEAN: {
      bool v;
      if (ParseString(text, &v)) result = new BoolLiteral(v);
      break;
    }
    case TYPE_TINYINT: {
      int8_t v;
      if (ParseString(text, &v)) result = new IntLiteral(type, &v);
      break;
    }
    case TYPE_SMALLINT: {
      int16_t v;
      if (ParseString(text, &v)) result = new IntLiteral(type, &v);
      break;
    }
    case TYPE_INT: {
      int32_t v;
      if (ParseString(text, &v)) result = new IntLiteral(type, &v);
      break;
    }
    case TYPE_BIGINT: {
      int64_t v;
      if (ParseString(text, &v)) result = new IntLiteral(type, &v);
      break;
    }
    case TYPE_FLOAT: {
      float v;
      if (ParseString(text, &v)) result = new FloatLiteral(type, &v);
      break;
    }
    case TYPE_DOUBLE: {
      double v;
      if (ParseString(text, &v)) result = new FloatLiteral(type, &v);
      break;
    }
    case TYPE_TIMESTAMP: {
      double v;
      if (ParseString(text, &v)) result = new TimestampLiteral(v);
      break;
    }
    case TYPE_STRING:
      result = new StringLiteral(text);
      break;
    case TYPE_CHAR:
      result = new CharLiteral(text);
      break;
    default:
      break;
  }
  return result == nullptr ? nullptr : pool->Add(result);
}

// --- Lifecycle ---------------------------------------------------------------

Status Expr::PrepareChildren(RuntimeState* state, const RowDescriptor& row_desc) {
  if (type_.type == TYPE_INVALID) return InternalError("Expression of invalid type");
  for (Expr* child : children_) RETURN_IF_ERROR(child->Prepare(state, row_desc));
  return Status::OK;
}

// The operand types the bound operator reads: one or two operands, two of
// one type (a NULL literal aside).
Status Expr::CheckOperands(int min_children, int max_children, const char* what) const {
  int n = GetNumChildren();
  if (n < min_children || n > max_children) {
    return Status(StatusCode::INTERNAL_ERROR,
                  std::string(what) + " with " + std::to_string(n) + " children");
  }
  if (n == 2) {
    PrimitiveType lhs = children_[0]->type().type;
    PrimitiveType rhs = children_[1]->type().type;
    if (lhs != rhs && lhs != TYPE_NULL && rhs != TYPE_NULL) {
      return Status(StatusCode::INTERNAL_ERROR,
                    std::string(what) + " over " + children_[0]->type().DebugString() + " and " +
                        children_[1]->type().DebugString());
    }
  }
  return Status::OK;
}

Status Expr::PrepareLiteral(ComputeFn fn) {
  if (!children_.empty()) {
    return InternalError(Substitute("Literal with $0 children: $1", children_.size(), DebugString()));
  }
  compute_fn_ = fn;
  return Status::OK;
}

Status Expr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  state_ = state;
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  if (binds_own_fn_ || !fn_.__isset.scalar_fn) return Status::OK;
  const std::string& name = fn_.name.function_name;
  const std::string& symbol = fn_.scalar_fn.symbol;
  if (symbol.empty()) return InternalError("Function " + name + " is not implemented.");
  if (fn_.binary_type != TFunctionBinaryType::BUILTIN) {
    return InternalError(Substitute("Function $0 is bound as a built-in but its binary type is $1",
                                    name, static_cast<int>(fn_.binary_type)));
  }
  LibCache* cache = LibCache::instance();
  if (cache == nullptr) return InternalError("The library cache is not initialised");
  void* fn_ptr = nullptr;
  Status status = cache->GetSoFunctionPtr("", symbol, &fn_ptr, &cache_entry_);
  if (!status.ok()) {
    status.AddErrorMsg("Builtin '" + name + "' with symbol '" + symbol + "' does not exist. " +
                     "Verify that all your orvexds are the same version.");
    return status;
  }
  DCHECK(fn_ptr != nullptr);
  RETURN_IF_ERROR(CheckBuiltinSignature(symbol));
  compute_fn_ = reinterpret_cast<ComputeFn>(fn_ptr);
  RETURN_IF_ERROR(DecimalOperators::CheckResultType(*this));
  return DecimalFunctions::CheckResultType(*this);
}

namespace {

// Whether a value of 'type' may stand where the table line says 'name'.
bool TypeFits(const std::string& name, const ColumnType& type) {
  if (name == "ANY" || type.type == TYPE_NULL) return true;
  // A width-bound decimal instance reads exactly that many bytes.
  if (name == "DECIMAL4" || name == "DECIMAL8" || name == "DECIMAL16") {
    return type.type == TYPE_DECIMAL && name == "DECIMAL" + std::to_string(type.GetByteSize());
  }
  return name == (type.type == TYPE_BOOLEAN ? "BOOLEAN" : TypeToString(type.type));
}

// A table line with its argument types split once: every call node of
// every fragment instance checks its signature while it is prepared.
struct IndexedBuiltin {
  const BuiltinSymbol* entry;
  // Without the "..." of a repeated last type.
  std::vector<std::string> args;
  bool varargs = false;
};

IndexedBuiltin IndexBuiltin(const BuiltinSymbol& entry) {
  IndexedBuiltin line;
  line.entry = &entry;
  if (strcmp(entry.arg_types, "-") != 0) {
    std::stringstream in(entry.arg_types);
    std::string arg;
    while (std::getline(in, arg, ',')) line.args.push_back(arg);
  }
  std::vector<std::string>& args = line.args;
  line.varargs = !args.empty() && args.back().size() > 3 &&
                 args.back().compare(args.back().size() - 3, 3, "...") == 0;
  if (line.varargs) args.back().resize(args.back().size() - 3);
  return line;
}

// Whether the node's result type and children fit one line's signature.
bool SignatureFits(const IndexedBuiltin& line, const ColumnType& type,
                   const std::vector<Expr*>& children) {
  const BuiltinSymbol& entry = *line.entry;
  if (strcmp(entry.return_type, "-") != 0 && !TypeFits(entry.return_type, type)) return false;
  const std::vector<std::string>& args = line.args;
  if (line.varargs ? children.size() + 1 < args.size() : children.size() != args.size()) {
    return false;
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (!TypeFits(args[std::min(i, args.size() - 1)], children[i]->type())) return false;
  }
  return true;
}

}  // namespace

namespace {

const std::unordered_multimap<std::string, IndexedBuiltin>& BuiltinsBySymbol() {
  static const auto* by_symbol = [] {
    auto* index = new std::unordered_multimap<std::string, IndexedBuiltin>();
    for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
      index->emplace(entry.symbol, IndexBuiltin(entry));
    }
    return index;
  }();
  return *by_symbol;
}

}  // namespace

bool Expr::BoundSymbolIsNamed(const std::string& sql_name) const {
  auto range = BuiltinsBySymbol().equal_range(fn_.scalar_fn.symbol);
  // Symbols outside the table (registered by tests) carry no SQL name.
  if (range.first == range.second) return true;
  for (auto it = range.first; it != range.second; ++it) {
    if (sql_name == it->second.entry->sql_name) return true;
  }
  return false;
}

Status Expr::CheckBuiltinSignature(const std::string& symbol) const {
  // Built-ins read their operands by position and type and the caller reads
  // the result by the node's type: a plan that binds one to other operands
  // would have it read past them.
  const auto* by_symbol = &BuiltinsBySymbol();
  auto range = by_symbol->equal_range(symbol);
  // Symbols outside the table (registered by tests) carry no signature.
  if (range.first == range.second) return Status::OK;
  // A CASE function reads its node as a CASE expression.
  if (strcmp(range.first->second.entry->family, "case") == 0 &&
      dynamic_cast<const CaseExpr*>(this) == nullptr) {
    return InternalError(Substitute("Builtin '$0' with symbol '$1' is a CASE function outside a CASE",
                                    fn_.name.function_name, symbol));
  }
  for (auto it = range.first; it != range.second; ++it) {
    if (SignatureFits(it->second, type_, children_)) return Status::OK;
  }
  std::stringstream types;
  for (size_t i = 0; i < children_.size(); ++i) {
    types << (i > 0 ? "," : "") << children_[i]->type().DebugString();
  }
  return InternalError(Substitute("Builtin '$0' with symbol '$1' cannot take ($2) returning $3",
                                  fn_.name.function_name, symbol, types.str(),
                                  type_.DebugString()));
}

Status Expr::Prepare(Expr* root, RuntimeState* state, const RowDescriptor& row_desc,
                     bool disable_codegen, bool* thread_safe_fn) {
  RETURN_IF_ERROR(root->Prepare(state, row_desc));
  if (state == nullptr || !state->codegen_enabled() || disable_codegen) return Status::OK;
  // The reduced state of constant folding has no code generator: such
  // trees run interpreted.
  LlvmCodeGen* codegen = state->codegen();
  if (codegen == nullptr) return Status::OK;
  if (!root->IsJittable(codegen)) {
    VLOG(1) << "Not generating code for an expression of a type code generation does not take: "
            << root->DebugString();
    return Status::OK;
  }
  root->CodegenExprTree(codegen);
  if (thread_safe_fn != nullptr) *thread_safe_fn = root->codegend_fn_thread_safe();
  return Status::OK;
}

Status Expr::Prepare(const std::vector<Expr*>& exprs, RuntimeState* state,
                     const RowDescriptor& row_desc, bool disable_codegen, bool* thread_safe_fn) {
  for (Expr* expr : exprs) {
    RETURN_IF_ERROR(Prepare(expr, state, row_desc, disable_codegen, thread_safe_fn));
  }
  return Status::OK;
}

Status Expr::Open(RuntimeState* state) {
  for (Expr* child : children_) RETURN_IF_ERROR(child->Open(state));
  opened_ = true;
  return Status::OK;
}

Status Expr::Open(const std::vector<Expr*>& exprs, RuntimeState* state) {
  for (Expr* expr : exprs) RETURN_IF_ERROR(expr->Open(state));
  return Status::OK;
}

void Expr::Close(RuntimeState* state) {
  for (Expr* child : children_) child->Close(state);
  if (cache_entry_ != nullptr) {
    LibCache::instance()->DecrementUseCount(cache_entry_);
    cache_entry_ = nullptr;
  }
}

void Expr::Close(const std::vector<Expr*>& exprs, RuntimeState* state) {
  for (Expr* expr : exprs) expr->Close(state);
}

void Expr::FreeLocalAllocations(const std::vector<Expr*>& exprs) {
  for (const Expr* expr : exprs) {
    if (expr != nullptr) FreeTreeLocalAllocations(expr);
  }
}

void Expr::FreeTreeLocalAllocations(const Expr* expr) {
  orvex_udf::FunctionContext* ctx = expr->scalar_fn_context();
  if (ctx != nullptr) ctx->impl()->FreeLocalAllocations();
  for (const Expr* child : expr->children_) FreeTreeLocalAllocations(child);
}

// --- Base queries ------------------------------------------------------------

bool Expr::IsConstant() const {
  for (const Expr* child : children_) {
    if (!child->IsConstant()) return false;
  }
  return true;
}

int Expr::GetSlotIds(std::vector<int>* slot_ids) const {
  int n = 0;
  for (const Expr* child : children_) n += child->GetSlotIds(slot_ids);
  return n;
}


bool Expr::IsJittable(LlvmCodeGen* codegen) const {
  switch (type_.type) {
    case TYPE_TIMESTAMP:
    case TYPE_DECIMAL:
    case TYPE_CHAR:
      return false;
    default:
      break;
  }
  for (const Expr* child : children_) {
    if (!child->IsJittable(codegen)) return false;
  }
  return true;
}


bool Expr::codegend_fn_thread_safe() const {
  if (wraps_interpreted_fn_) return false;
  for (const Expr* child : children_) {
    if (!child->codegend_fn_thread_safe()) return false;
  }
  return true;
}

bool Expr::IsCodegenAvailable(const std::vector<Expr*>& exprs) {
  for (const Expr* expr : exprs) {
    if (expr->codegen_fn() == nullptr) return false;
  }
  return true;
}

// --- Evaluation into wire form and text ---------------------------------------

void Expr::GetValue(TupleRow* row, bool as_ascii, TColumnValue* col_val) {
  void* value = GetValue(row);
  if (as_ascii) {
    std::string text;
    RawValue::PrintValue(value, type_, output_scale_, &text);
    col_val->__set_string_val(text);
    return;
  }
  if (value == nullptr) return;
  std::string text;
  switch (type_.type) {
    case TYPE_BOOLEAN:
      col_val->__set_bool_val(*reinterpret_cast<bool*>(value));
      break;
    case TYPE_TINYINT:
      col_val->__set_byte_val(*reinterpret_cast<int8_t*>(value));
      break;
    case TYPE_SMALLINT:
      col_val->__set_short_val(*reinterpret_cast<int16_t*>(value));
      break;
    case TYPE_INT:
      col_val->__set_int_val(*reinterpret_cast<int32_t*>(value));
      break;
    case TYPE_BIGINT:
      col_val->__set_long_val(*reinterpret_cast<int64_t*>(value));
      break;
    case TYPE_FLOAT:
      col_val->__set_double_val(*reinterpret_cast<float*>(value));
      break;
    case TYPE_DOUBLE:
      col_val->__set_double_val(*reinterpret_cast<double*>(value));
      break;
    case TYPE_STRING: {
      const StringValue* sv = reinterpret_cast<const StringValue*>(value);
      col_val->__set_string_val(std::string(sv->ptr, sv->len));
      break;
    }
    case TYPE_DECIMAL:
      switch (type_.GetByteSize()) {
        // A slot's value: a 16-byte one is only 8-aligned.
        case 4:
          text = LoadSlot<Decimal4Value>(value).ToString(type_);
          break;
        case 8:
          text = LoadSlot<Decimal8Value>(value).ToString(type_);
          break;
        default:
          text = LoadSlot<Decimal16Value>(value).ToString(type_);
          break;
      }
      col_val->__set_string_val(text);
      break;
    default:
      // TIMESTAMP, and CHAR (which has no field of its own): the printed
      // text is what a reader of the wire form can use.
      RawValue::PrintValue(value, type_, output_scale_, &text);
      col_val->__set_string_val(text);
      break;
  }
}

void Expr::PrintValue(const void* value, std::string* str) {
  RawValue::PrintValue(value, type_, output_scale_, str);
}

void Expr::PrintValue(void* value, std::stringstream* stream) {
  RawValue::PrintValue(value, type_, output_scale_, stream);
}

void Expr::LogOverflow() {
  if (overflow_logged_) return;
  overflow_logged_ = true;
  // Constant folding evaluates without a fragment: nothing to log into.
  if (state_ != nullptr) state_->LogError("Expression overflowed, returning NULL");
}

// --- Debug text ----------------------------------------------------------------

std::string Expr::DebugString() const {
  std::stringstream out;
  out << " type=" << type_.DebugString() << " codegen=" << (codegen_fn_ != nullptr ? "true" : "false");
  if (!children_.empty()) out << " children=" << DebugString(children_);
  return out.str();
}

std::string Expr::DebugString(const std::vector<Expr*>& exprs) {
  std::stringstream out;
  out << "[";
  for (size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out << " ";
    out << exprs[i]->DebugString();
  }
  out << "]";
  return out.str();
}

// --- Results layout ------------------------------------------------------------

int Expr::ComputeResultsLayout(const std::vector<Expr*>& exprs, std::vector<int>* offsets,
                               int* var_result_begin) {
  int byte_size;
  Status status = ComputeResultsLayout(exprs, offsets, var_result_begin, &byte_size);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    return -1;
  }
  return byte_size;
}

Status Expr::ComputeResultsLayout(const std::vector<Expr*>& exprs, std::vector<int>* offsets,
                                  int* var_result_begin, int* byte_size) {
  offsets->clear();
  *var_result_begin = -1;
  *byte_size = 0;
  if (exprs.empty()) return Status::OK;

  std::vector<MemLayoutData> data;
  for (size_t i = 0; i < exprs.size(); ++i) {
    const ColumnType& type = exprs[i]->type();
    MemLayoutData entry;
    entry.expr_index = static_cast<int>(i);
    switch (type.type) {
      case TYPE_STRING:
        entry.byte_size = 16;
        entry.is_variable_length = true;
        break;
      case TYPE_NULL:
      case TYPE_BOOLEAN:
      case TYPE_TINYINT:
      case TYPE_SMALLINT:
      case TYPE_INT:
      case TYPE_BIGINT:
      case TYPE_FLOAT:
      case TYPE_DOUBLE:
      case TYPE_TIMESTAMP:
      case TYPE_DECIMAL:
        entry.byte_size = type.GetByteSize();
        entry.is_variable_length = false;
        break;
      default:
        return InternalError("Cannot lay out a value of type " + type.DebugString() +
                             " among expression results");
    }
    data.push_back(entry);
  }
  // The order of equal entries only has to be the same for the same list.
  std::stable_sort(data.begin(), data.end());

  const int max_alignment = 8;
  int current_alignment = data[0].byte_size;
  int offset = 0;
  offsets->resize(exprs.size());
  for (const MemLayoutData& entry : data) {
    DCHECK_GE(entry.byte_size, current_alignment);
    if (entry.byte_size != current_alignment && current_alignment != max_alignment) {
      offset += entry.byte_size - current_alignment;
      current_alignment = std::min(entry.byte_size, max_alignment);
    }
    (*offsets)[entry.expr_index] = offset;
    if (entry.is_variable_length && *var_result_begin == -1) *var_result_begin = offset;
    offset += entry.byte_size;
  }
  *byte_size = offset;
  return Status::OK;
}

// --- Least and greatest values --------------------------------------------------

void* ExprValue::SetToMin(const ColumnType& type) {
  switch (type.type) {
    case TYPE_NULL:
      return nullptr;
    case TYPE_BOOLEAN:
      return Set(false);
    case TYPE_TINYINT:
      return Set(std::numeric_limits<int8_t>::min());
    case TYPE_SMALLINT:
      return Set(std::numeric_limits<int16_t>::min());
    case TYPE_INT:
      return Set(std::numeric_limits<int32_t>::min());
    case TYPE_BIGINT:
      return Set(std::numeric_limits<int64_t>::min());
    case TYPE_FLOAT:
      return Set(-std::numeric_limits<float>::max());
    case TYPE_DOUBLE:
      return Set(-std::numeric_limits<double>::max());
    default:
      LOG(FATAL) << "SetToMin of " << type.DebugString();
      return nullptr;
  }
}

void* ExprValue::SetToMax(const ColumnType& type) {
  switch (type.type) {
    case TYPE_NULL:
      return nullptr;
    case TYPE_BOOLEAN:
      return Set(true);
    case TYPE_TINYINT:
      return Set(std::numeric_limits<int8_t>::max());
    case TYPE_SMALLINT:
      return Set(std::numeric_limits<int16_t>::max());
    case TYPE_INT:
      return Set(std::numeric_limits<int32_t>::max());
    case TYPE_BIGINT:
      return Set(std::numeric_limits<int64_t>::max());
    case TYPE_FLOAT:
      return Set(std::numeric_limits<float>::max());
    case TYPE_DOUBLE:
      return Set(std::numeric_limits<double>::max());
    default:
      LOG(FATAL) << "SetToMax of " << type.DebugString();
      return nullptr;
  }
}

// --- The built-in families -------------------------------------------------------

void Expr::InitBuiltinsDummy() {
  CompoundPredicate::AndComputeFn(nullptr, nullptr);
  ComputeFunctions::Add_char_char(nullptr, nullptr);
  DecimalOperators::Add_decimal_decimal(nullptr, nullptr);
  DecimalFunctions::Precision(nullptr, nullptr);
  MathFunctions::Pi(nullptr, nullptr);
  StringFunctions::Length(nullptr, nullptr);
  UdfBuiltins::Pi(nullptr);
  UtilityFunctions::Pid(nullptr, nullptr);
  TimestampFunctions::Year(nullptr, nullptr);
  ComputeFunctions::Cast_int_double(nullptr, nullptr);
  ComputeFunctions::Case_int(nullptr, nullptr);
  ConditionalFunctions::IsNull(nullptr, nullptr);
  AggregateFunctions::InitNull(nullptr, nullptr);
}

}  // namespace orvex

// --- Generated code --------------------------------------------------------------

namespace orvex {

const char* Expr::LLVM_CLASS_NAME = "class.orvex::Expr";

llvm::Function* Expr::CodegenExprTree(LlvmCodeGen* codegen) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  return Codegen(codegen);
}

llvm::Type* Expr::GetLlvmReturnType(LlvmCodeGen* codegen) const {
  switch (type_.type) {
    case TYPE_TIMESTAMP: return nullptr;
    case TYPE_STRING: return codegen->GetPtrType(type_);
    default: return codegen->GetType(type_);
  }
}

llvm::Value* Expr::GetNullReturnValue(LlvmCodeGen* codegen) const {
  switch (type_.type) {
    case TYPE_NULL:
    case TYPE_BOOLEAN: return codegen->false_value();
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT: return codegen->GetIntConstant(type_, 0);
    case TYPE_FLOAT:
    case TYPE_DOUBLE: return llvm::ConstantFP::get(codegen->GetType(type_), 0.0);
    case TYPE_STRING: return llvm::ConstantPointerNull::get(codegen->GetPtrType(type_));
    default: LOG(FATAL) << "Not yet implemented."; return nullptr;
  }
}

llvm::Function* Expr::CreateComputeFnPrototype(LlvmCodeGen* codegen, const std::string& name) {
  DCHECK(codegen_fn_ == nullptr) << "A second compute function for one node";
  llvm::Type* ret_type = GetLlvmReturnType(codegen);
  CHECK(ret_type != nullptr) << "No compute function for " << type_;
  LlvmCodeGen::FnPrototype prototype(codegen, name, ret_type);
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("row", codegen->GetPtrType(codegen->ptr_type())));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("state_data", codegen->ptr_type()));
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("is_null", codegen->GetPtrType(codegen->boolean_type())));
  llvm::Function* fn = prototype.GeneratePrototype();
  CHECK(fn != nullptr);
  // Machine code calls these functions as returning bool, int8_t or
  // int16_t, and compiled callers read the whole register: the narrow
  // results must come back extended, as compiled code returns them.
  switch (type_.type) {
    case TYPE_NULL:
    case TYPE_BOOLEAN: fn->addRetAttr(llvm::Attribute::ZExt); break;
    case TYPE_TINYINT:
    case TYPE_SMALLINT: fn->addRetAttr(llvm::Attribute::SExt); break;
    default: break;
  }
  codegen_fn_ = fn;
  return fn;
}

void Expr::CodegenSetIsNullArg(LlvmCodeGen* codegen, llvm::BasicBlock* block, bool value) {
  llvm::Function* fn = block->getParent();
  llvm::Value* is_null_ptr = codegen->GetArgument(fn, 2);
  llvm::IRBuilder<> builder(block);
  builder.CreateStore(value ? codegen->true_value() : codegen->false_value(), is_null_ptr);
}

llvm::Value* Expr::CodegenGetValue(LlvmCodeGen* codegen, llvm::BasicBlock* caller,
                                   llvm::Value* args[3], llvm::BasicBlock* null_block,
                                   llvm::BasicBlock* not_null_block, const char* result_name) {
  DCHECK(codegen_fn_ != nullptr);
  llvm::IRBuilder<> builder(caller);
  llvm::Value* result = builder.CreateCall(codegen_fn_, {args[0], args[1], args[2]}, result_name);
  llvm::Value* is_null = builder.CreateLoad(codegen->boolean_type(), args[2], "child_null");
  builder.CreateCondBr(is_null, null_block, not_null_block);
  return result;
}

llvm::Value* Expr::CodegenGetValue(LlvmCodeGen* codegen, llvm::BasicBlock* caller,
                                   llvm::BasicBlock* null_block,
                                   llvm::BasicBlock* not_null_block, const char* result_name) {
  llvm::Function* fn = caller->getParent();
  llvm::Value* args[3] = {codegen->GetArgument(fn, 0), codegen->GetArgument(fn, 1),
                          codegen->GetArgument(fn, 2)};
  return CodegenGetValue(codegen, caller, args, null_block, not_null_block, result_name);
}

// The default: a function that calls back into the interpreted path of this
// node through the precompiled IrExprGetValue. Every node can be compiled
// this way, so a parent that generates its own code never has to give up
// because of one child.
bool Expr::HasGeneratedWrapper(const ColumnType& type) {
  switch (type.type) {
    case TYPE_NULL:
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_STRING: return true;
    default: return false;
  }
}

llvm::Function* Expr::Codegen(LlvmCodeGen* codegen) {
  llvm::Type* expr_type = codegen->GetType(Expr::LLVM_CLASS_NAME);
  llvm::Type* row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  CHECK(expr_type != nullptr) << "The module has no " << Expr::LLVM_CLASS_NAME;
  CHECK(row_type != nullptr) << "The module has no " << TupleRow::LLVM_CLASS_NAME;
  llvm::Function* get_value = codegen->GetFunction(IRFunction::IR_EXPR_GET_VALUE);
  // Types without a value form are refused before any IR is built.
  if (!HasGeneratedWrapper(type_)) {
    LOG(FATAL) << "No generated wrapper for " << type_;
    return nullptr;
  }

  llvm::Function* fn = CreateComputeFnPrototype(codegen, "ExprFn");
  llvm::LLVMContext& ctx = codegen->context();
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::IRBuilder<> builder(entry);
  llvm::Value* row = builder.CreateBitCast(codegen->GetArgument(fn, 0), row_type->getPointerTo(),
                                           "row_ptr");
  llvm::Value* self = codegen->CastPtrToLlvmPtr(expr_type->getPointerTo(), this);
  llvm::Value* raw = builder.CreateCall(get_value, {self, row}, "raw");
  llvm::Value* is_null = builder.CreateIsNull(raw, "is_null_result");
  builder.CreateStore(is_null, codegen->GetArgument(fn, 2));
  llvm::BasicBlock* null_block;
  llvm::BasicBlock* not_null_block;
  codegen->CreateIfElseBlocks(fn, "null", "not_null", &null_block, &not_null_block);
  builder.CreateCondBr(is_null, null_block, not_null_block);

  builder.SetInsertPoint(null_block);
  builder.CreateRet(GetNullReturnValue(codegen));

  builder.SetInsertPoint(not_null_block);
  switch (type_.type) {
    case TYPE_NULL: builder.CreateRet(codegen->false_value()); break;
    case TYPE_BOOLEAN: {
      // A boolean result is one byte; any value but 0 is true.
      llvm::Value* byte = builder.CreateLoad(codegen->tinyint_type(), raw, "byte");
      builder.CreateRet(builder.CreateICmpNE(byte, codegen->GetIntConstant(TYPE_TINYINT, 0)));
      break;
    }
    case TYPE_STRING:
      builder.CreateRet(builder.CreateBitCast(raw, codegen->GetPtrType(type_)));
      break;
    default: {
      llvm::Type* t = codegen->GetType(type_);
      llvm::Value* typed = builder.CreateBitCast(raw, t->getPointerTo());
      builder.CreateRet(builder.CreateLoad(t, typed, "val"));
      break;
    }
  }
  // The wrapper writes the node's result_ on every call: not for sharing
  // between threads.
  wraps_interpreted_fn_ = true;
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

llvm::Function* Expr::CreateIrFunctionPrototype(LlvmCodeGen* codegen, const std::string& name,
                                                llvm::Value* (*args)[2]) {
  llvm::Type* ret_type = CodegenAnyVal::GetLoweredType(codegen, type_);
  LlvmCodeGen::FnPrototype prototype(codegen, name, ret_type);
  prototype.AddArgument(LlvmCodeGen::NamedVariable("context", codegen->ptr_type()));
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("row", codegen->GetPtrType(TupleRow::LLVM_CLASS_NAME)));
  llvm::Function* fn = prototype.GeneratePrototype(nullptr, *args);
  CHECK(fn != nullptr);
  return fn;
}

Status Expr::GetIrComputeFn(RuntimeState* state, llvm::Function** fn) {
  LlvmCodeGen* codegen = state->codegen();
  DCHECK(codegen != nullptr);
  if (codegen == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "The fragment has no code generator");
  }
  return GetWrapperIrComputeFunction(codegen, fn);
}

Status Expr::GetWrapperIrComputeFunction(LlvmCodeGen* codegen, llvm::Function** fn) {
  llvm::Value* args[2];
  llvm::Function* wrapper = CreateIrFunctionPrototype(codegen, "ExprWrapper", &args);
  llvm::LLVMContext& ctx = codegen->context();
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", wrapper);
  llvm::IRBuilder<> builder(entry);
  llvm::Function* get_value = codegen->GetFunction(IRFunction::IR_EXPR_GET_VALUE);
  llvm::Value* self = codegen->CastPtrToLlvmPtr(codegen->GetPtrType(Expr::LLVM_CLASS_NAME), this);
  llvm::Value* raw = builder.CreateCall(get_value, {self, args[1]}, "raw");
  CodegenAnyVal result = CodegenAnyVal::GetNonNullVal(codegen, &builder, type_, "result");
  llvm::Value* is_null = builder.CreateIsNull(raw, "is_null");
  result.SetIsNull(is_null);
  llvm::BasicBlock* null_block;
  llvm::BasicBlock* non_null_block;
  codegen->CreateIfElseBlocks(wrapper, "null", "non_null", &null_block, &non_null_block);
  builder.CreateCondBr(is_null, null_block, non_null_block);

  builder.SetInsertPoint(null_block);
  builder.CreateRet(result.value());

  builder.SetInsertPoint(non_null_block);
  result.SetFromRawPtr(raw);
  builder.CreateRet(result.value());

  *fn = codegen->FinalizeFunction(wrapper);
  DCHECK(*fn != nullptr);
  if (*fn == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "The generated expression wrapper did not verify");
  }
  return Status::OK;
}

void Expr::SetComputeFn(void* jitted_fn, int scratch_size) {
  DCHECK_EQ(scratch_size, 0);
  DCHECK(!wraps_interpreted_fn_) << "A wrapper of the interpreted path would call itself";
  jitted_compute_fn_ = jitted_fn;
  compute_fn_ = &Expr::EvalCodegendComputeFn;
}

void* Expr::EvalCodegendComputeFn(Expr* expr, TupleRow* row) {
  DCHECK(expr->jitted_compute_fn_ != nullptr);
  void* fn = expr->jitted_compute_fn_;
  bool is_null = false;
  ExprValue* r = &expr->result_;
  void* result = nullptr;
  switch (expr->type_.type) {
    case TYPE_NULL: return nullptr;
#define ORVEX_CALL_JITTED(TYPE, T, member)                                        \
  case TYPE: {                                                                    \
    r->member = reinterpret_cast<T (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr, \
                                                                     &is_null);  \
    result = &r->member;                                                          \
    break;                                                                        \
  }
    ORVEX_CALL_JITTED(TYPE_BOOLEAN, bool, bool_val)
    ORVEX_CALL_JITTED(TYPE_TINYINT, int8_t, tinyint_val)
    ORVEX_CALL_JITTED(TYPE_SMALLINT, int16_t, smallint_val)
    ORVEX_CALL_JITTED(TYPE_INT, int32_t, int_val)
    ORVEX_CALL_JITTED(TYPE_BIGINT, int64_t, bigint_val)
    ORVEX_CALL_JITTED(TYPE_FLOAT, float, float_val)
    ORVEX_CALL_JITTED(TYPE_DOUBLE, double, double_val)
#undef ORVEX_CALL_JITTED
    case TYPE_STRING:
      result = reinterpret_cast<StringValue* (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr,
                                                                                &is_null);
      break;
    default: LOG(FATAL) << "No machine-code call for " << expr->type_; return nullptr;
  }
  return is_null ? nullptr : result;
}

orvex_udf::AnyVal* Expr::GetConstVal() {
  DCHECK(opened_);
  if (!IsConstant()) return nullptr;
  // A type without a UDF value (CHAR, the null type) or a DECIMAL width the
  // plan got wrong leaves the value unknown: null.
  if (constant_val_ == nullptr) constant_val_ = AnyValUtil::MakeAnyVal(GetValue(nullptr), type_);
  return constant_val_.get();
}

}  // namespace orvex

namespace orvex {

llvm::Function* Expr::CodegenConstantFn(LlvmCodeGen* codegen, const char* name,
                                        llvm::Value* value, bool is_null) {
  llvm::Function* fn = CreateComputeFnPrototype(codegen, name);
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(codegen->context(), "entry", fn);
  CodegenSetIsNullArg(codegen, entry, is_null);
  llvm::IRBuilder<> builder(entry);
  builder.CreateRet(value);
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

}  // namespace orvex

namespace orvex {

llvm::Function* Expr::CodegenOperator(LlvmCodeGen* codegen, const char* name,
                                      const CodegenOp& op) {
  for (Expr* child : children_) {
    if (child->Codegen(codegen) == nullptr) return nullptr;
  }
  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, name);
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* compute = llvm::BasicBlock::Create(ctx, "compute", fn);
  llvm::BasicBlock* null_block = llvm::BasicBlock::Create(ctx, "null_block", fn);
  llvm::BasicBlock* ret = llvm::BasicBlock::Create(ctx, "ret", fn);

  // Each child in a block of its own; the first NULL ends the call.
  std::vector<llvm::Value*> values;
  llvm::BasicBlock* current = entry;
  for (int i = 0; i < GetNumChildren(); ++i) {
    llvm::BasicBlock* next =
        i + 1 < GetNumChildren() ? llvm::BasicBlock::Create(ctx, "child_not_null", fn, compute)
                                 : compute;
    values.push_back(children_[i]->CodegenGetValue(codegen, current, ret, next, "child_result"));
    current = next;
  }
  if (GetNumChildren() == 0) llvm::IRBuilder<>(entry).CreateBr(compute);

  llvm::IRBuilder<> builder(compute);
  llvm::Value* result = op(&builder, values, null_block);
  llvm::BasicBlock* result_block = builder.GetInsertBlock();
  builder.CreateBr(ret);

  if (llvm::pred_empty(null_block)) {
    null_block->eraseFromParent();
  } else {
    builder.SetInsertPoint(null_block);
    builder.CreateStore(codegen->true_value(), codegen->GetArgument(fn, 2));
    builder.CreateBr(ret);
  }

  builder.SetInsertPoint(ret);
  std::vector<llvm::BasicBlock*> preds(llvm::pred_begin(ret), llvm::pred_end(ret));
  llvm::PHINode* phi = builder.CreatePHI(GetLlvmReturnType(codegen), preds.size(), "tmp_phi");
  for (llvm::BasicBlock* pred : preds) {
    phi->addIncoming(pred == result_block ? result : GetNullReturnValue(codegen), pred);
  }
  builder.CreateRet(phi);
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

}  // namespace orvex
