// Copyright (c) the Orvex developers.
//
// Writes the small modules the code generator's tests load, at build time:
// each breaks one rule of the IR module contract.
//
//   ir-fixture-writer <output directory>

#include <cstdio>
#include <string>
#include <vector>

#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/raw_ostream.h>

#include "codegen/ir-functions.h"

namespace {

using orvex::IRFunction;

// Builds small modules in memory and writes them as bitcode into the directory given on the
// command line. A fixture row says which form the string struct takes, which table names are left
// out and which functions are added; the writer turns the row into a module of functions that just
// return. One further module holds a function that computes something, for linking, and a plain
// text file serves as input that is not bitcode. The first failure ends the run with exit code 1,
// a wrong argument count with 2.
const char* kDataLayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";

// kSixteenBytes gets its size from tail padding: an 8-byte pointer and a 4-byte integer take 12
// bytes, rounded up to 16 by the pointer's alignment. kTwelveBytes packs the same two fields, so
// no padding follows.
enum class StringValueForm { kNone, kSixteenBytes, kTwelveBytes };

struct Fixture {
  const char* file;
  StringValueForm string_value;
  // Table entries left out.
  std::vector<IRFunction::Type> missing;
  // Functions added after the table's.
  std::vector<std::string> extra;
  // The default lets the other rows stop after 'extra'.
  bool opaque_pointers = false;
};

// The lone return gives the function a body, so the module holds a definition and not a mere
// declaration.
void AddFunction(llvm::Module* module, const std::string& name) {
  llvm::LLVMContext& context = module->getContext();
  llvm::Function* fn = llvm::Function::Create(
      llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
      llvm::GlobalValue::ExternalLinkage, name, module);
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", fn));
  builder.CreateRetVoid();
}

bool Write(const std::string& dir, const Fixture& fixture) {
  llvm::LLVMContext context;
  // Set before the context makes its first pointer type, because LLVM settles a context's pointer
  // mode on first use.
  if (fixture.opaque_pointers) context.enableOpaquePointers();
  llvm::Module module(fixture.file, context);
  module.setDataLayout(kDataLayout);
  module.setTargetTriple("x86_64-pc-linux-gnu");
  llvm::Type* ptr = fixture.opaque_pointers
                        ? static_cast<llvm::Type*>(llvm::PointerType::get(context, 0))
                        : llvm::Type::getInt8PtrTy(context);
  llvm::Type* i32 = llvm::Type::getInt32Ty(context);
  llvm::StructType* string_value = nullptr;
  switch (fixture.string_value) {
    case StringValueForm::kNone: break;
    case StringValueForm::kSixteenBytes:
      string_value = llvm::StructType::create(context, {ptr, i32}, "struct.orvex::StringValue");
      break;
    case StringValueForm::kTwelveBytes:
      string_value = llvm::StructType::create(context, {ptr, i32}, "struct.orvex::StringValue",
                                              /*isPacked=*/true);
      break;
  }
  if (string_value != nullptr) {
    // A use, so the type is written out.
    llvm::Function* fn = llvm::Function::Create(
        llvm::FunctionType::get(llvm::Type::getVoidTy(context),
                                {llvm::PointerType::get(string_value, 0)}, false),
        llvm::GlobalValue::ExternalLinkage, "UsesStringValue", &module);
    llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", fn));
    builder.CreateRetVoid();
  }
  for (int i = 0; i < IRFunction::kNumFunctions; ++i) {
    IRFunction::Type type = static_cast<IRFunction::Type>(i);
    bool skip = false;
    for (IRFunction::Type m : fixture.missing) skip |= m == type;
    if (!skip) AddFunction(&module, IRFunction::NameFragment(type));
  }
  // The name in the duplicate row carries a table fragment inside it, so two definitions then
  // match one table entry.
  for (const std::string& name : fixture.extra) AddFunction(&module, name);
  std::error_code error;
  llvm::raw_fd_ostream out(dir + "/" + fixture.file, error, llvm::sys::fs::OF_None);
  if (error) {
    fprintf(stderr, "%s/%s: %s\n", dir.c_str(), fixture.file, error.message().c_str());
    return false;
  }
  llvm::WriteBitcodeToFile(module, out);
  return true;
}

// A module to link into another: one function, "LinkedAddOne".
bool WriteLinkable(const std::string& dir) {
  llvm::LLVMContext context;
  llvm::Module module("linkable", context);
  module.setDataLayout(kDataLayout);
  module.setTargetTriple("x86_64-pc-linux-gnu");
  llvm::Type* i32 = llvm::Type::getInt32Ty(context);
  llvm::Function* fn = llvm::Function::Create(llvm::FunctionType::get(i32, {i32}, false),
                                              llvm::GlobalValue::ExternalLinkage,
                                              "LinkedAddOne", &module);
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", fn));
  // The body computes something, so a caller can tell that linked code really ran: 41 gives 42.
  builder.CreateRet(builder.CreateAdd(fn->getArg(0), builder.getInt32(1)));
  std::error_code error;
  llvm::raw_fd_ostream out(dir + "/linkable.bc", error, llvm::sys::fs::OF_None);
  if (error) return false;
  llvm::WriteBitcodeToFile(module, out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ir-fixture-writer <output directory>\n");
    return 2;
  }
  std::string dir = argv[1];
  const Fixture fixtures[] = {
      {"complete.bc", StringValueForm::kSixteenBytes, {}, {}},
      {"no-string-value.bc", StringValueForm::kNone, {}, {}},
      {"string-value-12-bytes.bc", StringValueForm::kTwelveBytes, {}, {}},
      {"duplicate.bc", StringValueForm::kSixteenBytes, {}, {"AnotherIrCrcHash"}},
      {"missing-three.bc",
       StringValueForm::kSixteenBytes,
       {IRFunction::IR_IS_NULL_STRING, IRFunction::IR_FNV_HASH, IRFunction::DECODE_AVRO_DATA},
       {}},
      {"opaque-pointers.bc", StringValueForm::kSixteenBytes, {}, {}, true},
  };
  for (const Fixture& fixture : fixtures) {
    if (!Write(dir, fixture)) return 1;
  }
  if (!WriteLinkable(dir)) return 1;
  FILE* text = fopen((dir + "/not-bitcode.ll").c_str(), "w");
  if (text == nullptr) return 1;
  fputs("define i32 @f() {\n  ret i32 0\n}\n", text);
  // A failed close gives exit code 1 as well, since buffered text may reach the file as late as
  // here.
  return fclose(text) == 0 ? 0 : 1;
}
