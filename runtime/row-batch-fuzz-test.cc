// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the row batch fuzzer: valid batches
// with random damage must be rebuilt cleanly or refused, never crash or read
// outside their data.

#include "runtime/row-batch-fuzz.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "generated/Results_types.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-util.h"

namespace orvex {
namespace {

bool Accepted(const std::string& input) {
  return RowBatchFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(RowBatchFuzzTest, SeedsAreAccepted) {
  std::vector<std::string> seeds = RowBatchFuzzSeeds();
  ASSERT_GE(seeds.size(), 8u);
  for (const std::string& seed : seeds) EXPECT_TRUE(Accepted(seed));
}

TEST(RowBatchFuzzTest, DamagedBatchesFailCleanly) {
  const int kRuns = 20000;
  const int accepted = CountAcceptedDamaged(RowBatchFuzzSeeds(), 20261217, kRuns, Accepted);
  // Both ways through the rebuilding get exercised.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRuns);
}

// Random mutation rarely writes a whole 64-bit string offset. Here every
// 8-byte window of uncompressed tuple data gets an extreme value (offsets
// whose sum with a length wraps around, negative ones, ones just past the
// data); whatever is accepted must still lie inside its data, which
// RowBatchFuzzInput checks by address.
TEST(RowBatchFuzzTest, ExtremeStringOffsetsStayInside) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  int rejected = 0;
  int accepted = 0;
  for (const std::string& seed : RowBatchFuzzSeeds()) {
    const bool compact = (seed[0] & 1) != 0;
    TRowBatch batch;
    uint32_t len = static_cast<uint32_t>(seed.size() - 1);
    ASSERT_TRUE(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(seed.data() + 1), &len,
                                     compact, &batch, true)
                    .ok());
    if (batch.compression_type != THdfsCompression::NONE) continue;
    const int64_t data_len = batch.tuple_data.size();
    const int64_t values[] = {kMax, kMax - 5, kMax - data_len, std::numeric_limits<int64_t>::min(),
                              -1, data_len, data_len - 1, int64_t{1} << 32};
    ThriftSerializer serializer(compact);
    // The first rows carry every kind of field; the rest repeat them.
    for (int64_t pos = 0; pos + 8 <= std::min<int64_t>(data_len, 1024); ++pos) {
      for (int64_t value : values) {
        TRowBatch damaged = batch;
        memcpy(&damaged.tuple_data[pos], &value, sizeof(value));
        std::string bytes;
        ASSERT_TRUE(serializer.Serialize(damaged, &bytes).ok());
        bytes.insert(bytes.begin(), seed[0]);
        if (Accepted(bytes)) {
          ++accepted;
        } else {
          ++rejected;
        }
      }
    }
  }
  // Most windows hit a string field somewhere and get refused; values
  // written over other slots are accepted.
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace orvex
