// FileWatcherImpl: the file-event watcher as the backup manager sees it,
// whatever the platform's event source. The manager builds one (through a
// Factory, which hands it the manager's two sinks) and makes every call
// through this interface; its folders' walks reach the per-directory calls
// through the manager's FolderWatches. A test builds the manager over a fake
// that implements it.
//
// Threads: the manager calls addRoot, removePath, start, stop, watchCounts,
// rootGone and startFailure under its own lock, from the event loop and its
// maintenance thread, and shutdown from its destructor, outside that lock
// (a sink call in progress may wait for it); its folders' walking threads call
// watchDirectory, beginTreeWalk and treeWalkDone, holding none of the
// manager's locks. An implementation takes all of them from any thread, and
// delivers to the sinks on threads of its own, never under a lock that those
// calls take, one sink call at a time.
//
// exitWatcherThread_ is the one process-wide watcher stop flag: start and
// stop set it, and an implementation drops what it would deliver while it
// is true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/BackupDirInfo.h"

class FileWatcherImpl {
 public:
  // A changed path to hand to the owner (the manager's signalFileChange).
  using ChangeSink = std::function<void(const std::string& path)>;
  // Why everything under a root must be scanned again.
  enum class RescanReason {
    EventsLost,      // the kernel's event queue overflowed
    RootBack,        // the root had gone (deleted or moved away) and a directory is at its path again
    WatchesStarted,  // the event source could not start before, and has now: nothing of the root was watched
    NotWatched,      // the event source cannot start: the root is walked for changes, now and then
  };
  // Everything under root must be scanned again; called once per root.
  using RescanSink = std::function<void(const std::string& root, RescanReason reason)>;
  // Builds the watcher that delivers to these sinks.
  using Factory = std::function<std::unique_ptr<FileWatcherImpl>(ChangeSink changeSink, RescanSink rescanSink)>;

  // Where a root's path leads, which the caller finds out on a thread that
  // may wait for the file system.
  struct RootLocation {
    bool answered = false;                 // false: the file system did not answer in time
    std::optional<std::string> directory;  // the directory the path resolves to; none: no directory there
  };
  // Directories at or below a folder holding a watch, and the tops of those
  // left without one (the system's watch limit, or no event source at all).
  struct WatchCounts {
    std::size_t watched = 0;
    std::size_t unwatched = 0;
  };
  // Why nothing can be watched now: the event source could not start (its
  // error), since when (Unix milliseconds), and how often every root is
  // scanned again meanwhile.
  struct StartFailure {
    int error = 0;
    std::int64_t sinceMs = 0;
    std::chrono::milliseconds rescanEvery{0};
  };

  FileWatcherImpl() = default;
  FileWatcherImpl(const FileWatcherImpl&) = delete;
  FileWatcherImpl& operator=(const FileWatcherImpl&) = delete;
  virtual ~FileWatcherImpl();

  // Starts watching info.backupDir, looking up where it leads on the
  // calling thread. True when a new root is watched.
  virtual bool addPath(const backupDirInfo_t& info) = 0;
  // Stops watching the first root, in byte order, that equals path or lies
  // inside it. True when one was removed.
  virtual bool removePath(const std::string& path) = 0;
  // Stores false into exitWatcherThread_: events are delivered again.
  virtual void start();
  // Stores true into exitWatcherThread_: events are dropped from now on. The
  // watches stay in place.
  virtual void stop();

  // As addPath, but where the path leads comes from `location`, and nothing
  // is looked up: a root whose location was not answered (or that names no
  // directory yet) is registered and looked for like one that went away.
  // Refuses (false) an empty path and one at or inside a watched root.
  virtual bool addRoot(const backupDirInfo_t& info, const RootLocation& location) = 0;
  // Watches one directory at or below a root's path; a walk calls it right
  // before it lists the directory. False when it holds no watch afterwards.
  virtual bool watchDirectory(const std::string& dir) = 0;
  // A walk that watches every directory of a root begins: the mark to hand
  // to treeWalkDone.
  virtual std::uint64_t beginTreeWalk() = 0;
  // That walk reached every directory of root: the watches below it that it
  // did not place belong to directories gone unseen, and go.
  virtual void treeWalkDone(const std::string& root, std::uint64_t mark) = 0;
  // The watches at or below dir; `resolved` is where dir leads when no
  // root's path contains it. Counts what the watcher holds; no walk.
  virtual WatchCounts watchCounts(const std::string& dir, const std::string& resolved) const = 0;
  // True when root is a watched root that went away (and is looked for).
  virtual bool rootGone(const std::string& root) const = 0;
  // Set while the event source cannot start.
  virtual std::optional<StartFailure> startFailure() const = 0;
  // Ends the watcher's threads: no sink call starts from here on, and it
  // returns only after the sink call in progress, if any, has ended. The
  // owner calls it before it goes, never from inside a sink. Idempotent.
  virtual void shutdown() = 0;

  // Process-wide; true while events are dropped. Initially false.
  static std::atomic<bool> exitWatcherThread_;
};
