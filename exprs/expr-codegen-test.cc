// Copyright (c) the Orvex developers.
//
// Generated expression code against the interpreted path, and the lowering
// of the UDF value types in generated code against what g++ makes of them.

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>

#include "codegen/codegen-anyval.h"
#include "codegen/compiled-code-cache.h"
#include "codegen/llvm-codegen.h"
#include "codegen/subexpr-elimination.h"
#include "exec/exec-node.h"
#include "exprs/expr-test-util.h"
#include "exprs/expr.h"
#include "exprs/like-predicate.h"
#include "runtime/descriptors.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "udf/udf.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

using namespace orvex_udf;

// Functions compiled by g++ that generated code calls: each returns the
// value last stored for its type.
namespace {
// The getters below read these at call time, so one compiled module would see whatever the test
// stored last. CompiledValuesReadByGeneratedCode fills in the values once and then switches only
// the null flags between its two passes, which is why each value has to survive a change of its
// flag.
BooleanVal g_boolean;
TinyIntVal g_tinyint;
SmallIntVal g_smallint;
IntVal g_int;
BigIntVal g_bigint;
FloatVal g_float;
DoubleVal g_double;
TimestampVal g_timestamp;
StringVal g_string;
DecimalVal g_decimal;
}  // namespace

extern "C" {
// C linkage leaves the names unmangled. The test declares each function in its LLVM module by the
// same spelling, as a string, so a getter renamed here without its table entry no longer resolves
// when the module is compiled. Returning the struct by value matters: what is tested is how g++
// hands such a struct back to its caller.
BooleanVal OrvexAbiBoolean() { return g_boolean; }
TinyIntVal OrvexAbiTinyInt() { return g_tinyint; }
SmallIntVal OrvexAbiSmallInt() { return g_smallint; }
IntVal OrvexAbiInt() { return g_int; }
BigIntVal OrvexAbiBigInt() { return g_bigint; }
FloatVal OrvexAbiFloat() { return g_float; }
DoubleVal OrvexAbiDouble() { return g_double; }
TimestampVal OrvexAbiTimestamp() { return g_timestamp; }
StringVal OrvexAbiString() { return g_string; }
// A DecimalVal holds a 16-byte integer plus a null flag, too large to come back in two registers.
// g++ returns it through a hidden pointer to memory supplied by the caller, so the generated side
// declares this one as a void function with a pointer argument.
DecimalVal OrvexAbiDecimal() { return g_decimal; }
}

namespace orvex {

using namespace expr_test;

namespace {

std::unique_ptr<LlvmCodeGen> LoadCodegen(ObjectPool* pool) {
  std::unique_ptr<LlvmCodeGen> codegen;
  // A failed load ends the process through CHECK instead of failing one test, so callers use the
  // returned pointer without testing it.
  Status status = LlvmCodeGen::LoadOrvexIR(pool, &codegen);
  CHECK(status.ok()) << status.GetErrorMsg();
  return codegen;
}

// --- Lowering ----------------------------------------------------------------------

// One row of the lowering table: the column type, how generated code sets
// the value, and how the C++ side checks it.
struct AbiCase {
  ColumnType type;
  const char* callee;
};

class CodegenAnyValTest : public ::testing::Test {
 protected:
  // Both calls run once per suite, before the first test loads a code generator. The object pool,
  // by contrast, is a member, so each test gets its own.
  static void SetUpTestSuite() {
    CpuInfo::Init();
    LlvmCodeGen::InitializeLlvm();
  }
  ObjectPool pool_;
};

// Builds "() -> lowered value" that sets the null flag and the value with
// CodegenAnyVal, for each type, and calls it from C++ through a pointer
// typed as returning the UDF struct.
TEST_F(CodegenAnyValTest, GeneratedValuesReadByCompiledCode) {
  std::unique_ptr<LlvmCodeGen> cg = LoadCodegen(&pool_);
  // The address of this array is built into the generated code as a constant. The check at the end
  // compares pointers, not characters, so the array that was passed in has to come back.
  static char bytes[] = "abcdef";
  // One generated function: the type and flag it was built for, its IR, and the machine code
  // address, which stays null until the module has been compiled.
  struct Built {
    ColumnType type;
    bool is_null;
    void* fn = nullptr;
    llvm::Function* ir = nullptr;
  };
  std::vector<Built> built;
  // Twelve types, each with the flag clear and set, give 24 functions in one module. The decimals
  // have 9, 18 and 38 digits, the most that integers of 4, 8 and 16 bytes hold in full, so each
  // storage width is lowered once per flag.
  for (bool is_null : {false, true}) {
    for (ColumnType type :
         {ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_TINYINT), ColumnType(TYPE_SMALLINT),
          ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_FLOAT),
          ColumnType(TYPE_DOUBLE), ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_STRING),
          ColumnType::CreateDecimalType(9, 2), ColumnType::CreateDecimalType(18, 0),
          ColumnType::CreateDecimalType(38, 0)}) {
      // A decimal function takes a pointer argument and returns void, while the other types return
      // their lowered value directly. This mirrors what a C++ caller does for a struct that it
      // expects back in memory.
      const bool decimal = type.type == TYPE_DECIMAL;
      llvm::Type* lowered = CodegenAnyVal::GetLoweredType(cg.get(), type);
      LlvmCodeGen::FnPrototype proto(cg.get(), "AbiValue",
                                     decimal ? cg->void_type() : lowered);
      if (decimal) proto.AddArgument(LlvmCodeGen::NamedVariable("out", lowered->getPointerTo()));
      llvm::IRBuilder<> builder(cg->context());
      llvm::Value* args[1];
      llvm::Function* fn = proto.GeneratePrototype(&builder, args);
      CodegenAnyVal v = CodegenAnyVal::GetNonNullVal(cg.get(), &builder, type, "v");
      switch (type.type) {
        case TYPE_BOOLEAN: v.SetVal(true); break;
        case TYPE_TINYINT: v.SetVal(int64_t{-7}); break;
        case TYPE_SMALLINT: v.SetVal(int64_t{-30000}); break;
        case TYPE_INT: v.SetVal(int64_t{-2000000000}); break;
        // The values are picked so that a lost sign or a truncation shows. This one,
        // -9223372036854775803, has its top bit set as well as some low bits, so dropping either
        // half of the word changes it.
        case TYPE_BIGINT: v.SetVal(int64_t{std::numeric_limits<int64_t>::min() + 5}); break;
        case TYPE_FLOAT: v.SetVal(-1.5); break;
        case TYPE_DOUBLE: v.SetVal(-0.0); break;
        case TYPE_TIMESTAMP:
          v.SetDate(cg->GetIntConstant(TYPE_INT, 2456000));
          // This needs more than 32 bits, so a time of day cut to the width of the date would not
          // compare equal below.
          v.SetTimeOfDay(cg->GetIntConstant(TYPE_BIGINT, 86399999999999));
          break;
        case TYPE_STRING:
          v.SetPtr(cg->CastPtrToLlvmPtr(cg->ptr_type(), bytes));
          v.SetLen(cg->GetIntConstant(TYPE_INT, 6));
          break;
        case TYPE_DECIMAL:
          // The last argument asks for sign extension, without which the 128-bit constant would
          // hold a large positive number. The nine digits fit the narrowest of the three decimal
          // types, so one value serves all of them.
          v.SetVal(llvm::ConstantInt::get(cg->GetType(type), -123456789, true));
          break;
        default: FAIL();
      }
      // Set last: setting the value must keep the flag, and the reverse.
      v.SetIsNull(is_null ? cg->true_value() : cg->false_value());
      if (decimal) {
        builder.CreateStore(v.value(), args[0]);
        builder.CreateRetVoid();
      } else {
        builder.CreateRet(v.value());
      }
      // A null result means that the function did not verify. Stopping here names the type at
      // fault, before any machine code is made.
      ASSERT_NE(nullptr, cg->FinalizeFunction(fn)) << type;
      built.push_back({type, is_null, nullptr, fn});
    }
  }
  // The address of each element's fn is handed over here and is read only after FinalizeModule.
  // The vector must therefore be complete: a push_back between the two could move its elements and
  // leave the stored addresses dangling. That is why building and registering are separate loops.
  for (Built& b : built) cg->AddFunctionToJit(b.ir, &b.fn);
  ASSERT_TRUE(cg->FinalizeModule().ok());
  for (const Built& b : built) {
    SCOPED_TRACE(b.type.DebugString() + (b.is_null ? " NULL" : ""));
    ASSERT_NE(nullptr, b.fn);
    switch (b.type.type) {
      case TYPE_BOOLEAN: {
        // The cast makes g++ treat the generated function as one of its own returning the struct,
        // so it takes the flag and the value from the registers where its own convention puts
        // them. The other cases work the same way with their types.
        BooleanVal r = reinterpret_cast<BooleanVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        // The value is checked for the NULL functions as well. Flag and value share one packed
        // word here, and a flag written after the value must leave the value bits as they were.
        EXPECT_TRUE(r.val);
        break;
      }
      case TYPE_TINYINT: {
        TinyIntVal r = reinterpret_cast<TinyIntVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(-7, r.val);
        break;
      }
      case TYPE_SMALLINT: {
        SmallIntVal r = reinterpret_cast<SmallIntVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(-30000, r.val);
        break;
      }
      case TYPE_INT: {
        IntVal r = reinterpret_cast<IntVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(-2000000000, r.val);
        break;
      }
      case TYPE_BIGINT: {
        BigIntVal r = reinterpret_cast<BigIntVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(std::numeric_limits<int64_t>::min() + 5, r.val);
        break;
      }
      case TYPE_FLOAT: {
        FloatVal r = reinterpret_cast<FloatVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(-1.5f, r.val);
        break;
      }
      case TYPE_DOUBLE: {
        DoubleVal r = reinterpret_cast<DoubleVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        // Positive and negative zero compare equal, so this check passes for both; only the sign
        // bit below tells whether -0.0 arrived intact.
        EXPECT_EQ(0.0, r.val);
        EXPECT_TRUE(std::signbit(r.val));
        break;
      }
      case TYPE_TIMESTAMP: {
        TimestampVal r = reinterpret_cast<TimestampVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(2456000, r.date);
        EXPECT_EQ(86399999999999, r.time_of_day);
        break;
      }
      case TYPE_STRING: {
        StringVal r = reinterpret_cast<StringVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        EXPECT_EQ(6, r.len);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(bytes), r.ptr);
        break;
      }
      case TYPE_DECIMAL: {
        DecimalVal r = reinterpret_cast<DecimalVal (*)()>(b.fn)();
        EXPECT_EQ(b.is_null, r.is_null);
        // All three decimal widths are read through the 16-byte member, so a narrower value must
        // have been sign-extended to 128 bits: zero extension of the 4-byte value would give
        // 4171510507. The comparison sits inside EXPECT_TRUE because standard streams have no
        // output operator for __int128.
        EXPECT_TRUE(r.val16 == -123456789);
        break;
      }
      default: FAIL();
    }
  }
}

