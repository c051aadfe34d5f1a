// Copyright (c) the Orvex developers.

#include "codegen/llvm-codegen.h"
#include "codegen/compiled-code-cache.h"

#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <chrono>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/IntrinsicsX86.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/DynamicLibrary.h>

#include "exprs/aggregate-functions.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "udf/udf.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"
#include "util/object-pool.h"
#include "util/scoped-temp-dir.h"

// Drives the code generator from loading a module file to running the machine code, and compares
// compiled results with the program's own functions. The usual path is: load a module, build or
// fetch IR functions, queue them with a slot, finalise the module, then call through the slots.
// The fixtures build on each other: the base one handles loading and the processor flag, the next
// clears the process-wide code cache around a test, and the last waits for modules parsed ahead.
// Flags, cache and parsed modules are shared by the process, so tests that change flags restore
// them.
DECLARE_string(unopt_module);
DECLARE_string(opt_module);
DECLARE_int64(codegen_cache_bytes);
DECLARE_int32(codegen_preloaded_modules);

namespace orvex {

namespace {

// An unset variable becomes an empty string here, because constructing a std::string from a null
// pointer is undefined behaviour.
std::string OrvexHome() {
  const char* home = getenv("ORVEX_HOME");
  return home == nullptr ? "" : home;
}

// These are the two files between which LoadOrvexIR chooses by processor. Naming one directly lets
// a test load either without touching the processor flags.
std::string IrFile(bool sse) {
  return OrvexHome() + (sse ? "/llvm-ir/orvex-sse.ll" : "/llvm-ir/orvex-no-sse.ll");
}

// Falls back to the working directory when ORVEX_IR_FIXTURES is unset. The names passed in are
// files that ir-fixture-writer writes, plus one that is not there on purpose.
std::string Fixture(const std::string& name) {
  const char* dir = getenv("ORVEX_IR_FIXTURES");
  return std::string(dir == nullptr ? "." : dir) + "/" + name;
}

// Gives -1 when stat fails, so an absent file differs from an empty one. Two absent files compare
// equal, which stops the test that requires the two module files to differ in size.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The functions of the table that are real code now; the others are the
// placeholders of later subsystems.
bool IsBuilt(IRFunction::Type type) {
  // All entries of the table stand under the true case, which is why PlaceholdersAreNeverReached
  // expects a count of 0. A new table entry falls into the default until it is listed here, and
  // that test then requires it to trap and to have no uses.
  switch (type) {
    case IRFunction::PROCESS_ROW_BATCH_WITH_GROUPING:
    case IRFunction::PROCESS_ROW_BATCH_NO_GROUPING:
    case IRFunction::IR_EXPR_GET_VALUE:
    case IRFunction::HLL_UPDATE_BOOLEAN_VAL:
    case IRFunction::HLL_UPDATE_TINY_INT_VAL:
    case IRFunction::HLL_UPDATE_SMALL_INT_VAL:
    case IRFunction::HLL_UPDATE_INT_VAL:
    case IRFunction::HLL_UPDATE_BIG_INT_VAL:
    case IRFunction::HLL_UPDATE_FLOAT_VAL:
    case IRFunction::HLL_UPDATE_DOUBLE_VAL:
    case IRFunction::HLL_UPDATE_STRING_VAL:
    case IRFunction::HLL_UPDATE_TIMESTAMP_VAL:
    case IRFunction::HLL_UPDATE_DECIMAL_VAL:
    case IRFunction::HLL_MERGE:
    case IRFunction::DECODE_AVRO_DATA:
    case IRFunction::READ_UNION_TYPE:
    case IRFunction::READ_AVRO_BOOLEAN:
    case IRFunction::READ_AVRO_INT32:
    case IRFunction::READ_AVRO_INT64:
    case IRFunction::READ_AVRO_FLOAT:
    case IRFunction::READ_AVRO_DOUBLE:
    case IRFunction::READ_AVRO_STRING:
    case IRFunction::IR_CRC_HASH:
    case IRFunction::IR_FNV_HASH:
    case IRFunction::PROCESS_BUILD_BATCH:
    case IRFunction::PROCESS_PROBE_BATCH:
    case IRFunction::STRING_VALUE_EQ:
    case IRFunction::STRING_VALUE_NE:
    case IRFunction::STRING_VALUE_GE:
    case IRFunction::STRING_VALUE_GT:
    case IRFunction::STRING_VALUE_LT:
    case IRFunction::STRING_VALUE_LE:
    case IRFunction::IR_STRING_TO_BOOL:
    case IRFunction::WRITE_ALIGNED_TUPLES:
    case IRFunction::IR_IS_NULL_STRING:
    case IRFunction::IR_GENERIC_IS_NULL_STRING:
    case IRFunction::IR_STRING_TO_INT8:
    case IRFunction::IR_STRING_TO_INT16:
    case IRFunction::IR_STRING_TO_INT32:
    case IRFunction::IR_STRING_TO_INT64:
    case IRFunction::IR_STRING_TO_FLOAT:
    case IRFunction::IR_STRING_TO_DOUBLE:
    case IRFunction::IR_LIKE_CONTAINS:
    case IRFunction::IR_LIKE_PLAIN_ASCII:
    case IRFunction::IR_SORTED_SEARCH: return true;
    default: return false;
  }
}

}  // namespace

// Holds what the tests share: loading, the saved processor flag, and static helpers that reach
// into LlvmCodeGen (the bound table, the list of compiled functions). The helpers sit in the
// fixture because C++ friendship is not inherited: a friend declaration for this class would not
// extend to the classes that TEST_F derives from it.
class LlvmCodeGenTest : public testing::Test {
 protected:
  // CpuInfo has to be ready before SetUp asks it for SSE4.2 and before a module file is chosen by
  // processor. gtest runs this once per test suite, so the derived fixtures run it again in the
  // same process, and both calls have to bear repetition.
  static void SetUpTestSuite() {
    CpuInfo::Init();
    LlvmCodeGen::InitializeLlvm();
  }

  // Remembers what the processor really supports before a test can switch the feature off.
  void SetUp() override { sse_supported_ = CpuInfo::IsSupported(CpuInfo::SSE4_2); }
  // The flag belongs to the process. Without the reset, a test that turns SSE4.2 off would change
  // which module and which hash function the tests after it get.
  void TearDown() override { CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse_supported_); }

  // Loads the chosen file whatever the processor supports; loading runs none of its code. A failed
  // load is recorded as a test failure here, and the caller gets a null pointer, which it has to
  // check before going on.
  std::unique_ptr<LlvmCodeGen> Load(bool sse = true) {
    std::unique_ptr<LlvmCodeGen> codegen;
    Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, IrFile(sse), &codegen);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return codegen;
  }

  static llvm::Module* Module(LlvmCodeGen* codegen) { return codegen->module(); }
  // Function bodies are read from the file when first needed; this reads
  // them all, for tests that look into every body.
  static void ReadAllBodies(LlvmCodeGen* codegen) { codegen->MaterializeAll(); }
  // 'i' is an IRFunction::Type value. Reads the table entry as the load bound it, without asking
  // GetFunction.
  static llvm::Function* LoadedFunction(LlvmCodeGen* codegen, int i) {
    return codegen->loaded_functions_[i];
  }
  // GetRow is a member function. Under the Itanium C++ ABI its object pointer travels as an
  // ordinary first argument, so a compiled wrapper with the same two arguments can be called
  // through this plain function type.
  typedef TupleRow* (*GetRowFn)(RowBatch*, int);
  // Queues a generated function calling 'get_row' (RowBatch::GetRow of the
  // module) with its two arguments, as the loops call it (a queued function
  // must not be one the module may discard); false when it fails to verify.
  static bool QueueCallGetRow(LlvmCodeGen* codegen, llvm::Function* get_row,
                              GetRowFn* compiled) {
    // Return and argument types are taken from the module's own GetRow, so the IR call matches its
    // signature, and the pointer types belong to this code generator's context rather than being
    // built a second time.
    LlvmCodeGen::FnPrototype prototype(codegen, "CallGetRow", get_row->getReturnType());
    prototype.AddArgument(
        LlvmCodeGen::NamedVariable("batch", get_row->getFunctionType()->getParamType(0)));
    prototype.AddArgument(LlvmCodeGen::NamedVariable("idx", codegen->int_type()));
    llvm::IRBuilder<> ir_builder(codegen->context());
    llvm::Value* args[2];
    llvm::Function* call_get_row = prototype.GeneratePrototype(&ir_builder, args);
    ir_builder.CreateRet(ir_builder.CreateCall(get_row, {args[0], args[1]}));
    if (codegen->FinalizeFunction(call_get_row) == nullptr) return false;
    // The slot is filled when the module is finalised, so '*compiled' must stay in place until
    // then and is not callable before.
    codegen->AddFunctionToJit(call_get_row, reinterpret_cast<void**>(compiled));
    return true;
  }

  // A batch of 'rows' rows of one BIGINT tuple, capacity 4.
  struct SmallBatch {
    // Rows are committed without a tuple being set, because the tests compare row addresses and
    // read no values. 'rows' must not exceed the capacity of 4.
    explicit SmallBatch(ObjectPool* pool, int rows) {
      DescriptorTblBuilder builder;
      const int tuple_id = builder.AddTuple({ColumnType(TYPE_BIGINT)});
      DescriptorTbl* tbl = builder.Build(pool);
      row_desc.reset(new RowDescriptor({tbl->GetTupleDescriptor(tuple_id)}, {false}));
      batch.reset(new RowBatch(*row_desc, 4, &tracker));
      for (int i = 0; i < rows; ++i) {
        batch->AddRow();
        batch->CommitLastRow();
      }
    }
    // The order of these members matters: the batch was built from the descriptor and the
    // tracker's address, and members are destroyed in reverse order, so the batch goes first and
    // the two things it was given go after it.
    std::unique_ptr<RowDescriptor> row_desc;
    MemTracker tracker;
    std::unique_ptr<RowBatch> batch;
  };

  // Reads the list under the lock that guards it. Tests use the count to see how many functions
  // really were compiled: 3 after three were queued, 0 after a compile that failed to link.
  static int CountJitted(LlvmCodeGen* codegen) {
    MutexLock l(&codegen->jitted_functions_lock_);
    return static_cast<int>(codegen->jitted_functions_.size());
  }

  // A member of the fixture, so it outlives the code generators and descriptors that a test body
  // keeps in local variables.
  ObjectPool pool_;
  bool sse_supported_ = false;
};

// The contract ---------------------------------------------------------------

TEST_F(LlvmCodeGenTest, BothModulesLoadWithEveryPrecompiledFunctionBound) {
  // Both files are loaded on any processor, since this test looks at IR and layouts and compiles
  // nothing.
  for (bool sse : {true, false}) {
    SCOPED_TRACE(sse ? "sse" : "no-sse");
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
      llvm::Function* fn = LoadedFunction(codegen.get(), i);
      ASSERT_TRUE(fn != nullptr) << IRFunction::NameFragment(static_cast<IRFunction::Type>(i));
      EXPECT_FALSE(fn->isDeclaration());
      // The symbols are mangled C++ names, so the fragment is looked for inside the name instead
      // of being compared with the whole.
      EXPECT_TRUE(fn->getName().contains(IRFunction::NameFragment(static_cast<IRFunction::Type>(i))));
    }
    const llvm::DataLayout& layout = codegen->execution_engine()->getDataLayout();
    // The literal 16 pins the size by itself. The next check ties it to the struct this program
    // was compiled with, so a change on either side is noticed even if the other follows it.
    EXPECT_EQ(16u, layout.getTypeAllocSize(codegen->GetType(ColumnType(TYPE_STRING))));
    EXPECT_EQ(sizeof(StringValue), layout.getTypeAllocSize(codegen->GetType(ColumnType(TYPE_STRING))));
    // The counter holds the size of the file that was read; the next test relies on it to tell
    // which of the two files a load chose.
    EXPECT_EQ(FileSize(IrFile(sse)),
              codegen->runtime_profile()->GetCounter("ModuleFileSize")->value());
  }
}

TEST_F(LlvmCodeGenTest, LoadOrvexIRChoosesTheFileByTheProcessor) {
  // The two files differ in size, which tells which one was read.
  ASSERT_NE(FileSize(IrFile(true)), FileSize(IrFile(false)));
  std::unique_ptr<LlvmCodeGen> codegen;
  // This part needs a processor with SSE4.2. The part after it switches the feature off and
  // therefore runs everywhere.
  if (sse_supported_) {
    ASSERT_TRUE(LlvmCodeGen::LoadOrvexIR(&pool_, &codegen).ok());
    EXPECT_EQ(FileSize(IrFile(true)),
              codegen->runtime_profile()->GetCounter("ModuleFileSize")->value());
  }
  // No restoring is needed here, since TearDown puts the flag back. The second load replaces the
  // code generator already held in 'codegen'.
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
  ASSERT_TRUE(LlvmCodeGen::LoadOrvexIR(&pool_, &codegen).ok());
  EXPECT_EQ(FileSize(IrFile(false)),
            codegen->runtime_profile()->GetCounter("ModuleFileSize")->value());
}

// Runs only where the test is started without ORVEX_HOME (its own CTest
// entry, llvm-codegen-no-home-test).
TEST_F(LlvmCodeGenTest, LoadWithoutOrvexHomeFails) {
  if (getenv("ORVEX_HOME") != nullptr) GTEST_SKIP() << "ORVEX_HOME is set";
  std::unique_ptr<LlvmCodeGen> codegen;
  Status status = LlvmCodeGen::LoadOrvexIR(&pool_, &codegen);
  EXPECT_EQ("ORVEX_HOME is not set", status.GetErrorMsg());
  EXPECT_TRUE(codegen == nullptr);
}

// Every external the module refers to must resolve in a process that loads
// it: a missing -rdynamic, a library dropped by the linker or a stripped
// symbol shows up here, not as a failed query.
TEST_F(LlvmCodeGenTest, EveryExternalOfTheModuleResolvesInTheProcess) {
  for (bool sse : {true, false}) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    int externals = 0;
    for (llvm::GlobalValue& gv : Module(codegen.get())->global_values()) {
      // LLVM's intrinsics are declarations too, but the backend lowers them itself, so there is no
      // symbol under the name "llvm." and so on to look for.
      if (!gv.isDeclaration() || gv.getName().startswith("llvm.")) continue;
      ++externals;
      EXPECT_TRUE(llvm::sys::DynamicLibrary::SearchForAddressOfSymbol(gv.getName().str()) !=
                  nullptr)
          << gv.getName().str() << " does not resolve";
    }
    // The module does call out (glog, the C library, the processor flags).
    EXPECT_GT(externals, 0);
  }
}

// A mutable global defined in the module would exist once more for each compiled module, apart
// from the variable the program uses, and the two would drift apart unnoticed. Constants can be
// duplicated without harm.
TEST_F(LlvmCodeGenTest, TheModuleDefinesNoMutableGlobal) {
  for (bool sse : {true, false}) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    for (llvm::GlobalVariable& gv : Module(codegen.get())->globals()) {
      // A declaration refers to the program's own variable, so it may well be mutable.
      if (gv.isDeclaration()) continue;
      EXPECT_TRUE(gv.isConstant()) << gv.getName().str() << " is a mutable global";
    }
    // llvm.global_ctors lists static initialisers. Without it, nothing has to run before the
    // compiled functions can be called.
    EXPECT_TRUE(Module(codegen.get())->getNamedGlobal("llvm.global_ctors") == nullptr);
  }
}

