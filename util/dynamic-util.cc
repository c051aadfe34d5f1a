// Copyright (c) the Orvex developers.

#include "util/dynamic-util.h"

#include <dlfcn.h>

#include <string>

#include "common/fe-test-info.h"

namespace orvex {

Status DynamicOpen(const char* library, void** handle) {
  int flags = FeTestInfo::is_fe_tests() ? RTLD_LAZY : RTLD_NOW;
  *handle = dlopen(library, flags);
  if (*handle == nullptr) {
    const char* error = dlerror();
    return Status(std::string("Unable to load ") + library + "\ndlerror: " +
                  (error != nullptr ? error : ""));
  }
  return Status::OK;
}

Status DynamicLookup(void* handle, const char* symbol, void** symbol_address) {
  // Clears an error left by an earlier call, so that the one read below is
  // this lookup's.
  dlerror();
  *symbol_address = dlsym(handle, symbol);
  const char* error = dlerror();
  if (error != nullptr) {
    return Status(std::string("Unable to find ") + symbol + "\ndlerror: " + error);
  }
  return Status::OK;
}

void DynamicClose(void* handle) {
  dlclose(handle);
}

}  // namespace orvex
