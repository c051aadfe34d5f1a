// Copyright (c) the Orvex developers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"
#include "httpd/pelloch-internal.h"
#include "httpd/pelloch.h"

namespace pelloch {
namespace {

// An engine whose handler stores uploads posted to "/upload" in a directory
// and answers "/nolength" without a Content-Length.
class UploadEngine {
 public:
  explicit UploadEngine(std::string dir) : dir_(std::move(dir)) {}
  // Runs before the members are destroyed, so the engine is told to stop while mu_ and the vectors
  // its callbacks use still exist. ctx_ is null when Start was not called or failed.
  ~UploadEngine() {
    if (ctx_ != nullptr) pl_stop(ctx_);
  }

  // Port 0 lets the kernel pick a free port, which port() then looks up. 'this' goes in as the
  // user data that the static callbacks cast back to reach the object.
  bool Start() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", nullptr};
    pl_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = &UploadEngine::BeginRequest;
    cb.file_uploaded = &UploadEngine::FileUploaded;
    cb.on_log_message = &CollectLog;
    ctx_ = pl_start(&cb, this, options);
    return ctx_ != nullptr;
  }

  int port() { return BoundPort(ctx_); }

  // The results of pl_upload, one per upload request, in order.
  std::vector<int> results() {
    // The caller gets a copy made under the lock, so it can look at the result while an engine
    // thread appends to the vector.
    std::lock_guard<std::mutex> l(mu_);
    return results_;
  }
  std::vector<std::string> uploaded() {
    std::lock_guard<std::mutex> l(mu_);
    return uploaded_;
  }

 private:
  // Any URI other than "/nolength" is treated as an upload. The reply's body is the number of
  // files stored, which is how the curl tests learn the result.
  static int BeginRequest(pl_connection* conn) {
    auto* self = static_cast<UploadEngine*>(pl_get_request_info(conn)->user_data);
    const std::string uri = pl_get_request_info(conn)->uri;
    if (uri == "/nolength") {
      pl_printf(conn, "%s", "HTTP/1.1 200 OK\r\nX-Test: yes\r\n\r\nall of it");
      return 1;
    }
    // Called without holding mu_: storing a file reports it through FileUploaded, which takes the
    // same non-recursive mutex and would deadlock.
    int n = pl_upload(conn, self->dir_.c_str());
    {
      // Recorded before the reply is written, so a client that has read the reply finds its count
      // here. When the client has gone away, this is the only place the count can be seen.
      std::lock_guard<std::mutex> l(self->mu_);
      self->results_.push_back(n);
    }
    // The length is that of the decimal count: 3 gives "Content-Length: 1" and the body "3". This
    // holds up to 99 files.
    pl_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%d", n < 10 ? 1 : 2, n);
    return 1;
  }

  // The path is the destination directory, a slash and the stored name. The uploader reports a
  // file only after it was written and closed completely.
  static void FileUploaded(pl_connection* conn, const char* path) {
    auto* self = static_cast<UploadEngine*>(pl_get_request_info(conn)->user_data);
    std::lock_guard<std::mutex> l(self->mu_);
    self->uploaded_.push_back(path);
  }

  const std::string dir_;
  pl_context* ctx_ = nullptr;
  // Guards results_ and uploaded_, which the engine's callbacks fill while the test's thread reads
  // them.
  std::mutex mu_;
  std::vector<int> results_;
  std::vector<std::string> uploaded_;
};

class PellochUploadTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    Mkdir("/in");
    Mkdir("/out");
    // in_ ends with a slash because the tests append bare file names to it in curl arguments. out_
    // has none, since the uploader adds its own and the reported paths are compared with out_ +
    // "/name".
    in_ = root_ + "/in/";
    out_ = root_ + "/out";
  }

  // Returns what curl prints: the count from the reply, or curl's error text, which then shows up
  // in the failed comparison. 'args' passes through a shell, so a value with a semicolon needs
  // quotes.
  std::string Upload(UploadEngine* e, const std::string& args) {
    return RunCommand("curl -sS --max-time 20 " + args + " http://127.0.0.1:" +
                      std::to_string(e->port()) + "/upload 2>&1");
  }

  std::string in_, out_;
};

