#include "watch/InotifyReader.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "fs/WalkRules.h"
#include "watch/MountTable.h"

namespace mf {
namespace watch {

namespace {

std::uint32_t itemFlags(std::uint32_t mask) {
  std::uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= walkrules::ItemCreated;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= walkrules::ItemRenamed;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= walkrules::ItemModified;
  if (mask & IN_ATTRIB) flags |= walkrules::ItemInodeMetaMod;
  if (mask & IN_DELETE) flags |= walkrules::ItemRemoved;
  return flags;
}

std::size_t nameLength(const inotify_event& event) { return event.len == 0 ? 0 : strnlen(event.name, event.len); }

// Calls fn(event, rest, restLength) for each whole event in data; rest is what
// follows the event in the batch.
template <typename Fn>
void forEachEvent(const char* data, std::size_t length, Fn&& fn) {
  std::size_t offset = 0;
  while (length - offset >= sizeof(inotify_event)) {
    const auto* event = reinterpret_cast<const inotify_event*>(data + offset);
    const std::size_t next = offset + sizeof(inotify_event) + event->len;
    if (next > length) break;  // the kernel hands out whole events only
    if (!fn(*event, data + next, length - next)) break;
    offset = next;
  }
}

}  // namespace

InotifyReader::InotifyReader(WatcherState& state, WatchSinks& sinks, RootChecker& checker,
                             const FileWatcherOptions& options)
    : state_(state),
      sinks_(sinks),
      checker_(checker),
      readBufferBytes_(options.readBufferBytes),
      unwatchedRescan_(options.unwatchedRescan),
      inotifyRetry_(options.inotifyRetry),
      mountReadInterval_(options.mountReadInterval),
      mounts_(state, options.mountInfoPath) {}

InotifyReader::~InotifyReader() { stop(); }

bool InotifyReader::start(int inotifyFd, int wakeFd) {
  overflowRequested_.store(false);
  mf::MutexLock lock(threadMutex_);
  try {
    thread_ = std::thread(&InotifyReader::loop, this, inotifyFd, wakeFd, mounts_.open());
    return true;
  } catch (const std::system_error& error) {
    spdlog::error("file watcher thread not started: {}", error.what());
    return false;
  }
}

void InotifyReader::stop() {
  std::thread thread;
  {
    mf::MutexLock lock(threadMutex_);
    thread = std::move(thread_);
  }
  state_.wakeReader();
  if (thread.joinable()) thread.join();
}

void InotifyReader::simulateOverflow() {
  overflowRequested_.store(true);
  state_.wakeReader();
}

void InotifyReader::loop(int inotifyFd, int wakeFd, mf::UniqueFd mountInfo) {
  try {
    // Room for at least one event with the longest name.
    buffer_.resize(std::max(readBufferBytes_, sizeof(inotify_event) + NAME_MAX + 1));
    // A negative descriptor is left out by poll: so is inotify's while it
    // could not start.
    pollfd fds[3] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {mountInfo.get(), POLLPRI, 0}};
    const nfds_t watched = mountInfo.valid() ? 3 : 2;
    using Clock = std::chrono::steady_clock;
    auto nextUnwatched = Clock::now() + unwatchedRescan_;
    auto nextRetry = Clock::now() + inotifyRetry_;
    auto lastMountRead = Clock::now();
    // A change of the mount table was noticed, and the table is read then.
    std::optional<Clock::time_point> mountDue;
    while (!sinks_.closing()) {
      // While a reading waits, further changes need not wake the reader:
      // that reading sees them.
      fds[2].fd = mountDue ? -1 : mountInfo.get();
      fds[2].revents = 0;
      if (poll(fds, watched, pollTimeoutMs(nextUnwatched, nextRetry, mountDue)) < 0) {
        if (errno == EINTR) continue;
        spdlog::error("file watcher poll failed: {}", errnoText(errno));
        return;
      }
      if (sinks_.closing()) return;
      if (fds[0].fd < 0 && Clock::now() >= nextRetry) {
        nextRetry = Clock::now() + inotifyRetry_;
        bool started = false;
        {
          mf::MutexLock lock(state_.mutex);
          started = retryInotifyLocked();
          if (started) fds[0].fd = state_.inotifyFd.get();
        }
        if (started) rescanAll(FileWatcherImpl::RescanReason::WatchesStarted);
      }
      if (std::chrono::steady_clock::now() >= nextUnwatched) {
        nextUnwatched = std::chrono::steady_clock::now() + unwatchedRescan_;
        reportUnwatched(FileWatcherImpl::exitWatcherThread_.load());
      }
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof(count));
      }
      if (overflowRequested_.exchange(false)) {
        inotify_event event{};
        event.wd = -1;
        event.mask = IN_Q_OVERFLOW;
        processBatch(reinterpret_cast<const char*>(&event), sizeof(event));
      }
      if (fds[0].fd >= 0 && fds[0].revents != 0) readAvailable(fds[0].fd);
      if (watched == 3 && (fds[2].revents & (POLLPRI | POLLERR)) != 0) {
        mountDue = std::max(Clock::now(), lastMountRead + mountReadInterval_);
      }
      if (mountDue && Clock::now() >= *mountDue) {
        mountDue.reset();
        // Takes the notice of the changes made so far (the table says each
        // change once, to the first poll after it), so that a change made
        // after this reading wakes the next poll.
        pollfd notice{mountInfo.get(), POLLPRI, 0};
        [[maybe_unused]] const int noticed = poll(&notice, 1, 0);
        deliveries_.clear();
        const bool rootsCovered =
            mounts_.follow(mountInfo.get(), FileWatcherImpl::exitWatcherThread_.load(), deliveries_);
        sinks_.deliver(deliveries_);
        if (rootsCovered) checker_.wake();
        lastMountRead = Clock::now();
      }
    }
  } catch (const std::exception& error) {
    spdlog::error("file watcher thread ended: {}", error.what());
  } catch (...) {
    spdlog::error("file watcher thread ended by an unknown exception");
  }
}

