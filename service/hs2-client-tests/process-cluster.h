// Copyright (c) the Orvex developers.
//
// A whole cluster as processes for end-to-end tests: pennard, corvane over
// the warehouse's catalog directory, and one or three orvexd on free ports
// (their own 127.0.0.N each, or all on 127.0.0.1), sharing the warehouse's
// HDFS root. Tables come from the catalog directory: the warehouse's
// fixture objects and any DDL the options name, run against the directory
// before corvane takes it (as scripts/run --check does). Readiness is what
// scripts/run waits for: pennard's port accepting; corvane's
// "CatalogService started on port: " and its port; each orvexd's
// orvex-server.ready and catalog.ready, and then its membership listing
// every daemon. Only the processes started here are ever signalled.
//
//   Warehouse w;  w.Create();
//   ProcessCluster c;
//   ASSERT_EQ("", c.Start(w, ClusterOptions{}));
//   ... c.orvexd(0).hs2_port() ...  c.orvexd(1).process().Signal(SIGKILL);

#ifndef ORVEX_SERVICE_HS2_CLIENT_TESTS_PROCESS_CLUSTER_H
#define ORVEX_SERVICE_HS2_CLIENT_TESTS_PROCESS_CLUSTER_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/hs2-client-tests/e2e-daemon.h"

namespace orvex {
namespace e2e {

struct ClusterOptions {
  // 1 or 3 query daemons.
  int num_orvexd = 3;
  // All daemons on 127.0.0.1 (their own ports) instead of 127.0.0.N.
  bool one_ip = false;
  // Statements for the planner stand-in's command-line entry, run against
  // the catalog directory before corvane starts (CREATE TABLE ...).
  std::vector<std::string> ddl;
  // Added to every orvexd's (corvane's) command line.
  std::vector<std::string> orvexd_flags;
  std::vector<std::string> corvane_flags;
  // Added to every orvexd's JVM options. Without
  // -Dorvex.planner.data_hosts=... the planner lists every daemon's IP as a
  // replica host.
  std::string orvexd_jvm_options;
  // Flags of one orvexd alone, given its index and host (its own ports).
  std::function<std::vector<std::string>(int, const std::string&)> orvexd_own_flags;
  // How long one daemon may take to become ready: only a guard against a
  // hang (a loaded sanitizer build starts slowly).
  std::chrono::seconds ready_timeout{300};
};

// One daemon of the cluster: how to start it, and the running process.
class ClusterDaemon {
 public:
  // Whether the daemon is ready; polled until it holds.
  using ReadyCheck = std::function<bool(const ClusterDaemon&)>;

  ClusterDaemon(std::string name, std::string host, std::vector<std::string> argv,
                std::vector<std::pair<std::string, std::string>> env, std::string log,
                ReadyCheck ready)
      : name_(std::move(name)), host_(std::move(host)), argv_(std::move(argv)),
        env_(std::move(env)), log_(std::move(log)), ready_(std::move(ready)) {}

  // Starts the process (again: a restart appends to the log) without
  // waiting.
  std::string Spawn() {
    std::string error = process_.Spawn(argv_, env_, log_, started_once_);
    started_once_ = true;
    return error.empty() ? "" : name_ + ": " + error;
  }

  // Starts and waits until ready.
  std::string Start(std::chrono::seconds timeout) {
    std::string error = Spawn();
    return error.empty() ? AwaitReady(timeout) : error;
  }

  std::string AwaitReady(std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_.Running()) return name_ + " ended while starting:\n" + process_.Tail();
      if (ready_(*this)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return name_ + " was not ready in time:\n" + process_.Tail();
  }

  Process& process() { return process_; }
  const Process& process() const { return process_; }
  const std::string& name() const { return name_; }
  // The IP its internal services bind to.
  const std::string& host() const { return host_; }
  int port(const std::string& key) const {
    for (const auto& p : ports_) {
      if (p.first == key) return p.second;
    }
    return 0;
  }
  void set_port(const std::string& key, int port) { ports_.emplace_back(key, port); }

  int web_port() const { return port("web"); }
  int hs2_port() const { return port("hs2"); }
  int quendle_port() const { return port("quendle"); }
  // Where its profile log files go.
  std::string profile_dir() const { return profile_dir_; }
  void set_profile_dir(const std::string& dir) { profile_dir_ = dir; }
  int be_port() const { return port("be"); }
  // host:port of its internal service, as membership and errors name it.
  std::string backend_address() const { return host_ + ":" + std::to_string(be_port()); }

  int64_t Metric(const std::string& key) const { return WebMetric(web_port(), key); }
  std::string Log() const { return process_.Log(); }

 private:
  std::string name_;
  std::string host_;
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string log_;
  ReadyCheck ready_;
  std::string profile_dir_;
  std::vector<std::pair<std::string, int>> ports_;
  Process process_;
  bool started_once_ = false;
};

class ProcessCluster {
 public:
  ProcessCluster() = default;
  ProcessCluster(const ProcessCluster&) = delete;
  ProcessCluster& operator=(const ProcessCluster&) = delete;
  // Stops what it started, in reverse order.
  ~ProcessCluster() { Stop(); }

