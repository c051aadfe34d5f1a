// Copyright (c) the Orvex developers.

#include "codegen/llvm-codegen.h"
#include "codegen/compiled-code-cache.h"
#include "codegen/module-key.h"
#include "codegen/subexpr-elimination.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/MCJIT.h>
#include <llvm/ExecutionEngine/ObjectCache.h>
#include <llvm/ExecutionEngine/SectionMemoryManager.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/IntrinsicsX86.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Support/DynamicLibrary.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/Threading.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/IPO.h>
#include <llvm/Transforms/IPO/PassManagerBuilder.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"
#include "util/path-builder.h"

DEFINE_bool(dump_ir, false, "if true, output IR after optimization passes");
DEFINE_string(unopt_module, "",
              "if set, saves the unoptimized generated IR to the specified file.");
DEFINE_string(opt_module, "", "if set, saves the optimized generated IR to the specified file.");
DEFINE_int64(codegen_cache_bytes, 64LL << 20,
             "Bytes of machine code kept, with the modules it was compiled from, for later "
             "fragments that compile the same module (0: none is kept, every fragment compiles "
             "its own)");
DEFINE_int32(codegen_preloaded_modules, 2,
             "IR modules parsed ahead by a background thread, each into a context of its own "
             "with its engine, so that a fragment instance takes one ready instead of parsing "
             "the module file itself (0: every fragment parses its own)");

namespace orvex {

namespace {

const char* const kNameFragments[IRFunction::kNumFunctions] = {
    "ProcessRowBatchWithGrouping",
    "ProcessRowBatchNoGrouping",
    "IrExprGetValue",
    "IrCrcHash",
    "IrFnvHash",
    "ProcessBuildBatch",
    "ProcessProbeBatch",
    "HllUpdateIN9orvex_udf10BooleanVal",
    "HllUpdateIN9orvex_udf10TinyIntVal",
    "HllUpdateIN9orvex_udf11SmallIntVal",
    "HllUpdateIN9orvex_udf6IntVal",
    "HllUpdateIN9orvex_udf9BigIntVal",
    "HllUpdateIN9orvex_udf8FloatVal",
    "HllUpdateIN9orvex_udf9DoubleVal",
    "HllUpdateIN9orvex_udf9StringVal",
    "HllUpdateIN9orvex_udf12TimestampVal",
    "HllUpdateIN9orvex_udf10DecimalVal",
    "HllMerge",
    "DecodeAvroData",
    "ReadUnionType",
    "ReadAvroBoolean",
    "ReadAvroInt32",
    "ReadAvroInt64",
    "ReadAvroFloat",
    "ReadAvroDouble",
    "ReadAvroString",
    "WriteAlignedTuples",
    "StringValueEQ",
    "StringValueNE",
    "StringValueGE",
    "StringValueGT",
    "StringValueLT",
    "StringValueLE",
    "IrStringToBool",
    "IrStringToInt8",
    "IrStringToInt16",
    "IrStringToInt32",
    "IrStringToInt64",
    "IrStringToFloat",
    "IrStringToDouble",
    "IrIsNullString",
    "IrGenericIsNullString",
    "IrLikeContains",
    "IrLikePlainAscii",
    "IrSortedSearch",
};

Mutex llvm_initialization_lock;
bool llvm_initialized_locked GUARDED_BY(llvm_initialization_lock) = false;
// Read without the lock by every constructor.
std::atomic<bool> llvm_initialized{false};

// LLVM's default machine-code level. At level none the JIT keeps every value
// in memory (a stack slot per value, loaded and stored around each use):
// the generated row loops ran about twice as slow as at this level, which
// costs a few milliseconds more per fragment to compile.
std::atomic<int> jit_level{2};

// LLVM reports linker and bitcode problems through the context; without a
// handler an error ends the process. Errors are collected into the text the
// caller returns.
void CollectDiagnostic(const llvm::DiagnosticInfo& info, void* context) {
  if (info.getSeverity() != llvm::DS_Error) return;
  std::string* text = static_cast<std::string*>(context);
  llvm::raw_string_ostream out(*text);
  llvm::DiagnosticPrinterRawOStream printer(out);
  if (!text->empty()) out << "; ";
  info.print(printer);
}

// The host's CPU and features, read once: with a generic x86-64 target the
// SSE4.2 CRC intrinsics cannot be selected, and the inliner refuses
// functions whose target features the caller lacks.
struct HostTarget {
  std::string cpu;
  std::vector<std::string> attrs;
  // Both, as part of a compiled module's key.
  std::string key;
};

const HostTarget& Host() {
  static const HostTarget host = [] {
    HostTarget target;
    target.cpu = llvm::sys::getHostCPUName().str();
    llvm::StringMap<bool> features;
    if (llvm::sys::getHostCPUFeatures(features)) {
      for (const auto& feature : features) {
        target.attrs.push_back((feature.second ? "+" : "-") + feature.first().str());
      }
    }
    // StringMap's order is its hash table's; the key needs one order.
    std::sort(target.attrs.begin(), target.attrs.end());
    target.key = target.cpu;
    for (const std::string& attr : target.attrs) target.key += "," + attr;
    return target;
  }();
  return host;
}

CompiledCodeCache* ProcessCodeCache() {
  static CompiledCodeCache* cache = new CompiledCodeCache(FLAGS_codegen_cache_bytes);
  return cache;
}

llvm::CodeGenOpt::Level JitCodeGenLevel(int level) {
  switch (level) {
    case 0: return llvm::CodeGenOpt::None;
    case 1: return llvm::CodeGenOpt::Less;
    case 3: return llvm::CodeGenOpt::Aggressive;
    default: return llvm::CodeGenOpt::Default;
  }
}

// An engine for the host taking 'module'; null (the module destroyed) with
// the builder's reason in '*error'.
std::unique_ptr<llvm::ExecutionEngine> CreateEngine(std::unique_ptr<llvm::Module> module,
                                                    int jit_level, std::string* error) {
  const HostTarget& host = Host();
  llvm::EngineBuilder builder(std::move(module));
  builder.setEngineKind(llvm::EngineKind::JIT)
      .setErrorStr(error)
      .setOptLevel(JitCodeGenLevel(jit_level))
      .setMCPU(host.cpu)
      .setMAttrs(host.attrs)
      .setMCJITMemoryManager(std::make_unique<llvm::SectionMemoryManager>());
  return std::unique_ptr<llvm::ExecutionEngine>(builder.create());
}

// A lazy module over a view of 'bytes', which must outlive it; identified as
// 'name', as a module read from that file is.
llvm::Expected<std::unique_ptr<llvm::Module>> ParseLazily(const llvm::MemoryBuffer& bytes,
                                                          const std::string& name,
                                                          llvm::LLVMContext* context) {
  return llvm::getOwningLazyBitcodeModule(
      llvm::MemoryBuffer::getMemBuffer(bytes.getBuffer(), name, /*RequiresNullTerminator=*/false),
      *context);
}

bool SameBytes(const llvm::MemoryBuffer& a, const llvm::MemoryBuffer& b) {
  return &a == &b || (a.getBufferSize() == b.getBufferSize() &&
                      memcmp(a.getBufferStart(), b.getBufferStart(), a.getBufferSize()) == 0);
}

}  // namespace

// What loading a module file lazily gives a code generator: the module in a
// context of its own, and the engine that owns it. Members go in reverse:
// the engine (with the module) before the context, the bytes last.
struct LlvmCodeGen::LoadedModule {
  std::shared_ptr<const llvm::MemoryBuffer> bytes;
  std::unique_ptr<llvm::LLVMContext> context;
  llvm::Module* module = nullptr;
  std::unique_ptr<llvm::ExecutionEngine> engine;
  int jit_level = 2;
};

namespace {

// Parsing the IR module is most of what a fragment's code generation costs
// before it generates anything (the lazy parse reads every type, global,
// declaration, attribute list and the module's metadata: some 1.2 ms of 1.5),
// and a context cannot be shared or cheaply copied: each fragment needs its
// own module. One thread parses modules ahead, each into its own context,
// from the bytes of the file fragments last asked for, and keeps up to
// --codegen_preloaded_modules of them; a fragment whose file holds exactly
// those bytes (compared whole) takes one. A context is used by one thread at
// a time: the loader's until it hands the module over under the lock, the
// fragment's after. A parse or engine that fails here is not retried for
// the same bytes; the fragment then loads on its own and reports the error.
class ModulePreloader {
 public:
  static ModulePreloader* Instance() {
    // Never destroyed: fragments may still load while the process exits.
    static ModulePreloader* preloader = new ModulePreloader();
    return preloader;
  }

