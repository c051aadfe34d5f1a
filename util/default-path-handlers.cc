// Copyright (c) the Orvex developers.

#include "util/default-path-handlers.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gperftools/malloc_extension.h>

#include "common/logging.h"
#include "runtime/mem-tracker.h"
#include "util/debug-util.h"
#include "util/url-coding.h"

// Serves the debug webserver's diagnostic pages: the tail of the INFO log, the flag values, memory
// figures and the pprof endpoints. The two registration functions at the end attach handlers to
// paths, and a handler writes its page into the stream it is given. The log, flag and memory pages
// take their markup from Tags and pass outside text through Echo, so one "raw" argument switches
// both layout and escaping. Profiler and allocator functions are looked up by name at run time,
// and a page whose functions are absent says so instead of failing.
DEFINE_int64(web_log_bytes, 1024 * 1024,
             "The maximum number of bytes to display on the debug webserver's log page");
DECLARE_bool(enable_process_lifetime_heap_profiling);
DECLARE_string(heap_profile_dir);

using std::string;

namespace orvex {

namespace {

// Longest profile a request may ask for.
constexpr int kMaxPprofSeconds = 300;

// Markup of one page: HTML, or plain text with the "raw" argument.
struct Tags {
  // In plain text the end of a preformatted section becomes a newline, so whatever follows still
  // starts on its own line.
  explicit Tags(bool as_text)
    : pre_open(as_text ? "" : "<pre>"),
      pre_close(as_text ? "\n" : "</pre>"),
      line_break(as_text ? "\n" : "<br/>"),
      heading_open(as_text ? "" : "<h2>"),
      heading_close(as_text ? "" : "</h2>") {}
  string pre_open, pre_close, line_break, heading_open, heading_close;
};

// Only the argument's presence counts, not its value: "raw=0" also selects plain text.
bool IsRaw(const Webserver::ArgumentMap& args) { return args.find("raw") != args.end(); }

// Appends 'text', escaped unless the page is plain text.
void Echo(const string& text, bool raw, std::stringstream* output) {
  if (raw) {
    (*output) << text;
  } else {
    EscapeForHtml(text, output);
  }
}

void LogsHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  const bool raw = IsRaw(args);
  Tags tags(raw);
  string path;
  GetFullLogFilename(google::INFO, &path);
  (*output) << tags.heading_open << "INFO logs" << tags.heading_close << "\n";
  (*output) << "Log path is: ";
  Echo(path, raw, output);
  (*output) << "\n";
  struct stat st;
  std::ifstream log(path, std::ios::binary);
  // Both checks must pass: the size from stat sets the read offset below, and the stream supplies
  // the bytes.
  if (stat(path.c_str(), &st) != 0 || !log.is_open()) {
    (*output) << tags.line_break << "Couldn't open INFO log file: ";
    Echo(path, raw, output);
    return;
  }
  // A negative limit would put the start past the end of the file and make the tail's length
  // negative, which turns into a huge size_t. It counts as zero instead.
  const int64_t limit = FLAGS_web_log_bytes < 0 ? 0 : FLAGS_web_log_bytes;
  const int64_t size = st.st_size;
  // With a limit of 1000, a 5000-byte log is read from offset 4000 and a 300-byte log from 0, so
  // the buffer below never exceeds the limit.
  const int64_t start = size < limit ? 0 : size - limit;
  log.seekg(start);
  string tail(static_cast<size_t>(size - start), '\0');
  log.read(&tail[0], tail.size());
  // The file can change between stat and read. Keeping only the bytes really read drops the zero
  // filling left by a short read.
  tail.resize(static_cast<size_t>(log.gcount()));
  (*output) << tags.line_break << "Showing last " << FLAGS_web_log_bytes << " bytes of log"
            << "\n";
  // Log lines carry text from clients and queries: escaped in the HTML form.
  (*output) << tags.line_break << tags.pre_open;
  Echo(tail, raw, output);
  (*output) << tags.pre_close;
}

void FlagsHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  const bool raw = IsRaw(args);
  Tags tags(raw);
  (*output) << tags.heading_open << "Command-line Flags" << tags.heading_close;
  (*output) << tags.pre_open;
  // String flags can hold any characters, so the listing is escaped like log text.
  Echo(google::CommandlineFlagsIntoString(), raw, output);
  (*output) << tags.pre_close;
}

