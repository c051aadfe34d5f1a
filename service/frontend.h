// Copyright (c) the Orvex developers.
//
// The query daemon's handle of the Java planner. The daemon plans nothing
// itself: every statement and every metadata question goes to the planner
// that runs in the embedded JVM. Callers use this interface; JniFrontend
// (service/jni-frontend.h) is the one the daemon runs, and tests of the
// serving layer that must not host a JVM (ThreadSanitizer runs none) use
// FakeFrontend (service/fake-frontend.h).
//
// Every operation may be called from any thread, concurrently with any other.

#ifndef ORVEX_SERVICE_FRONTEND_H
#define ORVEX_SERVICE_FRONTEND_H

#include <string>

#include "common/status.h"
#include "generated/Frontend_types.h"

namespace orvex {

class TSessionState;

class Frontend {
 public:
  virtual ~Frontend() {}

  // OK when the planner finds the daemon's configuration usable; otherwise
  // an error whose message is the planner's own text.
  virtual Status ValidateSettings() = 0;

  // Database names, for the pattern and session when given (null: not
  // given).
  virtual Status GetDbNames(const std::string* pattern, const TSessionState* session,
                            TGetDbsResult* table_names) = 0;

  // Table names of database 'db', same conventions.
  virtual Status GetTableNames(const std::string& db, const std::string* pattern,
                               const TSessionState* session, TGetTablesResult* table_names) = 0;

  // The value of a Hadoop configuration key; 'response->value' unset when
  // the key has none.
  virtual Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                                 TGetHadoopConfigResponse* response) = 0;

  // True for an error whose message begins with "AuthorizationException".
  static bool IsAuthorizationError(const Status& status);

 protected:
  Frontend() {}

 private:
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;
};

}  // namespace orvex

#endif