// The reverse: generated code calls g++ functions returning each type and
// stores the null flag and the raw slot value it reads.
TEST_F(CodegenAnyValTest, CompiledValuesReadByGeneratedCode) {
  static char bytes[] = "xyz";
  g_boolean = BooleanVal(true);
  g_tinyint = TinyIntVal(-128);
  g_smallint = SmallIntVal(-2);
  g_int = IntVal(std::numeric_limits<int32_t>::min());
  g_bigint = BigIntVal(std::numeric_limits<int64_t>::max());
  g_float = FloatVal(3.25f);
  g_double = DoubleVal(-1e300);
  g_timestamp = TimestampVal(2440588, 5);
  g_string = StringVal(reinterpret_cast<uint8_t*>(bytes), 3);
  // Minus two to the power 100 has only zeros in its low 64 bits, so code that carried just the
  // low half would read 0.
  g_decimal = DecimalVal(-(static_cast<__int128>(1) << 100));
  for (bool is_null : {false, true}) {
    // Only the flags change between the passes. The code generator is made anew because the first
    // pass has already compiled its module, and functions are added before that step.
    g_boolean.is_null = g_tinyint.is_null = g_smallint.is_null = g_int.is_null = is_null;
    g_bigint.is_null = g_float.is_null = g_double.is_null = g_timestamp.is_null = is_null;
    g_string.is_null = g_decimal.is_null = is_null;
    std::unique_ptr<LlvmCodeGen> cg = LoadCodegen(&pool_);
    struct Case {
      ColumnType type;
      const char* callee;
      void* fn = nullptr;
      llvm::Function* ir = nullptr;
    };
    // The list is complete before any element's address is taken for the compiler, and it does not
    // grow afterwards. Each name must match one of the C functions at the top of the file, and
    // each type must match what that function returns.
    std::vector<Case> cases = {
        {ColumnType(TYPE_BOOLEAN), "OrvexAbiBoolean"},
        {ColumnType(TYPE_TINYINT), "OrvexAbiTinyInt"},
        {ColumnType(TYPE_SMALLINT), "OrvexAbiSmallInt"},
        {ColumnType(TYPE_INT), "OrvexAbiInt"},
        {ColumnType(TYPE_BIGINT), "OrvexAbiBigInt"},
        {ColumnType(TYPE_FLOAT), "OrvexAbiFloat"},
        {ColumnType(TYPE_DOUBLE), "OrvexAbiDouble"},
        {ColumnType(TYPE_TIMESTAMP), "OrvexAbiTimestamp"},
        {ColumnType(TYPE_STRING), "OrvexAbiString"},
        {ColumnType::CreateDecimalType(38, 0), "OrvexAbiDecimal"},
    };
    for (Case& c : cases) {
      llvm::Type* lowered = CodegenAnyVal::GetLoweredType(cg.get(), c.type);
      // The hidden result pointer of a decimal has to be spelled out in the IR signature. The
      // remaining types return their lowered form, in one or two registers.
      llvm::FunctionType* callee_type =
          c.type.type == TYPE_DECIMAL
              ? llvm::FunctionType::get(cg->void_type(), {lowered->getPointerTo()}, false)
              : llvm::FunctionType::get(lowered, false);
      // This is only a declaration. Having external linkage and no body, it is bound by name to
      // the g++ function in the running process when the module is compiled.
      llvm::Function* callee = llvm::Function::Create(
          callee_type, llvm::GlobalValue::ExternalLinkage, c.callee, cg->module());
      // Each wrapper has the C++ signature void (bool*, void*): it calls the getter, then stores
      // the flag and the slot value through its two pointers. Having one shape for each type lets
      // the check loop below call them through a single cast.
      LlvmCodeGen::FnPrototype proto(cg.get(), "AbiRead", cg->void_type());
      proto.AddArgument(LlvmCodeGen::NamedVariable("null_out", cg->GetPtrType(TYPE_BOOLEAN)));
      proto.AddArgument(LlvmCodeGen::NamedVariable("val_out", cg->GetPtrType(c.type)));
      llvm::IRBuilder<> builder(cg->context());
      llvm::Value* args[2];
      llvm::Function* fn = proto.GeneratePrototype(&builder, args);
      // The argument list is empty even for the decimal callee, whose signature has a pointer.
      // CreateCallWrapped supplies the memory for the result itself and gives back the loaded
      // value.
      CodegenAnyVal v =
          CodegenAnyVal::CreateCallWrapped(cg.get(), &builder, c.type, callee, {}, "v");
      builder.CreateStore(v.GetIsNull(), args[0]);
      llvm::Value* raw = v.ToRawValue();
      // A BOOLEAN is stored as a whole byte.
      if (c.type.type == TYPE_BOOLEAN) {
        raw = builder.CreateZExt(raw, cg->tinyint_type());
        args[1] = builder.CreateBitCast(args[1], cg->GetPtrType(TYPE_TINYINT));
      }
      builder.CreateStore(raw, args[1]);
      builder.CreateRetVoid();
      c.ir = cg->FinalizeFunction(fn);
      ASSERT_NE(nullptr, c.ir) << c.type;
    }
    for (Case& c : cases) cg->AddFunctionToJit(c.ir, &c.fn);
    ASSERT_TRUE(cg->FinalizeModule().ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type.DebugString() + (is_null ? " NULL" : ""));
      // The flag starts as the opposite of the expected one, so a function that fails to store it
      // is caught in both passes.
      bool null_out = !is_null;
      // The buffer is larger than any slot read from it, and 16-byte alignment is needed because
      // the decimal case reads it as an __int128. Zero filling gives every case the same known
      // starting bytes.
      alignas(16) uint8_t val_out[32] = {};
      reinterpret_cast<void (*)(bool*, void*)>(c.fn)(&null_out, val_out);
      EXPECT_EQ(is_null, null_out);
      // The getters return their value along with a set flag, and the raw value is taken without
      // looking at the flag, so the same values are expected in the NULL pass.
      switch (c.type.type) {
        case TYPE_BOOLEAN: EXPECT_EQ(1, val_out[0]); break;
        case TYPE_TINYINT: EXPECT_EQ(-128, *reinterpret_cast<int8_t*>(val_out)); break;
        case TYPE_SMALLINT: EXPECT_EQ(-2, *reinterpret_cast<int16_t*>(val_out)); break;
        case TYPE_INT: EXPECT_EQ(g_int.val, *reinterpret_cast<int32_t*>(val_out)); break;
        case TYPE_BIGINT: EXPECT_EQ(g_bigint.val, *reinterpret_cast<int64_t*>(val_out)); break;
        case TYPE_FLOAT: EXPECT_EQ(3.25f, *reinterpret_cast<float*>(val_out)); break;
        case TYPE_DOUBLE: EXPECT_EQ(-1e300, *reinterpret_cast<double*>(val_out)); break;
        case TYPE_TIMESTAMP: {
          TimestampVal tv;
          // The slot holds the runtime's TimestampValue, not the UDF struct, so it is converted
          // back before its date and time are compared with what the getter returned.
          reinterpret_cast<TimestampValue*>(val_out)->ToTimestampVal(&tv);
          EXPECT_EQ(2440588, tv.date);
          EXPECT_EQ(5, tv.time_of_day);
          break;
        }
        case TYPE_STRING: {
          StringValue* sv = reinterpret_cast<StringValue*>(val_out);
          EXPECT_EQ(bytes, sv->ptr);
          EXPECT_EQ(3, sv->len);
          break;
        }
        case TYPE_DECIMAL:
          EXPECT_TRUE(*reinterpret_cast<__int128*>(val_out) == g_decimal.val16);
          break;
        default: FAIL();
      }
    }
  }
}

// The packed layout is pinned here as plain numbers, without running code. A flag takes the low
// byte of the word, and the value sits above it at its own alignment.
TEST_F(CodegenAnyValTest, PackedForms) {
  std::unique_ptr<LlvmCodeGen> cg = LoadCodegen(&pool_);
  llvm::IRBuilder<> builder(cg->context());
  // Constants fold, so the packed words can be read off the IR.
  LlvmCodeGen::FnPrototype proto(cg.get(), "Packed", cg->void_type());
  // The builder needs an insertion point even though the constants fold. The function exists only
  // to provide one and is not compiled.
  proto.GeneratePrototype(&builder);
  CodegenAnyVal b = CodegenAnyVal::GetNonNullVal(cg.get(), &builder, TYPE_BOOLEAN);
  b.SetVal(true);
  // The flag byte is 0 and the value byte next to it is 1, so the word is 1 shifted left by 8
  // bits, or 256.
  EXPECT_EQ(256u, llvm::cast<llvm::ConstantInt>(b.value())->getZExtValue());
  CodegenAnyVal i(cg.get(), &builder, TYPE_INT, CodegenAnyVal::GetNullVal(cg.get(), TYPE_INT));
  i.SetVal(int64_t{7});
  // The INT lies in the upper 32 bits: 7 shifted by 32, plus the flag, is 30064771073. The value
  // started out as NULL and SetVal does not clear the flag, so a caller that wants a non-null
  // result must also set the flag.
  EXPECT_EQ((7ull << 32) | 1, llvm::cast<llvm::ConstantInt>(i.value())->getZExtValue());
  llvm::Value* null_string = CodegenAnyVal::GetNullVal(cg.get(), TYPE_STRING);
  // A NULL string carries its flag in the first word and a null pointer in the second. The
  // comparison is on printed IR, so it also pins the two-word struct type.
  EXPECT_EQ("{ i64, i8* } { i64 1, i8* null }", LlvmCodeGen::Print(null_string));
  builder.CreateRetVoid();
}

// --- Expressions: generated against interpreted -----------------------------------------

std::string Mangled(const std::string& cls, const std::string& name) {
  // Builds the Itanium C++ symbol of a static method that takes an Expr* and a TupleRow*; each
  // name is preceded by its length. For ComputeFunctions and Add_int_int the result is
  // _ZN5orvex16ComputeFunctions11Add_int_intEPNS_4ExprEPNS_8TupleRowE. The return type is not part
  // of the symbol, so a mistake there would not show up in the name.
  return "_ZN5orvex" + std::to_string(cls.size()) + cls + std::to_string(name.size()) + name +
         "EPNS_4ExprEPNS_8TupleRowE";
}

std::string Word(PrimitiveType t) {
  // These are the words used inside the built-ins' method names, which follow C++ types: TINYINT
  // is char and BIGINT is long. A type without a word ends the process, so a test cannot quietly
  // build a symbol that names nothing.
  switch (t) {
    case TYPE_BOOLEAN: return "bool";
    case TYPE_TINYINT: return "char";
    case TYPE_SMALLINT: return "short";
    case TYPE_INT: return "int";
    case TYPE_BIGINT: return "long";
    case TYPE_FLOAT: return "float";
    case TYPE_DOUBLE: return "double";
    case TYPE_STRING: return "StringValue";
    default: LOG(FATAL) << t; return "";
  }
}

// Builds an arithmetic node bound to the built-in for operand type t. The usual symbol repeats the
// type word, so add on INT becomes Add_int_int; bitnot has one operand and one word, and fmod
// lives in MathFunctions with one function per floating type. Nothing converts the children: they
// must already have type t, because the symbol alone decides how their values are read.
N Arith(const std::string& name, PrimitiveType t, std::vector<N> children) {
  std::string op = name == "int_divide" ? "Int_divide" : name;
  op[0] = static_cast<char>(toupper(op[0]));
  std::string symbol;
  if (name == "fmod") {
    symbol = Mangled("MathFunctions", t == TYPE_FLOAT ? "FmodFloat" : "FmodDouble");
  } else if (name == "bitnot") {
    symbol = Mangled("ComputeFunctions", op + "_" + Word(t));
  } else {
    symbol = Mangled("ComputeFunctions", op + "_" + Word(t) + "_" + Word(t));
  }
  return Call(TExprNodeType::ARITHMETIC_EXPR, t, name, symbol, std::move(children));
}

// The type t is that of the operands; the node itself is BOOLEAN. Both operands must have type t,
// since the bound function is chosen from t and not from the children.
N Compare(const std::string& name, PrimitiveType t, N a, N b) {
  std::string op = name;
  op[0] = static_cast<char>(toupper(op[0]));
  return Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, name,
              Mangled("ComputeFunctions", op + "_" + Word(t) + "_" + Word(t)),
              {std::move(a), std::move(b)});
}

// The function name is the same for every target; the symbol selects the conversion, for example
// Cast_double_int from DOUBLE to INT. The child must have the type given in from.
N CastTo(PrimitiveType from, PrimitiveType to, N child) {
  N n = Call(TExprNodeType::CAST_EXPR, to, "casttoint",
             Mangled("ComputeFunctions", "Cast_" + Word(from) + "_" + Word(to)),
             {std::move(child)});
  // The argument types carry source and target, which differ from the child list: the node has one
  // child but two types.
  n.node.fn.arg_types = {ThriftType(from), ThriftType(to)};
  return n;
}

