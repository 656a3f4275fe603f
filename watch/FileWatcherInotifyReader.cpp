// The reader thread of FileWatcherInotify: polls the inotify descriptor,
// the wake-up descriptor and the mount table, turns events into deliveries
// for the roots and hands them to the sinks. The public members, the
// root checker and the start-up are in FileWatcherInotify.cpp.
#include "watch/FileWatcherInotify.h"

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
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "fs/WalkRules.h"
#include "watch/MountTable.h"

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

mf::UniqueFd FileWatcherInotify::openMountTable() {
  if (options_.mountInfoPath.empty()) return mf::UniqueFd();
  mf::UniqueFd mountInfo(::open(options_.mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mountInfo.valid()) {
    spdlog::warn("cannot follow mounts, {}: {}", options_.mountInfoPath, errnoText(errno));
    return mountInfo;
  }
  mf::watch::readMountInfo(mountInfo.get(), mountText_);
  mountTableReads_.fetch_add(1);
  return mountInfo;
}

void FileWatcherInotify::readerLoop(int inotifyFd, int wakeFd, mf::UniqueFd mountInfo) {
  try {
    // Room for at least one event with the longest name.
    buffer_.resize(std::max(options_.readBufferBytes, sizeof(inotify_event) + NAME_MAX + 1));
    // A negative descriptor is left out by poll: so is inotify's while it
    // could not start.
    pollfd fds[3] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {mountInfo.get(), POLLPRI, 0}};
    const nfds_t watched = mountInfo.valid() ? 3 : 2;
    using Clock = std::chrono::steady_clock;
    auto nextUnwatched = Clock::now() + options_.unwatchedRescan;
    auto nextRetry = Clock::now() + options_.inotifyRetry;
    auto lastMountRead = Clock::now();
    // A change of the mount table was noticed, and the table is read then.
    std::optional<Clock::time_point> mountDue;
    while (!closing_.load()) {
      // While a reading waits, further changes need not wake the reader:
      // that reading sees them.
      fds[2].fd = mountDue ? -1 : mountInfo.get();
      fds[2].revents = 0;
      if (poll(fds, watched, pollTimeoutMs(nextUnwatched, nextRetry, mountDue)) < 0) {
        if (errno == EINTR) continue;
        spdlog::error("file watcher poll failed: {}", errnoText(errno));
        return;
      }
      if (closing_.load()) return;
      if (fds[0].fd < 0 && Clock::now() >= nextRetry) {
        nextRetry = Clock::now() + options_.inotifyRetry;
        bool started = false;
        {
          mf::MutexLock lock(mutex_);
          started = retryInotifyLocked();
          if (started) fds[0].fd = inotifyFd_.get();
        }
        if (started) rescanAll(RescanReason::WatchesStarted);
      }
      if (std::chrono::steady_clock::now() >= nextUnwatched) {
        nextUnwatched = std::chrono::steady_clock::now() + options_.unwatchedRescan;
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
        mountDue = std::max(Clock::now(), lastMountRead + options_.mountReadInterval);
      }
      if (mountDue && Clock::now() >= *mountDue) {
        mountDue.reset();
        // Takes the notice of the changes made so far (the table says each
        // change once, to the first poll after it), so that a change made
        // after this reading wakes the next poll.
        pollfd notice{mountInfo.get(), POLLPRI, 0};
        [[maybe_unused]] const int noticed = poll(&notice, 1, 0);
        followMounts(mountInfo.get(), FileWatcherImpl::exitWatcherThread_.load());
        lastMountRead = Clock::now();
      }
    }
  } catch (const std::exception& error) {
    spdlog::error("file watcher thread ended: {}", error.what());
  } catch (...) {
    spdlog::error("file watcher thread ended by an unknown exception");
  }
}

