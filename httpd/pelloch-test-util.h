// Copyright (c) the Orvex developers.
//
// Shared pieces of the engine's tests: an engine with a small test handler,
// a temporary document root, shell and curl helpers, a log collector and a
// self-signed certificate.

#ifndef ORVEX_HTTPD_PELLOCH_TEST_UTIL_H
#define ORVEX_HTTPD_PELLOCH_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch.h"
#include "httpd/test-client.h"

namespace pelloch {

// Polls 'cond' for up to 'seconds'.
template <typename F>
bool Eventually(F cond, double seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The status code curl reports for 'uri' on the engine at 'port' with the
// extra arguments 'args' (already quoted for the shell); "-" when curl
// printed nothing.
inline std::string CurlStatus(int port, const std::string& uri, const std::string& args = "") {
  std::string out = RunCommand("curl -s -o /dev/null -w '%{http_code}' " + args +
                               " 'http://127.0.0.1:" + std::to_string(port) + uri + "'");
  return out.empty() ? "-" : out;
}

// The port of an engine's listening socket 'index', or -1.
inline int BoundPort(const pl_context* ctx, int index = 0) {
  sockaddr_in** addrs;
  int count;
  if (pl_get_bound_addresses(ctx, &addrs, &count) != 0) return -1;
  int port = index < count ? ntohs(addrs[index]->sin_port) : -1;
  for (int i = 0; i < count; ++i) free(addrs[i]);
  free(addrs);
  return port;
}

// An engine with a test handler. The handler answers every URI except those
// under "/files/", which it leaves to the engine.
class Engine {
 public:
  ~Engine() { Stop(); }

  bool Start(std::vector<std::string> options) {
    std::vector<const char*> opts;
    bool has_ports = false;
    for (size_t i = 0; i < options.size(); i += 2) has_ports |= options[i] == "listening_ports";
    if (!has_ports) {
      options.push_back("listening_ports");
      options.push_back("127.0.0.1:0");
    }
    for (const std::string& o : options) opts.push_back(o.c_str());
    opts.push_back(nullptr);
    pl_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = &Engine::BeginRequest;
    cb.on_log_message = &Engine::LogMessage;
    ctx_ = pl_start(&cb, this, opts.data());
    return ctx_ != nullptr;
  }

  void Stop() {
    if (ctx_ != nullptr) pl_stop(ctx_);
    ctx_ = nullptr;
  }

  int port(int index = 0) { return BoundPort(ctx_, index); }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

  // Makes the handler wait in "/slow" until Release().
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int in_slow() { return in_slow_.load(); }

  pl_context* ctx() { return ctx_; }

 private:
  static int LogMessage(const pl_connection*, const char* msg) {
    fprintf(stderr, "pelloch: %s\n", msg);
    return 1;
  }

  static int BeginRequest(pl_connection* conn) {
    pl_request_info* ri = pl_get_request_info(conn);
    Engine* self = static_cast<Engine*>(ri->user_data);
    return self->Handle(conn, ri);
  }

  int Handle(pl_connection* conn, pl_request_info* ri) {
    std::string uri = ri->uri;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(std::string(ri->method) + " " + uri);
    }
    if (uri.compare(0, 7, "/files/") == 0) return 0;
    std::string body = "uri=[" + uri + "] query=[" + (ri->query_string ? ri->query_string : "-") +
                       "]";
    if (uri == "/slow") {
      in_slow_++;
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return released_; });
    } else if (uri == "/big") {
      body = std::string(3000, 'x');
    } else if (uri == "/echo") {
      char buf[100];
      int n = pl_read(conn, buf, sizeof(buf));
      body += " body=[" + std::string(buf, n > 0 ? n : 0) + "]";
    }
    pl_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n",
              body.size());
    pl_write(conn, body.data(), body.size());
    return 1;
  }

  pl_context* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> in_slow_{0};
  std::vector<std::string> seen_;
};

// Collects the engine's log messages for one test.
inline std::mutex log_mu;
inline std::string log_text;
inline int CollectLog(const pl_connection*, const char* msg) {
  std::lock_guard<std::mutex> l(log_mu);
  log_text += msg;
  log_text += "\n";
  return 1;
}

inline pl_context* StartRaw(std::vector<const char*> options) {
  {
    std::lock_guard<std::mutex> l(log_mu);
    log_text.clear();
  }
  options.push_back(nullptr);
  pl_callbacks cb;
  memset(&cb, 0, sizeof(cb));
  cb.on_log_message = &CollectLog;
  return pl_start(&cb, nullptr, options.data());
}

inline std::string LogText() {
  std::lock_guard<std::mutex> l(log_mu);
  return log_text;
}

// Status line of a reply.
inline std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// A fixture with a fresh temporary document root, removed afterwards.
class DocRootTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelloch-root-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    if (!root_.empty()) RunCommand("rm -rf '" + root_ + "'");
  }

  // Writes 'content' to the root-relative path 'rel' (leading '/').
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0600) {
    std::ofstream(root_ + rel, std::ios::binary) << content;
    chmod((root_ + rel).c_str(), mode);
  }
  void Mkdir(const std::string& rel) { mkdir((root_ + rel).c_str(), 0700); }

  // The raw reply to a GET of 'uri' with the extra head lines 'extra'.
  std::string Get(Engine* e, const std::string& uri, const std::string& extra = "") {
    return Send(e, "GET " + uri + " HTTP/1.1\r\n" + extra + "\r\n");
  }
  std::string Send(Engine* e, const std::string& request) {
    TestClient c(e->port());
    c.Send(request);
    return c.ReadUntilClose();
  }

  std::string root_;
};

// A self-signed certificate and key for "localhost" in one PEM file.
inline bool WriteSelfSignedPem(const std::string& path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san != nullptr) {
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
  }
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  FILE* f = fopen(path.c_str(), "w");
  ok = ok && f != nullptr && PEM_write_X509(f, x) == 1 &&
       PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return std::string(out, 32);
}

}  // namespace pelloch

#endif
