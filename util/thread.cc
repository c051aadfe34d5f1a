// Copyright (c) the Orvex developers.

#include "util/thread.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "util/cgroups-mgr.h"
#include "util/error-util.h"
#include "util/os-util.h"
#include "util/url-coding.h"

namespace orvex {

std::shared_ptr<ThreadMgr> thread_manager;

static const char* const TOTAL_THREADS_METRIC_KEY = "thread-manager.total-threads-created";
static const char* const RUNNING_THREADS_METRIC_KEY = "thread-manager.running-threads";
static const char* const THREADZ_PATH = "/threadz";

Status ThreadMgr::StartInstrumentation(Metrics* metrics, Webserver* webserver) {
  CHECK(metrics != nullptr);
  CHECK(webserver != nullptr);
  {
    MutexLock l(&lock_);
    metrics_enabled_ = true;
    total_threads_metric_ =
        metrics->CreateAndRegisterPrimitiveMetric<int64_t>(TOTAL_THREADS_METRIC_KEY, 0);
    // Threads registered earlier will deregister through this metric too, so
    // it starts at their number rather than at 0 (from which it would drift
    // negative).
    int64_t running = 0;
    for (const auto& category : thread_categories_) running += category.second.size();
    current_num_threads_metric_ =
        metrics->CreateAndRegisterPrimitiveMetric<int64_t>(RUNNING_THREADS_METRIC_KEY, running);
  }
  // Outside the registry lock: the web server's lock is taken by requests
  // before they run a page, and "/threadz" takes the registry lock.
  webserver->RegisterPathHandler(
      THREADZ_PATH,
      [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
        ThreadPathHandler(args, output);
      },
      true, true);
  return Status::OK;
}

void ThreadMgr::AddThread(const std::thread::id& thread, const std::string& name,
                          const std::string& category, int64_t tid) {
  MutexLock l(&lock_);
  thread_categories_[category][thread] = ThreadDescriptor(category, name, tid);
  if (metrics_enabled_) {
    current_num_threads_metric_->Increment(1);
    total_threads_metric_->Increment(1);
  }
}

void ThreadMgr::RemoveThread(const std::thread::id& thread, const std::string& category) {
  MutexLock l(&lock_);
  auto category_it = thread_categories_.find(category);
  CHECK(category_it != thread_categories_.end());
  category_it->second.erase(thread);
  if (metrics_enabled_) current_num_threads_metric_->Increment(-1);
}

void ThreadMgr::ThreadPathHandler(const Webserver::ArgumentMap& args,
                                  std::stringstream* output) {
  auto group = args.find("group");
  if (group == args.end()) {
    bool metrics_enabled;
    Metrics::PrimitiveMetric<int64_t>* running_threads_metric;
    std::vector<std::pair<std::string, size_t>> categories;
    {
      MutexLock l(&lock_);
      metrics_enabled = metrics_enabled_;
      running_threads_metric = current_num_threads_metric_;
      for (const auto& category : thread_categories_) {
        categories.emplace_back(category.first, category.second.size());
      }
    }
    (*output) << "<h2>Thread Groups</h2>";
    if (metrics_enabled) {
      (*output) << "<h4>" << running_threads_metric->value() << " thread(s) running";
    }
    (*output) << "<a href='/threadz?group=all'><h3>All Threads</h3>";
    for (const auto& category : categories) {
      std::string encoded;
      UrlEncode(category.first, &encoded, false);
      (*output) << "<a href='/threadz?group=" << encoded << "'><h3>";
      EscapeForHtml(category.first, output);
      (*output) << " : " << category.second << "</h3></a>";
    }
    return;
  }

  // The threads are copied under the lock and their /proc files read after
  // it is released, so a page view does not hold up thread starts and ends.
  const std::string& group_name = group->second;
  ThreadCategoryMap selected;
  {
    MutexLock l(&lock_);
    if (group_name == "all") {
      selected = thread_categories_;
    } else {
      auto category = thread_categories_.find(group_name);
      if (category != thread_categories_.end()) selected.insert(*category);
    }
  }

  (*output) << "<h2>Thread Group: ";
  EscapeForHtml(group_name, output);
  (*output) << "</h2>\n";
  if (group_name == "all") {
    (*output) << "<h3>All Threads : </h3>";
  } else if (selected.empty()) {
    (*output) << "Thread group '";
    EscapeForHtml(group_name, output);
    (*output) << "' not found\n";
    return;
  } else {
    const auto& category = *selected.begin();
    (*output) << "<h3>";
    EscapeForHtml(category.first, output);
    (*output) << " : " << category.second.size() << "</h3>";
  }
  (*output) << "<table class='table table-hover table-border'>"
            << "<tr><th>Thread name</th><th>Cumulative User CPU(s)</th>"
            << "<th>Cumulative Kernel CPU(s)</th>"
            << "<th>Cumulative IO-wait(s)</th></tr>";
  for (const auto& category : selected) PrintThreadCategoryRows(category.second, output);
  (*output) << "</table>";
}

void ThreadMgr::PrintThreadCategoryRows(const ThreadCategory& category,
                                        std::stringstream* output) {
  for (const auto& thread : category) {
    const ThreadDescriptor& descriptor = thread.second;
    ThreadStats stats;
    Status status = GetThreadStats(descriptor.thread_id(), &stats);
    if (!status.ok()) {
      LOG_EVERY_N(INFO, 100) << "Could not get per-thread statistics: " << status.GetErrorMsg();
    }
    (*output) << "<tr><td>";
    EscapeForHtml(descriptor.name(), output);
    (*output) << "</td><td>" << stats.user_ns / 1e9 << "</td><td>" << stats.kernel_ns / 1e9
              << "</td><td>" << stats.iowait_ns / 1e9 << "</td></tr>";
  }
}

void InitThreading() {
  CHECK(thread_manager.get() == nullptr);
  thread_manager.reset(new ThreadMgr());
}

Status StartThreadInstrumentation(Metrics* metrics, Webserver* webserver) {
  return thread_manager->StartInstrumentation(metrics, webserver);
}

Thread::~Thread() {
  if (thread_ != nullptr && thread_->joinable()) thread_->detach();
}

void Thread::Join() const {
  if (thread_ != nullptr && thread_->joinable()) thread_->join();
}

Status Thread::Create(const std::string& category, const std::string& name,
                      const ThreadFunctor& functor, std::unique_ptr<Thread>* thread) {
  thread->reset();
  std::unique_ptr<Thread> started(new Thread(category, name));
  RETURN_IF_ERROR(started->StartThread(functor));
  *thread = std::move(started);
  return Status::OK;
}

Status Thread::StartThread(const ThreadFunctor& functor) {
  CHECK(thread_manager.get() != nullptr) << "Thread created before InitThreading called";
  CHECK(tid_ == UNINITIALISED_THREAD_ID) << "StartThread called twice";

  Promise<int64_t> thread_started;
  try {
    thread_.reset(
        new std::thread(&Thread::SuperviseThread, name_, category_, functor, &thread_started));
  } catch (const std::system_error& e) {
    // No thread refers to the promise: none was made.
    start_error_ = e.code();
    return Status(StatusCode::INTERNAL_ERROR,
                  strings::Substitute("Could not start thread $0:$1: $2", category_, name_,
                                      e.code().message()),
                  true);
  }
  // The new thread refers to 'thread_started' until it has set it, and to
  // nothing of this object at all.
  tid_ = thread_started.Get();
  VLOG(2) << "Started thread " << tid_ << " - " << category_ << ":" << name_;
  return Status::OK;
}

namespace {

// The name a thread is registered under: the kernel id makes it unique, so
// two pool workers of one name can be told apart: hdfs-worker(3:16)-812.
std::string RegisteredName(const std::string& name, int64_t system_tid) {
  return strings::Substitute("$0-$1", name.empty() ? "thread" : name, system_tid);
}

}  // namespace

// The thread keeps no string of its own on its stack for its whole life (the
// registered name is built for the registry and for error lines only): the
// LeakSanitizer of our toolchain can miss the stack of a thread that is
// still alive at exit, when the kernel gave its id to an earlier thread of
// the process (the sanitizer keeps every ended joinable thread in its table
// under its kernel id, and finds that entry first). A heap block that only
// such a stack points to was then reported as a leak.
void Thread::SuperviseThread(const std::string& name, const std::string& category,
                             const ThreadFunctor& functor, Promise<int64_t>* thread_started) {
  int64_t system_tid = syscall(SYS_gettid);
  if (system_tid == -1) {
    std::string error_msg = GetStrErrMsg();
    LOG_EVERY_N(INFO, 100) << "Could not determine thread ID: " << error_msg;
  }
  // Never destroyed: threads still running at exit go on using it.
  static const std::string* const no_category = new std::string("no-category");
  // 'name' and 'category' are the std::thread's own copies: they live as
  // long as this function.
  const std::string& category_name = category.empty() ? *no_category : category;
  std::shared_ptr<ThreadMgr> thread_mgr_ref = thread_manager;
  const std::thread::id self = std::this_thread::get_id();

  thread_mgr_ref->AddThread(self, RegisteredName(name, system_tid), category_name, system_tid);
  thread_started->Set(system_tid);

  // From here on the creator may have destroyed the Thread and the promise.
  // Whatever way the function leaves, the thread leaves the registry.
  try {
    functor();
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation: the thread ends normally, by unwinding.
    thread_mgr_ref->RemoveThread(self, category_name);
    throw;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Thread " << category_name << ":" << RegisteredName(name, system_tid)
               << " ended by an uncaught exception: " << e.what();
    thread_mgr_ref->RemoveThread(self, category_name);
    std::terminate();
  } catch (...) {
    LOG(ERROR) << "Thread " << category_name << ":" << RegisteredName(name, system_tid)
               << " ended by an uncaught exception of unknown type";
    thread_mgr_ref->RemoveThread(self, category_name);
    std::terminate();
  }
  thread_mgr_ref->RemoveThread(self, category_name);
}

Status ThreadGroup::AddThread(Thread* thread) {
  threads_.emplace_back(thread);
  if (cgroup_path_.empty()) return Status::OK;
  CHECK(cgroups_mgr_ != nullptr);
  return cgroups_mgr_->AssignThreadToCgroup(*thread, cgroup_path_);
}

Status ThreadGroup::SetCgroup(const std::string& cgroup) {
  CHECK(cgroups_mgr_ != nullptr);
  cgroup_path_ = cgroup;
  for (const std::unique_ptr<Thread>& thread : threads_) {
    Status status = cgroups_mgr_->AssignThreadToCgroup(*thread, cgroup_path_);
    if (!status.ok()) return status;
  }
  return Status::OK;
}

void ThreadGroup::JoinAll() {
  for (const std::unique_ptr<Thread>& thread : threads_) thread->Join();
}

}  // namespace orvex
