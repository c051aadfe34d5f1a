// Copyright (c) the Orvex developers.

#include "util/postgres-sandbox.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvex {

// The newest installed server: /usr/lib/postgresql/<version>/bin.
static std::string FindBinDir() {
  // With no match glob returns non-zero, dirs stays empty and the caller gets "", which Start
  // turns into its message about a missing server.
  glob_t matches;
  std::vector<std::string> dirs;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      std::string path = matches.gl_pathv[i];
      // Cuts the tool's name off, so "/usr/lib/postgresql/16/bin/initdb" leaves
      // "/usr/lib/postgresql/16/bin".
      dirs.push_back(path.substr(0, path.size() - strlen("/initdb")));
    }
  }
  globfree(&matches);
  if (dirs.empty()) return "";
  // Versions compare as numbers: as text "9.6" would sort after "16", while stoi reads 9 and 16
  // and puts 16 last.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(strlen("/usr/lib/postgresql/"))) <
           std::stoi(b.substr(strlen("/usr/lib/postgresql/")));
  });
  return dirs.back();
}

// Keeps the last 2000 bytes, where a tool's final error stands; a 2500-byte log comes back as
// "..." plus 2000 bytes. A file that cannot be opened gives "".
std::string PostgresSandbox::Tail(const std::string& file) const {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  if (all.size() > 2000) all = "..." + all.substr(all.size() - 2000);
  return all;
}

// Forks, redirects the child's streams and waits for it. The child reports its own failures as
// exit codes: 126 when it cannot change user, 127 when the exec fails. A child killed by a signal
// gives -1, like a failed fork.
int PostgresSandbox::Run(const std::vector<std::string>& argv, const std::string& log_file,
                         bool as_owner) {
  // The pointers refer into argv's strings, which outlive the call; execv needs the closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before the change of user, so the log is created with the caller's rights. Truncating
    // it keeps an earlier run's output out of Tail.
    int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (as_owner && drop_privileges_) {
      // Groups go first and the user id last: after setuid the process would no longer have the
      // right to change its groups. _exit leaves the parent's exit handlers and buffered output
      // alone.
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Until the watchdog runs, each failure removes the directory itself and clears root_. Later
// failures just return: root_ stays set and Stop, or the destructor, lets the watchdog clean up.
std::string PostgresSandbox::Start() {
  bin_dir_ = FindBinDir();
  if (bin_dir_.empty()) {
    return "no PostgreSQL server under /usr/lib/postgresql/*/bin (scripts/setup installs it)";
  }
  if (geteuid() == 0) {
    struct passwd* pw = getpwnam("postgres");
    if (pw == nullptr) return "running as root, and there is no 'postgres' user to run the server";
    drop_privileges_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/orvex-pg.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "cannot create a temporary directory";
  root_ = pattern;
  data_dir_ = root_ + "/data";
  if (drop_privileges_ && chown(root_.c_str(), uid_, gid_) != 0) {
    rmdir(root_.c_str());
    root_.clear();
    return "cannot hand " + std::string(pattern) + " to the 'postgres' user";
  }

  // The watchdog: once every write end of the pipe is closed (this object
  // stops, or the process dies), it stops the server and removes the
  // directory. Only this process holds the write end: it is closed on exec.
  int fds[2];
  // Close-on-exec matters twice: the server would otherwise inherit the write end and keep the
  // pipe open, and the watchdog's shell would wait for its own copy to close.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    rmdir(root_.c_str());
    root_.clear();
    return "cannot create the watchdog pipe";
  }
  // Nothing is ever written to the pipe, so read blocks until end of file. The semicolons let rm
  // run even if no server was up to be stopped, and -w makes it wait for one that was.
  std::string cleanup = "read ignored; exec >/dev/null 2>&1; '" + bin_dir_ +
                        "/pg_ctl' stop -m immediate -w -D '" + data_dir_ + "'; rm -rf '" +
                        root_ + "'";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    rmdir(root_.c_str());
    root_.clear();
    return "cannot start the watchdog";
  }
  if (pid == 0) {
    // The duplicate on descriptor 0 does not carry close-on-exec, so the shell can read from it.
    dup2(fds[0], 0);
    if (drop_privileges_) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    }
    // A new session: a signal meant for the test's process group must not
    // stop the cleanup.
    setsid();
    execl("/bin/sh", "sh", "-c", cleanup.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  watchdog_fd_ = fds[1];
  watchdog_pid_ = pid;

  std::string log = root_ + "/initdb.log";
  // The C locale makes text sort by byte value, whatever the host's settings. The user name must
  // match the -U that RunScript passes.
  if (Run({bin_dir_ + "/initdb", "-D", data_dir_, "--auth=trust", "--username=orvex",
           "--no-sync", "--locale=C", "--encoding=UTF8"},
          log, true) != 0) {
    return "initdb failed:\n" + Tail(log);
  }
  // No TCP at all: only the socket in the sandbox's directory. Anonymous
  // shared memory and memory-mapped files for the dynamic segments, so a
  // small /dev/shm in a container does not matter.
  log = root_ + "/pg_ctl.log";
  std::string options = "-c listen_addresses= -k " + root_ +
                        " -c fsync=off -c dynamic_shared_memory_type=mmap"
                        " -c shared_buffers=16MB -c max_connections=10";
  if (Run({bin_dir_ + "/pg_ctl", "start", "-w", "-t", "120", "-D", data_dir_, "-l",
           root_ + "/server.log", "-o", options},
          log, true) != 0) {
    return "the server did not start:\n" + Tail(log) + "\n" + Tail(root_ + "/server.log");
  }
  // The first query also proves that a client gets through the socket.
  std::vector<std::string> rows;
  std::string error = RunScript("SELECT version();", &rows);
  if (!error.empty()) return error;
  if (!rows.empty()) version_ = rows[0];
  return "";
}

// Each call gets its own numbered .sql, .out and .log files, so results stay apart from psql's
// messages.
std::string PostgresSandbox::RunScript(const std::string& script,
                                       std::vector<std::string>* rows) {
  rows->clear();
  if (root_.empty()) return "the server is not started";
  std::string base = root_ + "/script-" + std::to_string(scripts_run_++);
  {
    std::ofstream out(base + ".sql", std::ios::binary);
    out << script;
    if (!out.good()) return "cannot write " + base + ".sql";
  }
  // psql itself runs as the test's user: the server trusts every local
  // connection as the sandbox's superuser.
  int status = Run({bin_dir_ + "/psql", "-X", "-q", "-A", "-t", "-F", "|", "-v",
                    "ON_ERROR_STOP=1", "-h", root_, "-U", "orvex", "-d", "postgres", "-f",
                    base + ".sql", "-o", base + ".out"},
                   base + ".log", false);
  if (status != 0) return "psql failed (" + std::to_string(status) + "):\n" + Tail(base + ".log");
  std::ifstream in(base + ".out");
  for (std::string line; std::getline(in, line);) rows->push_back(line);
  return "";
}

// The pipe must be closed before the wait, as its end of file is what starts the cleanup. Both
// members go back to -1, so a second call, such as the destructor's, does nothing.
void PostgresSandbox::Stop() {
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
  if (watchdog_pid_ > 0) {
    int status;
    waitpid(watchdog_pid_, &status, 0);
    watchdog_pid_ = -1;
  }
  root_.clear();
}

}  // namespace orvex
