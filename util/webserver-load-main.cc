// Copyright (c) the Orvex developers.
//
// Serves one trivial page ("/ping", raw) on a free loopback port for
// scripts/load-webserver. Prints "port <n>" once serving. On the input line
// "stop" it stops the web server and prints "threads <before start>
// <after stop>" (the process's thread counts); it exits when its standard
// input closes.
// Usage: webserver-load-main

#include <dirent.h>

#include <iostream>
#include <string>

#include <gflags/gflags.h>

#include "util/webserver.h"

DECLARE_string(webserver_interface);
DECLARE_int32(webserver_port);
DECLARE_bool(enable_webserver_doc_root);

namespace {

int CountThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main() {
  FLAGS_webserver_interface = "127.0.0.1";
  FLAGS_webserver_port = 0;
  FLAGS_enable_webserver_doc_root = false;

  const int threads_before = CountThreads();
  orvex::Webserver webserver;
  webserver.RegisterPathHandler(
      "/ping",
      [](const orvex::Webserver::ArgumentMap&, std::stringstream* output) {
        (*output) << "pong\n";
      },
      false, false);
  orvex::Status status = webserver.Start();
  if (!status.ok()) {
    std::cerr << status.GetErrorMsg() << "\n";
    return 1;
  }
  std::cout << "port " << webserver.bound_port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      webserver.Stop();
      std::cout << "threads " << threads_before << " " << CountThreads() << std::endl;
    }
  }
  return 0;
}
