// Clang's thread-safety annotations, and a mutex and a scoped lock that carry them.
//
// Fields shared between threads name the mutex that guards them (GUARDED_BY); clang's
// -Wthread-safety (the clang preset, part of `make test`) then checks every access. Other
// compilers see empty macros. The standard library's mutexes carry no annotations, so
// guarded fields use plover::Mutex and plover::MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PLOVER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLOVER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PLOVER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PLOVER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PLOVER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PLOVER_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) PLOVER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLOVER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) PLOVER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PLOVER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PLOVER_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace plover {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace plover
