// RootChecker: the inotify watcher's thread that looks at the paths of its
// roots. inotify says nothing when a root's path comes to lead elsewhere (a
// parent renamed, a link changed, a file system mounted over it), nor when a
// root that went away is there again, so the checker looks (RootCheck) at
// the roots that went away, at those reached through links, and, a pass at
// a time, at the rest whose directory is known: every goneRootPoll while
// there is anything to look at, and at once when woken. A root that is back
// is marked so and handed to the rescan sink, whose walk watches it; one
// whose path leads elsewhere now is detached, and back where it leads.
//
// The file system may not answer: the paths are looked at on a BoundedCall,
// waited for at most kLookBound with no lock held; a look that does not end
// in time is left behind (at most kStuckLooks), holding back only the root
// it waits on.
//
// Threads: start and stop are called by the watcher (start under the state
// lock, stop from its shutdown, after WatchSinks::close); wake from any
// thread. The rest runs on the checker thread. Lock order: the state lock
// before checkerMutex_.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/BoundedCall.h"
#include "base/Mutex.h"
#include "watch/WatchSinks.h"
#include "watch/WatcherState.h"

namespace mf {
namespace watch {

class RootChecker {
 public:
  // state and sinks outlive the checker. goneRootPoll is constant after
  // construction.
  RootChecker(WatcherState& state, WatchSinks& sinks, std::chrono::milliseconds goneRootPoll);
  RootChecker(const RootChecker&) = delete;
  RootChecker& operator=(const RootChecker&) = delete;
  // stop().
  ~RootChecker();

  // Starts the thread; false (logged) when it cannot be made: roots that go
  // away are not looked for then, and events still come.
  bool start();
  // Looks (again) at once.
  void wake();
  // Gives up the look waited for and ends the thread. Call after
  // WatchSinks::close, which the thread's loop checks. Idempotent.
  void stop();

 private:
  void loop();
  // One look; true when there is something to look at again.
  bool lookForRoots(bool dropping);

  WatcherState& state_;
  WatchSinks& sinks_;
  const std::chrono::milliseconds goneRootPoll_;
  // The thread, made by start (under the state lock, which is taken
  // before threadMutex_) and taken by stop.
  mf::Mutex threadMutex_ ACQUIRED_AFTER(state_.mutex);
  std::thread thread_ GUARDED_BY(threadMutex_);

  // The wake-up, and the look being waited for (which stop gives up).
  mf::Mutex checkerMutex_ ACQUIRED_AFTER(state_.mutex);
  mf::CondVar checkerWake_;
  bool checkNow_ GUARDED_BY(checkerMutex_) = false;
  std::shared_ptr<BoundedCall<bool>> looking_ GUARDED_BY(checkerMutex_);

  // Checker thread only. Looks that did not end in time, each held by the
  // root whose path the file system has not answered about: that root is
  // left out of later looks until its look ends.
  struct StuckLook {
    std::shared_ptr<BoundedCall<bool>> call;
    std::string root;
  };
  std::vector<StuckLook> stuckLooks_;
  std::size_t identityOffset_ = 0;  // where the next pass of identity looks begins
  DeliveryList deliveries_;
};

}  // namespace watch
}  // namespace mf
