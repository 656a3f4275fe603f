// ScanSlots: how many full scans of one manager's folders may run at once.
// A folder that asks while every slot is taken waits in a first-in
// first-out queue, without a thread; a scan that ends hands its slot to the
// first folder waiting. So a request that registers thousands of folders
// starts a bounded number of threads, and the rest follow one by one.
//
// The slots keep a ScanClaim per folder, never the folder itself (see
// ScanClaim.h): a folder that is deleted while it waits, or just after a
// slot went to it, is never touched afterwards; its slot goes to the next
// folder.
//
// The slots know their holders. A scan that is stuck (its thread has waited
// long for a file system that does not answer) or whose folder was given up
// loses its slot to the next folder waiting (releaseStuck, giveUp): a stuck
// folder holds back no other. When its thread ends at last, it has no slot
// to hand over.
//
// Thread-safe. Lock order: a claim's lock before its folder's scan lock,
// which comes before mutex_ (acquireOrQueue and cancel are called under
// it). No claim's lock is taken under mutex_.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/ScanClaim.h"
#include "base/Mutex.h"

class ScanSlots {
 public:
  using Claim = std::shared_ptr<ScanClaim>;

  // max(2, the machine's cores)
  static std::size_t defaultLimit();

  explicit ScanSlots(std::size_t limit = defaultLimit());
  ScanSlots(const ScanSlots&) = delete;
  ScanSlots& operator=(const ScanSlots&) = delete;

  // Takes a free slot for the claim (true: the caller starts its scan), or
  // puts it at the back of the queue (false). REQUIRES: not queued.
  bool acquireOrQueue(const Claim& claim);
  // Takes the claim out of the queue; true when it was queued.
  bool cancel(const ScanClaim* claim);
  // The slot of `from` goes to the first claim waiting, which is returned,
  // or is freed when nobody waits (null). Null, and nothing changes, when
  // `from` holds no slot.
  Claim handOver(const ScanClaim* from);
  // The claim's folder was given up with its scan still running: as
  // handOver.
  Claim giveUp(const ScanClaim* claim) { return handOver(claim); }
  // The holders whose scan has waited at least `after` for the file system
  // lose their slots; the claims these go to are returned, each to be
  // started (startNext) by the caller.
  std::vector<Claim> releaseStuck(std::chrono::steady_clock::duration after);
  // Starts the scan of `next`, which was given a slot, or hands the slot on
  // while the claim it reaches cannot use it.
  void startNext(Claim next);

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // REQUIRES: a holder just lost its slot.
  Claim passOnLocked() REQUIRES(mutex_);

  const std::size_t limit_;
  mutable mf::Mutex mutex_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;                              // slots taken
  std::unordered_map<const ScanClaim*, Claim> holders_ GUARDED_BY(mutex_);  // the claims holding them
  std::list<Claim> waiting_ GUARDED_BY(mutex_);
  // Where each waiting claim stands in waiting_, so leaving the queue costs
  // the same however long it is.
  std::unordered_map<const ScanClaim*, std::list<Claim>::iterator> places_ GUARDED_BY(mutex_);
};
