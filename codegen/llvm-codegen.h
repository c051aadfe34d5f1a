// Copyright (c) the Orvex developers.
//
// The code generator of one fragment instance: one LLVM context, one main
// module and one JIT. The main module starts as a copy of the IR module
// compiled from our own sources (installed under $ORVEX_HOME/llvm-ir/);
// builders add functions to it, often by cloning a precompiled function and
// replacing calls inside it, and queue the ones they want as machine code.
// FinalizeModule optimises what the queued functions reach, compiles it and
// only then writes the queued function-pointer slots. A failure to compile
// never fails a query: the slots keep their values and the interpreted paths
// run.
//
// One thread builds, finalises and compiles; code generators of different
// fragment instances run in parallel, each in its own context.

#ifndef ORVEX_CODEGEN_LLVM_CODEGEN_H
#define ORVEX_CODEGEN_LLVM_CODEGEN_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>

#include "codegen/ir-functions.h"
#include "common/mutex.h"
#include "common/status.h"
#include "runtime/types.h"
#include "util/runtime-profile.h"

namespace llvm {
class ExecutionEngine;
class MemoryBuffer;
class TargetMachine;
}  // namespace llvm

namespace orvex {

class CompiledCodeCache;
class ObjectPool;

class LlvmCodeGen {
 public:
  // Process-wide set-up; runs before the first code generator is made (a
  // broken invariant otherwise) and may be called again from any thread.
  // With 'load_backend' the frontend-support library is loaded into the
  // JIT's symbol space; a failure to load it ends the process, as any
  // start-up failure does.
  static void InitializeLlvm(bool load_backend = false);

  // The JIT's machine-code level for code generators created from now on:
  // 0 the fast instruction selector and register allocator (every value
  // kept in a stack slot), 1 to 3 LLVM's optimising back end (2, the
  // default, is what the daemon uses). Benchmarks set it to measure both;
  // nothing else should.
  static void SetJitOptLevelForTesting(int level);
  static int jit_opt_level();

  // An empty code generator: no module, no engine. Its profile "CodeGen" is
  // built on 'pool'.
  LlvmCodeGen(ObjectPool* pool, const std::string& name);
  ~LlvmCodeGen();

  LlvmCodeGen(const LlvmCodeGen&) = delete;
  LlvmCodeGen& operator=(const LlvmCodeGen&) = delete;

  // A code generator over the IR module that fits this processor
  // ($ORVEX_HOME/llvm-ir/orvex-sse.ll with SSE4.2, orvex-no-sse.ll without),
  // with every precompiled function bound. On error '*codegen' is empty.
  static Status LoadOrvexIR(ObjectPool* pool, std::unique_ptr<LlvmCodeGen>* codegen);

  // As LoadOrvexIR, from the IR module file 'file'.
  static Status LoadOrvexIRFromFile(ObjectPool* pool, const std::string& file,
                                    std::unique_ptr<LlvmCodeGen>* codegen);

  // A code generator whose main module is read from 'file' (bitcode), with
  // no precompiled functions bound. On error '*codegen' is empty.
  static Status LoadFromFile(ObjectPool* pool, const std::string& file,
                             std::unique_ptr<LlvmCodeGen>* codegen);

  // Links the module in 'file' into the main module, once per file name. A
  // file that cannot be read, parsed or linked leaves the main module as it
  // was and may be tried again.
  Status LinkModule(const std::string& file);

  llvm::LLVMContext& context() { return *context_; }
  llvm::Module* module() { return module_; }
  llvm::ExecutionEngine* execution_engine() { return execution_engine_.get(); }
  RuntimeProfile* runtime_profile() { return &profile_; }
  RuntimeProfile::Counter* codegen_timer() { return codegen_timer_; }

  // Types and constants ----------------------------------------------------

