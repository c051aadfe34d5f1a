// Copyright (c) the Orvex developers.
//
// The dynamic loader behind user-function libraries and plug-ins, with its
// failures as Status.

#ifndef ORVEX_UTIL_DYNAMIC_UTIL_H
#define ORVEX_UTIL_DYNAMIC_UTIL_H

#include "common/status.h"

namespace orvex {

// Loads the library at 'library' with every symbol bound at once (lazily in
// the frontend's tests). On failure '*handle' is null and the error quotes
// the loader's message.
Status DynamicOpen(const char* library, void** handle);

// Stores the address of 'symbol' in '*symbol_address'. A symbol whose
// address is null but that the loader raised no error for counts as found.
Status DynamicLookup(void* handle, const char* symbol, void** symbol_address);

// Unloads a library; failures are ignored.
void DynamicClose(void* handle);

}  // namespace orvex

#endif
