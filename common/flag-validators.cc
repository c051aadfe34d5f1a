// Copyright (c) the Orvex developers.

#include "common/flag-validators.h"

#include <glog/logging.h>

namespace orvex {

// Both checks turn a bad flag value into a message naming the flag: one logs it and returns false,
// the other logs nothing and hands it back in a Status.
bool ValidatePositiveFlag(const char* flag, int32_t value) {
  if (value > 0) return true;
  LOG(ERROR) << "--" << flag << " must be positive, not " << value;
  return false;
}

Status CheckServedPorts(const std::string& daemon, const std::vector<ServedPort>& ports) {
  for (const ServedPort& port : ports) {
    if (port.value > 0 && port.value <= 65535) continue;
    std::string served;
    for (size_t i = 0; i < ports.size(); ++i) {
      // Three flags a, b and c read "--a, --b and --c".
      if (i > 0) served += i + 1 == ports.size() ? " and " : ", ";
      served += std::string("--") + ports[i].flag;
    }
    static const char* const kCounts[] = {"three", "four", "five"};
    if (ports.size() == 2) {
      served = "both " + served;
    } else if (ports.size() >= 3 && ports.size() <= 5) {
      // Three flags pick index 0, "three"; a single flag or more than five get no count word.
      served = std::string("all ") + kCounts[ports.size() - 3] + " of " + served;
    }
    return Status(std::string("--") + port.flag + "=" + std::to_string(port.value) +
                  " is not a port the daemon can serve on: " + daemon + " serves " + served);
  }
  return Status::OK;
}

}  // namespace orvex
