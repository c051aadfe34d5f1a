// Copyright (c) the Orvex developers.

#include "exprs/like-predicate.h"

#include <cstring>

#include <llvm/IR/Constants.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <re2/re2.h>

#include "codegen/llvm-codegen.h"
#include "runtime/runtime-state.h"

namespace orvex {

namespace {

// The shapes of a LIKE pattern that need no regular expression. They read
// the pattern as bytes, whatever its encoding.
struct LikeShapes {
  // RE2 expects UTF-8 by default. Latin-1 makes each byte one character, so a pattern that is not
  // valid UTF-8 can still be classified.
  RE2::Options Latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }
  // The text to look for is the group without percent signs, the second one in substring and
  // ends_with and the first in the other two. Excluding '_' sends patterns such as 'a_c' to the
  // token matcher.
  RE2 substring{"(%+)([^%_]*)(%+)", Latin1()};
  RE2 ends_with{"(%+)([^%_]*)", Latin1()};
  RE2 starts_with{"([^%_]*)(%+)", Latin1()};
  RE2 equals{"([^%_]*)", Latin1()};
};

const LikeShapes& Shapes() {
  // Built on first use, which C++ makes thread-safe, and deliberately not deleted, so no
  // destructor runs at exit while another thread may still be matching.
  static const LikeShapes* shapes = new LikeShapes();
  return *shapes;
}

// ConvertLikePattern puts a backslash before these, so that a pattern's dot matches a dot and not
// any character.
const char kRegexMetachars[] = ".[]{}()\\*+?|^$";

}  // namespace

// Only the first byte of the escape string counts.
LikePredicate::LikePredicate(const TExprNode& node)
  : Predicate(node), escape_char_(node.like_pred.escape_char[0]) {}

LikePredicate::~LikePredicate() {}

// Picks the matching strategy and records it twice: compute_fn_ for interpreted rows and match_
// for Codegen. The two must be set together, or the two ways of evaluating would differ. Cheap
// text comparisons are tried first, then the byte plan for LIKE, and RE2 alone for regexp and
// rlike.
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
  // Per-row matching is the starting point and remains the choice when the pattern varies or is
  // NULL.
  match_ = Match::kPerRow;
  // LIKE has to cover the whole value, while regexp and rlike may match anywhere in it: 'abc'
  // matches regexp 'b' but not LIKE 'b'.
  partial_match_ = !is_like;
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
  // With a constant NULL pattern the per-row function stays, and RegexMatch returns NULL for each
  // row.
  if (pattern == nullptr) return Status::OK;
  std::string pattern_str(pattern->ptr, pattern->len);

  // The shapes know nothing of escapes. With backslash as the escape, 'a\%' would pass for a
  // prefix pattern although its percent sign is literal, so such patterns go on to the tokenizer.
  if (is_like && pattern_str.find(escape_char_) == std::string::npos) {
    const LikeShapes& shapes = Shapes();
    // '%ab%' is a substring search, 'ab%' a prefix, '%ab' a suffix and 'ab' an equality, each with
    // the text ab. A lone '%' needs no second percent sign only in the prefix shape, so it becomes
    // a prefix test with empty text, which any non-NULL value passes.
    if (RE2::FullMatch(pattern_str, shapes.substring, nullptr, &search_string_)) {
      // The order matters: the string is filled by the match above, the string value is made from
      // it, and the searcher from the string value. Changing search_string_ later would mean
      // redoing both.
      search_string_sv_ = StringValue(search_string_);
      substring_pattern_ = StringSearch(&search_string_sv_);
      compute_fn_ = ConstantSubstringFn;
      match_ = Match::kSubstring;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.starts_with, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantStartsWithFn;
      match_ = Match::kStartsWith;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.ends_with, nullptr, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantEndsWithFn;
      match_ = Match::kEndsWith;
      return Status::OK;
    }
    if (RE2::FullMatch(pattern_str, shapes.equals, &search_string_)) {
      search_string_sv_ = StringValue(search_string_);
      compute_fn_ = ConstantEqualsFn;
      match_ = Match::kEquals;
      return Status::OK;
    }
  }
  // What arrives here is regexp, rlike, or a LIKE pattern with '_', a percent sign between texts,
  // or an escape character.
  std::string re_pattern;
  if (is_like) {
    ConvertLikePattern(pattern, &re_pattern);
  } else {
    re_pattern = pattern_str;
  }
  RE2::Options options;
  options.set_log_errors(false);
  regex_.reset(new RE2(re_pattern, options));
  // A constant pattern that does not compile fails the whole Prepare, unlike a bad per-row
  // pattern, which makes that row's result NULL. RE2's own logging is off because the status
  // carries the message.
  if (!regex_->ok()) {
    regex_.reset();
    return Status(StatusCode::INTERNAL_ERROR, "Invalid regular expression: " + pattern_str);
  }
  if (is_like) {
    // The regular expression stays for values outside ASCII, where '_'
    // is one character and '%' stops at a line feed.
    TokenizeLikePattern(pattern_str, escape_char_, &tokens_);
    // For 'a%b_c' the plan has the head 'a', the tail 'b_c' and nothing in between. Its segments
    // are offsets into tokens_, so the two must be rebuilt together.
    PlanTokens(tokens_, &plan_);
    compute_fn_ = ConstantRegexFn;
    match_ = Match::kBytePattern;
  } else {
    compute_fn_ = ConstantRegexFnPartial;
    match_ = Match::kRegex;
  }
  return Status::OK;
}

