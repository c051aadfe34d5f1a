// Copyright (c) the Orvex developers.

#include "codegen/module-key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

namespace orvex {
namespace {

// A module whose exported function "f" reaches a helper, a global and its
// initialiser; '@EDIT@' in the text is where each case puts its change.
const char* kBase = R"(
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

%pair = type { i32, i64 }

@table = internal constant [3 x i32] [i32 1, i32 2, i32 3], align 4
@unused_global = global i32 7

declare i32 @external(i32)

define internal i32 @helper(i32 %x) #0 {
entry:
  %gep = getelementptr inbounds [3 x i32], [3 x i32]* @table, i64 0, i64 1
  %v = load i32, i32* %gep, align 4
  %s = add nsw i32 %x, %v
  ret i32 %s
}

define i32 @unreached(i32 %x) {
entry:
  ret i32 %x
}

define i64 @f(i32 %a, i64 %b, %pair* %p) {
entry:
  %c = icmp slt i32 %a, 10
  br i1 %c, label %small, label %large
small:
  %h = call i32 @helper(i32 %a)
  br label %join
large:
  %e = call i32 @external(i32 %a)
  br label %join
join:
  %m = phi i32 [ %h, %small ], [ %e, %large ]
  %w = sext i32 %m to i64
  %q = getelementptr inbounds %pair, %pair* %p, i32 0, i32 1
  store i64 %w, i64* %q, align 8
  %r = mul i64 %w, %b
  ret i64 %r
}

attributes #0 = { alwaysinline }
)";

class ModuleKeyTest : public testing::Test {
 protected:
  // The key of the module 'text' exported as "f", or "" when it does not
  // parse (a failed case shows the parser's message).
  std::string KeyOf(const std::string& text, bool* no_address = nullptr) {
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context_);
    EXPECT_TRUE(module != nullptr) << error.getMessage().str() << "\n" << text;
    if (module == nullptr) return "";
    std::vector<const llvm::Function*> exported = {module->getFunction("f")};
    std::string key;
    const bool ok = AppendModuleKey(*module, exported, &key);
    if (no_address != nullptr) *no_address = ok;
    // The key is built from the module alone: writing it twice gives the
    // same bytes.
    std::string again;
    AppendModuleKey(*module, exported, &again);
    EXPECT_EQ(key, again);
    modules_.push_back(std::move(module));
    return key;
  }

  // 'text' with every 'from' replaced by 'to' (there must be one).
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    EXPECT_NE(std::string::npos, text.find(from)) << from;
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
    return text;
  }

  llvm::LLVMContext context_;
  std::vector<std::unique_ptr<llvm::Module>> modules_;
};

struct Edit {
  const char* what;
  const char* from;
  const char* to;
  // Appended to the module's text (metadata nodes).
  const char* append = "";
};

// Each edit changes what the exported function computes or how it is
// compiled: the key must differ from the base module's.
TEST_F(ModuleKeyTest, EveryChangeOfWhatIsReachedChangesTheKey) {
  const Edit kEdits[] = {
      {"constant in an instruction", "icmp slt i32 %a, 10", "icmp slt i32 %a, 11"},
      {"constant in a reached initialiser", "i32 2, i32 3]", "i32 2, i32 4]"},
      {"predicate", "icmp slt i32 %a, 10", "icmp sle i32 %a, 10"},
      {"opcode", "%r = mul i64 %w, %b", "%r = add i64 %w, %b"},
      {"flag", "add nsw i32 %x, %v", "add nuw i32 %x, %v"},
      {"inbounds", "getelementptr inbounds %pair", "getelementptr %pair"},
      {"alignment", "store i64 %w, i64* %q, align 8", "store i64 %w, i64* %q, align 4"},
      {"volatile", "store i64 %w", "store volatile i64 %w"},
      {"cast", "sext i32 %m to i64", "zext i32 %m to i64"},
      {"operand order", "mul i64 %w, %b", "mul i64 %b, %w"},
      {"phi's values", "[ %h, %small ], [ %e, %large ]", "[ %e, %small ], [ %h, %large ]"},
      // Not valid code (the verifier would refuse it), but a different module.
      {"phi's blocks", "[ %h, %small ], [ %e, %large ]", "[ %h, %large ], [ %e, %small ]"},
      {"branch targets", "label %small, label %large", "label %large, label %small"},
      {"struct type", "%pair = type { i32, i64 }", "%pair = type { i64, i64 }"},
      {"packed struct", "%pair = type { i32, i64 }", "%pair = type <{ i32, i64 }>"},
      {"argument type", "define i64 @f(i32 %a, i64 %b", "define i64 @f(i32 %a, i64 signext %b"},
      {"called function's name", "@external", "@other"},
      {"reached function's attributes", "attributes #0 = { alwaysinline }",
       "attributes #0 = { noinline }"},
      {"reached function's linkage", "define internal i32 @helper", "define i32 @helper"},
      {"reached global's constness", "@table = internal constant", "@table = internal global"},
      {"reached global's alignment", "i32 3], align 4", "i32 3], align 16"},
      {"data layout", "S128\"", "S64\""},
      {"triple", "x86_64-pc-linux-gnu", "x86_64-unknown-linux-gnu"},
      {"attached metadata", "%v = load i32, i32* %gep, align 4",
       "%v = load i32, i32* %gep, align 4, !range !0", "!0 = !{i32 0, i32 9}\n"},
      {"attached metadata's content", "%v = load i32, i32* %gep, align 4",
       "%v = load i32, i32* %gep, align 4, !range !0", "!0 = !{i32 0, i32 8}\n"},
  };
  const std::string base_key = KeyOf(kBase);
  ASSERT_FALSE(base_key.empty());
  std::vector<std::string> keys;
  for (const Edit& edit : kEdits) {
    const std::string key = KeyOf(Replace(kBase, edit.from, edit.to) + edit.append);
    ASSERT_FALSE(key.empty()) << edit.what;
    EXPECT_NE(base_key, key) << edit.what;
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_NE(keys[i], key) << edit.what << " and " << kEdits[i].what;
    }
    keys.push_back(key);
  }
}

