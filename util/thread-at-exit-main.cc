// Copyright (c) the Orvex developers.
//
// Leaves a named thread running at exit whose kernel thread id an earlier,
// joined thread of this process had, and returns from main; the leak check
// at exit (in sanitizer builds) must find nothing. Prints how many threads
// it took. Run by thread-test.

#include <cstdio>
#include <memory>
#include <unordered_set>

#include "util/promise.h"
#include "util/thread.h"

int main() {
  orvex::InitThreading();
  // Names longer than a string holds without the heap.
  const std::string category = "thread-at-exit-check";
  const std::string name = "a-thread-with-a-long-name";
  std::unordered_set<int64_t> seen;
  // The kernel hands out thread ids in turn, over at most 4194304 of them.
  for (int i = 0; i < (4 << 20) + 2; ++i) {
    // Kept waiting until it is known whether its id was one seen before.
    auto* release = new orvex::Promise<bool>();
    std::unique_ptr<orvex::Thread> thread;
    orvex::Status status =
        orvex::Thread::Create(category, name, [release] { release->Get(); }, &thread);
    if (!status.ok()) {
      fprintf(stderr, "%s\n", status.GetErrorMsg().c_str());
      return 1;
    }
    if (seen.count(thread->tid()) > 0) {
      // Left waiting (and 'release' with it) as main returns.
      printf("alive at exit: thread %lld, after %d threads\n",
             static_cast<long long>(thread->tid()), i);
      return 0;
    }
    seen.insert(thread->tid());
    release->Set(true);
    thread->Join();
    delete release;
  }
  fprintf(stderr, "no thread id came twice\n");
  return 1;
}
