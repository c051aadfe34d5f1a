// Copyright (c) the Orvex developers.
//
// Feeds arbitrary bytes to the request-head measuring and parsing, then
// to the URI decoding and normalisation that follow them on a connection.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "httpd/pelloch-internal.h"

namespace {

void WriteSeeds() {
  const char* dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  const char* seeds[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /a%20b?x=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "GET //x//y/../%2e%2e\\z HTTP/1.1\r\nConnection: keep-alive\r\nRange: bytes=0-9\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
  };
  int i = 0;
  for (const char* s : seeds) {
    std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++)) << s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  WriteSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(pelloch::kMaxRequestSize)) return 0;
  std::vector<char> buf(data, data + size);
  int len = pelloch::HeadLength(buf.data(), static_cast<int>(buf.size()));
  if (len <= 0) return 0;
  pl_request_info ri;
  memset(&ri, 0, sizeof(ri));
  if (pelloch::ParseHead(buf.data(), len, &ri) != 0) return 0;
  std::string uri(ri.uri);
  uri = uri.substr(0, uri.find('?'));
  std::vector<char> decoded(uri.size() + 1);
  pl_url_decode(uri.data(), static_cast<int>(uri.size()), decoded.data(),
                static_cast<int>(decoded.size()), 0);
  pelloch::NormalizeUri(decoded.data());
  // No ".." may survive right after a separator.
  for (const char* p = decoded.data(); *p != '\0'; ++p) {
    if ((*p == '/' || *p == '\\') && p[1] == '.' && p[2] == '.') abort();
  }
  for (int i = 0; i < ri.header_count; ++i) {
    int64_t v;
    pelloch::ParseContentLength(ri.headers[i].value, &v);
  }
  return 0;
}
