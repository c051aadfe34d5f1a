// Copyright (c) the Orvex developers.
//
// Arbitrary bytes after a valid call header, for each method name, through
// the three chained processors (the Quendle port's OrvexServiceProcessor,
// the HiveServer2 port's OrvexHiveServer2ServiceProcessor and the catalog
// port's CatalogServiceProcessor) over the stub handler. Shared by the
// libFuzzer target (built by scripts/fuzz) and a fixed, deterministic run in
// the test suite.

#ifndef ORVEX_GENERATED_ORVEX_PROCESSOR_FUZZ_H
#define ORVEX_GENERATED_ORVEX_PROCESSOR_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

enum class ServicePort { kQuendle = 0, kHs2 = 1, kCatalog = 2 };

// Every name the harness writes into a header: each port's own names (the
// Quendle port's own seven and the twelve it inherits), then names no port
// serves.
const std::vector<std::string>& FuzzMethodNames();

// The first byte picks the port (modulo 3) and whether the header says
// T_ONEWAY (bit 2); the second picks the name (modulo the table above); the
// rest follows the header as the call's bytes, and may run on into further
// messages. Processed as one connection (ProcessAsConnection); returns the
// number of messages answered. Anything worse than a refusal stops the
// process.
int ProcessServiceCall(const uint8_t* data, size_t size);

// For each port, one valid call of each method it serves, with filled
// arguments, in the form above.
std::vector<std::string> ServiceCallSeeds();

}  // namespace orvex

#endif