  // A module parsed from 'bytes' (as 'name') at 'jit_level', or null when
  // none is ready; the loader is asked to keep 'target' ready for them.
  std::unique_ptr<LlvmCodeGen::LoadedModule> Take(std::shared_ptr<const llvm::MemoryBuffer> bytes,
                                                  const std::string& name, int jit_level,
                                                  int target) {
    std::deque<std::unique_ptr<LlvmCodeGen::LoadedModule>> stale;
    std::unique_ptr<LlvmCodeGen::LoadedModule> taken;
    {
      MutexLock l(&lock_);
      if (stopping_) return nullptr;
      target_ = std::max(0, target);
      if (bytes_ == nullptr || !SameBytes(*bytes_, *bytes) || name_ != name ||
          jit_level_ != jit_level) {
        stale.swap(ready_);
        bytes_ = std::move(bytes);
        name_ = name;
        jit_level_ = jit_level;
        failed_ = false;
        ++generation_;
      }
      if (target_ == 0) {
        for (auto& loaded : ready_) stale.push_back(std::move(loaded));
        ready_.clear();
      }
      if (!ready_.empty()) {
        taken = std::move(ready_.front());
        ready_.pop_front();
        ++taken_;
      }
    }
    wake_.notify_one();
    // Contexts are freed outside the lock.
    stale.clear();
    return taken;
  }

  // Called once a fragment has loaded a module itself: the loader thread
  // starts (when asked for modules) only then. It stops at exit, before the
  // statics that its parse and engine use are destroyed: every one of them
  // was made by that first load, before the stop was registered.
  void LoadedOnce() {
    {
      MutexLock l(&lock_);
      if (started_ || stopping_ || target_ == 0) return;
      started_ = true;
      thread_ = std::thread([this] { Run(); });
      atexit([] { Instance()->Stop(); });
    }
    wake_.notify_one();
  }

  int ready() {
    MutexLock l(&lock_);
    return static_cast<int>(ready_.size());
  }
  int64_t taken() {
    MutexLock l(&lock_);
    return taken_;
  }

 private:
  void Run() {
    // Only spare processor time: parsing ahead must not slow the fragments
    // that run meanwhile, and a fragment that finds nothing ready parses the
    // module itself, as it would without this thread.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    for (;;) {
      std::shared_ptr<const llvm::MemoryBuffer> bytes;
      std::string name;
      int jit_level;
      int64_t generation;
      {
        UniqueLock l(&lock_);
        wake_.wait(l.native(), [this]() REQUIRES(lock_) {
          return stopping_ ||
                 (bytes_ != nullptr && !failed_ && static_cast<int>(ready_.size()) < target_);
        });
        if (stopping_) return;
        bytes = bytes_;
        name = name_;
        jit_level = jit_level_;
        generation = generation_;
      }
      std::unique_ptr<LlvmCodeGen::LoadedModule> loaded = Load(bytes, name, jit_level);
      MutexLock l(&lock_);
      // Freed here: the file or level changed meanwhile, or fewer are wanted.
      if (generation != generation_ || static_cast<int>(ready_.size()) >= target_) continue;
      if (loaded == nullptr) {
        failed_ = true;
      } else {
        ready_.push_back(std::move(loaded));
      }
    }
  }

  static std::unique_ptr<LlvmCodeGen::LoadedModule> Load(
      std::shared_ptr<const llvm::MemoryBuffer> bytes, const std::string& name, int jit_level) {
    std::unique_ptr<LlvmCodeGen::LoadedModule> loaded(new LlvmCodeGen::LoadedModule());
    loaded->bytes = std::move(bytes);
    loaded->context.reset(new llvm::LLVMContext());
    // Errors are the fragment's to report, from its own load.
    std::string diagnostics;
    loaded->context->setDiagnosticHandlerCallBack(CollectDiagnostic, &diagnostics);
    llvm::Expected<std::unique_ptr<llvm::Module>> parsed =
        ParseLazily(*loaded->bytes, name, loaded->context.get());
    if (!parsed) {
      llvm::consumeError(parsed.takeError());
      return nullptr;
    }
    if (!loaded->context->supportsTypedPointers()) return nullptr;
    loaded->module = parsed->get();
    std::string error;
    loaded->engine = CreateEngine(std::move(*parsed), jit_level, &error);
    if (loaded->engine == nullptr) return nullptr;
    loaded->jit_level = jit_level;
    loaded->context->setDiagnosticHandlerCallBack(nullptr, nullptr);
    return loaded;
  }

