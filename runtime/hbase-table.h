// Copyright (c) the Orvex developers.
//
// One HBase table opened through the HBase Java client: a global reference
// to its Java HTable, through which scanners are opened and puts sent. A
// handle belongs to the one scanner or writer that obtained it from the
// HBaseTableFactory and is closed by it; each call gets the calling thread's
// own JNI environment, so the owner may move between threads.

#ifndef ORVEX_RUNTIME_HBASE_TABLE_H
#define ORVEX_RUNTIME_HBASE_TABLE_H

#include <jni.h>

#include <string>

#include "common/status.h"

namespace orvex {

class UdfFragmentState;

class HBaseTable {
 public:
  // 'conf' and 'executor' are the factory's shared global references, not
  // owned.
  HBaseTable(const std::string& table_name, jobject conf, jobject executor);

  // Close must have run (a debug check). A build without debug checks
  // closes a forgotten handle here instead of leaking its Java table.
  ~HBaseTable();

  HBaseTable(const HBaseTable&) = delete;
  HBaseTable& operator=(const HBaseTable&) = delete;

  // Resolves the classes and methods of HTable and Bytes. Called by
  // HBaseTableFactory::Init.
  static Status InitJNI();

  // Opens the Java table. Fails with the HBase client's exception, e.g. for
  // a table that does not exist.
  Status Init();

  // Closes the Java table and drops the reference. Never fails: problems go
  // to the fragment's error log ('state', a RuntimeState; null: the
  // process's log). A second call does nothing.
  void Close(UdfFragmentState* state);

  // A scanner of the table over the Java Scan 'scan', as a local reference
  // of the caller's JNI frame.
  Status GetResultScanner(const jobject& scan, jobject* result_scanner);

  // Sends the Java List of Puts 'puts_list' to the table.
  Status Put(const jobject& puts_list);

  const std::string& table_name() const { return table_name_; }
  bool is_open() const { return htable_ != nullptr; }

 private:
  std::string table_name_;
  jobject conf_;
  jobject executor_;
  // Owned global reference; null before Init and after Close.
  jobject htable_ = nullptr;

  // Written by InitJNI before any query runs, read-only afterwards.
  static jclass htable_cl_;
  static jmethodID htable_ctor_;
  static jmethodID htable_close_id_;
  static jmethodID htable_get_scanner_id_;
  static jmethodID htable_put_id_;
  static jclass bytes_cl_;
  static jmethodID bytes_to_bytes_id_;
};

}  // namespace orvex

#endif