// Translates byte by byte: 'a.b%' becomes 'a\.b.*' and '_' becomes '.'. The result has no anchors,
// so LIKE depends on RE2::FullMatch to cover the whole value.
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
      // The escape byte itself is not emitted. It makes the next byte literal, whether that is
      // '%', '_' or the escape byte again.
      escaped = true;
    } else {
      // A NUL byte is a pattern byte too, not the end of the list.
      if (c != '\0' && strchr(kRegexMetachars, c) != nullptr) regex->push_back('\\');
      regex->push_back(c);
      escaped = false;
    }
  }
}

// Reads escapes exactly as ConvertLikePattern does. The two must stay in step, because
// MatchConstantPattern answers some values from the tokens and others from the regular expression.
void LikePredicate::TokenizeLikePattern(const std::string& pattern, char escape_char,
                                        std::vector<int>* tokens) {
  tokens->clear();
  bool escaped = false;
  for (char c : pattern) {
    if (!escaped && c == '%') {
      // A run of percent signs means the same as one, so 'a%%b' yields three tokens, not four.
      if (tokens->empty() || tokens->back() != kAnySeq) tokens->push_back(kAnySeq);
    } else if (!escaped && c == '_') {
      tokens->push_back(kAnyChar);
    } else if (!escaped && c == escape_char) {
      escaped = true;
    } else {
      // The cast keeps bytes in 0 to 255: 0xE9 is stored as 233, where a signed char would give
      // -23. The two wildcard tokens need values outside that range.
      tokens->push_back(static_cast<unsigned char>(c));
      escaped = false;
    }
  }
}

// Splits the tokens at each kAnySeq into a head fixed to the start, a tail fixed to the end and
// floating middle segments. For 'ab%c_%d' the segments are {0, 2}, {3, 2} and {6, 1}: head, middle
// and tail in that order.
void LikePredicate::PlanTokens(const std::vector<int>& tokens, BytePlan* plan) {
  *plan = BytePlan();
  const int n = static_cast<int>(tokens.size());
  std::vector<Segment> segments;
  int i = 0;
  while (i < n) {
    if (tokens[i] == kAnySeq) {
      plan->has_any_seq = true;
      ++i;
      continue;
    }
    int k = i;
    while (k < n && tokens[k] != kAnySeq) ++k;
    // A segment is the index of its first token and its width. Since each token but kAnySeq stands
    // for one byte, the width is also the number of bytes it covers in a value.
    segments.push_back({i, k - i});
    i = k;
  }
  // Without a percent sign there is at most one segment, the whole pattern. No tokens at all give
  // width 0, which matches only an empty value.
  if (!plan->has_any_seq) {
    plan->head = segments.empty() ? Segment{0, 0} : segments[0];
    return;
  }
  size_t first = 0;
  size_t last = segments.size();
  // A head is taken only if the pattern does not open with a percent sign, and a tail only if it
  // does not close with one. Otherwise they keep the default that MatchPlan's width >= 0 test
  // recognises as absent. The percent sign between them guarantees two different segments.
  if (tokens[0] != kAnySeq) plan->head = segments[first++];
  if (tokens[n - 1] != kAnySeq) plan->tail = segments[--last];
  for (size_t s = first; s < last; ++s) plan->middle.push_back(segments[s]);
}

