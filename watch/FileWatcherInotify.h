// FileWatcherInotify: the file-event watcher on Linux, over inotify, and
// its root bookkeeping: the roots the owner registers and removes, the
// watches its walks place, and what the owner asks of them. Its parts:
//  - WatcherState: the watch table and the descriptors, under one lock;
//  - InotifyReader: the reader thread, which turns events into changes and
//    rescans, and follows mounts (MountFollower);
//  - RootChecker: the thread that looks at the roots' paths, for roots that
//    went away or whose paths lead elsewhere now;
//  - WatchSinks: the way out to the owner's sinks.
// Nothing starts before the first root: then inotify, the reader and the
// root checker. The reader never walks a tree: the owner's walks watch each
// directory (watchDirectory) right before they list it, and a whole-tree
// walk (beginTreeWalk, treeWalkDone) removes at its end the watches of
// directories gone unseen, so the tree is read once, on the owner's thread.
// When the kernel queue overflowed, or a root that went away is back, the
// rescan sink is called for the root, and its walk watches it again.
//
// Threads: every public member may be called from any thread (the backup
// manager calls them under its own lock, its walks call watchDirectory and
// the tree-walk marks from theirs). They take the state lock, which the
// reader and the checker hold only for bookkeeping, never during a sink
// call, so a sink call blocked on the manager's lock cannot deadlock them.
// Nothing that may wait for the file system runs under it either. The sinks
// run on the reader and checker threads, one call at a time, never under the
// state lock. While FileWatcherImpl::exitWatcherThread_ is true, events are
// read and the watches kept up to date, but nothing is delivered, and those
// events are not delivered later either. The destructor, like shutdown,
// must not run from inside a sink.
//
// Lock order: the sink mutex (WatchSinks) before the state lock, before the
// root checker's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "watch/FileWatcherImpl.h"
#include "watch/FileWatcherOptions.h"
#include "watch/InotifyReader.h"
#include "watch/RootChecker.h"
#include "watch/WatchSinks.h"
#include "watch/WatcherState.h"

class FileWatcherInotify : public FileWatcherImpl {
 public:
  FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink);
  FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink, FileWatcherOptions options);
  // shutdown().
  ~FileWatcherInotify() override;
  // Ends the reader and the root checker: no sink call starts from here on,
  // and it returns only after the sink call in progress, if any, and both
  // threads have ended. Calls from walks go on working on the table, but
  // deliver nothing. Idempotent.
  void shutdown() override;

  // Refuses (false) an empty path, a path that names no directory and one
  // that names a directory at or inside a watched root's. A path that passes
  // through symbolic links (a link to a directory, say) is watched where it
  // leads, and its changes are reported under the path itself; where the
  // links lead is looked at every goneRootPoll, and a root whose links lead
  // elsewhere (or nowhere) now is taken as gone. A path that contains
  // watched roots is accepted; changes inside an inner root are then
  // reported once for each root. Logs "监听中:{}" when the root is watched.
  // Watches nothing yet: the owner watches each directory with
  // watchDirectory as it walks the tree (before it lists it), so the tree is
  // read once and the owner's thread does the work. Looks up where the path
  // leads on the calling thread, however long it takes (see addRoot).
  bool addPath(const backupDirInfo_t& info) override;
  // As addPath, but takes where the path leads from `location`, and so
  // looks nothing up itself: a root whose location was not answered is
  // registered and looked for like a root that went away.
  bool addRoot(const backupDirInfo_t& info, const RootLocation& location) override;
  // Watches one directory at or below a root's path (nothing outside the
  // roots). False when it holds no watch afterwards (not a directory, no permission, the
  // watch limit; the limit is logged once per root). A root that is not a
  // directory (any more) is taken as gone, and looked for until it is back.
  bool watchDirectory(const std::string& dir) override;
  // Directories at or below dir holding a watch, and the tops of those left
  // without one at the watch limit. Counts the watcher's table; no walk.
  // `resolved` is where dir leads when no root's path contains it (a folder
  // inside another one only through a link).
  WatchCounts watchCounts(const std::string& dir, const std::string& resolved) const override;
  // True when root is a watched root that went away (and is looked for).
  bool rootGone(const std::string& root) const override;
  // Why nothing can be watched now: inotify could not start (the error of
  // inotify_init1, logged once, tried again every inotifyRetry), when it was
  // tried first (Unix milliseconds). None while it runs. Meanwhile every
  // root is walked for changes every unwatchedRescan, and counted as
  // unwatched; once it starts, each root is rescanned, which watches it.
  std::optional<StartFailure> startFailure() const override;
  // A walk that watches every directory of a root (with watchDirectory,
  // each before it is listed) begins: the mark to hand to treeWalkDone.
  std::uint64_t beginTreeWalk() override;
  // That walk reached every directory of root: the watches below root it
  // did not place, and that were not moved since, belong to directories that
  // are gone (or moved out) unseen, and are removed.
  void treeWalkDone(const std::string& root, std::uint64_t mark) override;
  // Removes the first root, in byte order, that equals path or lies inside it;
  // one root per call.
  bool removePath(const std::string& path) override;
  // True when some watched root equals or contains path.
  bool pathInWatches(const std::string& path);

  // For tests: the number of inotify watches held, and their directories.
  std::size_t watchCount() const;
  std::vector<std::string> watchedDirectories() const;
  // For tests: the reader thread handles an IN_Q_OVERFLOW as if the kernel
  // had queued one.
  void simulateOverflow() { reader_.simulateOverflow(); }
  // For tests: how often the reader has read the mount table, its first
  // reading included.
  std::size_t mountTableReads() const { return reader_.mountTableReads(); }

 private:
  // Makes the table and the descriptors, and starts the reader and the root
  // checker, once. Without inotify the watcher still runs: its roots are
  // registered and walked for changes, and inotify is tried again until it
  // starts. False when nothing could start.
  bool ensureStartedLocked() REQUIRES(state_.mutex);
  // A directory was watched: a root whose own directory it is learns its
  // identity (device and inode), asked of the file system without a lock.
  void identifyRoot(const std::string& real);
  // True when a watched root's resolved path equals or contains the
  // resolved path real. REQUIRES: table set.
  bool coveredLocked(const std::string& real) const REQUIRES(state_.mutex);

  // Constant after construction.
  const FileWatcherOptions options_;
  mf::watch::WatchSinks sinks_;
  mf::watch::WatcherState state_;
  mf::watch::RootChecker checker_;
  mf::watch::InotifyReader reader_;
};
