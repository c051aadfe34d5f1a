// Copyright (c) the Orvex developers.
//
// A call of a built-in function under the ComputeFn convention. Beside the
// built-in the base Prepare binds, the node keeps what some built-ins need
// once per call site instead of once per row: the query's start time, user,
// database and process id (in result_), the parsed format of
// unix_timestamp/from_unixtime, the result scale of decimal round/truncate,
// and a regular expression and replacement text the regular-expression
// built-ins store on first use. Built-ins reach it by casting the Expr they
// receive.

#ifndef ORVEX_EXPRS_FUNCTION_CALL_H
#define ORVEX_EXPRS_FUNCTION_CALL_H

#include <memory>
#include <string>

#include <boost/regex.hpp>

#include "exprs/expr.h"
#include "runtime/timestamp-parse-util.h"

namespace orvex {

class FunctionCall : public Expr {
 public:
  explicit FunctionCall(const TExprNode& node);
  ~FunctionCall() override;

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  // Compiles 'pattern' (POSIX extended syntax) and keeps it; false, with
  // the previous expression kept, when it does not compile.
  bool SetRegex(const std::string& pattern);
  boost::regex* GetRegex() const { return regex_.get(); }

  void SetReplaceStr(const StringValue* str_val);
  std::string* GetReplaceStr() const { return replace_str_.get(); }

  // With a format: parses it into a new context, false (and no context)
  // when it does not parse. Without: an empty context that the built-in
  // fills from each row's format.
  bool SetDateTimeFormatCtx(const StringValue* fmt);
  DateTimeFormatContext* GetDateTimeFormatCtx() const { return date_time_format_ctx_.get(); }

  int scale() const { return scale_; }

 private:
  std::unique_ptr<boost::regex> regex_;
  std::unique_ptr<std::string> replace_str_;
  std::unique_ptr<DateTimeFormatContext> date_time_format_ctx_;
  // The context parses in place over the format's bytes, so it keeps a copy.
  std::string date_time_format_;
  int scale_ = 0;
};

}  // namespace orvex

#endif
