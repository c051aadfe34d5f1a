// Copyright (c) the Orvex developers.
//
// The entry points of liborvexlzo.so, looked up by name by the program that
// loads it (exec/hdfs-lzo-text-scanner).

#include "common/version.h"
#include "platform/lzo/lzo-text-scanner.h"

extern "C" {

// The program version this library was built with; the loading program
// refuses any other.
const char* GetOrvexBuildVersion() { return ORVEX_BUILD_VERSION; }

orvex::HdfsScanner* CreateLzoTextScanner(orvex::HdfsScanNode* scan_node,
                                         orvex::RuntimeState* state) {
  return new orvex::LzoTextScanner(scan_node, state);
}

orvex::Status IssueInitialRanges(orvex::HdfsScanNode* scan_node,
                                 const std::vector<orvex::HdfsFileDesc*>& files) {
  return orvex::IssueLzoTextRanges(scan_node, files);
}

}
