// Copyright (c) the Orvex developers.
//
// File serving as a real client sees it: curl against an engine on a
// temporary document root.

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"

namespace pelloch {
namespace {

// An engine that serves everything itself, its log in LogText().
class FileEngine {
 public:
  // Covers a test that an ASSERT ends early; after an explicit Stop it does nothing.
  ~FileEngine() { Stop(); }
  // 'options' alternates names and values. It is taken by value so that the port pair can be
  // added, and port 0 lets the kernel pick a free one. Stop must come before a second Start,
  // because ctx_ is overwritten.
  bool Start(std::vector<std::string> options) {
    options.push_back("listening_ports");
    options.push_back("127.0.0.1:0");
    std::vector<const char*> opts;
    // These pointers refer to the strings in 'options', which must not grow from here on.
    for (const std::string& o : options) opts.push_back(o.c_str());
    ctx_ = StartRaw(opts);
    if (ctx_ == nullptr) return false;
    sockaddr_in** addrs;
    int count;
    if (pl_get_bound_addresses(ctx_, &addrs, &count) != 0) return false;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addrs[0]->sin_port));
    // Each address is an allocation of its own, and so is the array that holds them; the caller
    // frees both.
    for (int i = 0; i < count; ++i) free(addrs[i]);
    free(addrs);
    return true;
  }
  void Stop() {
    if (ctx_ != nullptr) pl_stop(ctx_);
    // Cleared so that the destructor does not stop the same engine twice. url_ keeps the old port
    // until the next Start.
    ctx_ = nullptr;
  }
  // curl's output for 'uri' with the extra arguments 'args'.
  std::string Curl(const std::string& args, const std::string& uri) const {
    // The URL is in single quotes, so the shell leaves "?" and "%" in 'uri' alone, but 'uri' must
    // not contain a single quote. 'args' goes in as it is and brings its own quotes. Errors of
    // curl join the output and so show up in a failed comparison.
    return RunCommand("curl -sS --max-time 20 " + args + " '" + url_ + uri + "' 2>&1");
  }
  // "<status> <body>" for 'uri'.
  std::string StatusAndBody(const std::string& args, const std::string& uri) const {
    // curl writes the -w text after the body, so a body "start" with status 200 gives "start 200".
    return Curl("-w ' %{http_code}' " + args, uri);
  }
  std::string Status(const std::string& args, const std::string& uri) const {
    return Curl("-o /dev/null -w '%{http_code}' " + args, uri);
  }
  const std::string& url() const { return url_; }

 private:
  pl_context* ctx_ = nullptr;
  std::string url_;
};

// The value of header 'name' in a head that curl printed, or "-".
std::string Header(const std::string& head, const std::string& name) {
  // The leading line break keeps the name from matching the tail of a longer header name. The case
  // must match too: "Etag", not "ETag".
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "-";
  // Skips the line break, the name and ": ". For "Etag" that is 4 + 4 = 8 characters.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class PellochFilesTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    Mkdir("/files");
    // Byte i is the digit i % 10, so a range of ten bytes that starts at a multiple of ten reads
    // "0123456789".
    for (int i = 0; i < 100; ++i) hundred_ += static_cast<char>('0' + i % 10);
    Write("/files/hundred.txt", hundred_);
  }
  std::string hundred_;
};

