// Copyright (c) the Orvex developers.
//
// The JIT's machine-code level for the code generators a benchmark creates
// while this object lives (LlvmCodeGen::SetJitOptLevelForTesting); the
// level before is restored at the end, on every return path.

#ifndef ORVEX_BENCHMARKS_JIT_LEVEL_H
#define ORVEX_BENCHMARKS_JIT_LEVEL_H

#include "codegen/llvm-codegen.h"

namespace orvex {

class ScopedJitLevel {
 public:
  explicit ScopedJitLevel(int level) : before_(LlvmCodeGen::jit_opt_level()) {
    LlvmCodeGen::SetJitOptLevelForTesting(level);
  }
  ~ScopedJitLevel() { LlvmCodeGen::SetJitOptLevelForTesting(before_); }

  ScopedJitLevel(const ScopedJitLevel&) = delete;
  ScopedJitLevel& operator=(const ScopedJitLevel&) = delete;

 private:
  const int before_;
};

}  // namespace orvex

#endif
