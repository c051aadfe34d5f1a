// Copyright (c) the Orvex developers.
//
// Calls of the catalog service as a status: the lease, one attempt (catalog
// calls are never repeated: a DDL must not run twice), and the library's
// exceptions turned into an error naming the method and the catalog
// daemon's address. Callers reached from Java (the planner's load
// priorities) must not let a C++ exception unwind through JNI frames, so
// every catalog call goes through here.

#ifndef ORVEX_RUNTIME_CATALOG_SERVICE_CLIENT_H
#define ORVEX_RUNTIME_CATALOG_SERVICE_CLIENT_H

#include <string>

#include <thrift/Thrift.h>

#include "common/status.h"
#include "generated/CatalogService.h"
#include "runtime/client-cache.h"
#include "util/network-util.h"

namespace orvex {

// Runs 'call' (CatalogServiceClient&) once on a client leased from 'cache'
// for 'address'. Returns the lease's error without a call; a failure of the
// call itself (transport, application exception) as "<method> call to
// <host:port> failed: <what>", the connection dropped rather than cached.
template <class Call>
Status CallCatalogService(ClientCache<CatalogServiceClient>* cache, const TNetworkAddress& address,
                          const char* method, const Call& call) {
  Status status;
  ClientConnection<CatalogServiceClient> client(cache, address, &status);
  RETURN_IF_ERROR(status);
  try {
    call(*client.operator->());
  } catch (const apache::thrift::TException& e) {
    // The connection may be half-way through a message: never reused.
    client.Discard();
    return Status(std::string(method) + " call to " + TNetworkAddressToString(address) +
                  " failed: " + e.what());
  }
  return Status::OK;
}

}  // namespace orvex

#endif
