// Copyright (c) the Orvex developers.
//
// Avro container files for tests, benchmarks and fuzz seeds, written by
// Debian's python3-avro through exec/testutil/avro-writer.py (optionally
// re-blocked by avromod).
//
//   WrittenAvro f = WriteAvro(schema_json, "snappy", rows_json, 100);

#ifndef ORVEX_EXEC_TESTUTIL_AVRO_FILES_H
#define ORVEX_EXEC_TESTUTIL_AVRO_FILES_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/testutil/container-files.h"
#include "util/scoped-temp-dir.h"

#ifndef ORVEX_AVRO_WRITER
#error "ORVEX_AVRO_WRITER must name exec/testutil/avro-writer.py"
#endif

namespace orvex {

struct WrittenAvro {
  std::string bytes;
  std::vector<int64_t> syncs;
};

// Runs python3-avro over 'rows_json' (a JSON array of objects).
inline WrittenAvro WriteAvro(const std::string& schema, const std::string& codec,
                      const std::string& rows_json, int block_rows = 0,
                      int avromod_block_size = 0) {
  ScopedTempDir dir;
  {
    std::ofstream req(dir.path() + "/request.json", std::ios::binary);
    req << "{\"schema\": " << schema << ", \"codec\": \"" << codec << "\", \"out\": \""
        << dir.path() << "/file.avro\", \"block_rows\": " << block_rows
        << ", \"avromod_block_size\": " << avromod_block_size << ", \"rows\": " << rows_json
        << "}";
  }
  const std::string command = std::string("/usr/bin/python3 ") + ORVEX_AVRO_WRITER + " < " +
                              dir.path() + "/request.json > " + dir.path() + "/result.json";
  const int rc = system(command.c_str());
  CHECK_EQ(rc, 0) << "the Avro writer failed: " << command;
  std::ifstream result_in(dir.path() + "/result.json");
  std::string result((std::istreambuf_iterator<char>(result_in)),
                     std::istreambuf_iterator<char>());
  WrittenAvro out;
  std::ifstream in(dir.path() + "/file.avro", std::ios::binary);
  out.bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.syncs = ParseJsonInts(result, "syncs");
  return out;
}

}  // namespace orvex

#endif
