// Copyright (c) the Orvex developers.

#include "common/status.h"

#include <glog/logging.h>

#include "generated/Status_types.h"
#include "generated/TCLIService_types.h"
#include "common/stack-trace.h"

namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {

// StatusCode mirrors the wire enumeration so that status.h needs no generated
// header; the conversions below cast between the two.
#define ORVEX_SAME_CODE(name) \
  static_assert(static_cast<int32_t>(StatusCode::name) == TStatusCode::name, \
                "StatusCode::" #name " differs from TStatusCode::" #name)
// Checked at compile time: renumbering one of these codes on one side only stops the build. Only
// the names listed here are compared, so a new code needs its own line.
ORVEX_SAME_CODE(OK);
ORVEX_SAME_CODE(CANCELLED);
ORVEX_SAME_CODE(ANALYSIS_ERROR);
ORVEX_SAME_CODE(NOT_IMPLEMENTED_ERROR);
ORVEX_SAME_CODE(RUNTIME_ERROR);
ORVEX_SAME_CODE(MEM_LIMIT_EXCEEDED);
ORVEX_SAME_CODE(INTERNAL_ERROR);
ORVEX_SAME_CODE(RECOVERABLE_ERROR);
#undef ORVEX_SAME_CODE

// A plain cast without a range check; it relies on the assertions above for the codes to mean the
// same on both sides.
static StatusCode FromThriftCode(TStatusCode::type code) {
  return static_cast<StatusCode>(code);
}

// Quiet: the constants are built during static initialisation, before
// logging exists.
const Status Status::OK;
const Status Status::CANCELLED(StatusCode::CANCELLED, "Cancelled", true);
const Status Status::MEM_LIMIT_EXCEEDED(
    StatusCode::MEM_LIMIT_EXCEEDED, "Memory limit exceeded", true);
const Status Status::DEPRECATED_RPC(StatusCode::NOT_IMPLEMENTED_ERROR,
    "Deprecated RPC; please update your client", true);

// Copies code and messages from the wire. The caller must have ruled out OK, since an OK status is
// represented by a null detail; the CHECK ends the process otherwise. Both TStatus conversions
// below test for OK first.
Status::ErrorDetail::ErrorDetail(const TStatus& status)
  : error_code(FromThriftCode(status.status_code)), error_msgs(status.error_msgs) {
  // Named as the wire field so the check reads as before in a crash log.
  const TStatusCode::type error_code = status.status_code;
  CHECK(error_code != TStatusCode::OK);
}

// Makes a separate detail with its own messages, which the receiving Status owns and must free.
Status::ErrorDetail* Status::CopyDetail(const ErrorDetail& detail) {
  return new ErrorDetail(detail);
}

void Status::FreeDetail(ErrorDetail* detail) {
  delete detail;
}

Status::Status(StatusCode code) : error_detail_(new ErrorDetail(code)) {}

Status::Status(const std::string& error_msg, bool quiet)
  : error_detail_(new ErrorDetail(StatusCode::INTERNAL_ERROR, error_msg)) {
  // The stack is walked only when verbosity is 1 or higher, because VLOG does not evaluate its
  // operands when it is off.
  if (!quiet) VLOG(1) << error_msg << std::endl << GetStackTrace();
}

Status::Status(StatusCode code, const std::string& error_msg, bool quiet)
  : error_detail_(new ErrorDetail(code, error_msg)) {
  if (!quiet) VLOG(2) << error_msg;
}

// OK from the wire becomes a null detail, and messages that came with it are dropped.
Status::Status(const TStatus& status)
  : error_detail_(status.status_code == TStatusCode::OK
                      ? nullptr : new ErrorDetail(status)) {}

Status& Status::operator=(const TStatus& status) {
  delete error_detail_;
  error_detail_ =
      status.status_code == TStatusCode::OK ? nullptr : new ErrorDetail(status);
  return *this;
}

// Everything but these two codes is a failure, including STILL_EXECUTING_STATUS and numbers the
// enumeration does not know.
static bool Hs2IsSuccess(const hs2::TStatus& status) {
  return status.statusCode == hs2::TStatusCode::SUCCESS_STATUS
      || status.statusCode == hs2::TStatusCode::SUCCESS_WITH_INFO_STATUS;
}

// Each failure becomes RUNTIME_ERROR with errorMessage as its one message; the HiveServer2 code
// and SQL state are not carried over.
Status::Status(const hs2::TStatus& hs2_status)
  : error_detail_(Hs2IsSuccess(hs2_status) ? nullptr
        : new ErrorDetail(StatusCode::RUNTIME_ERROR, hs2_status.errorMessage)) {}

Status& Status::operator=(const hs2::TStatus& hs2_status) {
  delete error_detail_;
  error_detail_ = Hs2IsSuccess(hs2_status) ? nullptr
      : new ErrorDetail(StatusCode::RUNTIME_ERROR, hs2_status.errorMessage);
  return *this;
}

Status& Status::operator=(const Status& other) {
  if (this == &other) return *this;
  // The copy is made before the old detail is deleted, so an allocation that throws leaves this
  // status as it was.
  ErrorDetail* copy = other.error_detail_ == nullptr
      ? nullptr : CopyDetail(*other.error_detail_);
  delete error_detail_;
  error_detail_ = copy;
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  // Without this check a self-move would delete the detail and then set the pointer to null,
  // turning an error into OK.
  if (this == &other) return *this;
  delete error_detail_;
  error_detail_ = other.error_detail_;
  other.error_detail_ = nullptr;
  return *this;
}

// Replaces what the caller's list held; for OK it ends up empty.
void Status::GetErrorMsgs(std::vector<std::string>* msgs) const {
  msgs->clear();
  if (error_detail_ != nullptr) *msgs = error_detail_->error_msgs;
}

void Status::GetErrorMsg(std::string* msg) const {
  msg->clear();
  if (error_detail_ == nullptr) return;
  const std::vector<std::string>& msgs = error_detail_->error_msgs;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Newlines go between messages only: "a", "b", "c" gives "a\nb\nc", and a single message stays
    // as it is.
    if (i > 0) msg->push_back('\n');
    msg->append(msgs[i]);
  }
}

std::string Status::GetErrorMsg() const {
  std::string msg;
  GetErrorMsg(&msg);
  return msg;
}

// The code counts only when this status was OK. On an existing error just the message is appended,
// so the first code is kept.
void Status::AddErrorMsg(StatusCode code, const std::string& msg) {
  if (error_detail_ == nullptr) {
    error_detail_ = new ErrorDetail(code, msg);
  } else {
    error_detail_->error_msgs.push_back(msg);
  }
  VLOG(2) << msg;
}

void Status::AddErrorMsg(const std::string& msg) {
  AddErrorMsg(StatusCode::INTERNAL_ERROR, msg);
}

void Status::AddError(const Status& status) {
  if (status.ok()) return;
  // All messages of the other status go in as one entry: adding "m1" and "m2" to "first" gives two
  // entries, "first" and "m1\nm2".
  AddErrorMsg(status.code(), status.GetErrorMsg());
}

void Status::ToThrift(TStatus* status) const {
  status->error_msgs.clear();
  if (error_detail_ == nullptr) {
    status->status_code = TStatusCode::OK;
    return;
  }
  status->status_code = static_cast<TStatusCode::type>(error_detail_->error_code);
  for (const std::string& msg : error_detail_->error_msgs) {
    status->error_msgs.push_back(msg);
  }
  // push_back does not touch Thrift's presence flag, so it is set by hand when there are messages.
  if (!error_detail_->error_msgs.empty()) status->__isset.error_msgs = true;
}

}  // namespace orvex
