// Copyright (c) the Orvex developers.

#include "exprs/like-predicate.h"

#include <cstring>

#include <re2/re2.h>

#include "runtime/runtime-state.h"

namespace orvex {

namespace {

// The shapes of a LIKE pattern that need no regular expression. They read
// the pattern as bytes, whatever its encoding.
struct LikeShapes {
  RE2::Options Latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }
  RE2 substring{"(%+)([^%_]*)(%+)", Latin1()};
  RE2 ends_with{"(%+)([^%_]*)", Latin1()};
  RE2 starts_with{"([^%_]*)(%+)", Latin1()};
  RE2 equals{"([^%_]*)", Latin1()};
};

const LikeShapes& Shapes() {
  static const LikeShapes* shapes = new LikeShapes();
  return *shapes;
}

const char kRegexMetachars[] = ".[]{}()\\*+?|^$";

}  // namespace

LikePredicate::LikePredicate(const TExprNode& node)
  : Predicate(node), escape_char_(node.like_pred.escape_char[0]) {}

LikePredicate::~LikePredicate() {}

Status LikePredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  state_ = state;
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  if (children_.size() != 2) {
    return Status(StatusCode::INTERNAL_ERROR, "LIKE predicate without exactly 2 children");
  }
  for (const Expr* child : children_) {
    if (child->type().type != TYPE_STRING && child->type().type != TYPE_NULL) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "LIKE predicate over " + child->type().DebugString());
    }
  }
  const std::string& op = fn_.name.function_name;
  bool is_like = op == "like";
  if (is_like) {
    compute_fn_ = LikeFn;
  } else if (op == "regexp" || op == "rlike") {
    compute_fn_ = RegexFn;
  } else {
    return Status(StatusCode::INTERNAL_ERROR, "Invalid LIKE operator: " + op);
  }
  if (!children_[1]->IsConstant()) return Status::OK;
  const StringValue* pattern =
      reinterpret_cast<const StringValue*>(children_[1]->GetValue(nullptr));
  if (pattern == nullptr) return Status::OK;
  std::string pattern_str(pattern->ptr, pattern->len);

  if (is_like && pattern_str.find(escape_char_) == std::string::npos) {
    const LikeShapes& shapes = Shapes();
    if (RE2::FullMatch(pattern_str, shapes.substring, nullptr, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      substring_pattern_ = StringSearch(&search_string_sv_);
      compute_fn_ = ConstantSubstringFn;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.starts_with, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantStartsWithFn;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.ends_with, nullptr, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantEndsWithFn;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.equals, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantEqualsFn;
      return Status::OK;
    }
  }
  std::string re_pattern;
  if (is_like) {
    ConvertLikePattern(pattern, &re_pattern);
  } else {
    re_pattern = pattern_str;
  }
  RE2::Options options;
  options.set_log_errors(false);
  regex_.reset(new RE2(re_pattern, options));
  if (!regex_->ok()) {
    regex_.reset();
    return Status(StatusCode::INTERNAL_ERROR, "Invalid regular expression: " + pattern_str);
  }
  compute_fn_ = is_like ? ConstantRegexFn : ConstantRegexFnPartial;
  return Status::OK;
}

void LikePredicate::ConvertLikePattern(const StringValue* pattern, std::string* regex) const {
  regex->clear();
  bool escaped = false;
  for (int i = 0; i < pattern->len; ++i) {
    char c = pattern->ptr[i];
    if (!escaped && c == '%') {
      regex->append(".*");
    } else if (!escaped && c == '_') {
      regex->append(".");
    } else if (!escaped && c == escape_char_) {
      escaped = true;
    } else {
      // A NUL byte is a pattern byte too, not the end of the list.
      if (c != '\0' && strchr(kRegexMetachars, c) != nullptr) regex->push_back('\\');
      regex->push_back(c);
      escaped = false;
    }
  }
}

void* LikePredicate::ConstantSubstringFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  p->result_.bool_val =
      p->search_string_sv_.len == 0 || p->substring_pattern_.Search(val) != -1;
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantStartsWithFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue& s = p->search_string_sv_;
  // An empty value may have no pointer at all: an empty prefix reads nothing.
  p->result_.bool_val =
      s.len == 0 || (val->len >= s.len && memcmp(val->ptr, s.ptr, s.len) == 0);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantEndsWithFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue& s = p->search_string_sv_;
  p->result_.bool_val =
      s.len == 0 || (val->len >= s.len && memcmp(val->ptr + val->len - s.len, s.ptr, s.len) == 0);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantEqualsFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  p->result_.bool_val = val->Eq(p->search_string_sv_);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantRegexFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  p->result_.bool_val = RE2::FullMatch(re2::StringPiece(val->ptr, val->len), *p->regex_);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantRegexFnPartial(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  p->result_.bool_val = RE2::PartialMatch(re2::StringPiece(val->ptr, val->len), *p->regex_);
  return &p->result_.bool_val;
}

void* LikePredicate::LikeFn(Expr* e, TupleRow* row) { return RegexMatch(e, row, true); }

void* LikePredicate::RegexFn(Expr* e, TupleRow* row) { return RegexMatch(e, row, false); }

void* LikePredicate::RegexMatch(Expr* e, TupleRow* row, bool is_like) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue* pattern =
      reinterpret_cast<const StringValue*>(p->children_[1]->GetValue(row));
  if (pattern == nullptr) return nullptr;
  std::string re_pattern;
  if (is_like) {
    p->ConvertLikePattern(pattern, &re_pattern);
  } else {
    re_pattern.assign(pattern->ptr, pattern->len);
  }
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re_pattern, options);
  if (!re.ok()) {
    // A row-level problem: the row's value is NULL and the error log says
    // why, once per node.
    if (!p->bad_pattern_logged_ && p->state_ != nullptr) {
      p->bad_pattern_logged_ = true;
      p->state_->LogError("Invalid regular expression: " +
                          std::string(pattern->ptr, pattern->len));
    }
    return nullptr;
  }
  re2::StringPiece text(val->ptr, val->len);
  p->result_.bool_val = is_like ? RE2::FullMatch(text, re) : RE2::PartialMatch(text, re);
  return &p->result_.bool_val;
}

std::string LikePredicate::DebugString() const {
  return "LikePredicate(" + Expr::DebugString() + ")";
}

}  // namespace orvex
