// Copyright (c) the Orvex developers.
//
// What code generation costs a fragment, against its lower bounds.
//
// LoadTime: LlvmCodeGen::LoadOrvexIR (read, parse, engine, binding of the
// precompiled functions) against a bare parseBitcodeFile of the same file
// in a fresh context ("load_over_parse"); "module_bytes" is the file's size
// (ModuleFileSize).
//
// CompileTime: FinalizeModule (optimisation of what the queued functions
// reach and machine code at the JIT's level: second argument, 0 none or 2
// LLVM's default, which the daemon uses) for an empty fragment, for 20
// expression-like functions, and for those plus a linked UDF module, against
// machine-code generation alone at -O0 (what llc-14 -O0 does, in process) of
// the module FinalizeModule optimised ("compile_over_llc_o0"). Each
// iteration loads a fresh code generator (not timed), then times the two in
// turn. The process's cache of compiled code is off for these rows: each
// compiles its module afresh.
//
// FragmentSetUp: what every fragment that compiles pays before and after its
// own code: LoadOrvexIRFromFile, FinalizeModule of an empty fragment whose
// machine code the process's cache holds, and dropping the code generator,
// over a bare lazy parse of the module's bytes (held in memory) into a fresh
// context and dropping it ("setup_over_lazy_parse"). range(0): the modules
// parsed ahead by the process (--codegen_preloaded_modules; 0: each fragment
// parses its own, 2 the default); "preloaded" is the share of set-ups that
// took one.
//
// CachedCompile: FinalizeModule of the same fragments when an earlier code
// generator compiled the same module (the machine code found in the
// process's cache) over FinalizeModule with the cache off
// ("cached_over_compiled"), paired in one run, loading untimed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include <gflags/gflags.h>

#include "benchmarks/jit-level.h"
#include "benchmarks/paired-run.h"
#include "codegen/llvm-codegen.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

DECLARE_int64(codegen_cache_bytes);
DECLARE_int32(codegen_preloaded_modules);

using orvex::CpuInfo;
using orvex::IRFunction;
using orvex::LlvmCodeGen;

