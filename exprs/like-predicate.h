// Copyright (c) the Orvex developers.
//
// LIKE, RLIKE and REGEXP over strings: child 0 is the value, child 1 the
// pattern. A constant LIKE pattern of a simple shape ('abc%', '%abc',
// '%abc%', 'abc') is answered by a byte comparison or a substring search;
// any other constant pattern is compiled once; a per-row pattern is
// compiled on every row.

#ifndef ORVEX_EXPRS_LIKE_PREDICATE_H
#define ORVEX_EXPRS_LIKE_PREDICATE_H

#include <memory>
#include <string>

#include "exprs/predicate.h"
#include "runtime/string-search.h"

namespace re2 {
class RE2;
}

namespace orvex {

class LikePredicate : public Predicate {
 public:
  explicit LikePredicate(const TExprNode& node);
  ~LikePredicate() override;

  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
  std::string DebugString() const override;

  // The regular expression equivalent to the LIKE 'pattern' under this
  // node's escape character, to be matched as a whole.
  void ConvertLikePattern(const StringValue* pattern, std::string* regex) const;

  // Matches the row's value against the row's pattern.
  static void* RegexMatch(Expr* e, TupleRow* row, bool is_like);

  static void* ConstantSubstringFn(Expr* e, TupleRow* row);
  static void* ConstantStartsWithFn(Expr* e, TupleRow* row);
  static void* ConstantEndsWithFn(Expr* e, TupleRow* row);
  static void* ConstantEqualsFn(Expr* e, TupleRow* row);
  static void* ConstantRegexFn(Expr* e, TupleRow* row);
  static void* ConstantRegexFnPartial(Expr* e, TupleRow* row);
  static void* LikeFn(Expr* e, TupleRow* row);
  static void* RegexFn(Expr* e, TupleRow* row);

  char escape_char() const { return escape_char_; }
  const std::string& search_string() const { return search_string_; }

 private:
  char escape_char_ = '\\';
  std::string search_string_;
  StringValue search_string_sv_;
  StringSearch substring_pattern_;
  std::unique_ptr<re2::RE2> regex_;
  // Set once a per-row pattern failed to compile, so that the error log
  // gets one line per node however many rows carry bad patterns.
  bool bad_pattern_logged_ = false;
};

}  // namespace orvex

#endif
