// Copyright (c) the Orvex developers.

#include "util/webserver.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "httpd/pelloch.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/os-info.h"
#include "util/url-coding.h"

using std::string;

namespace {

// Supplies the default of webserver_doc_root while the flags are being defined, so the variable
// must be set before the process starts. The null test is needed because a std::string cannot be
// built from a null pointer; the empty result makes DocumentRootEnabled() false.
string GetDefaultDocumentRoot() {
  const char* home = getenv("ORVEX_HOME");
  return home == nullptr ? "" : home;
}

}  // namespace

DEFINE_bool(enable_webserver, true, "If true, debug webserver is enabled");
DEFINE_int32(webserver_port, 25000, "Port to start debug webserver on");
DEFINE_string(webserver_interface, "",
              "Interface to start debug webserver on. If blank, webserver binds to 0.0.0.0");
DEFINE_string(webserver_doc_root, GetDefaultDocumentRoot(),
              "Files under <webserver_doc_root>/www are accessible via the debug webserver. "
              "Defaults to $ORVEX_HOME, or if $ORVEX_HOME is not set, disables the document root");
DEFINE_bool(enable_webserver_doc_root, true,
            "If true, webserver may serve static files from the webserver_doc_root");
DEFINE_string(webserver_certificate_file, "",
              "The location of the debug webserver's SSL certificate file, in .pem format. If "
              "empty, webserver SSL support is not enabled");
DEFINE_string(webserver_authentication_domain, "",
              "Domain used for debug webserver authentication");
DEFINE_string(webserver_password_file, "",
              "(Optional) Location of .htpasswd file containing user names and hashed passwords "
              "for debug webserver authentication");

DEFINE_int32(webserver_request_head_timeout_ms, 5000,
             "The longest time, in milliseconds, that a client of the debug webserver may "
             "take to send a request head once it has begun; until the head is complete the "
             "client holds no worker thread. 0: only the 30 s request time-out applies, and "
             "a worker waits for the head");