// The module's checks are lean (codegen/ir-checks.h): no function of either
// file builds glog's fatal message objects, whose failure paths made up most
// of the row loops' IR before every fragment's optimisation. A check that
// fails in compiled module code still ends the process with its condition.
// Loading reads the module's declarations only; the bodies a fragment's code
// reaches are read when it compiles, whichever way it reaches them: called
// by a generated function, called by such a body in turn, or only through a
// function pointer stored in a global. Compiled without optimisation
// (nothing inlined), each of them must then be there as machine code.
TEST_F(LlvmCodeGenTest, BodiesAreReadWhenTheCompiledCodeReachesThem) {
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(optimize ? "optimised" : "not optimised");
    std::unique_ptr<LlvmCodeGen> codegen = Load();
    ASSERT_TRUE(codegen != nullptr);
    llvm::Module* module = Module(codegen.get());
    // The three functions are looked up by their mangled names, so a change to one of their
    // signatures makes the lookup give null and stops the test at the ASSERT below, rather than
    // letting it test something else.
    llvm::Function* get_row = module->getFunction("_ZN5orvex8RowBatch6GetRowEi");
    llvm::Function* no_grouping =
        module->getFunction("_ZN5orvex15AggregationNode25ProcessRowBatchNoGroupingEPNS_8RowBatchE");
    llvm::Function* string_eq = module->getFunction("_ZNK5orvex11StringValue2EqERKS0_");
    ASSERT_TRUE(get_row != nullptr && no_grouping != nullptr && string_eq != nullptr);
    // isMaterializable stays true for as long as a body is still unread. These three checks show
    // that loading the file has left the bodies alone, which the rest of the test depends on.
    EXPECT_TRUE(get_row->isMaterializable());
    EXPECT_TRUE(no_grouping->isMaterializable());
    EXPECT_TRUE(string_eq->isMaterializable());
    // StringValue::Eq only through a constant table of one function pointer.
    llvm::Constant* table_value = llvm::ConstantArray::get(
        llvm::ArrayType::get(string_eq->getType(), 1), {string_eq});
    // The module takes ownership of the global, so nothing deletes it here. As the table is
    // constant and internal, the optimised round may fold the load into a direct call, while the
    // unoptimised round really has to go through the stored pointer.
    llvm::GlobalVariable* table = new llvm::GlobalVariable(
        *module, table_value->getType(), true, llvm::GlobalValue::InternalLinkage, table_value,
        "string_eq_table");
    llvm::FunctionType* eq_type = string_eq->getFunctionType();
    // EqThroughTable loads entry 0 of the table and calls what it finds. The IR holds no direct
    // call of StringValue::Eq, so its body can be discovered only through the initialiser of the
    // global.
    LlvmCodeGen::FnPrototype prototype(codegen.get(), "EqThroughTable", codegen->boolean_type());
    prototype.AddArgument(LlvmCodeGen::NamedVariable("a", eq_type->getParamType(0)));
    prototype.AddArgument(LlvmCodeGen::NamedVariable("b", eq_type->getParamType(1)));
    llvm::IRBuilder<> ir_builder(codegen->context());
    llvm::Value* args[2];
    llvm::Function* eq_fn = prototype.GeneratePrototype(&ir_builder, args);
    llvm::Value* slot = ir_builder.CreateConstInBoundsGEP2_32(table_value->getType(), table, 0, 0);
    llvm::Value* fn_ptr = ir_builder.CreateLoad(string_eq->getType(), slot);
    llvm::Value* equal = ir_builder.CreateCall(eq_type, fn_ptr, {args[0], args[1]});
    // The comparison with 0 turns the result into an i1, whatever integer width the module's
    // function returns its bool in.
    ir_builder.CreateRet(ir_builder.CreateICmpNE(
        equal, llvm::ConstantInt::get(equal->getType(), 0)));
    ASSERT_TRUE(codegen->FinalizeFunction(eq_fn) != nullptr);
    typedef bool (*EqFn)(const StringValue*, const StringValue*);
    EqFn compiled_eq = nullptr;
    codegen->AddFunctionToJit(eq_fn, reinterpret_cast<void**>(&compiled_eq));
    // GetRow called by a generated function, and by the loop over a batch
    // (cloned, its body read on the way) whose own calls reach further
    // bodies.
    GetRowFn compiled_get_row = nullptr;
    ASSERT_TRUE(QueueCallGetRow(codegen.get(), get_row, &compiled_get_row));
    // The clone is not queued. Copying a function needs its body, so the original is read at this
    // point, and the next check sees that the copy is not empty.
    llvm::Function* loop = codegen->CloneFunction(no_grouping);
    EXPECT_FALSE(loop->empty());
    codegen->EnableOptimizations(optimize);
    // This is where the remaining bodies are read, the queued functions compiled and both slots
    // filled.
    ASSERT_TRUE(codegen->FinalizeModule().ok()) << codegen->compile_error();
    ASSERT_TRUE(compiled_eq != nullptr && compiled_get_row != nullptr);
    if (!optimize) {
      // Compiled from their bodies, not left declarations resolved
      // elsewhere. (Optimisation may have inlined and deleted them.)
      EXPECT_FALSE(string_eq->isMaterializable() || string_eq->isDeclaration());
      EXPECT_FALSE(get_row->isMaterializable() || get_row->isDeclaration());
    }
    char abc[] = "abc";
    char abd[] = "abd";
    // 'same' has the text of 'a', while 'b' has the same length and differs in the last byte, so a
    // comparison of lengths or of the first bytes would give the wrong answer for 'b'.
    const StringValue a(abc, 3), same(abc, 3), b(abd, 3);
    EXPECT_TRUE(compiled_eq(&a, &same));
    EXPECT_FALSE(compiled_eq(&a, &b));
    SmallBatch rows(&pool_, 2);
    // The program's own GetRow supplies the expected address, so the test carries no knowledge of
    // how rows are laid out. Two rows show that the index is passed on.
    EXPECT_EQ(rows.batch->GetRow(0), compiled_get_row(rows.batch.get(), 0));
    EXPECT_EQ(rows.batch->GetRow(1), compiled_get_row(rows.batch.get(), 1));
  }
}

// Works in two halves. The first scans the functions of both files for glog's fatal-message
// classes and counts the uses of the lean check. The second compiles a call of RowBatch::GetRow
// and makes its index check fail, to see that a check in compiled code still stops the process.
TEST_F(LlvmCodeGenTest, ModuleChecksAreLeanAndStillEndTheProcess) {
  for (bool sse : {true, false}) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    // The calls of IrCheckFailed stand in the function bodies. While those are unread, the module
    // knows just the declarations, and the count below would come out too low.
    ReadAllBodies(codegen.get());
    ASSERT_FALSE(codegen->is_corrupt());
    int lean_check_callers = 0;
    for (llvm::Function& fn : *Module(codegen.get())) {
      const std::string name = fn.getName().str();
      EXPECT_EQ(std::string::npos, name.find("LogMessageFatal")) << name;
      EXPECT_EQ(std::string::npos, name.find("CheckOpMessageBuilder")) << name;
      if (name.find("IrCheckFailed") != std::string::npos) {
        // Counts uses, not calling functions: a function with two checks adds two, despite the
        // name of the variable.
        lean_check_callers = static_cast<int>(fn.getNumUses());
      }
    }
    // The accessors the loops inline keep their checks.
    EXPECT_GT(lean_check_callers, 10) << (sse ? "sse" : "no-sse");
  }
  // GetRow's index test is a debug check. Where those are compiled out, the call further down
  // would have nothing to fail on.
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "debug checks are compiled out";
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // RowBatch::GetRow checks its index against the batch's rows.
  llvm::Function* get_row = Module(codegen.get())->getFunction("_ZN5orvex8RowBatch6GetRowEi");
  ASSERT_TRUE(get_row != nullptr);
  GetRowFn compiled = nullptr;
  ASSERT_TRUE(QueueCallGetRow(codegen.get(), get_row, &compiled));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  ASSERT_TRUE(compiled != nullptr);
  SmallBatch rows(&pool_, 1);
  EXPECT_EQ(rows.batch->GetRow(0), compiled(rows.batch.get(), 0));
  // Index 3 lies within the batch's capacity of 4 but behind its one committed row, so it is the
  // check against num_rows_ that stops it. EXPECT_DEATH makes the call in a child process. The
  // pattern expects the header's name and the condition with both operands in parentheses, the way
  // CHECK_LT writes them.
  EXPECT_DEATH(compiled(rows.batch.get(), 3), "row-batch.h:[0-9]+\\] Check failed: \\(row_idx\\) < \\(num_rows_");
}

// The placeholders of later subsystems trap, and nothing in the module calls
// or takes the address of one.
TEST_F(LlvmCodeGenTest, PlaceholdersAreNeverReached) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  int placeholders = 0;
  for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
    IRFunction::Type type = static_cast<IRFunction::Type>(i);
    llvm::Function* fn = LoadedFunction(codegen.get(), i);
    bool traps = false;
    for (llvm::Instruction& inst : llvm::instructions(fn)) {
      if (auto* call = llvm::dyn_cast<llvm::IntrinsicInst>(&inst)) {
        traps |= call->getIntrinsicID() == llvm::Intrinsic::trap;
      }
    }
    if (IsBuilt(type)) {
      EXPECT_FALSE(traps) << IRFunction::NameFragment(type);
      continue;
    }
    ++placeholders;
    EXPECT_TRUE(traps) << IRFunction::NameFragment(type);
    EXPECT_TRUE(fn->use_empty()) << IRFunction::NameFragment(type) << " is used";
  }
  EXPECT_EQ(0, placeholders);
}

// Layout: what generated code computes from the module's types is where g++
// put the fields.
TEST_F(LlvmCodeGenTest, ValueLayoutsAreTheCompiledProgramsLayouts) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  const llvm::DataLayout& dl = codegen->execution_engine()->getDataLayout();
  // Follows a path of field indices as a getelementptr would. The leading 0 steps through the
  // pointer itself and the others descend into nested structs: path {1} gives the offset of field
  // 1, path {2, 0} that of the first field inside field 2.
  auto offset = [&](llvm::Type* type, std::vector<unsigned> path) -> int64_t {
    std::vector<llvm::Value*> indices{llvm::ConstantInt::get(codegen->int_type(), 0)};
    for (unsigned i : path) indices.push_back(llvm::ConstantInt::get(codegen->int_type(), i));
    return dl.getIndexedOffsetInType(type, indices);
  };
  // The type at the end of such a path. No leading 0 is needed, since it starts from the struct
  // and not from a pointer to it.
  auto leaf = [&](llvm::Type* type, std::vector<unsigned> path) -> llvm::Type* {
    for (unsigned i : path) type = llvm::cast<llvm::StructType>(type)->getElementType(i);
    return type;
  };

  llvm::Type* sv = codegen->GetType(ColumnType(TYPE_STRING));
  EXPECT_EQ(static_cast<int64_t>(offsetof(StringValue, ptr)), offset(sv, {0}));
  EXPECT_EQ(static_cast<int64_t>(offsetof(StringValue, len)), offset(sv, {1}));
  EXPECT_TRUE(leaf(sv, {0})->isPointerTy());
  EXPECT_TRUE(leaf(sv, {1})->isIntegerTy(32));

  // The timestamp's fields are private: read a known value at the offsets
  // the module's index paths give.
  llvm::Type* ts = codegen->GetType(ColumnType(TYPE_TIMESTAMP));
  EXPECT_EQ(sizeof(TimestampValue), dl.getTypeAllocSize(ts));
  // The module nests the time four levels deep and the day three. Checking the type at the end of
  // both paths first makes sure that the copies of 8 and 4 bytes below have the right width.
  ASSERT_TRUE(leaf(ts, {0, 0, 0, 0})->isIntegerTy(64));
  ASSERT_TRUE(leaf(ts, {1, 0, 0})->isIntegerTy(32));
  // A date with a time of day whose hours, minutes, seconds and fraction are all different from
  // zero, so a read from padding or from the wrong field would hardly give the expected numbers.
  TimestampValue value(boost::gregorian::date(2024, 2, 29),
                       boost::posix_time::time_duration(13, 14, 15, 16));
  orvex_udf::TimestampVal udf_value;
  value.ToTimestampVal(&udf_value);
  int64_t nanos;
  uint32_t day;
  // memcpy instead of reading through a cast pointer: it keeps to the aliasing rules and asks
  // nothing of the alignment at the computed offset.
  memcpy(&nanos, reinterpret_cast<const char*>(&value) + offset(ts, {0, 0, 0, 0}), 8);
  memcpy(&day, reinterpret_cast<const char*>(&value) + offset(ts, {1, 0, 0}), 4);
  EXPECT_EQ(udf_value.time_of_day, nanos);
  EXPECT_EQ(static_cast<uint32_t>(udf_value.date), day);

  // One row per value struct: the size and value offset that the compiler of this program gives,
  // to be compared with what LLVM computes for the module's type of that name along 'val_path'.
  struct UdfCase {
    const char* name;
    size_t size;
    size_t val_offset;
    std::vector<unsigned> val_path;
  };
  using namespace orvex_udf;
  // The value types derive from AnyVal, which makes offsetof conditionally
  // supported; g++ supports it for these non-virtual single bases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  const UdfCase udf_cases[] = {
      {"struct.orvex_udf::BooleanVal", sizeof(BooleanVal), offsetof(BooleanVal, val), {1}},
      {"struct.orvex_udf::TinyIntVal", sizeof(TinyIntVal), offsetof(TinyIntVal, val), {1}},
      {"struct.orvex_udf::SmallIntVal", sizeof(SmallIntVal), offsetof(SmallIntVal, val), {1}},
      {"struct.orvex_udf::IntVal", sizeof(IntVal), offsetof(IntVal, val), {1}},
      {"struct.orvex_udf::BigIntVal", sizeof(BigIntVal), offsetof(BigIntVal, val), {1}},
      {"struct.orvex_udf::FloatVal", sizeof(FloatVal), offsetof(FloatVal, val), {1}},
      {"struct.orvex_udf::DoubleVal", sizeof(DoubleVal), offsetof(DoubleVal, val), {1}},
      {"struct.orvex_udf::StringVal", sizeof(StringVal), offsetof(StringVal, ptr), {2}},
      {"struct.orvex_udf::TimestampVal", sizeof(TimestampVal),
       offsetof(TimestampVal, time_of_day), {2}},
      // clang puts the 128-bit value behind the padding: indices (2, 0).
      {"struct.orvex_udf::DecimalVal", sizeof(DecimalVal), offsetof(DecimalVal, val16), {2, 0}},
  };
  const int64_t string_val_len = offsetof(StringVal, len);
  const int64_t timestamp_val_date = offsetof(TimestampVal, date);
#pragma GCC diagnostic pop
  for (const UdfCase& c : udf_cases) {
    SCOPED_TRACE(c.name);
    llvm::Type* type = codegen->GetType(std::string(c.name));
    ASSERT_TRUE(type != nullptr);
    EXPECT_EQ(c.size, dl.getTypeAllocSize(type));
    // Element 0 of these structs is their base class, whose first field is the flag, hence the two
    // zeros.
    EXPECT_EQ(0, offset(type, {0, 0}));  // the null flag
    EXPECT_TRUE(leaf(type, {0, 0})->isIntegerTy(8));
    EXPECT_EQ(static_cast<int64_t>(c.val_offset), offset(type, c.val_path));
  }
  EXPECT_EQ(string_val_len,
            offset(codegen->GetType(std::string("struct.orvex_udf::StringVal")), {1}));
  EXPECT_EQ(timestamp_val_date,
            offset(codegen->GetType(std::string("struct.orvex_udf::TimestampVal")), {1}));
  llvm::Type* decimal = codegen->GetType(std::string("struct.orvex_udf::DecimalVal"));
  EXPECT_TRUE(leaf(decimal, {2, 0})->isIntegerTy(128));
  // clang writes a type into the module when the module's code uses it. If the last use of one of
  // these goes away, the lookup by name starts to give null, and this loop says so by name.
  for (const char* name : {"class.orvex_udf::FunctionContext", "class.orvex::MemPool",
                           "class.orvex::Tuple", "class.orvex::TupleRow",
                           "class.orvex::HdfsScanner", "struct.orvex::FieldLocation"}) {
    EXPECT_TRUE(codegen->GetType(std::string(name)) != nullptr) << name;
  }
  // The field location as the parser writes it: a pointer, then the length.
  llvm::Type* field_location = codegen->GetType(std::string("struct.orvex::FieldLocation"));
  EXPECT_EQ(16u, dl.getTypeAllocSize(field_location));
  EXPECT_EQ(8, offset(field_location, {1}));
  // A pool made by the program can be handed to compiled code, so both sides have to agree on the
  // size of the object.
  EXPECT_EQ(sizeof(MemPool),
            dl.getTypeAllocSize(codegen->GetType(std::string("class.orvex::MemPool"))));
}

// A tuple whose slots are laid out as g++ lays out this struct.
struct CppTuple {
  // Nine slots need nine null bits, hence two bytes. They put 'small' at offset 2, 'i' at 4 and
  // 'big' at 8 without a gap.
  uint8_t null_bytes[2];
  int16_t small;
  int32_t i;
  int64_t big;
  StringValue s;
  TimestampValue ts;
  double d;
  bool b;
  int8_t tiny;
  float f;
};

