#include "backup/BackupManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BoundedCall.h"
#include "base/CoarseClock.h"
#include "base/ErrnoText.h"
#include "base/Globals.h"
#include "base/Mutex.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "fs/TreeWalker.h"
#include "fs/WalkRules.h"
#include "watch/FileWatcherInotify.h"

namespace fsys = mf::filesystem;

BackupManager::BackupManager() : BackupManager(agentTiming()) {}

namespace {

// A number of seconds from the environment: 0 turns the thing off; unset,
// negative, past `most` or not a number is the default.
std::chrono::milliseconds secondsSetting(const char* name, std::chrono::milliseconds fallback, long long most) {
  const char* configured = std::getenv(name);
  if (configured == nullptr || *configured == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(configured, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0 || seconds > most) {
    spdlog::warn("{} is not a number of seconds from 0 to {}: {}; using {} s", name, most, configured,
                 fallback.count() / 1000);
    return fallback;
  }
  return std::chrono::seconds(seconds);
}

FileWatcherOptions agentWatcherOptions() {
  FileWatcherOptions options;
  options.unwatchedRescan = BackupManager::unwatchedRescanInterval();
  return options;
}

}  // namespace

std::chrono::milliseconds BackupManager::unwatchedRescanInterval() {
  const char* configured = std::getenv("KELVRA_UNWATCHED_RESCAN_SECONDS");
  const long long seconds = configured != nullptr ? std::strtoll(configured, nullptr, 10) : 0;
  // At least a second, at most a day; anything else (unset, not a number) is
  // the default.
  if (seconds < 1 || seconds > 86400) return std::chrono::minutes(10);
  return std::chrono::seconds(seconds);
}

BackupDir::Timing BackupManager::agentTiming() {
  BackupDir::Timing timing;
  constexpr long long kThirtyDays = 30LL * 86400;
  timing.reconcileEvery = secondsSetting("KELVRA_RECONCILE_SECONDS", timing.reconcileEvery, kThirtyDays);
  timing.reconcileRemoteEvery =
      secondsSetting("KELVRA_RECONCILE_REMOTE_SECONDS", timing.reconcileRemoteEvery, kThirtyDays);
  return timing;
}

BackupManager::BackupManager(BackupDir::Timing timing) : BackupManager(timing, agentWatcherOptions()) {}

// The folders' FolderWatches: the watcher's per-directory calls, until the
// manager closes it before its watcher goes. The folders hold it shared, so
// a folder kept after its manager went (its threads blocked in a file
// system that does not answer) still has one, which then does nothing. The
// watcher's calls may wait for the file system, so no lock is held across
// them: the watcher itself stays alive while one runs. Thread-safe: the
// folders' walking threads call it, the manager closes it.
class BackupManager::WatcherLink : public FolderWatches {
 public:
  explicit WatcherLink(std::shared_ptr<FileWatcherImpl> watcher) : watcher_(std::move(watcher)) {}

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
  std::shared_ptr<FileWatcherImpl> current() {
    mf::MutexLock lock(mutex_);
    return watcher_;
  }

  mf::Mutex mutex_;
  std::shared_ptr<FileWatcherImpl> watcher_ GUARDED_BY(mutex_);  // null once closed
};

FileWatcherImpl::Factory BackupManager::inotifyWatcher(FileWatcherOptions options) {
  return [options = std::move(options)](FileWatcherImpl::ChangeSink changeSink,
                                        FileWatcherImpl::RescanSink rescanSink) -> std::unique_ptr<FileWatcherImpl> {
    return std::make_unique<FileWatcherInotify>(std::move(changeSink), std::move(rescanSink), options);
  };
}

BackupManager::BackupManager(BackupDir::Timing timing, FileWatcherOptions watcherOptions, std::size_t scanLimit,
                             Uploader* uploader)
    : BackupManager(timing, inotifyWatcher(std::move(watcherOptions)), scanLimit, uploader) {}

BackupManager::BackupManager(BackupDir::Timing timing, FileWatcherImpl::Factory makeWatcher, std::size_t scanLimit,
                             Uploader* uploader)
    : timing_(timing),
      uploader_(uploader != nullptr ? uploader : defaultUploader()),
      scanSlots_(std::make_shared<ScanSlots>(scanLimit)),
      flusher_(std::make_shared<BatchFlusher>(timing.flushAge)),
      fileWatcher_(makeWatcher ? makeWatcher([this](const std::string& path) { signalFileChange(path); },
                                             [this](const std::string& root, FileWatcherImpl::RescanReason reason) {
                                               signalRescan(root, reason);
                                             })
                               : nullptr),
      watcherLink_(std::make_shared<WatcherLink>(fileWatcher_)) {
  try {
    stuckWatch_ = std::thread(&BackupManager::maintenanceLoop, this);
  } catch (const std::system_error& error) {
    spdlog::error("the folders' maintenance thread is not started: {}", error.what());
  }
}

namespace {

// Folders given up with threads still running (blocked in a file system
// that does not answer), kept with what those threads use until they end.
// Never destroyed itself: such a thread may still run when the process ends.
class KeptAside {
 public:
  static KeptAside& instance() {
    static KeptAside* const kept = new KeptAside();
    return *kept;
  }
  void keep(std::unique_ptr<BackupDir> dir) {
    mf::MutexLock lock(mutex_);
    reapLocked();
    dirs_.push_back(std::move(dir));
  }
  std::size_t count() {
    mf::MutexLock lock(mutex_);
    reapLocked();
    return dirs_.size();
  }

