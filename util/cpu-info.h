// Copyright (c) the Orvex developers.
//
// The processor a daemon runs on, read once at start-up: instruction-set
// features that choose code paths, core count, clock rate, cache sizes.

#ifndef ORVEX_UTIL_CPU_INFO_H
#define ORVEX_UTIL_CPU_INFO_H

#include <cstdint>
#include <string>

#include <glog/logging.h>

namespace orvex {

class CpuInfo {
 public:
  static constexpr int64_t SSSE3 = (1 << 1);
  static constexpr int64_t SSE4_1 = (1 << 2);
  static constexpr int64_t SSE4_2 = (1 << 3);
  static constexpr int64_t POPCNT = (1 << 4);
  // Chooses the 32-bytes-a-step parsing loops. Detected like the others but
  // not listed by DebugString, whose list operators' scripts read.
  static constexpr int64_t AVX2 = (1 << 5);

  enum CacheLevel {
    L1_CACHE = 0,
    L2_CACHE = 1,
    L3_CACHE = 2,
  };

  // Reads /proc/cpuinfo and the C library's cache sizes. The num_cores flag,
  // when positive at this moment, overrides the core count.
  static void Init() { InitFromRoot(""); }

  // As Init, reading <root>/proc/cpuinfo; replaces whatever was read before.
  // Tests point 'root' at a small fixture tree.
  static void InitFromRoot(const std::string& root);

  // True when any bit of 'feature' is in use.
  static bool IsSupported(int64_t feature) {
    DCHECK(initialized_);
    return (hardware_flags_ & feature) != 0;
  }

  // Switches a feature's code paths off, or back on for a feature the
  // processor reported. Not synchronised: meant for the start of a process
  // (and for tests of the paths without SSE4.2 on a machine that has it).
  static void EnableFeature(int64_t flag, bool enable);

  static int64_t cycles_per_ms() {
    DCHECK(initialized_);
    return cycles_per_ms_;
  }

  static int num_cores() {
    DCHECK(initialized_);
    return num_cores_;
  }

  static int64_t CacheSize(CacheLevel level) {
    DCHECK(initialized_);
    return cache_sizes_[level];
  }

  static std::string DebugString();

 private:
  static bool initialized_;
  static int64_t hardware_flags_;
  static int64_t original_hardware_flags_;
  static int64_t cycles_per_ms_;
  static int num_cores_;
  static std::string model_name_;
  static int64_t cache_sizes_[3];
};

}  // namespace orvex

#endif
