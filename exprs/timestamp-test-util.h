// Copyright (c) the Orvex developers.
//
// Built-ins under test the way plans reach them: a compute-function call whose
// symbol comes from the built-in symbol table (by SQL name and argument
// types) over argument nodes written with expr-test-util.h (literals, slot
// references into a one-tuple row of any slot types), built with
// Expr::CreateExprTree, prepared against a runtime state (which binds the
// symbol through the library cache) and opened.
//
// BuiltinTestEnv is process-wide (an execution environment for tests, the
// library cache and a runtime state whose query started at 'now'); a
// BuiltinRow is one row over a fixed list of slot types.

#ifndef ORVEX_EXPRS_TIMESTAMP_TEST_UTIL_H
#define ORVEX_EXPRS_TIMESTAMP_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exprs/builtin-symbols.h"
#include "exprs/expr-test-util.h"
#include "exprs/expr.h"
#include "generated/OrvexInternalService_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/lib-cache-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/object-pool.h"
#include "util/test-util.h"

namespace orvex {

class BuiltinTestEnv {
 public:
  // 'slot_types' are the slots of the one tuple every row holds; slot ids
  // are their positions.
  BuiltinTestEnv(const std::vector<ColumnType>& slot_types, const std::string& now)
    : slot_types_(slot_types) {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
    env_ = ExecEnv::CreateForTests();
    InitLibCacheForTests();
    TQueryCtx query_ctx;
    query_ctx.now_string = now;
    state_.reset(new RuntimeState(query_ctx));
    DescriptorTblBuilder builder;
    builder.AddTuple(slot_types);
    desc_tbl_ = builder.Build(&pool_);
    state_->set_desc_tbl(desc_tbl_);
    row_desc_.reset(new RowDescriptor(*desc_tbl_, {0}, {false}));
  }

  RuntimeState* state() { return state_.get(); }
  const RowDescriptor& row_desc() const { return *row_desc_; }
  const SlotDescriptor* slot(int id) const { return desc_tbl_->GetSlotDescriptor(id); }
  const ColumnType& slot_type(int id) const { return slot_types_[id]; }
  int num_slots() const { return static_cast<int>(slot_types_.size()); }
  int tuple_size() const { return desc_tbl_->GetTupleDescriptor(0)->byte_size(); }

  static ColumnType TypeOf(const std::string& name) {
    for (PrimitiveType t : {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT, TYPE_BIGINT,
                            TYPE_FLOAT, TYPE_DOUBLE, TYPE_STRING, TYPE_TIMESTAMP}) {
      if (name == TypeName(ColumnType(t))) return ColumnType(t);
    }
    LOG(FATAL) << "no test type " << name;
    return ColumnType();
  }

  // A slot reference to slot 'slot_id'.
  expr_test::N SlotArg(int slot_id) const {
    return expr_test::Slot(slot_id, slot_types_[slot_id].type);
  }

  // The call of the built-in named 'sql_name' whose arguments are of the
  // types of 'args', as the plan would send it; null with the failure in
  // '*status' when it does not build, prepare or open.
  Expr* Call(const std::string& sql_name, const std::vector<expr_test::N>& args,
             Status* status) {
    std::string arg_types;
    for (const expr_test::N& arg : args) {
      if (!arg_types.empty()) arg_types += ",";
      arg_types += TypeName(ColumnType(arg.node.type));
    }
    if (arg_types.empty()) arg_types = "-";
    const BuiltinSymbol* entry = nullptr;
    for (const BuiltinSymbol& e : BuiltinSymbolTable()) {
      if (sql_name == e.sql_name && arg_types == e.arg_types) entry = &e;
    }
    if (entry == nullptr) {
      *status = Status("no built-in " + sql_name + "(" + arg_types + ")");
      return nullptr;
    }
    return CallSymbol(sql_name, entry->symbol, TypeOf(entry->return_type), args, status);
  }

  // The same with the symbol and the result type given.
  Expr* CallSymbol(const std::string& name, const std::string& symbol, const ColumnType& ret,
                   const std::vector<expr_test::N>& args, Status* status) {
    TExpr texpr = expr_test::Flatten(expr_test::Call(TExprNodeType::COMPUTE_FUNCTION_CALL,
                                                     ret.type, name, symbol, args));
    Expr* expr = nullptr;
    *status = Expr::CreateExprTree(&pool_, texpr, &expr);
    if (status->ok()) *status = Expr::Prepare(expr, state_.get(), *row_desc_, true);
    if (status->ok()) *status = Expr::Open({expr}, state_.get());
    return status->ok() ? expr : nullptr;
  }

  // The type's name in the symbol table.
  static std::string TypeName(const ColumnType& type) {
    std::string name = TypeToString(type.type);
    return name == "BOOL" ? "BOOLEAN" : name;
  }

 private:
  ObjectPool pool_;
  std::vector<ColumnType> slot_types_;
  std::unique_ptr<ExecEnv> env_;
  std::unique_ptr<RuntimeState> state_;
  DescriptorTbl* desc_tbl_ = nullptr;
  std::unique_ptr<RowDescriptor> row_desc_;
};

// One row of the environment's tuple; every slot starts NULL. Strings are
// views of the caller's bytes, which must outlive the row's use.
class BuiltinRow {
 public:
  explicit BuiltinRow(const BuiltinTestEnv& env)
    : env_(env), bytes_(env.tuple_size() + 16, 0) {
    tuple_ = reinterpret_cast<Tuple*>(Aligned());
    for (int i = 0; i < env.num_slots(); ++i) SetNull(i);
  }
  BuiltinRow(const BuiltinRow&) = delete;
  BuiltinRow& operator=(const BuiltinRow&) = delete;

  void SetNull(int slot_id) { tuple_->SetNull(env_.slot(slot_id)->null_indicator_offset()); }
  template <typename T>
  void Set(int slot_id, const T& value) {
    const SlotDescriptor* slot = env_.slot(slot_id);
    tuple_->SetNotNull(slot->null_indicator_offset());
    tuple_->SetSlotValue<T>(slot->tuple_offset(), value);
  }
  void SetString(int slot_id, const std::string& value) {
    Set(slot_id, StringValue(const_cast<char*>(value.data()), static_cast<int>(value.size())));
  }
  // The row would point into a temporary.
  void SetString(int slot_id, std::string&& value) = delete;

  TupleRow* row() { return reinterpret_cast<TupleRow*>(&tuple_); }

 private:
  uint8_t* Aligned() {
    uintptr_t p = reinterpret_cast<uintptr_t>(bytes_.data());
    return reinterpret_cast<uint8_t*>((p + 15) & ~uintptr_t{15});
  }

  const BuiltinTestEnv& env_;
  std::vector<uint8_t> bytes_;
  Tuple* tuple_;
};

}  // namespace orvex

#endif
