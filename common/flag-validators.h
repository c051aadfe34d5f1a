// Copyright (c) the Orvex developers.
//
// Validators for flags (DEFINE_validator) whose bad values would only show
// later, as a fatal check, a flood of threads or a server that never serves.
// A refused value ends the flag parsing at start-up: the daemon logs the
// line and exits with code 1.

#pragma once

#include <cstdint>

namespace orvex {

// True when 'value' is at least 1; otherwise logs "--<flag> must be
// positive, not <value>" at ERROR and returns false.
bool ValidatePositiveFlag(const char* flag, int32_t value);

}  // namespace orvex