// Matches without backtracking: the fixed ends are checked first, then the middle segments are
// placed from left to right in what remains between pos and limit. CodegenBytePattern emits the
// same steps, so a change here needs one there.
bool LikePredicate::MatchPlan(const BytePlan& plan, const int* tok, const char* s, int len) {
  if (!plan.has_any_seq) {
    return len == plan.head.width && SegmentAt(tok + plan.head.first, plan.head.width, s);
  }
  int pos = 0;
  int limit = len;
  if (plan.head.width >= 0) {
    // The length is tested before the bytes, since SegmentAt is given no length and would
    // otherwise read beyond the value.
    if (len < plan.head.width || !SegmentAt(tok + plan.head.first, plan.head.width, s)) {
      return false;
    }
    pos = plan.head.width;
  }
  if (plan.tail.width >= 0) {
    const int width = plan.tail.width;
    // Measuring from pos stops head and tail from sharing bytes: for 'ab%bc' and the value 'abc'
    // the head uses two bytes, one is left, and the tail needs two, so there is no match.
    if (limit - pos < width || !SegmentAt(tok + plan.tail.first, width, s + limit - width)) {
      return false;
    }
    limit -= width;
  }
  // Taking the leftmost place is enough, because it leaves the most room for later segments; if
  // they do not fit after it, they would not fit after a later place either.
  for (const Segment& segment : plan.middle) {
    pos = FindSegment(tok + segment.first, segment.width, s, pos, limit);
    if (pos < 0) return false;
  }
  return true;
}

// Shared by the interpreted functions and by generated code, which calls it through its address,
// so its signature must agree with the argument types built in Codegen and CodegenBytePattern. It
// needs the regex_ or plan_ that Prepare builds for constant patterns.
int32_t LikePredicate::MatchConstantPattern(const LikePredicate* p, const StringValue* value) {
  // The byte plan counts '_' as one byte, which equals one character only in plain ASCII. Other
  // values, and regexp patterns, go to RE2.
  if (p->match_ == Match::kBytePattern && IsPlainAscii(value->ptr, value->len)) {
    return MatchPlan(p->plan_, p->tokens_.data(), value->ptr, value->len);
  }
  re2::StringPiece text(value->ptr, value->len);
  return p->partial_match_ ? RE2::PartialMatch(text, *p->regex_)
                           : RE2::FullMatch(text, *p->regex_);
}

void* LikePredicate::ConstantSubstringFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  // The constant pattern is not evaluated again; the searcher and text made in Prepare are used.
  // The text length is passed separately from the searcher.
  p->result_.bool_val = Contains(p->substring_pattern_, p->search_string_sv_.len, *val);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantStartsWithFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue& s = p->search_string_sv_;
  // A NULL value has already returned NULL, so the comparison sees a real string. The same holds
  // for the suffix and equality functions below.
  p->result_.bool_val = StartsWith(*val, s.ptr, s.len);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantEndsWithFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue& s = p->search_string_sv_;
  p->result_.bool_val = EndsWith(*val, s.ptr, s.len);
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantEqualsFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  const StringValue& s = p->search_string_sv_;
  p->result_.bool_val = Equals(*val, s.ptr, s.len);
  return &p->result_.bool_val;
}

// A full match: over plain ASCII values the byte matcher answers, as the
// regular expression would.
void* LikePredicate::ConstantRegexFn(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  // The matcher returns an integer for the sake of generated callers, and the constant case has no
  // error code, so nonzero means a match.
  p->result_.bool_val = MatchConstantPattern(p, val) != 0;
  return &p->result_.bool_val;
}

void* LikePredicate::ConstantRegexFnPartial(Expr* e, TupleRow* row) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  // Prepare pairs this function with Match::kRegex and partial_match_, so the shared matcher skips
  // the byte plan and runs RE2::PartialMatch.
  p->result_.bool_val = MatchConstantPattern(p, val) != 0;
  return &p->result_.bool_val;
}

