#include "backup/ScanControl.h"

#include <algorithm>
#include <utility>

ScanControl::ScanControl(std::string folder, std::shared_ptr<ScanSlots> slots, ScanClaim::Target* target,
                         std::function<void()> body)
    : folder_(std::move(folder)),
      slots_(std::move(slots)),
      claim_(std::make_shared<ScanClaim>(target)),
      body_(std::move(body)) {}

void ScanControl::want(std::string dir) {
  bool slotUnused = false;
  {
    mf::MutexLock lock(mutex_);
    queueLocked(std::move(dir));
    slotUnused = moveLocked(ScanEvent::Start);
  }
  if (slotUnused) handOffSlot();
}

void ScanControl::move(ScanEvent event) {
  bool slotUnused = false;
  {
    mf::MutexLock lock(mutex_);
    slotUnused = moveLocked(event);
  }
  if (slotUnused) handOffSlot();
}

void ScanControl::rescan(const std::string& root, bool watched) {
  bool slotUnused = false;
  {
    mf::MutexLock lock(mutex_);
    // Paused, nothing to watch: the next start scans the folder in full.
    if (scanstate::paused(state_.load()) && !watched) return;
    queueLocked(root);
    // Paused: walked now only to watch the tree again, the pause stays.
    slotUnused = moveLocked(ScanEvent::PlaceWatches);
  }
  if (slotUnused) handOffSlot();
}

bool ScanControl::pause(bool watchesPending, std::int64_t nowNs) {
  mf::MutexLock lock(mutex_);
  // Before the move: a walk that goes on to place watches reads it.
  if (!scanstate::paused(state_.load())) pausedAtNs_.store(nowNs);
  // The batch in flight ends now.
  moveLocked(watchesPending ? ScanEvent::PauseToPlaceWatches : ScanEvent::Pause);
  return state_.load() == ScanState::Paused;
}

void ScanControl::queueLocked(std::string dir) {
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(std::move(dir));
}

bool ScanControl::moveLocked(ScanEvent event) {
  const ScanState before = state_.load();
  ScanState after = scanstate::next(before, event);
  if (after == before) return false;
  bool startThread = false;
  if (!scanstate::waitingForSlot(before) && scanstate::waitingForSlot(after)) {
    // A walk is wanted. Under mutex_ the thread decides to end: one that
    // has not yet takes the walk with the slot it holds; otherwise the walk
    // takes a free slot or waits in the queue.
    const bool threadGoesOn = !worker_.finished();
    if (threadGoesOn || slots_ == nullptr || slots_->acquireOrQueue(claim_)) {
      after = scanstate::next(after, ScanEvent::SlotGranted);
      startThread = !threadGoesOn;
    }
  }
  setLocked(after, event);
  if (scanstate::waitingForSlot(before) && !scanstate::waitingForSlot(after) && slots_ != nullptr) {
    slots_->cancel(claim_.get());
  }
  if (startThread) return !startWorkerLocked() && slots_ != nullptr;
  return false;
}

void ScanControl::setLocked(ScanState after, ScanEvent event) {
  const ScanState before = state_.load();
  state_.store(after);
  if (after == ScanState::Walking) {
    // A thread that starts, or goes on after a pause, may send again.
    worker_.clearStop();
  } else if (before == ScanState::Walking && event != ScanEvent::WalkEnded) {
    // The batch in flight ends with the submitting (the thread's own end
    // has none in flight).
    worker_.requestStop();
  }
}

bool ScanControl::startWorkerLocked() {
  if (worker_.start(folder_, body_)) return true;
  setLocked(scanstate::next(state_.load(), ScanEvent::WalkEnded), ScanEvent::WalkEnded);
  return false;
}

bool ScanControl::startGranted() {
  mf::MutexLock lock(mutex_);
  const ScanState state = state_.load();
  // Paused, stopped or removed since it queued: the slot goes on.
  if (!scanstate::waitingForSlot(state)) return false;
  if (dirs_.empty()) {
    setLocked(scanstate::next(state, ScanEvent::Exit), ScanEvent::Exit);
    return false;
  }
  setLocked(scanstate::next(state, ScanEvent::SlotGranted), ScanEvent::SlotGranted);
  return startWorkerLocked();
}

std::optional<ScanControl::Walk> ScanControl::next(bool watchesPending) {
  mf::MutexLock lock(mutex_);
  const ScanState state = state_.load();
  // A paused folder whose directories are not all watched yet is still
  // walked, to watch them.
  if (!scanstate::working(state) || dirs_.empty() || (state == ScanState::PlacingWatches && !watchesPending)) {
    moveLocked(ScanEvent::WalkEnded);
    worker_.markFinished();  // a walk wanted from now on gets a new thread
    return std::nullopt;
  }
  Walk walk;
  walk.submits = state == ScanState::Walking;
  walk.placeWatches = watchesPending;
  walk.folder = std::move(dirs_.front());
  dirs_.erase(dirs_.begin());
  return walk;
}

void ScanControl::handOffSlot() {
  if (slots_ == nullptr) return;
  slots_->startNext(slots_->handOver(claim_.get()));
}

bool ScanControl::waitGone(std::chrono::steady_clock::time_point deadline) {
  return worker_.waitGone("traversal wait...{}", folder_, deadline);
}