// BOOLEAN counts as numeric here, since it has casts and comparisons like the rest. AnyNumeric
// draws an index below 7, so a type added to this list is picked only if that bound changes too.
const PrimitiveType kNumeric[] = {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT,
                                  TYPE_BIGINT,  TYPE_FLOAT,   TYPE_DOUBLE};

// Random jittable trees over the fixture's slots, with the values that
// break naive code generation among the literals.
class TreeGen {
 public:
  // A fixed seed makes a given build of the test produce the same trees on every run, so a
  // reported mismatch can be reproduced.
  explicit TreeGen(uint32_t seed) : rng_(seed) {}

  N Make(PrimitiveType t, int depth) {
    // Each nested call passes a smaller depth, and a depth of 1 or less gives a leaf, which bounds
    // the recursion. Deeper calls still end early one time in four, so the trees come out uneven.
    // A STRING is a leaf at any depth, as no string operator is generated here.
    if (depth <= 1 || Pick(4) == 0) return Leaf(t);
    switch (t) {
      case TYPE_BOOLEAN: return MakeBool(depth);
      case TYPE_STRING: return Leaf(t);
      default: return MakeNumber(t, depth);
    }
  }

  PrimitiveType AnyNumeric() { return kNumeric[Pick(7)]; }

 private:
  // The result lies between 0 and n - 1, so n must be at least 1. Callers pass the length of the
  // table they index.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  N MakeBool(int depth) {
    switch (Pick(6)) {
      case 0: {
        // One time in five the operands are strings; otherwise they have one numeric type. Both
        // sides are made with the same type t, as Compare requires.
        PrimitiveType t = Pick(5) == 0 ? TYPE_STRING : AnyNumeric();
        static const char* ops[] = {"eq", "ne", "lt", "le", "gt", "ge"};
        return Compare(ops[Pick(6)], t, Make(t, depth - 1), Make(t, depth - 1));
      }
      case 1: {
        PrimitiveType t = Pick(5) == 0 ? TYPE_STRING : AnyNumeric();
        // The first child is the tested value and the rest, one to four of them, are the list. A
        // member may be a literal NULL or a whole tree rather than a constant, so the list also
        // has to work when its members are computed for each row.
        std::vector<N> children = {Make(t, depth - 1)};
        int n = 1 + Pick(4);
        for (int i = 0; i < n; ++i) children.push_back(Pick(5) == 0 ? Null(t) : Make(t, depth - 1));
        return In(Pick(2) == 0, std::move(children));
      }
      case 2: {
        PrimitiveType t = Pick(5) == 0 ? TYPE_STRING : AnyNumeric();
        return IsNull(Pick(2) == 0, Make(t, depth - 1));
      }
      case 3: return And(Make(TYPE_BOOLEAN, depth - 1), Make(TYPE_BOOLEAN, depth - 1));
      case 4: return Or(Make(TYPE_BOOLEAN, depth - 1), Make(TYPE_BOOLEAN, depth - 1));
      default: {
        if (Pick(2) == 0) return Not(Make(TYPE_BOOLEAN, depth - 1));
        // Source and target may both be BOOLEAN, so a cast that changes nothing also appears in
        // the trees.
        PrimitiveType from = AnyNumeric();
        return CastTo(from, TYPE_BOOLEAN, Make(from, depth - 1));
      }
    }
  }

  N MakeNumber(PrimitiveType t, int depth) {
    const bool floating = t == TYPE_FLOAT || t == TYPE_DOUBLE;
    // A third of the inner nodes are casts from a freshly drawn type, which is how subtrees of
    // different types end up in one tree.
    if (Pick(3) == 0) {
      PrimitiveType from = AnyNumeric();
      return CastTo(from, t, Make(from, depth - 1));
    }
    // The operators depend on the type: the integers get integer division, modulo and the bit
    // operators, both floating types get fmod, and only DOUBLE gets divide. BOOLEAN does not reach
    // this method, because Make sends it to MakeBool.
    std::vector<std::string> ops = {"add", "subtract", "multiply"};
    if (floating) {
      ops.push_back("fmod");
      if (t == TYPE_DOUBLE) ops.push_back("divide");
    } else {
      for (const char* op : {"int_divide", "mod", "bitand", "bitor", "bitxor", "bitnot"}) {
        ops.push_back(op);
      }
    }
    const std::string& op = ops[Pick(static_cast<int>(ops.size()))];
    if (op == "bitnot") return Arith(op, t, {Make(t, depth - 1)});
    return Arith(op, t, {Make(t, depth - 1), Make(t, depth - 1)});
  }

  N Leaf(PrimitiveType t) {
    // The fixture's tuples have slots for five types. TINYINT, SMALLINT and FLOAT have none, keep
    // -1 and become literals or NULL. The numbers must agree with the slot order in the fixture,
    // because Slot pairs the id with the type given here.
    int slot = -1;
    switch (t) {
      case TYPE_BOOLEAN: slot = 0; break;
      case TYPE_INT: slot = 1; break;
      case TYPE_BIGINT: slot = 2; break;
      case TYPE_DOUBLE: slot = 3; break;
      case TYPE_STRING: slot = 4; break;
      default: break;
    }
    // Half of the leaves that can be slots are, drawn evenly from the two tuples. The second tuple
    // may be absent from a row, which makes its slots NULL.
    if (slot >= 0 && Pick(2) == 0) return Slot(ExprFixture::SlotId(Pick(2), slot), t);
    if (Pick(8) == 0) return Null(t);
    switch (t) {
      case TYPE_BOOLEAN: return Bool(Pick(2) == 0);
      case TYPE_STRING: {
        // Several of these are prefixes of others, so comparisons have to go beyond the first byte
        // and then decide by length.
        static const char* strings[] = {"", "a", "ab", "b", "abc"};
        return Str(strings[Pick(5)]);
      }
      case TYPE_FLOAT:
      case TYPE_DOUBLE: {
        // Some of these do not fit the integer types they may be cast to: 9.3e18 lies above the
        // BIGINT maximum of about 9.22e18, and 3e9 above the INT maximum. Others lose a fraction,
        // such as 127.9, which truncates to the TINYINT maximum. The table has 14 entries, as the
        // Pick below expects.
        static const double values[] = {0.0, -0.0, 1.0, -1.5, 0.5, 3e9, -3e9, 1e20, -1e300,
                                        std::nan(""), std::numeric_limits<double>::infinity(),
                                        -2147483648.5, 9.3e18, 127.9};
        return Double(values[Pick(14)], t);
      }
      default: {
        // The extremes of all four integer widths, next to small values. They provoke wraparound,
        // division by zero and division of a minimum by -1. As with the doubles, the length has to
        // match the bound of Pick.
        static const int64_t values[] = {0, 1, -1, 2, -7, 3, 127, -128, 32767, -32768,
                                         2147483647, -2147483647 - 1,
                                         std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min()};
        int64_t v = values[Pick(14)];
        // Literals are sent in their type's range.
        switch (t) {
          // The cast keeps the low-order bits, so wide extremes turn into other values: 32767
          // becomes the TINYINT -1, and the BIGINT minimum becomes 0.
          case TYPE_TINYINT: v = static_cast<int8_t>(v); break;
          case TYPE_SMALLINT: v = static_cast<int16_t>(v); break;
          case TYPE_INT: v = static_cast<int32_t>(v); break;
          default: break;
        }
        return Int(v, t);
      }
    }
  }

  std::mt19937 rng_;
};

// Rows with NaN, -0.0, the integer extremes and NULLs; the nullable tuple
// is sometimes absent.
std::vector<std::pair<ExprFixture::Values, bool>> TestValues() {
  // The six entries of each table form six value sets by position. The first set has no NULL, and
  // each later one lacks exactly one field: the string, the INT, the DOUBLE, the BOOLEAN, then the
  // BIGINT.
  std::vector<std::pair<ExprFixture::Values, bool>> rows;
  const double doubles[] = {std::nan(""), -0.0, 0.0, 1e300, -2.5, 4294967296.0};
  const int32_t ints[] = {std::numeric_limits<int32_t>::min(), -1, 0, 7,
                          std::numeric_limits<int32_t>::max(), 2};
  const int64_t longs[] = {std::numeric_limits<int64_t>::min(), -1, 0, 3,
                           std::numeric_limits<int64_t>::max(), -1};
  const char* strings[] = {"", "a", "abc", "b", "ab", "zz"};
  for (int i = 0; i < 6; ++i) {
    ExprFixture::Values v;
    v.has_b = i != 4;
    v.b = i % 2 == 0;
    v.has_i = i != 2;
    v.i = ints[i];
    v.has_l = i != 5;
    v.l = longs[i];
    v.has_d = i != 3;
    v.d = doubles[i];
    v.has_s = i != 1;
    v.s = strings[i];
    // The second member of the pair says whether this value may fill the nullable tuple. It is
    // false for the fourth set, so the row whose second tuple would come from that set has none.
    rows.emplace_back(v, i != 3);
  }
  return rows;
}

// The value a generated function returns, called as machine code.
struct Result {
  // The default Result is NULL with no bits set. Both ways of evaluating leave bits and str alone
  // for a NULL, so two NULLs compare equal whatever the functions left behind as their value.
  bool is_null = true;
  // Values are compared as bytes, which keeps -0.0 apart from 0.0 and lets identical NaNs match. A
  // type narrower than 8 bytes leaves the rest zero.
  uint64_t bits = 0;  // the value's bytes; STRING: unused
  std::string str;
};

Result CallGenerated(void* fn, const ColumnType& type, TupleRow* row) {
  Result r;
  bool is_null = false;
  switch (type.type) {
// T must be the C++ form of what the generated function returns, since it decides which register
// is read and how many bytes are copied. The second argument is passed as null, as the generated
// callers do. The copy is skipped when the flag is set, because the value returned beside a NULL
// has no meaning.
#define ORVEX_CALL(TYPE, T)                                                             \
  case TYPE: {                                                                          \
    T v = reinterpret_cast<T (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr, &is_null); \
    if (!is_null) memcpy(&r.bits, &v, sizeof(v));                                       \
    break;                                                                              \
  }
    ORVEX_CALL(TYPE_BOOLEAN, bool)
    ORVEX_CALL(TYPE_TINYINT, int8_t)
    ORVEX_CALL(TYPE_SMALLINT, int16_t)
    ORVEX_CALL(TYPE_INT, int32_t)
    ORVEX_CALL(TYPE_BIGINT, int64_t)
    ORVEX_CALL(TYPE_FLOAT, float)
    ORVEX_CALL(TYPE_DOUBLE, double)
#undef ORVEX_CALL
    case TYPE_STRING: {
      StringValue* v =
          reinterpret_cast<StringValue* (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr, &is_null);
      // A string comes back as a pointer to a StringValue. Its bytes are copied by length, so an
      // embedded zero byte does not cut them short.
      if (!is_null) r.str.assign(v->ptr, v->len);
      break;
    }
    default: LOG(FATAL) << type;
  }
  r.is_null = is_null;
  return r;
}

Result Interpreted(Expr* e, TupleRow* row) {
  Result r;
  void* v = e->GetValue(row);
  // GetValue signals NULL with a null pointer, and the default Result already says so.
  if (v == nullptr) return r;
  r.is_null = false;
  if (e->type().type == TYPE_STRING) {
    const StringValue* sv = static_cast<const StringValue*>(v);
    r.str.assign(sv->ptr, sv->len);
  } else if (e->type().type == TYPE_BOOLEAN) {
    // Any nonzero byte counts as true and is stored as 1, the form in which a generated bool
    // arrives. A plain copy could report a mismatch between two values that are both true.
    r.bits = *static_cast<uint8_t*>(v) != 0;
  } else {
    memcpy(&r.bits, v, e->type().GetByteSize());
  }
  return r;
}

