#include "watch/FileWatcherInotify.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BoundedCall.h"
#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "watch/RootCheck.h"

FileWatcherInotify::FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink)
    : FileWatcherInotify(std::move(changeSink), std::move(rescanSink), FileWatcherOptions()) {}

FileWatcherInotify::FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink, FileWatcherOptions options)
    : changeSink_(std::move(changeSink)), rescanSink_(std::move(rescanSink)), options_(std::move(options)) {}

FileWatcherInotify::~FileWatcherInotify() { shutdown(); }

void FileWatcherInotify::shutdown() {
  // No sink call starts from here on: the reader checks closing_ under
  // sinkMutex_ right before each call. Taking the mutex waits for the call in
  // progress, if any.
  closing_.store(true);
  { mf::MutexLock lock(sinkMutex_); }
  std::thread reader;
  std::thread checker;
  {
    mf::MutexLock lock(mutex_);
    reader = std::move(reader_);
    checker = std::move(checker_);
  }
  {
    // A look at the file system still waited for is left behind.
    mf::MutexLock lock(checkerMutex_);
    if (looking_) looking_->giveUp();
  }
  checkerWake_.notifyAll();
  wake();
  if (reader.joinable()) reader.join();
  if (checker.joinable()) checker.join();
}

namespace {

using mf::watch::resolvedDirectory;

// How long the checker waits for one look at the roots' paths.
constexpr std::chrono::seconds kLookBound{2};
// Looks left waiting for a file system that does not answer, at most; and
// the roots whose identity one pass looks at, at most (the rest in the
// next passes), so a great many roots cost a bounded look a second.
constexpr std::size_t kStuckLooks = 3;
constexpr std::size_t kIdentityLooksPerLook = 1000;

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool FileWatcherInotify::addPath(const backupDirInfo_t& info) {
  RootLocation location;
  location.answered = true;
  location.directory = resolvedDirectory(info.backupDir);
  return addRoot(info, location);
}

bool FileWatcherInotify::addRoot(const backupDirInfo_t& info, const RootLocation& location) {
  const std::string& dir = info.backupDir;
  if (dir.empty() || (location.answered && !location.directory)) return false;
  {
    mf::MutexLock lock(mutex_);
    if (table_ && location.directory && coveredLocked(*location.directory)) return false;
    // Where the path leads is not known: a root whose own path contains it
    // covers it.
    if (table_ && !location.directory && table_->realPathOf(dir)) return false;
    if (!ensureStartedLocked()) return false;
    if (location.directory) {
      // A folder that is a link to a directory is watched where the link
      // points, and reported under its own path.
      table_->addRoot(info, *location.directory);
    } else {
      // The file system did not say where the path leads: looked for like a
      // root that went away.
      table_->addRoot(info, std::string(mf::watch::trimmedRoot(dir)));
      table_->markGone(dir);
    }
    spdlog::info("监听中:{}", dir);
    if (!table_->anyLinked() && !table_->anyGone()) return true;
  }
  // The checker learns to look where the path leads now and then.
  wakeChecker();
  return true;
}

void FileWatcherInotify::wakeChecker() {
  {
    mf::MutexLock lock(checkerMutex_);
    checkNow_ = true;
  }
  checkerWake_.notifyAll();
}

FileWatcherInotify::WatchCounts FileWatcherInotify::watchCounts(const std::string& dir,
                                                                const std::string& resolved) const {
  mf::MutexLock lock(mutex_);
  WatchCounts counts;
  if (!table_) return counts;
  if (!table_->attached()) {
    // Nothing is watched: the folder is one unwatched tree.
    counts.unwatched = table_->realPathOf(dir) ? 1 : 0;
    return counts;
  }
  const std::string real = table_->realPathOf(dir).value_or(resolved);
  counts.watched = table_->watchedUnder(real);
  counts.unwatched = table_->unwatchedUnder(real);
  return counts;
}

std::optional<FileWatcherInotify::StartFailure> FileWatcherInotify::startFailure() const {
  mf::MutexLock lock(mutex_);
  return startFailure_;
}

bool FileWatcherInotify::rootGone(const std::string& root) const {
  mf::MutexLock lock(mutex_);
  if (!table_) return false;
  const auto found = table_->roots().find(root);
  return found != table_->roots().end() && found->second.gone;
}

bool FileWatcherInotify::watchDirectory(const std::string& dir) {
  std::optional<std::string> real;
  const mf::watch::WatchTable* table = nullptr;
  {
    mf::MutexLock lock(mutex_);
    // Without inotify the roots are walked for changes instead.
    if (!table_ || !table_->attached()) return false;
    table = table_.get();
    real = table_->realPathOf(dir);
    if (!real) return false;
  }
  // The system looks the path up, which a file system that does not answer
  // holds: without the lock, so only the walking thread waits. The table
  // lives as long as the watcher, and the call uses none of its state.
  const int wd = table->callAddWatch(*real);
  const int error = wd < 0 ? errno : 0;
  const bool directory = wd >= 0 || mf::filesystem::isDir(*real);
  bool gone = false;
  {
    mf::MutexLock lock(mutex_);
    const bool anyUnwatched = table_->anyUnwatched();
    if (table_->placed(*real, wd, error)) {
      if (!table_->wantsIdentity(*real)) return true;
    } else {
      // The reader may sleep without a time-out: it learns to report the
      // directory now without a watch.
      if (!anyUnwatched && table_->anyUnwatched()) wakeLocked();
      // A root that went away before its first walk watched it is looked
      // for like one that went away later.
      gone = !directory && rootsGoneLocked(*real);
    }
  }
  if (gone) wakeChecker();
  if (wd < 0) return false;
  identifyRoot(*real);
  return true;
}

void FileWatcherInotify::identifyRoot(const std::string& real) {
  // Asked after the watch was placed: a directory that replaced it in the
  // meantime makes the root look moved at the next check, and rescanned,
  // which costs a walk and loses nothing.
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  bool first = false;
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return;
    first = !table_->anyIdentified();
    table_->identify(real, st.st_dev, st.st_ino);
  }
  // The checker learns there is something to look at now and then.
  if (first) wakeChecker();
}

