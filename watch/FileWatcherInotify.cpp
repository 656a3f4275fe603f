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

#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "watch/RootCheck.h"

FileWatcherInotify::FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink)
    : FileWatcherInotify(std::move(changeSink), std::move(rescanSink), FileWatcherOptions()) {}

FileWatcherInotify::FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink, FileWatcherOptions options)
    : options_(std::move(options)),
      sinks_(std::move(changeSink), std::move(rescanSink)),
      state_(options_.initInotify),
      checker_(state_, sinks_, options_.goneRootPoll),
      reader_(state_, sinks_, checker_, options_) {}

FileWatcherInotify::~FileWatcherInotify() { shutdown(); }

void FileWatcherInotify::shutdown() {
  sinks_.close();
  checker_.stop();
  reader_.stop();
}

namespace {

using mf::watch::resolvedDirectory;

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
    mf::MutexLock lock(state_.mutex);
    if (state_.table && location.directory && coveredLocked(*location.directory)) return false;
    // Where the path leads is not known: a root whose own path contains it
    // covers it.
    if (state_.table && !location.directory && state_.table->realPathOf(dir)) return false;
    if (!ensureStartedLocked()) return false;
    if (location.directory) {
      // A folder that is a link to a directory is watched where the link
      // points, and reported under its own path.
      state_.table->addRoot(info, *location.directory);
    } else {
      // The file system did not say where the path leads: looked for like a
      // root that went away.
      state_.table->addRoot(info, std::string(mf::watch::trimmedRoot(dir)));
      state_.table->markGone(dir);
    }
    spdlog::info("监听中:{}", dir);
    if (!state_.table->anyLinked() && !state_.table->anyGone()) return true;
  }
  // The checker learns to look where the path leads now and then.
  checker_.wake();
  return true;
}

FileWatcherInotify::WatchCounts FileWatcherInotify::watchCounts(const std::string& dir,
                                                                const std::string& resolved) const {
  mf::MutexLock lock(state_.mutex);
  WatchCounts counts;
  if (!state_.table) return counts;
  if (!state_.table->attached()) {
    // Nothing is watched: the folder is one unwatched tree.
    counts.unwatched = state_.table->realPathOf(dir) ? 1 : 0;
    return counts;
  }
  const std::string real = state_.table->realPathOf(dir).value_or(resolved);
  counts.watched = state_.table->watchedUnder(real);
  counts.unwatched = state_.table->unwatchedUnder(real);
  return counts;
}

std::optional<FileWatcherInotify::StartFailure> FileWatcherInotify::startFailure() const {
  mf::MutexLock lock(state_.mutex);
  return state_.startFailure;
}

bool FileWatcherInotify::rootGone(const std::string& root) const {
  mf::MutexLock lock(state_.mutex);
  if (!state_.table) return false;
  const auto found = state_.table->roots().find(root);
  return found != state_.table->roots().end() && found->second.gone;
}

bool FileWatcherInotify::watchDirectory(const std::string& dir) {
  std::optional<std::string> real;
  const mf::watch::WatchTable* table = nullptr;
  {
    mf::MutexLock lock(state_.mutex);
    // Without inotify the roots are walked for changes instead.
    if (!state_.table || !state_.table->attached()) return false;
    table = state_.table.get();
    real = state_.table->realPathOf(dir);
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
    mf::MutexLock lock(state_.mutex);
    const bool anyUnwatched = state_.table->anyUnwatched();
    if (state_.table->placed(*real, wd, error)) {
      if (!state_.table->wantsIdentity(*real)) return true;
    } else {
      // The reader may sleep without a time-out: it learns to report the
      // directory now without a watch.
      if (!anyUnwatched && state_.table->anyUnwatched()) state_.wakeReaderLocked();
      // A root that went away before its first walk watched it is looked
      // for like one that went away later.
      gone = !directory && state_.rootsGoneLocked(*real);
    }
  }
  if (gone) checker_.wake();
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
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return;
    first = !state_.table->anyIdentified();
    state_.table->identify(real, st.st_dev, st.st_ino);
  }
  // The checker learns there is something to look at now and then.
  if (first) checker_.wake();
}