// Prints the raw bits beside the value, so a mismatch between 0.0 and -0.0 or between two NaNs can
// be read from the message. Narrow integers print without their sign: a TINYINT of -1 has the bits
// ff and shows as 255.
std::string Show(const Result& r, const ColumnType& type) {
  if (r.is_null) return "NULL";
  std::stringstream out;
  switch (type.type) {
    case TYPE_FLOAT: {
      float f;
      memcpy(&f, &r.bits, sizeof(f));
      out << f << " (bits " << std::hex << r.bits << ")";
      break;
    }
    case TYPE_DOUBLE: {
      double d;
      memcpy(&d, &r.bits, sizeof(d));
      out << d << " (bits " << std::hex << r.bits << ")";
      break;
    }
    case TYPE_STRING: out << "'" << r.str << "'"; break;
    default: out << static_cast<int64_t>(r.bits) << " (bits " << std::hex << r.bits << ")";
  }
  return out.str();
}

// Prepares 'trees' twice in 'fixture': interpreted, and generated into the
// fixture's code generator, whose module is then compiled; every tree must
// have a generated function.
struct PreparedTrees {
  // The three vectors run in parallel: index i stands for the same tree in each. The interpreted
  // copy is a separate expression that was built without code generation.
  std::vector<Expr*> interpreted;
  std::vector<Expr*> generated;
  std::vector<void*> fns;
};

void PrepareBoth(ExprFixture* fixture, const std::vector<N>& trees, PreparedTrees* out) {
  // Sized up front because the address of each element is given to the code generator and read
  // after compilation; growing the vector in between could leave those addresses dangling.
  out->fns.assign(trees.size(), nullptr);
  for (const N& tree : trees) {
    Expr* e;
    // The ASSERT macros return only from this helper, not from the test that called it. Each
    // caller therefore has to check HasFatalFailure before it uses the prepared trees.
    ASSERT_TRUE(fixture->Build(tree, &e).ok());
    out->interpreted.push_back(e);
    ASSERT_TRUE(fixture->Build(tree, &e, true).ok());
    ASSERT_NE(nullptr, e->codegen_fn()) << e->DebugString();
    out->generated.push_back(e);
  }
  LlvmCodeGen* cg = fixture->state()->codegen();
  // Registration follows the loop that builds the trees, and FinalizeModule comes last, since it
  // compiles the whole module at once. After it the fixture's module takes no further functions,
  // so a test needs a new fixture for each batch of trees.
  for (size_t i = 0; i < trees.size(); ++i) {
    cg->AddFunctionToJit(out->generated[i]->codegen_fn(), &out->fns[i]);
  }
  Status status = cg->FinalizeModule();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
}

// A row of each test value, the second slot taken from the next value (or
// NULL).
std::vector<TupleRow*> TestRows(ExprFixture* fixture) {
  std::vector<TupleRow*> rows;
  auto values = TestValues();
  for (size_t a = 0; a < values.size(); ++a) {
    // The second tuple comes from the following set, wrapping from the last to the first, so the
    // two tuples of a row hold different values. The third row has no second tuple, because the
    // set after it is marked absent.
    const auto& second = values[(a + 1) % values.size()];
    rows.push_back(fixture->MakeRow(values[a].first, second.second ? &second.first : nullptr));
  }
  return rows;
}

class ExprCodegenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LlvmCodeGen::InitializeLlvm(); }
};

TEST_F(ExprCodegenTest, RandomTreesAgreeWithInterpreted) {
  const int kBatches = 8;
  const int kTreesPerBatch = 400;
  int compared = 0;
  // Every batch has its own fixture, and thus its own module, and its own seed from 1234 upward.
  for (int batch = 0; batch < kBatches; ++batch) {
    ExprFixture fixture;
    TreeGen gen(1234 + batch);
    std::vector<N> trees;
    for (int i = 0; i < kTreesPerBatch; ++i) {
      // Every third tree is BOOLEAN, and the others take any numeric type, BOOLEAN included. The
      // depth runs through 1 to 4, so a quarter of the trees are single leaves.
      PrimitiveType t = i % 3 == 0 ? TYPE_BOOLEAN : gen.AnyNumeric();
      trees.push_back(gen.Make(t, 1 + i % 4));
    }
    PreparedTrees prepared;
    PrepareBoth(&fixture, trees, &prepared);
    if (HasFatalFailure()) return;
    std::vector<TupleRow*> rows = TestRows(&fixture);
    for (size_t i = 0; i < trees.size(); ++i) {
      Expr* interpreted = prepared.interpreted[i];
      for (TupleRow* row : rows) {
        Result want = Interpreted(interpreted, row);
        Result got = CallGenerated(prepared.fns[i], interpreted->type(), row);
        ++compared;
        if (want.is_null != got.is_null || want.bits != got.bits || want.str != got.str) {
          ADD_FAILURE() << "interpreted " << Show(want, interpreted->type()) << ", generated "
                        << Show(got, interpreted->type()) << " for "
                        << interpreted->DebugString();
          // The first mismatch ends the test: one faulty rule would otherwise repeat over many of
          // the remaining trees.
          return;
        }
      }
    }
  }
  // 8 batches of 400 trees over 6 rows make 19200 comparisons. The count shows that the loops ran
  // in full, since a missing row or tree would otherwise pass unnoticed.
  EXPECT_EQ(kBatches * kTreesPerBatch * 6, compared);
}

// The rules on which the two paths could part, one tree each.
TEST_F(ExprCodegenTest, EdgeCasesAgree) {
  const double nan = std::nan("");
  // Only agreement is asserted, not which answer is right. The list covers inputs on which C++ or
  // the processor gives no plain result: NaN in comparisons and casts, doubles beyond the integer
  // range, a minimum divided by -1 (for TINYINT that is 128, one past the maximum) and zero
  // divisors. NULLs in three-valued logic and in IN lists follow, one of them of the untyped NULL
  // type.
  std::vector<N> trees = {
      Compare("gt", TYPE_DOUBLE, Double(nan), Double(1.0)),
      Compare("ne", TYPE_DOUBLE, Double(nan), Double(nan)),
      Compare("le", TYPE_FLOAT, Double(nan, TYPE_FLOAT), Double(1.0, TYPE_FLOAT)),
      In(false, {Double(nan), Double(1.0), Double(nan)}),
      In(true, {Double(-0.0), Double(0.0)}),
      CastTo(TYPE_DOUBLE, TYPE_INT, Double(nan)),
      CastTo(TYPE_DOUBLE, TYPE_TINYINT, Double(nan)),
      CastTo(TYPE_DOUBLE, TYPE_BIGINT, Double(9.3e18)),
      CastTo(TYPE_FLOAT, TYPE_INT, Double(-2147483648.0, TYPE_FLOAT)),
      CastTo(TYPE_DOUBLE, TYPE_INT, Double(-2147483648.9)),
      CastTo(TYPE_DOUBLE, TYPE_SMALLINT, Double(-1.9)),
      CastTo(TYPE_DOUBLE, TYPE_BOOLEAN, Double(nan)),
      CastTo(TYPE_INT, TYPE_TINYINT, Int(300)),
      Arith("int_divide", TYPE_INT, {Int(-2147483647 - 1), Int(-1)}),
      Arith("mod", TYPE_BIGINT,
            {Int(std::numeric_limits<int64_t>::min(), TYPE_BIGINT), Int(-1, TYPE_BIGINT)}),
      Arith("int_divide", TYPE_TINYINT, {Int(-128, TYPE_TINYINT), Int(-1, TYPE_TINYINT)}),
      Arith("int_divide", TYPE_INT, {Int(7), Int(0)}),
      Arith("mod", TYPE_INT, {Int(-7), Int(3)}),
      Arith("add", TYPE_INT, {Int(2147483647), Int(1)}),
      Arith("divide", TYPE_DOUBLE, {Double(1.0), Double(0.0)}),
      Arith("subtract", TYPE_DOUBLE,
            {Double(std::numeric_limits<double>::infinity()),
             Double(std::numeric_limits<double>::infinity())}),
      Arith("fmod", TYPE_DOUBLE, {Double(7.5), Double(-0.0)}),
      Compare("lt", TYPE_BOOLEAN, Bool(false), Bool(true)),
      Compare("ge", TYPE_BOOLEAN, Bool(true), Bool(false)),
      And(Bool(false), Null(TYPE_BOOLEAN)),
      Or(Null(TYPE_BOOLEAN), Bool(false)),
      Not(Null(TYPE_BOOLEAN)),
      In(false, {Int(2), Int(1), Null(TYPE_INT), Int(3)}),
      In(false, {Int(3), Int(1), Null(TYPE_NULL), Int(3)}),
      IsNull(false, Null(TYPE_STRING)),
      Compare("lt", TYPE_STRING, Str("ab"), Str("b")),
  };
  ExprFixture fixture;
  PreparedTrees prepared;
  PrepareBoth(&fixture, trees, &prepared);
  if (HasFatalFailure()) return;
  ExprFixture::Values v;
  // These trees hold only literals, so a row of default values is enough.
  TupleRow* row = fixture.MakeRow(v, nullptr);
  for (size_t i = 0; i < trees.size(); ++i) {
    Expr* e = prepared.interpreted[i];
    Result want = Interpreted(e, row);
    Result got = CallGenerated(prepared.fns[i], e->type(), row);
    EXPECT_TRUE(want.is_null == got.is_null && want.bits == got.bits && want.str == got.str)
        << "interpreted " << Show(want, e->type()) << ", generated " << Show(got, e->type())
        << " for " << e->DebugString();
  }
}

// Two fragments build the same trees: the second takes its machine code
// from the process's cache (trees of constants and slots refer to no object
// of their fragment), and it computes what the interpreted trees compute, on
// every row. A tree with a string literal refers to the literal's value in
// its fragment: that module is compiled afresh each time, and agrees too.
TEST_F(ExprCodegenTest, CachedCodeAgreesWithInterpreted) {
  const double nan = std::nan("");
  std::vector<N> trees = {
      Compare("gt", TYPE_DOUBLE, Double(nan), Double(1.0)),
      In(true, {Double(-0.0), Double(0.0)}),
      CastTo(TYPE_DOUBLE, TYPE_INT, Double(nan)),
      CastTo(TYPE_INT, TYPE_TINYINT, Int(300)),
      Arith("int_divide", TYPE_INT, {Int(-2147483647 - 1), Int(-1)}),
      Arith("mod", TYPE_INT, {Int(-7), Int(3)}),
      Arith("fmod", TYPE_DOUBLE, {Double(7.5), Double(-0.0)}),
      And(Bool(false), Null(TYPE_BOOLEAN)),
      In(false, {Int(2), Int(1), Null(TYPE_INT), Int(3)}),
      Compare("le", TYPE_FLOAT, Double(nan, TYPE_FLOAT), Double(1.0, TYPE_FLOAT)),
      CastTo(TYPE_DOUBLE, TYPE_BIGINT, Double(9.3e18)),
      CastTo(TYPE_DOUBLE, TYPE_SMALLINT, Double(-1.9)),
      Arith("mod", TYPE_BIGINT,
            {Int(std::numeric_limits<int64_t>::min(), TYPE_BIGINT), Int(-1, TYPE_BIGINT)}),
      Arith("add", TYPE_INT, {Int(2147483647), Int(1)}),
      Arith("divide", TYPE_DOUBLE, {Double(1.0), Double(0.0)}),
      Or(Null(TYPE_BOOLEAN), Bool(false)),
      Not(Null(TYPE_BOOLEAN)),
  };
  std::vector<N> with_literal = {Compare("lt", TYPE_STRING, Str("ab"), Str("b"))};
  for (const std::vector<N>* set : {&trees, &with_literal}) {
    const bool cacheable = set == &trees;
    SCOPED_TRACE(cacheable ? "constants and slots" : "a string literal");
    // Tests that ran earlier in this process may have left code in the cache. Clearing it ensures
    // that the first fragment of each set has to compile.
    LlvmCodeGen::compiled_code_cache()->Clear();
    for (int fragment = 0; fragment < 2; ++fragment) {
      // The fixture is destroyed at the end of each round, so the second fragment runs cached code
      // after the fragment that compiled it is gone. An address from the first fragment inside
      // that code would be dangling.
      ExprFixture fixture;
      PreparedTrees prepared;
      PrepareBoth(&fixture, *set, &prepared);
      if (HasFatalFailure()) return;
      // Only the second fragment of the cacheable set is expected to hit the cache. The set with a
      // string literal must miss both times: a hit there would mean that code holding a pointer
      // into another fragment had been reused.
      EXPECT_EQ(cacheable && fragment == 1, fixture.state()->codegen()->compiled_from_cache())
          << "fragment " << fragment;
      std::vector<TupleRow*> rows = TestRows(&fixture);
      for (size_t i = 0; i < set->size(); ++i) {
        Expr* e = prepared.interpreted[i];
        for (TupleRow* row : rows) {
          Result want = Interpreted(e, row);
          Result got = CallGenerated(prepared.fns[i], e->type(), row);
          ASSERT_TRUE(want.is_null == got.is_null && want.bits == got.bits && want.str == got.str)
              << "fragment " << fragment << ": interpreted " << Show(want, e->type())
              << ", generated " << Show(got, e->type()) << " for " << e->DebugString();
        }
      }
    }
  }
}

