// Copyright (c) the Orvex developers.
//
// The debug web server of every daemon.
//
// This holds only what page owners need so far: the registration of a page
// callback under a URL path. Serving, the page frame and the index page
// belong here too and complete this class.

#ifndef ORVEX_UTIL_WEBSERVER_H
#define ORVEX_UTIL_WEBSERVER_H

#include <functional>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

namespace orvex {

class Webserver {
 public:
  // A request's query arguments, keys lower-cased.
  typedef std::map<std::string, std::string> ArgumentMap;

  // Appends its part of the page to 'output'. Callbacks of different requests
  // run concurrently, so each must be safe for that.
  typedef std::function<void(const ArgumentMap& args, std::stringstream* output)>
      PathHandlerCallback;

  Webserver() {}
  Webserver(const Webserver&) = delete;
  Webserver& operator=(const Webserver&) = delete;

  // Adds 'callback' to the page at 'path'. With 'is_styled' the page is
  // framed in the common header and footer; with 'is_on_nav_bar' it is linked
  // from the navigation bar. A second registration of a path appends its
  // callback and keeps the flags of the first.
  void RegisterPathHandler(const std::string& path, const PathHandlerCallback& callback,
                           bool is_styled, bool is_on_nav_bar);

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

  // Guards path_handlers_: requests hold it shared, registration exclusively.
  std::shared_mutex path_handlers_lock_;
  // Ordered by path: the order of the navigation bar.
  std::map<std::string, PathHandler> path_handlers_;
};

}  // namespace orvex

#endif
