// MountFollower: the inotify watcher's following of mounts. A file system
// mounted or unmounted inside a root changes the directory at its mount
// point without an inotify event: the paths at and below the point leave
// their watches, and the point is reported as a change, so the owner walks
// and watches what is there now. One mounted over a root (or above it) makes
// the root's path lead elsewhere, as a changed link does: the root is
// detached, and the root checker, woken, finds it where it leads now.
//
// The mount table (/proc/self/mountinfo, or the options' stand-in) is
// opened before the reader starts, so a mount made from then on is one it
// follows; the reader polls it for POLLPRI and calls follow. Threads: open
// before the reader thread is made, follow on the reader thread;
// readings() from any thread. The table text is reader-thread state.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "base/UniqueFd.h"
#include "watch/WatchSinks.h"
#include "watch/WatcherState.h"

namespace mf {
namespace watch {

class MountFollower {
 public:
  // state outlives the follower; an empty path follows no mounts. Constant
  // after construction.
  MountFollower(WatcherState& state, std::string mountInfoPath);
  MountFollower(const MountFollower&) = delete;
  MountFollower& operator=(const MountFollower&) = delete;

  // Opens the mount table and reads it a first time; an invalid descriptor
  // when there is none to follow (logged when it cannot be opened).
  mf::UniqueFd open();
  // The table changed: reads it again, and adds to `deliveries` the mount
  // points inside roots (none while dropping). True when a mount covered a
  // root, which the root checker is to look for at once. A table that
  // cannot be read now is compared the next time.
  bool follow(int mountInfoFd, bool dropping, DeliveryList& deliveries);
  // How often the table was read, the first reading included.
  std::size_t readings() const { return readings_.load(); }

 private:
  WatcherState& state_;
  const std::string mountInfoPath_;
  std::atomic<std::size_t> readings_{0};
  // Reader thread only.
  std::string mountText_;  // the table as last read
  std::string mountNext_;  // the reading in progress; the buffers swap
};

}  // namespace watch
}  // namespace mf