  void Stop() {
    {
      MutexLock l(&lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Mutex lock_;
  std::condition_variable wake_;
  std::shared_ptr<const llvm::MemoryBuffer> bytes_ GUARDED_BY(lock_);
  std::string name_ GUARDED_BY(lock_);
  int jit_level_ GUARDED_BY(lock_) = 0;
  // Changes with the bytes, name or level: a module loaded for an earlier
  // one is not kept.
  int64_t generation_ GUARDED_BY(lock_) = 0;
  bool failed_ GUARDED_BY(lock_) = false;
  int target_ GUARDED_BY(lock_) = 0;
  std::deque<std::unique_ptr<LlvmCodeGen::LoadedModule>> ready_ GUARDED_BY(lock_);
  int64_t taken_ GUARDED_BY(lock_) = 0;
  bool started_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace

// Hands the engine the object found for its module, or keeps the object the
// engine compiles for it under the module's key. The engine asks for every
// module it compiles; only the main module, once looked up, is answered.
class LlvmCodeGen::EngineObjectCache : public llvm::ObjectCache {
 public:
  void Expect(const llvm::Module* module, std::string key) {
    module_ = module;
    key_ = std::move(key);
  }
  void Use(const llvm::Module* module, std::shared_ptr<const std::string> object) {
    module_ = module;
    object_ = std::move(object);
  }

  std::unique_ptr<llvm::MemoryBuffer> getObject(const llvm::Module* module) override {
    if (module != module_ || object_ == nullptr) return nullptr;
    // A view: 'object_' is held for as long as the engine is.
    return llvm::MemoryBuffer::getMemBuffer(*object_, module->getModuleIdentifier(),
                                            /*RequiresNullTerminator=*/false);
  }

  void notifyObjectCompiled(const llvm::Module* module, llvm::MemoryBufferRef object) override {
    if (module != module_ || key_.empty()) return;
    ProcessCodeCache()->Insert(key_, object.getBuffer().str());
    key_.clear();
  }

 private:
  const llvm::Module* module_ = nullptr;
  std::string key_;
  std::shared_ptr<const std::string> object_;
};

CompiledCodeCache* LlvmCodeGen::compiled_code_cache() { return ProcessCodeCache(); }

int LlvmCodeGen::preloaded_modules_ready() { return ModulePreloader::Instance()->ready(); }

int64_t LlvmCodeGen::preloaded_modules_taken() { return ModulePreloader::Instance()->taken(); }

void LlvmCodeGen::SetJitOptLevelForTesting(int level) {
  CHECK(level >= 0 && level <= 3) << level;
  jit_level = level;
}

int LlvmCodeGen::jit_opt_level() { return jit_level.load(); }

const char* IRFunction::NameFragment(Type type) {
  DCHECK_GE(type, 0);
  DCHECK_LT(type, kNumFunctions);
  return kNameFragments[type];
}

void LlvmCodeGen::InitializeLlvm(bool load_backend) {
  MutexLock l(&llvm_initialization_lock);
  if (llvm_initialized_locked) return;
  // LLVM 14 is always thread-safe when built with threads; there is no mode
  // to switch on any more, only the build to check.
  CHECK(llvm::llvm_is_multithreaded());
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  llvm::InitializeNativeTargetAsmParser();
  // The process's own symbols (exported with -rdynamic) and its libraries
  // resolve the externals of generated code.
  llvm::sys::DynamicLibrary::LoadLibraryPermanently(nullptr);
  llvm_initialized_locked = true;
  llvm_initialized = true;
  if (load_backend) {
    if (getenv("ORVEX_HOME") == nullptr) {
      LOG(ERROR) << "ORVEX_HOME is not set";
      exit(1);
    }
    std::string path;
    PathBuilder::GetFullBuildPath("service/libmorrow.so", &path);
    std::string error;
    if (llvm::sys::DynamicLibrary::LoadLibraryPermanently(path.c_str(), &error)) {
      LOG(ERROR) << "Could not load " << path << ": " << error;
      exit(1);
    }
  }
}

LlvmCodeGen::LlvmCodeGen(ObjectPool* pool, const std::string& name)
  : name_(name),
    profile_(pool, "CodeGen"),
    object_cache_(new EngineObjectCache()),
    context_(new llvm::LLVMContext()),
    loaded_functions_(IRFunction::kNumFunctions, nullptr) {
  CHECK(llvm_initialized) << "Must call LlvmCodeGen::InitializeLlvm first.";
  load_timer_ = profile_.AddCounter("LoadTime", TCounterType::TIME_NS, "");
  module_file_size_ = profile_.AddCounter("ModuleFileSize", TCounterType::BYTES, "");
  compile_timer_ = profile_.AddCounter("CompileTime", TCounterType::TIME_NS, "");
  codegen_timer_ = profile_.AddCounter("CodegenTime", TCounterType::TIME_NS, "");
  context_->setDiagnosticHandlerCallBack(CollectDiagnostic, &diagnostics_);
}

LlvmCodeGen::~LlvmCodeGen() {
  // MCJIT frees machine code only with the engine, which goes before the
  // context (declaration order); nothing is freed per function.
  {
    MutexLock l(&jitted_functions_lock_);
    jitted_functions_.clear();
  }
  execution_engine_.reset();
  module_ = nullptr;
}

Status LlvmCodeGen::LoadFromFile(ObjectPool* pool, const std::string& file,
                                 std::unique_ptr<LlvmCodeGen>* codegen) {
  codegen->reset(new LlvmCodeGen(pool, ""));
  LlvmCodeGen* cg = codegen->get();
  Status status;
  {
    // Timed into the code generator's own profile, which goes with it on
    // error.
    ScopedTimer<MonotonicStopWatch> timer(cg->profile_.total_time_counter());
    std::unique_ptr<llvm::Module> module;
    status = cg->LoadModule(file, &module, /*lazy=*/true);
    if (status.ok()) status = cg->Init(std::move(module));
  }
  if (status.ok() && !cg->from_preloaded_module_ && cg->module_bytes_ != nullptr) {
    ModulePreloader::Instance()->LoadedOnce();
  }
  if (!status.ok()) codegen->reset();
  return status;
}

Status LlvmCodeGen::LoadModule(const std::string& file, std::unique_ptr<llvm::Module>* module,
                               bool lazy) {
  ScopedTimer<MonotonicStopWatch> timer(load_timer_);
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> buffer =
      llvm::MemoryBuffer::getFile(file, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!buffer) {
    return Status("Could not load module " + file + ": " + buffer.getError().message());
  }
  module_file_size_->Update((*buffer)->getBufferSize());
  diagnostics_.clear();
  if (lazy) {
    // The bodies are read from these bytes later; the module holds a view.
    std::shared_ptr<const llvm::MemoryBuffer> bytes(std::move(*buffer));
    module_file_key_ = ModuleFileKey(bytes->getBufferStart(),
                                     static_cast<int64_t>(bytes->getBufferSize()));
    std::unique_ptr<LoadedModule> loaded;
    if (execution_engine_ == nullptr) {
      loaded = ModulePreloader::Instance()->Take(bytes, file, jit_level.load(),
                                                 FLAGS_codegen_preloaded_modules);
    }
    if (loaded != nullptr) {
      // Ready, untouched since it was parsed from the same bytes: the engine
      // comes with it, and Init only binds.
      context_ = std::move(loaded->context);
      context_->setDiagnosticHandlerCallBack(CollectDiagnostic, &diagnostics_);
      module_bytes_ = std::move(loaded->bytes);
      module_ = loaded->module;
      execution_engine_ = std::move(loaded->engine);
      engine_jit_level_ = loaded->jit_level;
      from_preloaded_module_ = true;
      module->reset();
      return Status::OK;
    }
    module_bytes_ = bytes;
    llvm::Expected<std::unique_ptr<llvm::Module>> parsed = ParseLazily(*bytes, file, context_.get());
    return TakeParsedModule(file, std::move(parsed), module);
  }
  return TakeParsedModule(file, llvm::parseBitcodeFile((*buffer)->getMemBufferRef(), *context_),
                          module);
}

Status LlvmCodeGen::TakeParsedModule(const std::string& file,
                                     llvm::Expected<std::unique_ptr<llvm::Module>> parsed,
                                     std::unique_ptr<llvm::Module>* module) {
  if (!parsed) {
    std::string error = llvm::toString(parsed.takeError());
    if (!diagnostics_.empty()) error += ": " + diagnostics_;
    return Status("Could not parse module " + file + ": " + error);
  }
  // Everything here is written for typed pointers; LLVM 14's reader refuses
  // opaque ones in a context that has typed pointers, and this stays true.
  if (!context_->supportsTypedPointers()) {
    return Status("Could not parse module " + file + ": the module uses opaque pointers");
  }
  *module = std::move(*parsed);
  return Status::OK;
}

Status LlvmCodeGen::Init(std::unique_ptr<llvm::Module> module) {
  // A preloaded module came with its engine.
  if (execution_engine_ == nullptr) {
    if (module == nullptr) module.reset(new llvm::Module(name_, *context_));
    module_ = module.get();
    engine_jit_level_ = jit_level.load();
    execution_engine_ = CreateEngine(std::move(module), engine_jit_level_, &engine_error_);
    if (execution_engine_ == nullptr) {
      // The builder destroyed the module.
      module_ = nullptr;
      return Status("Could not create ExecutionEngine: " + engine_error_);
    }
  }
  execution_engine_->setObjectCache(object_cache_.get());
  void_type_ = llvm::Type::getVoidTy(*context_);
  ptr_type_ = llvm::PointerType::get(llvm::Type::getInt8Ty(*context_), 0);
  true_value_ = llvm::ConstantInt::get(*context_, llvm::APInt(1, 1));
  false_value_ = llvm::ConstantInt::get(*context_, llvm::APInt(1, 0));
  return LoadIntrinsics();
}

Status LlvmCodeGen::LoadOrvexIR(ObjectPool* pool, std::unique_ptr<LlvmCodeGen>* codegen) {
  codegen->reset();
  if (getenv("ORVEX_HOME") == nullptr) return Status("ORVEX_HOME is not set");
  std::string path;
  PathBuilder::GetFullPath(CpuInfo::IsSupported(CpuInfo::SSE4_2) ? "llvm-ir/orvex-sse.ll"
                                                                   : "llvm-ir/orvex-no-sse.ll",
                           &path);
  return LoadOrvexIRFromFile(pool, path, codegen);
}

Status LlvmCodeGen::LoadOrvexIRFromFile(ObjectPool* pool, const std::string& file,
                                        std::unique_ptr<LlvmCodeGen>* codegen) {
  RETURN_IF_ERROR(LoadFromFile(pool, file, codegen));
  LlvmCodeGen* cg = codegen->get();
  Status status;
  {
    ScopedTimer<MonotonicStopWatch> total_timer(cg->profile_.total_time_counter());
    ScopedTimer<MonotonicStopWatch> load_timer(cg->load_timer_);
    status = cg->BindPrecompiledFunctions();
  }
  if (!status.ok()) codegen->reset();
  return status;
}

Status LlvmCodeGen::BindPrecompiledFunctions() {
  string_val_type_ = llvm::StructType::getTypeByName(*context_, StringValue::LLVM_CLASS_NAME);
  timestamp_val_type_ = llvm::StructType::getTypeByName(*context_, TimestampValue::LLVM_CLASS_NAME);
  if (string_val_type_ == nullptr || string_val_type_->isOpaque() ||
      execution_engine_->getDataLayout().getTypeAllocSize(string_val_type_) != 16) {
    return Status("Could not create llvm struct type for StringVal");
  }
  if (BindCachedNames()) return Status::OK;
  int found = 0;
  for (llvm::Function& fn : *module_) {
    if (fn.isDeclaration()) continue;
    llvm::StringRef fn_name = fn.getName();
    for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
      if (!fn_name.contains(kNameFragments[i])) continue;
      if (loaded_functions_[i] != nullptr) {
        return Status("Duplicate definition found for function: " + fn_name.str());
      }
      loaded_functions_[i] = &fn;
      ++found;
    }
  }
  if (found == IRFunction::kNumFunctions) {
    CacheBoundNames();
    return Status::OK;
  }
  std::string missing;
  for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
    if (loaded_functions_[i] != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += kNameFragments[i];
  }
  return Status("Unable to find these precompiled functions: " + missing);
}

namespace {

// The names that fill the precompiled table, by module file key. Every
// fragment instance loads the module anew, and searching each of its
// functions for each table name was about 0.4 ms of every load; the names
// depend only on the file's bytes. A handful of files at most (one per
// installation and processor variant), kept for the process's life.
Mutex bound_names_lock;
std::map<std::string, std::vector<std::string>>* bound_names = nullptr;

}  // namespace

std::string LlvmCodeGen::ModuleFileKey(const char* data, int64_t len) {
  // The library's string hash needs no processor detection (tools and tests
  // load modules without it) and reads several bytes a cycle; every bound
  // name is checked against the module anyway.
  const size_t hash = std::hash<std::string_view>{}(std::string_view(data, static_cast<size_t>(len)));
  return std::to_string(len) + ":" + std::to_string(hash);
}

bool LlvmCodeGen::BindCachedNames() {
  if (module_file_key_.empty()) return false;
  std::vector<std::string> names;
  {
    MutexLock l(&bound_names_lock);
    if (bound_names == nullptr) return false;
    auto it = bound_names->find(module_file_key_);
    if (it == bound_names->end()) return false;
    names = it->second;
  }
  // Checked again, cheaply: a key that matched another file by chance would
  // otherwise bind what is not there.
  for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
    llvm::Function* fn = module_->getFunction(names[i]);
    if (fn == nullptr || fn->isDeclaration() ||
        !fn->getName().contains(kNameFragments[i])) {
      std::fill(loaded_functions_.begin(), loaded_functions_.end(), nullptr);
      return false;
    }
    loaded_functions_[i] = fn;
  }
  return true;
}

void LlvmCodeGen::CacheBoundNames() {
  if (module_file_key_.empty()) return;
  std::vector<std::string> names;
  names.reserve(IRFunction::kNumFunctions);
  for (llvm::Function* fn : loaded_functions_) names.push_back(fn->getName().str());
  MutexLock l(&bound_names_lock);
  if (bound_names == nullptr) bound_names = new std::map<std::string, std::vector<std::string>>();
  (*bound_names)[module_file_key_] = std::move(names);
}

void LlvmCodeGen::MaterializeFunction(llvm::Function* fn) {
  if (fn == nullptr || !fn->isMaterializable()) return;
  if (llvm::Error error = fn->materialize()) {
    LOG(ERROR) << "Could not read the body of " << fn->getName().str() << ": "
               << llvm::toString(std::move(error));
    is_corrupt_ = true;
  }
}

void LlvmCodeGen::MaterializeAll() {
  if (module_ == nullptr) return;
  if (llvm::Error error = module_->materializeAll()) {
    LOG(ERROR) << "Could not read the module's function bodies: "
               << llvm::toString(std::move(error));
    is_corrupt_ = true;
  }
}

namespace {

// Adds to 'functions' every function 'value' refers to, looking through
// constant expressions, aggregates and global variables' initializers.
void CollectReferencedFunctions(const llvm::Value* value,
                                std::unordered_set<const llvm::Value*>* seen,
                                std::vector<llvm::Function*>* functions) {
  if (!llvm::isa<llvm::Constant>(value) || !seen->insert(value).second) return;
  if (const llvm::Function* fn = llvm::dyn_cast<llvm::Function>(value)) {
    functions->push_back(const_cast<llvm::Function*>(fn));
    return;
  }
  if (const llvm::GlobalVariable* var = llvm::dyn_cast<llvm::GlobalVariable>(value)) {
    if (var->hasInitializer()) CollectReferencedFunctions(var->getInitializer(), seen, functions);
    return;
  }
  if (const llvm::GlobalAlias* alias = llvm::dyn_cast<llvm::GlobalAlias>(value)) {
    CollectReferencedFunctions(alias->getAliasee(), seen, functions);
    return;
  }
  if (llvm::isa<llvm::GlobalValue>(value)) return;
  for (const llvm::Use& operand : llvm::cast<llvm::Constant>(value)->operands()) {
    CollectReferencedFunctions(operand.get(), seen, functions);
  }
}

}  // namespace

void LlvmCodeGen::MaterializeReferenced() {
  std::unordered_set<const llvm::Value*> seen;
  std::vector<llvm::Function*> pending;
  for (llvm::GlobalVariable& var : module_->globals()) {
    CollectReferencedFunctions(&var, &seen, &pending);
  }
  for (llvm::GlobalAlias& alias : module_->aliases()) {
    CollectReferencedFunctions(&alias, &seen, &pending);
  }
  // Every body present (generated, cloned, or read already) is a root.
  for (llvm::Function& fn : *module_) {
    if (!fn.isMaterializable() && !fn.isDeclaration()) pending.push_back(&fn);
  }
  std::unordered_set<const llvm::Function*> scanned;
  for (;;) {
    while (!pending.empty()) {
      llvm::Function* fn = pending.back();
      pending.pop_back();
      if (!scanned.insert(fn).second) continue;
      MaterializeFunction(fn);
      if (is_corrupt_) return;
      if (fn->hasPersonalityFn()) CollectReferencedFunctions(fn->getPersonalityFn(), &seen, &pending);
      for (const llvm::BasicBlock& block : *fn) {
        for (const llvm::Instruction& inst : block) {
          for (const llvm::Use& operand : inst.operands()) {
            CollectReferencedFunctions(operand.get(), &seen, &pending);
          }
        }
      }
    }
    // What is left unread is referred to by nothing that will be compiled;
    // a body dropped unread is one the engine would otherwise read and
    // compile for nothing. Something still using one (not expected) has it
    // read and followed instead.
    for (llvm::Function& fn : *module_) {
      if (!fn.isMaterializable()) continue;
      if (fn.use_empty()) {
        fn.deleteBody();
        // A declaration belongs to no comdat.
        fn.setComdat(nullptr);
      } else {
        pending.push_back(&fn);
      }
    }
    if (pending.empty()) return;
  }
}

Status LlvmCodeGen::LinkModule(const std::string& file) {
  if (linked_modules_.count(file) != 0) return Status::OK;
  // The linker resolves the new module's symbols against the main module's
  // definitions, which must be whole for it.
  MaterializeAll();
  if (is_corrupt_) return Status("Module is corrupt.");
  ScopedTimer<MonotonicStopWatch> timer(profile_.total_time_counter());
  std::unique_ptr<llvm::Module> new_module;
  RETURN_IF_ERROR(LoadModule(file, &new_module));
  // A user's module is code the daemon will run: one that is not well
  // formed is refused before it can reach the main module.
  std::string problems;
  llvm::raw_string_ostream problem_stream(problems);
  if (llvm::verifyModule(*new_module, &problem_stream)) {
    return Status("Module " + file + " is not valid: " + problem_stream.str());
  }
  diagnostics_.clear();
  if (llvm::Linker::linkModules(*module_, std::move(new_module))) {
    return Status("Problem linking " + file + " to main module: " + diagnostics_);
  }
  linked_modules_.insert(file);
  return Status::OK;
}

Status LlvmCodeGen::LoadIntrinsics() {
  llvm::Type* int32 = llvm::Type::getInt32Ty(*context_);
  llvm::Type* memcpy_types[] = {ptr_type_, ptr_type_, int32};
  llvm::Function* memcpy_fn =
      llvm::Intrinsic::getDeclaration(module_, llvm::Intrinsic::memcpy, memcpy_types);
  if (memcpy_fn == nullptr) return Status("Could not find memcpy intrinsic.");
  intrinsics_[llvm::Intrinsic::memcpy] = memcpy_fn;
  const std::pair<llvm::Intrinsic::ID, const char*> crc_intrinsics[] = {
      {llvm::Intrinsic::x86_sse42_crc32_32_8, "sse4.2 crc32_u8"},
      {llvm::Intrinsic::x86_sse42_crc32_32_16, "sse4.2 crc32_u16"},
      {llvm::Intrinsic::x86_sse42_crc32_32_32, "sse4.2 crc32_u32"},
      {llvm::Intrinsic::x86_sse42_crc32_64_64, "sse4.2 crc32_u64"},
  };
  for (const auto& intrinsic : crc_intrinsics) {
    llvm::Function* fn = llvm::Intrinsic::getDeclaration(module_, intrinsic.first);
    if (fn == nullptr) return Status(std::string("Could not find ") + intrinsic.second + " intrinsic");
    intrinsics_[intrinsic.first] = fn;
  }
  return Status::OK;
}

// Types and constants ---------------------------------------------------------

llvm::Type* LlvmCodeGen::GetType(const ColumnType& type) {
  switch (type.type) {
    case TYPE_NULL:
    case TYPE_BOOLEAN: return llvm::Type::getInt1Ty(*context_);
    case TYPE_TINYINT: return llvm::Type::getInt8Ty(*context_);
    case TYPE_SMALLINT: return llvm::Type::getInt16Ty(*context_);
    case TYPE_INT: return llvm::Type::getInt32Ty(*context_);
    case TYPE_BIGINT: return llvm::Type::getInt64Ty(*context_);
    case TYPE_FLOAT: return llvm::Type::getFloatTy(*context_);
    case TYPE_DOUBLE: return llvm::Type::getDoubleTy(*context_);
    case TYPE_TIMESTAMP:
      CHECK(timestamp_val_type_ != nullptr) << "The module has no " << TimestampValue::LLVM_CLASS_NAME;
      return timestamp_val_type_;
    case TYPE_STRING:
      CHECK(string_val_type_ != nullptr) << "The module has no " << StringValue::LLVM_CLASS_NAME;
      return string_val_type_;
    case TYPE_DECIMAL: return llvm::Type::getIntNTy(*context_, 8 * type.GetByteSize());
    default: LOG(FATAL) << "Invalid type: " << type; return nullptr;
  }
}

llvm::Type* LlvmCodeGen::GetType(const std::string& name) {
  return llvm::StructType::getTypeByName(*context_, name);
}

llvm::PointerType* LlvmCodeGen::GetPtrType(const ColumnType& type) {
  return llvm::PointerType::get(GetType(type), 0);
}

llvm::PointerType* LlvmCodeGen::GetPtrType(llvm::Type* type) {
  return llvm::PointerType::get(type, 0);
}

llvm::PointerType* LlvmCodeGen::GetPtrType(const std::string& name) {
  llvm::Type* type = GetType(name);
  CHECK(type != nullptr) << "Could not find type " << name;
  return llvm::PointerType::get(type, 0);
}

llvm::Value* LlvmCodeGen::GetIntConstant(const ColumnType& type, int64_t val) {
  unsigned bits;
  switch (type.type) {
    case TYPE_NULL:
    case TYPE_TINYINT: bits = 8; break;
    case TYPE_SMALLINT: bits = 16; break;
    case TYPE_INT: bits = 32; break;
    case TYPE_BIGINT: bits = 64; break;
    default: LOG(FATAL) << "Invalid type: " << type; return nullptr;
  }
  return llvm::ConstantInt::get(*context_,
                                llvm::APInt(64, static_cast<uint64_t>(val)).trunc(bits));
}

llvm::Value* LlvmCodeGen::CastPtrToLlvmPtr(llvm::Type* type, const void* ptr) {
  llvm::Constant* address = llvm::ConstantInt::get(llvm::Type::getInt64Ty(*context_),
                                                   reinterpret_cast<uint64_t>(ptr));
  return llvm::ConstantExpr::getIntToPtr(address, type);
}

// Functions and blocks ----------------------------------------------------------

LlvmCodeGen::FnPrototype::FnPrototype(LlvmCodeGen* codegen, const std::string& name,
                                      llvm::Type* ret_type)
  : codegen_(codegen), name_(name), ret_type_(ret_type) {
  CHECK(!codegen_->is_compiled_) << "Not valid to add additional functions";
}

llvm::Function* LlvmCodeGen::FnPrototype::GeneratePrototype(llvm::IRBuilder<>* builder,
                                                            llvm::Value** params) {
  std::vector<llvm::Type*> arg_types;
  for (const NamedVariable& arg : args_) arg_types.push_back(arg.type);
  llvm::FunctionType* type = llvm::FunctionType::get(ret_type_, arg_types, false);
  llvm::Function* fn = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, name_,
                                              codegen_->module_);
  CHECK(fn != nullptr);
  // A C++ bool comes back as a whole byte of 0 or 1: callers compiled from
  // C++ (machine code, and the precompiled loops whose calls are pointed
  // here) read the byte, not the bit.
  if (ret_type_->isIntegerTy(1)) fn->addRetAttr(llvm::Attribute::ZExt);
  int i = 0;
  for (llvm::Argument& arg : fn->args()) {
    arg.setName(args_[i].name);
    if (params != nullptr) params[i] = &arg;
    ++i;
  }
  if (builder != nullptr) {
    llvm::BasicBlock* entry = llvm::BasicBlock::Create(codegen_->context(), "entry", fn);
    builder->SetInsertPoint(entry);
  }
  codegen_->generated_functions_.push_back(fn);
  return fn;
}

llvm::AllocaInst* LlvmCodeGen::CreateEntryBlockAlloca(llvm::Function* f,
                                                      const NamedVariable& var) {
  llvm::IRBuilder<> tmp(&f->getEntryBlock(), f->getEntryBlock().begin());
  return tmp.CreateAlloca(var.type, nullptr, var.name);
}

void LlvmCodeGen::CreateIfElseBlocks(llvm::Function* fn, const std::string& if_name,
                                     const std::string& else_name, llvm::BasicBlock** if_block,
                                     llvm::BasicBlock** else_block,
                                     llvm::BasicBlock* insert_before) {
  *if_block = llvm::BasicBlock::Create(*context_, if_name, fn, insert_before);
  *else_block = llvm::BasicBlock::Create(*context_, else_name, fn, insert_before);
}

llvm::Function* LlvmCodeGen::GetLibCFunction(FnPrototype* prototype) {
  auto it = libc_functions_.find(prototype->name());
  if (it != libc_functions_.end()) return it->second;
  std::vector<llvm::Type*> arg_types;
  for (const NamedVariable& arg : prototype->args_) arg_types.push_back(arg.type);
  llvm::FunctionType* type = llvm::FunctionType::get(prototype->ret_type_, arg_types, false);
  llvm::Function* fn = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage,
                                              prototype->name(), module_);
  libc_functions_[prototype->name()] = fn;
  return fn;
}

llvm::Function* LlvmCodeGen::GetFunction(IRFunction::Type function) {
  CHECK(loaded_functions_[function] != nullptr)
      << "The precompiled function " << kNameFragments[function] << " is not bound";
  // Callers clone it or look into its body.
  MaterializeFunction(loaded_functions_[function]);
  return loaded_functions_[function];
}

llvm::Function* LlvmCodeGen::ReplaceCallSites(llvm::Function* caller, bool update_in_place,
                                              llvm::Function* new_fn,
                                              const std::string& replacee_name, int* replaced) {
  CHECK(caller != nullptr && new_fn != nullptr);
  CHECK_EQ(caller->getParent(), module_);
  MaterializeFunction(caller);
  if (update_in_place) {
    // The engine keeps machine code until it is destroyed; the edited
    // function is no longer what that code computes.
    MutexLock l(&jitted_functions_lock_);
    jitted_functions_.erase(caller);
  } else {
    caller = CloneFunction(caller);
  }
  *replaced = 0;
  for (llvm::BasicBlock& block : *caller) {
    for (llvm::Instruction& inst : block) {
      llvm::CallInst* call = llvm::dyn_cast<llvm::CallInst>(&inst);
      if (call == nullptr) continue;
      llvm::Function* callee = call->getCalledFunction();
      if (callee == nullptr || !callee->getName().contains(replacee_name)) continue;
      call->setCalledFunction(new_fn);
      ++*replaced;
    }
  }
  return caller;
}

llvm::Function* LlvmCodeGen::CloneFunction(llvm::Function* fn) {
  MaterializeFunction(fn);
  llvm::ValueToValueMapTy value_map;
  // Adds the copy, with fn's attributes, to fn's module under a unique name.
  return llvm::CloneFunction(fn, value_map);
}

int LlvmCodeGen::InlineAllCallSites(llvm::Function* fn, bool skip_registered_fns) {
  std::vector<llvm::CallInst*> calls;
  for (llvm::BasicBlock& block : *fn) {
    for (llvm::Instruction& inst : block) {
      llvm::CallInst* call = llvm::dyn_cast<llvm::CallInst>(&inst);
      if (call == nullptr) continue;
      if (skip_registered_fns && IsRegisteredExprFn(call->getCalledFunction())) continue;
      calls.push_back(call);
    }
  }
  int inlined = 0;
  for (llvm::CallInst* call : calls) {
    // Inlining copies the callee's body, which must have been read.
    MaterializeFunction(call->getCalledFunction());
    llvm::InlineFunctionInfo info;
    if (llvm::InlineFunction(*call, info, nullptr, /*InsertLifetime=*/true).isSuccess()) {
      ++inlined;
    }
  }
  return inlined;
}

void LlvmCodeGen::ReplaceInstWithValue(llvm::Instruction* from, llvm::Value* to) {
  from->replaceAllUsesWith(to);
  from->eraseFromParent();
}

llvm::Argument* LlvmCodeGen::GetArgument(llvm::Function* fn, int i) {
  CHECK_GE(i, 0);
  CHECK_LT(static_cast<size_t>(i), fn->arg_size());
  return fn->getArg(i);
}

std::string LlvmCodeGen::Print(const llvm::Value* value) {
  std::string text;
  llvm::raw_string_ostream out(text);
  value->print(out);
  return out.str();
}

std::string LlvmCodeGen::Print(const llvm::Type* type) {
  std::string text;
  llvm::raw_string_ostream out(text);
  type->print(out);
  return out.str();
}

std::string LlvmCodeGen::Print(const llvm::BasicBlock* block) { return Print(
    static_cast<const llvm::Value*>(block)); }

void LlvmCodeGen::RegisterExprFn(int64_t id, llvm::Function* function) {
  CHECK(registered_exprs_map_.find(id) == registered_exprs_map_.end())
      << "Expression function " << id << " registered twice";
  registered_exprs_map_[id] = function;
  registered_exprs_.insert(function);
}

llvm::Function* LlvmCodeGen::GetRegisteredExprFn(int64_t id) {
  auto it = registered_exprs_map_.find(id);
  return it == registered_exprs_map_.end() ? nullptr : it->second;
}

// Ready-made code ---------------------------------------------------------------

llvm::Value* LlvmCodeGen::CodegenMemcpy(llvm::IRBuilder<>* builder, llvm::Value* dst,
                                        llvm::Value* src, int size) {
  CHECK(dst->getType()->isPointerTy());
  CHECK(src->getType()->isPointerTy());
  llvm::Value* args[] = {
      builder->CreateBitCast(dst, ptr_type_), builder->CreateBitCast(src, ptr_type_),
      llvm::ConstantInt::get(llvm::Type::getInt32Ty(*context_), size),
      llvm::ConstantInt::getFalse(*context_)};
  return builder->CreateCall(intrinsics_[llvm::Intrinsic::memcpy], args);
}

void LlvmCodeGen::CodegenAssign(llvm::IRBuilder<>* builder, llvm::Value* dst, llvm::Value* src,
                                const ColumnType& type) {
  switch (type.type) {
    case TYPE_STRING: CodegenMemcpy(builder, dst, src, 16); break;
    case TYPE_TIMESTAMP:
    case TYPE_DECIMAL:
    case TYPE_CHAR: LOG(FATAL) << "Not supported for assignment: " << type; break;
    default: builder->CreateStore(src, dst); break;
  }
}

llvm::Function* LlvmCodeGen::CodegenMinMax(const ColumnType& type, bool min) {
  FnPrototype prototype(this, min ? "Min" : "Max", GetType(type));
  prototype.AddArgument(NamedVariable("v1", GetType(type)));
  prototype.AddArgument(NamedVariable("v2", GetType(type)));
  llvm::IRBuilder<> builder(*context_);
  llvm::Value* params[2];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, params);
  llvm::Value* compare = nullptr;
  switch (type.type) {
    case TYPE_NULL: compare = false_value_; break;
    case TYPE_BOOLEAN:
      builder.CreateRet(min ? builder.CreateAnd(params[0], params[1])
                            : builder.CreateOr(params[0], params[1]));
      break;
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
      compare = min ? builder.CreateICmpSLT(params[0], params[1])
                    : builder.CreateICmpSGT(params[0], params[1]);
      break;
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
      compare = min ? builder.CreateFCmpULT(params[0], params[1])
                    : builder.CreateFCmpUGT(params[0], params[1]);
      break;
    default: LOG(FATAL) << "Type is not implemented for codegen: " << type;
  }
  if (type.type != TYPE_BOOLEAN) {
    llvm::BasicBlock* ret_v1;
    llvm::BasicBlock* ret_v2;
    CreateIfElseBlocks(fn, "ret_v1", "ret_v2", &ret_v1, &ret_v2);
    builder.CreateCondBr(compare, ret_v1, ret_v2);
    builder.SetInsertPoint(ret_v1);
    builder.CreateRet(params[0]);
    builder.SetInsertPoint(ret_v2);
    builder.CreateRet(params[1]);
  }
  return VerifyFunction(fn) ? fn : nullptr;
}

