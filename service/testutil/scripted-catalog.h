// Copyright (c) the Orvex developers.
//
// Catalog services for tests of the query daemon's calls to corvane: one
// scripted by the test that records every request, and a port whose peer
// breaks at the byte level (reads the request, then closes the connection
// or never answers).

#ifndef ORVEX_SERVICE_TESTUTIL_SCRIPTED_CATALOG_H
#define ORVEX_SERVICE_TESTUTIL_SCRIPTED_CATALOG_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "generated/CatalogService.h"
#include "rpc/rpc-test-util.h"

namespace orvex {

// The catalog service as the test scripts it; records every request.
class ScriptedCatalog : public CatalogServiceIf {
 public:
  std::function<void(TDdlExecResponse&, const TDdlExecRequest&)> exec_ddl;
  std::function<void(TResetMetadataResponse&, const TResetMetadataRequest&)> reset_metadata;
  std::function<void(TUpdateCatalogResponse&, const TUpdateCatalogRequest&)> update_catalog;

  void ExecDdl(TDdlExecResponse& out, const TDdlExecRequest& req) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      ddl_requests_.push_back(req);
    }
    if (exec_ddl) {
      exec_ddl(out, req);
      return;
    }
    out.result.version = ++version_;
    out.result.status.status_code = ::orvex::TStatusCode::OK;
  }
  void GetCatalogObject(TGetCatalogObjectResponse&, const TGetCatalogObjectRequest&) override {}
  void ResetMetadata(TResetMetadataResponse& out, const TResetMetadataRequest& req) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      reset_requests_.push_back(req);
    }
    if (reset_metadata) {
      reset_metadata(out, req);
      return;
    }
    out.result.version = ++version_;
  }
  void UpdateCatalog(TUpdateCatalogResponse& out, const TUpdateCatalogRequest& req) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      update_requests_.push_back(req);
    }
    if (update_catalog) {
      update_catalog(out, req);
      return;
    }
    out.result.version = ++version_;
    out.result.status.status_code = ::orvex::TStatusCode::OK;
  }
  void GetFunctions(TGetFunctionsResponse&, const TGetFunctionsRequest&) override {}
  void PrioritizeLoad(TPrioritizeLoadResponse&, const TPrioritizeLoadRequest&) override {}

  std::vector<TDdlExecRequest> ddl_requests() {
    std::lock_guard<std::mutex> l(lock_);
    return ddl_requests_;
  }
  std::vector<TResetMetadataRequest> reset_requests() {
    std::lock_guard<std::mutex> l(lock_);
    return reset_requests_;
  }
  std::vector<TUpdateCatalogRequest> update_requests() {
    std::lock_guard<std::mutex> l(lock_);
    return update_requests_;
  }

 private:
  std::mutex lock_;
  std::atomic<int64_t> version_{100};
  std::vector<TDdlExecRequest> ddl_requests_;
  std::vector<TResetMetadataRequest> reset_requests_;
  std::vector<TUpdateCatalogRequest> update_requests_;
};

// A catalog port whose peer misbehaves at the byte level: it reads the
// request and then closes the connection, or never answers.
class BrokenCatalogPort {
 public:
  explicit BrokenCatalogPort(bool answer_never) : answer_never_(answer_never) {
    fd_ = ListenOnFreePort(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BrokenCatalogPort() {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
      cv_.notify_all();
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (true) {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      // Part of the request arrives; then the peer breaks.
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      (void)n;
      if (answer_never_) {
        std::unique_lock<std::mutex> l(lock_);
        cv_.wait(l, [this] { return stop_; });
      }
      close(conn);
      std::lock_guard<std::mutex> l(lock_);
      if (stop_) return;
    }
  }

  bool answer_never_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace orvex

#endif
