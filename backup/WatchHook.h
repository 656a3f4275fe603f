// WatchHook: the folders' way to the manager's file watcher (FolderWatches).
// Folders hold it shared, so a folder kept after its manager went (its
// threads blocked in a file system that does not answer) still has one;
// once closed, by the manager before its watcher goes, it does nothing.
// The watcher's calls may wait for the file system, so no lock is held
// across them: the watcher itself stays alive while one runs.
//
// Thread-safe: the folders' walking threads call it, the manager closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "backup/FolderWatches.h"
#include "base/Mutex.h"
#include "watch/FileWatcherInotify.h"

class WatchHook : public FolderWatches {
 public:
  explicit WatchHook(std::shared_ptr<FileWatcherInotify> watcher) : watcher_(std::move(watcher)) {}

  void watchDirectory(const std::string& dir) override {
    if (const auto watcher = current()) watcher->watchDirectory(dir);
  }
  std::uint64_t treeWalkBegins() override {
    const auto watcher = current();
    return watcher ? watcher->beginTreeWalk() : 0;
  }
  void treeWalkDone(const std::string& root, std::uint64_t mark) override {
    if (const auto watcher = current()) watcher->treeWalkDone(root, mark);
  }
  // From now on nothing reaches the watcher.
  void close() {
    mf::MutexLock lock(mutex_);
    watcher_.reset();
  }

 private:
  std::shared_ptr<FileWatcherInotify> current() {
    mf::MutexLock lock(mutex_);
    return watcher_;
  }

  mf::Mutex mutex_;
  std::shared_ptr<FileWatcherInotify> watcher_ GUARDED_BY(mutex_);  // null once closed
};