TEST_F(LlvmCodeGenTest, TupleStructAndNullBitFunctions) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // In the order of CppTuple's fields. 'cpp_offsets' below is matched to the slots by position, so
  // struct, types and offsets have to be changed together.
  const std::vector<ColumnType> types = {
      ColumnType(TYPE_SMALLINT), ColumnType(TYPE_INT),     ColumnType(TYPE_BIGINT),
      ColumnType(TYPE_STRING),   ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_DOUBLE),
      ColumnType(TYPE_BOOLEAN),  ColumnType(TYPE_TINYINT),  ColumnType(TYPE_FLOAT)};
  const size_t cpp_offsets[] = {offsetof(CppTuple, small), offsetof(CppTuple, i),
                                offsetof(CppTuple, big),   offsetof(CppTuple, s),
                                offsetof(CppTuple, ts),    offsetof(CppTuple, d),
                                offsetof(CppTuple, b),     offsetof(CppTuple, tiny),
                                offsetof(CppTuple, f)};
  DescriptorTblBuilder builder;
  int tuple_id = builder.AddTuple(types);
  DescriptorTbl* tbl = builder.Build(&pool_);
  TupleDescriptor* tuple_desc = tbl->GetTupleDescriptor(tuple_id);
  ASSERT_EQ(static_cast<int>(sizeof(CppTuple)), tuple_desc->byte_size());
  llvm::StructType* tuple_struct = tuple_desc->GenerateLlvmStruct(codegen.get());
  ASSERT_TRUE(tuple_struct != nullptr);
  // A second request gives the very same struct, so functions built at different times agree on
  // the type of their tuple pointer.
  EXPECT_EQ(tuple_struct, tuple_desc->GenerateLlvmStruct(codegen.get()));
  const llvm::StructLayout* layout =
      codegen->execution_engine()->getDataLayout().getStructLayout(tuple_struct);
  EXPECT_EQ(sizeof(CppTuple), layout->getSizeInBytes());
  for (size_t i = 0; i < types.size(); ++i) {
    SlotDescriptor* slot = tuple_desc->slots()[i];
    EXPECT_EQ(static_cast<int>(cpp_offsets[i]), slot->tuple_offset());
    // The LLVM struct also holds the null bytes as elements, so a slot's element is found through
    // field_idx and not by the slot's position in the list.
    EXPECT_EQ(cpp_offsets[i], layout->getElementOffset(slot->field_idx())) << types[i];
  }

  // The null-bit functions through the JIT, on the slots of byte 0 and 1.
  typedef bool (*IsNullFn)(void*);
  typedef void (*UpdateFn)(void*);
  SlotDescriptor* slots[] = {tuple_desc->slots()[2], tuple_desc->slots()[8]};
  IsNullFn is_null[2] = {nullptr, nullptr};
  UpdateFn set_null[2] = {nullptr, nullptr};
  UpdateFn set_not_null[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    llvm::Function* fn = slots[i]->CodegenIsNull(codegen.get(), tuple_struct);
    ASSERT_TRUE(fn != nullptr);
    // Asking again returns the function already built rather than adding a second copy to the
    // module.
    EXPECT_EQ(fn, slots[i]->CodegenIsNull(codegen.get(), tuple_struct));
    codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&is_null[i]));
    codegen->AddFunctionToJit(slots[i]->CodegenUpdateNull(codegen.get(), tuple_struct, true),
                              reinterpret_cast<void**>(&set_null[i]));
    codegen->AddFunctionToJit(slots[i]->CodegenUpdateNull(codegen.get(), tuple_struct, false),
                              reinterpret_cast<void**>(&set_not_null[i]));
  }
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  CppTuple tuple;
  // The cast to void* tells the compiler that overwriting a class type byte by byte is intended.
  // With all bytes zero, no null bit is set, which is the state the loop below starts from.
  memset(static_cast<void*>(&tuple), 0, sizeof(tuple));
  Tuple* t = reinterpret_cast<Tuple*>(&tuple);
  // Each step is read back in two ways: by the program's Tuple::IsNull and by the compiled reader.
  // If compiled setter and reader agreed with each other on a wrong bit, the program's own view
  // would still expose it.
  for (int i = 0; i < 2; ++i) {
    const NullIndicatorOffset& null_offset = slots[i]->null_indicator_offset();
    EXPECT_FALSE(is_null[i](&tuple));
    set_null[i](&tuple);
    EXPECT_TRUE(t->IsNull(null_offset));
    EXPECT_TRUE(is_null[i](&tuple));
    set_not_null[i](&tuple);
    EXPECT_FALSE(t->IsNull(null_offset));
    EXPECT_FALSE(is_null[i](&tuple));
  }
  // The other bits are left alone.
  tuple.null_bytes[0] = 0xff;
  tuple.null_bytes[1] = 0xff;
  set_not_null[0](&tuple);
  set_not_null[1](&tuple);
  // Starting from all ones, clearing one slot's bit has to leave the byte without just that mask:
  // with a mask of 0x04, say, 0xff becomes 0xfb. The first slot's bit lies in byte 0 and the
  // second's in byte 1, so neither call may touch the other's byte.
  EXPECT_EQ(0xff & ~slots[0]->null_indicator_offset().bit_mask, tuple.null_bytes[0]);
  EXPECT_EQ(0xff & ~slots[1]->null_indicator_offset().bit_mask, tuple.null_bytes[1]);
}

// The module's StringValue is packed (alignment 1): a STRING slot behind an
// odd number of bytes still gets a struct, with padding, whose fields lie at
// the planner's offsets; the null bytes stay fields 0..n-1.
TEST_F(LlvmCodeGenTest, TupleStructPadsToThePlannersOffsets) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // The first tuple is the smallest case, a string behind the null bytes alone. The others put a
  // string before a wider slot, between two fixed-width slots, and next to another string.
  const std::vector<std::vector<ColumnType>> tuples = {
      {ColumnType(TYPE_STRING)},
      {ColumnType(TYPE_STRING), ColumnType(TYPE_BIGINT)},
      {ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_STRING), ColumnType(TYPE_INT)},
      {ColumnType(TYPE_INT), ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
       ColumnType(TYPE_TINYINT)},
  };
  for (const std::vector<ColumnType>& types : tuples) {
    DescriptorTblBuilder builder;
    int tuple_id = builder.AddTuple(types);
    TupleDescriptor* tuple_desc = builder.Build(&pool_)->GetTupleDescriptor(tuple_id);
    llvm::StructType* tuple_struct = tuple_desc->GenerateLlvmStruct(codegen.get());
    ASSERT_TRUE(tuple_struct != nullptr) << tuple_desc->DebugString();
    const llvm::StructLayout* layout =
        codegen->execution_engine()->getDataLayout().getStructLayout(tuple_struct);
    // Equal total sizes also cover padding behind the last slot, which the offset checks below
    // would not notice.
    EXPECT_EQ(tuple_desc->byte_size(), static_cast<int>(layout->getSizeInBytes()));
    for (int b = 0; b < tuple_desc->num_null_bytes(); ++b) {
      EXPECT_EQ(static_cast<uint64_t>(b), layout->getElementOffset(b));
    }
    for (SlotDescriptor* slot : tuple_desc->slots()) {
      EXPECT_EQ(static_cast<uint64_t>(slot->tuple_offset()),
                layout->getElementOffset(slot->field_idx()))
          << slot->DebugString();
      // Padding has to come as elements of its own: the slot's element keeps the exact type that
      // other generated code expects there.
      EXPECT_EQ(codegen->GetType(slot->type()),
                tuple_struct->getElementType(slot->field_idx()));
    }
  }
}

// Failures -------------------------------------------------------------------

TEST_F(LlvmCodeGenTest, BrokenModulesAreRefusedWithTheirReason) {
  struct Case {
    std::string file;
    std::string expected;  // the whole message, or its start when 'prefix'
    bool prefix;
  };
  // The last message lists the functions in table order, FNV hash (4), Avro decoding (18), null
  // string (40), and not in the order the fixture leaves them out. A string struct of 12 bytes is
  // refused with the same message as one that is absent.
  const Case cases[] = {
      {Fixture("no-such-file.bc"),
       "Could not load module " + Fixture("no-such-file.bc") + ": No such file or directory",
       false},
      {Fixture("not-bitcode.ll"), "Could not parse module " + Fixture("not-bitcode.ll") + ": ",
       true},
      {Fixture("opaque-pointers.bc"),
       "Could not parse module " + Fixture("opaque-pointers.bc") + ": ", true},
      {Fixture("no-string-value.bc"), "Could not create llvm struct type for StringVal", false},
      {Fixture("string-value-12-bytes.bc"), "Could not create llvm struct type for StringVal",
       false},
      {Fixture("duplicate.bc"), "Duplicate definition found for function: AnotherIrCrcHash",
       false},
      {Fixture("missing-three.bc"),
       "Unable to find these precompiled functions: IrFnvHash, DecodeAvroData, IrIsNullString",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The pointer starts out holding an earlier code generator, to show that a failed load clears
    // it and the caller cannot go on with the old one by mistake.
    std::unique_ptr<LlvmCodeGen> codegen(new LlvmCodeGen(&pool_, "old"));
    Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, c.file, &codegen);
    ASSERT_FALSE(status.ok());
    if (c.prefix) {
      EXPECT_EQ(c.expected, status.GetErrorMsg().substr(0, c.expected.size()));
      // LLVM's own reason follows the fixed start. Its wording is not pinned, but there has to be
      // one.
      EXPECT_GT(status.GetErrorMsg().size(), c.expected.size());
    } else {
      EXPECT_EQ(c.expected, status.GetErrorMsg());
    }
    EXPECT_TRUE(codegen == nullptr);
  }
  // The same construction of a module that keeps the rules loads.
  std::unique_ptr<LlvmCodeGen> codegen;
  // Without this check, a mistake common to all the generated fixtures could pass as the expected
  // refusals above.
  Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, Fixture("complete.bc"), &codegen);
  EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
}

// Later loads of a module file bind the precompiled table from the names
// the first load found. What they bind must be what a search of the module
// finds, and a path whose bytes changed must be searched again: with the
// same path, each fixture still gives its own outcome, on first and later
// loads alike.
TEST_F(LlvmCodeGenTest, LaterLoadsBindWhatTheSearchFinds) {
  for (bool sse : {true, false}) {
    SCOPED_TRACE(sse ? "sse" : "no-sse");
    std::unique_ptr<LlvmCodeGen> first = Load(sse);
    std::unique_ptr<LlvmCodeGen> again = Load(sse);
    ASSERT_TRUE(first != nullptr && again != nullptr);
    for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
      const char* fragment = IRFunction::NameFragment(static_cast<IRFunction::Type>(i));
      SCOPED_TRACE(fragment);
      llvm::Function* fn = LoadedFunction(again.get(), i);
      ASSERT_TRUE(fn != nullptr);
      // Names are compared as text, since the two functions belong to different modules in
      // different contexts and their pointers are bound to differ.
      EXPECT_EQ(LoadedFunction(first.get(), i)->getName().str(), fn->getName().str());
      // What is remembered between loads may be a name but not a function: the pointer bound here
      // has to belong to the second module.
      EXPECT_EQ(again->module(), fn->getParent());
      // The only definition whose name holds the fragment.
      int holders = 0;
      for (const llvm::Function& other : *again->module()) {
        if (!other.isDeclaration() && other.getName().contains(fragment)) ++holders;
      }
      EXPECT_EQ(1, holders);
    }
  }

  ScopedTempDir dir;
  const std::string path = dir.path() + "/module.bc";
  const std::string ok = "";
  // The good file stands between the broken ones, so the bytes under the one path change from good
  // to bad and back again. Loading twice per step catches an outcome carried over from the step
  // before as well as one that just the first load gets right.
  const std::pair<std::string, std::string> steps[] = {
      {"complete.bc", ok},
      {"duplicate.bc", "Duplicate definition found for function: AnotherIrCrcHash"},
      {"complete.bc", ok},
      {"missing-three.bc",
       "Unable to find these precompiled functions: IrFnvHash, DecodeAvroData, IrIsNullString"},
      {"complete.bc", ok},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.first);
    std::filesystem::copy_file(Fixture(step.first), path,
                               std::filesystem::copy_options::overwrite_existing);
    for (int load = 0; load < 2; ++load) {
      std::unique_ptr<LlvmCodeGen> codegen;
      Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, path, &codegen);
      EXPECT_EQ(step.second, status.ok() ? ok : status.GetErrorMsg()) << "load " << load;
      EXPECT_EQ(status.ok(), codegen != nullptr);
    }
  }
}

TEST_F(LlvmCodeGenTest, LinkModuleLinksEachFileOnce) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  RuntimeProfile::Counter* size = codegen->runtime_profile()->GetCounter("ModuleFileSize");
  int64_t before = size->value();
  Status status = codegen->LinkModule(Fixture("no-such-file.bc"));
  EXPECT_EQ("Could not load module " + Fixture("no-such-file.bc") + ": No such file or directory",
            status.GetErrorMsg());
  ASSERT_TRUE(codegen->LinkModule(Fixture("linkable.bc")).ok());
  EXPECT_EQ(before + FileSize(Fixture("linkable.bc")), size->value());
  ASSERT_TRUE(codegen->LinkModule(Fixture("linkable.bc")).ok());
  // Linking the same path again succeeds and adds nothing, so the counter still shows one extra
  // file. Really linking it twice would bring in a second definition of LinkedAddOne.
  EXPECT_EQ(before + FileSize(Fixture("linkable.bc")), size->value());
  llvm::Function* linked = codegen->module()->getFunction("LinkedAddOne");
  ASSERT_TRUE(linked != nullptr);
  typedef int32_t (*AddOneFn)(int32_t);
  AddOneFn add_one = nullptr;
  codegen->AddFunctionToJit(linked, reinterpret_cast<void**>(&add_one));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  EXPECT_EQ(42, add_one(41));
}

// Utilities through the JIT ----------------------------------------------------

TEST_F(LlvmCodeGenTest, HashFunctionsEqualHashUtil) {
  // The compiled hash uses the crc32 instruction of SSE4.2, which a processor without it cannot
  // execute.
  if (!sse_supported_) GTEST_SKIP() << "no SSE4.2";
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  typedef uint32_t (*HashFn)(const uint8_t*, int32_t, uint32_t);
  const int kMaxLen = 64;
  std::vector<HashFn> fixed(kMaxLen + 1, nullptr);
  HashFn any_length = nullptr;
  // Length 0 counts too, so 65 functions with a fixed length are built, for 0 to 64 bytes, next to
  // the one that takes its length at run time.
  for (int len = 0; len <= kMaxLen; ++len) {
    llvm::Function* fn = codegen->GetHashFunction(len);
    ASSERT_TRUE(fn != nullptr);
    EXPECT_EQ("CrcHash" + std::to_string(len), fn->getName().str());
    codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&fixed[len]));
  }
  // A negative length asks for the general function, which is the module's precompiled CRC hash
  // itself and not a newly generated one.
  ASSERT_EQ(codegen->GetFunction(IRFunction::IR_CRC_HASH), codegen->GetHashFunction(-1));
  codegen->AddFunctionToJit(codegen->GetHashFunction(-1), reinterpret_cast<void**>(&any_length));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  std::mt19937 rng(7);
  // One byte more than the longest hash, which leaves room for starting at byte 1.
  std::vector<uint8_t> data(kMaxLen + 1);
  for (int round = 0; round < 20; ++round) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    uint32_t seed = static_cast<uint32_t>(rng());
    // Unaligned starts too.
    const uint8_t* start = data.data() + (round % 2);
    // Odd rounds start one byte in and stop at length 63, so start and length together stay within
    // kMaxLen. Even rounds go up to 64.
    for (int len = 0; len + (round % 2) <= kMaxLen; ++len) {
      uint32_t expected = HashUtil::Hash(start, len, seed);
      // The fixed and the general function are both held against the program's hash, and thereby
      // against each other.
      ASSERT_EQ(expected, fixed[len](start, len, seed)) << "length " << len;
      ASSERT_EQ(expected, any_length(start, len, seed)) << "length " << len;
    }
  }
  // No bytes: the seed with its halves swapped.
  EXPECT_EQ(0x56781234u, fixed[0](nullptr, 0, 0x12345678u));
}

