// Copyright (c) the Orvex developers.

#include "exprs/string-functions.h"

#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <glog/logging.h>

#include "exprs/expr.h"
#include "exprs/function-call.h"
#include "exprs/string-ops.h"
#include "exprs/url-parser.h"
#include "runtime/string-value.h"

namespace orvex {

namespace {

// Evaluates SQL string functions for one row: arguments are fetched from the child expressions, a
// NULL argument ends the call with a null pointer, and the byte work goes to string_ops or
// UrlParser. Results are stored in the calling expression's result_ and returned by address, so
// the next evaluation of the same expression overwrites them. Built strings live in string_copy
// and are published by OwnedResult, while slices go through ViewResult and point at bytes held
// elsewhere. Work on constant regex, replacement and URL part arguments is kept on the expression
// and reused for later rows.
StringValue* StringArg(Expr* e, int i, TupleRow* row) {
  return static_cast<StringValue*>(e->GetChild(i)->GetValue(row));
}

// T has to match the integer type the child really produces, because the untyped pointer is cast
// without a check.
template <class T>
T* IntArg(Expr* e, int i, TupleRow* row) {
  return static_cast<T*>(e->GetChild(i)->GetValue(row));
}

// Publishes the owned string the result was built in.
void* OwnedResult(ExprValue* r) {
  // Must run once string_copy is final: a later resize could move the buffer that string_val
  // points to.
  r->SyncStringVal();
  return &r->string_val;
}

// Stores just a pointer and a length, so the bytes have to outlive the result. They belong to an
// argument or, for padded strings, to string_copy.
void* ViewResult(ExprValue* r, const StringValue& view) {
  r->string_val = view;
  return &r->string_val;
}

void* IntResult(ExprValue* r, int32_t v) { return r->Set(v); }

// A string of the argument's length, filled byte for byte by 'fn'.
template <void (*fn)(const StringValue&, char*)>
void* SameLength(Expr* e, TupleRow* row, ExprValue* r) {
  CHECK_EQ(e->GetNumChildren(), 1);
  StringValue* s = StringArg(e, 0, row);
  if (s == nullptr) return nullptr;
  std::string& out = r->string_copy;
  out.resize(s->len);
  // An empty argument skips 'fn' and still yields an empty string, not NULL.
  if (s->len > 0) fn(*s, &out[0]);
  return OwnedResult(r);
}

// 'fn' returns a slice of its argument, so no bytes are copied and the result is valid only while
// the child's bytes are.
template <StringValue (*fn)(const StringValue&)>
void* TrimLike(Expr* e, TupleRow* row, ExprValue* r) {
  CHECK_EQ(e->GetNumChildren(), 1);
  StringValue* s = StringArg(e, 0, row);
  if (s == nullptr) return nullptr;
  return ViewResult(r, fn(*s));
}

// Compiles the pattern of child 1 unless it is constant and compiled.
// False when it does not compile.
bool PrepareRegex(Expr* e, const StringValue& pattern) {
  FunctionCall* call = static_cast<FunctionCall*>(e);
  // Constness is tested as well as presence: a varying pattern has to be compiled on each call, or
  // the regex of an earlier row would be applied.
  if (e->GetChild(1)->IsConstant() && call->GetRegex() != nullptr) return true;
  return call->SetRegex(pattern.DebugString());
}

// The part selector, decoded once for a constant part name.
UrlParser::UrlPart DecodeUrlPart(Expr* e, const StringValue& part_name, ExprValue* r) {
  // int_val holds the decoded part and bool_val tells whether it has been filled. This works
  // because the URL functions put their answer in string_val and leave both fields alone.
  if (!e->GetChild(1)->IsConstant() || !r->bool_val) {
    r->int_val = UrlParser::GetUrlPart(&part_name);
    r->bool_val = true;
  }
  return static_cast<UrlParser::UrlPart>(r->int_val);
}

}  // namespace

void* StringFunctions::Length(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  StringValue* s = StringArg(e, 0, row);
  if (s == nullptr) return nullptr;
  return IntResult(&e->result_, s->len);
}

void* StringFunctions::Lower(Expr* e, TupleRow* row) {
  return SameLength<string_ops::Lower>(e, row, &e->result_);
}

void* StringFunctions::Upper(Expr* e, TupleRow* row) {
  return SameLength<string_ops::Upper>(e, row, &e->result_);
}

void* StringFunctions::InitCap(Expr* e, TupleRow* row) {
  return SameLength<string_ops::InitCap>(e, row, &e->result_);
}

void* StringFunctions::Reverse(Expr* e, TupleRow* row) {
  return SameLength<string_ops::Reverse>(e, row, &e->result_);
}

// The output can be shorter than the input, when 'from' has bytes without a partner in 'to', so
// this cannot go through SameLength.
void* StringFunctions::Translate(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* s = StringArg(e, 0, row);
  StringValue* from = StringArg(e, 1, row);
  StringValue* to = StringArg(e, 2, row);
  if (s == nullptr || from == nullptr || to == nullptr) return nullptr;
  string_ops::Translate(*s, *from, *to, &e->result_.string_copy);
  return OwnedResult(&e->result_);
}

void* StringFunctions::Trim(Expr* e, TupleRow* row) {
  return TrimLike<string_ops::Trim>(e, row, &e->result_);
}

void* StringFunctions::Ltrim(Expr* e, TupleRow* row) {
  return TrimLike<string_ops::Ltrim>(e, row, &e->result_);
}

void* StringFunctions::Rtrim(Expr* e, TupleRow* row) {
  return TrimLike<string_ops::Rtrim>(e, row, &e->result_);
}

void* StringFunctions::Ascii(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  StringValue* s = StringArg(e, 0, row);
  if (s == nullptr) return nullptr;
  return IntResult(&e->result_, string_ops::Ascii(*s));
}

void* StringFunctions::Instr(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* s = StringArg(e, 0, row);
  StringValue* sub = StringArg(e, 1, row);
  if (s == nullptr || sub == nullptr) return nullptr;
  return IntResult(&e->result_, string_ops::Instr(*s, *sub));
}

// Runs the same search as Instr with the arguments swapped: the substring is child 0 here and
// child 1 there.
void* StringFunctions::Locate(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* sub = StringArg(e, 0, row);
  StringValue* s = StringArg(e, 1, row);
  if (sub == nullptr || s == nullptr) return nullptr;
  return IntResult(&e->result_, string_ops::Instr(*s, *sub));
}

// The third argument is the 1-based position to start at, but the result still counts from the
// start of the whole string.
template <class T>
void* StringFunctions::LocatePos(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* sub = StringArg(e, 0, row);
  StringValue* s = StringArg(e, 1, row);
  T* pos = IntArg<T>(e, 2, row);
  if (sub == nullptr || s == nullptr || pos == nullptr) return nullptr;
  return IntResult(&e->result_, string_ops::LocatePos(*sub, *s, *pos));
}

// NULL results from a NULL argument, a pattern that does not compile, or a replacement that fails
// or grows too long. A string without a match comes back unchanged.
void* StringFunctions::RegexpReplace(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* s = StringArg(e, 0, row);
  StringValue* pattern = StringArg(e, 1, row);
  StringValue* replacement = StringArg(e, 2, row);
  if (s == nullptr || pattern == nullptr || replacement == nullptr) return nullptr;
  if (!PrepareRegex(e, *pattern)) return nullptr;
  FunctionCall* call = static_cast<FunctionCall*>(e);
  // Follows the same rule as the regex: a constant replacement is set once, a varying one on each
  // call.
  if (!e->GetChild(2)->IsConstant() || call->GetReplaceStr() == nullptr) {
    call->SetReplaceStr(replacement);
  }
  // Fetched only after PrepareRegex, which may just have compiled a new regex.
  const boost::regex* re = call->GetRegex();
  CHECK(re != nullptr);
  if (!string_ops::RegexpReplace(*re, *s, *call->GetReplaceStr(), &e->result_.string_copy)) {
    return nullptr;
  }
  return OwnedResult(&e->result_);
}

// No match gives an empty string. NULL is kept for NULL arguments, patterns that do not compile
// and matching that fails.
template <class T>
void* StringFunctions::RegexpExtract(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* s = StringArg(e, 0, row);
  StringValue* pattern = StringArg(e, 1, row);
  T* index = IntArg<T>(e, 2, row);
  if (s == nullptr || pattern == nullptr || index == nullptr) return nullptr;
  if (!PrepareRegex(e, *pattern)) return nullptr;
  const boost::regex* re = static_cast<FunctionCall*>(e)->GetRegex();
  CHECK(re != nullptr);
  // The 64-bit instance keeps the low 32 bits of the index.
  if (!string_ops::RegexpExtract(*re, *s, static_cast<int32_t>(*index),
                                 &e->result_.string_copy)) {
    return nullptr;
  }
  return OwnedResult(&e->result_);
}

namespace {

// Evaluates children from 'first' on, in order, into 'parts'; false at the
// first NULL, whose later siblings are not evaluated.
bool EvalStrings(Expr* e, int first, TupleRow* row, StringValue* parts) {
  for (int i = first; i < e->GetNumChildren(); ++i) {
    StringValue* v = StringArg(e, i, row);
    if (v == nullptr) return false;
    // The slot is counted from 'first', so with a separator child 1 lands in slot 0.
    parts[i - first] = *v;
  }
  return true;
}

// Short argument lists, the usual ones, are gathered on the stack.
constexpr int kStackParts = 16;

// Gathers the strings first and joins them afterwards, so that string_ops::Concat can size the
// result once. A NULL separator returns before any of the strings is evaluated.
void* ConcatImpl(Expr* e, TupleRow* row, bool with_separator, ExprValue* r) {
  const int first = with_separator ? 1 : 0;
  // Counts the strings without the separator: 17 children with a separator leave 16 parts, which
  // still fit on the stack, while 17 without one go to the heap.
  const int n = e->GetNumChildren() - first;
  StringValue sep;
  if (with_separator) {
    StringValue* s = StringArg(e, 0, row);
    if (s == nullptr) return nullptr;
    sep = *s;
  }
  StringValue stack_parts[kStackParts];
  std::vector<StringValue> heap_parts;
  StringValue* parts = stack_parts;
  if (n > kStackParts) {
    // Sized once and alive until the join is done, so 'parts' stays valid throughout.
    heap_parts.resize(n);
    parts = heap_parts.data();
  }
  if (!EvalStrings(e, first, row, parts)) return nullptr;
  if (!string_ops::Concat(parts, n, with_separator ? &sep : nullptr, &r->string_copy)) {
    return nullptr;
  }
  return OwnedResult(r);
}

}  // namespace

void* StringFunctions::Concat(Expr* e, TupleRow* row) {
  CHECK_GE(e->GetNumChildren(), 1);
  // One argument is passed on as it is.
  if (e->GetNumChildren() == 1) return e->GetChild(0)->GetValue(row);
  return ConcatImpl(e, row, false, &e->result_);
}

// A NULL string makes the whole result NULL; it is not skipped. With a single string the separator
// is evaluated but does not appear in the result.
void* StringFunctions::ConcatWs(Expr* e, TupleRow* row) {
  CHECK_GE(e->GetNumChildren(), 2);
  return ConcatImpl(e, row, true, &e->result_);
}

// Returns the 1-based index of child 0 among the comma-separated items of child 1, or 0 when it is
// absent.
void* StringFunctions::FindInSet(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* str = StringArg(e, 0, row);
  StringValue* list = StringArg(e, 1, row);
  if (str == nullptr || list == nullptr) return nullptr;
  return IntResult(&e->result_, string_ops::FindInSet(*str, *list));
}

template <class T>
void* StringFunctions::Substring(Expr* e, TupleRow* row) {
  const int n = e->GetNumChildren();
  CHECK(n == 2 || n == 3) << n;
  StringValue* s = StringArg(e, 0, row);
  T* pos = IntArg<T>(e, 1, row);
  // A null 'len' can mean either that there is no third argument or that it is NULL, so the test
  // below also looks at n.
  T* len = n == 3 ? IntArg<T>(e, 2, row) : nullptr;
  if (s == nullptr || pos == nullptr || (n == 3 && len == nullptr)) return nullptr;
  // The length is dereferenced only when it was given. A position outside the string gives an
  // empty string, not NULL.
  return ViewResult(&e->result_, string_ops::Substring(*s, *pos, n == 3, n == 3 ? *len : 0));
}

// A count of zero or less gives an empty string, and one beyond the end gives the whole string, so
// only NULL arguments lead to NULL.
template <class T>
void* StringFunctions::Left(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* s = StringArg(e, 0, row);
  T* count = IntArg<T>(e, 1, row);
  if (s == nullptr || count == nullptr) return nullptr;
  return ViewResult(&e->result_, string_ops::Left(*s, *count));
}

template <class T>
void* StringFunctions::Right(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* s = StringArg(e, 0, row);
  T* count = IntArg<T>(e, 1, row);
  if (s == nullptr || count == nullptr) return nullptr;
  return ViewResult(&e->result_, string_ops::Right(*s, *count));
}

template <class T>
void* StringFunctions::Space(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 1);
  T* count = IntArg<T>(e, 0, row);
  if (count == nullptr) return nullptr;
  // Fails when the result would be too long or memory is refused; that row then gets NULL and
  // evaluation can go on.
  if (!string_ops::Space(*count, &e->result_.string_copy)) return nullptr;
  return OwnedResult(&e->result_);
}