void InotifyReader::readAvailable(int inotifyFd) {
  while (!sinks_.closing()) {
    const ssize_t length = read(inotifyFd, buffer_.data(), buffer_.size());
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) spdlog::error("inotify read failed: {}", errnoText(errno));
      return;
    }
    if (length == 0) return;
    processBatch(buffer_.data(), static_cast<std::size_t>(length));
  }
}

void InotifyReader::processBatch(const char* data, std::size_t length) {
  // Judged once per read: events read while stopped are dropped for good.
  const bool dropping = FileWatcherImpl::exitWatcherThread_.load();
  deliveries_.clear();
  havePrevious_ = false;
  pairedCookies_.clear();
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return;
    forEachEvent(data, length, [&](const inotify_event& event, const char* rest, std::size_t restLength) {
      state_.mutex.assertHeld();  // called here, under the lock
      translateLocked(event, rest, restLength, dropping);
      return true;
    });
  }
  if (rootWentAway_) {
    rootWentAway_ = false;
    checker_.wake();
  }
  sinks_.deliver(deliveries_);
}

void InotifyReader::translateLocked(const inotify_event& event, const char* rest, std::size_t restLength,
                                    bool dropping) {
  if (event.mask & IN_Q_OVERFLOW) {
    overflowLocked(dropping);
    return;
  }
  const WatchTable::Watch* watch = state_.table->find(event.wd);
  if (watch == nullptr) return;  // a watch removed meanwhile
  if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A directory inside a root that goes away was dealt with by its
    // parent's event already; this matters for a root itself, which may be
    // any of the directory's paths.
    paths_.resize(watch->paths.size());
    for (std::size_t i = 0; i < paths_.size(); ++i) paths_[i].assign(watch->paths[i].path);
    if (event.mask & IN_IGNORED) state_.table->forget(event.wd);
    for (const std::string& path : paths_) {
      if (state_.rootsGoneLocked(path)) rootWentAway_ = true;
    }
    return;
  }
  const std::size_t length = nameLength(event);
  // Events without a name concern the watched directory itself; its parent's
  // watch reports the same change as an item, and on a root they are
  // stream-level notices without a file id, which the decision drops.
  if (length == 0) return;

  if (!dropping) {
    std::uint32_t flags = itemFlags(event.mask);
    // The old name of a rename names nothing now.
    if (event.mask & IN_MOVED_FROM) flags &= ~walkrules::ItemRenamed;
    // A directory whose mode changed may have become readable: reported, so
    // that it is walked.
    if ((event.mask & IN_ATTRIB) && (event.mask & IN_ISDIR)) flags |= walkrules::ItemModified;
    if (havePrevious_ && previousWd_ == event.wd && previousName_.size() == length &&
        previousName_.compare(0, length, event.name, length) == 0) {
      for (std::size_t i = previousBegin_; i < deliveries_.size(); ++i) deliveries_[i].flags |= flags;
    } else {
      havePrevious_ = true;
      previousWd_ = event.wd;
      previousName_.assign(event.name, length);
      previousBegin_ = deliveries_.size();
      // The item under each path of its directory, for each root there.
      for (const WatchTable::WatchPath& place : watch->paths) {
        joinPath(scratch_, place.path, event.name, length);
        for (const std::string* root : place.roots) {
          WatchDelivery& delivery = deliveries_.next();
          delivery.rescan = false;
          delivery.direct = false;
          delivery.root.assign(*root);
          delivery.path = state_.table->registeredPathOf(*root, scratch_);
          delivery.flags = flags;
          delivery.hasFileId = true;
        }
      }
    }
  }
  if (event.mask & IN_ISDIR) followDirectoryLocked(*watch, event, rest, restLength);
}

