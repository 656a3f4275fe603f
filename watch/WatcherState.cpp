#include "watch/WatcherState.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

#include <spdlog/spdlog.h>

namespace mf {
namespace watch {

int WatcherState::initInotify() const {
  return initInotify_ ? initInotify_() : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void WatcherState::wakeReader() {
  mf::MutexLock lock(mutex);
  wakeReaderLocked();
}

void WatcherState::wakeReaderLocked() {
  if (!wakeFd.valid()) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = write(wakeFd.get(), &one, sizeof(one));
}

bool WatcherState::rootsGoneLocked(const std::string& path) {
  bool gone = false;
  for (const std::string& root : table->rootsAt(path)) {
    if (!table->markGone(root)) continue;
    spdlog::warn("the backup folder went away, watching for it to come back: {}", root);
    gone = true;
  }
  // Nothing is reported from where it went, nor from a half-deleted tree.
  if (gone) table->removeTree(path);
  return gone;
}

}  // namespace watch
}  // namespace mf