  // Runs the options' DDL against the warehouse's catalog directory, starts
  // every daemon and waits until each is ready and every orvexd lists all
  // of them; "" or what went wrong.
  std::string Start(const Warehouse& w, const ClusterOptions& options) {
    options_ = options;
    root_ = w.root();
    hdfs_root_ = w.hdfs_root();
    if (!options.ddl.empty()) {
      std::string error = RunCatalogCommand(options.ddl);
      if (!error.empty()) return error;
    }
    const std::string classpath = ORVEX_TEST_CLASSPATH;
    const int statestore_port = FreePort();
    const int catalog_port = FreePort();

    auto port_ready = [](const std::string& key) {
      return [key](const ClusterDaemon& d) { return Accepts(d.port(key)); };
    };
    const int pennard_web = FreePort();
    pennard_.reset(new ClusterDaemon(
        "pennard", "127.0.0.1",
        {PENNARD_PATH, "--logtostderr", "--state_store_port=" + std::to_string(statestore_port),
         "--webserver_interface=127.0.0.1", "--webserver_port=" + std::to_string(pennard_web)},
        {DaemonAsanOptions()}, root_ + "/pennard.log", port_ready("statestore")));
    pennard_->set_port("statestore", statestore_port);
    pennard_->set_port("web", pennard_web);

    const int corvane_web = FreePort();
    std::vector<std::string> corvane_argv = {
        CORVANE_PATH, "--logtostderr", "--hostname=127.0.0.1",
        "--catalog_service_port=" + std::to_string(catalog_port),
        "--catalog_service_bind_address=127.0.0.1",
        "--state_store_subscriber_port=" + std::to_string(FreePort()),
        "--state_store_subscriber_bind_address=127.0.0.1", "--state_store_host=127.0.0.1",
        "--state_store_port=" + std::to_string(statestore_port), "--webserver_interface=127.0.0.1",
        "--webserver_port=" + std::to_string(corvane_web)};
    for (const std::string& f : options.corvane_flags) corvane_argv.push_back(f);
    corvane_.reset(new ClusterDaemon(
        "corvane", "127.0.0.1", corvane_argv,
        {{"CLASSPATH", classpath},
         {"LIBHDFS_OPTS", "-Xmx512m -Dorvex.catalog.dir=" + catalog_dir()},
         {"ORVEX_HDFS_ROOT", hdfs_root_},
         {"ORVEX_HOME", ORVEX_BUILD_DIR},
         DaemonAsanOptions()},
        root_ + "/corvane.log", [](const ClusterDaemon& d) {
          return d.Log().find("CatalogService started on port: ") != std::string::npos &&
                 Accepts(d.port("catalog"));
        }));
    corvane_->set_port("catalog", catalog_port);
    corvane_->set_port("web", corvane_web);

    // Every daemon's IP holds a replica of every file (one shared root), so
    // the scheduler reads each range locally and balances the bytes; a
    // test can name other hosts.
    std::string jvm_options = options.orvexd_jvm_options;
    if (jvm_options.find("orvex.planner.data_hosts") == std::string::npos) {
      std::string hosts;
      for (int n = 0; n < options.num_orvexd; ++n) {
        const std::string host = options.one_ip ? "127.0.0.1" : "127.0.0." + std::to_string(n + 1);
        if (hosts.find(host) != std::string::npos) continue;
        hosts += (hosts.empty() ? "" : ",") + host;
      }
      jvm_options += " -Dorvex.planner.data_hosts=" + hosts;
    }

    for (int n = 0; n < options.num_orvexd; ++n) {
      const std::string host = options.one_ip ? "127.0.0.1" : "127.0.0." + std::to_string(n + 1);
      const int hs2 = FreePort(), be = FreePort(), web = FreePort(), quendle = FreePort();
      const std::string dir = root_ + "/orvexd-" + std::to_string(n + 1);
      if (system(("mkdir -p " + Quote(dir + "/scratch") + " " + Quote(dir + "/profiles")).c_str()) !=
          0) {
        return "mkdir " + dir;
      }
      std::vector<std::string> argv = {
          ORVEXD_PATH, "--logtostderr", "--hostname=" + host, "--be_bind_address=" + host,
          "--quendle_port=" + std::to_string(quendle), "--hs2_port=" + std::to_string(hs2),
          "--be_port=" + std::to_string(be),
          "--state_store_subscriber_port=" + std::to_string(FreePort()),
          "--state_store_subscriber_bind_address=" + host, "--state_store_host=127.0.0.1",
          "--state_store_port=" + std::to_string(statestore_port),
          "--catalog_service_host=127.0.0.1",
          "--catalog_service_port=" + std::to_string(catalog_port), "--scratch_dirs=" + dir + "/scratch",
          "--profile_log_dir=" + dir + "/profiles", "--log_dir=" + dir, "--log_query_to_file=false",
          "--webserver_interface=127.0.0.1", "--webserver_port=" + std::to_string(web)};
      for (const std::string& f : options.orvexd_flags) argv.push_back(f);
      if (options.orvexd_own_flags) {
        for (const std::string& f : options.orvexd_own_flags(n, host)) argv.push_back(f);
      }
      std::unique_ptr<ClusterDaemon> d(new ClusterDaemon(
          "orvexd-" + std::to_string(n + 1), host, argv,
          {{"CLASSPATH", classpath},
           {"LIBHDFS_OPTS", "-Xmx512m " + jvm_options},
           {"ORVEX_HDFS_ROOT", hdfs_root_},
           // The installation root holds the code generator's IR modules.
           {"ORVEX_HOME", ORVEX_BUILD_DIR},
           DaemonAsanOptions()},
          dir + "/orvexd.log", [](const ClusterDaemon& d) {
            return d.Metric("orvex-server.ready") == 1 && d.Metric("catalog.ready") == 1 &&
                   Accepts(d.hs2_port());
          }));
      d->set_port("hs2", hs2);
      d->set_port("quendle", quendle);
      d->set_port("be", be);
      d->set_port("web", web);
      d->set_profile_dir(dir + "/profiles");
      orvexd_.push_back(std::move(d));
    }

    std::string error = pennard_->Start(options.ready_timeout);
    if (error.empty()) error = corvane_->Start(options.ready_timeout);
    if (!error.empty()) return error;
    // The query daemons start together (each starts a JVM); each is awaited
    // in turn.
    for (auto& d : orvexd_) {
      error = d->Spawn();
      if (!error.empty()) return error;
    }
    for (auto& d : orvexd_) {
      error = d->AwaitReady(options.ready_timeout);
      if (!error.empty()) return error;
    }
    return AwaitMembership(options.num_orvexd);
  }

