// FolderWorker: one kind of a folder's worker threads (its full scan, its
// change traversal, its change backup) and the stop token of that thread.
// It keeps the thread object of the detached thread, the finished flag (the
// thread takes no more work, so the next start makes a new one), the alive
// count (raised before the thread starts, lowered by the thread as its very
// last touch of the folder) and the stop: its flag, the abort signal of the
// thread's in-flight upload request and the wake-up of its waits.
//
// How a folder's threads stop, the same for all three kinds:
//  - The owner asks requestStop. The flag is set under mutex_, the request
//    in flight is aborted, the worker's sleep is woken, and so is the one
//    other wait the worker was given at construction (`wake`, called once
//    mutex_ is let go of; it takes the lock that wait waits under).
//  - The thread looks at stopping() before each unit of its work (a path of
//    the change set, a change cycle, a directory entry of a walk), and every
//    wait it does has stopping() in its predicate, tested under the lock its
//    waker takes: a stop that comes between the test and the wait still
//    wakes it.
//  - clearStop takes the request back (the next start, or a pause that
//    ended) and lets requests go out again.
//  - The owner waits (waitGone) until the thread's last touch of the
//    folder, at most a bound: a thread held by a file system that does not
//    answer cannot be called back, and the folder is kept until it ends.
// The full scan has more ways to stop than one flag tells (a pause lets a
// walk that places watches go on, submitting nothing), so its ScanState says
// why: each move of the state out of Walking requests its worker's stop,
// each move into Walking clears it, both under the folder's scan lock (see
// ScanControl), and the scan's looks read the state the token follows.
//
// Threads: start, startUnlessStopping, requestStop, clearStop, waitGone and
// forget are called by the folder's owner or its threads; the worker thread
// calls sleep, markFinished and abortSignal. stopping, finished and alive
// may be read from any thread. mutex_ guards the thread object and the
// alive count, and the stop flag is written under it; it is taken last
// (nothing else is locked under it) and never held across a wait for
// anything but its own condition. `wake` and `what` are constant after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "net/AbortSignal.h"

class FolderWorker {
 public:
  // `what` names the kind in log lines ("full scan", ...); `wake` wakes the
  // thread's one wait besides its sleep, if it has one.
  explicit FolderWorker(const char* what, std::function<void()> wake = {}) : what_(what), wake_(std::move(wake)) {}
  FolderWorker(const FolderWorker&) = delete;
  FolderWorker& operator=(const FolderWorker&) = delete;

  // Starts a detached thread running body unless one still takes work (not
  // finished yet). Clears finished and counts the thread alive first. False
  // when no thread was started (one runs, or the system refused; that is
  // logged with `folder`).
  bool start(const std::string& folder, std::function<void()> body);
  // As start, but not while a stop is requested: a folder being stopped
  // starts nothing new from its own threads.
  bool startUnlessStopping(const std::string& folder, std::function<void()> body);

  // The stop: see the header comment.
  void requestStop();
  void clearStop();
  bool stopping() const { return stop_.load(); }

  // The thread takes no more work; a later start makes a new one.
  void markFinished() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

  // True while a thread of this kind may still touch the folder. Under
  // mutex_: false only once the last thread is out of gone().
  bool alive() const {
    mf::MutexLock lock(mutex_);
    return alive_ > 0;
  }
  // Waits until no thread touches the folder, logging `line` (one "{}" for
  // `folder`) once when it has to wait, but not past `deadline`. True when
  // none touches it any more.
  bool waitGone(const char* line, const std::string& folder, std::chrono::steady_clock::time_point deadline);
  // Drops the thread object of a thread that is gone; one still running is
  // kept, so that no second thread starts beside it.
  void forget();

  // Sleeps for duration; false (at once) when a stop is requested.
  bool sleep(std::chrono::milliseconds duration);

  AbortSignal* abortSignal() { return &abort_; }

  // Declared first in a worker's body: lowers the alive count when the body
  // returns, after everything else it did to the folder.
  class Alive {
   public:
    explicit Alive(FolderWorker& worker) : worker_(worker) {}
    ~Alive() { worker_.gone(); }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;

   private:
    FolderWorker& worker_;
  };

 private:
  bool startLocked(const std::string& folder, std::function<void()> body) REQUIRES(mutex_);
  // One thread fewer; wakes the waits when none is left. The thread's last
  // touch of the worker: the notification goes out under mutex_, which a
  // waiter must take before it returns.
  void gone();

  const char* const what_;
  const std::function<void()> wake_;
  mutable mf::Mutex mutex_;
  std::unique_ptr<std::thread> thread_ GUARDED_BY(mutex_);
  int alive_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{true};
  // Signals both a stop (to the sleep) and the last thread's end (to
  // waitGone).
  mf::CondVar changed_;
  AbortSignal abort_;
};