namespace orvex {

// The address flags are read here, not in Start(), so they must be parsed before the object is
// built. http_address_ is const and does not follow later flag changes.
Webserver::Webserver()
  : http_address_(MakeNetworkAddress(
        FLAGS_webserver_interface.empty() ? "0.0.0.0" : FLAGS_webserver_interface,
        FLAGS_webserver_port)) {}

Webserver::Webserver(int port) : http_address_(MakeNetworkAddress("0.0.0.0", port)) {}

// The engine's threads reach this object through the pointer given to pl_start, so they must be
// finished before the members are destroyed.
Webserver::~Webserver() { Stop(); }

bool Webserver::IsSecure() const { return !FLAGS_webserver_certificate_file.empty(); }

// Consulted in Start() to give the engine its document root, and again on each request to decide
// whether a "/www/" URI is left to the engine.
bool Webserver::DocumentRootEnabled() {
  return !FLAGS_webserver_doc_root.empty() && FLAGS_enable_webserver_doc_root;
}

// Turns the flags into an option list, starts the engine with it and registers the index page
// last. Both error returns leave context_ null, so Stop() then does nothing. Pages may be
// registered before or after this call, since the path map has its own lock.
Status Webserver::Start() {
  const string address = http_address_.hostname + ":" + std::to_string(http_address_.port);
  LOG(INFO) << "Starting webserver on " << address;
  string listening = address;
  if (IsSecure()) {
    LOG(INFO) << "Webserver: Enabling HTTPS support";
    listening += "s";
  }
  // A flat list in which option names and values alternate; each name must be pushed together with
  // its value or all later pairs shift.
  std::vector<string> options;
  if (DocumentRootEnabled()) {
    LOG(INFO) << "Document root: " << FLAGS_webserver_doc_root;
    options.push_back("document_root");
    options.push_back(FLAGS_webserver_doc_root);
  } else {
    LOG(INFO) << "Document root disabled";
  }
  if (IsSecure()) {
    options.push_back("ssl_certificate");
    options.push_back(FLAGS_webserver_certificate_file);
  }
  if (!FLAGS_webserver_authentication_domain.empty()) {
    options.push_back("authentication_domain");
    options.push_back(FLAGS_webserver_authentication_domain);
  }
  if (!FLAGS_webserver_password_file.empty()) {
    struct stat st;
    if (stat(FLAGS_webserver_password_file.c_str(), &st) != 0) {
      return Status("Webserver: Password file does not exist: " + FLAGS_webserver_password_file);
    }
    LOG(INFO) << "Webserver: Password file is " << FLAGS_webserver_password_file;
    options.push_back("global_auth_file");
    options.push_back(FLAGS_webserver_password_file);
  }
  // Nothing under the document root is executed, interpreted, changed or
  // listed: these pages only ever serve plain files.
  for (const char* o : {"cgi_pattern", "", "ssi_pattern", "", "enable_directory_listing", "no",
                        "enable_dav", "no"}) {
    options.push_back(o);
  }
  options.push_back("request_head_timeout_ms");
  // Negative settings are clamped, so -5 is passed as "0".
  options.push_back(std::to_string(std::max(FLAGS_webserver_request_head_timeout_ms, 0)));
  options.push_back("listening_ports");
  options.push_back(listening);

  // The pointers are taken only once options is complete: a further push_back could reallocate the
  // vector, move the strings and leave earlier c_str() results dangling. The closing null marks
  // the end of the list.
  std::vector<const char*> option_ptrs;
  for (const string& o : options) option_ptrs.push_back(o.c_str());
  option_ptrs.push_back(nullptr);

  pl_callbacks callbacks;
  // Callbacks not assigned below stay null.
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.begin_request = &Webserver::BeginRequestCallbackStatic;
  callbacks.on_log_message = &Webserver::LogMessageCallbackStatic;

  // The engine ignores SIGCHLD while it starts; the rest of the process reaps
  // its own children, so that disposition is put back.
  struct sigaction old_child;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old_child);
  // Requests can arrive on worker threads from here on, before context_ is assigned; the request
  // path therefore must not rely on context_.
  context_ = pl_start(&callbacks, this, option_ptrs.data());
  // Restored before the result is checked, so a failed start puts the disposition back too.
  sigaction(SIGCHLD, &old_child, nullptr);

  if (context_ == nullptr) {
    return Status("Webserver: Could not start on address " + address);
  }
  // Callbacks accumulate per path, so running this twice would print the index twice on one page.
  RegisterPathHandler(
      // Handlers run with path_handlers_lock_ held shared (BeginRequestCallback),
      // which the analysis cannot follow through the callback.
      "/", [this](const ArgumentMap& args, std::stringstream* out) NO_THREAD_SAFETY_ANALYSIS {
        RootHandler(args, out);
      },
      true, true);
  LOG(INFO) << "Webserver started";
  return Status::OK;
}

// Waits for the worker threads, so it must not be called from a page callback, which would be
// waiting for itself. No lock guards context_: the owner has to keep Start(), Stop() and
// bound_port() from overlapping.
void Webserver::Stop() {
  if (context_ != nullptr) {
    pl_stop(context_);
    context_ = nullptr;
  }
}

int Webserver::bound_port() const {
  if (context_ == nullptr) return -1;
  sockaddr_in** addrs;
  int count;
  if (pl_get_bound_addresses(context_, &addrs, &count) != 0) return -1;
  // Only the first address is consulted. The port is stored in network byte order: 25000 is
  // 0x61A8, and without ntohs a little-endian machine would read 0xA861, or 43105.
  int port = count > 0 ? ntohs(addrs[0]->sin_port) : -1;
  // The caller owns the array and every entry in it. The port has been copied out by now, so the
  // entries can go, and they must go before the array that points to them.
  for (int i = 0; i < count; ++i) free(addrs[i]);
  free(addrs);
  return port;
}