// Under a sanitizer its own allocator serves every allocation, and tcmalloc
// (if linked at all) only its own calls: these are the figures of the
// memory the process holds. Empty where no sanitizer runs.
string SanitizerAllocatorStats() {
  typedef size_t (*FigureFn)();
  struct Figure {
    const char* symbol;
    const char* text;
  };
  static const Figure kFigures[] = {
      {"__sanitizer_get_current_allocated_bytes", "Bytes in use by application"},
      {"__sanitizer_get_heap_size", "Bytes in the allocator's heap"},
      {"__sanitizer_get_free_bytes", "Bytes free in the heap"},
      {"__sanitizer_get_unmapped_bytes", "Bytes returned to the system"},
  };
  string text;
  for (const Figure& figure : kFigures) {
    auto fn = reinterpret_cast<FigureFn>(dlsym(RTLD_DEFAULT, figure.symbol));
    // One missing function is taken to mean that no sanitizer runs. Figures gathered so far are
    // dropped, and the empty result sends AllocatorStats on to tcmalloc.
    if (fn == nullptr) return "";
    const int64_t bytes = static_cast<int64_t>(fn());
    text += string(figure.text) + ": " + PrettyPrinter::Print(bytes, TCounterType::BYTES, true) +
            "\n";
  }
  return "Sanitizer allocator (tcmalloc does not serve this process)\n" + text;
}

// The statistics of the allocator that serves the process: tcmalloc's, or
// the sanitizer's.
string AllocatorStats() {
  // The sanitizer is asked first because tcmalloc may be linked in as well; its lookup would then
  // succeed and describe a heap that does not serve the process.
  const string sanitizer = SanitizerAllocatorStats();
  if (!sanitizer.empty()) return sanitizer;
  typedef void (*GetStatsFn)(char*, int);
  auto fn = reinterpret_cast<GetStatsFn>(dlsym(RTLD_DEFAULT, "MallocExtension_GetStats"));
  if (fn == nullptr) return "Memory allocator statistics are not available";
  char buf[2048];
  buf[0] = '\0';
  fn(buf, sizeof(buf));
  // Terminated both before and after the call, the buffer is a valid string whether the function
  // writes nothing or fills it. Longer statistics are cut at 2047 characters.
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

// The tracker is dereferenced without a check, so it must not be null; AddDefaultPathHandlers
// registers this page only when it has one.
void MemUsageHandler(MemTracker* tracker, const Webserver::ArgumentMap& args,
                     std::stringstream* output) {
  const bool raw = IsRaw(args);
  Tags tags(raw);
  (*output) << tags.pre_open << "Mem Limit: "
            << PrettyPrinter::Print(tracker->limit(), TCounterType::BYTES) << "\n"
            << "Mem Consumption: "
            << PrettyPrinter::Print(tracker->consumption(), TCounterType::BYTES) << "\n"
            << tags.pre_close;
  // The text is escaped into a stream of its own before newlines become line breaks. In the other
  // order the inserted tags would be escaped too.
  std::stringstream stats;
  Echo(AllocatorStats(), raw, &stats);
  string text = stats.str();
  (*output) << tags.pre_open;
  for (char c : text) {
    if (c == '\n') {
      (*output) << tags.line_break;
    } else {
      (*output) << c;
    }
  }
  (*output) << tags.pre_close;
}

// The kernel separates the arguments with NUL bytes, which are copied to the page unchanged.
void PprofCmdLineHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  if (!f.is_open()) {
    (*output) << "Unable to open file: /proc/self/cmdline";
    return;
  }
  (*output) << f.rdbuf();
}

// Gives null when no loaded module exports the name. Nothing checks that Fn matches the function's
// real signature, so each caller must spell it exactly.
template <typename Fn>
Fn Resolve(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// Profiles allocations made while the handler sleeps, so the request holds its thread for up to
// kMaxPprofSeconds.
void PprofHeapHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  int seconds;
  if (!PprofSeconds(args, &seconds)) {
    (*output) << "Invalid seconds: must not be negative";
    return;
  }
  auto start = Resolve<void (*)(const char*)>("HeapProfilerStart");
  auto get = Resolve<char* (*)()>("GetHeapProfile");
  auto stop = Resolve<void (*)()>("HeapProfilerStop");
  if (start == nullptr || get == nullptr || stop == nullptr) {
    (*output) << "Heap profiling is not available in this process";
    return;
  }
  start(FLAGS_heap_profile_dir.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The profile has to be fetched while the profiler is still running, hence before stop. It is a
  // malloc'ed string that the caller owns and frees below.
  char* profile = get();
  stop();
  if (profile != nullptr) (*output) << profile;
  free(profile);
}

// The virtual call needs no symbol of tcmalloc, but the undefined-behaviour
// sanitizer's check of the object's dynamic type would need its type
// information, which only tcmalloc has: not checked here.
__attribute__((no_sanitize("vptr"))) void GetHeapGrowthStacks(MallocExtension* extension,
                                                              string* stacks) {
  extension->GetHeapGrowthStacks(stacks);
}

// Needs no duration: the stacks were recorded as the heap grew, so the page answers without
// sleeping.
void PprofGrowthHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  // The listing exists only in tcmalloc's C++ interface. Its accessor is
  // found by its (mangled) name, so processes without tcmalloc still link.
  auto instance = Resolve<MallocExtension* (*)()>("_ZN15MallocExtension8instanceEv");
  if (instance == nullptr) {
    (*output) << "Heap growth stacks are not available in this process";
    return;
  }
  string stacks;
  GetHeapGrowthStacks(instance(), &stacks);
  (*output) << stacks;
}

void PprofCpuProfileHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  int seconds;
  if (!PprofSeconds(args, &seconds)) {
    (*output) << "Invalid seconds: must not be negative";
    return;
  }
  auto start = Resolve<int (*)(const char*)>("ProfilerStart");
  auto stop = Resolve<void (*)()>("ProfilerStop");
  if (start == nullptr || stop == nullptr) {
    (*output) << "CPU profiling is not available in this process";
    return;
  }
  // A private directory and an unpredictable name: the profile must not be
  // planted or read by another user of /tmp.
  char dir[] = "/tmp/orvex_cpu_profile.XXXXXX";
  // mkdtemp replaces the X's in place, so dir must be a writable array, and creates the directory
  // for this user only.
  if (mkdtemp(dir) == nullptr) {
    (*output) << "Unable to create a directory for the cpu profile";
    return;
  }
  string file = string(dir) + "/profile";
  start(file.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the remaining samples, so the file is complete only after this call.
  stop();
  {
    std::ifstream f(file, std::ios::binary);
    if (f.is_open()) {
      (*output) << f.rdbuf();
    } else {
      (*output) << "Unable to open cpu profile: " << file;
    }
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(file.c_str());
  rmdir(dir);
}

// A count of zero tells the pprof client that this server resolves no addresses.
void PprofSymbolHandler(const Webserver::ArgumentMap& args, std::stringstream* output) {
  (*output) << "num_symbols: 0";
}

}  // namespace

// Yields 0 to kMaxPprofSeconds, or 30 when the argument is absent. Parsing stops at the first
// non-digit, so "12abc" gives 12, while an empty or wholly non-numeric value gives 0. A minus sign
// returns false and leaves *seconds unset.
bool PprofSeconds(const Webserver::ArgumentMap& args, int* seconds) {
  auto it = args.find("seconds");
  if (it == args.end()) {
    *seconds = 30;
    return true;
  }
  const string& v = it->second;
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] == '-') return false;
  if (i < v.size() && v[i] == '+') ++i;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // Clamping inside the loop keeps n below 3010 at every step, so a long run of digits cannot
    // overflow: "9999" goes 9, 99, 999 cut to 300, then 3009 cut to 300.
    if (n > kMaxPprofSeconds) n = kMaxPprofSeconds;
  }
  *seconds = static_cast<int>(n);
  return true;
}

// Can be called on its own, as it needs no memory tracker.
void AddPprofPathHandlers(Webserver* webserver) {
  webserver->RegisterPathHandler("/pprof/cmdline", PprofCmdLineHandler, false, false);
  webserver->RegisterPathHandler("/pprof/heap", PprofHeapHandler, false, false);
  webserver->RegisterPathHandler("/pprof/growth", PprofGrowthHandler, false, false);
  webserver->RegisterPathHandler("/pprof/profile", PprofCpuProfileHandler, false, false);
  webserver->RegisterPathHandler("/pprof/symbol", PprofSymbolHandler, false, false);
}

// The /memz handler keeps the bare tracker pointer, so the tracker must outlive the webserver's
// use of it. With a null tracker that page is not registered.
void AddDefaultPathHandlers(Webserver* webserver, MemTracker* process_mem_tracker) {
  webserver->RegisterPathHandler("/logs", LogsHandler, true, true);
  webserver->RegisterPathHandler("/varz", FlagsHandler, true, true);
  if (process_mem_tracker != nullptr) {
    webserver->RegisterPathHandler(
        "/memz",
        [process_mem_tracker](const Webserver::ArgumentMap& args, std::stringstream* output) {
          MemUsageHandler(process_mem_tracker, args, output);
        },
        true, true);
  }
  // The profiler is shared by the whole process, so the stop call in /pprof/heap would end a
  // profile already running. The flag leaves out the whole pprof group, /pprof/cmdline and the CPU
  // profile included.
  if (!FLAGS_enable_process_lifetime_heap_profiling) AddPprofPathHandlers(webserver);
}

}  // namespace orvex
