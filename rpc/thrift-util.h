// Copyright (c) the Orvex developers.
//
// Helpers around generated messages. The generated classes declare
// operator< for TNetworkAddress (host name byte-wise, then port) and
// TUniqueId (hi, then lo, both signed); thrift-util.cc defines them.

#ifndef ORVEX_RPC_THRIFT_UTIL_H
#define ORVEX_RPC_THRIFT_UTIL_H

#include "generated/Types_types.h"

#endif
