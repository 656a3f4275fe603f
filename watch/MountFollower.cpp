#include "watch/MountFollower.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "watch/MountTable.h"

namespace mf {
namespace watch {

MountFollower::MountFollower(WatcherState& state, std::string mountInfoPath)
    : state_(state), mountInfoPath_(std::move(mountInfoPath)) {}

mf::UniqueFd MountFollower::open() {
  if (mountInfoPath_.empty()) return mf::UniqueFd();
  mf::UniqueFd mountInfo(::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mountInfo.valid()) {
    spdlog::warn("cannot follow mounts, {}: {}", mountInfoPath_, errnoText(errno));
    return mountInfo;
  }
  readMountInfo(mountInfo.get(), mountText_);
  readings_.fetch_add(1);
  return mountInfo;
}

bool MountFollower::follow(int mountInfoFd, bool dropping, DeliveryList& deliveries) {
  // A table that cannot be read now is compared the next time.
  if (!readMountInfo(mountInfoFd, mountNext_)) return false;
  readings_.fetch_add(1);
  const MountChanges changes = diffMountInfo(mountText_, mountNext_);
  mountText_.swap(mountNext_);
  if (changes.empty()) return false;
  bool rootsCovered = false;
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return false;
    std::vector<std::string_view> followed;
    const auto followPoint = [&](const std::string& point, bool mounted) REQUIRES(state_.mutex) {
      // A point mounted and unmounted between two readings is followed once.
      if (std::find(followed.begin(), followed.end(), point) != followed.end()) return;
      followed.push_back(point);
      // A mount at or above a root makes its path lead to another directory:
      // the root is watched and scanned again where it leads now.
      const std::vector<std::string> covered = state_.table->rootsAtOrBelow(point);
      for (const std::string& root : covered) {
        if (!state_.table->detachRoot(root)) continue;
        spdlog::info("a file system was {} {}, watching and scanning the folder again: {}",
                     mounted ? "mounted at" : "unmounted from", point, root);
        rootsCovered = true;
      }
      // Below a root: the paths at and below the mount point lead into
      // another directory now. They leave their watches (a directory that
      // is still reached by another path keeps its watch: the folder a bind
      // mount of itself was unmounted from), and walking the point (its
      // report leads to a walk) watches what is there now and finds what it
      // holds.
      const std::vector<std::string> containing = state_.table->rootsContaining(point);
      if (containing.empty()) return;
      state_.table->removeTree(point);
      spdlog::info("a file system was {} {}, walking it", mounted ? "mounted at" : "unmounted from", point);
      if (dropping) return;
      for (const std::string& root : containing) {
        deliveries.addDirect(root, state_.table->registeredPathOf(root, point));
      }
    };
    for (const std::string& point : changes.mounted) followPoint(point, true);
    for (const std::string& point : changes.unmounted) followPoint(point, false);
  }
  // The roots a mount covered are looked for at once, where their paths
  // lead now.
  return rootsCovered;
}

}  // namespace watch
}  // namespace mf
