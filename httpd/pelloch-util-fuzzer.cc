// Copyright (c) the Orvex developers.
//
// Feeds arbitrary bytes to the engine's text utilities that read client
// data (form variables, cookies) and to the URL encoder, checking that
// results stay inside their buffers and that encoding decodes back.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "httpd/pelloch.h"

namespace {

void WriteSeeds() {
  const char* dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  // Byte 0: destination size; then the name up to a NUL; then the data.
  const std::string seeds[] = {
      std::string("\x10x\0x=1&xy=2&Y=%41&q=a+b", 24),
      std::string("\x05" "a\0a=1; b=\"two\"; xa=3", 22),
      std::string("\x40sid\0sid=%zz%4&sid=\xff+", 21),
  };
  int i = 0;
  for (const std::string& s : seeds) {
    std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++)) << s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  WriteSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t dst_len = bytes[0] % 65;
  const std::string rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string name = rest.substr(0, nul);
  const std::string data = nul == std::string::npos ? "" : rest.substr(nul + 1);
  // Exactly dst_len bytes, so that the sanitizer sees any write past them.
  std::vector<char> dst(dst_len);
  char* d = dst_len == 0 ? nullptr : dst.data();

  int n = pl_get_var(data.data(), data.size(), name.c_str(), d, dst_len);
  if (n >= static_cast<int>(dst_len) || (n < 0 && d != nullptr && d[0] != '\0')) abort();

  const std::string header = data.substr(0, data.find('\0'));
  n = pl_get_cookie(header.c_str(), name.c_str(), d, dst_len);
  if (n >= static_cast<int>(dst_len) || (n < 0 && d != nullptr && d[0] != '\0')) abort();
  if (n >= 0 && strcspn(d, "; \t") != static_cast<size_t>(n)) abort();

  if (d != nullptr) {
    pl_url_encode(header.c_str(), d, dst_len);
    const size_t len = strnlen(d, dst_len);
    if (len == dst_len) abort();
    std::vector<char> back(len + 1);
    int m = pl_url_decode(d, static_cast<int>(len), back.data(), static_cast<int>(back.size()), 0);
    // What was encoded decodes to a prefix of the source.
    if (m < 0 || header.compare(0, m, back.data(), m) != 0) abort();
  }
  return 0;
}
