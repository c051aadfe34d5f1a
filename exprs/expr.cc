// Copyright (c) the Orvex developers.

#include "exprs/expr.h"

#include <sstream>

#include "exprs/literal.h"
#include "generated/Exprs_types.h"
#include "gutil/strings/substitute.h"
#include "udf/udf-internal.h"
#include "util/object-pool.h"

namespace orvex {

Status Expr::CreateExprTree(ObjectPool* pool, const TExpr& texpr, Expr** root) {
  *root = nullptr;
  if (texpr.nodes.empty()) return Status::OK;
  int node_idx = 0;
  Expr* result;
  RETURN_IF_ERROR(CreateTreeFromNodes(pool, texpr.nodes, &node_idx, &result));
  if (node_idx + 1 != static_cast<int>(texpr.nodes.size())) {
    return Status(strings::Substitute("expression tree of $0 nodes ends after node $1",
                                      texpr.nodes.size(), node_idx));
  }
  *root = result;
  return Status::OK;
}

Status Expr::CreateTreeFromNodes(ObjectPool* pool, const std::vector<TExprNode>& nodes,
                                 int* node_idx, Expr** root) {
  const TExprNode& node = nodes[*node_idx];
  switch (node.node_type) {
    case TExprNodeType::BOOL_LITERAL:
    case TExprNodeType::INT_LITERAL:
    case TExprNodeType::FLOAT_LITERAL:
    case TExprNodeType::STRING_LITERAL:
    case TExprNodeType::DECIMAL_LITERAL:
    case TExprNodeType::NULL_LITERAL: {
      Literal* literal;
      RETURN_IF_ERROR(Literal::Create(node, &literal));
      *root = pool->Add(literal);
      // Literals have no children, so the tree ends at this node.
      return Status::OK;
    }
    default:
      return Status(strings::Substitute("expression node type $0 is not supported",
                                        static_cast<int>(node.node_type)));
  }
}

Status Expr::Prepare(const std::vector<Expr*>& exprs, RuntimeState* state,
                     const RowDescriptor& row_desc, bool disable_codegen, bool* thread_safe) {
  bool all_thread_safe = true;
  for (Expr* expr : exprs) {
    RETURN_IF_ERROR(PrepareTree(expr, state, row_desc));
    all_thread_safe = all_thread_safe && expr->IsThreadSafe();
  }
  if (thread_safe != nullptr) *thread_safe = all_thread_safe;
  return Status::OK;
}

Status Expr::PrepareTree(Expr* expr, RuntimeState* state, const RowDescriptor& row_desc) {
  for (Expr* child : expr->children_) RETURN_IF_ERROR(PrepareTree(child, state, row_desc));
  return expr->Prepare(state, row_desc);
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

std::string Expr::DebugString() const {
  std::stringstream out;
  out << "Expr(type=" << type_.DebugString();
  if (!children_.empty()) {
    out << " children=[";
    for (size_t i = 0; i < children_.size(); ++i) {
      if (i > 0) out << " ";
      out << children_[i]->DebugString();
    }
    out << "]";
  }
  out << ")";
  return out.str();
}

}  // namespace orvex
