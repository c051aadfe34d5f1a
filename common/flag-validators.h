// Copyright (c) the Orvex developers.
//
// Validators for flags (DEFINE_validator) whose bad values would only show
// later, as a fatal check, a flood of threads or a server that never serves.
// A refused value ends the flag parsing at start-up: the daemon logs the
// line and exits with code 1.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace orvex {

// A port flag of a daemon and its value.
struct ServedPort {
  const char* flag;
  int32_t value;
};

// OK when every port is one 'daemon' can listen on (1 to 65535). Port 0
// would serve on a port the kernel picks, which no client or peer is told
// (the daemon advertises the flag's value), so it is refused like any value
// out of range: "--<flag>=<value> is not a port the daemon can serve on:
// <daemon> serves <the flags>".
Status CheckServedPorts(const std::string& daemon, const std::vector<ServedPort>& ports);

// True when 'value' is at least 1; otherwise logs "--<flag> must be
// positive, not <value>" at ERROR and returns false.
bool ValidatePositiveFlag(const char* flag, int32_t value);

}  // namespace orvex
