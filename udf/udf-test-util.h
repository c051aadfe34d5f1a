// Copyright (c) the Orvex developers.
//
// A fragment for function contexts in tests: it keeps the query status and
// the error log that contexts report to.

#ifndef ORVEX_UDF_UDF_TEST_UTIL_H
#define ORVEX_UDF_UDF_TEST_UTIL_H

#include <string>
#include <vector>

#include "udf/udf-internal.h"

namespace orvex {

class FakeUdfFragment : public UdfFragmentState {
 public:
  const std::string& connected_user() const override { return user_; }
  orvex_udf::FunctionContext::UniqueId udf_query_id() const override { return {7, 9}; }
  bool abort_on_error() const override { return abort_on_error_; }
  void set_query_status(const std::string& msg) override {
    if (query_status_.empty()) query_status_ = msg;
  }
  bool LogError(const std::string& msg) override {
    if (static_cast<int>(errors_.size()) >= max_errors_) return false;
    errors_.push_back(msg);
    return true;
  }

  std::string user_ = "alice";
  bool abort_on_error_ = false;
  int max_errors_ = 100000;
  // The first error passed to set_query_status.
  std::string query_status_;
  std::vector<std::string> errors_;
};

}  // namespace orvex

#endif