void Webserver::RegisterPathHandler(const std::string& path, const PathHandlerCallback& callback,
                                    bool is_styled, bool is_on_nav_bar) {
  // Requests hold this lock shared until their reply is written, so registration waits for those
  // in progress. A page callback must not register a path: it would wait for its own request.
  WriterLock l(&path_handlers_lock_);
  auto it = path_handlers_.find(path);
  if (it == path_handlers_.end()) {
    it = path_handlers_.emplace(path, PathHandler(is_styled, is_on_nav_bar)).first;
  }
  it->second.AddCallback(callback);
}

namespace {

// Splits at runs of 'sep', dropping empty pieces.
std::vector<string> SplitSkippingEmpty(const string& s, char sep) {
  std::vector<string> out;
  size_t start = 0;
  // The bound is inclusive because start equals the size for an empty string or after a trailing
  // separator; that pass adds nothing and ends the loop. For "a&&b", start goes 0, 2, 3, 5 and the
  // pieces are "a" and "b".
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Pairs are split before decoding, so an encoded '&' or '=' stays part of its key or value.
// "Raw=1&c" gives raw -> "1" and c -> "". Only the first two pieces of a pair count, so "b=2=3"
// gives b -> "2". For a repeated key the last one wins: "a=1&A=2" leaves a -> "2".
void Webserver::BuildArgumentMap(const string& args, ArgumentMap* output) {
  for (const string& piece : SplitSkippingEmpty(args, '&')) {
    std::vector<string> parts = SplitSkippingEmpty(piece, '=');
    // A piece made up only of '=' signs yields no parts, and parts[0] would be out of range.
    if (parts.empty()) continue;
    string key, value;
    // A key or value that fails to decode drops its own pair; the rest of the query is still
    // parsed.
    if (!UrlDecode(parts[0], &key, false)) continue;
    if (!UrlDecode(parts.size() > 1 ? parts[1] : "", &value, false)) continue;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    (*output)[key] = value;
  }
}

// The engine takes a plain function pointer, so the object is recovered from user_data, which is
// the pointer Start() passed to pl_start.
int Webserver::BeginRequestCallbackStatic(pl_connection* connection) {
  pl_request_info* info = pl_get_request_info(connection);
  return static_cast<Webserver*>(info->user_data)->BeginRequestCallback(connection, info);
}

int Webserver::LogMessageCallbackStatic(const pl_connection* connection, const char* message) {
  if (message != nullptr) LOG(INFO) << "Webserver: " << message;
  return 1;
}

// Returns 0 to leave the request to the engine, having written nothing, and 1 once a reply has
// been written here.
int Webserver::BeginRequestCallback(pl_connection* connection, pl_request_info* request_info) {
  const string uri = request_info->uri;
  // The trailing slash is part of the prefix, so "/www" alone is looked up as a page. With the
  // document root disabled, "/www/..." URIs are looked up as pages too.
  if (DocumentRootEnabled() && uri.compare(0, 5, "/www/") == 0) {
    VLOG(2) << "HTTP File access: " << uri;
    return 0;
  }
  // A HEAD reply is the head alone, with the length the body would have:
  // bytes after it would be read as the start of the next reply.
  const bool head_only =
      request_info->method != nullptr && strcmp(request_info->method, "HEAD") == 0;
  // Held to the end of the function, which keeps the iterator and its callback list valid while
  // the callbacks run. The lookup is exact: "/x/" does not find "/x".
  ReaderLock l(&path_handlers_lock_);
  auto it = path_handlers_.find(uri);
  if (it == path_handlers_.end()) {
    // The URI is echoed: plain text that no browser may take for HTML.
    string body = "No handler for URI " + uri + "\r\n\r\n";
    // The length includes the body's own trailing line breaks: for "/x" it is 19 + 2 + 4 = 25.
    pl_printf(connection,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: %zu\r\n\r\n",
              body.size());
    if (!head_only) pl_write(connection, body.data(), body.size());
    return 1;
  }
  ArgumentMap arguments;
  if (request_info->query_string != nullptr) {
    BuildArgumentMap(request_info->query_string, &arguments);
  }
  // Presence alone counts, so "?raw", "?RAW=1" and "?raw=0" all select the raw form.
  const bool raw = arguments.find("raw") != arguments.end();
  const bool framed = it->second.is_styled() && !raw;
  std::stringstream output;
  if (framed) BootstrapPageHeader(&output);
  // Callbacks append in registration order. They run for HEAD as well, since the page must be
  // built in full before its length is known.
  for (const PathHandlerCallback& callback : it->second.callbacks()) {
    callback(arguments, &output);
  }
  if (framed) BootstrapPageFooter(&output);
  const string body = output.str();
  // The engine runs without keep-alive here and closes after every reply; an
  // HTTP/1.1 client must be told, or it takes the connection for persistent and
  // sees it drop under its next request. Raw replies carry statements and
  // catalog names as they stand: a browser must not sniff them into HTML.
  pl_printf(connection,
            "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
            raw ? "text/plain" : "text/html", body.size());
  if (!head_only) pl_write(connection, body.data(), body.size());
  return 1;
}

// Leaves the body and the container div open for the page's callbacks; BootstrapPageFooter closes
// them, so the two are used as a pair. The stylesheet comes from the document root.
void Webserver::BootstrapPageHeader(std::stringstream* output) {
  (*output) << "<!DOCTYPE html> <html>   <head><title>Halvane Orvex</title> "
               "<link href='www/bootstrap/css/bootstrap.min.css' rel='stylesheet' "
               "media='screen'>  <style>  body {    padding-top: 60px;   }  </style> </head> "
               "<body>";
  (*output) << "<div class='navbar navbar-inverse navbar-fixed-top'>      "
               "<div class='navbar-inner'>        <div class='container'>          "
               "<a class='btn btn-navbar' data-toggle='collapse' data-target='.nav-collapse'>"
               "            <span class='icon-bar'></span>            "
               "<span class='icon-bar'></span>            <span class='icon-bar'></span>"
               "          </a>          <a class='brand' href='/'>Orvex</a>          "
               "<div class='nav-collapse collapse'>            <ul class='nav'>";
  for (const auto& handler : path_handlers_) {
    if (!handler.second.is_on_nav_bar()) continue;
    (*output) << "<li><a href=\"" << handler.first << "\">" << handler.first << "</a></li>";
  }
  (*output) << "            </ul>          </div>        </div>      </div>    </div>    "
               "<div class='container'>";
}

void Webserver::BootstrapPageFooter(std::stringstream* output) {
  (*output) << "</div></body></html>";
}

// Takes no lock, because the request that runs it already holds path_handlers_lock_ shared. It
// writes a fragment only, as Start() registers it as styled and the frame is added around it.
void Webserver::RootHandler(const ArgumentMap& args, std::stringstream* output) {
  (*output) << "<h2>Version</h2>";
  (*output) << "<pre>" << GetVersionString() << "</pre>" << std::endl;
  (*output) << "<h2>Hardware Info</h2>";
  (*output) << "<pre>" << CpuInfo::DebugString() << MemInfo::DebugString()
            << DiskInfo::DebugString() << "</pre>";
  (*output) << "<h2>OS Info</h2>";
  (*output) << "<pre>" << OsInfo::DebugString() << "</pre>";
  (*output) << "<h2>Process Info</h2>";
  (*output) << "<pre>" << "Process ID: " << getpid() << "</pre>";
  (*output) << "<h2>Status Pages</h2>";
  // The index lists itself, being registered for the navigation bar. Pages registered without that
  // flag are left out here but still answer at their path.
  for (const auto& handler : path_handlers_) {
    if (!handler.second.is_on_nav_bar()) continue;
    (*output) << "<a href=\"" << handler.first << "\">" << handler.first << "</a><br/>";
  }
}

}  // namespace orvex
