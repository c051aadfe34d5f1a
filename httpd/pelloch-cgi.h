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

}  // namespace pelloch

#endif
