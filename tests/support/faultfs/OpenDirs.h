// OpenDirs: the directories the kernel holds open on kelvra_faultfs's mount,
// from opendir to releasedir, by the handle number the kernel was given. The
// daemon owns them, so those still open when it stops (a caller inside a
// lazily detached mount never closed its directory) go with it.
//
// Threads: every FUSE worker. Lock: mutex_ guards handles_ and next_; each
// handle's listing has a lock of its own.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace faultfs {

struct ListedEntry {
  std::string name;
  ino_t ino = 0;
  unsigned char type = DT_UNKNOWN;
};

// One opendir of the kernel. The kernel lists one open directory at a time,
// but the handle's lock keeps that from being a promise this code needs.
struct DirHandle {
  explicit DirHandle(mf::UniqueFd descriptor) : fd(std::move(descriptor)) {}

  const mf::UniqueFd fd;
  mf::Mutex mutex;
  std::vector<ListedEntry> entries GUARDED_BY(mutex);
  bool listed GUARDED_BY(mutex) = false;
};

class OpenDirs {
 public:
  std::uint64_t add(std::shared_ptr<DirHandle> handle) EXCLUDES(mutex_) {
    mf::MutexLock lock(mutex_);
    const std::uint64_t id = next_++;
    handles_.emplace(id, std::move(handle));
    return id;
  }
  // Null for a number that is not open.
  std::shared_ptr<DirHandle> get(std::uint64_t id) const EXCLUDES(mutex_) {
    mf::MutexLock lock(mutex_);
    const auto found = handles_.find(id);
    return found == handles_.end() ? nullptr : found->second;
  }
  void remove(std::uint64_t id) EXCLUDES(mutex_) {
    std::shared_ptr<DirHandle> last;  // freed after the lock is let go
    mf::MutexLock lock(mutex_);
    const auto found = handles_.find(id);
    if (found == handles_.end()) return;
    last = std::move(found->second);
    handles_.erase(found);
  }

 private:
  mutable mf::Mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<DirHandle>> handles_ GUARDED_BY(mutex_);
  std::uint64_t next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace faultfs
