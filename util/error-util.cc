// Copyright (c) the Orvex developers.

#include "util/error-util.h"

#include <cerrno>
#include <cstring>

namespace orvex {

std::string GetStrErrMsg() {
  int err = errno;
  if (err == 0) return "";
  char buf[1024];
  // The GNU form: the text may live in 'buf' or in static storage.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return "Error(" + std::to_string(err) + "): " + text;
}

}  // namespace orvex