  // NULL and BOOLEAN i1, TINYINT i8, SMALLINT i16, INT i32, BIGINT i64, FLOAT
  // float, DOUBLE double, TIMESTAMP and STRING the module's value structs,
  // DECIMAL an integer of 8 x its byte width bits. Any other type is a
  // broken invariant.
  llvm::Type* GetType(const ColumnType& type);
  // The named struct of the main module; null when it has none.
  llvm::Type* GetType(const std::string& name);
  llvm::PointerType* GetPtrType(const ColumnType& type);
  llvm::PointerType* GetPtrType(llvm::Type* type);
  // The named struct must exist (a broken invariant otherwise).
  llvm::PointerType* GetPtrType(const std::string& name);

  llvm::Type* boolean_type() { return GetType(ColumnType(TYPE_BOOLEAN)); }
  llvm::Type* tinyint_type() { return GetType(ColumnType(TYPE_TINYINT)); }
  llvm::Type* smallint_type() { return GetType(ColumnType(TYPE_SMALLINT)); }
  llvm::Type* int_type() { return GetType(ColumnType(TYPE_INT)); }
  llvm::Type* bigint_type() { return GetType(ColumnType(TYPE_BIGINT)); }
  llvm::Type* float_type() { return GetType(ColumnType(TYPE_FLOAT)); }
  llvm::Type* double_type() { return GetType(ColumnType(TYPE_DOUBLE)); }
  llvm::PointerType* ptr_type() { return ptr_type_; }
  llvm::Type* void_type() { return void_type_; }
  llvm::Value* true_value() { return true_value_; }
  llvm::Value* false_value() { return false_value_; }
  llvm::Value* null_ptr_value() { return llvm::ConstantPointerNull::get(ptr_type_); }

  // An integer constant of the width of 'type' (NULL and TINYINT 8 bits,
  // SMALLINT 16, INT 32, BIGINT 64), 'val' cut to that width.
  llvm::Value* GetIntConstant(const ColumnType& type, int64_t val);
  // A constant of pointer type 'type' holding the host address 'ptr': lets
  // generated code refer to an object of the running process.
  llvm::Value* CastPtrToLlvmPtr(llvm::Type* type, const void* ptr);

  // Functions and blocks ---------------------------------------------------

  struct NamedVariable {
    std::string name;
    llvm::Type* type;
    NamedVariable(const std::string& name = "", llvm::Type* type = nullptr)
      : name(name), type(type) {}
  };

  // The description of a function to add to the main module.
  class FnPrototype {
   public:
    // Not valid once the module is compiled (a broken invariant).
    FnPrototype(LlvmCodeGen* codegen, const std::string& name, llvm::Type* ret_type);
    void AddArgument(const NamedVariable& var) { args_.push_back(var); }
    const std::string& name() const { return name_; }

    // Makes the function in the main module (external linkage; the module
    // makes the name unique). With a builder, starts its "entry" block
    // there; 'params' (when given) receives the argument values.
    llvm::Function* GeneratePrototype(llvm::IRBuilder<>* builder = nullptr,
                                      llvm::Value** params = nullptr);

   private:
    friend class LlvmCodeGen;
    LlvmCodeGen* codegen_;
    std::string name_;
    llvm::Type* ret_type_;
    std::vector<NamedVariable> args_;
  };

  // A stack slot for 'var' at the start of the function's entry block.
  llvm::AllocaInst* CreateEntryBlockAlloca(llvm::Function* f, const NamedVariable& var);
  // Two new empty blocks in 'fn', before 'insert_before' or at the end.
  void CreateIfElseBlocks(llvm::Function* fn, const std::string& if_name,
                          const std::string& else_name, llvm::BasicBlock** if_block,
                          llvm::BasicBlock** else_block,
                          llvm::BasicBlock* insert_before = nullptr);

  // A declaration made from the prototype, once per name.
  llvm::Function* GetLibCFunction(FnPrototype* prototype);
  // The bound precompiled function; an unbound one is a broken invariant.
  llvm::Function* GetFunction(IRFunction::Type function);