// An empty string may carry no pointer at all. Every fast path of LIKE (and
// the regular expression) over such a value, with empty and non-empty
// pattern parts, interpreted and generated: no byte function may see the
// null pointer (UndefinedBehaviorSanitizer stops the test if one does).
TEST_F(ExprCodegenTest, LikeOverAnEmptyValueWithoutPointer) {
  struct Case {
    const char* pattern;
    bool expected;
  };
  const Case cases[] = {
      {"%", true},     // prefix test with an empty prefix
      {"%%", true},    // substring test with an empty text
      {"%%%", true},   // the same, runs of '%' counting as one
      {"a%", false},   // prefix longer than the value
      {"%a", false},   // suffix longer than the value
      {"%a%", false},  // substring not found
      {"", true},      // equality with the empty string
      {"a", false},    // equality with a longer string
      {"_", false},    // regular expression: one character needed
      {"%_%", false},
      {"\\%", false},  // escaped '%' (the escape covers one character): the literal "%"
  };
  ExprFixture fixture;
  std::vector<N> trees;
  for (const Case& c : cases) {
    // The pattern is a literal, so how to match it can be decided once, before any row is read.
    // The tested value comes from the fifth slot of the first tuple.
    trees.push_back(Like("like", Slot(ExprFixture::SlotId(0, 4), TYPE_STRING), Str(c.pattern)));
  }
  PreparedTrees prepared;
  PrepareBoth(&fixture, trees, &prepared);
  if (HasFatalFailure()) return;
  ExprFixture::Values v;
  v.has_s = true;
  TupleRow* row = fixture.MakeRow(v, nullptr);
  // The row is built with an ordinary empty string, and its slot is then overwritten in place to
  // get length 0 with a null pointer. Index 4 here has to name the same slot as the id used in the
  // trees above.
  const SlotDescriptor* slot = fixture.desc_tbl()->GetTupleDescriptor(0)->slots()[4];
  StringValue* sv = reinterpret_cast<StringValue*>(row->GetTuple(0)->GetSlot(slot->tuple_offset()));
  *sv = StringValue(nullptr, 0);
  for (size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE(std::string("'' LIKE '") + cases[i].pattern + "'");
    Result want = Interpreted(prepared.interpreted[i], row);
    Result got = CallGenerated(prepared.fns[i], prepared.interpreted[i]->type(), row);
    EXPECT_FALSE(want.is_null);
    EXPECT_EQ(cases[i].expected ? 1u : 0u, want.bits);
    EXPECT_FALSE(got.is_null);
    EXPECT_EQ(want.bits, got.bits);
  }
}

// LIKE with a constant pattern and with the same pattern from a column,
// interpreted and generated: every form gives the expected result, and the
// constant form takes the match the pattern allows (its debug text names
// it). The byte matcher stands in for the regular expression only over
// ASCII values without a line feed; the cases with a line feed or a
// multi-byte character show the regular expression deciding there, as it
// does for the pattern from a column. The fast shapes compare bytes
// whatever the value holds, so there the column form can differ ('per_row').
TEST_F(ExprCodegenTest, LikePatternsAgreeAcrossForms) {
  // A third outcome beside 0 and 1, so that one integer column can hold the expected result. It is
  // checked against the null flag and not compared with the value bits.
  const int N_ = 2;  // NULL
  struct Case {
    const char* value;  // nullptr: NULL
    const char* pattern;  // nullptr: NULL
    int expected;  // 0, 1, N_
    const char* match;
    // Differs from expected in just two rows, both with a line feed in the value: a prefix and a
    // substring test look at bytes alone, while '%' in the regular expression stops at the line
    // feed.
    int per_row;  // the column form's result
  };
  // The table stores bare character pointers, so these strings must be named locals that live as
  // long as it does. Joining the pieces also keeps the escape apart from the text: a 'c' written
  // directly after the last escape would be read as one more hexadecimal digit.
  const std::string e_acute = "\xc3\xa9";
  const std::string cafe = "caf" + e_acute + "x";
  const std::string a_e_c = "a" + e_acute + "c";
  const std::string any_e_acute = "%" + e_acute + "%";
  const Case cases[] = {
      {"", "", 1, "equals", 1},
      {"a", "", 0, "equals", 0},
      {"", "%", 1, "prefix", 1},
      {"anything", "%", 1, "prefix", 1},
      {"anything", "%%", 1, "substring", 1},
      {"", "%%", 1, "substring", 1},
      {"a", "_", 1, "byte-pattern", 1},
      {"", "_", 0, "byte-pattern", 0},
      {"ab", "_", 0, "byte-pattern", 0},
      {"\n", "_", 0, "byte-pattern", 0},  // '_' is no line feed
      {e_acute.c_str(), "_", 1, "byte-pattern", 1},  // one character, two bytes
      {e_acute.c_str(), "__", 0, "byte-pattern", 0},
      {a_e_c.c_str(), "a_c", 1, "byte-pattern", 1},
      {"abcdef", "abc%", 1, "prefix", 1},
      {"ab", "abc%", 0, "prefix", 0},
      {"abc\nx", "abc%", 1, "prefix", 0},  // bytes; '%' stops at a line feed
      {"xxabc", "%abc", 1, "suffix", 1},
      {"abcx", "%abc", 0, "suffix", 0},
      {"xxabcxx", "%abc%", 1, "substring", 1},
      {"ab", "%abc%", 0, "substring", 0},
      {"a\nb", "%b%", 1, "substring", 0},
      {cafe.c_str(), any_e_acute.c_str(), 1, "substring", 1},
      {"abc", "abc", 1, "equals", 1},
      {"abcd", "abc", 0, "equals", 0},
      {"a.c", "a.c", 1, "equals", 1},
      {"abc", "a.c", 0, "equals", 0},
      {"a%", "a\\%", 1, "byte-pattern", 1},  // escaped '%'
      {"ab", "a\\%", 0, "byte-pattern", 0},
      {"a_b", "a\\_b", 1, "byte-pattern", 1},  // escaped '_'
      {"axb", "a\\_b", 0, "byte-pattern", 0},
      {"a%xyz", "a\\%%", 1, "byte-pattern", 1},  // the escape covers one character
      {"ab", "a\\%%", 0, "byte-pattern", 0},
      {"a%x", "a\\%_", 1, "byte-pattern", 1},
      {"a%", "a\\%_", 0, "byte-pattern", 0},
      {"a%xy", "a\\%_", 0, "byte-pattern", 0},
      {"a\\", "a\\\\", 1, "byte-pattern", 1},  // an escaped escape
      {"ab", "ab\\", 1, "byte-pattern", 1},    // an escape at the end is dropped
      {"abbc", "a%c", 1, "byte-pattern", 1},
      {"a\nc", "a%c", 0, "byte-pattern", 0},
      {"xabcx", "%a_c%", 1, "byte-pattern", 1},
      {"x\nabc", "%a_c%", 0, "byte-pattern", 0},
      {"aXcaYc", "a_c%a_c", 1, "byte-pattern", 1},
      {"aXc", "a_c%a_c", 0, "byte-pattern", 0},  // the segments may not overlap
      {"aaab", "%a_b", 1, "byte-pattern", 1},
      {"ab", "%a%b%", 1, "byte-pattern", 1},
      {"ba", "%a%b%", 0, "byte-pattern", 0},
      {"xaybzc", "%a%b%c", 1, "byte-pattern", 1},
      {"aXbYcZ", "a%b%c_", 1, "byte-pattern", 1},
      {"a+b", "a+_", 1, "byte-pattern", 1},  // a regular-expression character is a byte
      {nullptr, "a%", N_, "prefix", N_},
      {nullptr, "a_", N_, "byte-pattern", N_},
      {"a", nullptr, N_, "per-row", N_},
  };
  ExprFixture fixture;
  std::vector<N> trees;
  // The value comes from the first tuple and the column pattern from the second, so one row
  // supplies both.
  const int kValue = ExprFixture::SlotId(0, 4);
  const int kPattern = ExprFixture::SlotId(1, 4);
  for (const Case& c : cases) {
    // Each case adds two trees, the constant form at index 2 * i and the column form at 2 * i + 1.
    // The checks below find them by that arithmetic, so a third form would need both places
    // changed.
    trees.push_back(Like("like", Slot(kValue, TYPE_STRING),
                         c.pattern == nullptr ? Null(TYPE_STRING) : Str(c.pattern)));
    trees.push_back(Like("like", Slot(kValue, TYPE_STRING), Slot(kPattern, TYPE_STRING)));
  }
  PreparedTrees prepared;
  PrepareBoth(&fixture, trees, &prepared);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("'") + (c.value ? c.value : "NULL") + "' LIKE '" +
                 (c.pattern ? c.pattern : "NULL") + "'");
    ExprFixture::Values value, pattern;
    value.has_s = c.value != nullptr;
    if (c.value != nullptr) value.s = c.value;
    pattern.has_s = c.pattern != nullptr;
    if (c.pattern != nullptr) pattern.s = c.pattern;
    TupleRow* row = fixture.MakeRow(value, &pattern);
    // The closing parenthesis is part of the searched text, so a match name that merely begins
    // with the expected one does not pass. Without this check a pattern could give the right
    // answer through a slower match and go unnoticed.
    EXPECT_NE(std::string::npos, prepared.interpreted[2 * i]->DebugString().find(
                                     std::string("match=") + c.match + ")"))
        << prepared.interpreted[2 * i]->DebugString();
    for (int form = 0; form < 2; ++form) {
      const int want = form == 0 ? c.expected : c.per_row;
      Expr* e = prepared.interpreted[2 * i + form];
      Result interpreted = Interpreted(e, row);
      Result generated = CallGenerated(prepared.fns[2 * i + form], e->type(), row);
      // Both results are held against the table rather than against each other, so an error shared
      // by the two paths still fails.
      for (const Result& got : {interpreted, generated}) {
        EXPECT_EQ(want == N_, got.is_null) << (form == 0 ? "constant" : "per-row");
        if (want != N_) {
          EXPECT_EQ(static_cast<uint64_t>(want), got.bits);
        }
      }
    }
  }
}