std::uint64_t FileWatcherInotify::beginTreeWalk() {
  mf::MutexLock lock(mutex_);
  return table_ ? table_->beginTreeWalk() : 0;
}

void FileWatcherInotify::treeWalkDone(const std::string& root, std::uint64_t mark) {
  mf::MutexLock lock(mutex_);
  if (!table_ || table_->roots().count(root) == 0 || table_->roots().at(root).gone) return;
  const std::size_t removed = table_->sweep(root, mark);
  if (removed != 0) spdlog::info("{} watches of directories that are gone removed: {}", removed, root);
}

bool FileWatcherInotify::removePath(const std::string& path) {
  mf::MutexLock lock(mutex_);
  if (!table_) return false;
  // The roots inside path are path itself and those starting with path and
  // a "/"; path sorts before the others.
  const auto& roots = table_->roots();
  auto inside = roots.find(path);
  if (inside == roots.end()) {
    const std::string below = path + "/";
    inside = roots.lower_bound(below);
    if (inside == roots.end() || inside->first.compare(0, below.size(), below) != 0) return false;
  }
  const std::string key = inside->first;
  table_->removeRoot(key);
  return true;
}

bool FileWatcherInotify::pathInWatches(const std::string& path) {
  mf::MutexLock lock(mutex_);
  if (!table_) return false;
  const std::optional<std::string> real = table_->realPathOf(path);
  return real && coveredLocked(*real);
}

bool FileWatcherInotify::coveredLocked(const std::string& real) const {
  bool covered = false;
  mf::filesystem::forEachSubsetAncestor(mf::watch::trimmedRoot(real), [&](std::string_view ancestor) {
    mutex_.assertHeld();  // called here, under the caller's lock
    covered = covered || !table_->rootsAt(std::string(ancestor)).empty();
  });
  return covered;
}

std::size_t FileWatcherInotify::watchCount() const {
  mf::MutexLock lock(mutex_);
  return table_ ? table_->size() : 0;
}

std::vector<std::string> FileWatcherInotify::watchedDirectories() const {
  mf::MutexLock lock(mutex_);
  return table_ ? table_->paths() : std::vector<std::string>();
}

void FileWatcherInotify::simulateOverflow() {
  overflowRequested_.store(true);
  wake();
}