  // Makes every call in 'caller' of a named function whose name contains
  // 'replacee_name' call 'new_fn' instead; '*replaced' is the count. In place
  // edits 'caller' (forgetting any machine code it had); otherwise a clone
  // is edited and 'caller' is left as it was. Returns the edited function.
  llvm::Function* ReplaceCallSites(llvm::Function* caller, bool update_in_place,
                                   llvm::Function* new_fn, const std::string& replacee_name,
                                   int* replaced);
  // A copy of 'fn' in the main module under a name the module makes unique.
  llvm::Function* CloneFunction(llvm::Function* fn);
  // Inlines the calls present in 'fn' (not those inlining brings in),
  // leaving out registered expression functions when 'skip_registered_fns'.
  // Returns the number inlined.
  int InlineAllCallSites(llvm::Function* fn, bool skip_registered_fns);
  // Every use of 'from' becomes 'to'; 'from' leaves its block.
  void ReplaceInstWithValue(llvm::Instruction* from, llvm::Value* to);
  llvm::Argument* GetArgument(llvm::Function* fn, int i);

  static std::string Print(const llvm::Value* value);
  static std::string Print(const llvm::Type* type);
  static std::string Print(const llvm::BasicBlock* block);

  // The generated function of an expression result, one per id.
  void RegisterExprFn(int64_t id, llvm::Function* function);
  llvm::Function* GetRegisteredExprFn(int64_t id);
  bool IsRegisteredExprFn(llvm::Function* function) const {
    return registered_exprs_.count(function) != 0;
  }

  // Ready-made code ----------------------------------------------------------

  // A call of llvm.memcpy copying 'size' bytes.
  llvm::Value* CodegenMemcpy(llvm::IRBuilder<>* builder, llvm::Value* dst, llvm::Value* src,
                             int size);
  // Stores 'src' into 'dst' (STRING copies the 16-byte value 'src' points
  // to). TIMESTAMP, DECIMAL and CHAR are not supported.
  void CodegenAssign(llvm::IRBuilder<>* builder, llvm::Value* dst, llvm::Value* src,
                     const ColumnType& type);
  // A new function "Min" or "Max" (v1, v2) of the type; null when it fails
  // verification.
  llvm::Function* CodegenMinMax(const ColumnType& type, bool min);
  // i1 equality of two values of the type (STRING: pointers to the values).
  // FLOAT and DOUBLE compare ordered, as the interpreted comparison does:
  // NaN equals nothing and -0 equals +0.
  llvm::Value* CodegenEquals(llvm::IRBuilder<>* builder, llvm::Value* v1, llvm::Value* v2,
                             const ColumnType& type);
  // i32 (i8* data, i32 len, i32 seed): the hash of 'num_bytes' bytes (-1:
  // any length, the length then read from "len"), equal to HashUtil::Hash.
  // Fixed lengths get an unrolled CRC hash, cached per length. Null when the
  // generated function fails verification.
  llvm::Function* GetHashFunction(int num_bytes = -1);
  void ClearHashFns() { hash_fns_.clear(); }
  // A development aid: a call printing 'str' when the generated code runs.
  void CodegenDebugTrace(llvm::IRBuilder<>* builder, const char* str);

  // Verification, optimisation and compilation -------------------------------

