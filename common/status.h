// Copyright (c) the Orvex developers.
//
// The result of every operation that can fail. OK is a null pointer, so the
// success path costs a pointer copy and a comparison; only errors allocate.

#ifndef ORVEX_COMMON_STATUS_H
#define ORVEX_COMMON_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

// The wire forms are only named here: this header is in nearly every
// translation unit, and the generated headers behind them are large.
namespace apache { namespace hive { namespace service { namespace cli { namespace thrift {
class TStatus;
}}}}}

namespace orvex {

class TStatus;

// The kinds of error, numbered as their wire form TStatusCode (status.cc
// checks that the two agree).
enum class StatusCode : int32_t {
  OK = 0,
  CANCELLED = 1,
  ANALYSIS_ERROR = 2,
  NOT_IMPLEMENTED_ERROR = 3,
  RUNTIME_ERROR = 4,
  MEM_LIMIT_EXCEEDED = 5,
  INTERNAL_ERROR = 6,
  RECOVERABLE_ERROR = 7,
};

// Must be looked at: dropping a returned Status is a compile error. Where
// ignoring an error is right, say why and call IgnoreError().
class [[nodiscard]] Status {
 public:
  Status() noexcept : error_detail_(nullptr) {}

  // Process-wide constants, built before main.
  static const Status OK;
  static const Status CANCELLED;
  static const Status MEM_LIMIT_EXCEEDED;
  static const Status DEPRECATED_RPC;

  // An error with this code and no message. Logs nothing.
  explicit Status(StatusCode code);

  // An INTERNAL_ERROR with one message. Unless 'quiet', logs the message and
  // the caller's stack trace at verbose level 1. Explicit, so that a text
  // never turns into an error unnoticed ("return msg;").
  explicit Status(const std::string& error_msg, bool quiet = false);
  explicit Status(const char* error_msg, bool quiet = false)
    : Status(std::string(error_msg), quiet) {}

  // An error with this code and one message. Unless 'quiet', logs the message
  // at verbose level 2.
  Status(StatusCode code, const std::string& error_msg, bool quiet = false);

  // OK when the wire status is OK (its messages are dropped), otherwise an
  // error with its code and every message in order.
  explicit Status(const TStatus& status);
  Status& operator=(const TStatus& status);

  // From a HiveServer2 status: SUCCESS and SUCCESS_WITH_INFO are OK; every
  // other code is a RUNTIME_ERROR carrying the HiveServer2 error message.
  explicit Status(const apache::hive::service::cli::thrift::TStatus& hs2_status);
  Status& operator=(const apache::hive::service::cli::thrift::TStatus& hs2_status);

  // Copies and destruction of errors are kept out of line so that the OK
  // path inlines to a pointer test and nothing else. A copy of OK itself
  // ("return Status::OK;") is known at compile time and reads nothing: the
  // constant lives in another file, so testing its pointer would otherwise
  // load it from memory.
  Status(const Status& other)
    : error_detail_((__builtin_constant_p(&other == &OK) && &other == &OK) ||
                            __builtin_expect(other.error_detail_ == nullptr, 1)
                        ? nullptr : CopyDetail(*other.error_detail_)) {}
  Status(Status&& other) noexcept : error_detail_(other.error_detail_) {
    other.error_detail_ = nullptr;
  }
  Status& operator=(const Status& other);
  Status& operator=(Status&& other) noexcept;
  ~Status() {
    if (__builtin_expect(error_detail_ != nullptr, 0)) FreeDetail(error_detail_);
  }

  bool ok() const { return error_detail_ == nullptr; }
  StatusCode code() const {
    return error_detail_ == nullptr ? StatusCode::OK : error_detail_->error_code;
  }
  bool IsCancelled() const { return code() == StatusCode::CANCELLED; }
  bool IsMemLimitExceeded() const { return code() == StatusCode::MEM_LIMIT_EXCEEDED; }
  bool IsRecoverableError() const { return code() == StatusCode::RECOVERABLE_ERROR; }

  // Clears 'msgs', then copies every message into it in order.
  void GetErrorMsgs(std::vector<std::string>* msgs) const;
  // Clears 'msg', then stores all messages joined by "\n".
  void GetErrorMsg(std::string* msg) const;
  std::string GetErrorMsg() const;

  // On an error appends 'msg' and keeps the existing code; on OK becomes an
  // error with 'code' and that message.
  void AddErrorMsg(StatusCode code, const std::string& msg);
  void AddErrorMsg(const std::string& msg);
  // Folds an error in as one message (its messages joined by "\n"). An OK
  // 'status' changes nothing.
  void AddError(const Status& status);

  // Marks a result that is dropped on purpose; the caller says why.
  void IgnoreError() const {}

  // Writes this status into its wire form. The message list is marked
  // present only when it holds at least one message.
  void ToThrift(TStatus* status) const;

  // Fills the 'status' field of an RPC result and marks it present, also
  // for OK.
  template <typename T>
  void SetTStatus(T* status_container) const {
    ToThrift(&status_container->status);
    status_container->__isset.status = true;
  }

 private:
  struct ErrorDetail {
    StatusCode error_code;
    std::vector<std::string> error_msgs;

    explicit ErrorDetail(const TStatus& status);
    ErrorDetail(StatusCode code, const std::string& msg)
      : error_code(code), error_msgs(1, msg) {}
    explicit ErrorDetail(StatusCode code) : error_code(code) {}
  };

  static ErrorDetail* CopyDetail(const ErrorDetail& detail);
  static void FreeDetail(ErrorDetail* detail);

  ErrorDetail* error_detail_;
};

// Returns from the enclosing function when 'stmt' is an error.
#define RETURN_IF_ERROR(stmt)                                  \
  do {                                                         \
    ::orvex::Status _status_ = (stmt);                         \
    if (__builtin_expect(!_status_.ok(), 0)) return _status_;  \
  } while (false)

}  // namespace orvex

#endif
