// Copyright (c) the Orvex developers.

#include "platform/hdfs/local-path.h"

#include <errno.h>

namespace orvex_hdfs {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Strips "<scheme>:" and an optional "//authority" when the scheme is the
// connection's own. Fails for any other scheme.
bool StripScheme(const std::string& scheme, std::string* path) {
  size_t colon = path->find(':');
  size_t slash = path->find('/');
  // A colon counts as a scheme separator only before the first slash: "/a:b" is a plain path,
  // while "a:b" has scheme "a".
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
    return true;  // no scheme
  }
  if (path->compare(0, colon, scheme) != 0 || colon != scheme.size()) return false;
  std::string rest = path->substr(colon + 1);
  if (StartsWith(rest, "//")) {
    size_t end = rest.find('/', 2);
    rest = end == std::string::npos ? "/" : rest.substr(end);
  }
  *path = rest;
  return true;
}

}  // namespace

int NormalizePath(bool local_fs, const std::string& path, std::string* normalized) {
  // C file calls stop at a NUL, so they would see a shorter path than the one checked here.
  if (path.find('\0') != std::string::npos) return EINVAL;
  std::string rest = path;
  if (!StripScheme(local_fs ? "file" : "hdfs", &rest)) return EINVAL;
  // Also catches "file:a", which is still relative once its scheme is stripped.
  if (rest.empty() || rest[0] != '/') return EINVAL;

  std::string out;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    size_t len = end - pos;
    // Refused even where it would stay inside, as in "/a/../b"; a name such as "..a" passes.
    if (len == 2 && rest.compare(pos, 2, "..") == 0) return EINVAL;
    if (len > 0 && !(len == 1 && rest[pos] == '.')) {
      out += '/';
      out.append(rest, pos, len);
    }
    pos = end + 1;
  }
  *normalized = out.empty() ? "/" : out;
  return 0;
}

std::string LocalPath(const std::string& root, const std::string& normalized) {
  // Avoids a trailing slash: root "/data" gives "/data", not "/data/". An empty root falls through
  // and gives "/".
  if (normalized == "/" && !root.empty()) return root;
  return root + normalized;
}

}  // namespace orvex_hdfs
