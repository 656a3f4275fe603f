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
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/WorkerThreads.h"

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
          std::lock_guard<std::mutex> lock(call->mutex_);
          call->result_ = std::move(result);
          call->done_ = true;
        }
        call->changed_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return call;
  }

  // The result once the work has ended; none when the deadline passed first,
  // giveUp() was called, or the work threw.
  std::optional<R> wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return done_ || givenUp_; });
    return done_ ? result_ : std::nullopt;
  }
  // Ends a wait in progress, and every later one, at once.
  void giveUp() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      givenUp_ = true;
    }
    changed_.notify_all();
  }
  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !done_;
  }

 private:
  BoundedCall() = default;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;        // GUARDED_BY(mutex_)
  bool givenUp_ = false;     // GUARDED_BY(mutex_)
  std::optional<R> result_;  // GUARDED_BY(mutex_)
};
