// Copyright (c) the Orvex developers.

#include "util/path-builder.h"

#include <cstdlib>

namespace orvex {

// Joins ORVEX_HOME and a relative path into full paths, each builder loading the variable before
// use.
const char* PathBuilder::orvex_home_ = nullptr;

void PathBuilder::LoadOrvexHome() {
  if (orvex_home_ != nullptr) return;
  const char* home = getenv("ORVEX_HOME");
  // Storing "" for an unset variable also marks it as loaded, and std::string must not get null.
  orvex_home_ = home != nullptr ? home : "";
}

void PathBuilder::GetFullPath(const std::string& path, std::string* full_path) {
  LoadOrvexHome();
  *full_path = std::string(orvex_home_) + "/" + path;
}

void PathBuilder::GetFullBuildPath(const std::string& path, std::string* full_path) {
  LoadOrvexHome();
  *full_path = std::string(orvex_home_) + "/build/debug/" + path;
}

}  // namespace orvex
