// BackupDir: one registered backup folder and its three worker threads.
//
//  - The full-scan thread walks the folder tree and submits every entry that
//    is not temporary in batches of 800, minus what the upload-record
//    database already holds. The folder's first walk, and the first after
//    its watches were lost, also watch every directory, right before listing
//    it.
//  - The change-traversal thread turns changed paths reported by the watcher
//    into entries of the cache map, walking changed directories (and
//    watching each directory it walks, right before listing it).
//  - The change-backup thread submits the cache map about every ten seconds
//    and ends after six idle cycles; the next change starts it again.
//
// The folder is a composition of parts, each with its own lock (or none),
// and its walks and cycles go through their methods:
//  - scan_ (ScanControl): the queue of walks, the ScanState, the full-scan
//    thread and the folder's scan slot (ScanClaim);
//  - changeFiles_ (ChangeQueue): the change set with its wait;
//  - cacheFiles_ (ChangeCache): the cache map, and what a change cycle holds
//    out of it;
//  - watchDemand_ (WatchDemand): whether the tree still lacks watches;
//  - counters_ (FolderCounters): what the status counts, and the last error;
//  - activity_ (FolderActivity): what each thread asks the file system, and
//    since when, from which the status tells that the folder is stuck;
//  - reconciliation_ (Reconciliation): when the folder is walked again in
//    full, and what that walk found that no event had reported;
//  - uploadWorker_ (WorkerAvailability): whether the worker takes batches;
//  - failed_ (FailedDirectories), recent_ (RecentSubmissions): directories
//    waiting for a retry, entries sent within the second of their change.
// Each thread kind has a FolderWorker, its stop token; FolderWorker.h says
// once how all three stop.
//
// Every walk goes through mf::filesystem::walkTree; what it keeps is decided
// by walkrules. A walk's batch that waits longer than Timing::flushAge (its
// thread waiting for a file system that does not answer) is sent on as it
// is by the BatchFlusher (the manager's, or the folder's own). Full scans of
// the manager's folders share a bounded number of slots (ScanSlots), which
// reach the folder through its ScanClaim: a folder without a slot waits
// without a thread. No lock is held across an upload request or a walk that
// another thread waits for.
//
// Callers: the manager calls the public operations from the event-loop thread
// or the watcher's thread, always holding its own lock, so two starts or a
// start and a stop of one thread never overlap. Worker threads also start the
// change-backup thread (after putting entries into the cache map), which its
// FolderWorker serialises with the other starts and stops.
//
// Lock order: a ScanClaim's lock before the scan lock (ScanControl), before the
// ScanSlots lock and the workers' locks. The change queue's, the cache map's,
// the counters' and the reconciliation's locks are never held together. The
// flusher's lock (held through its passes) comes before a walk's batch
// locks, before the scan submitter's lock (which a pass takes under a batch
// lock), and before the cache map's lock and the change-backup worker's
// (a pass puts a change walk's entries into the cache map and starts the
// change-backup thread). No lock of the manager is ever taken here.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/BatchFlusher.h"
#include "backup/ChangeCache.h"
#include "backup/ChangeQueue.h"
#include "backup/FailedDirectories.h"
#include "backup/FolderActivity.h"
#include "backup/FolderCounters.h"
#include "backup/FolderStatus.h"
#include "backup/FolderWatches.h"
#include "backup/FolderWorker.h"
#include "backup/RecentSubmissions.h"
#include "backup/Reconciliation.h"
#include "backup/ScanClaim.h"
#include "backup/ScanControl.h"
#include "backup/ScanSlots.h"
#include "backup/ScanState.h"
#include "backup/ScanThreadCount.h"
#include "backup/ScanThreads.h"
#include "backup/UploadRecords.h"
#include "backup/Uploader.h"
#include "backup/WatchDemand.h"
#include "backup/WorkerAvailability.h"
#include "base/BackupDirInfo.h"
#include "base/Mutex.h"