// 13 bytes split into 8 + 4 + 1, so the function should hold one 64-bit, one 32-bit and one 8-bit
// step. After 8 and 4 bytes a single byte is left, too few for a 16-bit step.
TEST_F(LlvmCodeGenTest, ThirteenByteHashIsUnrolledWithoutATwoByteStep) {
  if (!sse_supported_) GTEST_SKIP() << "no SSE4.2";
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  llvm::Function* fn = codegen->GetHashFunction(13);
  ASSERT_TRUE(fn != nullptr);
  EXPECT_EQ("CrcHash13", fn->getName().str());
  // While the function is remembered, the same length gives the same function.
  EXPECT_EQ(fn, codegen->GetHashFunction(13));
  std::map<llvm::Intrinsic::ID, int> steps;
  int blocks = 0;
  for (llvm::BasicBlock& block : *fn) {
    ++blocks;
    for (llvm::Instruction& inst : block) {
      if (auto* call = llvm::dyn_cast<llvm::IntrinsicInst>(&inst)) ++steps[call->getIntrinsicID()];
    }
  }
  EXPECT_EQ(1, blocks);  // no loop, no length test
  EXPECT_EQ(1, steps[llvm::Intrinsic::x86_sse42_crc32_64_64]);
  EXPECT_EQ(1, steps[llvm::Intrinsic::x86_sse42_crc32_32_32]);
  EXPECT_EQ(0, steps[llvm::Intrinsic::x86_sse42_crc32_32_16]);
  EXPECT_EQ(1, steps[llvm::Intrinsic::x86_sse42_crc32_32_8]);
  // Clearing forgets the generated functions but leaves the old one in the module, so the new
  // function finds its plain name already taken.
  codegen->ClearHashFns();
  llvm::Function* again = codegen->GetHashFunction(13);
  EXPECT_NE(fn, again);
  EXPECT_NE("CrcHash13", again->getName().str());  // the module made the name unique
}

TEST_F(LlvmCodeGenTest, HashFallsBackToFnvWithoutSse42) {
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
  // The file without SSE4.2 code is loaded while the feature is off, the same pairing that
  // LoadOrvexIR makes.
  std::unique_ptr<LlvmCodeGen> codegen = Load(false);
  ASSERT_TRUE(codegen != nullptr);
  llvm::Function* fnv = codegen->GetFunction(IRFunction::IR_FNV_HASH);
  for (int len : {-1, 0, 4, 13}) EXPECT_EQ(fnv, codegen->GetHashFunction(len)) << len;
  typedef uint32_t (*HashFn)(const uint8_t*, int32_t, uint32_t);
  HashFn hash = nullptr;
  codegen->AddFunctionToJit(fnv, reinterpret_cast<void**>(&hash));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  const uint8_t data[] = "the quick brown fox jumps";
  // sizeof counts the terminating NUL, so the lengths run from 0 to 25, and the longest is the
  // whole text without it.
  for (int len = 0; len < static_cast<int>(sizeof(data)); ++len) {
    EXPECT_EQ(HashUtil::FnvHash64to32(data, len, HashUtil::FNV_SEED),
              hash(data, len, HashUtil::FNV_SEED));
    // The program's general hash follows the same processor flag, so with SSE4.2 off it has to
    // agree with the FNV code, for another seed as well.
    EXPECT_EQ(HashUtil::Hash(data, len, 99), hash(data, len, 99));
  }
}

// The module's HyperLogLog update and merge, compiled and run, leave the
// same registers as the program's own, on both modules; a damaged incoming
// intermediate is refused in both.
TEST_F(LlvmCodeGenTest, ModuleHllMatchesTheProgram) {
  using BigIntUpdate = void (*)(FunctionContext*, const BigIntVal&, StringVal*);
  using StringUpdate = void (*)(FunctionContext*, const StringVal&, StringVal*);
  using DecimalUpdate = void (*)(FunctionContext*, const DecimalVal&, StringVal*);
  using Merge = void (*)(FunctionContext*, const StringVal&, StringVal*);
  FakeUdfFragment fragment;
  MemTracker tracker;
  MemPool pool(&tracker);
  // A precision of 20 digits is more than 64 bits can hold, so the decimal values take the 128-bit
  // form.
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(
      &fragment, &pool, {{FunctionContext::TYPE_DECIMAL, 20, 2}}));
  for (bool sse : {true, false}) {
    SCOPED_TRACE(sse ? "sse" : "no-sse");
    if (sse && !sse_supported_) continue;
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    BigIntUpdate bigint_update = nullptr;
    StringUpdate string_update = nullptr;
    DecimalUpdate decimal_update = nullptr;
    Merge merge = nullptr;
    codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::HLL_UPDATE_BIG_INT_VAL),
                              reinterpret_cast<void**>(&bigint_update));
    codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::HLL_UPDATE_STRING_VAL),
                              reinterpret_cast<void**>(&string_update));
    codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::HLL_UPDATE_DECIMAL_VAL),
                              reinterpret_cast<void**>(&decimal_update));
    codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::HLL_MERGE),
                              reinterpret_cast<void**>(&merge));
    codegen->EnableOptimizations(true);
    ASSERT_TRUE(codegen->FinalizeModule().ok());
    // Compiled from the module, not the program's functions found again.
    ASSERT_NE(reinterpret_cast<void*>(merge),
              reinterpret_cast<void*>(&AggregateFunctions::HllMerge));

    // One byte per register, 1024 of them, all starting at 0. The StringVals on the next line are
    // views of these vectors, so compiled and interpreted updates write straight into them and the
    // vectors can be compared afterwards.
    std::vector<uint8_t> jit_regs(1024, 0), own_regs(1024, 0), other(1024, 0);
    StringVal jit_sv(jit_regs.data(), 1024), own_sv(own_regs.data(), 1024);
    std::mt19937_64 rng(41);
    for (int i = 0; i < 20000; ++i) {
      BigIntVal v(static_cast<int64_t>(rng()));
      bigint_update(ctx.get(), v, &jit_sv);
      AggregateFunctions::HllUpdate(ctx.get(), v, &own_sv);
      std::string text = std::to_string(rng() % 100000);
      StringVal t(reinterpret_cast<uint8_t*>(text.data()), static_cast<int>(text.size()));
      string_update(ctx.get(), t, &jit_sv);
      AggregateFunctions::HllUpdate(ctx.get(), t, &own_sv);
      // Widened before the shift, so the upper bits survive: a 64-bit number times 8 needs up to
      // 67 bits, which gives the upper half of the decimal something other than zero.
      DecimalVal d(static_cast<__int128>(rng()) << 3);
      decimal_update(ctx.get(), d, &jit_sv);
      AggregateFunctions::HllUpdate(ctx.get(), d, &own_sv);
      // Prepares the incoming side of the merge below with values from 0 to 63 at random places.
      // Later draws may overwrite earlier ones, which does no harm, since both merges read the
      // same bytes.
      other[rng() % 1024] = static_cast<uint8_t>(rng() % 64);
    }
    // Goes to the compiled side alone. The registers still have to match those of the program, so
    // a NULL must leave them as they are.
    bigint_update(ctx.get(), BigIntVal::null(), &jit_sv);
    EXPECT_EQ(own_regs, jit_regs);
    StringVal other_sv(other.data(), 1024);
    merge(ctx.get(), other_sv, &jit_sv);
    AggregateFunctions::HllMerge(ctx.get(), other_sv, &own_sv);
    EXPECT_EQ(own_regs, jit_regs);
    EXPECT_FALSE(ctx->has_error());
    // One register short of 1024. The merge has to set an error on the context and leave the
    // registers untouched, which the comparison after it confirms.
    merge(ctx.get(), StringVal(other.data(), 1023), &jit_sv);
    EXPECT_TRUE(ctx->has_error());
    EXPECT_EQ(own_regs, jit_regs);
    // The context now carries an error, while the next round expects none at its start, so it gets
    // a new one. Close comes first, because reset deletes the old context.
    ctx->impl()->Close();
    ctx.reset(FunctionContextImpl::CreateContext(&fragment, &pool,
                                                 {{FunctionContext::TYPE_DECIMAL, 20, 2}}));
  }
  ctx->impl()->Close();
  pool.FreeAll();
}

TEST_F(LlvmCodeGenTest, MinMaxFollowTheTypeRules) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  typedef double (*DoubleFn)(double, double);
  typedef float (*FloatFn)(float, float);
  typedef int64_t (*BigIntFn)(int64_t, int64_t);
  typedef int8_t (*TinyIntFn)(int8_t, int8_t);
  typedef bool (*BoolFn)(bool, bool);
  DoubleFn dmin = nullptr, dmax = nullptr;
  FloatFn fmin = nullptr, fmax = nullptr;
  BigIntFn lmin = nullptr, lmax = nullptr;
  TinyIntFn tmin = nullptr, tmax = nullptr;
  BoolFn bmin = nullptr, bmax = nullptr;
  // Takes the slot as a void pointer because the five types have different function types. An
  // ASSERT that fails in here returns from the lambda and not from the test.
  auto queue = [&](PrimitiveType type, bool min, void* slot) {
    llvm::Function* fn = codegen->CodegenMinMax(ColumnType(type), min);
    ASSERT_TRUE(fn != nullptr);
    // Five functions are built for the minimum and five for the maximum, and the module adds a
    // suffix to a name already in use, so just the first three letters are compared.
    EXPECT_EQ(min ? "Min" : "Max", fn->getName().substr(0, 3).str());
    codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(slot));
  };
  queue(TYPE_DOUBLE, true, &dmin);
  queue(TYPE_DOUBLE, false, &dmax);
  queue(TYPE_FLOAT, true, &fmin);
  queue(TYPE_FLOAT, false, &fmax);
  queue(TYPE_BIGINT, true, &lmin);
  queue(TYPE_BIGINT, false, &lmax);
  queue(TYPE_TINYINT, true, &tmin);
  queue(TYPE_TINYINT, false, &tmax);
  queue(TYPE_BOOLEAN, true, &bmin);
  queue(TYPE_BOOLEAN, false, &bmax);
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The comparison is unordered: a NaN first argument wins, a NaN second
  // argument loses.
  EXPECT_TRUE(std::isnan(dmin(nan, 1.0)));
  EXPECT_TRUE(std::isnan(dmax(nan, 1.0)));
  EXPECT_EQ(1.0, dmin(1.0, nan));
  EXPECT_EQ(1.0, dmax(1.0, nan));
  EXPECT_EQ(-2.0, dmin(3.0, -2.0));
  EXPECT_EQ(3.0, dmax(3.0, -2.0));
  EXPECT_TRUE(std::isnan(fmin(std::nanf(""), 1.0f)));
  EXPECT_EQ(1.0f, fmax(1.0f, std::nanf("")));
  EXPECT_EQ(-1.5f, fmin(-1.5f, 2.5f));
  // The lowest bigint has its top bit set. An unsigned comparison would take it for larger than 0
  // and swap the results of these two checks.
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), lmin(std::numeric_limits<int64_t>::min(), 0));
  EXPECT_EQ(0, lmax(std::numeric_limits<int64_t>::min(), 0));
  EXPECT_EQ(-128, tmin(-128, 127));  // signed
  EXPECT_EQ(127, tmax(-128, 127));
  // False ranks below true. A signed comparison of one-bit integers would read true as -1 and turn
  // the middle rows of this table round.
  const bool bools[][4] = {
      // a, b, min, max
      {false, false, false, false},
      {false, true, false, true},
      {true, false, false, true},
      {true, true, true, true},
  };
  for (const auto& row : bools) {
    EXPECT_EQ(row[2], bmin(row[0], row[1])) << row[0] << row[1];
    EXPECT_EQ(row[3], bmax(row[0], row[1])) << row[0] << row[1];
  }
}

TEST_F(LlvmCodeGenTest, EqualsAgreesWithTheInterpretedComparison) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // Builds Eq(a, b) for one type around CodegenEquals. Strings are passed by pointer and the other
  // types by value. The functions share the requested name "Eq"; the module makes the later ones
  // unique.
  auto make_eq = [&](const ColumnType& type, bool by_pointer) {
    llvm::Type* arg_type = by_pointer ? codegen->GetPtrType(type) : codegen->GetType(type);
    LlvmCodeGen::FnPrototype prototype(codegen.get(), "Eq", codegen->boolean_type());
    prototype.AddArgument(LlvmCodeGen::NamedVariable("a", arg_type));
    prototype.AddArgument(LlvmCodeGen::NamedVariable("b", arg_type));
    llvm::IRBuilder<> builder(codegen->context());
    llvm::Value* args[2];
    llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
    builder.CreateRet(codegen->CodegenEquals(&builder, args[0], args[1], type));
    return codegen->FinalizeFunction(fn);
  };
  typedef bool (*DoubleEq)(double, double);
  typedef bool (*FloatEq)(float, float);
  typedef bool (*IntEq)(int32_t, int32_t);
  typedef bool (*BoolEq)(bool, bool);
  typedef bool (*StringEq)(const StringValue*, const StringValue*);
  DoubleEq deq = nullptr;
  FloatEq feq = nullptr;
  IntEq ieq = nullptr;
  BoolEq beq = nullptr;
  StringEq seq = nullptr;
  codegen->AddFunctionToJit(make_eq(ColumnType(TYPE_DOUBLE), false), reinterpret_cast<void**>(&deq));
  codegen->AddFunctionToJit(make_eq(ColumnType(TYPE_FLOAT), false), reinterpret_cast<void**>(&feq));
  codegen->AddFunctionToJit(make_eq(ColumnType(TYPE_INT), false), reinterpret_cast<void**>(&ieq));
  codegen->AddFunctionToJit(make_eq(ColumnType(TYPE_BOOLEAN), false), reinterpret_cast<void**>(&beq));
  codegen->AddFunctionToJit(make_eq(ColumnType(TYPE_STRING), true), reinterpret_cast<void**>(&seq));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Picks the pairs where equality of floating-point numbers is not equality of bits: NaN equals
  // nothing, not even itself, while -0.0 and 0.0 are equal although their sign bits differ.
  // Infinities come with equal and with opposite signs.
  const double doubles[][2] = {{nan, nan}, {nan, 1.0}, {1.0, nan}, {-0.0, 0.0}, {1.0, 1.0},
                               {1.0, 2.0}, {inf, inf}, {-inf, inf}};
  ColumnType double_type(TYPE_DOUBLE), float_type(TYPE_FLOAT);
  for (const auto& pair : doubles) {
    EXPECT_EQ(RawValue::Eq(&pair[0], &pair[1], double_type), deq(pair[0], pair[1]))
        << pair[0] << " " << pair[1];
    // The conversion keeps NaN, infinity and the sign of zero, so the same pairs serve the float
    // version.
    float f[2] = {static_cast<float>(pair[0]), static_cast<float>(pair[1])};
    EXPECT_EQ(RawValue::Eq(&f[0], &f[1], float_type), feq(f[0], f[1]));
  }
  // Spelled out as well, since the loop above would not notice if the program and the compiled
  // code were wrong in the same way.
  EXPECT_FALSE(deq(nan, nan));
  EXPECT_TRUE(deq(-0.0, 0.0));
  EXPECT_TRUE(ieq(-7, -7));
  EXPECT_FALSE(ieq(-7, 7));
  for (bool a : {false, true}) {
    for (bool b : {false, true}) EXPECT_EQ(a == b, beq(a, b));
  }
  // The two long strings have 27 bytes and part in the last one. That byte lies behind the whole
  // 8-byte and 16-byte blocks, so a comparison that drops the tail would call them equal.
  const char* strings[] = {"", "a", "ab", "abc", "abd", "b", "abcdefghijklmnopqrstuvwxyz0",
                           "abcdefghijklmnopqrstuvwxyz1"};
  for (const char* a : strings) {
    for (const char* b : strings) {
      StringValue va(a), vb(b);
      EXPECT_EQ(va.Eq(vb), seq(&va, &vb)) << a << " " << b;
    }
  }
}