// The flag only feeds a debug check in RegexMatch; what selects full or partial matching is
// partial_match_, set in Prepare.
void* LikePredicate::LikeFn(Expr* e, TupleRow* row) { return RegexMatch(e, row, true); }

void* LikePredicate::RegexFn(Expr* e, TupleRow* row) { return RegexMatch(e, row, false); }

// Compiles the row's pattern on each call and returns 1 for a match, 0 for none and -1 for a
// pattern that does not compile. Both RegexMatch and the generated per-row code depend on that
// sign.
int32_t LikePredicate::MatchRowPattern(LikePredicate* p, const StringValue* val,
                                       const StringValue* pattern) {
  std::string re_pattern;
  if (!p->partial_match_) {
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
    if (p->state_ != nullptr && !p->bad_pattern_logged_.exchange(true)) {
      // The atomic exchange lets exactly one caller through, so rows evaluated on several threads
      // still log a single message.
      p->state_->LogError("Invalid regular expression: " +
                          std::string(pattern->ptr, pattern->len));
    }
    return -1;
  }
  re2::StringPiece text(val->ptr, val->len);
  return p->partial_match_ ? RE2::PartialMatch(text, re) : RE2::FullMatch(text, re);
}

void* LikePredicate::RegexMatch(Expr* e, TupleRow* row, bool is_like) {
  LikePredicate* p = static_cast<LikePredicate*>(e);
  DCHECK_EQ(is_like, !p->partial_match_);
  const StringValue* val = reinterpret_cast<const StringValue*>(p->children_[0]->GetValue(row));
  // A NULL value returns before the pattern is evaluated, so child 1 is not run for such rows. The
  // generated code keeps this order.
  if (val == nullptr) return nullptr;
  const StringValue* pattern =
      reinterpret_cast<const StringValue*>(p->children_[1]->GetValue(row));
  if (pattern == nullptr) return nullptr;
  int32_t matched = MatchRowPattern(p, val, pattern);
  // This test has to precede the conversion to bool, where -1 would count as true.
  if (matched < 0) return nullptr;
  p->result_.bool_val = matched != 0;
  return &p->result_.bool_val;
}