TEST_F(PellochFilesTest, RangesAndValidators) {
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_}));
  const std::string uri = "/files/hundred.txt";
  EXPECT_EQ("0123456789 206", e.StatusAndBody("-r 0-9", uri));
  EXPECT_EQ("0123456789 206", e.StatusAndBody("-r 90-", uri));
  // The end is cut to the last byte, 99. The reply is still a 206, although it carries the whole
  // file.
  EXPECT_EQ(hundred_ + " 206", e.StatusAndBody("-r 0-500", uri));
  // The file ends at byte 99, so a range from 200 has nothing to send; Content-Range then gives
  // the size alone.
  std::string head = e.Curl("-i -r 200-", uri);
  EXPECT_EQ(0u, head.find("HTTP/1.1 416 Requested Range Not Satisfiable\r\n")) << head;
  EXPECT_EQ("bytes */100", Header(head, "Content-Range"));
  EXPECT_EQ("0", Header(head, "Content-Length"));

  head = e.Curl("-I", uri);
  const std::string tag = Header(head, "Etag");
  const std::string modified = Header(head, "Last-Modified");
  // Without this check a missing header would go on as the tag "-" into the If-None-Match requests
  // below.
  ASSERT_NE("-", tag) << head;
  // curl -z sends If-Modified-Since with the date (or the file's time).
  EXPECT_EQ("304", e.Status("-z '" + modified + "'", uri));
  EXPECT_EQ("304", e.Status("-z '" + root_ + "/files/hundred.txt'", uri));
  EXPECT_EQ("200", e.Status("-z 'Mon, 01 Jan 2001 00:00:00 GMT'", uri));
  EXPECT_EQ("304", e.Status("-H 'If-None-Match: " + tag + "'", uri));
  EXPECT_EQ("200", e.Status("-H 'If-None-Match: \"0.0\"'", uri));
  head = e.Curl("-i -H 'If-None-Match: " + tag + "'", uri);
  EXPECT_EQ("0", Header(head, "Content-Length"));
  // -i prints the head and then the body, so the blank line must be the last thing in the output.
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << head;  // no body
}

TEST_F(PellochFilesTest, GzipVariantForClientsThatTakeIt) {
  const std::string js = "var answer = 42;\n";
  // Only app.js.gz is made, never app.js. The newline of 'js' is cut off and given back as an
  // escape for printf, and -n keeps the file name and time out of the gzip header.
  RunCommand("printf '" + js.substr(0, js.size() - 1) + "\\n' | gzip -n > " + root_ +
             "/files/app.js.gz");
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_}));
  // curl --compressed sends Accept-Encoding with gzip and inflates the reply.
  EXPECT_EQ(js + " 200", e.StatusAndBody("--compressed", "/files/app.js"));
  // -D - prints the head to standard output while -o drops the compressed bytes, so the text holds
  // only the head.
  std::string head = e.Curl("-D - -o /dev/null -H 'Accept-Encoding: gzip'", "/files/app.js");
  EXPECT_EQ("gzip", Header(head, "Content-Encoding")) << head;
  EXPECT_EQ("application/x-javascript", Header(head, "Content-Type")) << head;
  // Without Accept-Encoding the variant does not count, and there is no plain app.js to send.
  EXPECT_EQ("404", e.Status("", "/files/app.js"));
  // A range of a file found only as its gzip variant is refused, not cut from the compressed
  // bytes.
  EXPECT_EQ("501", e.Status("--compressed -r 0-3", "/files/app.js"));
  // The variant itself is an ordinary file.
  EXPECT_EQ("application/x-gunzip", Header(e.Curl("-I", "/files/app.js.gz"), "Content-Type"));
  e.Stop();
  // A hidden variant stays hidden.
  ASSERT_TRUE(e.Start({"document_root", root_, "hide_files_patterns", "**.gz$"}));
  // The pattern matches only the name with ".gz", yet app.js is gone as well, because the variant
  // was all there was to serve.
  EXPECT_EQ("404", e.Status("--compressed", "/files/app.js"));
}