 private:
  void reapLocked() REQUIRES(mutex_) {
    dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(),
                               [](const std::unique_ptr<BackupDir>& dir) { return dir->threadsGone(); }),
                dirs_.end());
  }
  mf::Mutex mutex_;
  std::vector<std::unique_ptr<BackupDir>> dirs_ GUARDED_BY(mutex_);
};

}  // namespace

std::size_t BackupManager::keptAside() { return KeptAside::instance().count(); }

BackupManager::~BackupManager() {
  {
    mf::MutexLock lock(stuckWatchMutex_);
    stuckWatchClosing_ = true;
  }
  stuckWatchWake_.notifyAll();
  if (stuckWatch_.joinable()) stuckWatch_.join();
  // No walk reaches the watcher from here on.
  watcherLink_->close();
  // First the watcher's threads, outside dirsMutex_: its shutdown waits for
  // a callback in progress, which may itself be waiting for dirsMutex_.
  if (fileWatcher_) fileWatcher_->shutdown();
  std::vector<std::unique_ptr<BackupDir>> dirs;
  {
    mf::MutexLock lock(dirsMutex_);
    byPath_.clear();
    byResolvedPath_.clear();
    dirs.swap(backupDirs_);
  }
  stopAndForget(std::move(dirs));
}

void BackupManager::stopAndForget(std::vector<std::unique_ptr<BackupDir>> dirs) {
  if (dirs.empty()) return;
  for (auto& dir : dirs) dir->requestStopAll();
  // One bound for all of them: a logout of many folders on a share that no
  // longer answers waits once.
  const auto deadline = std::chrono::steady_clock::now() + timing_.stopBound;
  for (auto& dir : dirs) {
    if (dir->waitStopped(deadline)) continue;
    spdlog::warn(
        "the threads of the folder did not end within {} ms (the file system does not answer); kept aside "
        "until they do: {}",
        timing_.stopBound.count(), dir->dirInfo().backupDir);
    // Its scan's slot goes to the next folder waiting.
    scanSlots_->startNext(scanSlots_->giveUp(dir->scanClaim()));
    KeptAside::instance().keep(std::move(dir));
  }
}

void BackupManager::maintenanceLoop() {
  mf::MutexLock lock(stuckWatchMutex_);
  std::chrono::nanoseconds wait = std::chrono::seconds(1);
  auto lastMaintained = std::chrono::steady_clock::now();
  while (!stuckWatchClosing_) {
    stuckWatchWake_.waitFor(lock, wait, [this]() REQUIRES(stuckWatchMutex_) { return stuckWatchClosing_; });
    if (stuckWatchClosing_) return;
    lock.unlock();
    try {
      for (ScanSlots::Claim& next : scanSlots_->releaseStuck(timing_.stuckAfter)) {
        scanSlots_->startNext(std::move(next));
      }
      // The flusher's pass never waits for a folder's worker or file system.
      const std::int64_t now = mf::coarseMonotonicNs();
      const std::int64_t due = flusher_->pass(now);
      wait = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1),
                                                std::chrono::nanoseconds(std::max<std::int64_t>(due - now, 0)));
      // The folders once a second, however often the flusher comes.
      const auto steadyNow = std::chrono::steady_clock::now();
      if (steadyNow - lastMaintained >= std::chrono::seconds(1)) {
        lastMaintained = steadyNow;
        maintainFolders();
      }
    } catch (const std::exception& error) {
      spdlog::error("folder maintenance failed: {}", error.what());
    }
    lock.lock();
  }
}

