// Copyright (c) the Orvex developers.
//
// libFuzzer target: whole Parquet files scanned through the scan node (see
// exec/scan-fuzz.h). With ORVEX_FUZZ_SEED_DIR set it first writes its
// starting corpus there: files DuckDB (the npm peer of benchmarks/node)
// writes over the harness's columns, uncompressed, Snappy and gzip, with
// dictionary and plain pages and NULLs.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "benchmarks/duckdb-peer.h"
#include "exec/scan-fuzz.h"
#include "util/scoped-temp-dir.h"

namespace {

void WriteSeeds(const std::string& dir) {
  const std::string modules = orvex::DuckDbPeer::FindModules("");
  if (modules.empty()) return;
  orvex::DuckDbPeer duck;
  if (!duck.Start(modules).empty()) return;
  orvex::ScopedTempDir tmp;
  std::string select;
  for (int i = 0; i < orvex::kNumParquetFuzzColumns; ++i) {
    const std::string type = orvex::kParquetFuzzColumns[i];
    const std::string value = type == "BOOLEAN" ? "i % 3 = 0"
                              : type == "VARCHAR" ? "'v' || (i % 7)::VARCHAR || repeat('x', (i % 5)::INTEGER)"
                                                  : "(i * 37 % 101 - 50)";
    select += std::string(i ? ", " : "") + "CASE WHEN i % " + std::to_string(i + 4) +
              " = 0 THEN NULL ELSE (" + value + ")::" + type + " END AS c" + std::to_string(i);
  }
  int n = 0;
  for (const char* codec : {"uncompressed", "snappy", "gzip"}) {
    for (int rows : {10, 300, 3000}) {
      const std::string path = tmp.path() + "/seed.parquet";
      if (!duck.Run("COPY (SELECT " + select + " FROM range(0, " + std::to_string(rows) +
                    ") t(i)) TO '" + path + "' (FORMAT parquet, COMPRESSION " + codec +
                    ", ROW_GROUP_SIZE 2048)").empty()) {
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::ofstream out(dir + "/seed-" + std::to_string(n), std::ios::binary);
      // Every column materialised, then small buffers.
      const char prefix[2] = {static_cast<char>(0x3f), static_cast<char>(n)};
      out.write(prefix, 2);
      out << ss.str();
      ++n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* dir = std::getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir != nullptr) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzParquetScan(data, size);
}
