// Copyright (c) the Orvex developers.
//
// Hands out HBase table handles to the HBase scan and sink. What every
// handle shares is process-wide: one HBase configuration and one Java
// thread pool for the HBase client, made by Init.

#ifndef ORVEX_RUNTIME_HBASE_TABLE_FACTORY_H
#define ORVEX_RUNTIME_HBASE_TABLE_FACTORY_H

#include <jni.h>

#include <memory>
#include <string>

#include "common/status.h"

namespace orvex {

class HBaseTable;

class HBaseTableFactory {
 public:
  HBaseTableFactory() {}
  // Releases the shared configuration and shuts the shared thread pool down
  // when Init made them and the thread can reach the JVM. Tests and the
  // daemon's end are the only places it runs.
  ~HBaseTableFactory();

  HBaseTableFactory(const HBaseTableFactory&) = delete;
  HBaseTableFactory& operator=(const HBaseTableFactory&) = delete;

  // Creates the shared configuration and thread pool and resolves the
  // handles' classes and methods. Once per process, on the main thread,
  // before any query runs; the query daemon exits when it fails. Does
  // nothing while a configuration made by an earlier call is still live.
  static Status Init();

  // A new handle of 'table_name' in '*hbase_table' (replacing what it held),
  // initialised: its Java table is open. On failure the holder keeps the
  // handle, which holds no Java table and may simply be destroyed.
  Status GetTable(const std::string& table_name, std::unique_ptr<HBaseTable>* hbase_table);

 private:
  // Global references made by Init; null before it and after the
  // destructor released them.
  static jobject conf_;
  static jobject executor_;
  // ExecutorService.shutdownNow.
  static jmethodID executor_shutdown_id_;
};

}  // namespace orvex

#endif
