// Copyright (c) the Orvex developers.
//
// Lock rules the compiler checks. A member written GUARDED_BY(lock_) may only
// be touched with lock_ held, a function marked REQUIRES(lock_) only be called
// with it held, EXCLUDES(lock_) only without it. clang's -Wthread-safety
// proves these per function (scripts/check-thread-safety runs it over the
// tree); GCC, which builds the programs, ignores the attributes.
//
// The analysis sees only locks of an annotated type: use the Mutex and
// SharedMutex of common/mutex.h with their guards, not std::mutex directly.

#ifndef ORVEX_COMMON_THREAD_ANNOTATIONS_H
#define ORVEX_COMMON_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define ORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" in the analysis' messages).
#define CAPABILITY(x) ORVEX_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY ORVEX_THREAD_ANNOTATION(scoped_lockable)

// Data: read and written only with the lock held (reads: held at least shared).
#define GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer: the pointee is guarded, the pointer itself is not.
#define PT_GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between two locks.
#define ACQUIRED_BEFORE(...) ORVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller must hold the lock (exclusively / at least shared).
#define REQUIRES(...) ORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Functions: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) ORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or let go of a lock and return with it so.
#define ACQUIRE(...) ORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function returns a reference to this lock.
#define RETURN_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(lock_returned(x))

// For the rare function whose locking the analysis cannot follow; say why.
#define NO_THREAD_SAFETY_ANALYSIS ORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