std::uint64_t FileWatcherInotify::beginTreeWalk() {
  mf::MutexLock lock(state_.mutex);
  return state_.table ? state_.table->beginTreeWalk() : 0;
}

void FileWatcherInotify::treeWalkDone(const std::string& root, std::uint64_t mark) {
  mf::MutexLock lock(state_.mutex);
  if (!state_.table || state_.table->roots().count(root) == 0 || state_.table->roots().at(root).gone) return;
  const std::size_t removed = state_.table->sweep(root, mark);
  if (removed != 0) spdlog::info("{} watches of directories that are gone removed: {}", removed, root);
}

bool FileWatcherInotify::removePath(const std::string& path) {
  mf::MutexLock lock(state_.mutex);
  if (!state_.table) return false;
  // The roots inside path are path itself and those starting with path and
  // a "/"; path sorts before the others.
  const auto& roots = state_.table->roots();
  auto inside = roots.find(path);
  if (inside == roots.end()) {
    const std::string below = path + "/";
    inside = roots.lower_bound(below);
    if (inside == roots.end() || inside->first.compare(0, below.size(), below) != 0) return false;
  }
  const std::string key = inside->first;
  state_.table->removeRoot(key);
  return true;
}

bool FileWatcherInotify::pathInWatches(const std::string& path) {
  mf::MutexLock lock(state_.mutex);
  if (!state_.table) return false;
  const std::optional<std::string> real = state_.table->realPathOf(path);
  return real && coveredLocked(*real);
}

bool FileWatcherInotify::coveredLocked(const std::string& real) const {
  bool covered = false;
  mf::filesystem::forEachSubsetAncestor(mf::watch::trimmedRoot(real), [&](std::string_view ancestor) {
    state_.mutex.assertHeld();  // called here, under the caller's lock
    covered = covered || !state_.table->rootsAt(std::string(ancestor)).empty();
  });
  return covered;
}

std::size_t FileWatcherInotify::watchCount() const {
  mf::MutexLock lock(state_.mutex);
  return state_.table ? state_.table->size() : 0;
}

std::vector<std::string> FileWatcherInotify::watchedDirectories() const {
  mf::MutexLock lock(state_.mutex);
  return state_.table ? state_.table->paths() : std::vector<std::string>();
}

bool FileWatcherInotify::ensureStartedLocked() {
  if (state_.table) return true;
  mf::UniqueFd inotifyFd(state_.initInotify());
  if (!inotifyFd.valid()) {
    const int error = errno;
    spdlog::error(
        "inotify_init1 failed: {}; the user's inotify instances (fs.inotify.max_user_instances) may be used up. "
        "Until file events can start, every backup folder is scanned again every {:g} s, and inotify is "
        "tried again every {:g} s",
        errnoText(error), std::chrono::duration<double>(options_.unwatchedRescan).count(),
        std::chrono::duration<double>(options_.inotifyRetry).count());
    state_.startFailure = StartFailure{error, unixMillisNow(), options_.unwatchedRescan};
  }
  mf::UniqueFd wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd.valid()) {
    spdlog::error("eventfd failed: {}", errnoText(errno));
    return false;
  }
  auto table = std::make_unique<mf::watch::WatchTable>(inotifyFd.valid() ? inotifyFd.get() : -1, options_.addWatch);
  table->setUnwatchedRescanSeconds(std::chrono::duration<double>(options_.unwatchedRescan).count());
  if (!reader_.start(inotifyFd.valid() ? inotifyFd.get() : -1, wakeFd.get())) return false;
  checker_.start();
  state_.inotifyFd = std::move(inotifyFd);
  state_.wakeFd = std::move(wakeFd);
  state_.table = std::move(table);
  return true;
}