llvm::Value* LlvmCodeGen::CodegenEquals(llvm::IRBuilder<>* builder, llvm::Value* v1,
                                        llvm::Value* v2, const ColumnType& type) {
  switch (type.type) {
    case TYPE_NULL: return false_value_;
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT: return builder->CreateICmpEQ(v1, v2, "tmp_eq");
    case TYPE_FLOAT:
    case TYPE_DOUBLE: return builder->CreateFCmpOEQ(v1, v2, "tmp_eq");
    case TYPE_STRING: {
      llvm::Value* args[] = {v1, v2};
      return builder->CreateCall(GetFunction(IRFunction::STRING_VALUE_EQ), args, "tmp_eq");
    }
    default: LOG(FATAL) << "Type is not implemented for codegen."; return nullptr;
  }
}

llvm::Function* LlvmCodeGen::GetHashFunction(int num_bytes) {
  CHECK_GE(num_bytes, -1);
  if (!CpuInfo::IsSupported(CpuInfo::SSE4_2)) return GetFunction(IRFunction::IR_FNV_HASH);
  if (num_bytes == -1) return GetFunction(IRFunction::IR_CRC_HASH);
  auto it = hash_fns_.find(num_bytes);
  if (it != hash_fns_.end()) return it->second;
  llvm::Function* fn = FinalizeFunction(GenerateCrcHash(num_bytes));
  if (fn != nullptr) hash_fns_[num_bytes] = fn;
  return fn;
}

