// Copyright (c) the Orvex developers.

#include "util/query-option-names.h"

#include <strings.h>

#include <glog/logging.h>

#include "util/debug-util.h"

namespace orvex {

namespace {

// The generated table is the one source of the names; it must cover exactly
// the values the field table does.
const std::map<int, const char*>& NameTable() {
  const std::map<int, const char*>& table = _TOrvexQueryOptions_VALUES_TO_NAMES;
  CHECK_EQ(table.size(), static_cast<size_t>(kNumQueryOptions));
  CHECK_EQ(table.rbegin()->first, kNumQueryOptions - 1);
  return table;
}

}  // namespace

int16_t QueryOptionFieldId(TOrvexQueryOptions::type option) {
  int v = static_cast<int>(option);
  return v >= 0 && v < kNumQueryOptions ? kQueryOptionFieldIds[v] : -1;
}

Status LookUpQueryOption(const std::string& name, TOrvexQueryOptions::type* option) {
  // std::map iterates in ascending value order.
  for (const auto& entry : NameTable()) {
    if (strcasecmp(name.c_str(), entry.second) == 0 &&
        name.size() == strlen(entry.second)) {
      *option = static_cast<TOrvexQueryOptions::type>(entry.first);
      return Status::OK;
    }
  }
  return Status("Ignoring invalid configuration option: " + name);
}

std::string QueryOptionName(TOrvexQueryOptions::type option) {
  return EnumName(NameTable(), option);
}

const std::vector<std::string>& QueryOptionNames() {
  static const std::vector<std::string>* names = [] {
    auto* out = new std::vector<std::string>();
    for (const auto& entry : NameTable()) out->push_back(entry.second);
    return out;
  }();
  return *names;
}

}  // namespace orvex