void BackupManager::maintainFolders() {
  const auto now = std::chrono::steady_clock::now();
  mf::MutexLock lock(dirsMutex_);
  for (auto& dir : backupDirs_) {
    const std::string& path = dir->dirInfo().backupDir;
    dir->maintain(now, [&] { return fileWatcher_ && fileWatcher_->rootGone(path); });
  }
}

bool BackupManager::isBackupDirExistLocked(const std::string& path) const { return byPath_.count(path) != 0; }

bool BackupManager::isBackupDirExist(const std::string& path) {
  mf::MutexLock lock(dirsMutex_);
  return isBackupDirExistLocked(path);
}

bool BackupManager::createBuckupDir(backupDirInfo_t info) {
  createBuckupDirs({std::move(info)});
  return true;
}

std::vector<BackupManager::Location> BackupManager::locate(const std::vector<std::string>& paths,
                                                           std::chrono::milliseconds bound) {
  // Filled as the answers come, so those before a path that does not answer
  // are there when the wait ends.
  struct Answers {
    mf::Mutex mutex;
    std::vector<Location> found GUARDED_BY(mutex);
  };
  auto answers = std::make_shared<Answers>();
  const auto call = BoundedCall<bool>::start([answers, paths] {
    for (const std::string& path : paths) {
      Location location;
      location.answered = true;
      location.resolved = fsys::resolvedPath(path);
      location.directory = location.resolved && fsys::isDir(*location.resolved);
      location.temporary = fsys::isSystemTempFolder(path, location.resolved.value_or(path));
      mf::MutexLock lock(answers->mutex);
      answers->found.push_back(std::move(location));
    }
    return true;
  });
  if (call) call->wait(std::chrono::steady_clock::now() + bound);
  std::vector<Location> locations(paths.size());
  mf::MutexLock lock(answers->mutex);
  for (std::size_t i = 0; i < answers->found.size(); ++i) locations[i] = answers->found[i];
  for (std::size_t i = answers->found.size(); i < paths.size(); ++i) {
    if (i == answers->found.size()) {
      spdlog::warn("no answer from the file system within {} ms about {}: registered by its path alone", bound.count(),
                   paths[i]);
    }
    // Without an answer only the path itself tells.
    locations[i].temporary = fsys::isSystemTemp(paths[i]);
  }
  return locations;
}

void BackupManager::createBuckupDirs(const std::vector<backupDirInfo_t>& infos) {
  std::vector<std::string> paths;
  paths.reserve(infos.size());
  for (const backupDirInfo_t& info : infos) paths.push_back(info.backupDir);
  // Outside the lock: the file system may take long to answer.
  const std::vector<Location> locations = locate(paths, registrationBound);
  mf::MutexLock lock(dirsMutex_);
  for (std::size_t i = 0; i < infos.size(); ++i) createLocked(infos[i], locations[i]);
}

void BackupManager::createLocked(backupDirInfo_t info, const Location& location) {
  if (isBackupDirExistLocked(info.backupDir)) return;
  // Two spellings of one directory (a link to it, say) are one folder: it
  // would be uploaded twice, and both would share its watches.
  std::string resolved = location.resolved.value_or(info.backupDir);
  const auto same = byResolvedPath_.find(resolved);
  if (same != byResolvedPath_.end()) {
    spdlog::info("the folder is registered already as {}: {}", same->second, info.backupDir);
    return;
  }
  // The root is registered here; its first full scan watches each directory
  // right before it lists it, so an entry created after the listing is
  // reported as a change, and this thread walks nothing. Refused for a folder
  // inside a watched root: its changes arrive through the outer root, whose
  // watches its walks keep up as well. A folder whose directory is not there
  // (yet) is looked for like one that went away, and scanned and watched
  // once it is there.
  if (fileWatcher_) {
    fileWatcher_->addRoot(info, rootLocation(location));
    fileWatcher_->start();
  }
  BackupDir::Services services;
  services.uploader = uploader_;
  services.scanSlots = scanSlots_;
  services.flusher = flusher_;
  services.scanThreads = scanThreads_;
  if (fileWatcher_) services.watches = watcherLink_;
  services.inTemporaryDirectory = location.temporary;
  backupDirs_.push_back(std::make_unique<BackupDir>(info, timing_, std::move(services)));
  BackupDir& dir = *backupDirs_.back();
  byPath_.emplace(info.backupDir, Registration{&dir, nextOrder_++, resolved});
  byResolvedPath_.emplace(std::move(resolved), info.backupDir);
  dir.traversalDir(info.backupDir);
}

