// Copyright (c) the Orvex developers.
//
// DuckDB as a benchmark peer: a node process running node/query-peer.js
// (one in-memory database, one thread unless Start is given more) that executes one SQL statement per
// request over a pipe. A benchmark loads its data once (CREATE TABLE ...
// read_csv of the file its own rows came from) and then times Run() of the
// query against its own plan in one paired run. The pipe round trip costs
// well under a millisecond, against queries of hundreds.
//
// The npm package is looked up in the directory given (a flag), else
// $ORVEX_NODE_MODULES, else benchmarks/node/node_modules where scripts/setup
// installs it.

#ifndef ORVEX_BENCHMARKS_DUCKDB_PEER_H
#define ORVEX_BENCHMARKS_DUCKDB_PEER_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace orvex {

class DuckDbPeer {
 public:
  // The node_modules directory holding @duckdb/node-api, or "" when there is
  // none. 'override_dir' (a flag's value) wins when set.
  static std::string FindModules(const std::string& override_dir) {
    std::string dir = override_dir;
    if (dir.empty() && getenv("ORVEX_NODE_MODULES") != nullptr) dir = getenv("ORVEX_NODE_MODULES");
    if (dir.empty()) dir = std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules";
    return std::filesystem::exists(dir + "/@duckdb/node-api") ? dir : "";
  }

  DuckDbPeer() = default;
  DuckDbPeer(const DuckDbPeer&) = delete;
  DuckDbPeer& operator=(const DuckDbPeer&) = delete;

  ~DuckDbPeer() {
    if (in_ != nullptr) fclose(in_);  // end of input: the script ends
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Starts the process with the package of 'modules', DuckDB running on
  // 'threads' threads; "" or what went wrong.
  std::string Start(const std::string& modules, int threads = 1) {
    const std::string thread_arg = std::to_string(threads < 1 ? 1 : threads);
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return "no pipe";
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return "no pipe";
    }
    const std::string script = std::string(ORVEX_BENCHMARK_NODE_DIR) + "/query-peer.js";
    pid_ = fork();
    if (pid_ < 0) return "no fork";
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[0]);
      close(to_child[1]);
      close(from_child[0]);
      close(from_child[1]);
      setenv("NODE_PATH", modules.c_str(), 1);
      execl("/usr/bin/node", "node", script.c_str(), thread_arg.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    if (in_ == nullptr || out_ == nullptr) {
      // Closing our ends lets the script see the end of its input and stop.
      if (in_ == nullptr) close(to_child[1]);
      if (out_ == nullptr) close(from_child[0]);
      return "no stream";
    }
    std::string line = ReadLine();
    return line == "ready" ? "" : "DuckDB peer did not start: '" + line + "'";
  }

  // Runs 'sql' (one line); "" with the number of rows and the text of the
  // first row's first value, or the error.
  std::string Run(const std::string& sql, int64_t* rows = nullptr, std::string* first = nullptr) {
    if (in_ == nullptr || out_ == nullptr) return "DuckDB peer not started";
    if (sql.find('\n') != std::string::npos) return "one line per statement";
    fputs(sql.c_str(), in_);
    fputc('\n', in_);
    fflush(in_);
    std::string line = ReadLine();
    size_t space = line.find(' ');
    if (line.empty() || line[0] < '0' || line[0] > '9' || space == std::string::npos) {
      return "DuckDB: " + (line.empty() ? std::string("no answer") : line);
    }
    if (rows != nullptr) *rows = std::stoll(line.substr(0, space));
    if (first != nullptr) *first = line.substr(space + 1);
    return "";
  }

 private:
  std::string ReadLine() {
    std::string s;
    char buf[4096];
    while (fgets(buf, sizeof(buf), out_) != nullptr) {
      s += buf;
      if (!s.empty() && s.back() == '\n') break;
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace orvex

#endif