  // Whether 'function' is well formed; a failure marks the module corrupt,
  // for good.
  bool VerifyFunction(llvm::Function* function);
  // 'function' when it verifies; otherwise it is erased and null returned.
  llvm::Function* FinalizeFunction(llvm::Function* function);
  // Removes repeated calls of registered expression functions on the same
  // row from 'function' (SubExprElimination), then FinalizeFunction.
  llvm::Function* OptimizeFunctionWithExprs(llvm::Function* function);
  void EnableOptimizations(bool enable) { optimizations_enabled_ = enable; }
  // Queues 'function' for machine code; FinalizeModule writes its address
  // into '*fn_ptr' and, until then, leaves the slot as it is.
  void AddFunctionToJit(llvm::Function* function, void** fn_ptr);
  // Optimises what the queued functions reach, compiles them and writes
  // every queued slot. Once per code generator. On error no slot is written.
  Status FinalizeModule();
  // The error FinalizeModule returned; empty before it ran and after it
  // succeeded.
  const std::string& compile_error() const { return compile_error_; }
  // Compiles 'function' now; null when the module is corrupt or the code
  // cannot be made executable. 'scratch_size' receives the scratch-buffer
  // size the code needs (always 0); without it that size must be 0.
  void* JitFunction(llvm::Function* function, int* scratch_size = nullptr);
  // The printed IR of the whole module, or of the functions made from
  // prototypes that are still in it.
  std::string GetIR(bool full_module) const;
  // Every function of the main module with a body, in module order.
  void GetFunctions(std::vector<llvm::Function*>* functions);
  void GetSymbols(std::set<std::string>* symbols);

  bool is_corrupt() const { return is_corrupt_; }
  bool is_compiled() const { return is_compiled_; }

  // Whether FinalizeModule took its machine code from the process's cache
  // of compiled code: an earlier code generator compiled this very module
  // (checked whole, before or after the optimisation passes). With a hit
  // before the passes the module keeps its unoptimised IR; the machine code
  // is what the passes and the generator made of the same IR before.
  bool compiled_from_cache() const { return compiled_from_cache_; }

  // The process's cache of compiled code, bounded by
  // --codegen_cache_bytes (read at every compile).
  static CompiledCodeCache* compiled_code_cache();

  // Whether this code generator's IR module was parsed ahead, by the
  // process's preloading thread (--codegen_preloaded_modules), rather than
  // by its own load.
  bool from_preloaded_module() const { return from_preloaded_module_; }
  // Modules parsed ahead and not yet taken, and those taken so far, in the
  // process.
  static int preloaded_modules_ready();
  static int64_t preloaded_modules_taken();

  // A module loaded lazily into a context of its own, with its engine.
  struct LoadedModule;

 private:
  friend class LlvmCodeGenTest;

  // Reads and parses one bitcode file into a new module of this context.
  // 'lazy': only the module's globals and declarations are read; each
  // function body is read when first needed (MaterializeFunction), which
  // spares every fragment the parse of the many bodies it never uses.
  // A lazy load may instead take a module parsed ahead from the same bytes,
  // with its context and engine ('*module' then empty).
  Status LoadModule(const std::string& file, std::unique_ptr<llvm::Module>* module,
                    bool lazy = false);
  // The rest of LoadModule once 'parsed' is the reader's outcome.
  Status TakeParsedModule(const std::string& file,
                          llvm::Expected<std::unique_ptr<llvm::Module>> parsed,
                          std::unique_ptr<llvm::Module>* module);
  // Reads the body of 'fn' if it is still in the file; a failure marks the
  // module corrupt.
  void MaterializeFunction(llvm::Function* fn);
  // Reads every body still in the file.
  void MaterializeAll();
  // Before compiling: reads the bodies of every function the module's code
  // and globals refer to, directly or through one another, and drops the
  // bodies never referred to (still unread), so the engine reads no more.
  void MaterializeReferenced();
  // Creates the engine (taking the module) and the basic types.
  Status Init(std::unique_ptr<llvm::Module> module);
  // Declares memcpy and the SSE4.2 CRC intrinsics.
  Status LoadIntrinsics();
  // Binds the precompiled functions by their name fragments.
  Status BindPrecompiledFunctions();
  // BindPrecompiledFunctions from the names an earlier load of the same
  // module file bound: false (nothing bound) when there are none or they do
  // not fit this module.
  bool BindCachedNames();
  // Keeps the names just bound for later loads of the same file.
  void CacheBoundNames();
  // The key of a module file's bytes.
  static std::string ModuleFileKey(const char* data, int64_t len);
  Status OptimizeModule();
  // With the cache on: the module as it stands (at 'stage' of the
  // optimisation) is looked up in the process's cache; true when its code
  // was found, which the engine then loads instead of compiling. Otherwise
  // the code compiled next is kept under the module's key ('*keyed' set). A
  // module that refers to addresses of this process (objects of this
  // fragment) is neither looked up nor kept: another fragment's module would
  // never equal it.
  bool LookUpCompiledCode(const char* stage, bool* keyed);
  // The work of FinalizeModule.
  Status CompileModule();
  // Relocates what the engine compiled and makes it executable; an error
  // (an external that does not resolve) is sticky.
  Status FinalizeEngine();
  void WriteModuleIR(const std::string& file);
  llvm::Function* GenerateCrcHash(int num_bytes);