TEST_F(PellochUploadTest, CurlFilesAreStoredUnderTheirBaseNames) {
  // Data that looks like delimiters and spans several buffer fills.
  std::string binary;
  // 7 and 256 share no factor, so all 256 byte values occur. 40000 bytes are nearly five fills of
  // the uploader's 8192-byte buffer, and the tail added below starts like a delimiter ("\r\n--")
  // without the boundary after it.
  for (int i = 0; i < 40000; ++i) binary += static_cast<char>(i * 7 % 256);
  binary += "\r\n--\r\n--X\r\n";
  Write("/in/one.bin", binary);
  Write("/in/two.txt", "second file\r\n");
  Write("/in/esc", "escaping");
  Write("/in/back", "backslash");
  Write("/in/empty", "");
  UploadEngine e(out_);
  ASSERT_TRUE(e.Start());

  // The answer is 2, not 3: the "note" field has no file name, so its data is read past without
  // being stored or counted.
  EXPECT_EQ("2", Upload(&e, "-F note=hello -F a=@" + in_ + "one.bin -F b=@" + in_ + "two.txt"));
  EXPECT_EQ(binary, ReadFile(out_ + "/one.bin"));
  EXPECT_EQ("second file\r\n", ReadFile(out_ + "/two.txt"));

  // Names the client gives never leave the directory.
  EXPECT_EQ("3", Upload(&e, "-F 'a=@" + in_ + "esc;filename=../x' -F 'b=@" + in_ +
                                "back;filename=..\\\\y' -F 'c=@" + in_ +
                                "empty;filename=/etc/z'"));
  // Only what follows the last slash or backslash is kept: "../x" becomes "x" and "/etc/z" becomes
  // "z". The empty file counts as stored too, as its delimiter is found at offset 0 and nothing is
  // written.
  EXPECT_EQ("escaping", ReadFile(out_ + "/x"));
  EXPECT_EQ("backslash", ReadFile(out_ + "/y"));
  EXPECT_EQ("", ReadFile(out_ + "/z"));
  struct stat st;
  // This is where "../x" would have landed if it had been joined to out_ unchanged.
  EXPECT_NE(0, stat((root_ + "/x").c_str(), &st));
  EXPECT_NE(0, stat("/etc/z", &st));
  EXPECT_EQ((std::vector<std::string>{out_ + "/one.bin", out_ + "/two.txt", out_ + "/x",
                                      out_ + "/y", out_ + "/z"}),
            e.uploaded());

  // An existing file is never replaced, also not through a planted link;
  // storing stops there.
  symlink((root_ + "/in/two.txt").c_str(), (out_ + "/link").c_str());
  // "x" exists from the request before, so the exclusive open fails and the loop ends at the first
  // part. The second part is not looked at, hence 0.
  EXPECT_EQ("0", Upload(&e, "-F 'a=@" + in_ + "esc;filename=x' -F b=@" + in_ + "two.txt"));
  // An exclusive create fails on a symbolic link whatever it points to, so the link's target keeps
  // its text, as checked below.
  EXPECT_EQ("0", Upload(&e, "-F 'a=@" + in_ + "esc;filename=link'"));
  EXPECT_EQ("escaping", ReadFile(out_ + "/x"));
  EXPECT_EQ("second file\r\n", ReadFile(in_ + "two.txt"));
  // Not multipart: nothing stored.
  EXPECT_EQ("0", Upload(&e, "-d a=b"));
  // Two files from the first request and three from the second; the three requests after them
  // added none.
  EXPECT_EQ(5u, e.uploaded().size());
}