namespace {

// A call of a function of this program from generated code, through its
// address (the module needs no symbol for it).
llvm::Value* CallNative(LlvmCodeGen* codegen, llvm::IRBuilder<>* builder, const void* fn,
                        llvm::Type* ret, const std::vector<llvm::Value*>& args) {
  std::vector<llvm::Type*> arg_types;
  for (llvm::Value* arg : args) arg_types.push_back(arg->getType());
  llvm::FunctionType* type = llvm::FunctionType::get(ret, arg_types, false);
  // The address is written into the generated code as a constant, so that code is valid only
  // inside the running process. The function type is derived from the arguments, so each must
  // already have the type the C++ function expects.
  llvm::Value* callee = codegen->CastPtrToLlvmPtr(type->getPointerTo(), fn);
  return builder->CreateCall(type, callee, args);
}

// 'value' cast to the type of 'fn's argument 'i' (the module's own
// string-value type may carry another name than the code generator's).
llvm::Value* AsArg(llvm::IRBuilder<>* builder, llvm::Function* fn, int i, llvm::Value* value) {
  return builder->CreateBitCast(value, fn->getFunctionType()->getParamType(i));
}

// A bool from a compiled helper may arrive as a wider integer, while branches, phis and the return
// value here work on one bit.
llvm::Value* ToBit(LlvmCodeGen* codegen, llvm::IRBuilder<>* builder, llvm::Value* v) {
  if (v->getType() == codegen->boolean_type()) return v;
  return builder->CreateICmpNE(v, llvm::ConstantInt::get(v->getType(), 0));
}

// Whether the bytes at 'base' match 'tokens' (bytes and '_', which matches
// any byte), compared in place a word of up to 8 bytes at a time under a
// mask of the fixed bytes. Reads exactly tokens.size() bytes: the caller
// has checked the length.
llvm::Value* SegmentMatches(LlvmCodeGen* codegen, llvm::IRBuilder<>* builder, llvm::Value* base,
                            const int* tokens, int width) {
  llvm::Value* all = codegen->true_value();
  for (int off = 0; off < width;) {
    // Takes the largest power of two that fits the rest: 11 bytes are compared as 8, 2 and 1. The
    // last word thus does not reach past the segment.
    int size = 8;
    while (size > width - off) size /= 2;
    uint64_t mask = 0;
    uint64_t want = 0;
    for (int b = 0; b < size; ++b) {
      int tok = tokens[off + b];
      if (tok == LikePredicate::kAnyChar) continue;
      // Byte b of memory is bits 8b and up of the loaded word. The two tokens 'a' and '_' give
      // mask 0x00ff and want 0x0061, so the second byte is ignored.
      mask |= uint64_t{0xff} << (8 * b);
      want |= static_cast<uint64_t>(tok) << (8 * b);  // little-endian words
    }
    // A word made only of '_' tokens needs no load, as the caller's length check has already
    // settled it.
    if (mask != 0) {
      llvm::IntegerType* word_type = builder->getIntNTy(8 * size);
      llvm::Value* at = builder->CreateInBoundsGEP(builder->getInt8Ty(), base,
                                                   builder->getInt32(off));
      // String bytes can start at any address, so the load is declared with alignment 1; a larger
      // promise would be undefined behaviour.
      llvm::Value* word = builder->CreateAlignedLoad(
          word_type, builder->CreateBitCast(at, word_type->getPointerTo()), llvm::MaybeAlign(1));
      // The mask is applied only when some byte is free. Size 8 is tested apart because shifting a
      // 64-bit one by 64 is undefined.
      if (size < 8 ? mask != (uint64_t{1} << (8 * size)) - 1 : mask != ~uint64_t{0}) {
        word = builder->CreateAnd(word, llvm::ConstantInt::get(word_type, mask));
      }
      llvm::Value* eq = builder->CreateICmpEQ(word, llvm::ConstantInt::get(word_type, want));
      // The words are joined without branches, so all of them are loaded even if the first
      // differs. With width 0 the result is the constant true.
      all = builder->CreateAnd(all, eq);
    }
    off += size;
  }
  return all;
}

// The pointer and length of the string value 'value' points at.
void LoadStringValue(llvm::IRBuilder<>* builder, llvm::Value* value, llvm::Value** ptr,
                     llvm::Value** len) {
  // Relies on the pointer being field 0 and the length field 1 of the string value. The casts make
  // the loads independent of how the module spells the field types.
  llvm::Type* struct_type = value->getType()->getPointerElementType();
  *ptr = builder->CreateLoad(builder->getInt8PtrTy(),
                             builder->CreateBitCast(builder->CreateStructGEP(struct_type, value, 0),
                                                    builder->getInt8PtrTy()->getPointerTo()),
                             "ptr");
  *len = builder->CreateLoad(builder->getInt32Ty(),
                             builder->CreateBitCast(builder->CreateStructGEP(struct_type, value, 1),
                                                    builder->getInt32Ty()->getPointerTo()),
                             "len");
}

}  // namespace

