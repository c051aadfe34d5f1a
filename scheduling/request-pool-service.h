// Copyright (c) the Orvex developers.
//
// Which request pool a query goes to, whether its user may use it, and the
// pool's limits. Two modes, fixed at construction:
// - flag mode (no allocation file, no Ruvel configuration): one pool,
//   "default-pool", open to every user, with the limits of the
//   --default_pool_* flags;
// - Java mode (either path set): the answers of the Java class
//   "com/halvane/orvex/util/RequestPoolService" of the embedded JVM, which
//   reads those files.
// Both query-time calls may run on any thread at once; the service keeps no
// mutable state after construction.

#ifndef ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H
#define ORVEX_SCHEDULING_REQUEST_POOL_SERVICE_H

#include <jni.h>

#include <cstdint>
#include <string>

#include "common/status.h"
#include "generated/OrvexInternalService_types.h"

namespace orvex {

class RequestPoolService {
 public:
  // Builds the service from the flags. A configuration it cannot use (an
  // unparsable --default_pool_mem_limit, resource management without an
  // allocation file, a Java side that cannot be set up) logs at ERROR and
  // ends the process with exit code 1.
  RequestPoolService();
  virtual ~RequestPoolService() {}
  RequestPoolService(const RequestPoolService&) = delete;
  RequestPoolService& operator=(const RequestPoolService&) = delete;

  // The pool of 'user' asking for 'requested_pool' (empty: none asked).
  // An error when the call itself failed; a refusal by the pool policy
  // travels in the result ('status', an empty 'resolved_pool' or
  // 'has_access' false).
  virtual Status ResolveRequestPool(const std::string& requested_pool, const std::string& user,
                                    TResolveRequestPoolResult* resolved_pool);

  // The limits of 'pool_name', all three fields filled.
  virtual Status GetPoolConfig(const std::string& pool_name, TPoolConfigResult* pool_config);

  bool use_flag_pools() const { return use_flag_pools_; }

  // The flag-mode memory limit --default_pool_mem_limit gives: -1 for none
  // (empty or 0), the bytes for a positive value, an error for anything
  // else.
  static Status ParseDefaultPoolMemLimit(const std::string& value, int64_t* bytes);

 private:
  // Java mode set-up; every failure ends the process.
  void InitJava();

  bool use_flag_pools_ = true;
  int64_t flag_pool_mem_limit_ = -1;
  jclass pool_service_class_ = nullptr;
  jobject pool_service_ = nullptr;
  jmethodID resolve_pool_id_ = nullptr;
  jmethodID get_pool_config_id_ = nullptr;
  jmethodID ctor_id_ = nullptr;
};

}  // namespace orvex

#endif
