// Copyright (c) the Orvex developers.
//
// LIKE, RLIKE and REGEXP over strings: child 0 is the value, child 1 the
// pattern. A constant LIKE pattern of a simple shape ('abc%', '%abc',
// '%abc%', 'abc') is answered by a byte comparison or a substring search;
// any other constant pattern is compiled once; a per-row pattern is
// compiled on every row. A constant pattern of any other shape is matched
// byte by byte over values of ASCII bytes without a line feed (where reading
// the value as bytes and as UTF-8 agree), and by the regular expression
// over any other value. Generated code runs the same byte tests on the
// value straight from the child's generated function.

#ifndef ORVEX_EXPRS_LIKE_PREDICATE_H
#define ORVEX_EXPRS_LIKE_PREDICATE_H

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;

  // How a row is matched, fixed by Prepare; DebugString names it.
  enum class Match {
    kPerRow,         // the pattern is evaluated and compiled for each row
    kSubstring,      // '%text%'
    kStartsWith,     // 'text%'
    kEndsWith,       // '%text'
    kEquals,         // 'text'
    kBytePattern,    // any other LIKE pattern: bytes, or re2 outside ASCII
    kRegex,          // a constant RLIKE / REGEXP pattern
  };
  Match match() const { return match_; }
  static const char* MatchName(Match match);

  // The byte tests of the constant shapes, as the interpreted compute
  // functions run them; generated code compares the known bytes in place,
  // a word at a time. An empty value may have no pointer: an empty text
  // reads nothing.
  static bool StartsWith(const StringValue& v, const char* text, int len) {
    return len == 0 || (v.len >= len && memcmp(v.ptr, text, len) == 0);
  }
  static bool EndsWith(const StringValue& v, const char* text, int len) {
    return len == 0 || (v.len >= len && memcmp(v.ptr + v.len - len, text, len) == 0);
  }
  static bool Equals(const StringValue& v, const char* text, int len) {
    return v.len == len && (len == 0 || memcmp(v.ptr, text, len) == 0);
  }
  static bool Contains(const StringSearch& search, int len, const StringValue& v) {
    return len == 0 || search.Search(&v) != -1;
  }

  // A LIKE pattern as tokens: a byte (0-255), kAnyChar ('_') or kAnySeq
  // ('%', a run of them kept as one).
  static constexpr int kAnyChar = -1;
  static constexpr int kAnySeq = -2;
  static void TokenizeLikePattern(const std::string& pattern, char escape_char,
                                  std::vector<int>* tokens);

  // A pattern of tokens as fixed-width segments (bytes and '_') between
  // runs of '%': the first segment sits at the start unless a '%' leads,
  // the last at the end unless a '%' ends the pattern, and every segment in
  // between is taken at its leftmost place after the one before, which
  // leaves the most room for the rest, so no choice is ever undone.
  struct Segment {
    int first;  // index of its first token
    int width;
  };
  struct BytePlan {
    bool has_any_seq = false;  // false: the one segment is the whole value
    Segment head{0, -1};       // width -1: a '%' leads
    Segment tail{0, -1};       // width -1: a '%' ends the pattern
    std::vector<Segment> middle;
  };
  static void PlanTokens(const std::vector<int>& tokens, BytePlan* plan);
  // Whether the bytes of 's' match the planned tokens as a whole ('_' one
  // byte).
  static bool MatchPlan(const BytePlan& plan, const int* tokens, const char* s, int len);

  // Whether the 'width' tokens match the bytes at 's'.
  static bool SegmentAt(const int* tok, int width, const char* s) {
    for (int t = 0; t < width; ++t) {
      if (tok[t] != kAnyChar && tok[t] != static_cast<unsigned char>(s[t])) return false;
    }
    return true;
  }
  // The end of the leftmost match of the segment in s[pos, limit), or -1.
  static int FindSegment(const int* tok, int width, const char* s, int pos, int limit) {
    for (; pos + width <= limit; ++pos) {
      if (SegmentAt(tok, width, s + pos)) return pos + width;
    }
    return -1;
  }
  // Bytes below 0x80 other than the line feed: there a byte is a character
  // and '%' crosses every byte, as in the regular expression read as UTF-8.
  static bool IsPlainAscii(const char* s, int len) {
    // Eight bytes a step: a byte's top bit, or a zero byte of the word
    // xor'ed with line feeds, is a byte outside.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    constexpr uint64_t kLineFeeds = 0x0a * kOnes;
    uint64_t bad = 0;
    int i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      memcpy(&w, s + i, 8);
      const uint64_t x = w ^ kLineFeeds;
      bad |= w | ((x - kOnes) & ~x);
    }
    // The last 0-7 bytes, zero-filled (a zero byte is no line feed here).
    const int rest = len - i;
    uint64_t w = 0;
    if (rest & 4) {
      uint32_t v;
      memcpy(&v, s + i, 4);
      w = v;
    }
    if (rest & 2) {
      uint16_t v;
      memcpy(&v, s + i + (rest & 4), 2);
      w |= uint64_t{v} << (8 * (rest & 4));
    }
    if (rest & 1) w |= uint64_t{static_cast<unsigned char>(s[i + (rest & 6)])} << (8 * (rest & 6));
    const uint64_t x = w ^ kLineFeeds;
    bad |= w | ((x - kOnes) & ~x);
    return (bad & kHigh) == 0;
  }

  // The constant pattern's test (kBytePattern or kRegex) on a non-NULL
  // value; generated code calls it directly. 1 for a match, 0 otherwise.
  static int32_t MatchConstantPattern(const LikePredicate* p, const StringValue* value);
  // A per-row pattern on non-NULL operands: 1, 0, or -1 when the pattern
  // is not a valid regular expression (the row's value is then NULL).
  static int32_t MatchRowPattern(LikePredicate* p, const StringValue* value,
                                 const StringValue* pattern);

  // The regular expression equivalent to the LIKE 'pattern' under this
  // node's escape character, to be matched as a whole.
  void ConvertLikePattern(const StringValue* pattern, std::string* regex) const;

  // Matches the row's value against the row's pattern.
  static void* RegexMatch(Expr* e, TupleRow* row, bool is_like);

  static void* ConstantSubstringFn(Expr* e, TupleRow* row);
  static void* ConstantStartsWithFn(Expr* e, TupleRow* row);
  static void* ConstantEndsWithFn(Expr* e, TupleRow* row);
  static void* ConstantEqualsFn(Expr* e, TupleRow* row);

 private:
  // The generated byte matcher of 'plan_' on the non-NULL 'value', with the
  // regular expression for values outside ASCII, from the end of '*block';
  // leaves in '*block' the block that holds the one-bit result it returns.
  llvm::Value* CodegenBytePattern(LlvmCodeGen* codegen, llvm::BasicBlock** block,
                                  llvm::Function* fn, llvm::Value* value);

 public:
  static void* ConstantRegexFn(Expr* e, TupleRow* row);
  static void* ConstantRegexFnPartial(Expr* e, TupleRow* row);
  static void* LikeFn(Expr* e, TupleRow* row);
  static void* RegexFn(Expr* e, TupleRow* row);

  char escape_char() const { return escape_char_; }
  const std::string& search_string() const { return search_string_; }

 private:
  char escape_char_ = '\\';
  Match match_ = Match::kPerRow;
  bool partial_match_ = false;  // RLIKE / REGEXP: a match anywhere
  std::vector<int> tokens_;     // kBytePattern
  BytePlan plan_;
  std::string search_string_;
  StringValue search_string_sv_;
  StringSearch substring_pattern_;
  std::unique_ptr<re2::RE2> regex_;
  // Set once a per-row pattern failed to compile, so that the error log
  // gets one line per node however many rows carry bad patterns.
  std::atomic<bool> bad_pattern_logged_{false};
};

}  // namespace orvex

#endif
