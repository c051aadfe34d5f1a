// Copyright (c) the Orvex developers.
//
// Authentication of the process's Thrift connections: SASL with Kerberos
// or LDAP, or none.
//
// So far this holds the start-up's entry point; the SASL set-up and the
// authentication providers belong here and complete it.

#ifndef ORVEX_RPC_AUTHENTICATION_H
#define ORVEX_RPC_AUTHENTICATION_H

#include <string>

#include "common/status.h"

namespace orvex {

// Initialises the SASL libraries with 'appname' as the application name,
// then the process's authentication manager. Called once, by the start-up.
Status InitAuth(const std::string& appname);

}  // namespace orvex

#endif