TEST_F(PellochFilesTest, DirectoriesIndexFilesAndListings) {
  Mkdir("/files/site");
  Write("/files/site/index.html", "<p>home</p>");
  Mkdir("/files/list");
  Mkdir("/files/list/b");
  Write("/files/list/a.txt", "aaaa");
  Write("/files/list/c.txt", "c");
  // Any *.htpasswd; one named just .htpasswd would protect the directory.
  Write("/files/list/old.htpasswd", "x:y:z");
  Write("/files/list/notes.secret", "s");
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_, "hide_files_patterns", "**.secret$"}));
  EXPECT_EQ("301 " + e.url() + "/files/site/",
            e.Curl("-o /dev/null -w '%{http_code} %{redirect_url}'", "/files/site"));
  EXPECT_EQ("<p>home</p> 200", e.StatusAndBody("-L", "/files/site"));
  // The order of the names in a listing.
  auto order = [&](const std::string& query) {
    std::string page = e.Curl("", "/files/list/" + query);
    std::string out;
    // The searched text is 21 characters long, so the name starts at p + 21 and ends at the next
    // double quote. The link to the parent directory is left out.
    for (size_t p = page.find("<a href=\"/files/list/"); p != std::string::npos;
         p = page.find("<a href=\"/files/list/", p + 1)) {
      size_t start = p + 21;
      std::string name = page.substr(start, page.find('"', start) - start);
      if (name != "..") out += name + " ";
    }
    return out;
  };
  // In the query the first letter picks the key, n for name or s for size, and the second the
  // direction, a or d. a.txt has 4 bytes and c.txt has 1, so "?sa" puts c.txt first. The directory
  // b/ leads in each order, also in the descending ones.
  EXPECT_EQ("b/ a.txt c.txt ", order(""));
  EXPECT_EQ("b/ c.txt a.txt ", order("?nd"));
  EXPECT_EQ("b/ c.txt a.txt ", order("?sa"));
  EXPECT_EQ("b/ a.txt c.txt ", order("?sd"));
  EXPECT_EQ("404", e.Status("", "/files/list/old.htpasswd"));
  // The passwords file of a directory guards it and is never listed or sent.
  Mkdir("/files/guarded");
  Write("/files/guarded/in.txt", "in");
  // Written while the engine runs, and it guards the directory from the next request on, without a
  // restart.
  ASSERT_EQ(1, pl_modify_passwords_file((root_ + "/files/guarded/.htpasswd").c_str(),
                                        "orvex.local", "carol", "pw2"));
  const std::string carol = "--digest -u carol:pw2 ";
  EXPECT_EQ("401", e.Status("", "/files/guarded/"));
  std::string page = e.Curl(carol, "/files/guarded/");
  EXPECT_NE(std::string::npos, page.find(">in.txt</a>")) << page;
  EXPECT_EQ(std::string::npos, page.find("htpasswd")) << page;
  // Valid credentials do not help: the passwords file is hidden from users who may read the
  // directory too.
  EXPECT_EQ("404", e.Status(carol, "/files/guarded/.htpasswd"));
  std::string dav = e.Curl(carol + "-X PROPFIND", "/files/guarded/");
  EXPECT_NE(std::string::npos, dav.find("in.txt")) << dav;
  EXPECT_EQ(std::string::npos, dav.find("htpasswd")) << dav;
  EXPECT_EQ("404", e.Status("", "/files/list/notes.secret"));
  // No request path climbs out of the document root.
  EXPECT_EQ("404", e.Status("--path-as-is", "/files/../../../../etc/passwd"));
  EXPECT_EQ("404", e.Status("--path-as-is", "/files/%2e%2e/%2e%2e/%2e%2e/etc/passwd"));
  e.Stop();
  ASSERT_TRUE(e.Start({"document_root", root_, "enable_directory_listing", "no",
                       "index_files", "start.txt,index.html"}));
  // Both index files now exist, and start.txt wins because index_files names it first.
  Write("/files/site/start.txt", "start");
  EXPECT_EQ("start 200", e.StatusAndBody("", "/files/site/"));
  // This directory has no index file and listings are off, so nothing is left to answer with.
  EXPECT_EQ("403", e.Status("", "/files/list/"));
}

TEST_F(PellochFilesTest, PropfindDepthZero) {
  Mkdir("/files/dav");
  Write("/files/dav/one.txt", "1");
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_}));
  std::string all = e.Curl("-X PROPFIND", "/files/dav/");
  std::string self = e.Curl("-X PROPFIND -H 'Depth: 0'", "/files/dav/");
  // Without a Depth header the reply covers the directory and its one file, hence two responses;
  // depth 0 leaves only the directory itself.
  EXPECT_EQ(2, TestClient::Count(all, "<d:response>")) << all;
  EXPECT_NE(std::string::npos, all.find("<d:href>/files/dav/one.txt</d:href>")) << all;
  EXPECT_EQ(1, TestClient::Count(self, "<d:response>")) << self;
  EXPECT_NE(std::string::npos, self.find("<d:href>/files/dav/</d:href>")) << self;
  EXPECT_EQ("207", e.Status("-X PROPFIND -H 'Depth: 0'", "/files/dav/one.txt"));
}

