// ChangeQueue: the change set of a folder, the paths the watcher reported
// and the change-traversal thread has not taken yet. Being a set it drops
// duplicates, and the thread takes paths in ascending byte order.
//
// Threads: the watcher's thread (through the manager) inserts; the
// change-traversal thread takes, waiting while the set is empty; a stop
// wakes that wait through wake() (the worker's waker, see FolderWorker); a
// reconciliation reads. mutex_ guards the set and is never held together
// with another lock; changed_ signals a new path or a stop.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/FolderWorker.h"
#include "base/Mutex.h"

class ChangeQueue {
 public:
  ChangeQueue() = default;
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  void insert(std::string path);
  // The smallest path, taken out; waits while there is none. Empty as soon
  // as `worker` is asked to stop, also with paths left (they stay).
  std::optional<std::string> take(const FolderWorker& worker);
  // Wakes take() to look at its worker's stop again.
  void wake();
  // Drops from `paths` those waiting here.
  void dropQueued(std::vector<const std::string*>& paths) const;

 private:
  mutable mf::Mutex mutex_;
  std::set<std::string> paths_ GUARDED_BY(mutex_);
  mf::CondVar changed_;
};
