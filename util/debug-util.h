// Copyright (c) the Orvex developers.
//
// Text forms for logs and pages: ids and stack traces.

#ifndef ORVEX_UTIL_DEBUG_UTIL_H
#define ORVEX_UTIL_DEBUG_UTIL_H

#include <ostream>
#include <string>

#include "generated/Types_types.h"

namespace orvex {

// The id as its high half, 'separator' and its low half, each in lower-case
// hexadecimal without leading zeros (the halves as unsigned bit patterns).
std::string PrintId(const TUniqueId& id, const std::string& separator = ":");

// The calling thread's stack, one frame per line.
std::string GetStackTrace();

// Writes PrintId(id); the stream's number base is left as it was.
std::ostream& operator<<(std::ostream& os, const TUniqueId& id);

}  // namespace orvex

#endif