TEST_F(PellochFilesTest, MkcolStatuses) {
  const std::string pw = root_ + "/dav-passwords";
  // The realm is part of the digest hash, so authentication_domain below must be the same
  // "orvex-test" or alice's password would not pass.
  ASSERT_EQ(1, pl_modify_passwords_file(pw.c_str(), "orvex-test", "alice", "pw1"));
  Mkdir("/files/dav");
  Write("/files/dav/file.txt", "x");
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_, "authentication_domain", "orvex-test",
                       "put_delete_auth_file", pw}));
  // With --digest curl answers the engine's 401 challenge by a second request, and %{http_code}
  // reports the last reply. A wrong password therefore still shows as 401.
  const std::string auth = "--digest -u alice:pw1 -X MKCOL ";
  struct Case {
    std::string args, uri, status;
  } cases[] = {
      {"-X MKCOL", "/files/dav/new", "401"},
      {"--digest -u alice:wrong -X MKCOL", "/files/dav/new", "401"},
      {auth, "/files/dav/new", "201"},
      {auth, "/files/dav/new", "405"},        // exists now
      {auth, "/files/dav/file.txt", "405"},   // a file is there
      {auth, "/files/dav/a/b/c", "409"},      // no parent
      {auth, "/files/dav/file.txt/sub", "409"},
      {auth + "-d body", "/files/dav/withbody", "415"},
      {auth, "/files/dav/x.htpasswd", "403"},  // never makes a hidden name
      {auth, "/files/dav/nested/", "201"},
  };
  // The order of the cases matters: the first 201 creates /files/dav/new, and the same request
  // must then get 405.
  for (const Case& k : cases) EXPECT_EQ(k.status, e.Status(k.args, k.uri)) << k.args << k.uri;
  struct stat st;
  ASSERT_EQ(0, stat((root_ + "/files/dav/new").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(0, stat((root_ + "/files/dav/nested").c_str(), &st));
  // The refused requests must leave no directory behind, so the disk is checked as well as the
  // status.
  EXPECT_NE(0, stat((root_ + "/files/dav/withbody").c_str(), &st));
  EXPECT_NE(0, stat((root_ + "/files/dav/x.htpasswd").c_str(), &st));
  if (geteuid() != 0) {  // the super-user may write anywhere
    // Without write permission on the parent the directory cannot be made, which must give 403.
    // The mode is put back so that entries can be added and removed again.
    chmod((root_ + "/files/dav").c_str(), 0500);
    EXPECT_EQ("403", e.Status(auth, "/files/dav/denied"));
    chmod((root_ + "/files/dav").c_str(), 0700);
  }
  e.Stop();
  ASSERT_TRUE(e.Start({"document_root", root_, "authentication_domain", "orvex-test",
                       "put_delete_auth_file", pw, "enable_dav", "no"}));
  // alice's credentials are still valid here, so the 405 comes from enable_dav alone.
  EXPECT_EQ("405", e.Status(auth, "/files/dav/off"));
}

TEST_F(PellochFilesTest, ServerSideIncludes) {
  Mkdir("/files/ssi");
  Write("/files/ssi/part.txt", "PART");
  Write("/files/ssi/x.htpasswd", "alice:r:hash");
  // "virtual" starts at the document root, "file" at the page's own directory, and "abspath" is a
  // full path. The three includes in brackets must be refused and leave "[]" each. $((6*7)) is for
  // the shell to work out, so "run-42" can appear only when the command really ran.
  Write("/files/ssi/page.shtml",
        "<h1><!--#include virtual=\"files/ssi/part.txt\" --></h1>"
        "<p><!--#include file=\"part.txt\" --></p>"
        "<pre><!--#exec \"echo run-$((6*7)); pwd\" --></pre>"
        "[<!--#include virtual=\"../etc/passwd\" -->]"
        "[<!--#include abspath=\"/etc/passwd\" -->]"
        "[<!--#include file=\"x.htpasswd\" -->]");
  // Each level writes one "x" before it includes itself again. The 11 expected below are the page
  // and ten nested includes.
  Write("/files/ssi/self.shtml", "x<!--#include file=\"self.shtml\" -->");
  FileEngine e;
  ASSERT_TRUE(e.Start({"document_root", root_}));
  std::string head = e.Curl("-i", "/files/ssi/page.shtml");
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ("text/html", Header(head, "Content-Type"));
  const std::string fixed = "<h1>PART</h1><p>PART</p><pre>";
  // Exec is off by default, so the pre element stays empty while the rest of the page is still
  // sent.
  EXPECT_NE(std::string::npos, head.find("\r\n\r\n" + fixed + "</pre>[][][]")) << head;
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("SSI #exec is not enabled: [echo run-$((6*7)); pwd]"))
      << log;
  // The two are the "virtual" path that climbs with ".." and the "abspath" one; the hidden file
  // has a message of its own.
  EXPECT_EQ(2, TestClient::Count(log, "SSI #include outside the document root refused")) << log;
  EXPECT_NE(std::string::npos, log.find("SSI #include of a hidden file refused")) << log;
  EXPECT_EQ(std::string::npos, head.find("alice")) << head;
  // Nested to the depth limit, then the message.
  EXPECT_EQ(std::string(11, 'x') + " 200", e.StatusAndBody("", "/files/ssi/self.shtml"));
  EXPECT_NE(std::string::npos, LogText().find("SSI #include level is too deep (" + root_ +
                                              "/files/ssi/self.shtml)"))
      << LogText();
  e.Stop();

  ASSERT_TRUE(e.Start({"document_root", root_, "enable_ssi_exec", "yes"}));
  // pwd prints the page's directory, so the command runs there and not in the engine's working
  // directory.
  EXPECT_EQ(fixed + "run-42\n" + root_ + "/files/ssi\n</pre>[][][] 200",
            e.StatusAndBody("", "/files/ssi/page.shtml"));
  // The first engine logged this very text, so the check also relies on the log starting afresh
  // with the new engine.
  EXPECT_EQ(std::string::npos, LogText().find("SSI #exec")) << LogText();
  // A page that is hidden is not processed either; nor one without the pattern.
  Write("/files/ssi/page.txt", "<!--#include file=\"part.txt\" -->");
  EXPECT_EQ("<!--#include file=\"part.txt\" --> 200", e.StatusAndBody("", "/files/ssi/page.txt"));
  e.Stop();
  ASSERT_TRUE(e.Start({"document_root", root_, "hide_files_patterns", "**page.shtml$"}));
  EXPECT_EQ("404", e.Status("", "/files/ssi/page.shtml"));
}

