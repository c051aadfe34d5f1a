// Copyright (c) the Orvex developers.
//
// The query daemon's handle of the Java planner.
//
// So far no planner object is created: the Java frontend classes are not
// part of the build yet, and every call answers that the frontend is not
// available. The JNI bridge to the planner completes the class.

#ifndef ORVEX_SERVICE_FRONTEND_H
#define ORVEX_SERVICE_FRONTEND_H

#include "common/status.h"
#include "generated/Frontend_types.h"

namespace orvex {

class Frontend {
 public:
  Frontend() {}
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The value of a Hadoop configuration key; 'response->value' unset when
  // the key has none.
  Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                         TGetHadoopConfigResponse* response) {
    return Status("The Java frontend is not available.");
  }
};

}  // namespace orvex

#endif
