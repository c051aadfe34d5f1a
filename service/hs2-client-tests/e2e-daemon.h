// Copyright (c) the Orvex developers.
//
// What the end-to-end tests and benchmarks of the HiveServer2 front-end
// share: a fixture warehouse (text and Parquet tables under a local HDFS
// root, with a catalog directory the planner loads), one orvexd process on
// free loopback ports over it, and running an outside client process.

#ifndef ORVEX_SERVICE_HS2_CLIENT_TESTS_E2E_DAEMON_H
#define ORVEX_SERVICE_HS2_CLIENT_TESTS_E2E_DAEMON_H

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/java/planner-test-util.h"
#include "util/test-port.h"

namespace orvex {
namespace e2e {

// A port for a daemon's flag, held by this process until it exits, so no
// other test process's daemon and no outgoing connection takes it first.
inline int FreePort() { return PickTestPort(); }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The standard output of a shell command (its standard error goes to
// 'err_file' when given), and its exit status through 'status'.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''"; else q += c;
  }
  return q + "'";
}

// The warehouse: shop.customers (text), shop.orders (Parquet, written by an
// independent writer), shop.typed (text, one row of maxima, one of minima,
// one of NULLs), shop.broken (a Parquet table whose only file is not
// Parquet, so a scan of it fails while running), shop.sink (text, empty,
// for INSERT).
class Warehouse {
 public:
  static constexpr int kCustomers = 200;

  // 'orders' rows in the Parquet table; "" or what went wrong.
  std::string Create(int orders = 3000) {
    const std::string& root = dir_.path();
    for (const char* t : {"customers", "orders", "typed", "broken", "sink"}) {
      if (system(("mkdir -p " + Quote(root + "/hdfs/e2e/" + t)).c_str()) != 0) return "mkdir";
    }
    if (system(("mkdir -p " + Quote(root + "/catalog") + " " + Quote(root + "/scratch")).c_str()) != 0) {
      return "mkdir";
    }
    {
      std::ofstream out(root + "/hdfs/e2e/customers/part-0.csv");
      const char* regions[] = {"north", "south", "east", "west"};
      for (int i = 0; i < kCustomers; ++i) {
        int cents = (i * 137) % 100000;
        char balance[32];
        snprintf(balance, sizeof(balance), "%d.%02d", cents / 100, cents % 100);
        out << i << ",c" << i << "," << (i % 50 == 7 ? "\\N" : regions[i % 4]) << "," << balance
            << "\n";
      }
    }
    {
      std::ofstream out(root + "/hdfs/e2e/typed/part-0.csv", std::ios::binary);
      out << "1,true,127,32767,2147483647,9223372036854775807,1.5,2.25,"
             "9999999999999999999999999999.9999999999,2026-12-19 10:11:12.123456789,"
          << std::string("\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2 a\0b", 16) << "\n";
      out << "2,false,-128,-32768,-2147483648,-9223372036854775808,-1.5,-2.25,"
             "-9999999999999999999999999999.9999999999,1970-01-01 00:00:00.000000001,\n";
      out << "3,\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N\n";
    }
    WriteFile(root + "/hdfs/e2e/broken/part-0.parq", "this is not a Parquet file, only text\n");
    std::string command = "cd " + Quote(ORVEX_BENCHMARK_NODE_DIR) + " && NODE_PATH=" +
                          Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                          " node " + Quote(std::string(ORVEX_E2E_DIR) + "/write-parquet.js") + " " +
                          Quote(root + "/hdfs/e2e/orders/part-0.parq") + " " +
                          std::to_string(orders) + " 2>&1";
    int status = 0;
    std::string out = Capture(command, &status);
    if (status != 0) return "Parquet writer: " + out;

    std::vector<TCatalogObject> objects = {Database("default"), Database("shop")};
    objects.push_back(Table("shop", "customers",
                            {Col("id", Type(TPrimitiveType::INT)), Col("name", Type(TPrimitiveType::STRING)),
                             Col("region", Type(TPrimitiveType::STRING)),
                             Col("balance", Type(TPrimitiveType::DECIMAL, 10, 2))},
                            "/e2e/customers"));
    objects.push_back(Parquet(Table("shop", "orders",
                                    {Col("id", Type(TPrimitiveType::BIGINT)),
                                     Col("customer_id", Type(TPrimitiveType::INT)),
                                     Col("qty", Type(TPrimitiveType::INT)),
                                     Col("price", Type(TPrimitiveType::DOUBLE)),
                                     Col("note", Type(TPrimitiveType::STRING))},
                                    "/e2e/orders")));
    objects.push_back(Table("shop", "typed",
                            {Col("k", Type(TPrimitiveType::INT)), Col("b", Type(TPrimitiveType::BOOLEAN)),
                             Col("ti", Type(TPrimitiveType::TINYINT)), Col("si", Type(TPrimitiveType::SMALLINT)),
                             Col("i", Type(TPrimitiveType::INT)), Col("bi", Type(TPrimitiveType::BIGINT)),
                             Col("f", Type(TPrimitiveType::FLOAT)), Col("d", Type(TPrimitiveType::DOUBLE)),
                             Col("dec", Type(TPrimitiveType::DECIMAL, 38, 10)),
                             Col("ts", Type(TPrimitiveType::TIMESTAMP)), Col("s", Type(TPrimitiveType::STRING))},
                            "/e2e/typed"));
    objects.push_back(Parquet(Table("shop", "broken", {Col("v", Type(TPrimitiveType::BIGINT))},
                                    "/e2e/broken")));
    objects.push_back(Table("shop", "sink", {Col("id", Type(TPrimitiveType::INT))}, "/e2e/sink"));
    for (const TCatalogObject& o : extra_) objects.push_back(o);
    WriteCatalogFiles(root + "/catalog", objects);
    return "";
  }

