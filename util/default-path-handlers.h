// Copyright (c) the Orvex developers.
//
// The debug pages every daemon serves beside its own: "/logs", "/varz",
// "/memz" and the remote-profiling pages under "/pprof/".

#ifndef ORVEX_UTIL_DEFAULT_PATH_HANDLERS_H
#define ORVEX_UTIL_DEFAULT_PATH_HANDLERS_H

#include <sstream>

#include "util/webserver.h"

namespace orvex {

class MemTracker;

// Registers the default pages on 'webserver'; "/memz" only when
// 'process_mem_tracker' is not null (it must outlive the server).
void AddDefaultPathHandlers(Webserver* webserver, MemTracker* process_mem_tracker = nullptr);

// Registers the five "/pprof/" pages (unstyled, off the navigation bar).
void AddPprofPathHandlers(Webserver* webserver);

// The profiling time of a "/pprof/" request: leading digits of "seconds"
// (30 when absent, 0 without digits), kept within 0..300. False for a
// negative value, which is refused.
bool PprofSeconds(const Webserver::ArgumentMap& args, int* seconds);

}  // namespace orvex

#endif
