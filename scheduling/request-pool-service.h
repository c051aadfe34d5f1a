// Copyright (c) the Orvex developers.
//
// Resolves the request pool of a query and that pool's configuration
// through the Java side.
//
// So far only the object that the execution environment hands to the
// scheduler; resolving pools completes the class.

#ifndef ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H
#define ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H

namespace orvex {

class RequestPoolService {
 public:
  RequestPoolService() {}
  RequestPoolService(const RequestPoolService&) = delete;
  RequestPoolService& operator=(const RequestPoolService&) = delete;
};

}  // namespace orvex

#endif