TEST_F(LlvmCodeGenTest, PrecompiledFunctionsRunAsCompiled) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  typedef bool (*StringCmp)(const StringValue*, const StringValue*);
  typedef int32_t (*ToInt32)(const char*, int, StringParser::ParseResult*);
  typedef double (*ToDouble)(const char*, int, StringParser::ParseResult*);
  typedef bool (*ToBool)(const char*, int, StringParser::ParseResult*);
  StringCmp lt = nullptr, ge = nullptr;
  ToInt32 to_int = nullptr;
  ToDouble to_double = nullptr;
  ToBool to_bool = nullptr;
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::STRING_VALUE_LT),
                            reinterpret_cast<void**>(&lt));
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::STRING_VALUE_GE),
                            reinterpret_cast<void**>(&ge));
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::IR_STRING_TO_INT32),
                            reinterpret_cast<void**>(&to_int));
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::IR_STRING_TO_DOUBLE),
                            reinterpret_cast<void**>(&to_double));
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::IR_STRING_TO_BOOL),
                            reinterpret_cast<void**>(&to_bool));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  // The last two strings have 26 and 25 bytes and part at the 25th, 'y' against 'z'. The longer
  // one is therefore the smaller, which a comparison by length first would get wrong.
  const char* strings[] = {"", "a", "ab", "b", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxz"};
  for (const char* a : strings) {
    for (const char* b : strings) {
      StringValue va(a), vb(b);
      EXPECT_EQ(va.Lt(vb), lt(&va, &vb)) << a << " " << b;
      EXPECT_EQ(va.Ge(vb), ge(&va, &vb)) << a << " " << b;
    }
  }
  // A plain number, one between blanks, one just above the largest int32, and texts that are no
  // number. Value and result code are both taken from the program's parser, so its rules are not
  // restated here.
  for (const char* text : {"42", " -17 ", "2147483648", "x", "", "+"}) {
    StringParser::ParseResult expected_result, result;
    int len = static_cast<int>(strlen(text));
    int32_t expected = StringParser::StringToInt<int32_t>(text, len, &expected_result);
    EXPECT_EQ(expected, to_int(text, len, &result)) << text;
    EXPECT_EQ(expected_result, result) << text;
  }
  // 1e400 lies beyond the range of a double, and the long fraction has more zeros than a double
  // has decimal digits.
  for (const char* text : {"1.5", "-1e300", "1e400", "nan", "0.0000000000000000000000001", "z"}) {
    StringParser::ParseResult expected_result, result;
    int len = static_cast<int>(strlen(text));
    double expected = StringParser::StringToFloat<double>(text, len, &expected_result);
    double actual = to_double(text, len, &result);
    // NaN is not equal to itself, so a pair of NaNs has to be accepted separately.
    EXPECT_TRUE(expected == actual || (std::isnan(expected) && std::isnan(actual))) << text;
    EXPECT_EQ(expected_result, result) << text;
  }
  StringParser::ParseResult result;
  EXPECT_TRUE(to_bool("TRUE", 4, &result));
  EXPECT_EQ(StringParser::PARSE_SUCCESS, result);
  // The returned bool is ignored, since the result code is what tells a failure from a parsed
  // value.
  to_bool("yes", 3, &result);
  EXPECT_EQ(StringParser::PARSE_FAILURE, result);
}

namespace {

// A function "Caller" that calls "CalleeTarget" twice and "Other" once.
llvm::Function* MakeCaller(LlvmCodeGen* codegen, llvm::Function** target, llvm::Function** other,
                           llvm::Function** replacement) {
  // The leaves return 1, 10 and 100, so the sum shows which of them were called and how often: the
  // caller as first built gives 1 + 1 + 10 = 12.
  auto make_leaf = [&](const std::string& name, int value) {
    LlvmCodeGen::FnPrototype prototype(codegen, name, codegen->int_type());
    llvm::IRBuilder<> builder(codegen->context());
    llvm::Function* fn = prototype.GeneratePrototype(&builder);
    builder.CreateRet(builder.getInt32(value));
    return codegen->FinalizeFunction(fn);
  };
  *target = make_leaf("CalleeTarget", 1);
  *other = make_leaf("Other", 10);
  *replacement = make_leaf("Replacement", 100);
  LlvmCodeGen::FnPrototype prototype(codegen, "Caller", codegen->int_type());
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Function* fn = prototype.GeneratePrototype(&builder);
  llvm::Value* a = builder.CreateCall(*target);
  llvm::Value* b = builder.CreateCall(*target);
  llvm::Value* c = builder.CreateCall(*other);
  builder.CreateRet(builder.CreateAdd(builder.CreateAdd(a, b), c));
  return codegen->FinalizeFunction(fn);
}

}  // namespace

TEST_F(LlvmCodeGenTest, ReplaceCallSitesCountsAndLeavesTheOriginal) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  llvm::Function *target, *other, *replacement;
  llvm::Function* caller = MakeCaller(codegen.get(), &target, &other, &replacement);
  ASSERT_TRUE(caller != nullptr);
  // Printed before any replacement, as the text to which the caller is held once its clone has
  // been changed.
  std::string original_ir = LlvmCodeGen::Print(caller);

  int replaced = -1;
  // No call matches this name. A clone comes back all the same, with its calls as they were and a
  // count of 0.
  llvm::Function* none = codegen->ReplaceCallSites(caller, false, replacement, "NoSuchName",
                                                   &replaced);
  EXPECT_EQ(0, replaced);
  EXPECT_NE(caller, none);

  // "Target" is matched as a part of the called function's name, so both calls of CalleeTarget are
  // found.
  llvm::Function* clone = codegen->ReplaceCallSites(caller, false, replacement, "Target",
                                                    &replaced);
  EXPECT_EQ(2, replaced);
  EXPECT_NE(caller, clone);
  EXPECT_EQ(original_ir, LlvmCodeGen::Print(caller));

  // This changes the caller itself, so it has to come after the comparison with the caller's
  // original text.
  llvm::Function* in_place = codegen->ReplaceCallSites(caller, true, replacement, "Other",
                                                       &replaced);
  EXPECT_EQ(1, replaced);
  EXPECT_EQ(caller, in_place);

  typedef int32_t (*IntFn)();
  IntFn original_fn = nullptr, clone_fn = nullptr, none_fn = nullptr;
  codegen->AddFunctionToJit(caller, reinterpret_cast<void**>(&original_fn));
  codegen->AddFunctionToJit(clone, reinterpret_cast<void**>(&clone_fn));
  codegen->AddFunctionToJit(none, reinterpret_cast<void**>(&none_fn));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  EXPECT_EQ(1 + 1 + 100, original_fn());  // "Other" replaced in place
  EXPECT_EQ(100 + 100 + 10, clone_fn());
  // This clone was made before "Other" was replaced in the caller, so it still adds 10.
  EXPECT_EQ(1 + 1 + 10, none_fn());
  // The three queued functions are counted, and the leaves they call are not.
  EXPECT_EQ(3, CountJitted(codegen.get()));
}

// The operators' precompiled loops call each row operation exactly as
// often as their builders replace it (a builder stops the process on any
// other count): the module must be compiled so that these calls survive.
TEST_F(LlvmCodeGenTest, OperatorLoopsHoldTheReplacedCallsInTheirNumbers) {
  struct Loop {
    IRFunction::Type type;
    // A part of the callee's name and the number of call instructions in the function's code. A
    // call inside a loop counts once, however often it would run.
    std::vector<std::pair<std::string, int>> calls;
  };
  // A count of 0 is a requirement too: the version without grouping must neither hash a row nor
  // evaluate a probe row. Where an operation stands in two places, such as CreateOutputRow in the
  // probe loop, both have to survive as separate calls.
  const std::vector<Loop> loops = {
      {IRFunction::PROCESS_ROW_BATCH_WITH_GROUPING,
       {{"EvalBuildRow", 1},
        {"EvalProbeRow", 1},
        {"HashCurrentRow", 2},
        {"Equals", 1},
        {"UpdateAggTuple", 1}}},
      {IRFunction::PROCESS_ROW_BATCH_NO_GROUPING,
       {{"UpdateAggTuple", 1}, {"HashCurrentRow", 0}, {"EvalProbeRow", 0}}},
      {IRFunction::PROCESS_BUILD_BATCH, {{"EvalBuildRow", 1}, {"HashCurrentRow", 1}}},
      {IRFunction::PROCESS_PROBE_BATCH,
       {{"HashCurrentRow", 1},
        {"EvalProbeRow", 1},
        {"CreateOutputRow", 2},
        {"EvalConjuncts", 2},
        {"EvalOtherJoinConjuncts", 1},
        {"Equals", 2}}},
      // A compiled text tuple writer takes the place of exactly one call.
      {IRFunction::WRITE_ALIGNED_TUPLES, {{"WriteCompleteTuple", 1}, {"ReportTupleParseError", 1}}},
  };
  for (bool sse : {true, false}) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse);
    ASSERT_TRUE(codegen != nullptr);
    for (const Loop& loop : loops) {
      llvm::Function* fn = codegen->GetFunction(loop.type);
      for (const auto& [fragment, expected] : loop.calls) {
        int calls = 0;
        for (llvm::Instruction& inst : llvm::instructions(fn)) {
          auto* call = llvm::dyn_cast<llvm::CallInst>(&inst);
          // A call through a pointer has no function to name, so it cannot match and is skipped.
          if (call == nullptr || call->getCalledFunction() == nullptr) continue;
          // The bool from the search adds 1 for a match. The callee's name is mangled, hence the
          // search for a part of it.
          calls += call->getCalledFunction()->getName().contains(fragment);
        }
        EXPECT_EQ(expected, calls) << IRFunction::NameFragment(loop.type) << " " << fragment
                                   << (sse ? " (SSE4.2)" : "");
      }
    }
  }
}

TEST_F(LlvmCodeGenTest, InliningAndDeclarations) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  llvm::Function *target, *other, *replacement;
  llvm::Function* caller = MakeCaller(codegen.get(), &target, &other, &replacement);
  codegen->RegisterExprFn(7, other);
  EXPECT_EQ(other, codegen->GetRegisteredExprFn(7));
  EXPECT_TRUE(codegen->GetRegisteredExprFn(8) == nullptr);
  // The registered "Other" stays a call.
  EXPECT_EQ(2, codegen->InlineAllCallSites(caller, true));
  EXPECT_EQ(1, codegen->InlineAllCallSites(caller, false));
  EXPECT_EQ(0, codegen->InlineAllCallSites(caller, false));

  LlvmCodeGen::FnPrototype memcmp_proto(codegen.get(), "memcmp", codegen->int_type());
  memcmp_proto.AddArgument(LlvmCodeGen::NamedVariable("a", codegen->ptr_type()));
  memcmp_proto.AddArgument(LlvmCodeGen::NamedVariable("b", codegen->ptr_type()));
  memcmp_proto.AddArgument(LlvmCodeGen::NamedVariable("n", codegen->bigint_type()));
  llvm::Function* memcmp_fn = codegen->GetLibCFunction(&memcmp_proto);
  EXPECT_TRUE(memcmp_fn->isDeclaration());
  // The same prototype has to give the same declaration. A second one would be renamed by the
  // module, and its new name would no longer match the symbol in the C library.
  EXPECT_EQ(memcmp_fn, codegen->GetLibCFunction(&memcmp_proto));

  // Generated functions are listed; a clone is not.
  codegen->CloneFunction(caller);
  std::string ir = codegen->GetIR(false);
  EXPECT_NE(std::string::npos, ir.find("@Caller("));
  // The character after the name tells the two apart: the original prints as "@Caller(", while a
  // clone has a dot and a suffix there.
  EXPECT_EQ(std::string::npos, ir.find("@Caller."));
  std::set<std::string> symbols;
  codegen->GetSymbols(&symbols);
  // The clone's suffix counts the module's name collisions so far.
  int clones = 0;
  // rfind with position 0 is a test for a prefix. Its result adds 1 for a match.
  for (const std::string& symbol : symbols) clones += symbol.rfind("Caller.", 0) == 0;
  EXPECT_EQ(1, clones);

  typedef int32_t (*IntFn)();
  IntFn fn = nullptr;
  codegen->AddFunctionToJit(caller, reinterpret_cast<void**>(&fn));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  // Inlining must not change the result: 1 + 1 + 10.
  EXPECT_EQ(12, fn());
  // Only what the queued function reaches is left.
  EXPECT_TRUE(codegen->module()->getFunction("Replacement") == nullptr);
  for (llvm::Function& f : *codegen->module()) {
    EXPECT_FALSE(f.getName().contains("HllMerge")) << "a placeholder survived";
  }
  std::vector<llvm::Function*> functions;
  codegen->GetFunctions(&functions);
  // The table alone has 45 functions, so fewer than five left shows that the unreachable ones were
  // removed.
  EXPECT_LT(functions.size(), 5u);
}

TEST_F(LlvmCodeGenTest, MemcpyAndAssign) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // void Copy(StringValue* dst, StringValue* src, i32* idst, i32 isrc)
  llvm::Type* sv_ptr = codegen->GetPtrType(ColumnType(TYPE_STRING));
  LlvmCodeGen::FnPrototype prototype(codegen.get(), "Copy", codegen->void_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("dst", sv_ptr));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("src", sv_ptr));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("idst", codegen->GetPtrType(codegen->int_type())));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("isrc", codegen->int_type()));
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value* args[4];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  // Placed in the entry block wherever the builder stands, because that is where LLVM's passes
  // look for slots that can become registers.
  llvm::AllocaInst* slot = codegen->CreateEntryBlockAlloca(fn, LlvmCodeGen::NamedVariable(
                                                                   "tmp", codegen->int_type()));
  EXPECT_EQ("tmp", slot->getName().str());
  // Shows both ways in which CodegenAssign takes its source: a STRING through a pointer to the
  // struct, an INT on the next line as the value itself.
  codegen->CodegenAssign(&builder, args[0], args[1], ColumnType(TYPE_STRING));
  codegen->CodegenAssign(&builder, slot, args[3], ColumnType(TYPE_INT));
  // Copies the stack slot out to the caller, so the test can see what the assignment stored there.
  builder.CreateStore(builder.CreateLoad(codegen->int_type(), slot), args[2]);
  builder.CreateRetVoid();
  ASSERT_TRUE(codegen->FinalizeFunction(fn) != nullptr);
  typedef void (*CopyFn)(StringValue*, const StringValue*, int32_t*, int32_t);
  CopyFn copy = nullptr;
  codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&copy));
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  char text[] = "hello";
  StringValue src(text, 5), dst;
  int32_t out = 0;
  copy(&dst, &src, &out, -9);
  // The struct is copied and not the text, so source and destination point at the same bytes.
  EXPECT_EQ(src.ptr, dst.ptr);
  EXPECT_EQ(5, dst.len);
  EXPECT_EQ(-9, out);
}

TEST_F(LlvmCodeGenTest, TypesAndConstants) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  struct Case {
    ColumnType type;
    unsigned bits;
  };
  // TYPE_NULL gets an 8-bit constant here, although its slot type, checked further down, is a
  // single bit.
  const Case ints[] = {{ColumnType(TYPE_NULL), 8}, {ColumnType(TYPE_TINYINT), 8},
                       {ColumnType(TYPE_SMALLINT), 16}, {ColumnType(TYPE_INT), 32},
                       {ColumnType(TYPE_BIGINT), 64}};
  for (const Case& c : ints) {
    auto* constant = llvm::cast<llvm::ConstantInt>(codegen->GetIntConstant(c.type, -1));
    EXPECT_EQ(c.bits, constant->getBitWidth()) << c.type;
    EXPECT_EQ(-1, constant->getSExtValue()) << c.type;
  }
  // 300 needs nine bits. Cut to the low eight it is 44, that is 300 - 256, and no error is raised.
  auto* cut = llvm::cast<llvm::ConstantInt>(codegen->GetIntConstant(ColumnType(TYPE_TINYINT), 300));
  EXPECT_EQ(300 - 256, cut->getSExtValue());
  EXPECT_TRUE(codegen->GetType(ColumnType(TYPE_BOOLEAN))->isIntegerTy(1));
  EXPECT_TRUE(codegen->GetType(ColumnType(TYPE_NULL))->isIntegerTy(1));
  // The precisions are the largest for their widths: nine digits fit in 32 bits, 18 in 64 and 38
  // in 128.
  EXPECT_TRUE(codegen->GetType(ColumnType::CreateDecimalType(9, 2))->isIntegerTy(32));
  EXPECT_TRUE(codegen->GetType(ColumnType::CreateDecimalType(18, 2))->isIntegerTy(64));
  EXPECT_TRUE(codegen->GetType(ColumnType::CreateDecimalType(38, 2))->isIntegerTy(128));
  EXPECT_TRUE(codegen->GetType(std::string("struct.orvex::NoSuchType")) == nullptr);
  int object = 0;
  // A process address enters the IR as an integer constant cast to a pointer, so the first operand
  // of the cast holds the number itself.
  auto* address = llvm::cast<llvm::ConstantExpr>(
      codegen->CastPtrToLlvmPtr(codegen->ptr_type(), &object));
  EXPECT_EQ(reinterpret_cast<uint64_t>(&object),
            llvm::cast<llvm::ConstantInt>(address->getOperand(0))->getZExtValue());
}

