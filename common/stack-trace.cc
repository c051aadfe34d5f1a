// Copyright (c) the Orvex developers.

#include "common/stack-trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace orvex {

// Takes at most 64 return addresses from backtrace and prints each with the symbol dladdr finds,
// demangled where possible; a frame without a symbol shows only its address.
std::string GetStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::ostringstream out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out << "    @ " << frames[i];
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter.
      std::unique_ptr<char, void (*)(void*)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), free);
      out << "  " << (status == 0 ? demangled.get() : info.dli_sname);
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace orvex
