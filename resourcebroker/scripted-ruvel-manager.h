// Copyright (c) the Orvex developers.
//
// For tests: drives scripted-ruvel-manager.py, a Ruvel resource manager on an
// independent Thrift runtime (Debian's Python library over bindings
// generated from our definitions). It serves the application-master service
// on a loopback port, calls back the address a client registered, and logs
// every request it received and every notification it sent, as JSON and as
// binary-protocol bytes, so a test can compare both sides field by field.

#ifndef ORVEX_RESOURCEBROKER_SCRIPTED_RUVEL_MANAGER_H
#define ORVEX_RESOURCEBROKER_SCRIPTED_RUVEL_MANAGER_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "generated/Types_types.h"

namespace orvex {

class ScriptedRuvelManager {
 public:
  // One logged message: "received" (a request to the manager) or "sent" (a
  // notification it made), the method, the message as JSON text, and its
  // binary-protocol bytes.
  struct Logged {
    std::string direction;
    std::string method;
    std::string json;
    std::string bytes;
  };

  // Starts the program, on 'port' or, with 0, on a port the kernel picks;
  // fatal when it does not come up (a broken test set-up, not a result).
  explicit ScriptedRuvelManager(int port = 0);
  // Closes its input and waits for it to end.
  ~ScriptedRuvelManager();

  ScriptedRuvelManager(const ScriptedRuvelManager&) = delete;
  ScriptedRuvelManager& operator=(const ScriptedRuvelManager&) = delete;

  int port() const { return port_; }
  TNetworkAddress address() const;

  // Sends one command (a JSON object, see the program's description) and
  // returns the answer line. Commands run one at a time.
  std::string Command(const std::string& json);

  // Everything logged so far, in order.
  std::vector<Logged> Log() const;

  // Sends 'sig' to the program (SIGSTOP, SIGCONT, SIGKILL), so a test can
  // stop the manager or kill it as a process; after SIGKILL the destructor
  // only reaps it, and a new manager can take the same port.
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  std::string dir_;
};

}  // namespace orvex

#endif