template <class T>
void* StringFunctions::Repeat(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* s = StringArg(e, 0, row);
  T* count = IntArg<T>(e, 1, row);
  if (s == nullptr || count == nullptr) return nullptr;
  if (!string_ops::Repeat(*s, *count, &e->result_.string_copy)) return nullptr;
  return OwnedResult(&e->result_);
}

namespace {

// Shared body of Lpad and Rpad; 'left' is a template argument, so the side is settled at compile
// time.
template <class T, bool left>
void* PadImpl(Expr* e, TupleRow* row, ExprValue* r) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* s = StringArg(e, 0, row);
  T* len = IntArg<T>(e, 1, row);
  StringValue* pad = StringArg(e, 2, row);
  if (s == nullptr || len == nullptr || pad == nullptr) return nullptr;
  // Kept apart from r->string_val because the answer may be a slice of the first argument or the
  // bytes built in string_copy.
  StringValue result;
  const bool ok = left ? string_ops::Lpad(*s, *len, *pad, &r->string_copy, &result)
                       : string_ops::Rpad(*s, *len, *pad, &r->string_copy, &result);
  if (!ok) return nullptr;
  // OwnedResult would be wrong here: when no padding was needed, string_copy still holds whatever
  // an earlier row left in it.
  return ViewResult(r, result);
}

}  // namespace