llvm::Function* LlvmCodeGen::GenerateCrcHash(int num_bytes) {
  llvm::Type* int8 = llvm::Type::getInt8Ty(*context_);
  llvm::Type* int16 = llvm::Type::getInt16Ty(*context_);
  llvm::Type* int32 = llvm::Type::getInt32Ty(*context_);
  llvm::Type* int64 = llvm::Type::getInt64Ty(*context_);
  FnPrototype prototype(this, "CrcHash" + std::to_string(num_bytes), int32);
  prototype.AddArgument(NamedVariable("data", ptr_type_));
  prototype.AddArgument(NamedVariable("len", int32));
  prototype.AddArgument(NamedVariable("seed", int32));
  llvm::IRBuilder<> builder(*context_);
  llvm::Value* args[3];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* data = args[0];
  llvm::Value* result = args[2];
  // Loads of the key's bytes make no assumption about alignment.
  auto load = [&](llvm::Type* type, int offset) -> llvm::Value* {
    llvm::Value* ptr = builder.CreateConstInBoundsGEP1_32(int8, data, offset);
    ptr = builder.CreateBitCast(ptr, llvm::PointerType::get(type, 0));
    return builder.CreateAlignedLoad(type, ptr, llvm::Align(1));
  };
  auto crc = [&](llvm::Intrinsic::ID id, llvm::Value* acc, llvm::Value* word) {
    llvm::Value* crc_args[] = {acc, word};
    return builder.CreateCall(intrinsics_[id], crc_args, "crc");
  };
  int offset = 0;
  int remaining = num_bytes;
  if (remaining >= 8) {
    llvm::Value* result64 = builder.CreateZExt(result, int64);
    for (; remaining >= 8; remaining -= 8, offset += 8) {
      result64 = crc(llvm::Intrinsic::x86_sse42_crc32_64_64, result64, load(int64, offset));
    }
    result = builder.CreateTrunc(result64, int32);
  }
  if (remaining >= 4) {
    result = crc(llvm::Intrinsic::x86_sse42_crc32_32_32, result, load(int32, offset));
    remaining -= 4;
    offset += 4;
  }
  if (remaining >= 2) {
    result = crc(llvm::Intrinsic::x86_sse42_crc32_32_16, result, load(int16, offset));
    remaining -= 2;
    offset += 2;
  }
  if (remaining >= 1) {
    result = crc(llvm::Intrinsic::x86_sse42_crc32_32_8, result, load(int8, offset));
  }
  llvm::Value* shift = llvm::ConstantInt::get(int32, 16);
  result = builder.CreateOr(builder.CreateShl(result, shift), builder.CreateLShr(result, shift),
                            "rotated");
  builder.CreateRet(result);
  return fn;
}

