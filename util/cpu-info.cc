// Copyright (c) the Orvex developers.

#include "util/cpu-info.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <gflags/gflags.h>

#include "util/debug-util.h"

// Reads the processor's description from a cpuinfo text and the C library into static fields that
// the whole process shares. InitFromRoot must run before the other methods, which check
// initialized_ in debug builds. EnableFeature then changes only the working feature flags, bounded
// by the copy taken at detection.
DECLARE_int32(num_cores);

namespace orvex {

bool CpuInfo::initialized_ = false;
int64_t CpuInfo::hardware_flags_ = 0;
// What detection found; EnableFeature leaves it alone, so a feature switched off can be switched
// on again.
int64_t CpuInfo::original_hardware_flags_ = 0;
int64_t CpuInfo::cycles_per_ms_ = 0;
int CpuInfo::num_cores_ = 1;
std::string CpuInfo::model_name_ = "unknown";
int64_t CpuInfo::cache_sizes_[3] = {0, 0, 0};

namespace {

// 'name' is both the text sought in the cpuinfo flags and the one DebugString prints.
struct Feature {
  int64_t flag;
  const char* name;
};

// In the order "Hardware Supports" lists them.
const Feature kFeatures[] = {
  {CpuInfo::SSSE3, "ssse3"},
  {CpuInfo::SSE4_1, "sse4_1"},
  {CpuInfo::SSE4_2, "sse4_2"},
  {CpuInfo::POPCNT, "popcnt"},
};

// Detected for the code paths that use them, not listed.
const Feature kUnlistedFeatures[] = {
  {CpuInfo::AVX2, "avx2"},
};

}  // namespace

// Flags are gathered with OR, so they must start from zero on a repeated call. If the file cannot
// be opened the loop does not run, leaving no features, one core unless the flag overrides it, and
// the fallback clock rate.
void CpuInfo::InitFromRoot(const std::string& root) {
  hardware_flags_ = 0;
  model_name_ = "unknown";
  float max_mhz = 0;
  int num_processors = 0;

  std::ifstream cpuinfo(root + "/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = boost::algorithm::trim_copy(line.substr(0, colon));
    std::string value = boost::algorithm::trim_copy(line.substr(colon + 1));
    if (key == "flags") {
      for (const Feature& f : kFeatures) {
        if (value.find(f.name) != std::string::npos) hardware_flags_ |= f.flag;
      }
      for (const Feature& f : kUnlistedFeatures) {
        if (value.find(f.name) != std::string::npos) hardware_flags_ |= f.flag;
      }
    } else if (key == "cpu MHz") {
      // Cores may report different momentary rates; the highest wins.
      max_mhz = std::max(max_mhz, static_cast<float>(atof(value.c_str())));
    } else if (key == "processor") {
      ++num_processors;
    } else if (key == "model name") {
      model_name_ = value;
    }
  }

  // These describe the running machine even when 'root' points at a fixture.
  cache_sizes_[L1_CACHE] = sysconf(_SC_LEVEL1_DCACHE_SIZE);
  cache_sizes_[L2_CACHE] = sysconf(_SC_LEVEL2_CACHE_SIZE);
  cache_sizes_[L3_CACHE] = sysconf(_SC_LEVEL3_CACHE_SIZE);

  // One MHz is 1000 cycles per millisecond, so 2400 MHz gives 2,400,000. Without a rate, 1 GHz is
  // assumed.
  if (max_mhz != 0) {
    cycles_per_ms_ = static_cast<int64_t>(max_mhz * 1000);
  } else {
    cycles_per_ms_ = 1000000;
  }
  original_hardware_flags_ = hardware_flags_;

  num_cores_ = num_processors > 0 ? num_processors : 1;
  if (FLAGS_num_cores > 0) num_cores_ = FLAGS_num_cores;

  initialized_ = true;
}

void CpuInfo::EnableFeature(int64_t flag, bool enable) {
  DCHECK(initialized_);
  if (!enable) {
    hardware_flags_ &= ~flag;
  } else {
    // Turning on what the processor lacks would run illegal instructions.
    CHECK((original_hardware_flags_ & flag) != 0);
    hardware_flags_ |= flag;
  }
}

std::string CpuInfo::DebugString() {
  DCHECK(initialized_);
  std::ostringstream out;
  out << "Cpu Info:" << std::endl
      << "  Model: " << model_name_ << std::endl
      << "  Cores: " << num_cores_ << std::endl
      << "  L1 Cache: " << PrettyPrinter::Print(cache_sizes_[L1_CACHE], TCounterType::BYTES)
      << std::endl
      << "  L2 Cache: " << PrettyPrinter::Print(cache_sizes_[L2_CACHE], TCounterType::BYTES)
      << std::endl
      << "  L3 Cache: " << PrettyPrinter::Print(cache_sizes_[L3_CACHE], TCounterType::BYTES)
      << std::endl
      << "  Hardware Supports:" << std::endl;
  // Tests the working flags, so a feature switched off by EnableFeature disappears from the list.
  for (const Feature& f : kFeatures) {
    if (IsSupported(f.flag)) out << "    " << f.name << std::endl;
  }
  return out.str();
}

}  // namespace orvex
