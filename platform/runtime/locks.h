// Mutexes whose lock rules the compiler checks. clang's thread-safety analysis (-Wthread-safety, on
// in every clang build) reads the annotations: a field marked FX_GUARDED_BY(mu) is touched only with
// mu held, a function marked FX_REQUIRES(mu) is called only with it held, FX_EXCLUDES(mu) only
// without. Other compilers see plain std::mutex and std::unique_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FX_THREAD_ATTR(x) __attribute__((x))
#else
#define FX_THREAD_ATTR(x)
#endif

#define FX_CAPABILITY(x) FX_THREAD_ATTR(capability(x))
#define FX_SCOPED_CAPABILITY FX_THREAD_ATTR(scoped_lockable)
#define FX_GUARDED_BY(x) FX_THREAD_ATTR(guarded_by(x))
#define FX_PT_GUARDED_BY(x) FX_THREAD_ATTR(pt_guarded_by(x))
#define FX_REQUIRES(...) FX_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define FX_ACQUIRE(...) FX_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define FX_RELEASE(...) FX_THREAD_ATTR(release_capability(__VA_ARGS__))
#define FX_EXCLUDES(...) FX_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define FX_ACQUIRED_BEFORE(...) FX_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define FX_RETURN_CAPABILITY(x) FX_THREAD_ATTR(lock_returned(x))
#define FX_NO_THREAD_SAFETY_ANALYSIS FX_THREAD_ATTR(no_thread_safety_analysis)

namespace fx {

// A plain mutual-exclusion lock, not re-entrant.
struct FX_CAPABILITY("mutex") mutex {
  void lock() FX_ACQUIRE() { m.lock(); }
  void unlock() FX_RELEASE() { m.unlock(); }
  std::mutex m;
};

// Holds mu for the rest of the scope.
struct FX_SCOPED_CAPABILITY lockGuard {
  explicit lockGuard(mutex& mu) FX_ACQUIRE(mu) : held(mu) { held.lock(); }
  ~lockGuard() FX_RELEASE() { held.unlock(); }
  lockGuard(const lockGuard&) = delete;
  lockGuard& operator=(const lockGuard&) = delete;
  mutex& held;
};

// Holds mu for the rest of the scope, may let it go and take it again, and waits on condition
// variables: a wait lets the lock go meanwhile and holds it again when it returns. The condition is
// checked by the caller, in a loop around the wait, where the analysis sees the lock held.
struct FX_SCOPED_CAPABILITY uniqueLock {
  explicit uniqueLock(mutex& mu) FX_ACQUIRE(mu) : lk(mu.m) {}
  ~uniqueLock() FX_RELEASE() {}
  uniqueLock(const uniqueLock&) = delete;
  uniqueLock& operator=(const uniqueLock&) = delete;
  void lock() FX_ACQUIRE() { lk.lock(); }
  void unlock() FX_RELEASE() { lk.unlock(); }

  void wait(std::condition_variable& cv) { cv.wait(lk); }
  // False when the time ran out (the caller looks at its condition either way).
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lk, t) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lk, d) == std::cv_status::no_timeout;
  }

  std::unique_lock<std::mutex> lk;
};

}  // namespace fx