namespace {

using Clock = std::chrono::steady_clock;

void Init() {
  CpuInfo::Init();
  LlvmCodeGen::InitializeLlvm();
}

std::string ModuleFile() {
  const char* home = getenv("ORVEX_HOME");
  std::string dir = home != nullptr ? home : ORVEX_DEFAULT_HOME;
  return dir + (CpuInfo::IsSupported(CpuInfo::SSE4_2) ? "/llvm-ir/orvex-sse.ll"
                                                      : "/llvm-ir/orvex-no-sse.ll");
}

void BM_LoadTime(benchmark::State& state) {
  Init();
  const std::string file = ModuleFile();
  int64_t bytes = 0;
  orvex::RunPaired(
      state, "load_over_parse", 1,
      [&] {
        orvex::ObjectPool pool;
        std::unique_ptr<LlvmCodeGen> codegen;
        if (!LlvmCodeGen::LoadOrvexIRFromFile(&pool, file, &codegen).ok()) {
          state.SkipWithError("cannot load the IR module");
          return;
        }
        bytes = codegen->runtime_profile()->GetCounter("ModuleFileSize")->value();
      },
      [&] {
        llvm::LLVMContext context;
        auto buffer = llvm::MemoryBuffer::getFile(file);
        if (!buffer) return;
        auto module = llvm::parseBitcodeFile((*buffer)->getMemBufferRef(), context);
        if (!module) llvm::consumeError(module.takeError());
        benchmark::DoNotOptimize(module);
      });
  state.counters["module_bytes"] = static_cast<double>(bytes);
}

void BM_FragmentSetUp(benchmark::State& state) {
  Init();
  gflags::FlagSaver saver;
  FLAGS_codegen_preloaded_modules = static_cast<int>(state.range(0));
  const std::string file = ModuleFile();
  auto bytes = llvm::MemoryBuffer::getFile(file);
  if (!bytes) return state.SkipWithError("cannot read the IR module");
  bool failed = false;
  int64_t set_ups = 0, preloaded = 0;
  auto set_up = [&] {
    orvex::ObjectPool pool;
    std::unique_ptr<LlvmCodeGen> codegen;
    if (!LlvmCodeGen::LoadOrvexIRFromFile(&pool, file, &codegen).ok()) {
      failed = true;
      return;
    }
    ++set_ups;
    preloaded += codegen->from_preloaded_module();
    codegen->EnableOptimizations(true);
    failed |= !codegen->FinalizeModule().ok();
  };
  set_up();  // the empty fragment's code, into the cache
  orvex::RunPaired(state, "setup_over_lazy_parse", 1, set_up, [&] {
    llvm::LLVMContext context;
    auto module = llvm::getLazyBitcodeModule((*bytes)->getMemBufferRef(), context);
    if (!module) {
      llvm::consumeError(module.takeError());
      failed = true;
    }
    benchmark::DoNotOptimize(module);
  });
  if (failed) state.SkipWithError("a fragment failed to load or compile");
  state.counters["preloaded"] = set_ups > 0 ? static_cast<double>(preloaded) / set_ups : 0;
}

// An expression-like function: arithmetic on its arguments, a string
// comparison and a text-to-number call through the precompiled functions.
void AddExpressionTree(LlvmCodeGen* codegen, int i, std::vector<void*>* slots) {
  llvm::Type* sv_ptr = codegen->GetPtrType(orvex::ColumnType(orvex::TYPE_STRING));
  LlvmCodeGen::FnPrototype prototype(codegen, "Expr" + std::to_string(i), codegen->bigint_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("a", codegen->bigint_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("s1", sv_ptr));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("s2", sv_ptr));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("text", codegen->ptr_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("len", codegen->int_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("result", codegen->GetPtrType(codegen->int_type())));
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value* args[6];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* value = args[0];
  for (int k = 0; k < 4; ++k) {
    value = builder.CreateAdd(builder.CreateMul(value, builder.getInt64(3 + k + i)),
                              builder.getInt64(k));
  }
  llvm::Value* eq = builder.CreateCall(codegen->GetFunction(IRFunction::STRING_VALUE_EQ),
                                       {args[1], args[2]});
  llvm::Value* parsed = builder.CreateCall(codegen->GetFunction(IRFunction::IR_STRING_TO_INT64),
                                           {args[3], args[4], args[5]});
  value = builder.CreateAdd(value, parsed);
  builder.CreateRet(builder.CreateSelect(eq, value, builder.CreateNeg(value)));
  slots->push_back(nullptr);
  codegen->AddFunctionToJit(codegen->FinalizeFunction(fn), &slots->back());
}

// Machine code at -O0 for 'bitcode', parsed beforehand: the floor of any
// compilation of that module.
class LlcO0 {
 public:
  explicit LlcO0(const llvm::SmallVector<char, 0>& bitcode) {
    auto module = llvm::parseBitcodeFile(
        llvm::MemoryBufferRef(llvm::StringRef(bitcode.data(), bitcode.size()), "opt"), context_);
    if (!module) {
      llvm::consumeError(module.takeError());
      return;
    }
    module_ = std::move(*module);
    std::string error;
    std::string triple = llvm::sys::getProcessTriple();
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, error);
    machine_.reset(target->createTargetMachine(triple, llvm::sys::getHostCPUName(), "",
                                               llvm::TargetOptions(), llvm::None, llvm::None,
                                               llvm::CodeGenOpt::None));
  }
  bool ok() const { return module_ != nullptr && machine_ != nullptr; }
  void Run() {
    llvm::SmallVector<char, 0> object;
    llvm::raw_svector_ostream out(object);
    llvm::legacy::PassManager passes;
    machine_->addPassesToEmitFile(passes, out, nullptr, llvm::CGFT_ObjectFile);
    passes.run(*module_);
    benchmark::DoNotOptimize(object.data());
  }

 private:
  llvm::LLVMContext context_;
  std::unique_ptr<llvm::Module> module_;
  std::unique_ptr<llvm::TargetMachine> machine_;
};

// Loads a code generator and builds fragment 'kind' of BM_CompileTime into
// it (untimed); false when that fails.
bool BuildFragment(const std::string& file, int kind, orvex::ObjectPool* pool,
                   std::unique_ptr<LlvmCodeGen>* codegen, std::vector<void*>* slots) {
  if (!LlvmCodeGen::LoadOrvexIRFromFile(pool, file, codegen).ok()) return false;
  slots->clear();
  slots->reserve(32);
  if (kind >= 1) {
    for (int i = 0; i < 20; ++i) AddExpressionTree(codegen->get(), i, slots);
  }
  if (kind >= 2) {
    if (!(*codegen)->LinkModule(ORVEX_UDF_MODULE).ok()) return false;
    slots->push_back(nullptr);
    (*codegen)->AddFunctionToJit((*codegen)->module()->getFunction("LinkedAddOne"),
                                 &slots->back());
  }
  (*codegen)->EnableOptimizations(true);
  return true;
}

// range(0): 0 empty fragment, 1 twenty expressions, 2 those plus a UDF;
// range(1): the JIT's machine-code level.
void BM_CompileTime(benchmark::State& state) {
  Init();
  const std::string file = ModuleFile();
  const int kind = static_cast<int>(state.range(0));
  orvex::ScopedJitLevel jit_level(static_cast<int>(state.range(1)));
  gflags::FlagSaver saver;
  FLAGS_codegen_cache_bytes = 0;
  Clock::duration compile_time{0}, llc_time{0};
  for (auto _ : state) {
    orvex::ObjectPool pool;
    std::unique_ptr<LlvmCodeGen> codegen;
    std::vector<void*> slots;
    if (!BuildFragment(file, kind, &pool, &codegen, &slots)) {
      state.SkipWithError("cannot load the IR module or link the UDF module");
      return;
    }
    if (!codegen->FinalizeModule().ok()) {
      state.SkipWithError("FinalizeModule failed");
      return;
    }
    compile_time += std::chrono::nanoseconds(
        codegen->runtime_profile()->GetCounter("CompileTime")->value());
    llvm::SmallVector<char, 0> bitcode;
    llvm::raw_svector_ostream out(bitcode);
    llvm::WriteBitcodeToFile(*codegen->module(), out);
    LlcO0 llc(bitcode);
    if (!llc.ok()) {
      state.SkipWithError("cannot compile the optimised module");
      return;
    }
    Clock::time_point start = Clock::now();
    llc.Run();
    llc_time += Clock::now() - start;
  }
  double compile_ns = std::chrono::duration<double, std::nano>(compile_time).count();
  double llc_ns = std::chrono::duration<double, std::nano>(llc_time).count();
  state.counters["compile_over_llc_o0"] = llc_ns > 0 ? compile_ns / llc_ns : 0;
  state.counters["compile_us"] = compile_ns / 1000 / state.iterations();
  state.counters["llc_o0_us"] = llc_ns / 1000 / state.iterations();
}

// range(0): the fragment as for BM_CompileTime.
void BM_CachedCompile(benchmark::State& state) {
  Init();
  const std::string file = ModuleFile();
  const int kind = static_cast<int>(state.range(0));
  gflags::FlagSaver saver;
  const int64_t capacity = FLAGS_codegen_cache_bytes > 0 ? FLAGS_codegen_cache_bytes : 64 << 20;
  Clock::duration cached_time{0}, compiled_time{0};
  bool cached_first = true;
  bool failed = false;
  int64_t hits = 0;
  // One fragment built and compiled, timed into 'time' when given.
  auto compile = [&](bool cached, Clock::duration* time) {
    FLAGS_codegen_cache_bytes = cached ? capacity : 0;
    orvex::ObjectPool pool;
    std::unique_ptr<LlvmCodeGen> codegen;
    std::vector<void*> slots;
    if (!BuildFragment(file, kind, &pool, &codegen, &slots)) {
      failed = true;
      return;
    }
    Clock::time_point start = Clock::now();
    if (!codegen->FinalizeModule().ok()) failed = true;
    if (time != nullptr) {
      *time += Clock::now() - start;
      hits += codegen->compiled_from_cache();
    }
    for (void* slot : slots) failed |= slot == nullptr;
  };
  // A compile with the cache off empties it (its bound is 0 then): each
  // cached step first compiles the fragment into it, untimed.
  auto cached_step = [&](Clock::duration* time) {
    compile(true, nullptr);
    compile(true, time);
  };
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == cached_first) {
        cached_step(&cached_time);
      } else {
        compile(false, &compiled_time);
      }
    }
    cached_first = !cached_first;
  }
  if (failed) return state.SkipWithError("a fragment failed to build or compile");
  if (hits != state.iterations()) return state.SkipWithError("a cached step missed");
  const double cached_ns = std::chrono::duration<double, std::nano>(cached_time).count();
  const double compiled_ns = std::chrono::duration<double, std::nano>(compiled_time).count();
  state.counters["cached_over_compiled"] = compiled_ns > 0 ? cached_ns / compiled_ns : 0;
  state.counters["cached_us"] = cached_ns / 1000 / state.iterations();
  state.counters["compiled_us"] = compiled_ns / 1000 / state.iterations();
}

}  // namespace

BENCHMARK(BM_LoadTime)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FragmentSetUp)
    ->Arg(0)
    ->Arg(2)
    ->ArgName("preloaded_modules")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_CompileTime)
    ->ArgsProduct({{0, 1, 2}, {0, 2}})
    ->ArgNames({"fragment", "jit_level"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_CachedCompile)
    ->DenseRange(0, 2)
    ->ArgName("fragment")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_MAIN();