class BackupDir : private ScanClaim::Target {
 public:
  // The engine's timing; tests shorten it, the agent uses the defaults.
  struct Timing {
    std::size_t batchSize = 800;  // entries per request, counted before filtering
    // A change cycle starts only once more than this has passed since the
    // end of the last one (or since the change-backup thread started).
    std::chrono::milliseconds changeCyclePeriod{10000};
    // How often the wait for the next change cycle looks at the clock.
    std::chrono::milliseconds cycleWaitStep{500};
    // The pause after each change cycle, counted towards the period.
    std::chrono::milliseconds afterCyclePause{500};
    int idleCycles = 6;  // empty cycles in a row that end the change-backup thread
    // Threads of one full scan's walk, from 1 to kThreadsPerScan.
    int scanThreads = kThreadsPerScan;
    // The most rows of a folder's record table that a full scan copies into
    // memory (12 bytes each) to filter its batches; a larger table is looked
    // up entry by entry.
    std::size_t snapshotRows = 2000000;
    // A question to the file system that has waited this long makes the
    // folder "stuck" in its status, and its full scan gives its slot up.
    std::chrono::milliseconds stuckAfter{5000};
    // How long a stop waits for the folder's threads, which a file system
    // that does not answer may hold for ever.
    std::chrono::milliseconds stopBound{1000};
    // A walk's batch that has not filled within this time goes out as it
    // is (the full scan's to the worker, the change walk's into the cache
    // map), so what a walk found does not wait with a walk that waits for
    // the file system (see BatchFlusher).
    std::chrono::milliseconds flushAge{2000};
    // The wall clock in nanoseconds since the epoch, for what is compared
    // with modification times; empty: the system clock.
    std::function<std::int64_t()> wallClockNs;
    // A directory a walk could not open or list is walked again after this,
    // and twice as long after each failure since, at most reconcileEvery
    // (an hour when that is off).
    std::chrono::milliseconds failedRetry{60000};
    // How long after its last full walk a folder is walked in full again to
    // reconcile what the worker holds with what is there (events do not
    // tell everything): every folder, and those on a file system whose
    // changes can come from elsewhere (a network share, FUSE). Zero: never.
    std::chrono::milliseconds reconcileEvery{std::chrono::hours(1)};
    std::chrono::milliseconds reconcileRemoteEvery{std::chrono::minutes(10)};
  };

  // What a folder uses of its manager; not owned, each outlives the folder.
  struct Services {
    // Where the batches go; null: the process's defaultUploader().
    Uploader* uploader = nullptr;
    // With slots, the full scan runs only while it holds one and otherwise
    // waits in their queue, without a thread. Without, it starts at once.
    // Shared: a folder whose threads could not be stopped (see waitStopped)
    // keeps them while it is kept.
    std::shared_ptr<ScanSlots> scanSlots;
    // The watches of the folder's tree, when it is a watched root. Then the
    // folder's first full walk (and the first after rescan) watches every
    // directory it lists, right before listing it, and goes on through a
    // pause until the tree is watched; change walks watch what they walk.
    std::shared_ptr<FolderWatches> watches;
    // Whether the folder's directory lies in the temporary directory, as
    // found when it was registered (see inTemporaryDirectory).
    bool inTemporaryDirectory = false;
    // What sends the walks' batches on while they wait (the manager's, whose
    // passes cost no thread); null: one of the folder's own, with a thread
    // started by its first walk. Shared, as the scan slots.
    std::shared_ptr<BatchFlusher> flusher;
    // The upload records its batches are filtered against; null: the
    // agent's (records::UploadRecords::agent()).
    records::UploadRecords* records = nullptr;
    // The threads the full scans run their helpers on, kept between scans;
    // null: the folder's own. Shared, as the scan slots.
    std::shared_ptr<ScanThreads> scanThreads;
  };

  explicit BackupDir(backupDirInfo_t info);
  BackupDir(backupDirInfo_t info, Timing timing);
  BackupDir(backupDirInfo_t info, Timing timing, Services services);
  ~BackupDir();
  BackupDir(const BackupDir&) = delete;
  BackupDir& operator=(const BackupDir&) = delete;

  const backupDirInfo_t& dirInfo() const { return dirInfo_; }