// Emits MatchPlan unrolled for this one pattern, with the regular expression as the other branch.
// The caller passes its current block through block and gets back the one to continue in, since
// many blocks are added between.
llvm::Value* LikePredicate::CodegenBytePattern(LlvmCodeGen* codegen, llvm::BasicBlock** block,
                                               llvm::Function* fn, llvm::Value* value) {
  llvm::LLVMContext& ctx = codegen->context();
  llvm::IRBuilder<> builder_at(*block);
  llvm::IRBuilder<>* builder = &builder_at;
  llvm::Function* plain_ascii = codegen->GetFunction(IRFunction::IR_LIKE_PLAIN_ASCII);
  llvm::BasicBlock* bytes = llvm::BasicBlock::Create(ctx, "plain_ascii", fn);
  llvm::BasicBlock* slow = llvm::BasicBlock::Create(ctx, "regex", fn);
  llvm::BasicBlock* fail = llvm::BasicBlock::Create(ctx, "no_match", fn);
  llvm::BasicBlock* done = llvm::BasicBlock::Create(ctx, "matched", fn);
  builder->CreateCondBr(
      ToBit(codegen, builder,
            builder->CreateCall(plain_ascii, {AsArg(builder, plain_ascii, 0, value)})),
      bytes, slow);

  // Outside ASCII the regular expression decides.
  builder->SetInsertPoint(slow);
  // The node's address becomes a constant in the code, so the node has to outlive the generated
  // function.
  llvm::Value* self = codegen->CastPtrToLlvmPtr(codegen->ptr_type(), this);
  llvm::Value* slow_result = builder->CreateICmpNE(
      CallNative(codegen, builder, reinterpret_cast<const void*>(&MatchConstantPattern),
                 builder->getInt32Ty(), {self, builder->CreateBitCast(value, codegen->ptr_type())}),
      builder->getInt32(0));
  builder->CreateBr(done);

  builder->SetInsertPoint(bytes);
  llvm::Value* ptr;
  llvm::Value* len;
  LoadStringValue(builder, value, &ptr, &len);
  // Ends the current block with a test and continues in a new one that is reached only if it
  // holds. That is what keeps the loads behind their length checks; a failed test goes to the
  // common no_match block.
  auto require = [&](llvm::Value* cond) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(ctx, "segment_ok", fn);
    builder->CreateCondBr(cond, next, fail);
    builder->SetInsertPoint(next);
  };
  auto at = [&](llvm::Value* pos, const Segment& segment) {
    llvm::Value* base = builder->CreateInBoundsGEP(builder->getInt8Ty(), ptr, pos);
    return SegmentMatches(codegen, builder, base, tokens_.data() + segment.first, segment.width);
  };
  if (!plan_.has_any_seq) {
    // The length must be required first: the comparison after it reads head.width bytes without
    // looking.
    require(builder->CreateICmpEQ(len, builder->getInt32(plan_.head.width)));
    require(at(builder->getInt32(0), plan_.head));
  } else {
    llvm::Value* pos = builder->getInt32(0);
    llvm::Value* limit = len;
    if (plan_.head.width >= 0) {
      require(builder->CreateICmpSGE(len, builder->getInt32(plan_.head.width)));
      require(at(pos, plan_.head));
      pos = builder->getInt32(plan_.head.width);
    }
    if (plan_.tail.width >= 0) {
      llvm::Value* width = builder->getInt32(plan_.tail.width);
      // The subtraction leaves out the bytes taken by the head, which prevents the overlap that
      // MatchPlan also rules out.
      require(builder->CreateICmpSGE(builder->CreateSub(limit, pos), width));
      limit = builder->CreateSub(limit, width);
      require(at(limit, plan_.tail));
    }
    // Each middle segment at its leftmost place from 'pos':
    //   for (i = pos; i + width <= limit; ++i) if (matches at i) break;
    for (const Segment& segment : plan_.middle) {
      llvm::BasicBlock* before = builder->GetInsertBlock();
      llvm::BasicBlock* loop = llvm::BasicBlock::Create(ctx, "find_segment", fn);
      llvm::BasicBlock* body = llvm::BasicBlock::Create(ctx, "try_at", fn);
      llvm::BasicBlock* next = llvm::BasicBlock::Create(ctx, "next_place", fn);
      llvm::BasicBlock* found = llvm::BasicBlock::Create(ctx, "segment_found", fn);
      builder->CreateBr(loop);
      builder->SetInsertPoint(loop);
      // The place to try is pos on entry and one more after each failed try. With width 2, pos 1
      // and limit 4, places 1 and 2 are tried; at 3 the end would be 5, so the value does not
      // match.
      llvm::PHINode* i = builder->CreatePHI(builder->getInt32Ty(), 2, "at");
      i->addIncoming(pos, before);
      llvm::Value* end = builder->CreateAdd(i, builder->getInt32(segment.width));
      builder->CreateCondBr(builder->CreateICmpSLE(end, limit), body, fail);
      builder->SetInsertPoint(body);
      // The comparison adds no blocks, so body still ends here, and next is the only way back to
      // the loop head, as the phi expects.
      builder->CreateCondBr(at(i, segment), found, next);
      builder->SetInsertPoint(next);
      i->addIncoming(builder->CreateAdd(i, builder->getInt32(1)), next);
      builder->CreateBr(loop);
      builder->SetInsertPoint(found);
      // The end is computed in the loop head, which precedes found on each path, so it can serve
      // as the next segment's start.
      pos = end;
    }
  }
  // Each require and each search moved the builder on, so the block has to be asked for here; the
  // phi below must name the real predecessor.
  llvm::BasicBlock* matched_block = builder->GetInsertBlock();
  builder->CreateBr(done);
  builder->SetInsertPoint(fail);
  builder->CreateBr(done);

  builder->SetInsertPoint(done);
  // One value for each way in: the regular expression's answer, true after all segments matched,
  // and false from any failed test.
  llvm::PHINode* result = builder->CreatePHI(codegen->boolean_type(), 3, "like_result");
  result->addIncoming(slow_result, slow);
  result->addIncoming(codegen->true_value(), matched_block);
  result->addIncoming(codegen->false_value(), fail);
  *block = done;
  return result;
}

