// WatcherState: what the inotify watcher's parts share under one lock: the
// watch table (roots and their watches), the inotify descriptor, the reader's
// wake-up descriptor and why inotify could not start. The watcher's public
// calls (root bookkeeping), its reader and its root checker each take
// `mutex` for bookkeeping only: never across a sink call, nor while the file
// system is asked anything that may not answer.
//
// Lock order: WatchSinks' sink mutex before `mutex` (a sink may call back
// into the watcher); `mutex` before the root checker's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "watch/FileWatcherImpl.h"
#include "watch/WatchTable.h"

namespace mf {
namespace watch {

class WatcherState {
 public:
  // initInotify replaces inotify_init1(IN_NONBLOCK | IN_CLOEXEC); empty: the
  // system call. Constant after construction.
  explicit WatcherState(std::function<int()> initInotify) : initInotify_(std::move(initInotify)) {}
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  // A new inotify descriptor (or -1 with errno set). Any thread.
  int initInotify() const;
  // Wakes the reader's poll. REQUIRES: mutex held (wakeReader takes it).
  void wakeReaderLocked() REQUIRES(mutex);
  void wakeReader();
  // The watched directory at the resolved path went away itself (deleted,
  // moved, or its watch removed by the kernel): every root at that path is
  // marked gone, and the tree's watches go. True when a root was marked
  // gone. REQUIRES: table set.
  bool rootsGoneLocked(const std::string& path) REQUIRES(mutex);

  mutable mf::Mutex mutex;
  mf::UniqueFd inotifyFd GUARDED_BY(mutex);  // invalid while inotify could not start
  std::optional<FileWatcherImpl::StartFailure> startFailure GUARDED_BY(mutex);
  mf::UniqueFd wakeFd GUARDED_BY(mutex);                // set once, with table
  std::unique_ptr<WatchTable> table GUARDED_BY(mutex);  // null until the first root

 private:
  const std::function<int()> initInotify_;
};

}  // namespace watch
}  // namespace mf