// What the exported function does not reach, and names that code generation
// never reads, leave the key as it is.
TEST_F(ModuleKeyTest, WhatIsNotReachedAndLocalNamesLeaveTheKey) {
  const Edit kEdits[] = {
      {"unreached function's body", "define i32 @unreached(i32 %x) {\nentry:\n  ret i32 %x",
       "define i32 @unreached(i32 %x) {\nentry:\n  %y = add i32 %x, 1\n  ret i32 %y"},
      {"unreached global", "@unused_global = global i32 7", "@unused_global = global i32 8"},
      {"local value names", "%r = mul i64 %w, %b\n  ret i64 %r",
       "%product = mul i64 %w, %b\n  ret i64 %product"},
      {"block names", "large", "big"},
      // A second parse into the same context names the type "pair.N".
      {"type names", "%pair", "%couple"},
  };
  const std::string base_key = KeyOf(kBase);
  ASSERT_FALSE(base_key.empty());
  for (const Edit& edit : kEdits) {
    const std::string key = KeyOf(Replace(kBase, edit.from, edit.to));
    ASSERT_FALSE(key.empty()) << edit.what;
    EXPECT_EQ(base_key, key) << edit.what;
  }
  // The same text in another context gives the same key.
  llvm::LLVMContext other;
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(kBase, error, other);
  ASSERT_TRUE(module != nullptr);
  std::string key;
  ASSERT_TRUE(AppendModuleKey(*module, {module->getFunction("f")}, &key));
  EXPECT_EQ(base_key, key);
}

TEST_F(ModuleKeyTest, ExportedSetAndProcessAddresses) {
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(kBase, error, context_);
  ASSERT_TRUE(module != nullptr);
  const llvm::Function* f = module->getFunction("f");
  const llvm::Function* unreached = module->getFunction("unreached");
  std::string only_f, both, reversed;
  ASSERT_TRUE(AppendModuleKey(*module, {f}, &only_f));
  ASSERT_TRUE(AppendModuleKey(*module, {f, unreached}, &both));
  ASSERT_TRUE(AppendModuleKey(*module, {unreached, f}, &reversed));
  EXPECT_NE(only_f, both);
  EXPECT_NE(both, reversed);

  // An integer turned into a pointer, in an instruction or in a reached
  // initialiser, is an address of this process.
  bool no_address = true;
  KeyOf(Replace(kBase, "store i64 %w, i64* %q, align 8",
                "store i64 %w, i64* inttoptr (i64 140737488355328 to i64*), align 8"),
        &no_address);
  EXPECT_FALSE(no_address);
  KeyOf(Replace(kBase, "[3 x i32] [i32 1, i32 2, i32 3]",
                "[3 x i32] [i32 1, i32 ptrtoint (i32* inttoptr (i64 4096 to i32*) to i32), i32 3]"),
        &no_address);
  EXPECT_FALSE(no_address);
  // Not where nothing exported reaches it.
  KeyOf(Replace(kBase, "@unused_global = global i32 7",
                "@unused_global = global i32* inttoptr (i64 4096 to i32*)"),
        &no_address);
  EXPECT_TRUE(no_address);
}

// A module read lazily has reached bodies still in its file: no key until
// they are read, and then the key of the module parsed whole.
TEST_F(ModuleKeyTest, UnreadBodiesGiveNoKey) {
  const std::string base_key = KeyOf(kBase);
  std::string bitcode;
  {
    llvm::raw_string_ostream out(bitcode);
    llvm::WriteBitcodeToFile(*modules_.back(), out);
  }
  llvm::LLVMContext other;
  llvm::Expected<std::unique_ptr<llvm::Module>> lazy = llvm::getOwningLazyBitcodeModule(
      llvm::MemoryBuffer::getMemBufferCopy(bitcode), other);
  ASSERT_TRUE(static_cast<bool>(lazy));
  llvm::Module* module = lazy->get();
  std::string key;
  EXPECT_FALSE(AppendModuleKey(*module, {module->getFunction("f")}, &key));
  ASSERT_FALSE(static_cast<bool>(module->materializeAll()));
  key.clear();
  ASSERT_TRUE(AppendModuleKey(*module, {module->getFunction("f")}, &key));
  EXPECT_EQ(base_key, key);
}

}  // namespace
}  // namespace orvex
