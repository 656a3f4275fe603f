// ScanSlots: how many full scans of one manager's folders may run at once.
// A folder that asks while every slot is taken waits in a first-in
// first-out queue, without a thread; a scan that ends hands its slot to the
// first folder waiting. So a request that registers thousands of folders
// starts a bounded number of threads, and the rest follow one by one.
//
// Thread-safe. Lock order: a BackupDir's traversalMutex_ before mutex_
// (acquireOrQueue and cancel are called under it); handOver is called
// holding no lock of a folder.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

class BackupDir;

class ScanSlots {
 public:
  // max(2, the machine's cores)
  static std::size_t defaultLimit();

  explicit ScanSlots(std::size_t limit = defaultLimit());
  ScanSlots(const ScanSlots&) = delete;
  ScanSlots& operator=(const ScanSlots&) = delete;

  // Takes a free slot (true: the caller starts its scan), or puts dir at the
  // back of the queue (false). REQUIRES: dir is not queued.
  bool acquireOrQueue(BackupDir* dir);
  // Takes dir out of the queue; true when it was queued.
  bool cancel(BackupDir* dir);
  // The caller's scan ended: its slot goes to the first folder waiting,
  // which is returned pinned (BackupDir::pinForScanSlot, under the lock, so
  // it cannot be destroyed before the caller has started it), or is freed
  // when nobody waits (null).
  BackupDir* handOver();

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;        // GUARDED_BY(mutex_)
  std::list<BackupDir*> waiting_;  // GUARDED_BY(mutex_)
  // Where each waiting folder stands in waiting_, so leaving the queue costs
  // the same however long it is.
  std::unordered_map<BackupDir*, std::list<BackupDir*>::iterator> places_;  // GUARDED_BY(mutex_)
};
