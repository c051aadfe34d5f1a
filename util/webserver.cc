// Copyright (c) the Orvex developers.

#include "util/webserver.h"

#include <mutex>

namespace orvex {

void Webserver::RegisterPathHandler(const std::string& path, const PathHandlerCallback& callback,
                                    bool is_styled, bool is_on_nav_bar) {
  std::unique_lock<std::shared_mutex> l(path_handlers_lock_);
  auto it = path_handlers_.find(path);
  if (it == path_handlers_.end()) {
    it = path_handlers_.emplace(path, PathHandler(is_styled, is_on_nav_bar)).first;
  }
  it->second.AddCallback(callback);
}

}  // namespace orvex