// Generates the value's code, then the test chosen by match_, and stores the NULL flag through
// argument 2. It reads search_string_, tokens_, plan_ and substring_pattern_ as Prepare left them,
// so Prepare must have succeeded first.
llvm::Function* LikePredicate::Codegen(LlvmCodeGen* codegen) {
  // NULL of the null type as an operand: rare enough for the wrapper.
  if (children_[0]->type().type == TYPE_NULL || children_[1]->type().type == TYPE_NULL) {
    return Expr::Codegen(codegen);
  }
  // A constant pattern is never evaluated per row, so only the value needs
  // generated code.
  if (children_[0]->Codegen(codegen) == nullptr) return nullptr;
  // A varying pattern does need code of its own, and if it has none, neither has the predicate.
  if (match_ == Match::kPerRow && children_[1]->Codegen(codegen) == nullptr) return nullptr;
  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "LikePredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* not_null = llvm::BasicBlock::Create(ctx, "not_null", fn);
  llvm::BasicBlock* null_block = llvm::BasicBlock::Create(ctx, "null", fn);
  llvm::IRBuilder<> builder(ctx);
  llvm::Value* value = children_[0]->CodegenGetValue(codegen, entry, null_block, not_null, "value");
  builder.SetInsertPoint(not_null);
  llvm::Value* matched = nullptr;
  llvm::Value* row_pattern_bad = nullptr;
  switch (match_) {
    case Match::kStartsWith:
    case Match::kEndsWith:
    case Match::kEquals: {
      // The text's bytes compared in place, after the length test.
      llvm::Value* ptr;
      llvm::Value* len;
      LoadStringValue(&builder, value, &ptr, &len);
      const int width = static_cast<int>(search_string_.size());
      std::vector<int> text(search_string_.begin(), search_string_.end());
      // Bytes above 127 are negative where char is signed. Left so, they would set the upper bits
      // of the word that SegmentMatches builds.
      for (int& t : text) t = static_cast<unsigned char>(t);
      // Equality needs exactly the text's length, a prefix or suffix at least that. A shorter
      // value skips the comparison and its loads, and the phi yields false.
      llvm::Value* long_enough =
          match_ == Match::kEquals ? builder.CreateICmpEQ(len, builder.getInt32(width))
                                   : builder.CreateICmpSGE(len, builder.getInt32(width));
      llvm::BasicBlock* compare = llvm::BasicBlock::Create(ctx, "compare", fn);
      llvm::BasicBlock* done = llvm::BasicBlock::Create(ctx, "compared", fn);
      llvm::BasicBlock* short_block = builder.GetInsertBlock();
      builder.CreateCondBr(long_enough, compare, done);
      builder.SetInsertPoint(compare);
      llvm::Value* base = ptr;
      if (match_ == Match::kEndsWith) {
        // The suffix begins width bytes before the end: for 'abcde' and the text 'de' the offset
        // is 5 - 2 = 3. The branch above keeps it from being negative.
        base = builder.CreateInBoundsGEP(builder.getInt8Ty(), ptr,
                                         builder.CreateSub(len, builder.getInt32(width)));
      }
      llvm::Value* equal = SegmentMatches(codegen, &builder, base, text.data(), width);
      llvm::BasicBlock* compare_end = builder.GetInsertBlock();
      builder.CreateBr(done);
      builder.SetInsertPoint(done);
      llvm::PHINode* phi = builder.CreatePHI(codegen->boolean_type(), 2, "like_result");
      phi->addIncoming(codegen->false_value(), short_block);
      phi->addIncoming(equal, compare_end);
      matched = phi;
      break;
    }
    case Match::kSubstring: {
      llvm::Function* test = codegen->GetFunction(IRFunction::IR_LIKE_CONTAINS);
      // The code holds the address of the searcher inside this node, so the node must stay where
      // it is and keep the searcher as Prepare built it.
      llvm::Value* search = codegen->CastPtrToLlvmPtr(
          test->getFunctionType()->getParamType(0), &substring_pattern_);
      llvm::Value* text_len = builder.getInt32(static_cast<int32_t>(search_string_.size()));
      matched = builder.CreateCall(test, {search, text_len, AsArg(&builder, test, 2, value)});
      break;
    }
    case Match::kBytePattern: {
      llvm::BasicBlock* block = builder.GetInsertBlock();
      matched = CodegenBytePattern(codegen, &block, fn, value);
      // The byte matcher ended in a block of its own, and the result is stored and returned from
      // there.
      builder.SetInsertPoint(block);
      break;
    }
    case Match::kRegex: {
      llvm::Value* self = codegen->CastPtrToLlvmPtr(codegen->ptr_type(), this);
      llvm::Value* result =
          CallNative(codegen, &builder, reinterpret_cast<const void*>(&MatchConstantPattern),
                     builder.getInt32Ty(),
                     {self, builder.CreateBitCast(value, codegen->ptr_type())});
      matched = builder.CreateICmpNE(result, builder.getInt32(0));
      break;
    }
    case Match::kPerRow: {
      llvm::BasicBlock* pattern_not_null = llvm::BasicBlock::Create(ctx, "pattern_not_null", fn);
      // The pattern is fetched after the value proved non-NULL, and a NULL pattern joins the same
      // null block.
      llvm::Value* pattern =
          children_[1]->CodegenGetValue(codegen, not_null, null_block, pattern_not_null, "pattern");
      builder.SetInsertPoint(pattern_not_null);
      llvm::Value* self = codegen->CastPtrToLlvmPtr(codegen->ptr_type(), this);
      llvm::Value* result = CallNative(
          codegen, &builder, reinterpret_cast<const void*>(&MatchRowPattern),
          builder.getInt32Ty(),
          {self, builder.CreateBitCast(value, codegen->ptr_type()),
           builder.CreateBitCast(pattern, codegen->ptr_type())});
      // The three-way result is split in two: 1 sets matched, -1 sets the NULL flag, and 0 sets
      // neither. Testing for nonzero would report a bad pattern as a match.
      matched = builder.CreateICmpSGT(result, builder.getInt32(0));
      row_pattern_bad = builder.CreateICmpSLT(result, builder.getInt32(0));
      break;
    }
  }
  matched = ToBit(codegen, &builder, matched);
  llvm::Value* is_null_arg = codegen->GetArgument(fn, 2);
  // Only the per-row case can turn NULL at this point, so the other cases store a constant false.
  builder.CreateStore(row_pattern_bad != nullptr ? row_pattern_bad : codegen->false_value(),
                      is_null_arg);
  builder.CreateRet(matched);

  builder.SetInsertPoint(null_block);
  builder.CreateStore(codegen->true_value(), is_null_arg);
  builder.CreateRet(GetNullReturnValue(codegen));
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

// Gives DebugString a readable name for the strategy Prepare chose; before Prepare has run, the
// name says nothing about the pattern.
const char* LikePredicate::MatchName(Match match) {
  switch (match) {
    case Match::kPerRow: return "per-row";
    case Match::kSubstring: return "substring";
    case Match::kStartsWith: return "prefix";
    case Match::kEndsWith: return "suffix";
    case Match::kEquals: return "equals";
    case Match::kBytePattern: return "byte-pattern";
    case Match::kRegex: return "regex";
  }
  return "?";
}

std::string LikePredicate::DebugString() const {
  return "LikePredicate(" + Expr::DebugString() + " match=" + MatchName(match_) + ")";
}

}  // namespace orvex
