// BoundedCall: runs one piece of work on a thread of its own, so that its
// caller can wait for the result with a time bound, or give up at once. It
// is for calls into a file system that may never answer (a network share
// whose server went away): such a call cannot be cancelled, only left
// behind. A call that outlives its waiter goes on alone, touching nothing
// but what its work holds and the call's own shared state.
//
// The thread is counted in WorkerThreads. start() and every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Mutex.h"
#include "base/WorkerThreads.h"

template <typename R>
class BoundedCall {
 public:
  // The call, running; null when no thread could be made.
  static std::shared_ptr<BoundedCall> start(std::function<R()> work) {
    auto call = std::shared_ptr<BoundedCall>(new BoundedCall());
    try {
      std::thread([call, work = std::move(work)] {
        WorkerThreads::Scope counted;
        std::optional<R> result;
        try {
          result = work();
        } catch (...) {
          // No result: the waiter sees none.
        }
        {
          mf::MutexLock lock(call->mutex_);
          call->result_ = std::move(result);
          call->done_ = true;
        }
        call->changed_.notifyAll();
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return call;
  }

  // The result once the work has ended; none when the deadline passed first,
  // giveUp() was called, or the work threw.
  std::optional<R> wait(std::chrono::steady_clock::time_point deadline) {
    mf::MutexLock lock(mutex_);
    changed_.waitUntil(lock, deadline, [this]() REQUIRES(mutex_) { return done_ || givenUp_; });
    return done_ ? result_ : std::nullopt;
  }
  // Ends a wait in progress, and every later one, at once.
  void giveUp() {
    {
      mf::MutexLock lock(mutex_);
      givenUp_ = true;
    }
    changed_.notifyAll();
  }
  bool running() const {
    mf::MutexLock lock(mutex_);
    return !done_;
  }

 private:
  BoundedCall() = default;

  mutable mf::Mutex mutex_;
  mf::CondVar changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  bool givenUp_ GUARDED_BY(mutex_) = false;
  std::optional<R> result_ GUARDED_BY(mutex_);
};
