// Copyright (c) the Orvex developers.
//
// Serves the default debug pages, the metric pages and a process memory
// tracker on a free loopback port for scripts/check-webserver-pages: prints
// "port <n>" and serves until its standard input closes.
// Usage: webserver-pages-main <document root>

#include <iostream>
#include <string>

#include <gflags/gflags.h>

#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/default-path-handlers.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/os-info.h"
#include "util/webserver.h"

DECLARE_string(webserver_interface);
DECLARE_int32(webserver_port);
DECLARE_string(webserver_doc_root);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <document root>\n";
    return 2;
  }
  orvex::CpuInfo::Init();
  orvex::DiskInfo::Init();
  orvex::MemInfo::Init();
  orvex::OsInfo::Init();
  FLAGS_webserver_interface = "127.0.0.1";
  FLAGS_webserver_port = 0;
  FLAGS_webserver_doc_root = argv[1];

  orvex::MemTracker process_tracker(-1, "Process");
  process_tracker.Consume(4096);
  orvex::Webserver webserver;
  orvex::Metrics metrics;
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("test.requests", 7);
  metrics.CreateAndRegisterPrimitiveMetric<std::string>("test.<script>alert(1)</script>",
                                                        "<b>bold</b>");
  if (!metrics.Init(&webserver).ok()) return 1;
  orvex::AddDefaultPathHandlers(&webserver, &process_tracker);
  orvex::Status status = webserver.Start();
  if (!status.ok()) {
    std::cerr << status.GetErrorMsg() << "\n";
    return 1;
  }
  std::cout << "port " << webserver.bound_port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  webserver.Stop();
  process_tracker.Release(4096);
  return 0;
}
