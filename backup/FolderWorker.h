// FolderWorker: the life cycle of one kind of a folder's worker thread (its
// full scan, its change traversal, its change backup), the same for all
// three:
//  - the thread object of the detached thread, kept to know whether one was
//    started and not yet seen finished;
//  - the stop flag, which asks the thread to end (the change threads'; the
//    full scan is told by its folder's ScanState instead);
//  - the finished flag, which the thread sets when it takes no more work, so
//    that the next start makes a new thread;
//  - the alive count, raised before a thread starts and lowered by the
//    thread as its very last touch of the folder (Alive), which the exit
//    operations wait for, woken when it reaches zero: then no thread of this
//    kind touches the folder, and it may be destroyed;
//  - the abort signal of the thread's in-flight upload request;
//  - its wake-up: a stop ends a sleep at once.
//
// Threads: start, requestStop, waitGone and forget are called by the
// folder's owner, which serialises them for one worker (the manager's lock,
// or a lock of the folder); the worker thread calls stopping, sleep,
// markFinished and abortSignal. stopping, finished and alive may be read
// from any thread.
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
  // `what` names the kind in log lines ("full scan", ...).
  explicit FolderWorker(const char* what) : what_(what) {}
  FolderWorker(const FolderWorker&) = delete;
  FolderWorker& operator=(const FolderWorker&) = delete;

  // Starts a detached thread running body unless one still takes work (not
  // finished yet). Resets the abort signal, clears finished and counts the
  // thread alive first. False when no thread was started (one runs, or the
  // system refused; that is logged with `folder`).
  bool start(const std::string& folder, std::function<void()> body);

  // Asks the thread to end: sets the stop flag, aborts its in-flight
  // request and wakes it from a sleep.
  void requestStop();
  void clearStop() { stop_.store(false); }
  bool stopping() const { return stop_.load(); }

  // The thread takes no more work; a later start makes a new one.
  void markFinished() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

  // True while a thread of this kind may still touch the folder. Under
  // goneMutex_: false only once the last thread is out of gone().
  bool alive() const {
    mf::MutexLock lock(goneMutex_);
    return alive_ > 0;
  }
  // Waits until no thread touches the folder, logging `line` (one "{}" for
  // `folder`) once when it has to wait, but not past `deadline`: a thread
  // blocked in a file system that does not answer cannot be called back.
  // True when none touches it any more.
  bool waitGone(const char* line, const std::string& folder, std::chrono::steady_clock::time_point deadline);
  // Drops the thread object of a thread that is gone; one still running is
  // kept, so that no second thread starts beside it.
  void forget() {
    if (!alive()) thread_.reset();
  }

  // Sleeps for duration; false (at once) when a stop is requested.
  bool sleep(std::chrono::milliseconds duration);

  // Resets the abort signal, so the requests of a thread that goes on after
  // a pause may go out again.
  void allowRequests() { abort_.reset(); }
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
  // One thread fewer; wakes the waits when none is left. The thread's last
  // touch of the worker: the notification goes out under goneMutex_, which
  // a waiter must take before it returns.
  void gone();

  const char* const what_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{true};
  mutable mf::Mutex goneMutex_;
  int alive_ GUARDED_BY(goneMutex_) = 0;
  mf::CondVar goneCond_;
  AbortSignal abort_;
  mf::Mutex sleepMutex_;
  mf::CondVar wake_;
};
