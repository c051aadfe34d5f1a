// Copyright (c) the Orvex developers.

#include "rpc/authentication.h"

#include <gflags/gflags.h>

DECLARE_string(principal);
DECLARE_string(be_principal);

namespace orvex {

Status InitAuth(const std::string& appname) {
  // Until the providers join here connections are unauthenticated; a
  // process asked for Kerberos must not start without it.
  if (!FLAGS_principal.empty() || !FLAGS_be_principal.empty()) {
    return Status("Kerberos authentication is not available in this build");
  }
  return Status::OK;
}

}  // namespace orvex