  // Full scan.
  // Queues `path` for a full scan unless it is queued already, and makes sure
  // a full-scan thread runs (or waits for its slot).
  void traversalDir(const std::string& path);
  void createTraversalThread();
  // Everything under the folder must be looked at again (its file events
  // were lost, or its directory came back): the next walk watches every
  // directory again and runs also while the scan is paused, then submitting
  // only what changed since the pause, as changes. The pause stays.
  void rescan();
  // A reconciliation: the next full scan also watches every directory (the
  // watches missing are placed, those of directories gone unseen dropped)
  // and counts what it sends that no change had reported.
  void reconcile();
  // Once a second, from the manager (under its lock): walks again the
  // directories that could not be listed once their retry is due, and
  // reconciles the folder once that is due, unless it is paused, stuck,
  // scanning or gone (rootGone, asked only when a reconciliation is due:
  // whether the watcher has lost its directory).
  void maintain(std::chrono::steady_clock::time_point now, const std::function<bool()>& rootGone);
  void traversal_worker(backupDirInfo_t info);
  class ScanSubmitter;
  // Walks one directory tree (iteratively, on Timing::scanThreads threads),
  // handing every full batch to `submitter`. A folder that is a watched root
  // watches each directory it lists. With placeWatches, temporary ones are
  // watched too (nothing below a temporary directory is backed up), and a
  // walk of the whole folder then drops the watches of directories it did
  // not reach. While paused such a walk submits nothing, but what changed
  // since the pause goes into the cache map as a change. Batches still
  // partial at the end are submitted unless the scan was stopped. True when
  // the walk reached every directory.
  bool recursiveDirectoryTraversal(const backupDirInfo_t& info, const std::string& dir, ScanSubmitter& submitter,
                                   bool placeWatches);
  // Modification time of the entry itself in seconds; 0 on failure.
  static unsigned long long lastWriteTime(const std::string& path);
  // Stops the full scan (its in-flight upload request too), or takes it out
  // of the slot queue, and waits for it, at most Timing::stopBound (a scan
  // blocked in a file system that does not answer ends when it can).
  void exitTraversalThread();
  // The pause of the full scan: as exitTraversalThread, except that a folder
  // whose directories are not all watched yet goes on walking (or waiting
  // for its slot) to watch them, submitting nothing, and the call returns at
  // once.
  void pauseTraversal();
  void waitTraversalThreadFinished();

  // Change-driven backup.
  void changeTask(const std::string& path);
  void insertChangeFiles(std::string path);
  void insertCacheFiles(std::string path);
  void createChangeTraversalThread();
  void createChangeBackupThread();
  void changeTraversal_worker();
  // Walks the tree of a changed directory (iteratively), putting every
  // entry that is not temporary into the cache map.
  void recursiveChangeDirTraversal(const std::string& dir);
  void changeBackup_worker(backupDirInfo_t info);
  void exitChangeTraversalThread();
  void waitChangeTraversalThreadFinished();
  void exitChangeBackupThread();
  void waitChangeBackupThreadFinished();

  // Upload-record lookup.
  static sqlite3* openDB();
  static std::string tableName(const std::string& backupDir);
  static bool isTableExist(sqlite3* db, const std::string& table);
  static void filterFileInDB(sqlite3* db, const std::string& table, FileBatch& batch);

  // How the scan slots reach the folder (see ScanSlots).
  const ScanClaim* scanClaim() const { return scan_.claim(); }
  // ScanClaim::Target: whether the full scan has waited at least `after`
  // for the file system.
  bool scanStuck(std::chrono::steady_clock::duration after) const override {
    return activity_.longest(after, true).stuck;
  }
  // ScanClaim::Target: a slot came for the folder; starts the scan unless
  // the folder no longer waits for one. False when the slot was not used.
  bool startGrantedScan() override { return scan_.startGranted(); }

  // Stopping every thread of the folder at once, for a removal or a logout:
  // asks each to end (and takes the folder out of the slot queue), then
  // waits, as the exit operations do, but not past `deadline`. False when a
  // thread still touches the folder then (blocked in a file system that
  // does not answer): the folder must then be kept until it has ended.
  void requestStopAll();
  bool waitStopped(std::chrono::steady_clock::time_point deadline);
  // No thread touches the folder (any more).
  bool threadsGone() const { return !traversalRunning() && !changeTraversalRunning() && !changeBackupRunning(); }