int FileWatcherInotify::initInotify() const {
  return options_.initInotify ? options_.initInotify() : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool FileWatcherInotify::ensureStartedLocked() {
  if (table_) return true;
  // Without inotify the watcher still runs: its roots are registered and
  // walked for changes, and inotify is tried again until it starts.
  mf::UniqueFd inotifyFd(initInotify());
  if (!inotifyFd.valid()) {
    const int error = errno;
    spdlog::error(
        "inotify_init1 failed: {}; the user's inotify instances (fs.inotify.max_user_instances) may be used up. "
        "Until file events can start, every backup folder is scanned again every {:g} s, and inotify is "
        "tried again every {:g} s",
        errnoText(error), std::chrono::duration<double>(options_.unwatchedRescan).count(),
        std::chrono::duration<double>(options_.inotifyRetry).count());
    startFailure_ = StartFailure{error, unixMillisNow(), options_.unwatchedRescan};
  }
  mf::UniqueFd wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd.valid()) {
    spdlog::error("eventfd failed: {}", errnoText(errno));
    return false;
  }
  auto table = std::make_unique<mf::watch::WatchTable>(inotifyFd.valid() ? inotifyFd.get() : -1, options_.addWatch);
  table->setUnwatchedRescanSeconds(std::chrono::duration<double>(options_.unwatchedRescan).count());
  overflowRequested_.store(false);
  try {
    reader_ = std::thread(&FileWatcherInotify::readerLoop, this, inotifyFd.valid() ? inotifyFd.get() : -1, wakeFd.get(),
                          openMountTable());
  } catch (const std::system_error& error) {
    spdlog::error("file watcher thread not started: {}", error.what());
    return false;
  }
  try {
    checker_ = std::thread(&FileWatcherInotify::checkerLoop, this);
  } catch (const std::system_error& error) {
    // Roots that go away are not looked for; events still come.
    spdlog::error("file watcher's root checker not started: {}", error.what());
  }
  inotifyFd_ = std::move(inotifyFd);
  wakeFd_ = std::move(wakeFd);
  table_ = std::move(table);
  return true;
}

void FileWatcherInotify::wake() {
  mf::MutexLock lock(mutex_);
  wakeLocked();
}

void FileWatcherInotify::wakeLocked() {
  if (!wakeFd_.valid()) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = write(wakeFd_.get(), &one, sizeof(one));
}

bool FileWatcherInotify::rootsGoneLocked(const std::string& path) {
  bool gone = false;
  for (const std::string& root : table_->rootsAt(path)) {
    if (!table_->markGone(root)) continue;
    spdlog::warn("the backup folder went away, watching for it to come back: {}", root);
    gone = true;
  }
  // Nothing is reported from where it went, nor from a half-deleted tree.
  if (gone) table_->removeTree(path);
  return gone;
}

void FileWatcherInotify::checkerLoop() {
  try {
    bool again = false;  // something to look at again after goneRootPoll
    for (;;) {
      {
        mf::MutexLock lock(checkerMutex_);
        const auto woken = [this]() REQUIRES(checkerMutex_) { return closing_.load() || checkNow_; };
        if (again) {
          checkerWake_.waitFor(lock, options_.goneRootPoll, woken);
        } else {
          checkerWake_.wait(lock, woken);
        }
        if (closing_.load()) return;
        checkNow_ = false;
      }
      again = lookForRoots(FileWatcherImpl::exitWatcherThread_.load());
    }
  } catch (const std::exception& error) {
    spdlog::error("file watcher's root checker ended: {}", error.what());
  }
}

