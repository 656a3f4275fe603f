// ScanSlots: how many full scans of one manager's folders may run at once.
// A folder that asks while every slot is taken waits in a first-in
// first-out queue, without a thread; a scan that ends hands its slot to the
// first folder waiting. So a request that registers thousands of folders
// starts a bounded number of threads, and the rest follow one by one.
//
// The slots know their holders. A scan that is stuck (its thread has waited
// long for a file system that does not answer) or whose folder was given up
// loses its slot to the next folder waiting (releaseStuck, giveUp): a stuck
// folder holds back no other. When its thread ends at last, it has no slot
// to hand over.
//
// Thread-safe. Lock order: a BackupDir's traversalMutex_ before mutex_
// (acquireOrQueue and cancel are called under it), mutex_ before a folder's
// activity lock (releaseStuck asks the holders); handOver, giveUp and
// releaseStuck are called holding no lock of a folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class BackupDir;

class ScanSlots {
 public:
  // max(2, the machine's cores)
  static std::size_t defaultLimit();

  explicit ScanSlots(std::size_t limit = defaultLimit());
  ScanSlots(const ScanSlots&) = delete;
  ScanSlots& operator=(const ScanSlots&) = delete;

  // Takes a free slot for dir (true: the caller starts its scan), or puts
  // dir at the back of the queue (false). REQUIRES: dir is not queued.
  bool acquireOrQueue(BackupDir* dir);
  // Takes dir out of the queue; true when it was queued.
  bool cancel(BackupDir* dir);
  // The slot of `from` goes to the first folder waiting, which is returned
  // pinned (BackupDir::pinForScanSlot, under the lock, so it cannot be
  // destroyed before the caller has started it), or is freed when nobody
  // waits (null). Null, and nothing changes, when `from` holds no slot.
  BackupDir* handOver(BackupDir* from);
  // dir's folder was given up with its scan still running: as handOver.
  BackupDir* giveUp(BackupDir* dir) { return handOver(dir); }
  // The holders whose scan has waited at least `after` for the file system
  // lose their slots; the folders these go to are returned pinned, each to
  // be started (or handed on) by the caller.
  std::vector<BackupDir*> releaseStuck(std::chrono::steady_clock::duration after);

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // REQUIRES: mutex_ held; `from` held a slot and no longer does.
  BackupDir* passOnLocked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;                 // GUARDED_BY(mutex_): slots taken
  std::unordered_set<BackupDir*> holders_;  // GUARDED_BY(mutex_): the folders holding them
  std::list<BackupDir*> waiting_;           // GUARDED_BY(mutex_)
  // Where each waiting folder stands in waiting_, so leaving the queue costs
  // the same however long it is.
  std::unordered_map<BackupDir*, std::list<BackupDir*>::iterator> places_;  // GUARDED_BY(mutex_)
};
