// Copyright (c) the Orvex developers.
//
// Runs the HTTP engine on its own with the options given on the command
// line, each as name=value, e.g.
//
//   pelloch-demo document_root=/srv/www listening_ports=127.0.0.1:8080
//
// It prints "listening on port N" for each bound socket once the engine is
// up, logs the engine's messages to standard error, and stops cleanly on
// SIGINT or SIGTERM. Useful to try options by hand and for tests that want
// the engine as a separate process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "httpd/pelloch.h"

namespace {

int LogToStderr(const pl_connection*, const char* message) {
  fprintf(stderr, "%s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pairs;
  for (int i = 1; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (eq == nullptr || eq == argv[i]) {
      fprintf(stderr, "usage: %s [option=value ...]\nnot an option=value pair: %s\n", argv[0],
              argv[i]);
      return 2;
    }
    pairs.emplace_back(argv[i], eq - argv[i]);
    pairs.emplace_back(eq + 1);
  }
  std::vector<const char*> options;
  for (const std::string& s : pairs) options.push_back(s.c_str());
  options.push_back(nullptr);

  // Blocked before the engine's threads start, so they inherit the mask and
  // only sigwait below sees the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  pl_callbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_log_message = &LogToStderr;
  pl_context* ctx = pl_start(&callbacks, nullptr, options.data());
  if (ctx == nullptr) {
    fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  sockaddr_in** addrs;
  int count;
  if (pl_get_bound_addresses(ctx, &addrs, &count) == 0) {
    for (int i = 0; i < count; ++i) {
      printf("listening on port %d\n", ntohs(addrs[i]->sin_port));
      free(addrs[i]);
    }
    free(addrs);
  }
  fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  pl_stop(ctx);
  return 0;
}
