// Copyright (c) the Orvex developers.
//
// Resolves the request pool of a query and that pool's configuration
// through the Java side.
//
// So far the least form: every user goes to "default-pool", with access.
// Resolving pools through the Java side and the pools' limits complete the
// class; the scheduler reaches it only through ResolveRequestPool.

#ifndef ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H
#define ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H

#include <string>

#include "common/status.h"
#include "generated/OrvexInternalService_types.h"

namespace orvex {

class RequestPoolService {
 public:
  RequestPoolService() {}
  virtual ~RequestPoolService() {}
  RequestPoolService(const RequestPoolService&) = delete;
  RequestPoolService& operator=(const RequestPoolService&) = delete;

  // The pool of 'user' asking for 'requested_pool' (empty: none asked).
  // An error when the resolution itself failed; otherwise 'resolved_pool'
  // (empty: no mapping), 'has_access' and 'status' describe the answer.
  virtual Status ResolveRequestPool(const std::string& requested_pool, const std::string& user,
                                    TResolveRequestPoolResult* resolved_pool) {
    resolved_pool->__set_resolved_pool("default-pool");
    resolved_pool->__set_has_access(true);
    TStatus ok;
    ok.status_code = TStatusCode::OK;
    resolved_pool->__set_status(ok);
    return Status::OK;
  }
};

}  // namespace orvex

#endif
