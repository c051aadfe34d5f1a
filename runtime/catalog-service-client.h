// Copyright (c) the Orvex developers.
//
// Calls of the catalog service as a status: the lease, the call, and the
// library's exceptions turned into an error naming the method and the
// catalog daemon's address. A call is repeated (once, on a new connection)
// only when nothing of its request can have reached a catalog daemon: a
// cached connection whose peer had gone away while it sat idle (corvane
// restarted) fails its first call, and a DDL must never run twice. Callers reached from Java (the planner's load
// priorities) must not let a C++ exception unwind through JNI frames, so
// every catalog call goes through here.

#ifndef ORVEX_RUNTIME_CATALOG_SERVICE_CLIENT_H
#define ORVEX_RUNTIME_CATALOG_SERVICE_CLIENT_H

#include <string>

#include <glog/logging.h>
#include <thrift/Thrift.h>

#include "common/status.h"
#include "generated/CatalogService.h"
#include "runtime/client-cache.h"
#include "util/network-util.h"

namespace orvex {

// Runs 'call' (CatalogServiceClient&) on a client leased from 'cache' for
// 'address'. Returns the lease's error without a call; a failure of the
// call itself (transport, application exception) as "<method> call to
// <host:port> failed: <what>", the connection dropped rather than cached.
// A failure whose request certainly never left (the peer had closed the
// connection before it, or no byte was written) is retried once on a newly
// opened connection; any other failure may have run on the peer and is
// returned.
template <class Call>
Status CallCatalogService(ClientCache<CatalogServiceClient>* cache, const TNetworkAddress& address,
                          const char* method, const Call& call) {
  Status status;
  ClientConnection<CatalogServiceClient> client(cache, address, &status);
  RETURN_IF_ERROR(status);
  auto failure = [&](const apache::thrift::TException& e) {
    return Status(std::string(method) + " call to " + TNetworkAddressToString(address) +
                  " failed: " + e.what());
  };
  try {
    call(*client.operator->());
    return Status::OK;
  } catch (const apache::thrift::TException& e) {
    if (!client.RequestCertainlyNotSent()) {
      // The connection may be half-way through a message: never reused.
      client.Discard();
      return failure(e);
    }
    LOG(INFO) << method << " call to " << TNetworkAddressToString(address)
              << " did not leave its connection (" << e.what() << "): retrying once on a new one";
  }
  // A failed reopen leaves the lease without a client.
  Status reopened = client.Reopen();
  if (!reopened.ok()) {
    return Status(std::string(method) + " call to " + TNetworkAddressToString(address) +
                  " failed: " + reopened.GetErrorMsg());
  }
  try {
    call(*client.operator->());
  } catch (const apache::thrift::TException& e) {
    client.Discard();
    return failure(e);
  }
  return Status::OK;
}

}  // namespace orvex

#endif