bool BackupManager::deleteBuckupDir(const std::string& path) {
  mf::MutexLock lock(dirsMutex_);
  // Paths are unique among the folders: at most one matches.
  const auto found = byPath_.find(path);
  if (found != byPath_.end()) {
    BackupDir* dir = found->second.dir;
    const auto place = std::find_if(backupDirs_.begin(), backupDirs_.end(),
                                    [dir](const std::unique_ptr<BackupDir>& each) { return each.get() == dir; });
    std::vector<std::unique_ptr<BackupDir>> removed;
    removed.push_back(std::move(*place));
    backupDirs_.erase(place);
    byResolvedPath_.erase(found->second.resolved);
    byPath_.erase(found);
    stopAndForget(std::move(removed));
    if (fileWatcher_ && fileWatcher_->removePath(path)) rerootInside(path);
  }
  if (backupDirs_.empty() && fileWatcher_) fileWatcher_->stop();
  return true;
}

FileWatcherImpl::RootLocation BackupManager::rootLocation(const Location& location) {
  FileWatcherImpl::RootLocation root;
  // No directory there: looked for, as for a path the file system did not
  // answer about.
  root.answered = location.answered && location.directory;
  if (root.answered) root.directory = location.resolved;
  return root;
}

void BackupManager::rerootInside(const std::string& removed) {
  // Folders inside the removed one had their changes through its watches:
  // each becomes a watched root of its own (those inside another watched
  // root are refused again), looked for at once and rescanned, which
  // watches its tree. Nothing is asked of the file system here.
  // Outer ones first: a folder inside another of them is covered by it.
  std::vector<const backupDirInfo_t*> inside;
  for (const auto& dir : backupDirs_) {
    if (fsys::isSubsetPath(removed, dir->dirInfo().backupDir)) inside.push_back(&dir->dirInfo());
  }
  std::sort(inside.begin(), inside.end(), [](const backupDirInfo_t* a, const backupDirInfo_t* b) {
    return a->backupDir.size() < b->backupDir.size();
  });
  for (const backupDirInfo_t* info : inside) {
    if (!fileWatcher_->addRoot(*info, rootLocation(Location()))) continue;
    spdlog::info("the folder is watched by itself now that {} is removed: {}", removed, info->backupDir);
  }
}

bool BackupManager::enableBuckup(const std::string& path, bool enable) {
  mf::MutexLock lock(dirsMutex_);
  const auto found = byPath_.find(path);
  if (found == byPath_.end()) return false;
  BackupDir* dir = found->second.dir;
  if (enable) {
    dir->traversalDir(dir->dirInfo().backupDir);
  } else {
    dir->pauseTraversal();
  }
  return true;
}

bool BackupManager::logout() {
  g_logout_.store(true);
  mf::MutexLock lock(dirsMutex_);
  if (fileWatcher_) fileWatcher_->stop();
  // Folders still waiting for a scan slot go first, so that no ending scan
  // hands its slot to a folder about to be stopped.
  std::vector<std::unique_ptr<BackupDir>> dirs;
  dirs.reserve(backupDirs_.size());
  for (auto it = backupDirs_.rbegin(); it != backupDirs_.rend(); ++it) dirs.push_back(std::move(*it));
  byPath_.clear();
  byResolvedPath_.clear();
  backupDirs_.clear();
  for (const auto& dir : dirs) {
    if (fileWatcher_) fileWatcher_->removePath(dir->dirInfo().backupDir);
  }
  stopAndForget(std::move(dirs));
  return true;
}

BackupDir* BackupManager::getBackupDirLocked(const std::string& path) const {
  // Asks nothing of the file system, which may not answer: whether the entry
  // is still there is the folder's change threads' to find out.
  if (path.empty()) return nullptr;
  // The first folder in registration order among those containing path.
  const Registration* first = nullptr;
  fsys::forEachSubsetAncestor(path, [&](std::string_view ancestor) {
    dirsMutex_.assertHeld();  // called here, under the caller's lock
    const auto found = byPath_.find(std::string(ancestor));
    if (found != byPath_.end() && (first == nullptr || found->second.order < first->order)) first = &found->second;
  });
  return first != nullptr ? first->dir : nullptr;
}

BackupDir* BackupManager::getBackupDir(std::string path) {
  mf::MutexLock lock(dirsMutex_);
  return getBackupDirLocked(path);
}

void BackupManager::signalFileChange(const std::string& path) {
  mf::MutexLock lock(dirsMutex_);
  onFileChange(path);
}

void BackupManager::onFileChange(std::string path) {
  if (filtering(path)) return;
  if (BackupDir* dir = getBackupDirLocked(path)) dir->changeTask(path);
}