template <class T>
void* StringFunctions::Lpad(Expr* e, TupleRow* row) {
  return PadImpl<T, true>(e, row, &e->result_);
}

template <class T>
void* StringFunctions::Rpad(Expr* e, TupleRow* row) {
  return PadImpl<T, false>(e, row, &e->result_);
}

void* StringFunctions::ParseUrl(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 2);
  StringValue* url = StringArg(e, 0, row);
  StringValue* part_name = StringArg(e, 1, row);
  if (url == nullptr || part_name == nullptr) return nullptr;
  // Decoded only after the NULL tests, since DecodeUrlPart reads the part name on its first call.
  const UrlParser::UrlPart part = DecodeUrlPart(e, *part_name, &e->result_);
  // The parser writes straight to string_val, so there is no string_copy to sync; false becomes
  // NULL.
  if (!UrlParser::ParseUrl(url, part, &e->result_.string_val)) return nullptr;
  return &e->result_.string_val;
}

// Works like ParseUrl, with the key as a third argument that is handed to the parser on each call
// and not cached.
void* StringFunctions::ParseUrlKey(Expr* e, TupleRow* row) {
  CHECK_EQ(e->GetNumChildren(), 3);
  StringValue* url = StringArg(e, 0, row);
  StringValue* part_name = StringArg(e, 1, row);
  StringValue* key = StringArg(e, 2, row);
  if (url == nullptr || part_name == nullptr || key == nullptr) return nullptr;
  const UrlParser::UrlPart part = DecodeUrlPart(e, *part_name, &e->result_);
  if (!UrlParser::ParseUrlKey(url, part, key, &e->result_.string_val)) return nullptr;
  return &e->result_.string_val;
}

// The instances the planner names: INT and BIGINT counts and positions.
#define ORVEX_STRING_FUNCTION_INSTANCES(T)                           \
  template void* StringFunctions::LocatePos<T>(Expr*, TupleRow*);    \
  template void* StringFunctions::RegexpExtract<T>(Expr*, TupleRow*); \
  template void* StringFunctions::Substring<T>(Expr*, TupleRow*);    \
  template void* StringFunctions::Left<T>(Expr*, TupleRow*);         \
  template void* StringFunctions::Right<T>(Expr*, TupleRow*);        \
  template void* StringFunctions::Space<T>(Expr*, TupleRow*);        \
  template void* StringFunctions::Repeat<T>(Expr*, TupleRow*);       \
  template void* StringFunctions::Lpad<T>(Expr*, TupleRow*);         \
  template void* StringFunctions::Rpad<T>(Expr*, TupleRow*);
// The member templates are defined in this .cc, so other translation units can link only against
// the instances made here. A new template needs its own line in the macro.
ORVEX_STRING_FUNCTION_INSTANCES(int)
ORVEX_STRING_FUNCTION_INSTANCES(long)
#undef ORVEX_STRING_FUNCTION_INSTANCES

}  // namespace orvex