TEST_F(LlvmCodeGenTest, DebugTraceCallsThePrintingFunction) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  LlvmCodeGen::FnPrototype prototype(codegen.get(), "Traced", codegen->void_type());
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Function* fn = prototype.GeneratePrototype(&builder);
  std::string text = "first";
  // The warning is logged while the trace is being generated, not when it runs, so stderr is
  // captured around the two calls that build the traces.
  testing::internal::CaptureStderr();
  codegen->CodegenDebugTrace(&builder, text.c_str());
  text = "changed";  // the code generator keeps its own copy
  codegen->CodegenDebugTrace(&builder, "second");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Remove IR codegen debug traces before checking in."));
  builder.CreateRetVoid();
  ASSERT_TRUE(codegen->FinalizeFunction(fn) != nullptr);
  ASSERT_TRUE(codegen->module()->getFunction("DebugTrace") != nullptr);
  typedef void (*VoidFn)();
  VoidFn traced = nullptr;
  codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&traced));
  codegen->EnableOptimizations(true);
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  // From here on it is the compiled function that prints, and it writes to stdout.
  testing::internal::CaptureStdout();
  traced();
  // Empties the C library's buffer, so that the text has arrived before the captured output is
  // read.
  fflush(stdout);
  EXPECT_EQ("LLVM Trace: first\nLLVM Trace: second\n", testing::internal::GetCapturedStdout());
}

TEST_F(LlvmCodeGenTest, JitFunctionCompilesOneFunctionNow) {
  LlvmCodeGen::InitializeLlvm();  // again: nothing happens
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // Starts at -1 so that the 0 written by JitFunction can be told from a variable left untouched.
  int scratch = -1;
  typedef uint32_t (*HashFn)(const uint8_t*, int32_t, uint32_t);
  // No slot and no FinalizeModule on this path: the address is returned directly.
  HashFn hash = reinterpret_cast<HashFn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_FNV_HASH), &scratch));
  ASSERT_TRUE(hash != nullptr);
  EXPECT_EQ(0, scratch);
  EXPECT_EQ(1, CountJitted(codegen.get()));
  EXPECT_EQ(HashUtil::FnvHash64to32("xyz", 3, 1), hash(reinterpret_cast<const uint8_t*>("xyz"), 3, 1));
}

// Finalisation -----------------------------------------------------------------

TEST_F(LlvmCodeGenTest, CorruptModuleIsNeverCompiled) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  llvm::Function* hash = codegen->GetFunction(IRFunction::IR_FNV_HASH);
  // A marker that is neither null nor an address anyone would call. If it is still in the slot at
  // the end, nothing has written there, not even a null.
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* slot = sentinel;
  // Queued while the module is still sound, to show that a function broken later keeps the good
  // one from being compiled too.
  codegen->AddFunctionToJit(hash, &slot);
  LlvmCodeGen::FnPrototype prototype(codegen.get(), "NoTerminator", codegen->void_type());
  llvm::IRBuilder<> builder(codegen->context());
  // GeneratePrototype leaves the builder in the new function's entry block. As no return is added,
  // that block has no terminator, and the function fails to verify.
  llvm::Function* broken = prototype.GeneratePrototype(&builder);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(codegen->FinalizeFunction(broken) == nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Basic block must end with terminator: "));
  EXPECT_NE(std::string::npos, log.find("Function corrupt: NoTerminator"));
  // The broken function is taken out of the module, yet the module stays marked as corrupt, as the
  // next check shows.
  EXPECT_TRUE(codegen->module()->getFunction("NoTerminator") == nullptr);
  EXPECT_TRUE(codegen->is_corrupt());
  // Sticky: a good function no longer verifies either.
  EXPECT_TRUE(codegen->CodegenMinMax(ColumnType(TYPE_INT), true) == nullptr);
  EXPECT_TRUE(codegen->JitFunction(hash) == nullptr);
  Status status = codegen->FinalizeModule();
  EXPECT_EQ("Module is corrupt.", status.GetErrorMsg());
  EXPECT_EQ(sentinel, slot);
}

TEST_F(LlvmCodeGenTest, UnresolvableExternalIsAnErrorAndNoSlotIsWritten) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  LlvmCodeGen::FnPrototype missing_proto(codegen.get(), "orvex_test_symbol_nobody_defines",
                                         codegen->int_type());
  // GetLibCFunction just declares the name and does not look for the symbol, so building and
  // verifying succeed, and the failure comes when the module is compiled.
  llvm::Function* missing = codegen->GetLibCFunction(&missing_proto);
  LlvmCodeGen::FnPrototype prototype(codegen.get(), "CallsMissing", codegen->int_type());
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Function* fn = prototype.GeneratePrototype(&builder);
  builder.CreateRet(builder.CreateCall(missing));
  ASSERT_TRUE(codegen->FinalizeFunction(fn) != nullptr);
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* good_slot = sentinel;
  void* bad_slot = sentinel;
  // A function that would compile by itself is queued beside the bad one. The failure has to leave
  // both slots alone, so the caller never sees a half-filled set.
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::IR_FNV_HASH), &good_slot);
  codegen->AddFunctionToJit(fn, &bad_slot);
  codegen->EnableOptimizations(true);
  Status status = codegen->FinalizeModule();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Symbol not found"))
      << status.GetErrorMsg();
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("orvex_test_symbol_nobody_defines"));
  EXPECT_EQ(sentinel, good_slot);
  EXPECT_EQ(sentinel, bad_slot);
  EXPECT_EQ(0, CountJitted(codegen.get()));
  // After the failed compile, a direct request for the function gives null as well.
  EXPECT_TRUE(codegen->JitFunction(fn) == nullptr);
}

TEST_F(LlvmCodeGenTest, DumpFileThatCannotBeOpenedIsLoggedAndSkipped) {
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  const std::string bad = "/nonexistent-directory-for-orvex/unopt.ll";
  const std::string good = testing::TempDir() + "/orvex-opt-module.ll";
  // Puts both flags back when the test ends, whichever way it returns.
  gflags::FlagSaver saver;
  FLAGS_unopt_module = bad;
  FLAGS_opt_module = good;
  typedef uint32_t (*HashFn)(const uint8_t*, int32_t, uint32_t);
  HashFn hash = nullptr;
  codegen->AddFunctionToJit(codegen->GetFunction(IRFunction::IR_FNV_HASH),
                            reinterpret_cast<void**>(&hash));
  codegen->EnableOptimizations(true);
  testing::internal::CaptureStderr();
  // A dump that cannot be written is logged, but the compile goes on. The checks below see that
  // the function still works and that the second dump was written.
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Could not save IR to: " + bad));
  ASSERT_TRUE(hash != nullptr);
  EXPECT_EQ(HashUtil::FnvHash64to32("ab", 2, 5), hash(reinterpret_cast<const uint8_t*>("ab"), 2, 5));
  EXPECT_GT(FileSize(good), 0);
  remove(good.c_str());
}

TEST_F(LlvmCodeGenTest, FinalizeModuleTwiceIsABrokenInvariant) {
  // The threadsafe style starts the test program afresh for a death test instead of just forking,
  // which matters in a process that may have other threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::unique_ptr<LlvmCodeGen> codegen = Load();
  ASSERT_TRUE(codegen != nullptr);
  // Nothing was queued. Finalising such a module succeeds too and still counts as the one
  // permitted call.
  ASSERT_TRUE(codegen->FinalizeModule().ok());
  EXPECT_DEATH(codegen->FinalizeModule().IgnoreError(), "FinalizeModule called twice");
  EXPECT_DEATH(LlvmCodeGen::FnPrototype(codegen.get(), "Late", codegen->int_type()),
               "Not valid to add additional functions");
}

// Code generators of different fragments run in parallel, each in its own
// context.
TEST_F(LlvmCodeGenTest, ParallelLoadBuildAndFinalize) {
  const int kThreads = 8;
  const int kIterations = 20;
  bool sse = sse_supported_;
  // One counter per thread, written by that thread alone and read after the joins, so no lock is
  // needed. The gtest checks stay on the main thread.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kIterations; ++i) {
        // Declared before the code generator, so that it is destroyed after it.
        ObjectPool pool;
        std::unique_ptr<LlvmCodeGen> codegen;
        if (!LlvmCodeGen::LoadOrvexIRFromFile(&pool, IrFile(sse), &codegen).ok()) {
          ++failures[t];
          continue;
        }
        // Lengths from 1 to 32, shifted by 20 from one thread to the next, so the threads build
        // different functions at a given moment: thread 0 begins with length 1, thread 1 with 1 +
        // 20 = 21.
        int len = 1 + (t * kIterations + i) % 32;
        llvm::Function* fn = codegen->GetHashFunction(len);
        typedef uint32_t (*HashFn)(const uint8_t*, int32_t, uint32_t);
        HashFn hash = nullptr;
        codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&hash));
        codegen->EnableOptimizations(true);
        if (!codegen->FinalizeModule().ok() || hash == nullptr) {
          ++failures[t];
          continue;
        }
        uint8_t data[32];
        // The bytes depend on the thread, so code or data mixed up between threads would give a
        // different hash.
        for (int b = 0; b < 32; ++b) data[b] = static_cast<uint8_t>(b * 7 + t);
        if (hash(data, len, 17) != HashUtil::Hash(data, len, 17)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

// Compiled code kept across code generators ----------------------------------

namespace {

// The generated functions of the table share this one signature, so tests can queue and check them
// in a loop.
typedef int64_t (*PairFn)(int64_t, int64_t);

// One generated function of the cached-code table: built with its constant,
// and what it computes in C++.
struct PairCase {
  const char* name;
  // The second argument is built into the IR as a constant, so another value makes another module.
  std::function<llvm::Function*(LlvmCodeGen*, int64_t)> build;
  // Takes a, b and that constant, and computes the same result in plain C++.
  std::function<int64_t(int64_t, int64_t, int64_t)> expected;
};

// The expected values are computed on unsigned numbers: LLVM's plain add and mul wrap around,
// while signed overflow is undefined in C++.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }
int64_t S(uint64_t v) { return static_cast<int64_t>(v); }

// "name"(a, b) with its body from 'body' (given the builder, a and b).
llvm::Function* PairFunction(LlvmCodeGen* codegen, const std::string& name,
                             const std::function<llvm::Value*(llvm::IRBuilder<>*, llvm::Value*,
                                                              llvm::Value*)>& body) {
  LlvmCodeGen::FnPrototype prototype(codegen, name, codegen->bigint_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("a", codegen->bigint_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("b", codegen->bigint_type()));
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value* args[2];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  // 'body' starts with the builder in the entry block and may add blocks of its own. The return
  // goes wherever the builder stands afterwards, which is the "done" block in the loop case.
  builder.CreateRet(body(&builder, args[0], args[1]));
  return codegen->FinalizeFunction(fn);
}

// The 16 bytes of (a, b) in a stack slot of the function being built.
llvm::Value* PairBytes(LlvmCodeGen* codegen, llvm::IRBuilder<>* b, llvm::Value* x,
                       llvm::Value* y) {
  // Puts x at byte 0 and y at byte 8, the same bytes as the array {a, b} in the C++ versions, so
  // both sides hash identical input.
  llvm::Type* pair_type = llvm::ArrayType::get(codegen->bigint_type(), 2);
  llvm::Value* slot = b->CreateAlloca(pair_type);
  b->CreateStore(x, b->CreateConstInBoundsGEP2_32(pair_type, slot, 0, 0));
  b->CreateStore(y, b->CreateConstInBoundsGEP2_32(pair_type, slot, 0, 1));
  return b->CreateBitCast(slot, codegen->ptr_type());
}

// The cases ask different things of cached machine code: plain arithmetic, branches,
// floating-point constants, and calls of functions from the module file. The two lambdas of a
// case, one building IR and one in C++, have to be changed together.
std::vector<PairCase> PairCases(bool sse) {
  std::vector<PairCase> cases = {
      {"Arithmetic",
       [](LlvmCodeGen* cg, int64_t k) {
         return PairFunction(cg, "Arithmetic", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                   llvm::Value* y) {
           // Computes (a * k + b) ^ (a >> 3) with a shift that keeps the sign. For a = -8, b = 1
           // and k = 11 that is -87 ^ -1 = 86.
           llvm::Value* v = b->CreateAdd(b->CreateMul(x, b->getInt64(k)), y);
           return b->CreateXor(v, b->CreateAShr(x, b->getInt64(3)));
         });
       },
       [](int64_t a, int64_t b, int64_t k) { return S((U(a) * U(k) + U(b)) ^ U(a >> 3)); }},
      {"Division",
       [](LlvmCodeGen* cg, int64_t k) {
         return PairFunction(cg, "Division", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                 llvm::Value* y) {
           // Setting the lowest bit makes the divisor odd, so it cannot be 0 for any input.
           llvm::Value* q = b->CreateSDiv(x, b->CreateOr(y, b->getInt64(1)));
           return b->CreateAdd(q, b->CreateSRem(x, b->getInt64(k)));
         });
       },
       [](int64_t a, int64_t b, int64_t k) { return S(U(a / (b | 1)) + U(a % k)); }},
      {"Loop",
       [](LlvmCodeGen* cg, int64_t k) {
         return PairFunction(cg, "Loop", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                             llvm::Value* y) {
           llvm::Function* fn = b->GetInsertBlock()->getParent();
           llvm::BasicBlock* entry = b->GetInsertBlock();
           llvm::BasicBlock* loop = llvm::BasicBlock::Create(cg->context(), "loop", fn);
           llvm::BasicBlock* done = llvm::BasicBlock::Create(cg->context(), "done", fn);
           // The low six bits of a give a count from 0 to 63; a = -1 gives 63. The loop tests at
           // its end, so a count of 0 has to be sent past it here.
           llvm::Value* n = b->CreateAnd(x, b->getInt64(63));
           b->CreateCondBr(b->CreateICmpEQ(n, b->getInt64(0)), done, loop);
           b->SetInsertPoint(loop);
           llvm::PHINode* i = b->CreatePHI(cg->bigint_type(), 2);
           llvm::PHINode* sum = b->CreatePHI(cg->bigint_type(), 2);
           // A phi needs one value per block that leads to it: the start value from "entry" here,
           // the advanced value from the loop's own end below.
           i->addIncoming(b->getInt64(0), entry);
           sum->addIncoming(b->getInt64(0), entry);
           llvm::Value* next_sum =
               b->CreateAdd(sum, b->CreateXor(b->CreateMul(i, b->getInt64(k)), y));
           llvm::Value* next_i = b->CreateAdd(i, b->getInt64(1));
           i->addIncoming(next_i, loop);
           sum->addIncoming(next_sum, loop);
           // Compares the counter after the increment, so n = 3 runs the body for i = 0, 1 and 2.
           b->CreateCondBr(b->CreateICmpULT(next_i, n), loop, done);
           b->SetInsertPoint(done);
           // Two ways lead to "done": straight from "entry", where the sum is 0, and out of the
           // loop, where it is the last sum.
           llvm::PHINode* result = b->CreatePHI(cg->bigint_type(), 2);
           result->addIncoming(b->getInt64(0), entry);
           result->addIncoming(next_sum, loop);
           return result;
         });
       },
       [](int64_t a, int64_t b, int64_t k) {
         uint64_t sum = 0;
         for (uint64_t i = 0; i < (U(a) & 63); ++i) sum += (i * U(k)) ^ U(b);
         return S(sum);
       }},
      {"DoubleCompare",
       [](LlvmCodeGen* cg, int64_t k) {
         return PairFunction(cg, "DoubleCompare", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                      llvm::Value* y) {
           llvm::Type* dbl = cg->double_type();
           // Computes a * 0.5 + k as a double and codes the comparison with b as 2 for equal, 1
           // for less and 0 for greater. For a = -8, b = 7 and k = 11 it is -4 + 11 = 7, so the
           // result is 2. Large inputs are rounded on conversion, in the C++ version just the
           // same.
           llvm::Value* dx = b->CreateFAdd(b->CreateFMul(b->CreateSIToFP(x, dbl),
                                                         llvm::ConstantFP::get(dbl, 0.5)),
                                           llvm::ConstantFP::get(dbl, static_cast<double>(k)));
           llvm::Value* dy = b->CreateSIToFP(y, dbl);
           llvm::Value* eq = cg->CodegenEquals(b, dx, dy, ColumnType(TYPE_DOUBLE));
           llvm::Value* lt = b->CreateFCmpOLT(dx, dy);
           return b->CreateSelect(eq, b->getInt64(2),
                                  b->CreateSelect(lt, b->getInt64(1), b->getInt64(0)));
         });
       },
       [](int64_t a, int64_t b, int64_t k) -> int64_t {
         double dx = static_cast<double>(a) * 0.5 + static_cast<double>(k);
         double dy = static_cast<double>(b);
         return dx == dy ? 2 : dx < dy ? 1 : 0;
       }},
      {"FnvOfThePair",
       [](LlvmCodeGen* cg, int64_t k) {
         // Calls a precompiled function, so the compiled object also has to contain or reach code
         // that came from the module file.
         llvm::Function* fnv = cg->GetFunction(IRFunction::IR_FNV_HASH);
         return PairFunction(cg, "FnvOfThePair", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                     llvm::Value* y) {
           llvm::Value* hash = b->CreateCall(
               fnv, {PairBytes(cg, b, x, y), b->getInt32(16),
                     b->getInt32(static_cast<uint32_t>(k))});
           return b->CreateZExt(hash, cg->bigint_type());
         });
       },
       [](int64_t a, int64_t b, int64_t k) {
         int64_t pair[2] = {a, b};
         return static_cast<int64_t>(
             HashUtil::FnvHash64to32(pair, 16, static_cast<uint32_t>(k)));
       }},
  };
  // This case runs the crc32 instruction. The table therefore has six cases with SSE4.2 and five
  // without.
  if (sse) {
    cases.push_back(
        {"CrcOfThePair",
         [](LlvmCodeGen* cg, int64_t k) {
           // 13 of the 16 bytes: the whole of a and, on this little-endian platform, the low five
           // bytes of b.
           llvm::Function* crc = cg->GetHashFunction(13);
           return PairFunction(cg, "CrcOfThePair", [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                       llvm::Value* y) {
             llvm::Value* hash = b->CreateCall(
                 crc, {PairBytes(cg, b, x, y), b->getInt32(13),
                       b->getInt32(static_cast<uint32_t>(k))});
             return b->CreateZExt(hash, cg->bigint_type());
           });
         },
         [](int64_t a, int64_t b, int64_t k) {
           int64_t pair[2] = {a, b};
           return static_cast<int64_t>(HashUtil::Hash(pair, 13, static_cast<uint32_t>(k)));
         }});
  }
  return cases;
}

