// Copyright (c) the Orvex developers.
//
// An expression tree built from the planner's flattened form. For now the
// tree holds the literals only (what partition keys are made of); every
// other node type is refused with an error when the tree is built.
//
// An expression keeps the value of its last evaluation in its own buffer,
// so one expression serves one thread at a time.

#ifndef ORVEX_EXPRS_EXPR_H
#define ORVEX_EXPRS_EXPR_H

#include <string>
#include <vector>

#include "common/status.h"
#include "runtime/types.h"

namespace orvex_udf {
class FunctionContext;
}

namespace orvex {

class ObjectPool;
class RowDescriptor;
class RuntimeState;
class TExpr;
class TExprNode;
class TupleRow;

class Expr {
 public:
  virtual ~Expr() {}

  // Builds the tree of 'texpr' into 'pool'. An empty node list gives a null
  // expression. A malformed list (wrong child counts, nodes left over) or a
  // node this build cannot evaluate is an error.
  static Status CreateExprTree(ObjectPool* pool, const TExpr& texpr, Expr** root);

  // Prepares each expression in turn; the first error stops the loop and is
  // returned. 'thread_safe', when given, says whether the expressions may be
  // evaluated from several threads at once.
  static Status Prepare(const std::vector<Expr*>& exprs, RuntimeState* state,
                        const RowDescriptor& row_desc, bool disable_codegen,
                        bool* thread_safe = nullptr);

  // Gives back the per-row memory of the function contexts in the trees
  // (the strings scalar functions returned). Operators call it once no value
  // of the previous batch is read any more; aggregate contexts keep theirs
  // until they close, since their results sit in output tuples uncopied.
  static void FreeLocalAllocations(const std::vector<Expr*>& exprs);

  // The value for 'row'; null for SQL NULL. Valid until the next call.
  virtual void* GetValue(TupleRow* row) = 0;

  const ColumnType& type() const { return type_; }
  const std::vector<Expr*>& children() const { return children_; }

  virtual std::string DebugString() const;

 protected:
  explicit Expr(const ColumnType& type) : type_(type) {}

  // Prepares this expression after its children.
  virtual Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
    return Status::OK;
  }
  virtual bool IsThreadSafe() const { return false; }

  // The function context of a node that calls a function, or null. Only
  // per-row contexts answer here: see FreeLocalAllocations.
  virtual orvex_udf::FunctionContext* scalar_fn_context() const { return nullptr; }

  ColumnType type_;
  std::vector<Expr*> children_;

 private:
  // Builds the node at '*node_idx' and its subtree, advancing the index.
  static Status CreateTreeFromNodes(ObjectPool* pool, const std::vector<TExprNode>& nodes,
                                    int* node_idx, Expr** root);
  static Status PrepareTree(Expr* expr, RuntimeState* state, const RowDescriptor& row_desc);
  static void FreeTreeLocalAllocations(const Expr* expr);
};

}  // namespace orvex

#endif
