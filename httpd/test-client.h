// Copyright (c) the Orvex developers.
//
// A raw HTTP client for tests: sends bytes exactly as given and reads what
// the server answers, so malformed and pipelined requests can be written.

#ifndef ORVEX_HTTPD_TEST_CLIENT_H
#define ORVEX_HTTPD_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace pelloch {

class TestClient {
 public:
  explicit TestClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until the peer closes or 'timeout_ms' passes without data.
  std::string ReadUntilClose(int timeout_ms = 20000) { return Read(nullptr, 0, timeout_ms); }

  // Reads until 'out' contains 'marker' 'count' times, or the peer closes.
  std::string ReadUntil(const std::string& marker, int count = 1, int timeout_ms = 20000) {
    return Read(&marker, count, timeout_ms);
  }

  // True once a read saw the peer close.
  bool closed() const { return closed_; }

  // True when nothing has arrived and the peer has not closed.
  bool Quiet() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
  }

 private:
  std::string Read(const std::string* marker, int count, int timeout_ms) {
    std::string out;
    closed_ = false;
    while (marker == nullptr || Count(out, *marker) < count) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// 'count' connections that have each sent half a request head and stopped.
inline std::vector<std::unique_ptr<TestClient>> OpenHalfHeads(int port, int count) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back(new TestClient(port));
    clients.back()->Send("GET /half HTTP/1.1\r\nHost: x\r\nX-Unfinished: ");
  }
  return clients;
}

// Threads of this process.
inline int ProcessThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The body of the reply to "GET <target>" on 127.0.0.1:<port> (empty when
// the reply has no complete head). The connection is closed after it.
inline std::string GetBody(int port, const std::string& target) {
  TestClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string reply = client.ReadUntilClose();
  size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : reply.substr(head_end + 4);
}

// The status line, the head and the body of the reply to "GET <target>".
struct HttpReply {
  std::string status;
  std::string headers;
  std::string body;
};

inline HttpReply HttpGet(int port, const std::string& target) {
  TestClient c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string all = c.ReadUntilClose();
  HttpReply r;
  size_t head_end = all.find("\r\n\r\n");
  r.status = all.substr(0, all.find("\r\n"));
  r.headers = all.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : all.substr(head_end + 4);
  return r;
}

}  // namespace pelloch

#endif
