// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes to the rebuilding of a received row batch, as a
// peer could. Shared by the libFuzzer target (row-batch-fuzzer.cc, built by
// scripts/fuzz) and a bounded, deterministic run in the test suite
// (row-batch-fuzz-test.cc).

#ifndef ORVEX_RUNTIME_ROW_BATCH_FUZZ_H
#define ORVEX_RUNTIME_ROW_BATCH_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

class RowBatch;
class TRowBatch;

// The first byte picks the protocol (bit 0: compact) and the receiver's row
// layout (the other bits); the rest is read as a TRowBatch and rebuilt for
// that layout. A batch that is rebuilt must have every tuple and string
// inside its data, has every value and string read, and
// must serialise and rebuild again to the same rows. Anything else than
// a clean error or such a batch stops the process. Returns 0, as libFuzzer
// expects.
int FuzzRowBatch(const uint8_t* data, size_t size);

// The same; true when the bytes held a batch the layout accepted.
bool RowBatchFuzzInput(const uint8_t* data, size_t size);

// Stops the process unless every tuple and non-null string of 'batch', a
// batch rebuilt from 'input', lies inside the batch's one allocation of
// tuple data; reads every slot. Returns a hash of the values.
uint32_t CheckReceivedBatch(RowBatch* batch, const TRowBatch& input);

// Valid inputs: batches of each layout, compressed and not, in both
// protocols.
std::vector<std::string> RowBatchFuzzSeeds();

}  // namespace orvex

#endif
