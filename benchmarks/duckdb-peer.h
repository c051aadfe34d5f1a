// Copyright (c) the Orvex developers.
//
// DuckDB as a benchmark peer: a node process (@duckdb/node-api, one thread,
// an in-memory database) that runs its setup statement once and then
// answers one query per request, so that the benchmark times the query
// alone, paired with its subject in the same run (paired-run.h).
//
//   DuckDbPeer peer;
//   std::string error = peer.Start(modules, dir, "CREATE TABLE t AS ...",
//                                  "SELECT count(*) FROM t");
//   DuckDbPeer::Answer a = peer.Query();  // rows, first cell of the first row

#ifndef ORVEX_BENCHMARKS_DUCKDB_PEER_H
#define ORVEX_BENCHMARKS_DUCKDB_PEER_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvex {

// The node_modules directory holding @duckdb/node-api: 'flag' when given,
// else $ORVEX_NODE_MODULES, else 'setup_dir'/node_modules (the one
// scripts/setup installs); "" when none of them has the package.
inline std::string DuckDbModules(const std::string& flag, const std::string& setup_dir) {
  std::string modules = flag;
  if (modules.empty() && getenv("ORVEX_NODE_MODULES") != nullptr) {
    modules = getenv("ORVEX_NODE_MODULES");
  }
  if (modules.empty()) modules = setup_dir + "/node_modules";
  return std::filesystem::exists(modules + "/@duckdb/node-api") ? modules : "";
}

class DuckDbPeer {
 public:
  struct Answer {
    int64_t rows = -1;  // -1: the query failed
    std::string first;  // the first cell of the first row, as text
  };

  // Starts the peer, which runs the statement 'setup' and waits for
  // queries of 'query'; "" once it is ready, else what went wrong. The
  // peer's script goes into 'dir'.
  std::string Start(const std::string& modules, const std::string& dir, const std::string& setup,
                    const std::string& query) {
    std::string script = dir + "/duckdb-peer.js";
    std::ofstream(script) <<
        "const { DuckDBInstance } = require('@duckdb/node-api');\n"
        "const readline = require('readline');\n"
        "(async () => {\n"
        "  const db = await DuckDBInstance.create(':memory:', { threads: '1' });\n"
        "  const con = await db.connect();\n"
        "  await con.run(process.argv[2]);\n"
        "  process.stdout.write('ready\\n');\n"
        "  const rl = readline.createInterface({ input: process.stdin });\n"
        "  for await (const line of rl) {\n"
        "    const r = await con.runAndReadAll(process.argv[3]);\n"
        "    const rows = r.getRows();\n"
        "    const first = rows.length > 0 ? String(rows[0][0]) : '';\n"
        "    process.stdout.write(rows.length + ' ' + first + '\\n');\n"
        "  }\n"
        "})().catch((e) => { process.stdout.write('error ' + e.message + '\\n'); "
        "process.exit(1); });\n";
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return "no pipe";
    pid_ = fork();
    if (pid_ < 0) return "no fork";
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      setenv("NODE_PATH", modules.c_str(), 1);
      execl("/usr/bin/node", "node", script.c_str(), setup.c_str(), query.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    std::string line = ReadLine();
    return line == "ready" ? "" : "DuckDB peer: '" + line + "'";
  }

  // One run of the query.
  Answer Query() {
    fputs("q\n", in_);
    fflush(in_);
    std::string line = ReadLine();
    Answer answer;
    size_t space = line.find(' ');
    if (line.empty() || line[0] < '0' || line[0] > '9' || space == std::string::npos) {
      answer.first = line;
      return answer;
    }
    answer.rows = std::stoll(line.substr(0, space));
    answer.first = line.substr(space + 1);
    return answer;
  }

  ~DuckDbPeer() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  std::string ReadLine() {
    char buf[4096];
    if (fgets(buf, sizeof(buf), out_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace orvex

#endif