  // Waits until every running orvexd's scheduler (of those numbered in
  // 'which', when given: a stopped daemon answers no page) lists 'n'
  // backends.
  std::string AwaitMembership(int n, const std::vector<int>& which = {}) const {
    auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (size_t i = 0; i < orvexd_.size(); ++i) {
        const auto& d = orvexd_[i];
        if (!which.empty() && std::find(which.begin(), which.end(), static_cast<int>(i)) == which.end()) {
          continue;
        }
        if (d->process().Running() && d->Metric("simple-scheduler.num-backends") != n) all = false;
      }
      if (all) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string seen;
    for (const auto& d : orvexd_) {
      seen += " " + d->name() + "=" + std::to_string(d->Metric("simple-scheduler.num-backends"));
    }
    return "the membership did not reach " + std::to_string(n) + " backends:" + seen;
  }

  // Stops every daemon, in reverse start order.
  void Stop() {
    for (auto it = orvexd_.rbegin(); it != orvexd_.rend(); ++it) (*it)->process().Stop();
    if (corvane_ != nullptr) corvane_->process().Stop();
    if (pennard_ != nullptr) pennard_->process().Stop();
  }

  // The planner stand-in's command-line entry over the catalog directory
  // (only while corvane does not hold it); "" or its error output. Its
  // output (what SHOW statements print) in 'output' when given.
  std::string RunCatalogCommand(const std::vector<std::string>& statements,
                                std::string* output = nullptr) const {
    std::string command = "CLASSPATH=" + Quote(ORVEX_TEST_CLASSPATH) +
                          " ORVEX_HDFS_ROOT=" + Quote(hdfs_root_) + " timeout 600 " +
                          Quote(ORVEX_JAVA_PATH) +
                          " com.halvane.orvex.service.CatalogCommand --catalog-dir " +
                          Quote(catalog_dir());
    for (const std::string& s : statements) command += " " + Quote(s);
    int status = 0;
    std::string out = Capture(command + " 2>&1", &status);
    if (output != nullptr) *output = out;
    return status == 0 ? "" : "catalog command failed: " + out;
  }

  ClusterDaemon& pennard() { return *pennard_; }
  ClusterDaemon& corvane() { return *corvane_; }
  ClusterDaemon& orvexd(int i) { return *orvexd_.at(i); }
  int num_orvexd() const { return static_cast<int>(orvexd_.size()); }
  std::string catalog_dir() const { return root_ + "/catalog"; }
  const std::string& hdfs_root() const { return hdfs_root_; }
  const std::string& root() const { return root_; }
  const ClusterOptions& options() const { return options_; }

 private:
  ClusterOptions options_;
  std::string root_;
  std::string hdfs_root_;
  std::unique_ptr<ClusterDaemon> pennard_;
  std::unique_ptr<ClusterDaemon> corvane_;
  std::vector<std::unique_ptr<ClusterDaemon>> orvexd_;
};

}  // namespace e2e
}  // namespace orvex

#endif
