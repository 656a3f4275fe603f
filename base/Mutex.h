// Mutex, MutexLock and CondVar: std::mutex, a scoped lock and a condition
// variable that clang's thread-safety analysis understands (see
// base/ThreadAnnotations.h). The standard library's types carry no
// capability attributes, so members guarded by a std::mutex are not checked.
//
// MutexLock holds its mutex from construction to destruction; unlock() and
// lock() let go of it and take it again in between, and the analysis follows
// both. CondVar waits on a MutexLock. A predicate that reads guarded members
// says so: [&]() REQUIRES(mutex_) { return done_; }.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/ThreadAnnotations.h"

namespace mf {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it
  // (a callback run under the lock); checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  bool held_ = true;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() { cond_.notify_one(); }
  void notifyAll() { cond_.notify_all(); }

  // Each wait lets go of the lock's mutex while it sleeps and holds it again
  // when it returns (and whenever it calls the predicate).
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    cond_.wait(held.lock, std::move(ready));
  }
  // The predicate's last answer (false: the time ran out first).
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cond_.wait_until(held.lock, deadline, std::move(ready));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cond_.wait_for(held.lock, timeout, std::move(ready));
  }

 private:
  // The lock's mutex as a std::unique_lock for the standard condition
  // variable, handed back (still held) when the wait is over.
  struct Adopted {
    explicit Adopted(MutexLock& scoped) : lock(scoped.mutex_.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cond_;
};

}  // namespace mf