void InotifyReader::followDirectoryLocked(const WatchTable::Watch& parent, const inotify_event& event, const char* rest,
                                          std::size_t restLength) {
  // The directory's paths, one below each path of its parent: the event
  // comes once for the inode, and each path follows it. From here on the
  // table changes, so parent is not looked at again.
  const std::size_t length = nameLength(event);
  paths_.resize(parent.paths.size());
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    joinPath(paths_[i], parent.paths[i].path, event.name, length);
  }
  // A directory that appears is watched by itself: it is reported, and the
  // walk that follows its report watches what lies below it before listing
  // it.
  if (event.mask & IN_CREATE) {
    for (const std::string& path : paths_) state_.table->watchOne(path);
  } else if (event.mask & IN_DELETE) {
    for (const std::string& path : paths_) state_.table->removeTree(path);
  } else if (event.mask & IN_MOVED_FROM) {
    // The other half of a rename inside the watched trees follows in the same
    // read as a rule; without it the directory left the trees (or the pair
    // was split, and the IN_MOVED_TO watches the directory afresh). Where
    // either parent has several paths the old paths go too, and the
    // IN_MOVED_TO watches the new ones: the walks their reports lead to
    // watch the rest.
    std::optional<std::string> target;
    bool several = paths_.size() > 1;
    forEachEvent(rest, restLength, [&](const inotify_event& other, const char*, std::size_t) {
      state_.mutex.assertHeld();  // called here, under the lock
      if (!(other.mask & IN_MOVED_TO) || other.cookie != event.cookie) return true;
      const WatchTable::Watch* to = state_.table->find(other.wd);
      if (to != nullptr) {
        several = several || to->paths.size() > 1;
        target.emplace();
        joinPath(*target, to->paths.front().path, other.name, nameLength(other));
      }
      return false;
    });
    if (target && !several) {
      state_.table->moveTree(paths_.front(), *target);
      pairedCookies_.push_back(event.cookie);
    } else {
      for (const std::string& path : paths_) state_.table->removeTree(path);
    }
  } else if (event.mask & IN_MOVED_TO) {
    const auto paired = std::find(pairedCookies_.begin(), pairedCookies_.end(), event.cookie);
    if (paired != pairedCookies_.end()) {
      pairedCookies_.erase(paired);
    } else {
      // What the table still had at these paths was replaced.
      for (const std::string& path : paths_) {
        state_.table->removeTree(path);
        state_.table->watchOne(path);
      }
    }
  } else if (event.mask & IN_ATTRIB) {
    // It could not be watched so far (unreadable, say); perhaps it can now.
    for (const std::string& path : paths_) {
      if (!state_.table->isWatched(path)) state_.table->watchOne(path);
    }
  }
}