bool FileWatcherInotify::lookForRoots(bool dropping) {
  // Looks that were left waiting and have ended since free their roots.
  stuckLooks_.erase(std::remove_if(stuckLooks_.begin(), stuckLooks_.end(),
                                   [](const StuckLook& stuck) { return !stuck.call->running(); }),
                    stuckLooks_.end());
  const auto stuckOn = [this](const std::string& root) {
    return std::any_of(stuckLooks_.begin(), stuckLooks_.end(),
                       [&](const StuckLook& stuck) { return stuck.root == root; });
  };
  // What to look at: the roots that went away (is a directory there
  // again?), those reached through links (do they lead elsewhere now?) and
  // the rest whose directory is known (does the path still lead to it?), a
  // pass of them at a time.
  std::vector<mf::watch::RootLook> looks;
  bool again = false;
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return false;
    const auto lookAt = [](const std::string& path, const mf::watch::WatchTable::Root& root) {
      mf::watch::RootLook look;
      look.root = path;
      look.gone = root.gone;
      look.linked = root.linked();
      look.real = root.real;
      look.identified = root.identified;
      look.device = root.device;
      look.inode = root.inode;
      return look;
    };
    const auto identityOnly = [](const mf::watch::WatchTable::Root& root) {
      return !root.gone && !root.linked() && root.identified;
    };
    std::size_t identities = 0;
    for (const auto& [path, root] : table_->roots()) {
      if (!root.gone && !root.linked() && !root.identified) continue;
      again = true;
      if (stuckOn(path)) continue;
      if (identityOnly(root)) {
        ++identities;
      } else {
        looks.push_back(lookAt(path, root));
      }
    }
    // The roots known by their identity alone, a pass's worth, from where
    // the last pass stopped; only those are copied.
    if (identities > 0) {
      const std::size_t count = std::min(identities, kIdentityLooksPerLook);
      const std::size_t first = identityOffset_ % identities;
      std::size_t rank = 0;
      for (const auto& [path, root] : table_->roots()) {
        if (!identityOnly(root) || stuckOn(path)) continue;
        if ((rank++ + identities - first) % identities < count) looks.push_back(lookAt(path, root));
      }
      identityOffset_ = first + count;
    }
  }
  if (looks.empty()) return again;
  if (stuckLooks_.size() >= kStuckLooks) return true;
  // The file system may not answer: the paths are looked at on a thread of
  // their own, and the answers taken as they come. A look that does not end
  // in time is left behind, holding back only the root it waits on.
  struct Answers {
    mf::Mutex mutex;
    std::vector<mf::watch::RootAnswer> found GUARDED_BY(mutex);
    bool abandoned GUARDED_BY(mutex) = false;
  };
  auto answers = std::make_shared<Answers>();
  auto call = BoundedCall<bool>::start([answers, looks] {
    for (const mf::watch::RootLook& look : looks) {
      {
        mf::MutexLock lock(answers->mutex);
        if (answers->abandoned) break;
      }
      mf::watch::RootAnswer answer = mf::watch::lookAtRoot(look);
      mf::MutexLock lock(answers->mutex);
      answers->found.push_back(std::move(answer));
    }
    return true;
  });
  if (!call) return true;
  {
    mf::MutexLock lock(checkerMutex_);
    looking_ = call;
    if (closing_.load()) call->giveUp();
  }
  const bool ended = call->wait(std::chrono::steady_clock::now() + kLookBound).has_value();
  std::vector<mf::watch::RootAnswer> found;
  {
    mf::MutexLock lock(answers->mutex);
    found = answers->found;
    answers->abandoned = !ended;
  }
  if (!ended) {
    if (closing_.load()) return false;
    const std::string& root = looks[std::min(found.size(), looks.size() - 1)].root;
    stuckLooks_.push_back(StuckLook{call, root});
    spdlog::warn("no answer from the file system while looking at the path of a backup folder: {}", root);
  }
  std::vector<Delivery> deliveries;
  {
    mf::MutexLock lock(mutex_);
    if (!table_) return false;
    for (std::size_t i = 0; i < found.size() && i < looks.size(); ++i) {
      const mf::watch::RootLook& look = looks[i];
      const mf::watch::RootAnswer& answer = found[i];
      const auto root = table_->roots().find(look.root);
      if (root == table_->roots().end()) continue;  // removed meanwhile
      // Changed meanwhile (gone, back, watched again): the next look tells.
      if (root->second.gone != look.gone || root->second.real != look.real ||
          root->second.identified != look.identified ||
          (look.identified && (root->second.device != look.device || root->second.inode != look.inode))) {
        continue;
      }
      if (!look.gone) {
        if (answer.failed || !answer.left) continue;
        // Its path leads elsewhere now (a parent renamed, a link changed, the
        // folder made again): it went away, and is back where it leads.
        if (table_->detachRoot(look.root)) {
          spdlog::warn("the backup folder went away, watching for it to come back: {}", look.root);
        }
      }
      if (!answer.directory || !root->second.gone) continue;
      // Its walk, which the rescan leads to, watches the root first.
      table_->markBack(look.root, *answer.directory);
      spdlog::info("the backup folder is back, watching and scanning it again: {}", look.root);
      if (dropping) continue;
      Delivery delivery;
      delivery.rescan = true;
      delivery.reason = RescanReason::RootBack;
      delivery.root = look.root;
      deliveries.push_back(std::move(delivery));
    }
  }
  deliverAll(deliveries, deliveries.size());
  return true;
}