// A client that asks for the go-ahead gets it when the handler first reads
// the body, and only then sends the upload.
TEST_F(PellochUploadTest, ExpectContinueGetsTheGoAhead) {
  UploadEngine e(out_);
  ASSERT_TRUE(e.Start());
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"go.txt\"\r\n\r\n"
      "after the go-ahead\r\n--B--\r\n";
  TestClient c(e.port());
  c.Send("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  // Only the head has been sent so far, so this interim reply must come from the handler's first
  // read, not from the arrival of the body.
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", c.ReadUntil("\r\n\r\n"));
  c.Send(body);
  EXPECT_NE(std::string::npos, c.ReadUntil("\r\n\r\n").find("200 OK"));
  ASSERT_TRUE(Eventually([&] { return !e.results().empty(); }));
  EXPECT_EQ(1, e.results()[0]);
  EXPECT_EQ("after the go-ahead", ReadFile(out_ + "/go.txt"));

  // A body that came with the head needs no go-ahead, and a request without
  // the header gets none.
  TestClient d(e.port());
  d.Send("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string reply = d.ReadUntil("\r\n\r\n");
  // The final status line must be the very first thing received; an interim 100 reply in front of
  // it would move it from offset 0.
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK")) << reply;
}

TEST_F(PellochUploadTest, APartCutShortLeavesNoFile) {
  UploadEngine e(out_);
  ASSERT_TRUE(e.Start());
  const std::string part1 =
      "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"whole.txt\"\r\n\r\n"
      "complete\r\n";
  // More than two buffers of data, so part of it is already written to cut.txt when the connection
  // ends.
  const std::string part2 =
      "--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"cut.txt\"\r\n\r\n" +
      std::string(20000, 'c');
  {
    TestClient c(e.port());
    // The announced length is far above the roughly 20 KB sent, so the engine still expects data
    // when the socket closes. The boundary is quoted here to take the other branch of its parsing.
    c.Send("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"B\"\r\n"
           "Content-Length: 100000\r\n\r\n" + part1 + part2);
  }  // the client goes away in the middle of the second part
  ASSERT_TRUE(Eventually([&] { return !e.results().empty(); }));
  EXPECT_EQ(1, e.results()[0]);
  EXPECT_EQ("complete", ReadFile(out_ + "/whole.txt"));
  // -A lists hidden names as well, so this shows that the partial cut.txt was removed and nothing
  // else was left behind.
  EXPECT_EQ("whole.txt\n", RunCommand("ls -A " + out_));
}

// A CA, a server certificate it signed for "localhost" only, and another CA.
class PellochDownloadTest : public DocRootTest {
 protected:
  // The commands are chained with &&, so elsewhere.pem, the last product, exists only when the
  // steps before it succeeded. Both server certificates come from the same request and key and
  // differ in their subjectAltName. Each .pem joins certificate and key, as the engine is given
  // one file.
  void SetUp() override {
    DocRootTest::SetUp();
    const std::string d = "cd '" + root_ + "' && ";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    RunCommand(d + "openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 2 "
               "-subj /CN=orvex-test-ca 2>&1 && "
               "openssl req" + key + "-keyout server.key -out server.csr -subj /CN=localhost "
               "2>&1 && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-out server.crt -days 2 -extfile ext.cnf 2>&1 && "
               "cat server.crt server.key > server.pem && "
               "openssl req -x509" + key + "-keyout other.key -out other.pem -days 2 "
               "-subj /CN=other-ca 2>&1 && "
               "printf 'subjectAltName=DNS:elsewhere.test\\n' > ext2.cnf && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-out elsewhere.crt -days 2 -extfile ext2.cnf 2>&1 && "
               "cat elsewhere.crt server.key > elsewhere.pem");
    ca_ = root_ + "/ca.pem";
    other_ca_ = root_ + "/other.pem";
    server_pem_ = root_ + "/server.pem";
    elsewhere_pem_ = root_ + "/elsewhere.pem";
    struct stat st;
    ASSERT_EQ(0, stat(server_pem_.c_str(), &st));
    ASSERT_EQ(0, stat(elsewhere_pem_.c_str(), &st));
    ASSERT_EQ(0, stat(other_ca_.c_str(), &st));
  }

  std::string ca_, other_ca_, server_pem_, elsewhere_pem_;
};

// Stops at the end of the body and on a read error alike, so callers compare the whole text to
// notice a body cut short.
std::string ReadBody(pl_connection* conn) {
  std::string body;
  char buf[1000];
  int n;
  while ((n = pl_read(conn, buf, sizeof(buf))) > 0) body.append(buf, n);
  return body;
}

TEST_F(PellochDownloadTest, TlsDownloadFromTheEngineVerifiesThePeer) {
  Engine e;
  ASSERT_TRUE(e.Start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", server_pem_}));
  const int port = e.port();
  const char* request = "GET /hello?x=1 HTTP/1.0\r\nHost: localhost\r\n\r\n";
  char ebuf[256];

  pl_connection* conn =
      pl_download_with_ca("localhost", port, 1, ca_.c_str(), ebuf, sizeof(ebuf), "%s", request);
  ASSERT_NE(nullptr, conn) << ebuf;
  EXPECT_STREQ("", ebuf);
  const pl_request_info* ri = pl_get_request_info(conn);
  // For a reply, the request fields hold the pieces of the status line in order: "HTTP/1.1 200 OK"
  // puts the version in method, the code in uri and the reason in http_version.
  EXPECT_STREQ("HTTP/1.1", ri->method);
  EXPECT_STREQ("200", ri->uri);
  EXPECT_STREQ("OK", ri->http_version);
  EXPECT_EQ(1, ri->is_ssl);
  EXPECT_STREQ("text/plain", pl_get_header(conn, "content-type"));
  EXPECT_EQ("uri=[/hello] query=[x=1]", ReadBody(conn));
  pl_close_connection(conn);
  conn = pl_download_with_ca("localhost", port, 1, ca_.c_str(), ebuf, sizeof(ebuf), "%s",
                             "GET /files/none HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_NE(nullptr, conn) << ebuf;
  EXPECT_STREQ("404", pl_get_request_info(conn)->uri);
  // The reason phrase keeps its inner space; only the first two pieces end at a space.
  EXPECT_STREQ("Not Found", pl_get_request_info(conn)->http_version);
  EXPECT_EQ("Error 404: Not Found\nNot Found", ReadBody(conn));
  pl_close_connection(conn);

  // The system's trusted authorities, pointed at the test CA the way
  // OpenSSL lets an operator do it.
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  conn = pl_download("localhost", port, 1, ebuf, sizeof(ebuf), "%s", request);
  // Removed before the failures below, one of which relies on the system's own authorities not
  // knowing the test CA.
  unsetenv("SSL_CERT_FILE");
  ASSERT_NE(nullptr, conn) << ebuf;
  EXPECT_EQ("uri=[/hello] query=[x=1]", ReadBody(conn));
  pl_close_connection(conn);

  // Each case connects to the same running engine and differs only in the name asked for or the
  // authorities trusted. 'reason' is the certificate check's own verdict, which is reported in
  // preference to the library's queued errors.
  struct Failure {
    const char* host;
    const char* ca;
    const char* reason;
  } failures[] = {
      {"localhost", other_ca_.c_str(), "unable to get local issuer certificate"},
      {"localhost", nullptr, "unable to get local issuer certificate"},  // system CAs only
      {"127.0.0.1", ca_.c_str(), "IP address mismatch"},  // the name is not in the certificate
  };
  for (const Failure& f : failures) {
    conn = pl_download_with_ca(f.host, port, 1, f.ca, ebuf, sizeof(ebuf), "%s", request);
    EXPECT_EQ(nullptr, conn) << f.host;
    EXPECT_NE(nullptr, strstr(ebuf, f.reason)) << ebuf;
    // This prefix belongs to the handshake step, so it rules out a failed connect or an unreadable
    // CA file as the cause.
    EXPECT_NE(nullptr, strstr(ebuf, "TLS connection to ")) << ebuf;
    if (conn != nullptr) pl_close_connection(conn);
  }
  // A certificate from the right CA for another host name.
  Engine other;
  ASSERT_TRUE(other.Start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", elsewhere_pem_}));
  // The certificate's common name is still "localhost", but OpenSSL ignores that once a DNS
  // subjectAltName is present, so only "elsewhere.test" counts.
  conn = pl_connect_with_ca("localhost", other.port(), 1, ca_.c_str(), ebuf, sizeof(ebuf));
  EXPECT_EQ(nullptr, conn);
  EXPECT_NE(nullptr, strstr(ebuf, "hostname mismatch")) << ebuf;
  if (conn != nullptr) pl_close_connection(conn);
  e.Stop();
}

TEST_F(PellochDownloadTest, PlainDownloadAndItsErrors) {
  UploadEngine e(root_);
  ASSERT_TRUE(e.Start());
  const int port = e.port();
  char ebuf[256];
  // Without Content-Length the body runs until the server closes.
  pl_connection* conn = pl_download("localhost", port, 0, ebuf, sizeof(ebuf),
                                    "GET /%s HTTP/1.0\r\n\r\n", "nolength");
  ASSERT_NE(nullptr, conn) << ebuf;
  EXPECT_STREQ("200", pl_get_request_info(conn)->uri);
  EXPECT_STREQ("yes", pl_get_header(conn, "X-Test"));
  EXPECT_EQ(0, pl_get_request_info(conn)->is_ssl);
  EXPECT_EQ("all of it", ReadBody(conn));
  pl_close_connection(conn);

  // A TLS client against a plain server fails the handshake.
  EXPECT_EQ(nullptr, pl_download("127.0.0.1", port, 1, ebuf, sizeof(ebuf), "%s", "GET /\r\n\r\n"));
  EXPECT_NE(nullptr, strstr(ebuf, "TLS connection to 127.0.0.1:")) << ebuf;

  EXPECT_EQ(nullptr, pl_connect(nullptr, port, 0, ebuf, sizeof(ebuf)));
  EXPECT_STREQ("NULL host", ebuf);
  // Without the range check the port would be cut to 16 bits: with 8080, 65536 + 8080 = 73616
  // would become 8080 again and reach the running engine.
  EXPECT_EQ(nullptr, pl_connect("127.0.0.1", 65536 + port, 0, ebuf, sizeof(ebuf)));
  EXPECT_EQ("connect(127.0.0.1:" + std::to_string(65536 + port) + "): invalid port",
            std::string(ebuf));
  // The .invalid domain is reserved and does not resolve. Only the 35 characters of the prefix are
  // compared, because the text after it comes from the system's resolver.
  EXPECT_EQ(nullptr, pl_connect("no-such-host.invalid", port, 0, ebuf, sizeof(ebuf)));
  EXPECT_EQ(0, strncmp(ebuf, "getaddrinfo(no-such-host.invalid): ", 35)) << ebuf;
  // A port nobody listens on: one of an engine that has stopped.
  int closed_port;
  {
    UploadEngine gone(root_);
    ASSERT_TRUE(gone.Start());
    closed_port = gone.port();
  }
  EXPECT_EQ(nullptr, pl_connect("127.0.0.1", closed_port, 0, ebuf, sizeof(ebuf)));
  EXPECT_EQ("connect(127.0.0.1:" + std::to_string(closed_port) + "): Connection refused",
            std::string(ebuf));
  // A server that closes without a reply.
  pl_context* refusing = StartRaw({"listening_ports", "127.0.0.1:0",
                                   "access_control_list", "-0.0.0.0/0"});
  ASSERT_NE(nullptr, refusing);
  EXPECT_EQ(nullptr, pl_download("127.0.0.1", BoundPort(refusing), 0, ebuf, sizeof(ebuf), "%s",
                                 "GET / HTTP/1.0\r\n\r\n"));
  // Which text appears depends on timing: the close may be noticed while the request is being
  // written or only when the reply is read.
  const std::string reason = ebuf;
  EXPECT_TRUE(reason == "Client closed connection" || reason == "Error sending request")
      << reason;
  pl_stop(refusing);
  // The error text is cut to the caller's buffer.
  char tiny[5];
  // Five bytes hold four characters and the terminator, so "NULL host" becomes "NULL".
  EXPECT_EQ(nullptr, pl_connect(nullptr, port, 0, tiny, sizeof(tiny)));
  EXPECT_STREQ("NULL", tiny);
}

// A server that takes the connection but never says anything: the TLS
// handshake gives up after the client time-out instead of waiting forever.
TEST(PellochClientTimeoutTest, SilentServerEndsTheHandshake) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 4));  // the kernel completes connections; nobody accepts
  socklen_t len = sizeof(addr);
  // The port was left at 0 for bind, so the one the kernel chose is read back here, in network
  // byte order.
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  // Must come before the connect, which copies the value into the new socket's options: 300 ms
  // becomes 0 s and 300000 us.
  SetClientTimeoutMsForTesting(300);
  char ebuf[256];
  pl_connection* conn = pl_connect("127.0.0.1", ntohs(addr.sin_port), 1, ebuf, sizeof(ebuf));
  // Puts back the initial value before anything is checked, since the setting is shared by the
  // whole process and later tests would inherit the short limit.
  SetClientTimeoutMsForTesting(30000);
  EXPECT_EQ(nullptr, conn);
  EXPECT_NE(nullptr, strstr(ebuf, "TLS connection to 127.0.0.1:")) << ebuf;
  if (conn != nullptr) pl_close_connection(conn);
  close(listener);
}

}  // namespace
}  // namespace pelloch