TEST_F(PellochFilesTest, RewritesAndMimeTypes) {
  // mkdtemp writes the final name over the X characters, so this must be an array and not a
  // pointer to a literal.
  char other[] = "/tmp/pelloch-other-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(other));
  // This directory lies outside the document root, where only a rewrite can reach it. The unnamed
  // stream closes at the end of the statement, so the file is complete before any request.
  std::ofstream(std::string(other) + "/there.txt") << "over there";
  Write("/files/movie.AVI", "avi");
  Write("/files/data.foo", "foo");
  Write("/files/page.HTML", "html");
  Write("/files/font.ttf", "ttf");
  FileEngine e;
  // "/bare" has no "=" and "/empty=" has no target. If either were mapped to an empty path,
  // /bare/etc/passwd would turn into /etc/passwd, a file that exists, and the 404 checks below
  // would fail.
  ASSERT_TRUE(e.Start({"document_root", root_, "url_rewrite_patterns",
                       "/nowhere/=/nonexistent/,/bare,/empty=,/alias=" + std::string(other),
                       "extra_mime_types", ".foo=application/x-foo,.html=text/x-mine"}));
  EXPECT_EQ("over there 200", e.StatusAndBody("", "/alias/there.txt"));
  // curl resolves the ".." here, so the engine sees /files/hundred.txt/x, a path below a plain
  // file.
  EXPECT_EQ("404", e.Status("", "/alias/../files/hundred.txt/x"));
  EXPECT_EQ("404", e.Status("--path-as-is", "/alias/../../etc/passwd"));
  EXPECT_EQ("404", e.Status("", "/nowhere/x"));
  // A pair without a target maps nothing; a match must end at a "/".
  EXPECT_EQ("404", e.Status("", "/bare/etc/passwd"));
  EXPECT_EQ("404", e.Status("", "/empty/etc/passwd"));
  // A bare prefix replacement would turn /alias-x into exactly this file, so the file has to exist
  // for the 404 to prove anything.
  std::ofstream(std::string(other) + "-x") << "beside";
  EXPECT_EQ("404", e.Status("", "/alias-x"));
  // The file lies beside the directory, so the final removal of the directory would not take it
  // along.
  RunCommand(std::string("rm -f ") + other + "-x");
  struct Case {
    const char* uri;
    const char* type;
  } cases[] = {
      {"/files/movie.AVI", "video/x-msvideo"},
      {"/files/font.ttf", "application/x-font-ttf"},
      {"/files/data.foo", "application/x-foo"},
      {"/files/page.HTML", "text/x-mine"},  // the option comes before the table
      {"/files/hundred.txt", "text/plain"},
  };
  // The types come from the extension without regard to case: .AVI is found in the table, and
  // .HTML matches the option's .html.
  for (const Case& c : cases) EXPECT_EQ(c.type, Header(e.Curl("-I", c.uri), "Content-Type"));
  e.Stop();
  RunCommand(std::string("rm -rf ") + other);
}