// The byte matcher against the regular expression, which the pattern from a
// column always uses: random patterns of 'a', 'b', '%', '_' and the escape
// over random values that also hold line feeds and a two-byte character.
// Where the constant pattern has one of the fast shapes, only plain ASCII
// values are compared (the shapes compare bytes, not characters).
TEST_F(ExprCodegenTest, BytePatternAgreesWithRegex) {
  // The draws use the generator's output directly with a remainder. The C++ standard fixes the
  // sequence of mt19937, so the patterns and values are the same on every platform.
  std::mt19937 rng(60);
  // The letters are listed twice, so each has two chances in seven and the special characters have
  // one each. Patterns are 0 to 6 entries long, and a lone escape may end up at the end of one.
  const char* pattern_bytes[] = {"a", "b", "%", "_", "\\", "a", "b"};
  const char* value_bytes[] = {"a", "b", "a", "b", "\n", "\xc3\xa9", "%", "_"};
  const int kPatterns = 150;
  const int kValues = 60;
  ExprFixture fixture;
  std::vector<N> trees;
  std::vector<std::string> patterns;
  for (int p = 0; p < kPatterns; ++p) {
    std::string pattern;
    int len = rng() % 7;
    for (int k = 0; k < len; ++k) pattern += pattern_bytes[rng() % 7];
    patterns.push_back(pattern);
    trees.push_back(Like("like", Slot(ExprFixture::SlotId(0, 4), TYPE_STRING), Str(pattern)));
  }
  // This single expression, added last, serves as the reference for every pattern: it reads the
  // pattern from the second tuple, which is refilled for each comparison.
  trees.push_back(Like("like", Slot(ExprFixture::SlotId(0, 4), TYPE_STRING),
                       Slot(ExprFixture::SlotId(1, 4), TYPE_STRING)));
  PreparedTrees prepared;
  PrepareBoth(&fixture, trees, &prepared);
  if (HasFatalFailure()) return;
  Expr* per_row = prepared.interpreted.back();
  int compared = 0;
  for (int v = 0; v < kValues; ++v) {
    std::string value;
    int len = rng() % 9;
    bool plain = true;
    for (int k = 0; k < len; ++k) {
      // Even rounds draw only from the first four entries, all letters, so those values are plain.
      // Odd rounds draw from all eight and may include a line feed or the two-byte character.
      const char* b = value_bytes[rng() % (v % 2 == 0 ? 4 : 8)];
      // The value stops being plain at the first line feed or byte with the high bit set. For the
      // two-byte character, looking at its first byte is enough.
      plain &= b[0] != '\n' && (static_cast<unsigned char>(b[0]) & 0x80) == 0;
      value += b;
    }
    for (int p = 0; p < kPatterns; ++p) {
      ExprFixture::Values first, second;
      first.has_s = true;
      first.s = value;
      second.has_s = true;
      second.s = patterns[p];
      TupleRow* row = fixture.MakeRow(first, &second);
      LikePredicate* like = static_cast<LikePredicate*>(prepared.interpreted[p]);
      // The fast shapes are skipped on values that are not plain, because there they may rightly
      // differ from the regular expression. The byte matcher has no such exemption and is compared
      // on every value.
      if (like->match() != LikePredicate::Match::kBytePattern && !plain) continue;
      Result want = Interpreted(per_row, row);
      Result interpreted = Interpreted(like, row);
      Result generated = CallGenerated(prepared.fns[p], like->type(), row);
      ASSERT_FALSE(want.is_null);
      EXPECT_TRUE(!interpreted.is_null && interpreted.bits == want.bits &&
                  !generated.is_null && generated.bits == want.bits)
          << "'" << value << "' LIKE '" << patterns[p] << "': regex " << want.bits
          << ", interpreted " << interpreted.bits << ", generated " << generated.bits << " ("
          << like->DebugString() << ")";
      ++compared;
    }
  }
  // The 30 even rounds hold only plain values and compare all 150 patterns, which is exactly 4500,
  // or half of the pairs. Exceeding that proves that some comparisons came from the rounds with
  // special characters.
  EXPECT_GT(compared, kPatterns * kValues / 2);
}

// IN over a list of integer constants (a switch up to kMaxSwitchCases
// values, a sorted search beyond), interpreted and generated, against the
// truth table computed here: lists of 1, 2, 20 and 1000 values with
// duplicates, with and without NULL members, IN and NOT IN, INT and BIGINT,
// over NULL, members, neighbours of members and the type's extremes.
TEST_F(ExprCodegenTest, InConstantListsAgreeWithTheTruthTable) {
  struct ListCase {
    int size;
    bool with_null;
  };
  const ListCase lists[] = {{1, false}, {1, true}, {2, false}, {2, true}, {20, false},
                            {20, true}, {1000, false}, {1000, true}, {70, false}};
  for (PrimitiveType type : {TYPE_INT, TYPE_BIGINT}) {
    const int slot = ExprFixture::SlotId(0, type == TYPE_INT ? 1 : 2);
    const int64_t lo = type == TYPE_INT ? std::numeric_limits<int32_t>::min()
                                        : std::numeric_limits<int64_t>::min();
    const int64_t hi = type == TYPE_INT ? std::numeric_limits<int32_t>::max()
                                        : std::numeric_limits<int64_t>::max();
    // Seeding from the type gives INT and BIGINT lists of their own, the same on every run.
    std::mt19937_64 rng(type);
    ExprFixture fixture;
    std::vector<N> trees;
    std::vector<std::vector<int64_t>> members;
    std::vector<bool> has_null, not_in;
    for (const ListCase& list : lists) {
      std::vector<int64_t> values;
      for (int i = 0; i < list.size; ++i) {
        // Every third member follows the formula and the others are random. The first is 0 * 7 -
        // 50 = -50, so each list contains -50. INT draws stay between 0 and 2147483647, while a
        // BIGINT draw may turn negative in the conversion.
        int64_t v = i % 3 == 0 ? static_cast<int64_t>(i) * 7 - 50
                               : static_cast<int64_t>(rng() % (type == TYPE_INT ? 1u << 31 : ~0ull));
        // Positions 5, 6 and 7 exist only in the lists of 20 or more, so just those contain the
        // type's extremes and a repeated member. A repeat matters to a switch, which may not have
        // the same case value twice.
        if (i == 5) v = lo;
        if (i == 6) v = hi;
        if (i == 7 && !values.empty()) v = values[0];  // a duplicate
        values.push_back(v);
      }
      // Each list yields two trees, IN first and then NOT IN. The four vectors are extended
      // together, so one index finds a tree's members, its NULL and its sense.
      for (bool is_not_in : {false, true}) {
        std::vector<N> children = {Slot(slot, type)};
        for (size_t i = 0; i < values.size(); ++i) {
          // The NULL goes in front of the middle member, between constants rather than at an end.
          // In a list of one it comes first, since 1 / 2 is 0.
          if (list.with_null && i == values.size() / 2) children.push_back(Null(type));
          children.push_back(Int(values[i], type));
        }
        trees.push_back(In(is_not_in, children));
        members.push_back(values);
        has_null.push_back(list.with_null);
        not_in.push_back(is_not_in);
      }
    }
    PreparedTrees prepared;
    PrepareBoth(&fixture, trees, &prepared);
    if (HasFatalFailure()) return;
    std::vector<int64_t> probes = {lo, hi, 0, -1, 1, -50, -43, -44};
    // Nine lists with two trees each make 18 entries, and the third from the end, index 15,
    // belongs to the list of 1000 with a NULL. Every member is probed along with its successor. A
    // list appended to the table would shift this index to another list.
    for (int64_t m : members[members.size() - 3]) {
      probes.push_back(m);
      // The maximum has no successor: adding 1 would overflow a BIGINT, and for an INT the later
      // cast would turn the result into the minimum.
      if (m != hi) probes.push_back(m + 1);
    }
    for (size_t t = 0; t < trees.size(); ++t) {
      // Index -1 stands for the NULL probe: neither field is marked present, so the tested slot is
      // NULL.
      for (int p = -1; p < static_cast<int>(probes.size()); ++p) {
        ExprFixture::Values v;
        if (p >= 0) {
          if (type == TYPE_INT) {
            v.has_i = true;
            v.i = static_cast<int32_t>(probes[p]);
          } else {
            v.has_l = true;
            v.l = probes[p];
          }
        }
        TupleRow* row = fixture.MakeRow(v, nullptr);
        // The model: NULL tested value, found, NULL member, else not found.
        int want;
        if (p < 0) {
          want = 2;
        } else if (std::find(members[t].begin(), members[t].end(), probes[p]) !=
                   members[t].end()) {
          // A member that is found decides the result even if the list also holds a NULL.
          want = not_in[t] ? 0 : 1;
        } else {
          // Without a match, a NULL member leaves the comparison unknown, so IN and NOT IN both
          // give NULL. For 5 against the list -50 and NULL, 5 = NULL is neither true nor false.
          want = has_null[t] ? 2 : (not_in[t] ? 1 : 0);
        }
        Expr* e = prepared.interpreted[t];
        Result interpreted = Interpreted(e, row);
        Result generated = CallGenerated(prepared.fns[t], e->type(), row);
        for (const Result& got : {interpreted, generated}) {
          // These are fatal checks, since about two thousand probes run against each of 18 trees
          // and one error would otherwise flood the output.
          ASSERT_EQ(want == 2, got.is_null)
              << "list " << t << " probe " << (p < 0 ? std::string("NULL") : std::to_string(probes[p]));
          if (want != 2) {
            ASSERT_EQ(static_cast<uint64_t>(want), got.bits)
                << "list " << t << " probe " << probes[p] << " " << e->DebugString().substr(0, 80);
          }
        }
      }
    }
  }
}

TEST_F(ExprCodegenTest, WrapperIsNotThreadSafe) {
  ExprFixture fixture;
  // A function call has no generator of its own: the default wrapper.
  N call = Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_INT, "test_add", TestOps::AddInt,
                {Slot(ExprFixture::SlotId(0, 1), TYPE_INT), Int(5)});
  Expr* wrapped;
  // The flag starts as the opposite of the expected result, here and for the second tree below, so
  // the checks show that Prepare has written it.
  bool thread_safe = true;
  // The tree is created and prepared by hand rather than through Build, because the thread-safety
  // result comes back through an extra argument of Prepare.
  ASSERT_TRUE(Expr::CreateExprTree(fixture.pool(), Flatten(Arith("add", TYPE_INT, {call, Int(1)})),
                                   &wrapped)
                  .ok());
  ASSERT_TRUE(fixture.state()->CreateCodegen().ok());
  ASSERT_TRUE(Expr::Prepare(wrapped, fixture.state(), fixture.row_desc(), false, &thread_safe).ok());
  ASSERT_NE(nullptr, wrapped->codegen_fn());
  // The add at the root is generated natively, yet it is not thread-safe because its child is a
  // wrapper: one wrapped node anywhere below is enough to mark the whole tree.
  EXPECT_FALSE(thread_safe);
  EXPECT_FALSE(wrapped->codegend_fn_thread_safe());
  EXPECT_TRUE(wrapped->GetChild(0)->wraps_interpreted_fn());

  Expr* pure;
  thread_safe = false;
  // The same add over a slot and a literal, with no wrapper below it, must be reported as
  // thread-safe.
  ASSERT_TRUE(Expr::CreateExprTree(fixture.pool(),
                                   Flatten(Arith("add", TYPE_INT,
                                                 {Slot(ExprFixture::SlotId(0, 1), TYPE_INT),
                                                  Int(1)})),
                                   &pure)
                  .ok());
  ASSERT_TRUE(Expr::Prepare(pure, fixture.state(), fixture.row_desc(), false, &thread_safe).ok());
  EXPECT_TRUE(thread_safe);

  // The wrapper gives the interpreted answer.
  ASSERT_TRUE(wrapped->Open(fixture.state()).ok());
  void* fn = nullptr;
  fixture.state()->codegen()->AddFunctionToJit(wrapped->codegen_fn(), &fn);
  ASSERT_TRUE(fixture.state()->codegen()->FinalizeModule().ok());
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 10;
  TupleRow* row = fixture.MakeRow(v);
  Result r = CallGenerated(fn, wrapped->type(), row);
  EXPECT_FALSE(r.is_null);
  // The wrapped call adds 5 to the slot's 10 and the generated add adds 1, which gives 16. The
  // cast picks the 32-bit value out of the zero-extended bits.
  EXPECT_EQ(16, static_cast<int32_t>(r.bits));
  // A NULL slot has to travel from the interpreted function through the wrapper's null flag into
  // the generated add.
  v.has_i = false;
  EXPECT_TRUE(CallGenerated(fn, wrapped->type(), fixture.MakeRow(v)).is_null);
}

