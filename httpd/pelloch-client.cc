// Copyright (c) the Orvex developers.
//
// The engine's client calls (pl_connect, pl_download) and the storing of
// multipart uploads (pl_upload).

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"

namespace pelloch {
namespace {

void SetError(char* ebuf, size_t ebuf_len, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void SetError(char* ebuf, size_t ebuf_len, const char* fmt, ...) {
  if (ebuf == nullptr || ebuf_len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ebuf, ebuf_len, fmt, ap);
  va_end(ap);
}

// How long a client call waits for a connection, a TLS handshake step or a
// write before giving up: a silent server must not hold the caller forever.
std::atomic<int> client_timeout_ms{30000};

// Bounds connect(), the TLS handshake's reads and every later write on 'fd'.
void SetSocketTimeouts(int fd) {
  int ms = client_timeout_ms.load();
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A connected IPv4 stream socket, or -1 with the reason in 'ebuf'. Every
// address the name resolves to is tried in order.
int ConnectSocket(const char* host, int port, sockaddr_in* remote, char* ebuf,
                  size_t ebuf_len) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    SetError(ebuf, ebuf_len, "getaddrinfo(%s): %s", host,
             rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  if (found == nullptr) SetError(ebuf, ebuf_len, "getaddrinfo(%s): no address", host);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetError(ebuf, ebuf_len, "socket(): %s", strerror(errno));
      break;
    }
    *remote = *reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    remote->sin_port = htons(static_cast<uint16_t>(port));
    SetSocketTimeouts(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(remote), sizeof(*remote)) == 0) break;
    // A connect() cut short by the send time-out reports EINPROGRESS.
    SetError(ebuf, ebuf_len, "connect(%s:%d): %s", host, port,
             errno == EINPROGRESS ? "timed out" : strerror(errno));
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

// Why the last TLS step failed: the certificate check's verdict when it
// failed, else the library's oldest queued error.
std::string TlsFailure(SSL* ssl) {
  long verify = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  unsigned long err = ERR_get_error();
  return err == 0 ? "handshake failed" : ERR_error_string(err, nullptr);
}

// A TLS session over 'fd' whose peer proved to be 'host', or null with the
// reason in 'ebuf'.
SSL* StartTls(int fd, const char* host, int port, const char* ca_file, char* ebuf,
              size_t ebuf_len) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    SetError(ebuf, ebuf_len, "%s", "SSL_CTX_new error");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int trusted = ca_file != nullptr ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                                   : SSL_CTX_set_default_verify_paths(ctx);
  if (trusted != 1) {
    SetError(ebuf, ebuf_len, "cannot load trusted certificates %s: %s",
             ca_file != nullptr ? ca_file : "(system)", TlsFailure(nullptr).c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The session keeps its own reference to the context.
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
  if (ssl == nullptr) {
    SetError(ebuf, ebuf_len, "%s", "SSL_new error");
    return nullptr;
  }
  // The certificate must name the host that was asked for: its address when
  // it was given as one, else its DNS name (also sent as SNI).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  struct in_addr ip;
  bool named = inet_pton(AF_INET, host, &ip) == 1
                   ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1
                   : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                         SSL_set_tlsext_host_name(ssl, host) == 1;
  if (!named || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    SetError(ebuf, ebuf_len, "TLS connection to %s:%d failed: %s", host, port,
             TlsFailure(ssl).c_str());
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

pl_connection* Connect(const char* host, int port, int use_ssl, const char* ca_file, char* ebuf,
                       size_t ebuf_len) {
  if (host == nullptr) {
    SetError(ebuf, ebuf_len, "%s", "NULL host");
    return nullptr;
  }
  if (port < 0 || port > 65535) {
    SetError(ebuf, ebuf_len, "connect(%s:%d): invalid port", host, port);
    return nullptr;
  }
  sockaddr_in remote {};
  int fd = ConnectSocket(host, port, &remote, ebuf, ebuf_len);
  if (fd < 0) return nullptr;
  SSL* ssl = nullptr;
  if (use_ssl) {
    ssl = StartTls(fd, host, port, ca_file, ebuf, ebuf_len);
    if (ssl == nullptr) {
      close(fd);
      return nullptr;
    }
  }
  pl_connection* conn = NewClientConnection(fd, ssl, remote);
  if (conn == nullptr) SetError(ebuf, ebuf_len, "calloc(): %s", strerror(ENOMEM));
  return conn;
}

pl_connection* Download(const char* host, int port, int use_ssl, const char* ca_file,
                        char* ebuf, size_t ebuf_len, const char* fmt, va_list ap) {
  if (ebuf != nullptr && ebuf_len > 0) ebuf[0] = '\0';
  pl_connection* conn = Connect(host, port, use_ssl, ca_file, ebuf, ebuf_len);
  if (conn == nullptr) return nullptr;
  char err[100] = "";
  if (pl_vprintf(conn, fmt, ap) <= 0) {
    SetError(ebuf, ebuf_len, "%s", "Error sending request");
  } else if (!ReadReplyHead(conn, err, sizeof(err))) {
    SetError(ebuf, ebuf_len, "%s", err);
  } else {
    return conn;
  }
  FreeClientConnection(conn);
  return nullptr;
}

// ---- uploads ----

constexpr int kUploadBufferSize = 8192;
constexpr size_t kMaxBoundary = 99;
constexpr size_t kMaxFileName = 1023;

// The boundary of a multipart Content-Type; empty when there is none.
std::string Boundary(const char* content_type) {
  if (content_type == nullptr) return "";
  const char* b = strcasestr(content_type, "boundary=");
  if (b == nullptr) return "";
  b += 9;
  size_t len = *b == '"' ? strcspn(++b, "\"") : strcspn(b, " \t;");
  return std::string(b, len > kMaxBoundary ? kMaxBoundary : len);
}

// The file name of a part's head ('head_len' bytes); false when the part
// carries no file. The last Content-Disposition line that names one wins.
bool PartFileName(const char* head, int head_len, std::string* name) {
  bool found = false;
  std::string text(head, head_len);
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find("\r\n", at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 2;
    if (strncasecmp(line.c_str(), "Content-Disposition:", 20) != 0) continue;
    // filename= only as its own parameter, not the tail of another one.
    for (size_t f = line.find("filename=\""); f != std::string::npos;
         f = line.find("filename=\"", f + 1)) {
      if (line[f - 1] != ' ' && line[f - 1] != ';') continue;
      size_t start = f + 10;
      size_t end = line.find('"', start);
      if (end == std::string::npos) break;
      *name = line.substr(start, std::min(end - start, kMaxFileName));
      found = true;
      break;
    }
  }
  return found;
}

// The name a file is stored under: what follows the last "/" or "\", so an
// uploaded name never leaves the destination directory. Empty when nothing
// usable is left.
std::string StoredName(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  std::string base = sep == std::string::npos ? name : name.substr(sep + 1);
  if (base == "." || base == "..") return "";
  return base;
}

class Uploader {
 public:
  Uploader(pl_connection* conn, const std::string& boundary)
      : conn_(conn), delimiter_("\r\n--" + boundary) {}

  // Stores the parts into 'dir'; the number of files stored.
  int Run(const char* dir) {
    int stored = 0;
    for (;;) {
      Fill();
      int head_len = HeadLength(buf_, len_);
      if (head_len <= 0) break;
      std::string name;
      bool has_file = PartFileName(buf_, head_len, &name);
      Drop(head_len);
      std::string base = has_file ? StoredName(name) : "";
      if (base.empty()) {
        // A plain form field, or a file input left empty: passed over.
        if (!CopyPart(-1)) break;
        continue;
      }
      std::string path = std::string(dir) + "/" + base;
      if (path.size() >= 4096) break;
      // Exclusively: an existing file, or a link planted in the directory,
      // is never written through.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) break;
      bool complete = CopyPart(fd);
      complete = close(fd) == 0 && complete;
      if (!complete) {
        unlink(path.c_str());
        break;
      }
      ++stored;
      NotifyFileUploaded(conn_, path.c_str());
    }
    return stored;
  }

 private:
  // Reads body bytes until the buffer is full or the body ends.
  void Fill() {
    while (len_ < kUploadBufferSize) {
      int n = pl_read(conn_, buf_ + len_, kUploadBufferSize - len_);
      if (n <= 0) break;
      len_ += n;
    }
  }

  void Drop(int n) {
    memmove(buf_, buf_ + n, len_ - n);
    len_ -= n;
  }

  bool Write(int fd, int n) {
    for (int done = 0; fd >= 0 && done < n;) {
      ssize_t w = write(fd, buf_ + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<int>(w);
    }
    return true;
  }

  // Copies the part's data to 'fd' (discards it when -1) up to its
  // delimiter, which is dropped too. False when the body ended first or a
  // write failed.
  bool CopyPart(int fd) {
    const int dlen = static_cast<int>(delimiter_.size());
    for (;;) {
      // The delimiter counts only with one more byte after it, which tells
      // the last delimiter ("--") from the others.
      for (int i = 0; i + dlen < len_; ++i) {
        if (memcmp(buf_ + i, delimiter_.data(), dlen) == 0) {
          if (!Write(fd, i)) return false;
          Drop(i + dlen);
          return true;
        }
      }
      if (len_ > dlen) {
        int keep = dlen;
        if (!Write(fd, len_ - keep)) return false;
        Drop(len_ - keep);
      }
      int before = len_;
      Fill();
      if (len_ == before) return false;
    }
  }

  pl_connection* conn_;
  const std::string delimiter_;
  char buf_[kUploadBufferSize];
  int len_ = 0;
};

}  // namespace

void SetClientTimeoutMsForTesting(int ms) { client_timeout_ms = ms; }

}  // namespace pelloch

extern "C" {

pl_connection* pl_connect(const char* host, int port, int use_ssl, char* ebuf, size_t ebuf_len) {
  return pelloch::Connect(host, port, use_ssl, nullptr, ebuf, ebuf_len);
}

pl_connection* pl_connect_with_ca(const char* host, int port, int use_ssl, const char* ca_file,
                                  char* ebuf, size_t ebuf_len) {
  return pelloch::Connect(host, port, use_ssl, ca_file, ebuf, ebuf_len);
}

pl_connection* pl_download(const char* host, int port, int use_ssl, char* ebuf, size_t ebuf_len,
                           const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pl_connection* conn = pelloch::Download(host, port, use_ssl, nullptr, ebuf, ebuf_len, fmt, ap);
  va_end(ap);
  return conn;
}

pl_connection* pl_download_with_ca(const char* host, int port, int use_ssl, const char* ca_file,
                                   char* ebuf, size_t ebuf_len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pl_connection* conn = pelloch::Download(host, port, use_ssl, ca_file, ebuf, ebuf_len, fmt, ap);
  va_end(ap);
  return conn;
}

void pl_close_connection(pl_connection* conn) {
  if (conn != nullptr) pelloch::FreeClientConnection(conn);
}

int pl_upload(pl_connection* conn, const char* dir) {
  std::string boundary = pelloch::Boundary(pl_get_header(conn, "Content-Type"));
  if (boundary.empty() || dir == nullptr) return 0;
  pelloch::Uploader uploader(conn, boundary);
  return uploader.Run(dir);
}

}  // extern "C"
