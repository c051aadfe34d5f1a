// Copyright (c) the Orvex developers.

#include "exprs/function-call.h"

#include <sstream>

#include "runtime/runtime-state.h"

namespace orvex {

namespace {

// Prepares calls of built-ins by function name. After the base Prepare succeeds, a chain of name
// tests picks at most one special case, which fills result_, the date format context or scale_;
// other names pass through unchanged. Missing query state or a bad argument comes back as an
// INTERNAL_ERROR status made by PrepareError. The setters replace objects the node owns, so a
// pointer taken earlier from a getter must not be used once its object has been replaced.
Status PrepareError(const std::string& msg) { return Status(StatusCode::INTERNAL_ERROR, msg); }

}  // namespace

FunctionCall::FunctionCall(const TExprNode& node) : Expr(node) {}

FunctionCall::~FunctionCall() {}

Status FunctionCall::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(Expr::Prepare(state, row_desc));
  const std::string& name = fn_.name.function_name;
  // unix_timestamp belongs here only without arguments, when it stands for the query's start time.
  // With arguments it converts its input and is handled by the format branch further down.
  bool query_constant = name == "now" || name == "current_timestamp" ||
                        (name == "unix_timestamp" && fn_.arg_types.empty()) || name == "pid" ||
                        name == "user" || name == "current_database";
  // The branches for these names dereference state without testing it, so this check has to come
  // before them.
  if (query_constant && state == nullptr) {
    return PrepareError("Function " + name + " needs the state of a fragment");
  }
  if (name == "now" || name == "current_timestamp" ||
      (name == "unix_timestamp" && fn_.arg_types.empty())) {
    if (state->now() == nullptr || state->now()->NotADateTime()) {
      return PrepareError("Function " + name + " without a valid query start time");
    }
    result_.timestamp_val = *state->now();
  } else if (name == "pid") {
    result_.int_val = state->query_ctx().pid;
  } else if (name == "user") {
    result_.SetStringVal(state->connected_user());
  } else if (name == "current_database") {
    result_.SetStringVal(state->query_ctx().session.database);
  } else if ((name == "unix_timestamp" || name == "from_unixtime") && children_.size() > 1) {
    Expr* format = children_[1];
    if (format->type().type != TYPE_STRING && format->type().type != TYPE_NULL) {
      return PrepareError("Format of " + name + " of type " + format->type().DebugString());
    }
    // A constant format is parsed once, now, and needs no row to evaluate. A NULL or empty one
    // skips the setter and so creates no context.
    if (format->IsConstant()) {
      const StringValue* fmt = reinterpret_cast<const StringValue*>(format->GetValue(nullptr));
      // An unparsable format leaves no context; the built-in deals with that.
      if (fmt != nullptr && fmt->len > 0) SetDateTimeFormatCtx(fmt);
    } else {
      // Null here means that there is no fixed format, not that the format is NULL.
      SetDateTimeFormatCtx(nullptr);
    }
  } else if ((name == "truncate" || name == "round") && type_.type == TYPE_DECIMAL &&
             children_.size() == 2) {
    Expr* scale_expr = children_[1];
    if (!scale_expr->IsConstant()) {
      return PrepareError("Scale of decimal " + name + " is not constant: " + DebugString());
    }
    void* scale = scale_expr->GetValue(nullptr);
    if (scale == nullptr) {
      return PrepareError("Scale of decimal " + name + " is NULL: " + DebugString());
    }
    int64_t v;
    // The value must be read at the width of its own type: reading a TINYINT through an int64_t
    // pointer would take in seven bytes that do not belong to it.
    switch (scale_expr->type().type) {
      case TYPE_TINYINT: v = *reinterpret_cast<int8_t*>(scale); break;
      case TYPE_SMALLINT: v = *reinterpret_cast<int16_t*>(scale); break;
      case TYPE_INT: v = *reinterpret_cast<int32_t*>(scale); break;
      case TYPE_BIGINT: v = *reinterpret_cast<int64_t*>(scale); break;
      default:
        return PrepareError("Scale of decimal " + name + " of type " +
                            scale_expr->type().DebugString());
    }
    // Checked before the cast below, which would otherwise wrap: a BIGINT scale of 3000000000
    // would become -1294967296 and pass for a negative scale.
    if (v < INT32_MIN || v > INT32_MAX) {
      return PrepareError("Scale of decimal " + name + " out of range: " + std::to_string(v));
    }
    scale_ = static_cast<int>(v);
    // Rounding to tens, hundreds, ... counts in units: the result is whole.
    if (scale_ < 0 && type_.scale != 0) {
      // With scale -2, 1234 rounds to 1200, which has no fraction digits. A result type of
      // DECIMAL(10,0) is therefore accepted and DECIMAL(10,2) refused.
      return PrepareError("Decimal " + name + " to scale " + std::to_string(scale_) +
                          " cannot give " + type_.DebugString());
    }
  }
  return Status::OK;
}

bool FunctionCall::SetRegex(const std::string& pattern) {
  // Boost.Regex reports a bad pattern (and one too complex to compile) by
  // throwing; the caller only learns false and keeps the old expression.
  try {
    // Built in a local first, so that regex_ is still untouched if the constructor throws.
    std::unique_ptr<boost::regex> re(new boost::regex(pattern, boost::regex::extended));
    regex_ = std::move(re);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FunctionCall::SetReplaceStr(const StringValue* str_val) {
  // Copies the bytes, so the text outlives the row it came from. str_val must not be null, unlike
  // the argument of SetDateTimeFormatCtx.
  replace_str_.reset(new std::string(str_val->ptr, str_val->len));
}

bool FunctionCall::SetDateTimeFormatCtx(const StringValue* fmt) {
  if (fmt == nullptr) {
    date_time_format_.clear();
    date_time_format_ctx_.reset(new DateTimeFormatContext());
    return true;
  }
  // The context points into date_time_format_, so the string is assigned before the context is
  // built and must not change while that context is in use.
  date_time_format_.assign(fmt->ptr, fmt->len);
  date_time_format_ctx_.reset(new DateTimeFormatContext(
      date_time_format_.data(), static_cast<int>(date_time_format_.size())));
  if (!TimestampParser::ParseFormatTokens(date_time_format_ctx_.get())) {
    // Dropping the context makes the getter return null instead of a partly parsed format.
    date_time_format_ctx_.reset();
    return false;
  }
  return true;
}

std::string FunctionCall::DebugString() const {
  std::stringstream out;
  out << "FunctionCall(name=" << fn_.name.function_name << " symbol=" << fn_.scalar_fn.symbol
      << " " << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
