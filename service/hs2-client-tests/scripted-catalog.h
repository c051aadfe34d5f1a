// Copyright (c) the Orvex developers.
//
// The scripted catalog service (tests/scripted-catalog-service.py) as a
// child process of a test: a catalog service on loopback that answers each
// call as its script says, or forwards it to the address in its forward
// file (a real corvane). Daemons pointed at it with --catalog_service_port
// meet the answers a test chooses.
//
//   ScriptedCatalog catalog;
//   ASSERT_EQ("", catalog.Start(dir, "{\"UpdateCatalog\": [\"ok\"]}"));
//   flags.push_back("--catalog_service_port=" + std::to_string(catalog.port()));

#ifndef ORVEX_SERVICE_HS2_CLIENT_TESTS_SCRIPTED_CATALOG_H
#define ORVEX_SERVICE_HS2_CLIENT_TESTS_SCRIPTED_CATALOG_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "service/hs2-client-tests/e2e-daemon.h"
#include "util/test-port.h"

namespace orvex {
namespace e2e {

class ScriptedCatalog {
 public:
  ScriptedCatalog() = default;
  ScriptedCatalog(const ScriptedCatalog&) = delete;
  ScriptedCatalog& operator=(const ScriptedCatalog&) = delete;
  ~ScriptedCatalog() { Stop(); }

  // Starts the service in 'dir' (made if missing) with 'script' as its
  // script and nothing to forward to; "" once it accepts connections, or
  // what went wrong.
  std::string Start(const std::string& dir, const std::string& script = "{}") {
    dir_ = dir;
    if (system(("mkdir -p " + Quote(dir_)).c_str()) != 0) return "mkdir " + dir_;
    WriteFile(script_path(), script);
    SetForward("");
    port_ = PickTestPort();
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const std::string log = log_path();
    pid_ = fork();
    if (pid_ < 0) return "fork";
    if (pid_ == 0) {
      // Its standard input is the test's pipe: the service ends when the
      // test process does, however it ends.
      dup2(fds[0], 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      close(fds[1]);
      const std::string port = std::to_string(port_);
      const std::string script_file = script_path();
      const std::string forward = forward_path();
      const std::string calls = calls_path();
      execl("/usr/bin/python3", "python3", ORVEX_SCRIPTED_CATALOG, "--bindings", ORVEX_CATALOG_PEER_PY,
            "--port", port.c_str(), "--script", script_file.c_str(), "--forward-file", forward.c_str(),
            "--calls", calls.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    stdin_fd_ = fds[1];
    // Python and its bindings load in well under a minute on a loaded
    // machine; the bound is only a guard.
    for (int i = 0; i < 600 && !Accepts(port_); ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) != 0) {
        pid_ = -1;
        return "the scripted catalog service ended: " + Slurp(log);
      }
      usleep(100 * 1000);
    }
    return Accepts(port_) ? "" : "the scripted catalog service did not listen: " + Slurp(log);
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(stdin_fd_);
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Where calls no action is left for go ("host:port"; "" for nowhere).
  void SetForward(const std::string& address) { WriteFile(forward_path(), address); }
  void SetScript(const std::string& script) { WriteFile(script_path(), script); }

  int port() const { return port_; }
  std::string script_path() const { return dir_ + "/script.json"; }
  std::string forward_path() const { return dir_ + "/forward"; }
  // One line per call: "METHOD ACTION".
  std::string calls_path() const { return dir_ + "/calls"; }
  std::string log_path() const { return dir_ + "/service.log"; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace e2e
}  // namespace orvex

#endif