// Nine values: zero, small and large numbers of both signs, and both ends of the range. The lower
// end is one above the minimum, because dividing the minimum by -1, which the division case can
// do, would overflow.
const int64_t kPairInputs[] = {0, 1, -1, 7, -8, 123456789, -987654321,
                               std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min() + 1};

}  // namespace

// Clears the process-wide cache before and after a test. Counts therefore start from 0, and no
// entry left by one test can turn another test's compile into a hit.
class CompiledCodeCacheUseTest : public LlvmCodeGenTest {
 protected:
  void SetUp() override {
    LlvmCodeGenTest::SetUp();
    cache_ = LlvmCodeGen::compiled_code_cache();
    cache_->Clear();
  }
  void TearDown() override {
    cache_->Clear();
    LlvmCodeGenTest::TearDown();
  }

  // A fragment queuing every case with its constant 'ks[i]', compiled with
  // optimisation; '*fns' receives the compiled functions. Null on failure.
  std::unique_ptr<LlvmCodeGen> Compile(const std::vector<PairCase>& cases,
                                       const std::vector<int64_t>& ks,
                                       std::vector<PairFn>* fns) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse_supported_);
    if (codegen == nullptr) return nullptr;
    // Sized once, before anything is queued. The slots are addresses of this vector's elements, so
    // it must not grow or be moved until FinalizeModule has written them.
    fns->assign(cases.size(), nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
      llvm::Function* fn = cases[i].build(codegen.get(), ks[i]);
      EXPECT_TRUE(fn != nullptr) << cases[i].name;
      if (fn == nullptr) return nullptr;
      codegen->AddFunctionToJit(fn, reinterpret_cast<void**>(&(*fns)[i]));
    }
    codegen->EnableOptimizations(true);
    Status status = codegen->FinalizeModule();
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    if (!status.ok()) return nullptr;
    // The machine code lives with the code generator, so the functions in '*fns' may be called for
    // as long as the caller keeps the returned object.
    return codegen;
  }

  // Every function against its C++ result over every pair of inputs.
  static void ExpectComputes(const std::vector<PairCase>& cases, const std::vector<int64_t>& ks,
                             const std::vector<PairFn>& fns, const std::string& label) {
    // Tries 9 times 9 input pairs per case. An ASSERT that fails leaves this helper and not the
    // calling test; the label says which compile the numbers belong to.
    for (size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(fns[i] != nullptr) << label << " " << cases[i].name;
      for (int64_t a : kPairInputs) {
        for (int64_t b : kPairInputs) {
          ASSERT_EQ(cases[i].expected(a, b, ks[i]), fns[i](a, b))
              << label << " " << cases[i].name << "(" << a << ", " << b << ") k " << ks[i];
        }
      }
    }
  }

  // Points to the cache of the process, which the fixture uses but does not own.
  CompiledCodeCache* cache_ = nullptr;
};

TEST_F(CompiledCodeCacheUseTest, CachedCodeComputesWhatFreshlyCompiledCodeComputes) {
  const std::vector<PairCase> cases = PairCases(sse_supported_);
  // The same constants for all the compiles in this test, so they build the same module each time.
  const std::vector<int64_t> ks(cases.size(), 11);
  std::vector<PairFn> fresh_fns, cached_fns;
  std::unique_ptr<LlvmCodeGen> fresh = Compile(cases, ks, &fresh_fns);
  ASSERT_TRUE(fresh != nullptr);
  EXPECT_FALSE(fresh->compiled_from_cache());
  // The functions of the table make a single entry together, because the cache keeps whole
  // modules.
  EXPECT_EQ(1, cache_->GetStats().entries);
  std::unique_ptr<LlvmCodeGen> cached = Compile(cases, ks, &cached_fns);
  ASSERT_TRUE(cached != nullptr);
  EXPECT_TRUE(cached->compiled_from_cache());
  EXPECT_EQ(1, cache_->GetStats().hits);
  // Each fragment runs its own copy of the code: the first may go first.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_NE(fresh_fns[i], cached_fns[i]);
  ExpectComputes(cases, ks, fresh_fns, "fresh");
  // Destroyed before the cached functions run, so code that still leaned on the first fragment's
  // memory would fail in the next line.
  fresh.reset();
  ExpectComputes(cases, ks, cached_fns, "cached");
  // The entry's object outlives the fragments that used it.
  cached.reset();
  std::unique_ptr<LlvmCodeGen> again = Compile(cases, ks, &cached_fns);
  ASSERT_TRUE(again != nullptr);
  EXPECT_TRUE(again->compiled_from_cache());
  ExpectComputes(cases, ks, cached_fns, "cached again");
}

TEST_F(CompiledCodeCacheUseTest, AModuleOneConstantApartIsCompiledAfresh) {
  const std::vector<PairCase> cases = PairCases(sse_supported_);
  const std::vector<int64_t> base(cases.size(), 11);
  std::vector<PairFn> fns;
  // The code generator is dropped at once. The call is here to put the base module into the cache.
  ASSERT_TRUE(Compile(cases, base, &fns) != nullptr);
  // Each case in turn with its constant one higher: never the first
  // module's code, and each computes with its own constant.
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<int64_t> ks = base;
    ks[i] = 12;
    std::unique_ptr<LlvmCodeGen> codegen = Compile(cases, ks, &fns);
    ASSERT_TRUE(codegen != nullptr);
    EXPECT_FALSE(codegen->compiled_from_cache()) << cases[i].name;
    ExpectComputes(cases, ks, fns, std::string("apart in ") + cases[i].name);
  }
  EXPECT_EQ(0, cache_->GetStats().hits);
  // One entry for the base and one per changed constant: seven where the table has six cases.
  EXPECT_EQ(static_cast<int64_t>(cases.size()) + 1, cache_->GetStats().entries);
  std::unique_ptr<LlvmCodeGen> same = Compile(cases, base, &fns);
  ASSERT_TRUE(same != nullptr);
  EXPECT_TRUE(same->compiled_from_cache());
  ExpectComputes(cases, base, fns, "the first module again");
}

// Modules one type or one function name apart: each is compiled for itself,
// never given the other's code, and the first is found again.
TEST_F(CompiledCodeCacheUseTest, ModulesApartInATypeOrAFunctionNameAreCompiledAfresh) {
  // a * 3 + b, in 64 bits or in 32 (wrapping, then widened).
  auto mul_add = [](const char* name, bool narrow) {
    // Name and width are captured by value, since the case and its lambdas live on after this call
    // returns.
    return PairCase{
        name,
        [name, narrow](LlvmCodeGen* codegen, int64_t) {
          return PairFunction(codegen, name, [&](llvm::IRBuilder<>* b, llvm::Value* x,
                                                 llvm::Value* y) {
            llvm::Type* type = narrow ? codegen->int_type() : codegen->bigint_type();
            llvm::Value* sum = b->CreateAdd(
                b->CreateMul(b->CreateTrunc(x, type), llvm::ConstantInt::get(type, 3)),
                b->CreateTrunc(y, type));
            // For the 64-bit variant, truncating and extending to the type a value already has
            // returns it unchanged, so one body serves both widths.
            return b->CreateSExt(sum, codegen->bigint_type());
          });
        },
        [narrow](int64_t a, int64_t b, int64_t) {
          // The widths really differ in result. With a the largest int64 and b = 0, the narrow
          // version sees -1 and gives -3, while the wide one wraps to the largest int64 minus 2.
          return narrow ? static_cast<int64_t>(static_cast<int32_t>(
                              static_cast<uint32_t>(a) * 3u + static_cast<uint32_t>(b)))
                        : S(U(a) * 3 + U(b));
        }};
  };
  const std::vector<PairCase> variants = {
      mul_add("MulAdd", false),   // the base
      mul_add("MulAdd", true),    // one type apart
      mul_add("MulAdd2", false),  // one function name apart
  };
  const std::vector<int64_t> ks = {0};
  std::vector<PairFn> fns;
  // Keeps the six code generators alive to the end, so code found in the cache runs while the
  // earlier copies are still loaded.
  std::vector<std::unique_ptr<LlvmCodeGen>> fragments;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < variants.size(); ++i) {
      const std::vector<PairCase> one = {variants[i]};
      fragments.push_back(Compile(one, ks, &fns));
      ASSERT_TRUE(fragments.back() != nullptr) << i;
      // Compiled the first time, found the second.
      EXPECT_EQ(round == 1, fragments.back()->compiled_from_cache()) << "variant " << i;
      ExpectComputes(one, ks, fns, "variant " + std::to_string(i));
    }
    // The first round compiles three modules and finds none. The second finds all three, and the
    // number of entries does not change.
    EXPECT_EQ(round == 0 ? 0 : 3, cache_->GetStats().hits);
    EXPECT_EQ(3, cache_->GetStats().entries);
  }
}

TEST_F(CompiledCodeCacheUseTest, ProcessAddressesKeepAModuleOutUnlessOptimisedAway) {
  // 'live': the function loads the value at the address; 'dead': the address
  // goes to an inlined helper that never reads it.
  auto compile = [&](const int64_t* address, bool live, int64_t (**fn)(int64_t)) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse_supported_);
    if (codegen == nullptr) return codegen;
    llvm::Type* i64 = codegen->bigint_type();
    llvm::Type* i64_ptr = codegen->GetPtrType(i64);
    LlvmCodeGen::FnPrototype helper_proto(codegen.get(), "Helper", i64);
    helper_proto.AddArgument(LlvmCodeGen::NamedVariable("ctx", i64_ptr));
    helper_proto.AddArgument(LlvmCodeGen::NamedVariable("a", i64));
    llvm::IRBuilder<> builder(codegen->context());
    llvm::Value* helper_args[2];
    llvm::Function* helper = helper_proto.GeneratePrototype(&builder, helper_args);
    // The live helper gives what lies at 'ctx' plus 'a', the dead one 5 plus 'a'. In the dead
    // case, inlining leaves the address without a use, and it drops out of the module.
    llvm::Value* read = live ? static_cast<llvm::Value*>(builder.CreateLoad(i64, helper_args[0]))
                             : builder.getInt64(5);
    builder.CreateRet(builder.CreateAdd(read, helper_args[1]));
    EXPECT_TRUE(codegen->FinalizeFunction(helper) != nullptr);
    LlvmCodeGen::FnPrototype proto(codegen.get(), "ReadsThroughHelper", i64);
    proto.AddArgument(LlvmCodeGen::NamedVariable("a", i64));
    llvm::Value* args[1];
    llvm::Function* outer = proto.GeneratePrototype(&builder, args);
    builder.CreateRet(
        builder.CreateCall(helper, {codegen->CastPtrToLlvmPtr(i64_ptr, address), args[0]}));
    EXPECT_TRUE(codegen->FinalizeFunction(outer) != nullptr);
    codegen->AddFunctionToJit(outer, reinterpret_cast<void**>(fn));
    codegen->EnableOptimizations(true);
    EXPECT_TRUE(codegen->FinalizeModule().ok());
    return codegen;
  };
  // Two objects on the heap with different values, so the result tells which address the code
  // read: 101 for the first, 201 for the second.
  std::unique_ptr<int64_t> first(new int64_t(100));
  std::unique_ptr<int64_t> second(new int64_t(200));
  int64_t (*fn1)(int64_t) = nullptr;
  int64_t (*fn2)(int64_t) = nullptr;
  std::unique_ptr<LlvmCodeGen> a = compile(first.get(), true, &fn1);
  std::unique_ptr<LlvmCodeGen> b = compile(second.get(), true, &fn2);
  ASSERT_TRUE(a != nullptr && b != nullptr && fn1 != nullptr && fn2 != nullptr);
  EXPECT_FALSE(a->compiled_from_cache());
  EXPECT_FALSE(b->compiled_from_cache());
  // Nothing was kept. The code has an address of this process built in, and a later fragment that
  // found it would read another fragment's object, or one already freed.
  EXPECT_EQ(0, cache_->GetStats().insertions);
  EXPECT_EQ(101, fn1(1));
  EXPECT_EQ(201, fn2(1));
  // The same address twice is not kept either: the next fragment's objects
  // are elsewhere.
  std::unique_ptr<LlvmCodeGen> c = compile(first.get(), true, &fn2);
  ASSERT_TRUE(c != nullptr);
  EXPECT_FALSE(c->compiled_from_cache());
  EXPECT_EQ(0, cache_->GetStats().insertions);

  // Built with two different addresses, yet the second is found in the cache: with the unused
  // address optimised away, both modules are the same. The key therefore has to come from the
  // module after optimisation.
  std::unique_ptr<LlvmCodeGen> d = compile(first.get(), false, &fn1);
  std::unique_ptr<LlvmCodeGen> e = compile(second.get(), false, &fn2);
  ASSERT_TRUE(d != nullptr && e != nullptr && fn1 != nullptr && fn2 != nullptr);
  EXPECT_FALSE(d->compiled_from_cache());
  EXPECT_TRUE(e->compiled_from_cache());
  EXPECT_EQ(1, cache_->GetStats().insertions);
  // 5 + 1 in both, with no trace of the 100 or 200 behind the addresses.
  EXPECT_EQ(6, fn1(1));
  EXPECT_EQ(6, fn2(1));
}

