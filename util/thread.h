// Copyright (c) the Orvex developers.
//
// Named, registered threads. Every thread of a daemon is started as a
// Thread: it has a category (a group such as "disk-io-mgr") and a name, and
// it is listed in the process-wide registry, and on the "/threadz" page, from
// the moment its constructor returns until its function returns.

#ifndef ORVEX_UTIL_THREAD_H
#define ORVEX_UTIL_THREAD_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "util/metrics.h"
#include "util/promise.h"
#include "util/webserver.h"

namespace orvex {

class CgroupsMgr;

class Thread {
 public:
  typedef std::function<void()> ThreadFunctor;

  // The kernel id until the new thread has published its own.
  static const int64_t UNINITIALISED_THREAD_ID = -2;

  // Starts 'f' bound to 'args' (copied) on a new thread: a free function, a
  // member function with its object first, or any callable. Returns once the
  // new thread is registered and tid() holds its kernel id. When the system
  // cannot make a thread this throws the thread library's std::system_error;
  // code that must go on without the thread uses Create.
  template <class F, class... Args>
  Thread(const std::string& category, const std::string& name, F&& f, Args&&... args)
    : category_(category), name_(name), tid_(UNINITIALISED_THREAD_ID) {
    Status status = StartThread(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    // what() is "Could not start thread <category>:<name>: <reason>".
    if (!status.ok()) {
      throw std::system_error(start_error_, "Could not start thread " + category_ + ":" + name_);
    }
  }

  // Starts 'functor' as the constructor does, but a thread the system
  // cannot make (its thread limit reached, no memory for a stack) is an
  // error naming the thread, and '*thread' is left empty. On success
  // '*thread' owns the started thread.
  static Status Create(const std::string& category, const std::string& name,
                       const ThreadFunctor& functor, std::unique_ptr<Thread>* thread);

  // Releases the thread without joining it: a thread still running goes on
  // and deregisters itself when its function returns.
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits until the thread has ended. Once joined, further calls return at
  // once.
  void Join() const;

  // The kernel id (gettid), or -1 when the kernel did not report one.
  int64_t tid() const { return tid_; }

 private:
  // Not started: Create starts it.
  Thread(const std::string& category, const std::string& name)
    : category_(category), name_(name), tid_(UNINITIALISED_THREAD_ID) {}

  // An error when the system thread could not be made ('start_error_' then
  // holds the library's error code).
  Status StartThread(const ThreadFunctor& functor);

  // Runs on the new thread: registers it, publishes its kernel id through
  // 'thread_started', runs 'functor' and deregisters. Works only on its own
  // copies, so the Thread may be destroyed once 'thread_started' is set.
  static void SuperviseThread(const std::string& name, const std::string& category,
                              const ThreadFunctor& functor, Promise<int64_t>* thread_started);

  std::unique_ptr<std::thread> thread_;
  const std::string category_;
  const std::string name_;
  int64_t tid_;
  std::error_code start_error_;
};

// The registry of running threads by category, and the "/threadz" page.
class ThreadMgr {
 public:
  ThreadMgr()
    : metrics_enabled_(false), total_threads_metric_(nullptr),
      current_num_threads_metric_(nullptr) {}
  ThreadMgr(const ThreadMgr&) = delete;
  ThreadMgr& operator=(const ThreadMgr&) = delete;

  // Creates the metrics "thread-manager.total-threads-created" and
  // "thread-manager.running-threads" in 'metrics' and registers "/threadz" on
  // 'webserver'. Both must be given. Called once.
  Status StartInstrumentation(Metrics* metrics, Webserver* webserver);

  // Used by the thread supervisor only. 'thread' is the identity of a running
  // thread, unique while it runs.
  void AddThread(const std::thread::id& thread, const std::string& name,
                 const std::string& category, int64_t tid);
  void RemoveThread(const std::thread::id& thread, const std::string& category);

  // The "/threadz" page: the categories, or with the argument "group" the
  // threads of one category ("all" for every category) with their CPU times.
  void ThreadPathHandler(const Webserver::ArgumentMap& args, std::stringstream* output);

 private:
  class ThreadDescriptor {
   public:
    ThreadDescriptor() : thread_id_(-1) {}
    ThreadDescriptor(const std::string& category, const std::string& name, int64_t thread_id)
      : name_(name), category_(category), thread_id_(thread_id) {}

    const std::string& name() const { return name_; }
    const std::string& category() const { return category_; }
    int64_t thread_id() const { return thread_id_; }

   private:
    std::string name_;
    std::string category_;
    int64_t thread_id_;
  };

  typedef std::map<std::thread::id, ThreadDescriptor> ThreadCategory;
  typedef std::map<std::string, ThreadCategory> ThreadCategoryMap;

  // Writes one table row per thread of 'category', with its times from /proc.
  void PrintThreadCategoryRows(const ThreadCategory& category, std::stringstream* output);

  Mutex lock_;
  // Categories stay when their last thread ends.
  ThreadCategoryMap thread_categories_ GUARDED_BY(lock_);
  bool metrics_enabled_ GUARDED_BY(lock_);
  Metrics::PrimitiveMetric<int64_t>* total_threads_metric_ GUARDED_BY(lock_);
  Metrics::PrimitiveMetric<int64_t>* current_num_threads_metric_ GUARDED_BY(lock_);
};

// The process's registry: empty until InitThreading, then kept until the
// process ends (every running thread holds a reference).
extern std::shared_ptr<ThreadMgr> thread_manager;

// Creates the registry. Called once, by the common start-up, before any
// Thread is made.
void InitThreading();

// Counts threads in 'metrics' and serves "/threadz" on 'webserver'. Called by
// each daemon once both exist.
Status StartThreadInstrumentation(Metrics* metrics, Webserver* webserver);

// Owns a set of threads and joins them together. Used by one thread at a
// time.
class ThreadGroup {
 public:
  ThreadGroup() {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Takes ownership of 'thread'. Once the group has a cgroup, the thread is
  // also moved into it; the group owns the thread also when that fails.
  Status AddThread(Thread* thread);

  // The manager through which the group's threads join a cgroup.
  void SetCgroupsMgr(CgroupsMgr* cgroups_mgr) { cgroups_mgr_ = cgroups_mgr; }

  // Moves every thread of the group, and every thread added later, into
  // 'cgroup'. Needs the manager. Returns the first failure; the threads
  // after it stay where they were, and the cgroup stays set.
  Status SetCgroup(const std::string& cgroup);

  // Joins every thread in the order added. The threads stay in the group, so
  // a second call returns at once.
  void JoinAll();

  // Threads added, running or joined.
  size_t num_threads() const { return threads_.size(); }

 private:
  // Destroyed with the group: threads still running are released, not
  // joined.
  std::vector<std::unique_ptr<Thread>> threads_;

  // Not owned.
  CgroupsMgr* cgroups_mgr_ = nullptr;
  // Empty while the threads belong to no cgroup.
  std::string cgroup_path_;
};

}  // namespace orvex

#endif