  const std::string name_;
  RuntimeProfile profile_;
  RuntimeProfile::Counter* load_timer_;
  RuntimeProfile::Counter* module_file_size_;
  RuntimeProfile::Counter* compile_timer_;
  RuntimeProfile::Counter* codegen_timer_;

  bool optimizations_enabled_ = false;
  bool is_corrupt_ = false;
  // The precompiled module file's identity (its size and two hashes of its
  // bytes), set when it is loaded: the functions that fill the precompiled
  // table depend only on it. Empty for other modules.
  std::string module_file_key_;
  bool is_compiled_ = false;
  std::string engine_error_;
  std::string compile_error_;
  // Set when the engine could not make its code executable.
  bool engine_failed_ = false;
  // Errors LLVM reports through the context while parsing or linking.
  std::string diagnostics_;

  // The engine's object cache: hands the engine a cached object, or keeps
  // what the engine compiles. Declared before the engine, which uses it
  // until it goes.
  class EngineObjectCache;
  std::unique_ptr<EngineObjectCache> object_cache_;
  bool compiled_from_cache_ = false;
  // The machine-code level the engine was made with.
  int engine_jit_level_ = 2;

  bool from_preloaded_module_ = false;
  // The bytes a lazy module reads its bodies from; it goes after the module.
  std::shared_ptr<const llvm::MemoryBuffer> module_bytes_;
  // Declared before the engine: the engine (with the module) goes first.
  std::unique_ptr<llvm::LLVMContext> context_;
  llvm::Module* module_ = nullptr;
  std::unique_ptr<llvm::ExecutionEngine> execution_engine_;
  int scratch_buffer_offset_ = 0;

  Mutex jitted_functions_lock_;
  std::map<llvm::Function*, bool> jitted_functions_ GUARDED_BY(jitted_functions_lock_);

  std::map<std::string, llvm::Function*> libc_functions_;
  std::vector<llvm::Function*> loaded_functions_;
  std::vector<llvm::Function*> generated_functions_;
  std::map<int64_t, llvm::Function*> registered_exprs_map_;
  std::set<llvm::Function*> registered_exprs_;
  std::map<llvm::Intrinsic::ID, llvm::Function*> intrinsics_;
  std::map<int, llvm::Function*> hash_fns_;
  std::set<std::string> linked_modules_;
  std::vector<std::pair<llvm::Function*, void**>> jit_queue_;
  llvm::Function* debug_trace_fn_ = nullptr;
  std::list<std::string> trace_strings_;

  llvm::PointerType* ptr_type_ = nullptr;
  llvm::Type* void_type_ = nullptr;
  llvm::StructType* string_val_type_ = nullptr;
  llvm::StructType* timestamp_val_type_ = nullptr;
  llvm::Value* true_value_ = nullptr;
  llvm::Value* false_value_ = nullptr;
};

}  // namespace orvex

// Prints "LLVM Trace: <str>" to standard output; generated trace calls land
// here.
extern "C" void DebugTrace(const char* str);

#endif
