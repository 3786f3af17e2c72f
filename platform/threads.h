// Threads written down: a mutex whose holding clang's -Wthread-safety checks, as leveldb annotates
// its own. State shared between threads sits in one struct beside its mutex, each field marked
// GUARDED_BY(it); a function that needs the mutex held says REQUIRES(it). With other compilers the
// marks are nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A mutex the analysis knows.
struct CAPABILITY("mutex") guarded_mutex {
  void lock() ACQUIRE() {
    held.lock();
  }
  void unlock() RELEASE() {
    held.unlock();
  }
  std::mutex held;
};

// Holds `mutex` from its making to its end; unlock and lock again in between.
struct SCOPED_CAPABILITY mutex_lock {
  explicit mutex_lock(guarded_mutex& mutex) ACQUIRE(mutex) : locked(mutex) {
    locked.lock();
  }
  ~mutex_lock() RELEASE() {
    if (holding) locked.unlock();
  }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;
  void unlock() RELEASE() {
    holding = false;
    locked.unlock();
  }
  void lock() ACQUIRE() {
    locked.lock();
    holding = true;
  }
  guarded_mutex& locked;
  bool holding = true;
};

// Waits on `wake` with `mutex` held until it is notified or `deadline` comes (or spuriously): the
// caller looks again at what it waits for.
inline void wait_until(std::condition_variable& wake, guarded_mutex& mutex,
                       std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
  std::unique_lock<std::mutex> held(mutex.held, std::adopt_lock);
  wake.wait_until(held, deadline);
  held.release();
}
