// Copyright (c) the Orvex developers.
//
// The native handle of one external data source running in the embedded
// JVM: a Java wrapper object (ExternalDataSourceExecutor of the Java side)
// that loads the user's data-source class from its jar and answers open,
// getNext and close with serialized messages of the data-source API.
//
// Trust: the data-source class runs inside the daemon's JVM with the
// daemon's rights. The jar is only ever read through the library cache,
// which copies it from the distributed file system into the cache's private
// directory; the plan cannot point the JVM at an arbitrary local file.
// Registering a data source is therefore as privileged as registering a
// Java function.
//
// A successful Open, GetNext or Close only says that the call went through;
// the data source's own verdict is the 'status' inside the result.

#ifndef ORVEX_EXEC_EXTERNAL_DATA_SOURCE_EXECUTOR_H
#define ORVEX_EXEC_EXTERNAL_DATA_SOURCE_EXECUTOR_H

#include <jni.h>

#include <string>

#include "common/status.h"
#include "generated/ExternalDataSource_types.h"

namespace orvex {

class ExternalDataSourceExecutor {
 public:
  ExternalDataSourceExecutor();
  // Close must have been called after a successful Init (fatal otherwise).
  virtual ~ExternalDataSourceExecutor();

  ExternalDataSourceExecutor(const ExternalDataSourceExecutor&) = delete;
  ExternalDataSourceExecutor& operator=(const ExternalDataSourceExecutor&) = delete;

  // Copies the jar at 'jar_path' (a path of the distributed file system)
  // through the library cache and constructs the Java wrapper, which loads
  // 'class_name' from the copy for data-source API 'api_version'. A failed
  // Init leaves the executor uninitialised.
  Status Init(const std::string& jar_path, const std::string& class_name,
              const std::string& api_version);

  // One Java call each; only on an initialised executor (fatal otherwise).
  Status Open(const extdatasource::TOpenParams& params, extdatasource::TOpenResult* result);
  Status GetNext(const extdatasource::TGetNextParams& params,
                 extdatasource::TGetNextResult* result);
  // Releases the Java object whatever the call's outcome; the executor is
  // uninitialised afterwards.
  Status Close(const extdatasource::TCloseParams& params, extdatasource::TCloseResult* result);

  bool is_initialized() const { return is_initialized_; }

 private:
  // The wrapper class and its methods, resolved once per process; a failed
  // lookup is tried again by the next Init.
  static Status ResolveJavaClass(JNIEnv* env);

  template <typename Params, typename Result>
  Status CallJniMethod(jmethodID method, const Params& params, Result* result);

  bool is_initialized_ = false;
  // Global references.
  jclass java_class_ = nullptr;
  jobject java_executor_ = nullptr;
  jmethodID ctor_method_ = nullptr;
  jmethodID open_method_ = nullptr;
  jmethodID get_next_method_ = nullptr;
  jmethodID close_method_ = nullptr;
};

}  // namespace orvex

#endif
