// Copyright (c) the Orvex developers.
//
// Writes the "/jsonmetrics" pages of a registry that holds every metric kind
// with hostile values into a folder, one file per page, for
// scripts/check-json-pages: the whole page, the page of each metric and the
// page of an unknown metric.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "util/metrics-test-util.h"
#include "util/metrics.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output folder>\n";
    return 2;
  }
  orvex::Metrics metrics;
  std::vector<std::string> keys = orvex::RegisterMetricsOfEveryKind(&metrics);
  keys.push_back("no.such.metric");

  std::vector<orvex::Webserver::ArgumentMap> pages = {{}};
  for (const std::string& key : keys) pages.push_back({{"metric", key}});
  for (size_t i = 0; i < pages.size(); ++i) {
    std::stringstream page;
    metrics.JsonCallback(pages[i], &page);
    std::string path = std::string(argv[1]) + "/page-" + std::to_string(i) + ".json";
    std::ofstream out(path, std::ios::binary);
    out << page.str();
    if (!out.flush()) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