  // For tests and the manager.
  bool traversalRunning() const { return scan_.running(); }
  bool traversalQueued() const { return scan_.waitingForSlot(); }
  ScanState scanState() const { return scan_.state(); }
  bool watchesPending() const { return watchDemand_.pending(); }
  bool changeBackupRunning() const { return changeBackup_.alive(); }
  bool changeTraversalRunning() const { return changeTraversal_.alive(); }
  std::size_t cachedEntryCount() { return cacheFiles_.size(); }
  // The cache map's entries and those a change cycle holds out of it until
  // they are delivered or put back.
  std::size_t waitingEntryCount() { return cacheFiles_.waiting(); }
  // The folder's counters and state; the watch counts are the manager's to
  // fill in. Any thread; takes the cache lock only to count.
  FolderStatus status();
  // Whether the folder's directory, links followed, lies in the temporary
  // directory: then its walks list nothing and no change of it is taken, as
  // for a folder whose path lies there. Given when the folder is made, and
  // worked out again before each full walk (on the scan's thread: the file
  // system may take long to answer).
  bool inTemporaryDirectory() const { return inTemporaryDirectory_.load(); }

 private:
  class ScanVisitor;
  class ChangeVisitor;
  using ErrorKind = FolderCounters::ErrorKind;

  // The record lookup of one walk or one change cycle: a table check each
  // time, so it sees what the worker recorded since. firstLook: the folder's
  // first walk in this process, whose check may be answered by the list of
  // the database's tables (see records::TableDirectory).
  records::RecordLookup openLookup(const std::string& backupDir, bool firstLook = false);
  // Looks at where the folder's path leads now (sets inTemporaryDirectory_)
  // and at the file system it lies on. Scan thread.
  void resolveRoot();
  // A walk could not open or list dir: logged, named in the last error and
  // kept for a retry (not for a directory that is simply gone).
  void noteUnlistable(const std::string& dir, int error, bool opening, bool fullScan);
  // A walk listed dir to its end: a directory that failed before is
  // forgotten, with its error once none is left.
  void listedWhole(const std::string& dir);
  // A path the change walk found not to be a directory (now): a directory
  // kept for a retry under it is forgotten, unless the file system failed to
  // say. Change-traversal thread.
  void forgetUnlistedUnlessFailing(const std::string& path);
  // Of a reconciliation's batch about to go out: the entries no change of
  // the folder holds (neither reported and waiting, nor failed and
  // waiting), which events should have brought. Directories are not
  // counted (their time moves with their entries, whose events count), nor
  // what lies below a directory that could not be listed when the
  // reconciliation began.
  long long countUnreported(const FileBatch& batch);
  // isExists of a path, the call's path shown as the scan's activity while
  // it lasts. Scan thread.
  bool exists(const std::string& path);
  // lstat of a change cycle's entry, the entry shown as the cycle's
  // activity while it lasts. Change-backup thread.
  bool statEntry(const std::string& path, struct stat* st);
  // False for an entry that no request can carry (a path not valid UTF-8,
  // or of PATH_MAX bytes or more): counted as unsendable, logged, and the
  // first of a walk or cycle named in the last error (`named` tells whether
  // one was named already).
  bool sendable(const std::string& path, std::atomic<bool>& named);
  void noteUnsendable(const std::string& path, const char* why, std::atomic<bool>& named);
  // Filters and submits a full batch of the full scan; failed entries wait in
  // the cache map for the change-backup thread.
  void submitScanBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup, long long& total);

  // One cycle of the change-backup thread: takes the cache map's entries out
  // a batch at a time and submits them, holding no lock across a request.
  // While the worker cannot take batches only one goes out per cycle. True
  // when the cache map was empty at the start (an idle cycle). Entries the
  // worker did not take, and unreadable ones, are back in the cache map
  // afterwards, also when something throws.
  bool runChangeCycle(const backupDirInfo_t& info);
  // What a batch needs for rewrites within a second (see RecentSubmissions):
  // the entries to send without the record filter, and the full-resolution
  // times of those sent within their second, read before the request.
  struct SameSecond {
    std::vector<std::string> resend;
    std::vector<std::pair<std::string, std::int64_t>> times;
    std::int64_t sentNs = 0;  // when the times were read, right before the request
    void clear() {
      resend.clear();
      times.clear();
    }
  };
  // Moves up to batchSize existing, readable entries from the cache map into
  // batch with their current times, drops vanished ones and moves unreadable
  // ones to `later`. False when batch stays empty.
  bool takeChangeBatch(FileBatch& batch, FileBatch& later, SameSecond& sameSecond);
  // Filters and submits a batch of the change-backup thread; the entries
  // sameSecond names skip the filter.
  UploadResult submitChangeBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup,
                                 const SameSecond& sameSecond);
  // The times of the batch's entries sent within their second, read now.
  void readSameSecondTimes(const FileBatch& batch, SameSecond& sameSecond);
  // The batch was accepted: remembers those times.
  void rememberSubmitted(const FileBatch& accepted, const SameSecond& sameSecond);
  std::int64_t wallClockNs() const;
  // Puts entries of a batch the worker did not accept into the cache map and
  // makes sure a change-backup thread will submit them.
  void keepForRetry(const FileBatch& failed);
  // Follows whether the worker takes batches: unreachable or broken after an
  // Unavailable answer, taking them again after any answer with a code.
  void noteWorkerAnswer(UploadResult result);
  // Starts the change-backup thread from a worker unless the folder is being
  // stopped.
  void ensureChangeBackupThread();
  // The full scan submits what it walks: neither paused nor stopped.
  bool submitting() const { return scan_.submitting(); }
  // The entry's status changed at or after the last pause (a second's margin).
  bool changedSincePause(const struct stat& st) const;

  void noteError(std::string error, ErrorKind kind = ErrorKind::Other);
  void noteUploadError(std::string error) { noteError(std::move(error), ErrorKind::Upload); }
  // A batch of the folder was accepted: once nothing waits for a retry, a
  // failed batch's error is past and goes.
  void clearUploadErrorOnceDelivered();
  static std::int64_t unixMillisNow();
  // The last error a failed batch leaves.
  static std::string uploadFailure(UploadResult result, std::size_t entries);

  // The uploader of every request; a stand-in that refuses to send when
  // none was set (see Services).
  Uploader& uploader() const;

  // Constant after construction.
  const backupDirInfo_t dirInfo_;
  const Timing timing_;
  Uploader* const uploader_;
  records::UploadRecords& records_;
  const std::shared_ptr<FolderWatches> watches_;
  const std::shared_ptr<BatchFlusher> flusher_;
  const std::shared_ptr<ScanThreads> scanThreads_;

  // The parts; see the header comment.
  ScanControl scan_;
  ChangeQueue changeFiles_;
  ChangeCache cacheFiles_;
  FolderWorker changeTraversal_{"change traversal", [this] { changeFiles_.wake(); }};
  FolderWorker changeBackup_{"change backup"};
  WatchDemand watchDemand_;
  FolderCounters counters_;
  FolderActivity activity_;
  Reconciliation reconciliation_;
  FailedDirectories failed_;
  RecentSubmissions recent_;
  WorkerAvailability uploadWorker_;
  // Entries submitted by the change-backup thread since its last idle end,
  // split into non-directories and directories.
  std::atomic<long long> backupFileCount_{0};
  std::atomic<long long> backupDirCount_{0};

  // What the folder's threads found out, each written by one thread kind.
  // A full scan has looked for the folder's record table.
  std::atomic<bool> tableLookedFor_{false};
  // statfs's type of the folder's file system at the last full walk; 0:
  // not known (yet).
  std::atomic<std::uint64_t> fileSystemMagic_{0};
  std::atomic<bool> inTemporaryDirectory_{false};
  // The last full scan found no directory at the folder's path.
  std::atomic<bool> directoryMissing_{false};
  // A change cycle has named an unsendable entry in the last error.
  std::atomic<bool> changeUnsendableNamed_{false};
};
