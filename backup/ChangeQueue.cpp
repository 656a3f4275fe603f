#include "backup/ChangeQueue.h"

#include <algorithm>
#include <utility>

void ChangeQueue::insert(std::string path) {
  {
    mf::MutexLock lock(mutex_);
    paths_.insert(std::move(path));
  }
  changed_.notifyOne();
}

std::optional<std::string> ChangeQueue::take(const FolderWorker& worker) {
  mf::MutexLock lock(mutex_);
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return !paths_.empty() || worker.stopping(); });
  if (worker.stopping()) return std::nullopt;
  std::string path = *paths_.begin();
  paths_.erase(paths_.begin());
  return path;
}

void ChangeQueue::wake() {
  {
    // A take() that has just found no stop is waiting once this lock is
    // ours, so the notification reaches it.
    mf::MutexLock lock(mutex_);
  }
  changed_.notifyAll();
}

void ChangeQueue::dropQueued(std::vector<const std::string*>& paths) const {
  mf::MutexLock lock(mutex_);
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [this](const std::string* path) REQUIRES(mutex_) { return paths_.count(*path) != 0; }),
              paths.end());
}
