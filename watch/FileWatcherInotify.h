// FileWatcherInotify: the file-event watcher on Linux, over inotify.
//
// Each watched root gets one inotify watch per directory below it, kept by a
// WatchTable. One reader thread, started by the first addPath, serves all
// roots: it blocks in poll on the inotify descriptor, a wake-up eventfd and
// the mount table (/proc/self/mountinfo),
// turns each event into one (path, flags, has-file-id) triple per path of
// the event's directory and root that contains that path (a directory
// reached by several paths, through bind mounts, is reported under each),
// and runs the triples, in order, through walkrules::reportsEvent. Reported
// paths go to the change sink.
//
// The reader never walks a tree. A directory that appears is watched by
// itself and reported; the owner's walk of it (which the report leads to)
// watches each directory below before listing it, with watchDirectory. When
// the kernel queue overflowed, the rescan sink is called once per root: the
// owner's walk of the root watches what has no watch yet and gives moved
// directories their paths, and treeWalkDone at its end removes the watches
// of directories deleted or moved away unseen. When a root itself goes away
// (deleted, moved), its watches are dropped and its path is looked at every
// goneRootPoll, by a root checker thread of its own (the file system may not
// answer: the lookups run on a BoundedCall and hold no lock); once a
// directory is there again the rescan sink is called for it, and the walk it
// leads to watches it. A root reached through symbolic links is watched
// where they lead, its events reported under its own path; a root whose
// links lead elsewhere now is one that went away. A file system mounted or
// unmounted inside a root changes the directory at its mount point without
// an event: the paths at and below the point leave their watches, and the
// point is reported to the change sink, so the owner walks and watches it;
// one that covers a root makes the root's path lead elsewhere, as a changed
// link does. The mount table is read at most once per mountReadInterval. Directories refused for the watch
// limit are reported to the change sink every unwatchedRescan, so the owner
// walks them.
//
// Threads and locks:
//  - addPath, addRoot, watchDirectory, beginTreeWalk, treeWalkDone,
//    removePath, pathInWatches, start, stop and the test accessors may be
//    called from any thread (the backup manager calls them from its
//    event-loop thread, under its own lock, and its walks call watchDirectory
//    from theirs). They take mutex_, which the reader holds only for
//    bookkeeping (translating a read, one directory's watch), never during a
//    sink call, so a sink call blocked on the manager's lock cannot deadlock
//    them.
//  - The sinks run on the reader thread, one call at a time, never under
//    mutex_. While FileWatcherImpl::exitWatcherThread_ is true, events are
//    read and the watches kept up to date, but nothing is delivered, and
//    those events are not delivered later either.
//  - The destructor must not run on the reader thread (from inside a sink).
//    Once it has begun no sink call starts, and it returns only after the
//    sink call in progress, if any, and the reader thread have ended.
//
// Lock order: sinkMutex_ before mutex_ (a sink may call back into the
// watcher); mutex_ is never held while sinkMutex_ is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/BoundedCall.h"
#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "watch/FileWatcherImpl.h"
#include "watch/FileWatcherOptions.h"
#include "watch/MountTable.h"
#include "watch/WatchTable.h"

struct inotify_event;

