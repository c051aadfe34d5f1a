// Copyright (c) the Orvex developers.
//
// The heap-growth page in a process linked with tcmalloc, as the daemons
// are. Under a sanitizer tcmalloc is not the process's allocator, so the
// test grows tcmalloc's own heap through its own calls.

#include <string>

#include <gflags/gflags.h>
#include <gperftools/tcmalloc.h>
#include <gtest/gtest.h>

#include "httpd/test-client.h"
#include "util/default-path-handlers.h"
#include "util/webserver.h"

DECLARE_string(webserver_interface);
DECLARE_int32(webserver_port);
DECLARE_string(webserver_doc_root);

// tcmalloc registers its extension object once and never frees it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:MallocExtension::Register\n";
}

namespace orvex {
namespace {

TEST(PprofGrowthTest, ListsTheStacksThatGrewTheHeap) {
  FLAGS_webserver_interface = "127.0.0.1";
  FLAGS_webserver_port = 0;
  FLAGS_webserver_doc_root = "";
  // More than the heap can hold without growing: the growth is recorded
  // with the stack that caused it.
  void* block = tc_malloc(256 << 20);
  ASSERT_NE(nullptr, block);

  Webserver server;
  AddPprofPathHandlers(&server);
  ASSERT_TRUE(server.Start().ok());
  const std::string page = pelloch::GetBody(server.bound_port(), "/pprof/growth?raw");
  server.Stop();
  tc_free(block);

  // The heap-profile text form: a header naming the growth listing, one
  // line per stack ("<count>: <bytes> [...] @ <addresses>"), then the
  // process's mappings for symbolising the addresses.
  EXPECT_EQ(0u, page.find("heap profile: ")) << page.substr(0, 200);
  EXPECT_NE(std::string::npos, page.find("@ growth\n")) << page.substr(0, 200);
  EXPECT_NE(std::string::npos, page.find("] @ 0x")) << page.substr(0, 400);
  EXPECT_NE(std::string::npos, page.find("\nMAPPED_LIBRARIES:\n"));
  EXPECT_EQ(std::string::npos, page.find("not available"));
}

}  // namespace
}  // namespace orvex
