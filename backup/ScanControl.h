// ScanControl: where a folder's full scan stands and what moves it. It keeps
// the queue of walks (folders waiting for the full scan, first in first out,
// without duplicates), the one ScanState (see ScanState.h for the states and
// moves), the full-scan thread's FolderWorker (its stop token) and the
// folder's place in the scan slots (its ScanClaim), and does what each move
// asks: joins or leaves the slot queue, starts the thread with a slot, lets
// a running thread take the walk, and stops or allows its requests. The
// walk itself is the folder's (the body given at construction).
//
// Threads: the manager calls want, move, rescan and pause from the event
// loop or the watcher's thread (under its own lock); the slots call
// startGranted through the claim (from whichever thread hands a slot on);
// the full-scan thread calls next, and handOffSlot as it ends; state,
// submitting and pausedAtNs are read by any thread. mutex_ (the scan lock)
// guards the queue and every move of the state; the state is also read
// without it. Lock order: a claim's lock before mutex_, before the
// ScanSlots lock and the worker's lock. No lock is held across a walk or a
// request. folder_, slots_, claim_ and body_ are constant after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/FolderWorker.h"
#include "backup/ScanClaim.h"
#include "backup/ScanSlots.h"
#include "backup/ScanState.h"
#include "base/Mutex.h"

class ScanControl {
 public:
  // The walk the thread is to do next.
  struct Walk {
    std::string folder;
    bool submits = false;       // Walking: it submits what it finds
    bool placeWatches = false;  // the folder's tree still lacks watches
  };

  // `folder` names the folder in log lines; without slots a scan starts at
  // once. `target` is what the claim reaches; `body` runs on the thread.
  ScanControl(std::string folder, std::shared_ptr<ScanSlots> slots, ScanClaim::Target* target,
              std::function<void()> body);
  ScanControl(const ScanControl&) = delete;
  ScanControl& operator=(const ScanControl&) = delete;

  // Queues dir unless it is queued already, and asks for a walk. Also for
  // a queued dir: a stop leaves the queue as it was, and the next start
  // must find a thread to take it.
  void want(std::string dir);
  // Moves the state by `event` (see ScanState) and does what the move asks.
  void move(ScanEvent event);
  // The tree must be watched again: queues the folder's own path and asks
  // for a walk that places watches, also while paused (the pause stays). A
  // paused folder without watches waits for its next start instead.
  void rescan(const std::string& root, bool watched);
  // The pause: a folder whose tree still lacks watches goes on walking (or
  // waiting for its slot) to place them. nowNs (the system clock) becomes
  // the pause's start unless it is paused already. True when the thread is
  // to be waited for (nothing of the scan goes on).
  bool pause(bool watchesPending, std::int64_t nowNs);
  // A slot came for the folder (ScanClaim::Target): starts the thread
  // unless the folder no longer waits for one. False when the slot was not
  // used.
  bool startGranted();

  // The full-scan thread: the next walk, taken from the queue, or none when
  // the thread is to end (not working, queue empty, or paused with every
  // watch placed). Then the thread is marked finished under the scan lock:
  // a walk wanted from then on gets a new thread, and the thread no longer
  // touches the folder but to hand its slot on.
  std::optional<Walk> next(bool watchesPending);
  // The ending scan's slot goes to the next folder waiting that can use it.
  void handOffSlot();

  // Waits for the thread (logging "traversal wait...{}" once), not past
  // deadline. True when it no longer touches the folder.
  bool waitGone(std::chrono::steady_clock::time_point deadline);
  void forget() { worker_.forget(); }

  ScanState state() const { return state_.load(); }
  // The scan submits what it walks: neither paused nor stopped.
  bool submitting() const { return state_.load() == ScanState::Walking; }
  bool waitingForSlot() const { return scanstate::waitingForSlot(state_.load()); }
  // When the last pause began, nanoseconds of the system clock; 0: never.
  std::int64_t pausedAtNs() const { return pausedAtNs_.load(); }

  bool running() const { return worker_.alive(); }
  AbortSignal* abortSignal() { return worker_.abortSignal(); }
  // The thread's stop token; its alive count is the thread's last touch.
  FolderWorker& worker() { return worker_; }
  const ScanClaim* claim() const { return claim_.get(); }
  // From here on no slot reaches the folder.
  void revokeClaim() { claim_->revoke(); }

 private:
  void queueLocked(std::string dir) REQUIRES(mutex_);
  // True when a slot was taken and not used: the caller hands it on once
  // it has let go of mutex_.
  bool moveLocked(ScanEvent event) REQUIRES(mutex_);
  // The state becomes `after`; the stop token follows it.
  void setLocked(ScanState after, ScanEvent event) REQUIRES(mutex_);
  // REQUIRES: the state working, a slot held. On failure the state goes
  // back.
  bool startWorkerLocked() REQUIRES(mutex_);

  const std::string folder_;
  const std::shared_ptr<ScanSlots> slots_;
  // Revoked first when the folder is destroyed.
  const std::shared_ptr<ScanClaim> claim_;
  const std::function<void()> body_;
  FolderWorker worker_{"full scan"};
  mutable mf::Mutex mutex_;
  std::vector<std::string> dirs_ GUARDED_BY(mutex_);
  // Moved only under mutex_.
  std::atomic<ScanState> state_{ScanState::Idle};
  std::atomic<std::int64_t> pausedAtNs_{0};  // written under mutex_
};