void FileWatcherInotify::readAvailable(int inotifyFd) {
  while (!closing_.load()) {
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

void FileWatcherInotify::processBatch(const char* data, std::size_t length) {
  // Judged once per read: events read while stopped are dropped for good.
  const bool dropping = FileWatcherImpl::exitWatcherThread_.load();
  deliveryCount_ = 0;
  havePrevious_ = false;
  pairedCookies_.clear();
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return;
    forEachEvent(data, length, [&](const inotify_event& event, const char* rest, std::size_t restLength) {
      mutex_.assertHeld();  // called here, under the lock
      translateLocked(event, rest, restLength, dropping);
      return true;
    });
  }
  if (rootWentAway_) {
    rootWentAway_ = false;
    wakeChecker();
  }
  deliver();
}

void FileWatcherInotify::translateLocked(const inotify_event& event, const char* rest, std::size_t restLength,
                                         bool dropping) {
  if (event.mask & IN_Q_OVERFLOW) {
    overflowLocked(dropping);
    return;
  }
  const mf::watch::WatchTable::Watch* watch = table_->find(event.wd);
  if (watch == nullptr) return;  // a watch removed meanwhile
  if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A directory inside a root that goes away was dealt with by its
    // parent's event already; this matters for a root itself, which may be
    // any of the directory's paths.
    paths_.resize(watch->paths.size());
    for (std::size_t i = 0; i < paths_.size(); ++i) paths_[i].assign(watch->paths[i].path);
    if (event.mask & IN_IGNORED) table_->forget(event.wd);
    for (const std::string& path : paths_) {
      if (rootsGoneLocked(path)) rootWentAway_ = true;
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
      for (std::size_t i = previousBegin_; i < deliveryCount_; ++i) deliveries_[i].flags |= flags;
    } else {
      havePrevious_ = true;
      previousWd_ = event.wd;
      previousName_.assign(event.name, length);
      previousBegin_ = deliveryCount_;
      // The item under each path of its directory, for each root there.
      for (const mf::watch::WatchTable::WatchPath& place : watch->paths) {
        mf::watch::joinPath(scratch_, place.path, event.name, length);
        for (const std::string* root : place.roots) {
          Delivery& delivery = nextDelivery();
          delivery.rescan = false;
          delivery.direct = false;
          delivery.root.assign(*root);
          delivery.path = table_->registeredPathOf(*root, scratch_);
          delivery.flags = flags;
          delivery.hasFileId = true;
        }
      }
    }
  }
  if (event.mask & IN_ISDIR) followDirectoryLocked(*watch, event, rest, restLength);
}

void FileWatcherInotify::followDirectoryLocked(const mf::watch::WatchTable::Watch& parent, const inotify_event& event,
                                               const char* rest, std::size_t restLength) {
  // The directory's paths, one below each path of its parent: the event
  // comes once for the inode, and each path follows it. From here on the
  // table changes, so parent is not looked at again.
  const std::size_t length = nameLength(event);
  paths_.resize(parent.paths.size());
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    mf::watch::joinPath(paths_[i], parent.paths[i].path, event.name, length);
  }
  // A directory that appears is watched by itself: it is reported, and the
  // walk that follows its report watches what lies below it before listing
  // it.
  if (event.mask & IN_CREATE) {
    for (const std::string& path : paths_) table_->watchOne(path);
  } else if (event.mask & IN_DELETE) {
    for (const std::string& path : paths_) table_->removeTree(path);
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
      mutex_.assertHeld();  // called here, under the lock
      if (!(other.mask & IN_MOVED_TO) || other.cookie != event.cookie) return true;
      const mf::watch::WatchTable::Watch* to = table_->find(other.wd);
      if (to != nullptr) {
        several = several || to->paths.size() > 1;
        target.emplace();
        mf::watch::joinPath(*target, to->paths.front().path, other.name, nameLength(other));
      }
      return false;
    });
    if (target && !several) {
      table_->moveTree(paths_.front(), *target);
      pairedCookies_.push_back(event.cookie);
    } else {
      for (const std::string& path : paths_) table_->removeTree(path);
    }
  } else if (event.mask & IN_MOVED_TO) {
    const auto paired = std::find(pairedCookies_.begin(), pairedCookies_.end(), event.cookie);
    if (paired != pairedCookies_.end()) {
      pairedCookies_.erase(paired);
    } else {
      // What the table still had at these paths was replaced.
      for (const std::string& path : paths_) {
        table_->removeTree(path);
        table_->watchOne(path);
      }
    }
  } else if (event.mask & IN_ATTRIB) {
    // It could not be watched so far (unreadable, say); perhaps it can now.
    for (const std::string& path : paths_) {
      if (!table_->isWatched(path)) table_->watchOne(path);
    }
  }
}

int FileWatcherInotify::pollTimeoutMs(std::chrono::steady_clock::time_point nextUnwatched,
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
    mf::MutexLock lock(mutex_);
    if (!table_) return static_cast<int>(std::min<long long>(timeout, INT_MAX));
    if (table_->anyUnwatched() || !table_->attached()) until(nextUnwatched);
    if (!table_->attached()) until(nextRetry);
  }
  return static_cast<int>(std::min<long long>(timeout, INT_MAX));
}

bool FileWatcherInotify::retryInotifyLocked() {
  mf::UniqueFd inotifyFd(initInotify());
  if (!inotifyFd.valid()) return false;
  spdlog::info("inotify started after it could not ({}), watching and scanning every backup folder",
               errnoText(startFailure_ ? startFailure_->error : 0));
  table_->attach(inotifyFd.get());
  inotifyFd_ = std::move(inotifyFd);
  startFailure_.reset();
  return true;
}

void FileWatcherInotify::rescanAll(RescanReason reason) {
  std::vector<Delivery> deliveries;
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return;
    for (const auto& root : table_->roots()) {
      if (root.second.gone) continue;
      Delivery delivery;
      delivery.rescan = true;
      delivery.reason = reason;
      delivery.root = root.first;
      deliveries.push_back(std::move(delivery));
    }
  }
  deliverAll(deliveries, deliveries.size());
}