void LlvmCodeGen::CodegenDebugTrace(llvm::IRBuilder<>* builder, const char* str) {
  LOG(ERROR) << "Remove IR codegen debug traces before checking in.";
  if (debug_trace_fn_ == nullptr) {
    llvm::FunctionType* type = llvm::FunctionType::get(void_type_, {ptr_type_}, false);
    debug_trace_fn_ = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage,
                                             "DebugTrace", module_);
    CHECK(debug_trace_fn_->getName() == "DebugTrace");
    execution_engine_->addGlobalMapping(debug_trace_fn_, reinterpret_cast<void*>(&DebugTrace));
  }
  trace_strings_.push_back(str);
  llvm::Value* text = CastPtrToLlvmPtr(ptr_type_, trace_strings_.back().c_str());
  builder->CreateCall(debug_trace_fn_, {text});
}

// Verification, optimisation and compilation -------------------------------------

bool LlvmCodeGen::VerifyFunction(llvm::Function* function) {
  if (is_corrupt_) return false;
  for (llvm::BasicBlock& block : *function) {
    if (block.empty() || !block.back().isTerminator()) {
      LOG(ERROR) << "Basic block must end with terminator: \n" << Print(&block);
      is_corrupt_ = true;
      break;
    }
  }
  // True when the function is broken; the findings go to standard error.
  if (!is_corrupt_) is_corrupt_ = llvm::verifyFunction(*function, &llvm::errs());
  if (is_corrupt_) {
    LOG(ERROR) << "Function corrupt: " << function->getName().str();
    function->print(llvm::errs());
    return false;
  }
  return true;
}