TEST_F(ExprCodegenTest, TypesWithoutGeneratedCodeStayInterpreted) {
  ExprFixture fixture;
  N decimal = Decimal(9, 2, std::string("\x01", 1));
  std::vector<N> trees = {
      // TIMESTAMP at the root, and below a comparison.
      Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_TIMESTAMP, "now", TestOps::ReturnTimestamp, {}),
      IsNull(false,
             Call(TExprNodeType::COMPUTE_FUNCTION_CALL, TYPE_TIMESTAMP, "now", TestOps::ReturnTimestamp,
                  {})),
      // DECIMAL at the root, and below a predicate.
      decimal,
      IsNull(true, decimal),
      // Casts to and from STRING, at the root and below a comparison.
      CastTo(TYPE_INT, TYPE_STRING, Slot(ExprFixture::SlotId(0, 1), TYPE_INT)),
      CastTo(TYPE_STRING, TYPE_INT, Slot(ExprFixture::SlotId(0, 4), TYPE_STRING)),
      Compare("lt", TYPE_INT, CastTo(TYPE_STRING, TYPE_INT, Str("12")), Int(3)),
  };
  // The refusal is said in the verbose log.
  struct Sink : google::LogSink {
    // The message is given by pointer and length and need not end in a zero byte, so the line is
    // built from both.
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
              const char* message, size_t len) override {
      lines.emplace_back(message, len);
    }
    std::vector<std::string> lines;
  } sink;
  google::AddLogSink(&sink);
  // The verbosity level is a setting of the whole process, so the old value is kept and restored
  // once the expressions have been prepared.
  int old_v = FLAGS_v;
  FLAGS_v = 1;
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 7;
  v.has_s = true;
  v.s = "42";
  TupleRow* row = fixture.MakeRow(v, nullptr);
  for (const N& tree : trees) {
    Expr* e;
    // Build succeeds although no function is made: a type that cannot be generated is no error, it
    // only leaves the tree to the interpreter.
    ASSERT_TRUE(fixture.Build(tree, &e, true).ok());
    EXPECT_EQ(nullptr, e->codegen_fn());
    EXPECT_FALSE(Expr::IsCodegenAvailable({e}));
    // The row holds 7 and the text 42, so the casts have a value to convert and a NULL here would
    // point to an evaluation that did not work.
    EXPECT_NE(nullptr, e->GetValue(row));
  }
  // CHAR values come only from slots and literals made in the program (no
  // plan node makes a CHAR literal, and the fixture has no CHAR slot).
  Expr* chars = Expr::CreateLiteral(fixture.pool(), ColumnType::CreateCharType(2), "ab");
  ASSERT_NE(nullptr, chars);
  ASSERT_TRUE(Expr::Prepare(chars, fixture.state(), fixture.row_desc(), false).ok());
  EXPECT_EQ(nullptr, chars->codegen_fn());
  EXPECT_FALSE(Expr::IsCodegenAvailable({chars}));
  FLAGS_v = old_v;
  google::RemoveLogSink(&sink);
  int refusals = 0;
  for (const std::string& line : sink.lines) {
    refusals += line.find("Not generating code") != std::string::npos;
  }
  // Seven trees and the CHAR literal make eight messages. Equality, not just a minimum, means that
  // a nested tree reports its refusal once and not again for each node above it.
  EXPECT_EQ(static_cast<int>(trees.size()) + 1, refusals);
}

// An operator's code is generated from what it is bound to: a node named
// after one operator but bound to another built-in's symbol computes what
// the symbol computes on both paths (through the wrapper when generated).
TEST_F(ExprCodegenTest, GeneratedOperatorFollowsTheBoundSymbol) {
  // The node is taken by value, so only the copy is changed. It keeps its operator name and type
  // and receives another built-in's symbol.
  auto bound_to = [](N n, const std::string& symbol) {
    n.node.fn.scalar_fn.symbol = symbol;
    return n;
  };
  const N i0 = Slot(ExprFixture::SlotId(0, 1), TYPE_INT);
  const N d0 = Slot(ExprFixture::SlotId(0, 3), TYPE_DOUBLE);
  struct Case {
    const char* name;
    N tree;
    bool wrapped;
  };
  const std::vector<Case> cases = {
      {"add bound to add", Arith("add", TYPE_INT, {i0, Int(3)}), false},
      {"add bound to subtract",
       bound_to(Arith("add", TYPE_INT, {i0, Int(3)}),
                Mangled("ComputeFunctions", "Subtract_int_int")),
       true},
      {"multiply bound to add on doubles",
       bound_to(Arith("multiply", TYPE_DOUBLE, {d0, Double(2.0)}),
                Mangled("ComputeFunctions", "Add_double_double")),
       true},
      {"lt bound to lt", Compare("lt", TYPE_INT, i0, Int(3)), false},
      {"lt bound to gt",
       bound_to(Compare("lt", TYPE_INT, i0, Int(3)), Mangled("ComputeFunctions", "Gt_int_int")),
       true},
  };
  ExprFixture fixture;
  std::vector<N> trees;
  for (const Case& c : cases) trees.push_back(c.tree);
  PreparedTrees prepared;
  PrepareBoth(&fixture, trees, &prepared);
  if (HasFatalFailure()) return;
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 10;
  v.has_d = true;
  v.d = 1.5;
  TupleRow* row = fixture.MakeRow(v, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Native code is expected only where name and symbol agree. A rebound node goes through the
    // wrapper, which calls whatever function the node is bound to.
    EXPECT_EQ(cases[i].wrapped, prepared.generated[i]->wraps_interpreted_fn());
    Result want = Interpreted(prepared.interpreted[i], row);
    Result got = CallGenerated(prepared.fns[i], prepared.interpreted[i]->type(), row);
    EXPECT_TRUE(want.is_null == got.is_null && want.bits == got.bits)
        << "interpreted " << Show(want, prepared.interpreted[i]->type()) << ", generated "
        << Show(got, prepared.interpreted[i]->type());
  }
}

TEST_F(ExprCodegenTest, IdentityCastAndSharedSlotFunctions) {
  ExprFixture fixture;
  Expr* cast;
  ASSERT_TRUE(
      fixture.Build(CastTo(TYPE_INT, TYPE_INT, Slot(ExprFixture::SlotId(1, 1), TYPE_INT)), &cast,
                    true)
          .ok());
  ASSERT_NE(nullptr, cast->codegen_fn());
  // A cast from INT to INT has nothing to compute, so it takes over its child's function instead
  // of adding one that only forwards the call.
  EXPECT_EQ(cast->GetChild(0)->codegen_fn(), cast->codegen_fn());

  LlvmCodeGen* cg = fixture.state()->codegen();
  std::vector<llvm::Function*> before;
  // Counting the functions of the module before and after shows that a second reference to the
  // same slot adds none. Comparing pointers alone would miss a function that was made and then
  // dropped.
  cg->GetFunctions(&before);
  Expr* slot;
  ASSERT_TRUE(fixture.Build(Slot(ExprFixture::SlotId(1, 1), TYPE_INT), &slot, true).ok());
  std::vector<llvm::Function*> after;
  cg->GetFunctions(&after);
  EXPECT_EQ(before.size(), after.size());
  EXPECT_EQ(cast->codegen_fn(), slot->codegen_fn());
  // Another slot gets its own.
  ASSERT_TRUE(fixture.Build(Slot(ExprFixture::SlotId(0, 1), TYPE_INT), &slot, true).ok());
  EXPECT_NE(cast->codegen_fn(), slot->codegen_fn());
}

// A function that does not verify leaves its node, and with a corrupt module
// every later node, without generated code; the trees still evaluate, and
// compiling the module reports the failure instead of ending the process.
TEST_F(ExprCodegenTest, FailedCodegenFallsBackToInterpreted) {
  ExprFixture fixture;
  ASSERT_TRUE(fixture.state()->CreateCodegen().ok());
  LlvmCodeGen* cg = fixture.state()->codegen();
  LlvmCodeGen::FnPrototype proto(cg, "Broken", cg->int_type());
  llvm::Function* broken = proto.GeneratePrototype();
  // A block without a terminator breaks a basic rule of LLVM IR, so the verifier rejects the
  // function.
  llvm::BasicBlock::Create(cg->context(), "entry", broken);  // no terminator
  EXPECT_EQ(nullptr, cg->FinalizeFunction(broken));
  Expr* e;
  ASSERT_TRUE(fixture.Build(Arith("add", TYPE_INT, {Slot(ExprFixture::SlotId(0, 1), TYPE_INT),
                                                    Int(1)}),
                            &e, true)
                  .ok());
  // This add is well formed, but it shares the module with the broken function and therefore stays
  // without code too. Build still reports success, and the tree evaluates 41 + 1 below through the
  // interpreter.
  EXPECT_EQ(nullptr, e->codegen_fn());
  ExprFixture::Values v;
  v.has_i = true;
  v.i = 41;
  void* value = e->GetValue(fixture.MakeRow(v));
  ASSERT_NE(nullptr, value);
  EXPECT_EQ(42, *static_cast<int32_t*>(value));
  EXPECT_FALSE(cg->FinalizeModule().ok());
}

TEST_F(ExprCodegenTest, EvalCodegendComputeFnRunsMachineCode) {
  ExprFixture fixture;
  Expr* e;
  ASSERT_TRUE(fixture.Build(Arith("multiply", TYPE_BIGINT,
                                  {Slot(ExprFixture::SlotId(0, 2), TYPE_BIGINT),
                                   Int(3, TYPE_BIGINT)}),
                            &e, true)
                  .ok());
  void* fn = nullptr;
  fixture.state()->codegen()->AddFunctionToJit(e->codegen_fn(), &fn);
  ASSERT_TRUE(fixture.state()->codegen()->FinalizeModule().ok());
  // From here on GetValue goes through the machine code instead of the interpreted function, and
  // its callers notice no difference. The pointer is valid only after FinalizeModule, so this
  // cannot be done earlier.
  e->SetComputeFn(fn, 0);
  ExprFixture::Values v;
  v.has_l = true;
  v.l = 14;
  void* value = e->GetValue(fixture.MakeRow(v));
  ASSERT_NE(nullptr, value);
  EXPECT_EQ(42, *static_cast<int64_t*>(value));
  v.has_l = false;
  // The generated function reports NULL through a flag, which GetValue has to turn back into a
  // null pointer.
  EXPECT_EQ(nullptr, e->GetValue(fixture.MakeRow(v)));
}