  // A table added to the catalog by the next Create (benchmarks add theirs).
  void AddTable(const TCatalogObject& o) { extra_.push_back(o); }

  static TCatalogObject Parquet(TCatalogObject o) {
    for (auto& p : o.table.hdfs_table.partitions) p.second.fileFormat = THdfsFileFormat::PARQUET;
    return o;
  }

  std::string root() const { return dir_.path(); }
  std::string hdfs_root() const { return dir_.path() + "/hdfs"; }

 private:
  TempDir dir_;
  std::vector<TCatalogObject> extra_;
};

// The JSON text of a value (the clients' lines, messages of failures).
inline std::string ToJson(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Waits (a guard against a hang, never a measure) until 'condition' holds.
template <typename Condition>
bool Eventually(Condition condition, int seconds = 300) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// A program started as a child process, its standard output and error in a
// log file. The child dies with the test process; Stop sends SIGKILL (no
// daemon has a clean stop of its own) and reaps it. Only the PID started
// here is ever signalled.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // 'env' is added to this process's environment for the child; "" or what
  // went wrong.
  std::string Spawn(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const std::string& log, bool append = false) {
    Stop();
    log_ = log;
    std::vector<std::string> args_copy = argv;
    pid_ = fork();
    if (pid_ < 0) return "no fork";
    if (pid_ == 0) {
      // A test that is killed takes its daemons with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> args;
      for (std::string& a : args_copy) args.push_back(&a[0]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return "";
  }

  // Sends 'sig' to the child while it runs.
  void Signal(int sig) {
    if (Running()) kill(pid_, sig);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // A stopped child dies of SIGKILL as well; waiting reaps it.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Whether the child has not ended (a stopped child runs); reaps it when
  // it has, so its PID is never signalled after it may have been reused.
  bool Running() const {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  std::string Log() const { return Slurp(log_); }
  // The end of the log, or a sanitizer's report whole when there is one.
  std::string Tail() const {
    std::string log = Log();
    size_t report = log.find("ERROR: AddressSanitizer");
    if (report == std::string::npos) report = log.find("runtime error:");
    if (report != std::string::npos) return log.substr(report, 30000);
    return log.size() > 8000 ? log.substr(log.size() - 8000) : log;
  }

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_; }

 private:
  mutable pid_t pid_ = -1;
  std::string log_;
};

// Whether something accepts connections on host:port.
inline bool Accepts(int port, const std::string& host = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    return false;
  }
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // A connect to a port nobody serves can pick that very port from the
  // ephemeral range and connect to itself: that is no daemon accepting.
  if (ok) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (local.sin_port == addr.sin_port && local.sin_addr.s_addr == addr.sin_addr.s_addr) ok = false;
  }
  close(fd);
  return ok;
}

// The body of a daemon's "/jsonmetrics?metric=KEY" page on 127.0.0.1:web_port
// ("" when it cannot be read).
inline std::string MetricPage(int web_port, const std::string& key) {
  return Capture("curl -s --max-time 60 " +
                 Quote("http://127.0.0.1:" + std::to_string(web_port) + "/jsonmetrics?metric=" + key));
}

// The value of a counter or gauge (-1 when it cannot be read; booleans read
// as 1 and 0).
inline int64_t WebMetric(int web_port, const std::string& key) {
  std::string body = MetricPage(web_port, key);
  size_t colon = body.find(':');
  if (colon == std::string::npos) return -1;
  size_t start = body.find_first_not_of(" \t\n", colon + 1);
  if (start == std::string::npos) return -1;
  if (body.compare(start, 4, "true") == 0) return 1;
  if (body.compare(start, 5, "false") == 0) return 0;
  try {
    return std::stoll(body.substr(start));
  } catch (...) {
    return -1;
  }
}

// What every sanitized daemon of these tests runs with: the JVM handles
// SIGSEGV itself, and keeps allocations LeakSanitizer cannot see.
inline std::pair<std::string, std::string> DaemonAsanOptions() {
  return {"ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"};
}

// One orvexd over a warehouse, on free loopback ports, its output in a log
// file. Stopped (SIGKILL: the daemon has no clean stop of its own) and
// waited for by the destructor.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // "" once the daemon logged "Orvex has started." and its HiveServer2 port
  // accepts connections, or what went wrong.
  // 'binary' is a test build of the daemon, 'env' added to its
  // environment.
  std::string Start(const Warehouse& w, const std::vector<std::string>& flags,
                    const std::string& binary = ORVEXD_PATH,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    hs2_port_ = FreePort();
    web_port_ = FreePort();
    quendle_port_ = FreePort();
    const int quendle_port = quendle_port_;
    const int be_port = FreePort();
    std::vector<std::string> argv = {
        binary, "--use_statestore=false", "--logtostderr", "--hostname=127.0.0.1",
        "--be_bind_address=127.0.0.1", "--webserver_interface=127.0.0.1",
        "--webserver_port=" + std::to_string(web_port_), "--scratch_dirs=" + w.root() + "/scratch",
        "--quendle_port=" + std::to_string(quendle_port), "--hs2_port=" + std::to_string(hs2_port_),
        "--be_port=" + std::to_string(be_port), "--log_query_to_file=false",
        "--log_dir=" + w.root()};
    for (const std::string& f : flags) argv.push_back(f);
    std::vector<std::pair<std::string, std::string>> all_env = {
        {"CLASSPATH", ORVEX_TEST_CLASSPATH},
        {"LIBHDFS_OPTS", "-Xmx512m -Dorvex.planner.catalog_dir=" + w.root() + "/catalog"},
        {"ORVEX_HDFS_ROOT", w.hdfs_root()},
        // The installation root holds the code generator's IR modules.
        {"ORVEX_HOME", ORVEX_BUILD_DIR},
        DaemonAsanOptions()};
    all_env.insert(all_env.end(), env.begin(), env.end());
    std::string error =
        process_.Spawn(argv, all_env, w.root() + "/orvexd-" + std::to_string(hs2_port_) + ".log");
    if (!error.empty()) return error;
    // Start-up creates a JVM and loads the planner: minutes under a loaded
    // sanitizer build are possible, so the wait is only a guard.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_.Running()) return "orvexd ended while starting:\n" + Tail();
      if (Log().find("Orvex has started.") != std::string::npos && Accepts(hs2_port_)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "orvexd did not start:\n" + Tail();
  }

  void Stop() { process_.Stop(); }
  bool Running() const { return process_.Running(); }
  static bool Accepts(int port) { return e2e::Accepts(port); }

  // The value of a counter or gauge from the daemon's /jsonmetrics page
  // (-1 when it cannot be read).
  int64_t Metric(const std::string& key) const { return WebMetric(web_port_, key); }

  std::string Log() const { return process_.Log(); }
  std::string Tail() const { return process_.Tail(); }

  int hs2_port() const { return hs2_port_; }
  int web_port() const { return web_port_; }
  int quendle_port() const { return quendle_port_; }
  pid_t pid() const { return process_.pid(); }

 private:
  Process process_;
  int hs2_port_ = 0;
  int web_port_ = 0;
  int quendle_port_ = 0;
};

// Starts 'argv' (not under 'timeout', so that a kill reaches the client
// itself) and reads the first line it prints; the caller kills and reaps
// '*pid'.
inline std::string StartClientReadLine(const std::vector<std::string>& argv, pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  *pid = fork();
  if (*pid < 0) return "";
  if (*pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return line;
}

// The lines of every file in 'dir' (log files: one entry a line).
inline std::vector<std::string> FileLines(const std::string& dir) {
  std::string text = Capture("cat " + Quote(dir) + "/* 2>/dev/null");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Profile log lines ("<ms> <query id> <archive>") decoded by
// profile-lines.py over the Python bindings in 'bindings': one JSON object
// per line, or the decoder's error output ('status' its exit status).
inline std::string DecodeProfileLines(const std::vector<std::string>& lines,
                                      const std::string& bindings, int* status) {
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return Capture("printf '%s' " + Quote(joined) + " | /usr/bin/python3 " +
                     Quote(std::string(ORVEX_E2E_DIR) + "/profile-lines.py") + " " +
                     Quote(bindings) + " 2>&1",
                 status);
}

// The command lines of the two clients.
inline std::string PythonClient(const std::string& script, const std::string& args) {
  return "timeout 900 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/" + script) + " " +
         Quote(ORVEX_CLIENT_PY) + " " + args;
}

inline std::string NodeClient(const std::string& script, const std::string& args) {
  return "NODE_PATH=" + Quote(std::string(ORVEX_HS2_PEER_DIR) + "/node_modules:" +
                              std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
         " timeout 900 node " + Quote(std::string(ORVEX_E2E_DIR) + "/" + script) + " " + args;
}

// The text duckdb-rows.js prints for 'sql' (one JSON array of rows, or an
// object with the error).
inline std::string DuckDbOutput(const std::string& sql) {
  return Capture("NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                 " timeout 300 node " + Quote(std::string(ORVEX_E2E_DIR) + "/duckdb-rows.js") +
                 " " + Quote(sql));
}

// The rows of one line duckdb-rows.js printed (values as text, NULL as
// "NULL"), or the error in 'error'.
inline std::vector<std::vector<std::string>> ParseDuckDbRows(const std::string& out,
                                                             std::string* error) {
  std::vector<std::vector<std::string>> rows;
  rapidjson::Document d;
  d.Parse(out.c_str());
  if (d.HasParseError() || !d.IsArray()) {
    *error = "DuckDB: " + out;
    return rows;
  }
  for (const rapidjson::Value& r : d.GetArray()) {
    std::vector<std::string> row;
    for (const rapidjson::Value& c : r.GetArray()) {
      row.push_back(c.IsNull() ? "NULL" : c.GetString());
    }
    rows.push_back(row);
  }
  return rows;
}

// DuckDB's rows of one statement, or the error in 'error'.
inline std::vector<std::vector<std::string>> DuckDbRows(const std::string& sql,
                                                        std::string* error) {
  return ParseDuckDbRows(DuckDbOutput(sql), error);
}

// DuckDB's answers to many statements from one process: for each its rows
// and its error ("" when it ran).
struct DuckDbAnswer {
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

inline std::vector<DuckDbAnswer> DuckDbRowsOfEach(const std::vector<std::string>& sql) {
  rapidjson::Document list(rapidjson::kArrayType);
  for (const std::string& s : sql) {
    list.PushBack(rapidjson::Value(s.c_str(), list.GetAllocator()), list.GetAllocator());
  }
  // Through a file: the list outgrows what one command-line argument holds.
  char path[] = "/tmp/duckdb-statements-XXXXXX";
  const int fd = mkstemp(path);
  std::string out;
  if (fd >= 0) {
    close(fd);
    WriteFile(path, ToJson(list));
    out = Capture("NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                  " timeout 600 node " + Quote(std::string(ORVEX_E2E_DIR) + "/duckdb-rows.js") + " < " +
                  Quote(path));
    unlink(path);
  }
  std::vector<DuckDbAnswer> answers;
  std::istringstream lines(out);
  std::string line;
  while (answers.size() < sql.size() && std::getline(lines, line)) {
    DuckDbAnswer a;
    a.rows = ParseDuckDbRows(line, &a.error);
    answers.push_back(a);
  }
  while (answers.size() < sql.size()) answers.push_back({{}, "DuckDB printed no line; its output: " + out});
  return answers;
}

}  // namespace e2e
}  // namespace orvex

#endif