llvm::Function* LlvmCodeGen::FinalizeFunction(llvm::Function* function) {
  if (!VerifyFunction(function)) {
    generated_functions_.erase(
        std::remove(generated_functions_.begin(), generated_functions_.end(), function),
        generated_functions_.end());
    function->eraseFromParent();
    return nullptr;
  }
  if (FLAGS_dump_ir) function->print(llvm::errs());
  return function;
}

llvm::Function* LlvmCodeGen::OptimizeFunctionWithExprs(llvm::Function* function) {
  SubExprElimination(this).Run(function);
  return FinalizeFunction(function);
}

void LlvmCodeGen::AddFunctionToJit(llvm::Function* function, void** fn_ptr) {
  // A builder queues only what FinalizeFunction accepted.
  CHECK(function != nullptr && fn_ptr != nullptr);
  jit_queue_.emplace_back(function, fn_ptr);
}

void LlvmCodeGen::WriteModuleIR(const std::string& file) {
  std::error_code error;
  llvm::raw_fd_ostream out(file, error);
  if (error) {
    LOG(ERROR) << "Could not save IR to: " << file;
    return;
  }
  module_->print(out, nullptr);
}

Status LlvmCodeGen::FinalizeModule() {
  CHECK(!is_compiled_) << "FinalizeModule called twice";
  is_compiled_ = true;
  Status status = CompileModule();
  if (!status.ok()) compile_error_ = status.GetErrorMsg();
  return status;
}