TEST_F(CompiledCodeCacheUseTest, TheBoundHoldsAndZeroTurnsTheCacheOff) {
  gflags::FlagSaver saver;
  const std::vector<PairCase> cases = PairCases(sse_supported_);
  std::vector<PairFn> fns;
  // Compiled once to learn how many bytes an entry of this table takes; the limit below is derived
  // from it.
  ASSERT_TRUE(Compile(cases, std::vector<int64_t>(cases.size(), 11), &fns) != nullptr);
  const int64_t one_entry = cache_->GetStats().bytes;
  ASSERT_GT(one_entry, 0);
  // Room for one such entry, not two.
  FLAGS_codegen_cache_bytes = one_entry + one_entry / 2;
  // Five modules that differ in their constants alone and so are of about the same size. With room
  // for one and a half, each insert has to push out the entry before it.
  for (int64_t k = 20; k < 25; ++k) {
    const std::vector<int64_t> ks(cases.size(), k);
    std::unique_ptr<LlvmCodeGen> codegen = Compile(cases, ks, &fns);
    ASSERT_TRUE(codegen != nullptr);
    EXPECT_FALSE(codegen->compiled_from_cache());
    ExpectComputes(cases, ks, fns, "bounded");
    CompiledCodeCache::Stats stats = cache_->GetStats();
    EXPECT_LE(stats.bytes, FLAGS_codegen_cache_bytes);
    EXPECT_EQ(1, stats.entries);
  }
  // The first insert of the loop drops the entry for 11, and the other four drop their
  // predecessors, which makes five.
  EXPECT_EQ(5, cache_->GetStats().evictions);
  // The last one stays; the first was dropped.
  std::unique_ptr<LlvmCodeGen> last = Compile(cases, std::vector<int64_t>(cases.size(), 24), &fns);
  ASSERT_TRUE(last != nullptr);
  EXPECT_TRUE(last->compiled_from_cache());
  std::unique_ptr<LlvmCodeGen> first = Compile(cases, std::vector<int64_t>(cases.size(), 11), &fns);
  ASSERT_TRUE(first != nullptr);
  EXPECT_FALSE(first->compiled_from_cache());

  // The new value takes effect with the next compile: the entry still held is dropped, and the
  // second round does not find what the first one compiled.
  FLAGS_codegen_cache_bytes = 0;
  const std::vector<int64_t> ks(cases.size(), 24);
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<LlvmCodeGen> codegen = Compile(cases, ks, &fns);
    ASSERT_TRUE(codegen != nullptr);
    EXPECT_FALSE(codegen->compiled_from_cache());
    ExpectComputes(cases, ks, fns, "off");
  }
  EXPECT_EQ(0, cache_->GetStats().entries);
}

// Fragments of several threads compile the same few modules at once: each
// gets correct code, whether it compiled it or found it.
TEST_F(CompiledCodeCacheUseTest, ConcurrentFragmentsShareCompiledCode) {
  const int kThreads = 8;
  const int kIterations = 12;
  const std::vector<PairCase> cases = PairCases(sse_supported_);
  // As vectors of int with one element per thread, both tallies are written without a lock and
  // summed up after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<int> from_cache(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kIterations; ++i) {
        // Gives the constants 30, 31 and 32 in an order shifted by thread, so the eight threads
        // keep meeting on the same three modules.
        const std::vector<int64_t> ks(cases.size(), 30 + (t + i) % 3);
        ObjectPool pool;
        std::unique_ptr<LlvmCodeGen> codegen;
        if (!LlvmCodeGen::LoadOrvexIRFromFile(&pool, IrFile(sse_supported_), &codegen).ok()) {
          ++failures[t];
          continue;
        }
        std::vector<PairFn> fns(cases.size(), nullptr);
        for (size_t c = 0; c < cases.size(); ++c) {
          codegen->AddFunctionToJit(cases[c].build(codegen.get(), ks[c]),
                                    reinterpret_cast<void**>(&fns[c]));
        }
        codegen->EnableOptimizations(true);
        if (!codegen->FinalizeModule().ok()) {
          ++failures[t];
          continue;
        }
        from_cache[t] += codegen->compiled_from_cache();
        for (size_t c = 0; c < cases.size(); ++c) {
          for (int64_t a : kPairInputs) {
            // b stays at 3 to keep the run short. A mismatch is counted here and reported by the
            // main thread.
            if (fns[c](a, 3) != cases[c].expected(a, 3, ks[c])) ++failures[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int hits = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t;
    hits += from_cache[t];
  }
  // Three modules: at most a few compiles each (threads that missed at the
  // same time), every other fragment found its code.
  EXPECT_GT(hits, kThreads * kIterations / 2);
  // Threads that compiled the same module at the same time replaced one another's entry instead of
  // adding a further one.
  EXPECT_EQ(3, cache_->GetStats().entries);
}

// Modules parsed ahead ----------------------------------------------------------

class PreloadedModuleTest : public CompiledCodeCacheUseTest {
 protected:
  // Polls until the process holds 'n' modules parsed ahead; false after
  // two minutes (a loaded machine parses slowly, never that slowly).
  static bool WaitForReady(int n) {
    // 24000 waits of 5 ms make 120 seconds. The loop ends as soon as enough modules are ready, so
    // the long limit costs time just when none come.
    for (int i = 0; i < 24000; ++i) {
      if (LlvmCodeGen::preloaded_modules_ready() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A load of 'file' that takes a module parsed ahead, after a load that
  // asks for it; null (a failure recorded) when none comes.
  std::unique_ptr<LlvmCodeGen> LoadPreloaded(const std::string& file) {
    std::unique_ptr<LlvmCodeGen> asking;
    Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, file, &asking);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    asking.reset();
    EXPECT_TRUE(WaitForReady(1));
    std::unique_ptr<LlvmCodeGen> codegen;
    status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, file, &codegen);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    // A module was ready, so a load that succeeded by parsing the file itself still counts as a
    // failure here.
    if (codegen == nullptr || !codegen->from_preloaded_module()) {
      ADD_FAILURE() << "not from a module parsed ahead";
      return nullptr;
    }
    return codegen;
  }

  // The module's functions: name, whether defined, whether its body is still
  // unread.
  static std::vector<std::string> Shape(LlvmCodeGen* codegen) {
    // One text per function and per global, in the module's order, so comparing two such lists
    // compares the order as well. A function loaded but not yet read appears as its name followed
    // by "defined unread".
    std::vector<std::string> shape;
    for (const llvm::Function& fn : *codegen->module()) {
      shape.push_back(fn.getName().str() + (fn.isDeclaration() ? " declared" : " defined") +
                      (fn.isMaterializable() ? " unread" : ""));
    }
    for (const llvm::GlobalVariable& var : codegen->module()->globals()) {
      shape.push_back("@" + var.getName().str());
    }
    return shape;
  }
};

// A module parsed ahead is the file's module as a fragment's own load gives
// it: the same functions and globals, every body unread, the same table
// bound, in a context of its own; the code compiled from it computes what
// the code of a module parsed by the fragment computes. Both files in turn,
// so each load also finds the other file's modules no longer fit.
TEST_F(PreloadedModuleTest, AModuleParsedAheadIsTheFileAsLoaded) {
  gflags::FlagSaver saver;
  FLAGS_codegen_preloaded_modules = 2;
  // The third round goes back to the first file, after modules of the other one have been parsed
  // in between.
  for (bool sse : {true, false, true}) {
    if (sse && !sse_supported_) continue;
    SCOPED_TRACE(sse ? "sse" : "no-sse");
    std::unique_ptr<LlvmCodeGen> ahead = LoadPreloaded(IrFile(sse));
    ASSERT_TRUE(ahead != nullptr);
    // With 0 the next load parses the file itself and drops what was ready, which the count of 0
    // below confirms. The old value is put back at once for the next round.
    FLAGS_codegen_preloaded_modules = 0;
    std::unique_ptr<LlvmCodeGen> own = Load(sse);
    FLAGS_codegen_preloaded_modules = 2;
    ASSERT_TRUE(own != nullptr);
    EXPECT_FALSE(own->from_preloaded_module());
    EXPECT_EQ(0, LlvmCodeGen::preloaded_modules_ready());
    // LLVM does not let threads work in one context at the same time, so a module parsed ahead
    // must bring its own and not share that of any other fragment.
    EXPECT_NE(&ahead->context(), &own->context());
    EXPECT_EQ(&ahead->context(), &ahead->module()->getContext());
    EXPECT_EQ(Shape(own.get()), Shape(ahead.get()));
    EXPECT_EQ(own->runtime_profile()->GetCounter("ModuleFileSize")->value(),
              ahead->runtime_profile()->GetCounter("ModuleFileSize")->value());
    for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
      ASSERT_TRUE(LoadedFunction(ahead.get(), i) != nullptr);
      EXPECT_EQ(ahead->module(), LoadedFunction(ahead.get(), i)->getParent());
      EXPECT_EQ(LoadedFunction(own.get(), i)->getName(), LoadedFunction(ahead.get(), i)->getName());
    }
    // Compiled, not found in the cache: each from its own module.
    const std::vector<PairCase> cases = PairCases(sse);
    const std::vector<int64_t> ks(cases.size(), sse ? 41 : 42);
    for (LlvmCodeGen* codegen : {ahead.get(), own.get()}) {
      // Both code generators are given the same functions and constants. Without this, the second
      // would be served the first one's code, and its own module would never be compiled.
      cache_->Clear();
      std::vector<PairFn> fns(cases.size(), nullptr);
      for (size_t c = 0; c < cases.size(); ++c) {
        codegen->AddFunctionToJit(cases[c].build(codegen, ks[c]), reinterpret_cast<void**>(&fns[c]));
      }
      codegen->EnableOptimizations(true);
      ASSERT_TRUE(codegen->FinalizeModule().ok()) << codegen->compile_error();
      EXPECT_FALSE(codegen->compiled_from_cache());
      ExpectComputes(cases, ks, fns, codegen == ahead.get() ? "parsed ahead" : "own parse");
    }
  }
}

// A file replaced under its path is loaded as it now is: a module parsed
// ahead from the earlier bytes would bind the earlier outcome.
TEST_F(PreloadedModuleTest, AFileReplacedUnderItsPathIsNeverServedFromEarlierBytes) {
  gflags::FlagSaver saver;
  FLAGS_codegen_preloaded_modules = 2;
  ScopedTempDir dir;
  const std::string path = dir.path() + "/module.bc";
  const std::pair<std::string, std::string> replacements[] = {
      {"duplicate.bc", "Duplicate definition found for function: AnotherIrCrcHash"},
      {"missing-three.bc",
       "Unable to find these precompiled functions: IrFnvHash, DecodeAvroData, IrIsNullString"},
  };
  for (const auto& replacement : replacements) {
    SCOPED_TRACE(replacement.first);
    std::filesystem::copy_file(Fixture("complete.bc"), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::unique_ptr<LlvmCodeGen> ahead = LoadPreloaded(path);
    ASSERT_TRUE(ahead != nullptr);
    // The load above has used up one module. This waits until another parsed from the good file is
    // ready, so that the replaced file meets a module made from the earlier bytes.
    ASSERT_TRUE(WaitForReady(1));
    std::filesystem::copy_file(Fixture(replacement.first), path,
                               std::filesystem::copy_options::overwrite_existing);
    // Three loads, because more than one earlier module may be waiting, and a later load could be
    // handed one even when the first was not.
    for (int load = 0; load < 3; ++load) {
      std::unique_ptr<LlvmCodeGen> codegen;
      Status status = LlvmCodeGen::LoadOrvexIRFromFile(&pool_, path, &codegen);
      EXPECT_EQ(replacement.second, status.ok() ? "" : status.GetErrorMsg()) << "load " << load;
      EXPECT_TRUE(codegen == nullptr);
    }
  }
}

// Fragments prepared on 8 threads at once, some from modules parsed ahead and
// some from their own parse, compile what one thread compiles alone with
// nothing parsed ahead and nothing cached: the same results for every input.
TEST_F(PreloadedModuleTest, ConcurrentFragmentsGetIdenticalResults) {
  gflags::FlagSaver saver;
  const int kThreads = 8;
  const int kIterations = 10;
  const std::vector<PairCase> cases = PairCases(sse_supported_);
  const std::string file = IrFile(sse_supported_);
  // Builds the table with one constant, compiles it and collects the results in a fixed order: by
  // case, then a, then b. Whole vectors can then be compared. It runs on several threads, so it
  // reports failure by its return value instead of by gtest checks.
  auto run = [&](LlvmCodeGen* codegen, int k, std::vector<int64_t>* results) {
    std::vector<PairFn> fns(cases.size(), nullptr);
    for (size_t c = 0; c < cases.size(); ++c) {
      codegen->AddFunctionToJit(cases[c].build(codegen, k), reinterpret_cast<void**>(&fns[c]));
    }
    codegen->EnableOptimizations(true);
    if (!codegen->FinalizeModule().ok()) return false;
    results->clear();
    for (size_t c = 0; c < cases.size(); ++c) {
      if (fns[c] == nullptr) return false;
      for (int64_t a : kPairInputs) {
        for (int64_t b : kPairInputs) results->push_back(fns[c](a, b));
      }
    }
    return true;
  };
  // One k per thread's iteration modulo 3.
  std::vector<std::vector<int64_t>> expected(3);
  FLAGS_codegen_preloaded_modules = 0;
  FLAGS_codegen_cache_bytes = 0;
  for (int k = 0; k < 3; ++k) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse_supported_);
    ASSERT_TRUE(codegen != nullptr);
    EXPECT_FALSE(codegen->from_preloaded_module());
    ASSERT_TRUE(run(codegen.get(), 50 + k, &expected[k]));
  }
  // Both features are switched on together, so a fragment may get a parsed module, compiled code,
  // both or neither, and the results must not depend on which.
  FLAGS_codegen_cache_bytes = 64 << 20;
  FLAGS_codegen_preloaded_modules = 4;
  ASSERT_TRUE(LoadPreloaded(file) != nullptr);
  ASSERT_TRUE(WaitForReady(4));
  // Read after LoadPreloaded has taken its own module, so the difference at the end covers the
  // loads of the threads alone.
  const int64_t taken_before = LlvmCodeGen::preloaded_modules_taken();
  std::vector<int> failures(kThreads, 0);
  std::vector<int> preloaded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kIterations; ++i) {
        const int k = (t + i) % 3;
        ObjectPool pool;
        std::unique_ptr<LlvmCodeGen> codegen;
        std::vector<int64_t> results;
        // Evaluated from left to right: after a failed load the code generator is null, and 'run'
        // is skipped.
        if (!LlvmCodeGen::LoadOrvexIRFromFile(&pool, file, &codegen).ok() ||
            !run(codegen.get(), 50 + k, &results) || results != expected[k]) {
          ++failures[t];
        }
        if (codegen != nullptr) preloaded[t] += codegen->from_preloaded_module();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int from_ahead = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t;
    from_ahead += preloaded[t];
  }
  // The four ready at the start at least.
  EXPECT_GE(from_ahead, 4);
  // The count kept by the process and the fragments' own answers have to agree, so each module
  // counted as taken really went to one of these fragments.
  EXPECT_EQ(from_ahead, LlvmCodeGen::preloaded_modules_taken() - taken_before);
}

// With 0 nothing is parsed ahead, and what was ready is dropped.
TEST_F(PreloadedModuleTest, ZeroParsesNothingAhead) {
  gflags::FlagSaver saver;
  FLAGS_codegen_preloaded_modules = 2;
  // The code generator itself is dropped at once. What matters is that the load leaves further
  // modules being parsed, and the next line waits for one.
  ASSERT_TRUE(LoadPreloaded(IrFile(sse_supported_)) != nullptr);
  ASSERT_TRUE(WaitForReady(1));
  FLAGS_codegen_preloaded_modules = 0;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<LlvmCodeGen> codegen = Load(sse_supported_);
    ASSERT_TRUE(codegen != nullptr);
    EXPECT_FALSE(codegen->from_preloaded_module());
    // Checked after each load, so a module that turned up later, between two loads, would be
    // noticed too.
    EXPECT_EQ(0, LlvmCodeGen::preloaded_modules_ready());
  }
}

}  // namespace orvex