std::vector<FolderStatus> BackupManager::folderStatuses() {
  mf::MutexLock lock(dirsMutex_);
  std::vector<FolderStatus> out;
  out.reserve(backupDirs_.size());
  const std::optional<FileWatcherImpl::StartFailure> notWatching =
      fileWatcher_ ? fileWatcher_->startFailure() : std::nullopt;
  // Said of every folder as long as it lasts; a folder's own error stays in
  // front.
  const std::string notWatchingError =
      notWatching ? "file events cannot start (inotify_init1: " + errnoText(notWatching->error) +
                        "; fs.inotify.max_user_instances may be used up): changes are found by scanning the folder "
                        "every " +
                        fmt::format("{:g}", std::chrono::duration<double>(notWatching->rescanEvery).count()) + " s"
                  : std::string();
  for (auto& dir : backupDirs_) {
    FolderStatus status = dir->status();
    if (fileWatcher_) {
      const FileWatcherImpl::WatchCounts counts =
          fileWatcher_->watchCounts(status.path, byPath_.at(status.path).resolved);
      status.watched = static_cast<long long>(counts.watched);
      status.unwatched = static_cast<long long>(counts.unwatched);
      if (fileWatcher_->rootGone(status.path)) status.state = "gone";
      if (notWatching && counts.unwatched > 0 && status.lastError.empty()) {
        status.lastError = notWatchingError;
        status.lastErrorMs = notWatching->sinceMs;
      }
    }
    out.push_back(std::move(status));
  }
  return out;
}

void BackupManager::signalRescan(const std::string& root, FileWatcherImpl::RescanReason reason) {
  mf::MutexLock lock(dirsMutex_);
  for (auto& dir : backupDirs_) {
    const std::string& folder = dir->dirInfo().backupDir;
    if (!fsys::isSubsetPath(root, folder)) continue;
    if (reason == FileWatcherImpl::RescanReason::EventsLost) {
      spdlog::warn("file events were lost, scanning the folder again: {}", folder);
    } else if (reason == FileWatcherImpl::RescanReason::WatchesStarted) {
      spdlog::info("file events started, watching and scanning the folder again: {}", folder);
    } else if (reason == FileWatcherImpl::RescanReason::NotWatched) {
      spdlog::info("file events cannot start, scanning the folder for changes: {}", folder);
    } else {
      spdlog::info("the folder is back, scanning it again: {}", folder);
    }
    dir->rescan();
  }
}

bool BackupManager::filtering(const std::string& path) { return walkrules::isClientOwnFile(path); }

namespace {

// The counting walk of the statistics: the files the walk rules count and
// their sizes (a link's own), temporary directories walked, nothing in the
// temporary directory; it ends early once logged out.
class CountingVisitor : public mf::filesystem::WalkVisitor {
 public:
  CountingVisitor(long long& fileCount, long long& totalSize) : fileCount_(fileCount), totalSize_(totalSize) {}

  bool enterDirectory(const std::string& path, std::uint32_t, int) override {
    return walkrules::entersDirectory(walkrules::Walk::Statistics, path);
  }
  bool visitEntry(const mf::filesystem::WalkEntry& entry, std::uint32_t*, int) override {
    const walkrules::Decision decision = walkrules::decide(walkrules::Walk::Statistics, entry.path, entry.directory());
    if (decision.keep) {
      fileCount_ += 1;
      totalSize_ += static_cast<long long>(entry.st.st_size);
    }
    return decision.descend;
  }
  void cannotOpen(const std::string& path, int) override { spdlog::info("Cannot open directory:  {}", path); }
  void cannotStat(const std::string& path, int) override { spdlog::info("Cannot access {}", path); }

 private:
  long long& fileCount_;
  long long& totalSize_;
};

}  // namespace

void BackupManager::traversalDir(const std::string& path, long long& fileCount, long long& totalSize) {
  // A link into the temporary directory counts as that directory.
  if (fsys::isSystemTempFolder(path, fsys::resolvedPath(path).value_or(path))) return;
  CountingVisitor visitor(fileCount, totalSize);
  mf::filesystem::WalkOptions options;
  options.stop = [] { return g_logout_.load(); };
  options.noDoubleSlash = true;
  mf::filesystem::walkTree(path, visitor, options);
}

bool BackupManager::isSyncRootDir(const std::string& /*path*/) { return false; }

bool BackupManager::isMountDiskDir(const std::string& /*path*/) { return false; }

std::size_t BackupManager::folderCount() {
  mf::MutexLock lock(dirsMutex_);
  return backupDirs_.size();
}