// A host that answers "/send/<name>" with pl_send_file of a file it picks.
int SendFileHandler(pl_connection* conn) {
  const pl_request_info* ri = pl_get_request_info(conn);
  // Returning 0 leaves the request to the engine, and 1 says that it has been answered.
  if (strncmp(ri->uri, "/send/", 6) != 0) return 0;
  // user_data is the document root given to pl_start, and uri + 6 skips "/send/". A request for
  // /send/hundred.txt thus names hundred.txt in the root's files directory.
  std::string path = static_cast<const char*>(ri->user_data) + std::string("/files/") +
                     (ri->uri + 6);
  pl_send_file(conn, path.c_str());
  return 1;
}

TEST_F(PellochFilesTest, HostSendsAFile) {
  pl_callbacks cb;
  // Callbacks that are not set below must be null, or the engine would call through stray
  // pointers.
  memset(&cb, 0, sizeof(cb));
  cb.begin_request = &SendFileHandler;
  cb.on_log_message = &CollectLog;
  const char* options[] = {"listening_ports", "127.0.0.1:0", nullptr};
  // No document_root is given, so the files come from the handler's paths alone. user_data points
  // into root_, which must stay unchanged until pl_stop; the cast is only for the void* parameter,
  // as the handler just reads it.
  pl_context* ctx = pl_start(&cb, const_cast<char*>(root_.c_str()), options);
  ASSERT_NE(nullptr, ctx);
  sockaddr_in** addrs;
  int count;
  ASSERT_EQ(0, pl_get_bound_addresses(ctx, &addrs, &count));
  const int port = ntohs(addrs[0]->sin_port);
  // One listening port gives one address, so a single free and the array's own are enough.
  free(addrs[0]);
  free(addrs);
  EXPECT_EQ("200", CurlStatus(port, "/send/hundred.txt"));
  // pl_send_file obeys the request's Range header, although the host never looks at it.
  EXPECT_EQ("206", CurlStatus(port, "/send/hundred.txt", "-r 5-6"));
  // The handler returns 1 for a missing file too, so the 404 is sent by pl_send_file itself.
  EXPECT_EQ("404", CurlStatus(port, "/send/missing.txt"));
  // A name without an extension falls back to text/plain.
  EXPECT_STREQ("text/plain", pl_get_builtin_mime_type("x"));
  EXPECT_STREQ("image/bmp", pl_get_builtin_mime_type("a/b.BMP"));
  pl_stop(ctx);
}

}  // namespace
}  // namespace pelloch
