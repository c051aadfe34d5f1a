// Copyright (c) the Orvex developers.

#include "util/debug-util.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace orvex {

static void AppendHex(uint64_t v, std::string* out) {
  char buf[17];
  int n = snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  out->append(buf, n);
}

std::string PrintId(const TUniqueId& id, const std::string& separator) {
  std::string out;
  AppendHex(static_cast<uint64_t>(id.hi), &out);
  out += separator;
  AppendHex(static_cast<uint64_t>(id.lo), &out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const TUniqueId& id) {
  return os << PrintId(id);
}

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
      std::unique_ptr<char, void (*)(void*)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), free);
      out << "  " << (status == 0 ? demangled.get() : info.dli_sname);
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace orvex
