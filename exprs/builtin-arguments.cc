// Copyright (c) the Orvex developers.

#include "exprs/builtin-arguments.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "exprs/builtin-symbols.h"
#include "exprs/expr.h"
#include "gutil/strings/substitute.h"

namespace orvex {

namespace {

// The table entries of the checked families, by symbol.
const std::unordered_map<std::string, const BuiltinSymbol*>& CheckedEntries() {
  // Built once, on the first call, and never freed, so the returned reference stays valid until
  // the process ends. The values point into the vector of BuiltinSymbolTable(), which must
  // therefore not move or change.
  static const auto* entries = [] {
    auto* result = new std::unordered_map<std::string, const BuiltinSymbol*>();
    for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
      if (strcmp(entry.family, "operators") == 0 || strcmp(entry.family, "casts") == 0 ||
          strcmp(entry.family, "math") == 0) {
        (*result)[entry.symbol] = &entry;
      }
    }
    return result;
  }();
  return *entries;
}

// The table's name of a type ("INT"); CHAR and DECIMAL without their length
// or precision.
std::string TableTypeName(const ColumnType& type) {
  return type.type == TYPE_BOOLEAN ? "BOOLEAN" : TypeToString(type.type);
}

// 'null_allowed' is true for children and false for the call's own type, so a NULL literal fits
// any listed argument type but a NULL return type fits only "ANY" or "-".
bool Matches(const std::string& listed, const ColumnType& given, bool null_allowed) {
  if (listed == "ANY" || listed == "-") return true;
  if (null_allowed && given.type == TYPE_NULL) return true;
  return listed == TableTypeName(given);
}

}  // namespace

Status CheckBuiltinArguments(const std::string& symbol, const Expr& call) {
  const auto& entries = CheckedEntries();
  auto it = entries.find(symbol);
  if (it == entries.end()) return Status::OK;
  const BuiltinSymbol& entry = *it->second;
  std::vector<std::string> listed;
  // "-" leaves 'listed' empty, so the call must have no children; "INT,STRING" is split into two
  // entries.
  if (strcmp(entry.arg_types, "-") != 0) {
    std::string args = entry.arg_types;
    size_t start = 0;
    for (size_t comma; (comma = args.find(',', start)) != std::string::npos; start = comma + 1) {
      listed.push_back(args.substr(start, comma - start));
    }
    listed.push_back(args.substr(start));
  }
  // A last type ending in "..." repeats: at least one child of it.
  bool varargs = !listed.empty() && listed.back().size() > 3 &&
                 listed.back().compare(listed.back().size() - 3, 3, "...") == 0;
  // Without its dots the last type compares like the others: "STRING,INT..." becomes STRING and
  // INT and needs two or more children.
  if (varargs) listed.back().resize(listed.back().size() - 3);
  int num_listed = static_cast<int>(listed.size());
  bool ok = (varargs ? call.GetNumChildren() >= num_listed
                     : call.GetNumChildren() == num_listed) &&
            Matches(entry.return_type, call.type(), false);
  std::string given;
  for (int i = 0; i < call.GetNumChildren(); ++i) {
    const ColumnType& type = call.GetChild(i)->type();
    given += (i == 0 ? "" : ",") + TableTypeName(type);
    // Children past the end of the list are held to its last type: with STRING and INT listed,
    // children 1, 2 and 3 all compare with INT. Testing 'ok' first also keeps the index from
    // becoming -1 when nothing is listed but children exist. The loop runs on after a mismatch so
    // that the error names every child's type.
    if (ok && !Matches(listed[std::min(i, num_listed - 1)], type, true)) ok = false;
  }
  if (ok) return Status::OK;
  return Status(StatusCode::INTERNAL_ERROR, strings::Substitute(
      "Function $0 ($1) takes ($2) and returns $3; the plan calls it with ($4) for a $5",
      entry.sql_name, symbol, entry.arg_types, entry.return_type, given,
      TableTypeName(call.type())));
}

}  // namespace orvex
