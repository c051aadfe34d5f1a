// Copyright (c) the Orvex developers.
//
// The debug web server of every daemon: pages registered as callbacks under a
// URL path, framed in a common page with a navigation bar, static files under
// "/www/" from the document root, and an index page at "/". It runs on the
// embedded HTTP engine and answers from the engine's worker threads.

#ifndef ORVEX_UTIL_WEBSERVER_H
#define ORVEX_UTIL_WEBSERVER_H

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Types_types.h"

struct pl_context;
struct pl_connection;
struct pl_request_info;

namespace orvex {

class Webserver {
 public:
  // A request's query arguments, keys lower-cased.
  typedef std::map<std::string, std::string> ArgumentMap;

  // Appends its part of the page to 'output'. Callbacks of different requests
  // run concurrently, so each must be safe for that.
  typedef std::function<void(const ArgumentMap& args, std::stringstream* output)>
      PathHandlerCallback;

  // Listens on webserver_interface (or 0.0.0.0) and webserver_port.
  Webserver();
  // Listens on 0.0.0.0 and 'port'; the address flags are not read.
  explicit Webserver(int port);
  ~Webserver();
  Webserver(const Webserver&) = delete;
  Webserver& operator=(const Webserver&) = delete;

  // Starts serving. Called once by the owner.
  Status Start();

  // Stops the engine and waits for its threads. Safe to call repeatedly.
  void Stop();

  // True when a certificate is configured.
  bool IsSecure() const;

  const TNetworkAddress& http_address() const { return http_address_; }

  // The port actually listened on (the one the system chose for port 0), or
  // -1 when not running.
  int bound_port() const;

  // Adds 'callback' to the page at 'path'. With 'is_styled' the page is
  // framed in the common header and footer; with 'is_on_nav_bar' it is linked
  // from the navigation bar. A second registration of a path appends its
  // callback and keeps the flags of the first.
  void RegisterPathHandler(const std::string& path, const PathHandlerCallback& callback,
                           bool is_styled, bool is_on_nav_bar);

  // Parses a query string into 'output' (see the .cc for the rules).
  static void BuildArgumentMap(const std::string& args, ArgumentMap* output);

 private:
  class PathHandler {
   public:
    PathHandler(bool is_styled, bool is_on_nav_bar)
      : is_styled_(is_styled), is_on_nav_bar_(is_on_nav_bar) {}

    void AddCallback(const PathHandlerCallback& callback) { callbacks_.push_back(callback); }

    bool is_styled() const { return is_styled_; }
    bool is_on_nav_bar() const { return is_on_nav_bar_; }
    const std::vector<PathHandlerCallback>& callbacks() const { return callbacks_; }

   private:
    bool is_styled_;
    bool is_on_nav_bar_;
    std::vector<PathHandlerCallback> callbacks_;
  };

  // Whether files under "/www/" are served from webserver_doc_root.
  static bool DocumentRootEnabled();

  // The "/" page.
  void RootHandler(const ArgumentMap& args, std::stringstream* output)
      REQUIRES_SHARED(path_handlers_lock_);
  void BootstrapPageHeader(std::stringstream* output) REQUIRES_SHARED(path_handlers_lock_);
  static void BootstrapPageFooter(std::stringstream* output);

  static int BeginRequestCallbackStatic(pl_connection* connection);
  int BeginRequestCallback(pl_connection* connection, pl_request_info* request_info);
  static int LogMessageCallbackStatic(const pl_connection* connection, const char* message);

  // Guards path_handlers_: requests hold it shared, registration exclusively.
  SharedMutex path_handlers_lock_;
  // Ordered by path: the order of the navigation bar.
  std::map<std::string, PathHandler> path_handlers_ GUARDED_BY(path_handlers_lock_);

  const TNetworkAddress http_address_;

  // The running engine; null while not running.
  pl_context* context_ = nullptr;
};

}  // namespace orvex

#endif