Status LlvmCodeGen::CompileModule() {
  if (!FLAGS_unopt_module.empty()) WriteModuleIR(FLAGS_unopt_module);
  if (is_corrupt_) return Status("Module is corrupt.");
  ScopedTimer<MonotonicStopWatch> total_timer(profile_.total_time_counter());
  ScopedTimer<MonotonicStopWatch> compile_timer(compile_timer_);
  MaterializeReferenced();
  if (is_corrupt_) return Status("Module is corrupt.");
  if (optimizations_enabled_) RETURN_IF_ERROR(OptimizeModule());
  // Compile everything queued, make it executable, and only then hand out
  // addresses: before finalizeObject() the code is neither relocated nor
  // executable, and an external that does not resolve shows up only there.
  std::vector<void*> addresses;
  for (const auto& entry : jit_queue_) {
    addresses.push_back(execution_engine_->getPointerToFunction(entry.first));
  }
  RETURN_IF_ERROR(FinalizeEngine());
  for (size_t i = 0; i < jit_queue_.size(); ++i) {
    if (addresses[i] == nullptr) return Status("Could not compile " + jit_queue_[i].first->getName().str());
  }
  {
    MutexLock l(&jitted_functions_lock_);
    for (size_t i = 0; i < jit_queue_.size(); ++i) jitted_functions_[jit_queue_[i].first] = true;
  }
  for (size_t i = 0; i < jit_queue_.size(); ++i) *jit_queue_[i].second = addresses[i];
  if (!FLAGS_opt_module.empty()) WriteModuleIR(FLAGS_opt_module);
  return Status::OK;
}

Status LlvmCodeGen::FinalizeEngine() {
  execution_engine_->finalizeObject();
  if (execution_engine_->hasError()) {
    std::string error = execution_engine_->getErrorMessage();
    execution_engine_->clearErrorMessage();
    // The engine's code stays unrelocated; nothing of it may run.
    engine_failed_ = true;
    return Status("Could not compile the generated code: " + error);
  }
  return engine_failed_ ? Status("Could not compile the generated code") : Status::OK;
}

void* LlvmCodeGen::JitFunction(llvm::Function* function, int* scratch_size) {
  if (is_corrupt_ || engine_failed_) return nullptr;
  if (scratch_size == nullptr) {
    DCHECK_EQ(scratch_buffer_offset_, 0);
  } else {
    *scratch_size = scratch_buffer_offset_;
  }
  void* address = execution_engine_->getPointerToFunction(function);
  if (address == nullptr || !FinalizeEngine().ok()) return nullptr;
  MutexLock l(&jitted_functions_lock_);
  jitted_functions_[function] = true;
  return address;
}

Status LlvmCodeGen::OptimizeModule() {
  CHECK(!module_->getDataLayoutStr().empty());
  // What the passes and the machine-code generator make of the module
  // depends only on the module and the queued functions (LLVM's passes are
  // deterministic, and the key holds the target and the levels), so a module
  // compiled before needs neither the passes below nor the machine-code
  // generator; its key describes what the queued functions reach, which is
  // all that internalisation and dead-code elimination leave. A dump of the
  // optimised IR must see the passes run.
  // The bound follows the flag: 0 drops what is kept.
  ProcessCodeCache()->SetCapacity(std::max<int64_t>(0, FLAGS_codegen_cache_bytes));
  const bool use_cache = FLAGS_codegen_cache_bytes > 0 && FLAGS_opt_module.empty();
  bool keyed = false;
  if (use_cache && LookUpCompiledCode("built", &keyed)) return Status::OK;

  llvm::TargetMachine* target = execution_engine_->getTargetMachine();
  llvm::PassManagerBuilder pass_builder;
  pass_builder.OptLevel = 2;
  pass_builder.SizeLevel = 0;
  pass_builder.Inliner = llvm::createFunctionInliningPass();
  target->adjustPassManager(pass_builder);

  std::set<std::string> exported;
  for (const auto& entry : jit_queue_) exported.insert(entry.first->getName().str());

  // Every pass manager gets the target's analysis: without it the inliner
  // sees no target features and refuses every function compiled with a
  // feature attribute (the SSE4.2 ones).
  llvm::legacy::PassManager internalize;
  internalize.add(llvm::createTargetTransformInfoWrapperPass(target->getTargetIRAnalysis()));
  internalize.add(llvm::createInternalizePass([&exported](const llvm::GlobalValue& gv) {
    return exported.count(gv.getName().str()) != 0;
  }));
  internalize.add(llvm::createGlobalDCEPass());
  internalize.run(*module_);

  llvm::legacy::FunctionPassManager function_passes(module_);
  function_passes.add(llvm::createTargetTransformInfoWrapperPass(target->getTargetIRAnalysis()));
  pass_builder.populateFunctionPassManager(function_passes);
  function_passes.doInitialization();
  for (llvm::Function& fn : *module_) {
    if (!fn.isDeclaration()) function_passes.run(fn);
  }
  function_passes.doFinalization();

  llvm::legacy::PassManager module_passes;
  module_passes.add(llvm::createTargetTransformInfoWrapperPass(target->getTargetIRAnalysis()));
  pass_builder.populateModulePassManager(module_passes);
  module_passes.run(*module_);
  // An address the passes removed (a context argument that the inlined
  // update never reads) no longer keeps the module out of the cache.
  if (use_cache && !keyed) LookUpCompiledCode("optimised", &keyed);
  return Status::OK;
}

bool LlvmCodeGen::LookUpCompiledCode(const char* stage, bool* keyed) {
  *keyed = false;
  std::vector<const llvm::Function*> exported;
  for (const auto& entry : jit_queue_) exported.push_back(entry.first);
  std::string key = Host().key + ";jit " + std::to_string(engine_jit_level_) + ";" + stage + "\n";
  if (!AppendModuleKey(*module_, exported, &key)) {
    VLOG(2) << "Compiled code " << stage << ": holds process addresses, not kept";
    return false;
  }
  std::shared_ptr<const std::string> object = ProcessCodeCache()->Lookup(key);
  VLOG(2) << "Compiled code " << stage << ": " << (object != nullptr ? "found" : "not found")
          << " (key " << key.size() << " bytes)";
  if (object != nullptr) {
    object_cache_->Use(module_, std::move(object));
    compiled_from_cache_ = true;
    return true;
  }
  object_cache_->Expect(module_, std::move(key));
  *keyed = true;
  return false;
}

std::string LlvmCodeGen::GetIR(bool full_module) const {
  std::string text;
  llvm::raw_string_ostream out(text);
  if (full_module) {
    module_->print(out, nullptr);
  } else {
    // Optimisation may have deleted some: only those still in the module.
    std::set<const llvm::Function*> present;
    for (const llvm::Function& fn : *module_) present.insert(&fn);
    for (const llvm::Function* fn : generated_functions_) {
      if (present.count(fn) != 0) fn->print(out);
    }
  }
  return out.str();
}

void LlvmCodeGen::GetFunctions(std::vector<llvm::Function*>* functions) {
  // Callers look into the bodies.
  MaterializeAll();
  for (llvm::Function& fn : *module_) {
    if (!fn.isDeclaration()) functions->push_back(&fn);
  }
}

void LlvmCodeGen::GetSymbols(std::set<std::string>* symbols) {
  for (llvm::Function& fn : *module_) {
    if (!fn.isDeclaration()) symbols->insert(fn.getName().str());
  }
}

// The failure path of the IR module's checks (codegen/ir-checks.h, which
// must not be included here: it replaces glog's CHECK macros).
struct IrCheckSink;
[[noreturn]] IrCheckSink& IrCheckFailed(const char* file, int line, const char* condition) {
  google::LogMessageFatal(file, line).stream() << "Check failed: " << condition << " ";
  abort();
}

}  // namespace orvex

extern "C" void DebugTrace(const char* str) { printf("LLVM Trace: %s\n", str); }
