// Copyright (c) the Orvex developers.
//
// A throw-away PostgreSQL server for tests that check results against
// PostgreSQL: a fresh cluster in a temporary directory, reachable only
// through a Unix socket in that directory (no TCP), stopped and removed when
// the sandbox goes away, and also when the test process dies: a watchdog
// process holds the other end of a pipe and cleans up once it closes.
//
// initdb and postgres refuse to run as root; as root the sandbox runs them
// as the "postgres" user that the Debian package creates.

#ifndef ORVEX_UTIL_POSTGRES_SANDBOX_H
#define ORVEX_UTIL_POSTGRES_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvex {

class PostgresSandbox {
 public:
  PostgresSandbox() = default;
  ~PostgresSandbox() { Stop(); }

  PostgresSandbox(const PostgresSandbox&) = delete;
  PostgresSandbox& operator=(const PostgresSandbox&) = delete;

  // Creates and starts the cluster. Returns "" on success, otherwise what
  // went wrong, with the tail of the tool's output.
  std::string Start();

  // Runs a psql script (COPY ... FROM STDIN with inline data works) and
  // returns its unaligned, tuples-only output lines, fields separated by
  // '|', in 'rows'. Returns "" on success, otherwise the error.
  std::string RunScript(const std::string& script, std::vector<std::string>* rows);

  // Stops the server and removes its directory; waits for both.
  void Stop();

  // The server's version line, once started.
  const std::string& version() const { return version_; }

 private:
  // Runs 'argv' (a full path first) as the server's user, output to
  // 'log_file'; returns its exit status, or -1 when it could not run.
  int Run(const std::vector<std::string>& argv, const std::string& log_file, bool as_owner);
  std::string Tail(const std::string& file) const;

  std::string bin_dir_;
  std::string root_;
  std::string data_dir_;
  std::string version_;
  bool drop_privileges_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int watchdog_fd_ = -1;
  pid_t watchdog_pid_ = -1;
  int scripts_run_ = 0;
};

}  // namespace orvex

#endif