class FileWatcherInotify : public FileWatcherImpl {
 public:
  FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink);
  FileWatcherInotify(ChangeSink changeSink, RescanSink rescanSink, FileWatcherOptions options);
  // shutdown().
  ~FileWatcherInotify() override;
  // Ends the reader and the root checker: no sink call starts from here on,
  // and it returns only after the sink call in progress, if any, and both
  // threads have ended. Calls from walks go on working on the table, but
  // deliver nothing. Must not run on the reader thread (from inside a sink).
  // Idempotent.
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
  void simulateOverflow();
  // For tests: how often the reader has read the mount table, its first
  // reading included.
  std::size_t mountTableReads() const { return mountTableReads_.load(); }

 private:
  // One triple for one root, or a rescan notice for one root.
  struct Delivery {
    bool rescan = false;
    // A change not decided by reportsEvent (an unwatched directory).
    bool direct = false;
    RescanReason reason = RescanReason::EventsLost;
    std::string root;
    std::string path;
    std::uint32_t flags = 0;
    bool hasFileId = false;
  };

  // The root checker looks (again) at once.
  void wakeChecker();
  // Root checker thread: looks at the paths of the roots that went away and
  // of those reached through links, every goneRootPoll while there are any,
  // and at once when woken.
  void checkerLoop();
  // One look: a root that went away and is a directory again is marked back
  // and rescanned (its walk watches it); a linked root that leads elsewhere
  // now is detached, and back at once where it leads. The paths are looked
  // up on a BoundedCall, waited for at most kLookBound; meanwhile no lock is
  // held. True when there is something to look at again.
  bool lookForRoots(bool dropping);
  bool ensureStartedLocked() REQUIRES(mutex_);
  // inotify_init1, or the test's stand-in.
  int initInotify() const;
  // Reader thread: inotify is tried again; true when it runs now (every
  // root is then rescanned).
  bool retryInotifyLocked() REQUIRES(mutex_);
  // A directory was watched: a root whose own directory it is learns its
  // identity (device and inode), asked of the file system without a lock.
  void identifyRoot(const std::string& real);
  // True when a watched root's resolved path equals or contains the resolved
  // path real.
  bool coveredLocked(const std::string& real) const REQUIRES(mutex_);  // table_ set
  void wake();
  void wakeLocked() REQUIRES(mutex_);
  // Reader thread.
  // Opens the mount table and reads it a first time, before the reader
  // starts: a mount made from then on is one the reader follows. Reader
  // state, written before the thread is made.
  mf::UniqueFd openMountTable();
  // The mount table says POLLPRI when a file system was mounted or
  // unmounted anywhere in this process's namespace.
  void readerLoop(int inotifyFd, int wakeFd, mf::UniqueFd mountInfo);
  void readAvailable(int inotifyFd);
  void processBatch(const char* data, std::size_t length);
  void translateLocked(const inotify_event& event, const char* rest, std::size_t restLength, bool dropping)
      REQUIRES(mutex_);
  // A directory event below `parent`: the table follows the directory under
  // each path of parent.
  void followDirectoryLocked(const mf::watch::WatchTable::Watch& parent, const inotify_event& event, const char* rest,
                             std::size_t restLength) REQUIRES(mutex_);
  void overflowLocked(bool dropping) REQUIRES(mutex_);
  // The watched directory at the resolved path went away itself (deleted,
  // moved, or its watch removed by the kernel): every root at that path is
  // gone.
  // True when a root was marked gone.
  bool rootsGoneLocked(const std::string& path) REQUIRES(mutex_);
  // Reports the tops of the unwatched subtrees of every root; while inotify
  // is not running, every root is to be scanned again instead.
  void reportUnwatched(bool dropping);
  // Every root not gone is to be scanned again.
  void rescanAll(RescanReason reason);
  // The mount table changed: reads it again; a mount point inside a root
  // leaves the watches of its paths and is reported, so that it is walked
  // (and watched) as the directory it is now; a root that a mount covers is
  // watched where its path leads now and rescanned. Also delivers.
  void followMounts(int mountInfoFd, bool dropping);
  // Poll timeout of the reader: until nextUnwatched while a directory has no
  // watch for the limit (or inotify is not running), until nextRetry while
  // inotify is not running, until mountDue while a reading of the mount
  // table waits; else none.
  int pollTimeoutMs(std::chrono::steady_clock::time_point nextUnwatched,
                    std::chrono::steady_clock::time_point nextRetry,
                    std::optional<std::chrono::steady_clock::time_point> mountDue);
  Delivery& nextDelivery();
  // The reader's deliveries; deliverAll delivers the first `count` of a list.
  void deliver();
  void deliverAll(const std::vector<Delivery>& deliveries, std::size_t count);

  const ChangeSink changeSink_;
  const RescanSink rescanSink_;
  const FileWatcherOptions options_;

  mutable mf::Mutex mutex_;
  mf::UniqueFd inotifyFd_ GUARDED_BY(mutex_);  // invalid while inotify could not start
  std::optional<StartFailure> startFailure_ GUARDED_BY(mutex_);
  mf::UniqueFd wakeFd_ GUARDED_BY(mutex_);                           // set once
  std::unique_ptr<mf::watch::WatchTable> table_ GUARDED_BY(mutex_);  // null until the first addPath
  std::thread reader_ GUARDED_BY(mutex_);
  std::thread checker_ GUARDED_BY(mutex_);

  // The root checker's wake-up, and the look it waits for (which the
  // destructor gives up). Lock order: mutex_ before checkerMutex_.
  mf::Mutex checkerMutex_ ACQUIRED_AFTER(mutex_);
  mf::CondVar checkerWake_;
  bool checkNow_ GUARDED_BY(checkerMutex_) = false;
  std::shared_ptr<BoundedCall<bool>> looking_ GUARDED_BY(checkerMutex_);
  // Root checker thread only. Looks that did not end in time, each held by
  // the root whose path the file system has not answered about: that root
  // is left out of later looks until its look ends. At most kStuckLooks.
  struct StuckLook {
    std::shared_ptr<BoundedCall<bool>> call;
    std::string root;
  };
  std::vector<StuckLook> stuckLooks_;
  std::size_t identityOffset_ = 0;  // where the next pass of identity looks begins

  // Held around every sink call; the destructor takes it to set closing_.
  mf::Mutex sinkMutex_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> overflowRequested_{false};
  std::atomic<std::size_t> mountTableReads_{0};

  // Reader thread only.
  std::vector<char> buffer_;
  std::vector<Delivery> deliveries_;
  std::size_t deliveryCount_ = 0;
  std::string scratch_;
  std::vector<std::string> paths_;  // the paths of the directory an event is about
  std::vector<std::uint32_t> pairedCookies_;
  std::string mountText_;      // the mount table as last read
  std::string mountNext_;      // the reading in progress; the buffers swap
  bool rootWentAway_ = false;  // a root went away during the current read
  // The previous event of the batch, so that an identical event right after
  // it (CREATE, MODIFY, CLOSE_WRITE of one write) adds to its deliveries.
  bool havePrevious_ = false;
  int previousWd_ = -1;
  std::string previousName_;
  std::size_t previousBegin_ = 0;
};
