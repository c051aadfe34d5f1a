// Copyright (c) the Orvex developers.
//
// CGI/1.1 programs run by the engine for paths that match cgi_pattern.

#ifndef ORVEX_HTTPD_PELLOCH_CGI_H
#define ORVEX_HTTPD_PELLOCH_CGI_H

#include "httpd/pelloch.h"

namespace pelloch {

// Answers the connection's current request by running the program at
// 'program' (its mapped path) and passing on what it writes.
void RunCgi(pl_connection* conn, const char* program);

// The environment of a CGI program: entries "NAME=value" in a bounded block,
// in the order a program sees them.
class CgiEnvironment {
 public:
  CgiEnvironment(pl_connection* conn, const char* program);

  // Null-terminated table of the entries, for execve.
  char** vars() { return vars_; }
  int size() const { return nvars_; }

 private:
  void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  pl_connection* conn_;
  char buf_[4096];
  int len_ = 0;
  char* vars_[64];
  int nvars_ = 0;
};

}  // namespace pelloch

#endif
