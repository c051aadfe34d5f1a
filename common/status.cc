// Copyright (c) the Orvex developers.

#include "common/status.h"

#include <glog/logging.h>

#include "generated/TCLIService_types.h"
#include "common/stack-trace.h"

namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {

// Quiet: the constants are built during static initialisation, before
// logging exists.
const Status Status::OK;
const Status Status::CANCELLED(TStatusCode::CANCELLED, "Cancelled", true);
const Status Status::MEM_LIMIT_EXCEEDED(
    TStatusCode::MEM_LIMIT_EXCEEDED, "Memory limit exceeded", true);
const Status Status::DEPRECATED_RPC(TStatusCode::NOT_IMPLEMENTED_ERROR,
    "Deprecated RPC; please update your client", true);

Status::ErrorDetail::ErrorDetail(const TStatus& status)
  : error_code(status.status_code), error_msgs(status.error_msgs) {
  CHECK(error_code != TStatusCode::OK);
}

Status::ErrorDetail* Status::CopyDetail(const ErrorDetail& detail) {
  return new ErrorDetail(detail);
}

void Status::FreeDetail(ErrorDetail* detail) {
  delete detail;
}

Status::Status(TStatusCode::type code) : error_detail_(new ErrorDetail(code)) {}

Status::Status(const std::string& error_msg, bool quiet)
  : error_detail_(new ErrorDetail(TStatusCode::INTERNAL_ERROR, error_msg)) {
  if (!quiet) VLOG(1) << error_msg << std::endl << GetStackTrace();
}

Status::Status(TStatusCode::type code, const std::string& error_msg, bool quiet)
  : error_detail_(new ErrorDetail(code, error_msg)) {
  if (!quiet) VLOG(2) << error_msg;
}

Status::Status(const TStatus& status)
  : error_detail_(status.status_code == TStatusCode::OK
                      ? nullptr : new ErrorDetail(status)) {}

Status& Status::operator=(const TStatus& status) {
  delete error_detail_;
  error_detail_ =
      status.status_code == TStatusCode::OK ? nullptr : new ErrorDetail(status);
  return *this;
}

static bool Hs2IsSuccess(const hs2::TStatus& status) {
  return status.statusCode == hs2::TStatusCode::SUCCESS_STATUS
      || status.statusCode == hs2::TStatusCode::SUCCESS_WITH_INFO_STATUS;
}

Status::Status(const hs2::TStatus& hs2_status)
  : error_detail_(Hs2IsSuccess(hs2_status) ? nullptr
        : new ErrorDetail(TStatusCode::RUNTIME_ERROR, hs2_status.errorMessage)) {}

Status& Status::operator=(const hs2::TStatus& hs2_status) {
  delete error_detail_;
  error_detail_ = Hs2IsSuccess(hs2_status) ? nullptr
      : new ErrorDetail(TStatusCode::RUNTIME_ERROR, hs2_status.errorMessage);
  return *this;
}

Status& Status::operator=(const Status& other) {
  if (this == &other) return *this;
  ErrorDetail* copy = other.error_detail_ == nullptr
      ? nullptr : CopyDetail(*other.error_detail_);
  delete error_detail_;
  error_detail_ = copy;
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  if (this == &other) return *this;
  delete error_detail_;
  error_detail_ = other.error_detail_;
  other.error_detail_ = nullptr;
  return *this;
}

void Status::GetErrorMsgs(std::vector<std::string>* msgs) const {
  msgs->clear();
  if (error_detail_ != nullptr) *msgs = error_detail_->error_msgs;
}

void Status::GetErrorMsg(std::string* msg) const {
  msg->clear();
  if (error_detail_ == nullptr) return;
  const std::vector<std::string>& msgs = error_detail_->error_msgs;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) msg->push_back('\n');
    msg->append(msgs[i]);
  }
}

std::string Status::GetErrorMsg() const {
  std::string msg;
  GetErrorMsg(&msg);
  return msg;
}

void Status::AddErrorMsg(TStatusCode::type code, const std::string& msg) {
  if (error_detail_ == nullptr) {
    error_detail_ = new ErrorDetail(code, msg);
  } else {
    error_detail_->error_msgs.push_back(msg);
  }
  VLOG(2) << msg;
}

void Status::AddErrorMsg(const std::string& msg) {
  AddErrorMsg(TStatusCode::INTERNAL_ERROR, msg);
}

void Status::AddError(const Status& status) {
  if (status.ok()) return;
  AddErrorMsg(status.code(), status.GetErrorMsg());
}

void Status::ToThrift(TStatus* status) const {
  status->error_msgs.clear();
  if (error_detail_ == nullptr) {
    status->status_code = TStatusCode::OK;
    return;
  }
  status->status_code = error_detail_->error_code;
  for (const std::string& msg : error_detail_->error_msgs) {
    status->error_msgs.push_back(msg);
  }
  if (!error_detail_->error_msgs.empty()) status->__isset.error_msgs = true;
}

}  // namespace orvex