// The generated conjunct loop accepts exactly the rows the interpreted one
// does; NULL rejects.
TEST_F(ExprCodegenTest, GeneratedEvalConjuncts) {
  ExprFixture fixture;
  std::vector<N> trees = {
      Compare("gt", TYPE_INT, Slot(ExprFixture::SlotId(0, 1), TYPE_INT), Int(0)),
      IsNull(true, Slot(ExprFixture::SlotId(1, 3), TYPE_DOUBLE)),
      Compare("lt", TYPE_DOUBLE, Slot(ExprFixture::SlotId(0, 3), TYPE_DOUBLE), Double(1.0)),
  };
  std::vector<Expr*> interpreted, generated;
  for (const N& tree : trees) {
    Expr* e;
    ASSERT_TRUE(fixture.Build(tree, &e).ok());
    interpreted.push_back(e);
    ASSERT_TRUE(fixture.Build(tree, &e, true).ok());
    generated.push_back(e);
  }
  LlvmCodeGen* cg = fixture.state()->codegen();
  // An empty list still yields a function, and that function accepts every row, as a conjunction
  // of no conditions is true.
  llvm::Function* none = ExecNode::CodegenEvalConjuncts(cg, {});
  llvm::Function* all = ExecNode::CodegenEvalConjuncts(cg, generated);
  ASSERT_NE(nullptr, none);
  ASSERT_NE(nullptr, all);
  void* none_fn = nullptr;
  void* all_fn = nullptr;
  cg->AddFunctionToJit(none, &none_fn);
  cg->AddFunctionToJit(all, &all_fn);
  ASSERT_TRUE(cg->FinalizeModule().ok());
  // The signature is that of the interpreted EvalConjuncts, so one can stand in for the other. The
  // generated version has its conjuncts compiled in and ignores the first two arguments, which is
  // why null and 0 are passed.
  typedef bool (*EvalFn)(Expr* const*, int, TupleRow*);
  int accepted = 0;
  // Each of the six value sets is combined with each as the second tuple, 36 rows in all,
  // including those where the second tuple is absent.
  for (const auto& first : TestValues()) {
    for (const auto& second : TestValues()) {
      TupleRow* row = fixture.MakeRow(first.first, second.second ? &second.first : nullptr);
      bool want = ExecNode::EvalConjuncts(interpreted.data(), 3, row);
      EXPECT_EQ(want, reinterpret_cast<EvalFn>(all_fn)(nullptr, 0, row));
      EXPECT_TRUE(reinterpret_cast<EvalFn>(none_fn)(nullptr, 0, row));
      accepted += want;
    }
  }
  // If both sides rejected every row they would agree without testing much. The fifth value set,
  // with the INT maximum and a DOUBLE of -2.5, meets both conditions on the first tuple.
  EXPECT_GT(accepted, 0);
  // A conjunct without generated code: no function.
  Expr* plain;
  ASSERT_TRUE(fixture.Build(trees[0], &plain).ok());
  // One conjunct without code is enough to give up on the whole loop; no function is made that
  // covers only part of the conjuncts.
  EXPECT_EQ(nullptr, ExecNode::CodegenEvalConjuncts(cg, {generated[0], plain}));
}

// --- Repeated slot calls ------------------------------------------------------------

class SubExprEliminationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LlvmCodeGen::InitializeLlvm(); }

  void SetUp() override {
    // The fixture creates the code generator while building this slot, so cg_ and slot_fn_ are
    // read afterwards. The slot is the INT of the second tuple, which matters for the rows in the
    // last test.
    ASSERT_TRUE(fixture_.Build(Slot(ExprFixture::SlotId(1, 1), TYPE_INT), &slot_, true).ok());
    cg_ = fixture_.state()->codegen();
    slot_fn_ = slot_->codegen_fn();
    // Only calls of registered expression functions are candidates for merging, so each test below
    // depends on this.
    ASSERT_TRUE(cg_->IsRegisteredExprFn(slot_fn_));
  }

  // A function (i8** row, i8** other_row) -> i32 over calls of the slot's
  // function; 'body' emits the calls.
  llvm::Function* Build(const std::function<void(llvm::IRBuilder<>*, llvm::Function*,
                                                 llvm::Value** args)>& body) {
    llvm::Type* row_type = cg_->GetPtrType(cg_->ptr_type());
    LlvmCodeGen::FnPrototype proto(cg_, "Caller", cg_->int_type());
    proto.AddArgument(LlvmCodeGen::NamedVariable("row", row_type));
    proto.AddArgument(LlvmCodeGen::NamedVariable("other_row", row_type));
    llvm::IRBuilder<> builder(cg_->context());
    llvm::Value* args[2];
    llvm::Function* fn = proto.GeneratePrototype(&builder, args);
    // The body has to end each block it fills with a terminator, because nothing is added after it
    // and the function is returned without being verified.
    body(&builder, fn, args);
    return fn;
  }

  // One call as generated callers make it: the row through a cast, then the
  // load of the null flag.
  llvm::Value* CallSlot(llvm::IRBuilder<>* b, llvm::Function* fn, llvm::Value* row,
                        bool load = true) {
    // Every call gets a flag of its own, allocated in the entry block even if the call sits in a
    // branch. Two calls therefore differ in this argument although they read the same slot.
    llvm::Value* null_ptr = cg_->CreateEntryBlockAlloca(
        fn, LlvmCodeGen::NamedVariable("is_null", cg_->boolean_type()));
    llvm::Value* cast_row = b->CreateBitCast(row, cg_->GetPtrType(cg_->ptr_type()), "cast_row");
    llvm::Value* v = b->CreateCall(slot_fn_, {cast_row, cg_->null_ptr_value(), null_ptr});
    // The loaded flag is not used by the caller. The load has to be there because the elimination
    // recognises a call by the load that follows it, as CallWithoutNullLoadIsLeftAlone shows.
    if (load) b->CreateLoad(cg_->boolean_type(), null_ptr);
    return v;
  }

  // The bodies of the slot function left in 'fn' once everything is
  // inlined: one per call that survived.
  int SlotBodies(llvm::Function* fn) {
    int n = 0;
    for (llvm::BasicBlock& block : *fn) {
      // Inlining copies the callee's blocks and adds a suffix to their names, hence the test on
      // the beginning of the name. After optimization there are no calls left to count, so this is
      // what tells how many were kept.
      if (block.getName().startswith("get_slot")) ++n;
    }
    return n;
  }

  int Calls(llvm::Function* fn) {
    int n = 0;
    for (llvm::BasicBlock& block : *fn) {
      for (llvm::Instruction& inst : block) {
        llvm::CallInst* call = llvm::dyn_cast<llvm::CallInst>(&inst);
        // An indirect call has no called function and is not counted.
        if (call != nullptr && call->getCalledFunction() == slot_fn_) ++n;
      }
    }
    return n;
  }

  ExprFixture fixture_;
  Expr* slot_ = nullptr;
  LlvmCodeGen* cg_ = nullptr;
  llvm::Function* slot_fn_ = nullptr;
};

TEST_F(SubExprEliminationTest, SameRowInOneBlock) {
  llvm::Function* fn = Build([&](llvm::IRBuilder<>* b, llvm::Function* f, llvm::Value** args) {
    llvm::Value* x = CallSlot(b, f, args[0]);
    llvm::Value* y = CallSlot(b, f, args[0]);
    b->CreateRet(b->CreateAdd(x, y));
  });
  EXPECT_EQ(2, Calls(fn));
  ASSERT_NE(nullptr, cg_->OptimizeFunctionWithExprs(fn));
  // The calls are gone in any case, because the survivor has been inlined. The proof that the
  // second was replaced by the first is the single body counted next.
  EXPECT_EQ(0, Calls(fn));
  EXPECT_EQ(1, SlotBodies(fn));
}

TEST_F(SubExprEliminationTest, TwoArmsOfABranchBothStay) {
  llvm::Function* fn = Build([&](llvm::IRBuilder<>* b, llvm::Function* f, llvm::Value** args) {
    llvm::BasicBlock* left = llvm::BasicBlock::Create(cg_->context(), "left", f);
    llvm::BasicBlock* right = llvm::BasicBlock::Create(cg_->context(), "right", f);
    // Neither arm runs before the other, so a result computed in one is not available in the
    // other, and merging the calls would use a value that was not computed on that path.
    b->CreateCondBr(b->CreateIsNull(args[1]), left, right);
    b->SetInsertPoint(left);
    b->CreateRet(CallSlot(b, f, args[0]));
    b->SetInsertPoint(right);
    b->CreateRet(CallSlot(b, f, args[0]));
  });
  ASSERT_NE(nullptr, cg_->OptimizeFunctionWithExprs(fn));
  EXPECT_EQ(2, SlotBodies(fn));
}

TEST_F(SubExprEliminationTest, DifferentRowsBothStay) {
  llvm::Function* fn = Build([&](llvm::IRBuilder<>* b, llvm::Function* f, llvm::Value** args) {
    llvm::Value* x = CallSlot(b, f, args[0]);
    // The row argument differs, so the two calls may read different values even though the
    // function is the same.
    llvm::Value* y = CallSlot(b, f, args[1]);
    b->CreateRet(b->CreateAdd(x, y));
  });
  ASSERT_NE(nullptr, cg_->OptimizeFunctionWithExprs(fn));
  EXPECT_EQ(2, SlotBodies(fn));
}

TEST_F(SubExprEliminationTest, CallWithoutNullLoadIsLeftAlone) {
  llvm::Function* fn = Build([&](llvm::IRBuilder<>* b, llvm::Function* f, llvm::Value** args) {
    llvm::Value* x = CallSlot(b, f, args[0]);
    // No load after this call: it stays, and the call right after it is
    // taken as its follower, not as a candidate.
    llvm::Value* null_ptr = cg_->CreateEntryBlockAlloca(
        f, LlvmCodeGen::NamedVariable("is_null", cg_->boolean_type()));
    llvm::Value* cast_row = b->CreateBitCast(args[0], cg_->GetPtrType(cg_->ptr_type()));
    llvm::Value* cast_row2 = b->CreateBitCast(args[0], cg_->GetPtrType(cg_->ptr_type()));
    // The two calls stand directly next to each other, and only the second is followed by a load.
    // All three calls read the same row, yet three bodies remain.
    llvm::Value* y = b->CreateCall(slot_fn_, {cast_row, cg_->null_ptr_value(), null_ptr});
    llvm::Value* z = b->CreateCall(slot_fn_, {cast_row2, cg_->null_ptr_value(), null_ptr});
    b->CreateLoad(cg_->boolean_type(), null_ptr);
    b->CreateRet(b->CreateAdd(x, b->CreateAdd(y, z)));
  });
  ASSERT_NE(nullptr, cg_->OptimizeFunctionWithExprs(fn));
  EXPECT_EQ(3, SlotBodies(fn));
}

// The rewritten function computes what the original did.
TEST_F(SubExprEliminationTest, RewrittenFunctionRuns) {
  llvm::Function* fn = Build([&](llvm::IRBuilder<>* b, llvm::Function* f, llvm::Value** args) {
    llvm::Value* x = CallSlot(b, f, args[0]);
    llvm::Value* y = CallSlot(b, f, args[0]);
    llvm::Value* z = CallSlot(b, f, args[1]);
    b->CreateRet(b->CreateAdd(x, b->CreateAdd(y, z)));
  });
  // Optimization comes before the function is registered and compiled, so the machine code run
  // below is that of the rewritten function.
  ASSERT_NE(nullptr, cg_->OptimizeFunctionWithExprs(fn));
  void* code = nullptr;
  cg_->AddFunctionToJit(fn, &code);
  ASSERT_TRUE(cg_->FinalizeModule().ok());
  ExprFixture::Values a, b;
  a.has_i = b.has_i = true;
  a.i = 100;
  b.i = 7;
  TupleRow* r1 = fixture_.MakeRow(a, &b);
  TupleRow* r2 = fixture_.MakeRow(a, &a);
  // The slot belongs to the second tuple, which holds 7 in r1 and 100 in r2. The two calls on r1
  // share one result and the call on r2 keeps its own, giving 114; merging all three would give
  // 21.
  EXPECT_EQ(7 + 7 + 100, reinterpret_cast<int32_t (*)(TupleRow*, TupleRow*)>(code)(r1, r2));
}

}  // namespace
}  // namespace orvex
