// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc).
// The byte-range hashes that generated hash tables call when the key length
// is not fixed. The module carries HashUtil's own code, so it needs nothing
// of the process for them.

#include "util/hash-util.cc"

namespace orvex {

// The CRC hash; called only on processors with SSE4.2.
uint32_t IrCrcHash(const void* data, int32_t bytes, uint32_t seed) {
  return HashUtil::CrcHash(data, bytes, seed);
}

uint32_t IrFnvHash(const void* data, int32_t bytes, uint32_t seed) {
  return HashUtil::FnvHash64to32(data, bytes, seed);
}

}  // namespace orvex