void FileWatcherInotify::reportUnwatched(bool dropping) {
  if (dropping) return;
  bool attached = true;
  {
    mf::MutexLock lock(mutex_);
    attached = !table_ || table_->attached();
  }
  // Without inotify nothing is watched: every root is scanned again, which
  // the record snapshot keeps cheap (a change walk would hold every entry
  // of the folder in its cache at once).
  if (!attached) {
    rescanAll(RescanReason::NotWatched);
    return;
  }
  deliveryCount_ = 0;
  {
    mf::MutexLock lock(mutex_);
    if (!table_ || !table_->anyUnwatched()) return;
    for (const auto& root : table_->roots()) {
      if (root.second.gone) continue;
      for (const std::string& dir : table_->unwatchedTops(root.first)) {
        Delivery& delivery = nextDelivery();
        delivery.rescan = false;
        delivery.direct = true;
        delivery.root.assign(root.first);
        delivery.path = table_->registeredPathOf(root.first, dir);
        delivery.flags = 0;
        delivery.hasFileId = false;
      }
    }
  }
  deliver();
}

void FileWatcherInotify::followMounts(int mountInfoFd, bool dropping) {
  // A table that cannot be read now is compared the next time.
  if (!mf::watch::readMountInfo(mountInfoFd, mountNext_)) return;
  mountTableReads_.fetch_add(1);
  const mf::watch::MountChanges changes = mf::watch::diffMountInfo(mountText_, mountNext_);
  mountText_.swap(mountNext_);
  if (changes.empty()) return;
  bool rootsCovered = false;
  deliveryCount_ = 0;
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return;
    std::vector<std::string_view> followed;
    const auto follow = [&](const std::string& point, bool mounted) REQUIRES(mutex_) {
      // A point mounted and unmounted between two readings is followed once.
      if (std::find(followed.begin(), followed.end(), point) != followed.end()) return;
      followed.push_back(point);
      // A mount at or above a root makes its path lead to another directory:
      // the root is watched and scanned again where it leads now.
      const std::vector<std::string> covered = table_->rootsAtOrBelow(point);
      for (const std::string& root : covered) {
        if (!table_->detachRoot(root)) continue;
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
      const std::vector<std::string> containing = table_->rootsContaining(point);
      if (containing.empty()) return;
      table_->removeTree(point);
      spdlog::info("a file system was {} {}, walking it", mounted ? "mounted at" : "unmounted from", point);
      if (dropping) return;
      for (const std::string& root : containing) {
        Delivery& delivery = nextDelivery();
        delivery.rescan = false;
        delivery.direct = true;
        delivery.root.assign(root);
        delivery.path = table_->registeredPathOf(root, point);
        delivery.flags = 0;
        delivery.hasFileId = false;
      }
    };
    for (const std::string& point : changes.mounted) follow(point, true);
    for (const std::string& point : changes.unmounted) follow(point, false);
  }
  deliver();
  // The roots a mount covered are looked for at once, where their paths
  // lead now.
  if (rootsCovered) wakeChecker();
}

void FileWatcherInotify::overflowLocked(bool dropping) {
  spdlog::warn("inotify event queue overflowed, events were lost; rewatching and rescanning {} folder(s)",
               table_->roots().size());
  // Directories created while events were lost have no watch yet, and those
  // moved or deleted unseen have stale ones: the rescans see to both.
  havePrevious_ = false;
  if (dropping) return;
  for (const auto& root : table_->roots()) {
    if (root.second.gone) continue;
    Delivery& delivery = nextDelivery();
    delivery.rescan = true;
    delivery.direct = false;
    delivery.reason = RescanReason::EventsLost;
    delivery.root.assign(root.first);
    delivery.path.clear();
    delivery.flags = 0;
    delivery.hasFileId = false;
  }
}

FileWatcherInotify::Delivery& FileWatcherInotify::nextDelivery() {
  // Entries are reused across reads, so their strings keep their capacity.
  if (deliveryCount_ == deliveries_.size()) deliveries_.emplace_back();
  return deliveries_[deliveryCount_++];
}

void FileWatcherInotify::deliver() { deliverAll(deliveries_, deliveryCount_); }

void FileWatcherInotify::deliverAll(const std::vector<Delivery>& deliveries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Delivery& delivery = deliveries[i];
    if (FileWatcherImpl::exitWatcherThread_.load()) return;
    if (!delivery.rescan && !delivery.direct &&
        !walkrules::reportsEvent(delivery.root, delivery.path, delivery.flags, delivery.hasFileId)) {
      continue;
    }
    mf::MutexLock lock(sinkMutex_);
    if (closing_.load()) return;
    try {
      if (delivery.rescan) {
        if (rescanSink_) rescanSink_(delivery.root, delivery.reason);
      } else if (changeSink_) {
        changeSink_(delivery.path);
      }
    } catch (const std::exception& error) {
      spdlog::error("file change handler failed for {}: {}", delivery.rescan ? delivery.root : delivery.path,
                    error.what());
    } catch (...) {
      spdlog::error("file change handler failed for {}", delivery.rescan ? delivery.root : delivery.path);
    }
  }
}
