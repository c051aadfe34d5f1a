// Copyright (c) the Orvex developers.

#include "util/mem-info.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "runtime/string-parser.h"
#include "util/debug-util.h"

namespace orvex {

// Finds the total memory in meminfo and keeps it in static members for the accessor and
// DebugString. InitFromRoot has to run before either, as both check initialized_.
bool MemInfo::initialized_ = false;
int64_t MemInfo::physical_mem_ = -1;

void MemInfo::InitFromRoot(const std::string& root) {
  // Without this reset, a failed second read would leave the old figure standing.
  physical_mem_ = -1;
  std::ifstream meminfo(root + "/proc/meminfo");
  std::string line;
  while (meminfo.good() && !meminfo.eof()) {
    std::getline(meminfo, line);
    std::vector<std::string> fields;
    // Runs of spaces count as one separator, so "MemTotal:       16314352 kB" splits into three
    // fields.
    boost::algorithm::split(fields, line, boost::algorithm::is_any_of(" "),
                            boost::algorithm::token_compress_on);
    if (fields.size() <= 2 || fields[0] != "MemTotal:") continue;
    StringParser::ParseResult result;
    int64_t kb = StringParser::StringToInt<int64_t>(
        fields[1].data(), static_cast<int>(fields[1].size()), &result);
    if (result == StringParser::PARSE_SUCCESS) physical_mem_ = kb * 1024;
    // The search ends at MemTotal even when its number can't be parsed, and the result stays -1.
    break;
  }
  if (physical_mem_ == -1) {
    LOG(WARNING) << "Could not determine amount of physical memory on this machine.";
  }
  initialized_ = true;
}

std::string MemInfo::DebugString() {
  DCHECK(initialized_);
  std::ostringstream out;
  out << "Physical Memory: " << PrettyPrinter::Print(physical_mem_, TCounterType::BYTES)
      << std::endl;
  return out.str();
}

}  // namespace orvex