int InotifyReader::pollTimeoutMs(std::chrono::steady_clock::time_point nextUnwatched,
                                 std::chrono::steady_clock::time_point nextRetry,
                                 std::optional<std::chrono::steady_clock::time_point> mountDue) {
  long long timeout = -1;
  const auto until = [&](std::chrono::steady_clock::time_point when) {
    // Rounded up: a poll that ends a little early would only poll again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
    const long long wait = std::max<long long>(0, left);
    timeout = timeout < 0 ? wait : std::min(timeout, wait);
  };
  if (mountDue) until(*mountDue);
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return static_cast<int>(std::min<long long>(timeout, INT_MAX));
    if (state_.table->anyUnwatched() || !state_.table->attached()) until(nextUnwatched);
    if (!state_.table->attached()) until(nextRetry);
  }
  return static_cast<int>(std::min<long long>(timeout, INT_MAX));
}

bool InotifyReader::retryInotifyLocked() {
  mf::UniqueFd inotifyFd(state_.initInotify());
  if (!inotifyFd.valid()) return false;
  spdlog::info("inotify started after it could not ({}), watching and scanning every backup folder",
               errnoText(state_.startFailure ? state_.startFailure->error : 0));
  state_.table->attach(inotifyFd.get());
  state_.inotifyFd = std::move(inotifyFd);
  state_.startFailure.reset();
  return true;
}

void InotifyReader::rescanAll(FileWatcherImpl::RescanReason reason) {
  deliveries_.clear();
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return;
    for (const auto& root : state_.table->roots()) {
      if (!root.second.gone) deliveries_.addRescan(root.first, reason);
    }
  }
  sinks_.deliver(deliveries_);
}

void InotifyReader::reportUnwatched(bool dropping) {
  if (dropping) return;
  bool attached = true;
  {
    mf::MutexLock lock(state_.mutex);
    attached = !state_.table || state_.table->attached();
  }
  // Without inotify nothing is watched: every root is scanned again, which
  // the record snapshot keeps cheap (a change walk would hold every entry
  // of the folder in its cache at once).
  if (!attached) {
    rescanAll(FileWatcherImpl::RescanReason::NotWatched);
    return;
  }
  deliveries_.clear();
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table || !state_.table->anyUnwatched()) return;
    for (const auto& root : state_.table->roots()) {
      if (root.second.gone) continue;
      for (const std::string& dir : state_.table->unwatchedTops(root.first)) {
        deliveries_.addDirect(root.first, state_.table->registeredPathOf(root.first, dir));
      }
    }
  }
  sinks_.deliver(deliveries_);
}

void InotifyReader::overflowLocked(bool dropping) {
  spdlog::warn("inotify event queue overflowed, events were lost; rewatching and rescanning {} folder(s)",
               state_.table->roots().size());
  // Directories created while events were lost have no watch yet, and those
  // moved or deleted unseen have stale ones: the rescans see to both.
  havePrevious_ = false;
  if (dropping) return;
  for (const auto& root : state_.table->roots()) {
    if (!root.second.gone) deliveries_.addRescan(root.first, FileWatcherImpl::RescanReason::EventsLost);
  }
}

}  // namespace watch
}  // namespace mf
