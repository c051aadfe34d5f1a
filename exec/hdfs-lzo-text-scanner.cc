// Copyright (c) the Orvex developers.

#include "exec/hdfs-lzo-text-scanner.h"

#include <glog/logging.h>

#include "common/version.h"
#include "util/dynamic-util.h"

namespace orvex {

std::atomic<const char* (*)()> GetOrvexBuildVersion{nullptr};

const char* const HdfsLzoTextScanner::LIB_ORVEX_LZO = "liborvexlzo.so";
Mutex HdfsLzoTextScanner::lzo_load_lock_;
Status HdfsLzoTextScanner::library_load_status_;
std::atomic<HdfsLzoTextScanner::CreateScannerFn> HdfsLzoTextScanner::CreateLzoTextScanner{nullptr};
std::atomic<HdfsLzoTextScanner::IssueRangesFn> HdfsLzoTextScanner::LzoIssueInitialRanges{nullptr};
std::atomic<HdfsLzoTextScanner::OpenLibraryFn> HdfsLzoTextScanner::open_library_fn_{DynamicOpen};

namespace {

// A symbol the loader found at address null is of no use: it counts as
// missing.
Status LookUp(void* handle, const char* symbol, void** address) {
  RETURN_IF_ERROR(DynamicLookup(handle, symbol, address));
  if (*address == nullptr) {
    return Status(std::string("Unable to find ") + symbol + "\ndlerror: the symbol's address is null");
  }
  return Status::OK;
}

}  // namespace

Status HdfsLzoTextScanner::IssueInitialRanges(RuntimeState* state, HdfsScanNode* scan_node,
                                              const std::vector<HdfsFileDesc*>& files) {
  IssueRangesFn issue = LzoIssueInitialRanges.load(std::memory_order_acquire);
  if (issue == nullptr) {
    MutexLock l(&lzo_load_lock_);
    if (!library_load_status_.ok()) return library_load_status_;
    // Another scan may have loaded it while this one waited for the lock.
    issue = LzoIssueInitialRanges.load(std::memory_order_acquire);
    if (issue == nullptr) {
      library_load_status_ = LoadLzoLibrary(state);
      if (!library_load_status_.ok()) {
        library_load_status_.AddErrorMsg(
            std::string("Error loading orvex-lzo library. Check that the orvex-lzo library ") +
            "is at version " + ORVEX_BUILD_VERSION);
        return library_load_status_;
      }
      issue = LzoIssueInitialRanges.load(std::memory_order_acquire);
    }
  }
  return issue(scan_node, files);
}

HdfsScanner* HdfsLzoTextScanner::GetHdfsLzoTextScanner(HdfsScanNode* scan_node,
                                                       RuntimeState* state) {
  CreateScannerFn create = CreateLzoTextScanner.load(std::memory_order_acquire);
  CHECK(create != nullptr) << "Check failed: CreateLzoTextScanner != __null ";
  return create(scan_node, state);
}

Status HdfsLzoTextScanner::LoadLzoLibrary(RuntimeState* state) {
  (void)state;
  void* handle = nullptr;
  // The handle stays open for the life of the process.
  RETURN_IF_ERROR(open_library_fn_.load()(LIB_ORVEX_LZO, &handle));
  void* address = nullptr;
  RETURN_IF_ERROR(LookUp(handle, "GetOrvexBuildVersion", &address));
  const char* (*get_version)() = reinterpret_cast<const char* (*)()>(address);
  GetOrvexBuildVersion.store(get_version, std::memory_order_release);
  const char* version = get_version();
  // Compared with the version itself, not with the build type and
  // revision that the printed version adds.
  if (version == nullptr || std::string(version) != ORVEX_BUILD_VERSION) {
    return Status(std::string("Orvex LZO library was built against Orvex version ") +
                  (version == nullptr ? "(null)" : version) +
                  ", but the running Orvex version is " + ORVEX_BUILD_VERSION);
  }
  RETURN_IF_ERROR(LookUp(handle, "CreateLzoTextScanner", &address));
  CreateScannerFn create = reinterpret_cast<CreateScannerFn>(address);
  RETURN_IF_ERROR(LookUp(handle, "IssueInitialRanges", &address));
  IssueRangesFn issue = reinterpret_cast<IssueRangesFn>(address);
  // Every failed lookup returned above; these guard the invariant only.
  CHECK(create != nullptr) << "Check failed: CreateLzoTextScanner != __null ";
  CHECK(issue != nullptr) << "Check failed: LzoIssueInitialRanges != __null ";
  CreateLzoTextScanner.store(create, std::memory_order_release);
  LzoIssueInitialRanges.store(issue, std::memory_order_release);
  LOG(INFO) << "Loaded orvex-lzo library: " << LIB_ORVEX_LZO;
  return Status::OK;
}

}  // namespace orvex
