// Copyright (c) the Orvex developers.
//
// Calls of built-ins in tests, built the way plans build them: the function
// is found by SQL name and argument types in the built-in table, a
// COMPUTE_FUNCTION_CALL node list (expr-test-util's node builders) with
// literal or slot-reference children goes through Expr::CreateExprTree,
// and Prepare binds the symbol through the library cache. Unlike
// ExprFixture's fixed row, slot references read a one-tuple row laid out
// for the call's own argument types (any number of strings, timestamps,
// decimals), so results can be checked to view the row's bytes.

#ifndef ORVEX_EXPRS_BUILTIN_TEST_UTIL_H
#define ORVEX_EXPRS_BUILTIN_TEST_UTIL_H

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/builtin-symbols.h"
#include "exprs/expr-test-util.h"
#include "exprs/expr.h"
#include "generated/OrvexInternalService_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/lib-cache.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"
#include "util/decimal-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/object-pool.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_string(local_library_dir);

namespace orvex {

// One argument of a call: its type and value (NULL when is_null). Fixed
// width values are kept as their in-memory bytes.
struct TestArg {
  ColumnType type;
  bool is_null = false;
  std::string bytes;

  static TestArg Str(const std::string& s) { return {ColumnType(TYPE_STRING), false, s}; }
  template <typename T>
  static TestArg Fixed(PrimitiveType t, T v) {
    return {ColumnType(t), false, std::string(reinterpret_cast<const char*>(&v), sizeof(v))};
  }
  static TestArg Int(int32_t v) { return Fixed(TYPE_INT, v); }
  static TestArg Big(int64_t v) { return Fixed(TYPE_BIGINT, v); }
  static TestArg Null(const ColumnType& type) { return {type, true, ""}; }
};

// The type's name as the built-in tables write it.
inline std::string SqlTypeName(const ColumnType& type) {
  const std::string name = TypeToString(type.type);
  return name == "BOOL" ? "BOOLEAN" : name;
}

inline ColumnType TypeOfSqlName(const std::string& name) {
  const PrimitiveType types[] = {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT,
                                 TYPE_BIGINT,  TYPE_FLOAT,   TYPE_DOUBLE,   TYPE_STRING,
                                 TYPE_TIMESTAMP};
  for (PrimitiveType t : types) {
    if (name == SqlTypeName(ColumnType(t))) return ColumnType(t);
  }
  return ColumnType(TYPE_INVALID);
}

// The table's entry for 'sql_name' over arguments of 'types', or null.
inline const BuiltinSymbol* FindBuiltin(const std::string& sql_name,
                                        const std::vector<ColumnType>& types) {
  std::vector<std::string> want;
  for (const ColumnType& t : types) want.push_back(SqlTypeName(t));
  for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
    if (sql_name != entry.sql_name) continue;
    std::vector<std::string> have;
    std::string args = entry.arg_types;
    if (args != "-") {
      size_t start = 0;
      while (true) {
        size_t comma = args.find(',', start);
        have.push_back(args.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    bool varargs = !have.empty() && have.back().size() > 3 &&
                   have.back().compare(have.back().size() - 3, 3, "...") == 0;
    if (varargs) have.back().resize(have.back().size() - 3);
    // The repeated last type may stand zero or more times.
    bool match = varargs ? want.size() + 1 >= have.size() : want.size() == have.size();
    for (size_t i = 0; match && i < want.size(); ++i) {
      match = want[i] == have[std::min(i, have.size() - 1)];
    }
    if (match) return &entry;
  }
  return nullptr;
}

// Builds, prepares and evaluates built-in calls. One per test; the process
// gets its library cache and execution environment on first use.
class BuiltinCaller {
 public:
  BuiltinCaller() : BuiltinCaller("alice", "sales") {}
  // The session's user and database and the coordinator's process id.
  BuiltinCaller(const std::string& user, const std::string& database, int32_t pid = 4242) {
    InitProcess();
    TQueryCtx query_ctx;
    query_ctx.session.connected_user = user;
    query_ctx.session.database = database;
    query_ctx.pid = pid;
    query_ctx.now_string = "2026-12-18 06:00:00";
    state_.reset(new RuntimeState(query_ctx));
  }
  ~BuiltinCaller() {
    for (Expr* e : exprs_) e->Close(state_.get());
    mem_pool_.FreeAll();
  }

  RuntimeState* state() { return state_.get(); }

  // The call of 'sql_name' over 'args', prepared and opened; the arguments
  // are literals, or slot references of the row when 'slots' (only the
  // first 'num_slots' of them when that is not negative). 'ret' overrides
  // the table's return type (DECIMAL needs its precision). Null, with a
  // test failure, when the table has no such function or the call does not
  // prepare.
  Expr* Call(const std::string& sql_name, const std::vector<TestArg>& args, bool slots = false,
             const ColumnType* ret = nullptr, int num_slots = -1) {
    std::vector<ColumnType> types;
    for (const TestArg& a : args) types.push_back(a.type);
    const BuiltinSymbol* entry = FindBuiltin(sql_name, types);
    if (entry == nullptr) {
      ADD_FAILURE() << "no built-in " << sql_name << " for these argument types";
      return nullptr;
    }
    const ColumnType ret_type = ret != nullptr ? *ret : TypeOfSqlName(entry->return_type);
    std::vector<TColumnType> fn_args;
    for (const TestArg& a : args) fn_args.push_back(a.type.ToThrift());
    return Build(TExprNodeType::COMPUTE_FUNCTION_CALL, sql_name, *entry, args,
                 !slots ? 0 : num_slots < 0 ? args.size() : num_slots, ret_type, fn_args);
  }

  // CAST('arg' AS 'target') bound to the table's cast between their types
  // (DECIMAL with its precision and scale), as the planner sends it: the
  // function's argument types are the source and the target. 'arg' is a
  // slot of the row when 'slot'.
  Expr* Cast(const TestArg& arg, const ColumnType& target, bool slot = false) {
    const BuiltinSymbol* found = nullptr;
    for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
      if (strcmp(entry.sql_name, "-") == 0 && strstr(entry.symbol, "Cast_") != nullptr &&
          SqlTypeName(target) == entry.return_type && SqlTypeName(arg.type) == entry.arg_types) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) {
      ADD_FAILURE() << "no cast from " << arg.type.DebugString() << " to "
                    << target.DebugString();
      return nullptr;
    }
    return Build(TExprNodeType::CAST_EXPR, "cast", *found, {arg}, slot ? 1 : 0, target,
                 {arg.type.ToThrift(), target.ToThrift()});
  }

 private:
  Expr* Build(TExprNodeType::type node_type, const std::string& sql_name,
              const BuiltinSymbol& entry, const std::vector<TestArg>& args, size_t slot_args,
              const ColumnType& ret_type, const std::vector<TColumnType>& fn_args) {
    if (slot_args > 0) BuildRow(std::vector<TestArg>(args.begin(), args.begin() + slot_args));
    std::vector<expr_test::N> children;
    for (size_t i = 0; i < args.size(); ++i) {
      // Built as INT, then given the argument's full type: a decimal's
      // carries its precision and scale.
      children.push_back(i < slot_args ? expr_test::Slot(static_cast<int>(i), TYPE_INT)
                                       : Literal(args[i]));
      children.back().node.type = args[i].type.ToThrift();
    }
    // A DECIMAL result is built the same way as a DECIMAL argument.
    const PrimitiveType built_as = ret_type.type == TYPE_DECIMAL ? TYPE_INT : ret_type.type;
    expr_test::N call =
        expr_test::Call(node_type, built_as, sql_name, entry.symbol, std::move(children));
    call.node.type = ret_type.ToThrift();
    call.node.fn.ret_type = call.node.type;
    call.node.fn.arg_types = fn_args;
    call.node.fn.has_var_args = std::string(entry.arg_types).find("...") != std::string::npos;
    const TExpr texpr = expr_test::Flatten(call);
    Expr* root = nullptr;
    Status status = Expr::CreateExprTree(&pool_, texpr, &root);
    if (!status.ok()) {
      ADD_FAILURE() << sql_name << ": " << status.GetErrorMsg();
      return nullptr;
    }
    status = Expr::Prepare(root, state_.get(), slot_args > 0 ? *row_desc_ : empty_row_desc_, true);
    if (status.ok()) status = Expr::Open({root}, state_.get());
    if (!status.ok()) {
      ADD_FAILURE() << sql_name << ": " << status.GetErrorMsg();
      return nullptr;
    }
    exprs_.push_back(root);
    return root;
  }

 public:

  // The value of 'e' on the row of the last slot call.
  void* Eval(Expr* e) { return e->GetValue(reinterpret_cast<TupleRow*>(row_)); }

  std::optional<std::string> EvalString(const std::string& sql_name,
                                        const std::vector<TestArg>& args, bool slots = false) {
    Expr* e = Call(sql_name, args, slots);
    if (e == nullptr) return std::string("<no call>");
    const StringValue* v = static_cast<const StringValue*>(Eval(e));
    if (v == nullptr) return std::nullopt;
    EXPECT_GE(v->len, 0);
    return std::string(v->ptr, v->len);
  }

  // An INT, BIGINT or BOOLEAN result.
  std::optional<int64_t> EvalInt(const std::string& sql_name, const std::vector<TestArg>& args,
                                 bool slots = false) {
    Expr* e = Call(sql_name, args, slots);
    if (e == nullptr) return -999999;
    const void* v = Eval(e);
    if (v == nullptr) return std::nullopt;
    switch (e->type().type) {
      case TYPE_BOOLEAN: return *static_cast<const bool*>(v) ? 1 : 0;
      case TYPE_INT: return *static_cast<const int32_t*>(v);
      case TYPE_BIGINT: return *static_cast<const int64_t*>(v);
      default: ADD_FAILURE() << "not an integer result"; return -999999;
    }
  }

  // Where string argument i of the last slot call lies.
  const StringValue& slot_string(int i) const { return slot_strings_[i]; }

  // Another tuple of the last slot call's layout, holding 'args' (as many
  // as that call read from its row). A row holding it is the address of a
  // pointer to it.
  Tuple* MakeTuple(const std::vector<TestArg>& args) {
    const DescriptorTbl& tbl = state_->desc_tbl();
    Tuple* tuple = Tuple::Create(tbl.GetTupleDescriptor(0)->byte_size(), &mem_pool_);
    slot_strings_.assign(args.size(), StringValue());
    for (size_t i = 0; i < args.size(); ++i) {
      const SlotDescriptor* slot = tbl.GetSlotDescriptor(static_cast<int>(i));
      if (args[i].is_null) {
        tuple->SetNull(slot->null_indicator_offset());
        continue;
      }
      void* dst = tuple->GetSlot(slot->tuple_offset());
      if (args[i].type.type == TYPE_STRING) {
        // Bytes of their own, so that a view can be told from a copy.
        strings_.push_back(args[i].bytes);
        StringValue sv(const_cast<char*>(strings_.back().data()),
                       static_cast<int>(strings_.back().size()));
        memcpy(dst, &sv, sizeof(sv));
        slot_strings_[i] = sv;
      } else {
        memcpy(dst, args[i].bytes.data(), args[i].bytes.size());
      }
    }
    return tuple;
  }

 private:
  static void InitProcess() {
    static ScopedTempDir* dir = nullptr;
    static std::unique_ptr<ExecEnv> env;
    if (dir != nullptr) return;
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
    dir = ScopedTempDir::UntilExit();
    FLAGS_local_library_dir = dir->path();
    if (LibCache::instance() == nullptr) CHECK(LibCache::Init().ok());
    if (ExecEnv::GetInstance() == nullptr) env = ExecEnv::CreateForTests();
  }

  static expr_test::N Literal(const TestArg& a) {
    if (a.is_null) return expr_test::Null(a.type.type);
    switch (a.type.type) {
      case TYPE_STRING: return expr_test::Str(a.bytes);
      case TYPE_BOOLEAN: return expr_test::Bool(a.bytes[0] != 0);
      case TYPE_FLOAT: {
        float f;
        memcpy(&f, a.bytes.data(), sizeof(f));
        return expr_test::Double(f, TYPE_FLOAT);
      }
      case TYPE_DOUBLE: {
        double d;
        memcpy(&d, a.bytes.data(), sizeof(d));
        return expr_test::Double(d, TYPE_DOUBLE);
      }
      default: {
        // The integers, sign-extended from their width.
        int64_t v = 0;
        switch (a.bytes.size()) {
          case 1: v = static_cast<int8_t>(a.bytes[0]); break;
          case 2: { int16_t x; memcpy(&x, a.bytes.data(), 2); v = x; break; }
          case 4: { int32_t x; memcpy(&x, a.bytes.data(), 4); v = x; break; }
          default: memcpy(&v, a.bytes.data(), 8); break;
        }
        return expr_test::Int(v, a.type.type);
      }
    }
  }

  // A descriptor table with one nullable tuple of the arguments' types and
  // a row holding that tuple filled with the arguments.
  void BuildRow(const std::vector<TestArg>& args) {
    std::vector<ColumnType> types;
    for (const TestArg& a : args) types.push_back(a.type);
    DescriptorTblBuilder builder;
    builder.AddTuple(types, true);
    DescriptorTbl* tbl = builder.Build(&pool_);
    state_->set_desc_tbl(tbl);
    row_desc_.reset(new RowDescriptor(*tbl, {0}, {false}));
    Tuple* tuple = MakeTuple(args);
    row_[0] = tuple;
  }

  std::unique_ptr<RuntimeState> state_;
  ObjectPool pool_;
  MemTracker tracker_;
  MemPool mem_pool_{&tracker_};
  std::vector<Expr*> exprs_;
  RowDescriptor empty_row_desc_;
  std::unique_ptr<RowDescriptor> row_desc_;
  Tuple* row_[1] = {nullptr};
  std::deque<std::string> strings_;
  std::vector<StringValue> slot_strings_;
};

}  // namespace orvex

#endif
