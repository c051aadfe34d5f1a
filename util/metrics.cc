// Copyright (c) the Orvex developers.

#include "util/metrics.h"

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "gutil/utf/rune.h"
#include "util/debug-util.h"
#include "util/url-coding.h"

namespace orvex {

// Renders the registered metrics as a text page and a JSON page, and turns strings into JSON
// literals. Init gives the web server two handlers that call TextCallback and JsonCallback;
// DebugString and DebugStringJson call the same two directly, without arguments. Both callbacks
// hold lock_ while they look up or walk metric_map_, and each metric takes its own lock inside
// that to print itself.
static const char* const METRICS_PATH = "/metrics";
static const char* const JSON_METRICS_PATH = "/jsonmetrics";

// Only pure ASCII text comes back as 's' itself, with 'scratch' untouched; other text is rebuilt
// in 'scratch', even when it is valid. The result refers to one of the two, so both must outlive
// it. For "a", byte FF, "b", the prefix "a" is copied, FF becomes the bytes EF BF BD, and "b"
// follows.
const std::string& CoerceToUtf8(const std::string& s, std::string* scratch) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < Runeself) ++i;
  if (i == s.size()) return s;
  scratch->assign(s, 0, i);
  while (i < s.size()) {
    Rune r;
    int consumed;
    // Limited to the bytes left, so a character cut off at the end is malformed rather than read
    // past the string.
    int len = static_cast<int>(std::min<size_t>(s.size() - i, UTFmax));
    if (isstrictcharntorune(s.data() + i, len, &r, &consumed)) {
      scratch->append(s, i, consumed);
      i += consumed;
    } else {
      char buf[UTFmax];
      Rune error = Runeerror;
      scratch->append(buf, runetochar(buf, &error));
      // Skips at least one byte, or the loop would never end when the decoder reports none
      // consumed.
      i += consumed > 0 ? consumed : 1;
    }
  }
  return *scratch;
}

void PrintPrimitiveAsJson(const std::string& s, std::stringstream* out) {
  std::string scratch;
  const std::string& text = CoerceToUtf8(s, &scratch);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  out->write(buffer.GetString(), buffer.GetSize());
}

// Without this overload a const char* would select the header's template, whose static_assert
// rejects pointers. 's' must not be null.
void PrintPrimitiveAsJson(const char* s, std::stringstream* out) {
  PrintPrimitiveAsJson(std::string(s), out);
}

void Metrics::BytesMetric::PrintValue(std::stringstream* out) {
  (*out) << PrettyPrinter::Print(value_, TCounterType::BYTES);
}

Metrics::GenericMetric* Metrics::FindMetric(const std::string& key) {
  MutexLock l(&lock_);
  auto it = metric_map_.find(key);
  return it == metric_map_.end() ? nullptr : it->second;
}

// The handlers capture 'this', so the registry must outlive their use by the web server.
Status Metrics::Init(Webserver* webserver) {
  if (webserver != nullptr) {
    webserver->RegisterPathHandler(
        METRICS_PATH,
        [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
          TextCallback(args, output);
        },
        true, true);
    webserver->RegisterPathHandler(
        JSON_METRICS_PATH,
        [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
          JsonCallback(args, output);
        },
        false, false);
  }
  return Status::OK;
}

void Metrics::TextCallback(const Webserver::ArgumentMap& args, std::stringstream* output) {
  auto metric_arg = args.find("metric");
  // Without "raw" the page is HTML: keys, values and the asked-for name may
  // come from outside (a client's topic name, a URL argument), so they are
  // escaped. With "raw" it is served as plain text, unchanged.
  bool raw = args.find("raw") != args.end();
  auto write = [raw, output](const std::string& text) {
    if (raw) {
      (*output) << text;
    } else {
      EscapeForHtml(text, output);
    }
  };
  auto write_line = [raw, output, &write](GenericMetric* metric) {
    if (raw) {
      metric->Print(output);
    } else {
      // Print writes straight to a stream, so the line is collected here first and then escaped as
      // a whole.
      std::stringstream line;
      metric->Print(&line);
      write(line.str());
    }
    (*output) << "\n";
  };
  MutexLock l(&lock_);
  if (!raw) (*output) << "<pre>";
  if (metric_arg == args.end()) {
    for (const auto& entry : metric_map_) write_line(entry.second);
  } else {
    auto it = metric_map_.find(metric_arg->second);
    if (it != metric_map_.end()) {
      write_line(it->second);
    } else {
      (*output) << "Metric '";
      write(metric_arg->second);
      (*output) << "' not found";
    }
  }
  if (!raw) (*output) << "</pre>";
}

void Metrics::JsonCallback(const Webserver::ArgumentMap& args, std::stringstream* output) {
  auto metric_arg = args.find("metric");
  MutexLock l(&lock_);
  (*output) << "{";
  if (metric_arg == args.end()) {
    bool first = true;
    for (const auto& entry : metric_map_) {
      // The separator precedes each member but the first, since JSON allows no trailing comma: two
      // metrics give {"a": 1,\n"b": 2}.
      if (!first) (*output) << ",\n";
      first = false;
      entry.second->PrintJson(output);
    }
  } else {
    auto it = metric_map_.find(metric_arg->second);
    if (it != metric_map_.end()) {
      it->second->PrintJson(output);
      (*output) << "\n";
    }
  }
  (*output) << "}";
}

std::string Metrics::DebugString() {
  std::stringstream out;
  TextCallback(Webserver::ArgumentMap(), &out);
  return out.str();
}

std::string Metrics::DebugStringJson() {
  std::stringstream out;
  JsonCallback(Webserver::ArgumentMap(), &out);
  return out.str();
}

}  // namespace orvex
