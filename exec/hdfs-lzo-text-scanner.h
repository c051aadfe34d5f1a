// Copyright (c) the Orvex developers.
//
// The program's binding to the LZO text plug-in, liborvexlzo.so. Text
// tables compressed with LZO are read by a scanner that lives in that
// library: on the first scan with LZO text files the binding loads it
// through the dynamic loader's normal search path (which is therefore
// trusted configuration, like the program's own files), checks that it was
// built for exactly this program version, and resolves its entry points;
// the plug-in then issues the files' first ranges and creates a scanner per
// range. The plug-in works on the program's own objects, so it must be
// built from the same tree: the version check is the only compatibility
// test.
//
// Load state is process-wide: one load serves every query, and a failed
// load (also a version mismatch) is never retried; every later LZO text
// scan of the process fails with the same error. Scans without LZO text
// files never touch the library.

#ifndef ORVEX_EXEC_HDFS_LZO_TEXT_SCANNER_H
#define ORVEX_EXEC_HDFS_LZO_TEXT_SCANNER_H

#include <atomic>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"

namespace orvex {

class HdfsScanNode;
class HdfsScanner;
class RuntimeState;
struct HdfsFileDesc;

// The plug-in's build version, null until a load found it.
extern std::atomic<const char* (*)()> GetOrvexBuildVersion;

class HdfsLzoTextScanner {
 public:
  // The file name given to the dynamic loader.
  static const char* const LIB_ORVEX_LZO;

  typedef HdfsScanner* (*CreateScannerFn)(HdfsScanNode*, RuntimeState*);
  typedef Status (*IssueRangesFn)(HdfsScanNode*, const std::vector<HdfsFileDesc*>&);
  // How the library is opened: DynamicOpen, or a test's counting shim.
  typedef Status (*OpenLibraryFn)(const char* library, void** handle);

  // Loads the plug-in on first use, then lets it issue the first ranges of
  // 'files'. A failed load is returned with a hint at the version needed.
  static Status IssueInitialRanges(RuntimeState* state, HdfsScanNode* scan_node,
                                   const std::vector<HdfsFileDesc*>& files);
  // The plug-in's scanner for one LZO text range (the plug-in issued the
  // range, so it is loaded).
  static HdfsScanner* GetHdfsLzoTextScanner(HdfsScanNode* scan_node, RuntimeState* state);
  // Opens the library, checks its version and resolves its entry points;
  // publishes them only when all are found.
  static Status LoadLzoLibrary(RuntimeState* state);

  // Tests: the opener used by later loads.
  static void SetOpenLibraryFnForTesting(OpenLibraryFn fn) { open_library_fn_ = fn; }

 private:
  static Mutex lzo_load_lock_;
  static Status library_load_status_ GUARDED_BY(lzo_load_lock_);
  // Written once by a load (release), read by scanner threads of any query
  // without a lock (acquire). LzoIssueInitialRanges is published last, so
  // a thread that sees it set sees the others too.
  static std::atomic<CreateScannerFn> CreateLzoTextScanner;
  static std::atomic<IssueRangesFn> LzoIssueInitialRanges;
  static std::atomic<OpenLibraryFn> open_library_fn_;
};

}  // namespace orvex

#endif
