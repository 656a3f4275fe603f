// BackupDir: the change-driven backup (change set, cache map and the two
// change threads).
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "backup/BackupDir.h"
#include "base/CoarseClock.h"
#include "base/Mutex.h"
#include "base/WorkerThreads.h"
#include "fs/FileSystem.h"
#include "fs/TreeWalker.h"
#include "fs/WalkRules.h"

void BackupDir::changeTask(const std::string& path) {
  std::string native = mf::filesystem::toNativeSeparators(path);
  if (!walkrules::entersDirectory(walkrules::Walk::ChangeEvent, native) || inTemporaryDirectory_.load()) return;
  // Nothing is asked of the file system here, on the watcher's thread (it
  // may not answer): the temporary names of non-directories are told apart
  // by the change-traversal thread.
  // Told at once, so that a rewrite within the second of a submission is
  // known for one however long its change waits.
  recent_.pin(native);
  insertChangeFiles(std::move(native));
  createChangeTraversalThread();
  createChangeBackupThread();
}

void BackupDir::insertChangeFiles(std::string path) { changeFiles_.insert(std::move(path)); }

void BackupDir::insertCacheFiles(std::string path) {
  const unsigned long long time = lastWriteTime(path);
  cacheFiles_.put(std::move(path), time);
}

void BackupDir::createChangeTraversalThread() {
  changeTraversal_.clearStop();
  changeTraversal_.start(dirInfo_.backupDir, [this] { changeTraversal_worker(); });
}

void BackupDir::createChangeBackupThread() {
  changeBackup_.clearStop();
  changeBackup_.start(dirInfo_.backupDir, [this, info = dirInfo_] { changeBackup_worker(info); });
}

void BackupDir::ensureChangeBackupThread() {
  // A folder being stopped starts nothing new; its entries go with it.
  changeBackup_.startUnlessStopping(dirInfo_.backupDir, [this, info = dirInfo_] { changeBackup_worker(info); });
}

void BackupDir::changeTraversal_worker() {
  WorkerThreads::Scope counted;
  FolderWorker::Alive alive(changeTraversal_);
  for (;;) {
    std::optional<std::string> taken = changeFiles_.take(changeTraversal_);
    if (!taken) break;
    const std::string& path = *taken;
    try {
      bool directory = false;
      bool temporary = false;
      unsigned long long time = 0;
      {
        FolderActivity::Scope asking(activity_, FolderActivity::kChangeWalk, path);
        directory = mf::filesystem::isDir(path);
        temporary = !walkrules::decide(walkrules::Walk::ChangeEvent, path, directory).keep;
        // A vanished path gets time 0; the change-backup thread drops it.
        if (!temporary) time = lastWriteTime(path);
        if (!directory) forgetUnlistedUnlessFailing(path);
      }
      if (temporary) continue;
      cacheFiles_.put(path, time);
      if (directory) recursiveChangeDirTraversal(path);
      ensureChangeBackupThread();
    } catch (const std::exception& e) {
      spdlog::error("[动态检索线程] {}, {}", e.what(), path);
    }
    if (changeTraversal_.stopping()) break;
  }
  changeTraversal_.markFinished();
  spdlog::info("[动态检索线程] 结束.");
}

// What a change walk does with what it finds: every entry the walk rules
// keep goes into the cache map, a few hundred under one lock, and what has
// waited longer than the flush age (the walk waiting for the file system)
// is put there by the flusher, so the next change cycle sends it. Each
// directory is watched before it is listed (a directory that appeared, or
// one whose watches were lost, is watched by the walk that reports its
// entries).
//
// mutex_ guards the entries found and not yet in the cache map: the walking
// thread takes it for each entry it keeps, the flusher's passes now and
// then. Lock order: the flusher's lock before mutex_; mutex_ is let go of
// before the cache map's lock is taken.
class BackupDir::ChangeVisitor : public mf::filesystem::WalkVisitor, public BatchFlusher::Source {
 public:
  explicit ChangeVisitor(BackupDir& dir)
      : dir_(dir),
        activity_(dir.activity_),
        cache_(dir.cacheFiles_),
        recent_(dir.recent_),
        watches_(dir.watches_.get()) {}
  ~ChangeVisitor() override { flush(); }
  ChangeVisitor(const ChangeVisitor&) = delete;
  ChangeVisitor& operator=(const ChangeVisitor&) = delete;

  void asking(const std::string& path, int) override { activity_.begin(FolderActivity::kChangeWalk, path); }
  void answered(int) override { activity_.end(FolderActivity::kChangeWalk); }
  void listed(const std::string& path, int) override { dir_.listedWhole(path); }

  bool enterDirectory(const std::string& path, std::uint32_t, int) override {
    if (!walkrules::entersDirectory(walkrules::Walk::ChangeWalk, path) || dir_.inTemporaryDirectory()) return false;
    if (watches_ != nullptr) {
      // Placing the watch looks the directory up: the file system may take
      // long to answer.
      FolderActivity::Scope asking(activity_, FolderActivity::kChangeWalk, path);
      watches_->watchDirectory(path);
    }
    return true;
  }

  bool visitEntry(const mf::filesystem::WalkEntry& entry, std::uint32_t*, int) override {
    const walkrules::Decision decision = walkrules::decide(walkrules::Walk::ChangeWalk, entry.path, entry.directory());
    if (decision.keep) {
      bool full = false;
      {
        mf::MutexLock lock(mutex_);
        if (found_.empty()) sinceNs_ = mf::coarseMonotonicNs();
        found_[entry.path] = static_cast<unsigned long long>(entry.st.st_mtime);
        if (found_.size() == kInsertBatch) {
          outgoing_.swap(found_);
          sinceNs_ = 0;
          full = true;
        }
      }
      if (full) intoCache(outgoing_);
    }
    return decision.descend;
  }

  void cannotOpen(const std::string& path, int error) override { dir_.noteUnlistable(path, error, true, false); }
  void cannotList(const std::string& path, int error) override { dir_.noteUnlistable(path, error, false, false); }
  void cannotStat(const std::string& path, int) override { spdlog::info("Cannot access {}", path); }

  // The flusher's pass: what has waited since the cutoff goes into the
  // cache map, and a change-backup thread is made sure of (the last one may
  // have ended, idle, while this walk waited).
  std::int64_t flushOlder(std::int64_t cutoffNs) override {
    FileBatch aged;
    {
      mf::MutexLock lock(mutex_);
      if (sinceNs_ == 0 || sinceNs_ > cutoffNs) return sinceNs_;
      aged.swap(found_);
      sinceNs_ = 0;
    }
    intoCache(aged);
    dir_.ensureChangeBackupThread();
    return 0;
  }

  // What is left once the walk is done.
  void flush() {
    FileBatch rest;
    {
      mf::MutexLock lock(mutex_);
      rest.swap(found_);
      sinceNs_ = 0;
    }
    intoCache(rest);
  }

 private:
  static constexpr std::size_t kInsertBatch = 256;

  // Puts the entries into the cache map and empties `entries`.
  void intoCache(FileBatch& entries) {
    if (entries.empty()) return;
    for (auto& entry : entries) recent_.pin(entry.first);
    cache_.putAll(entries);
  }

  BackupDir& dir_;
  FolderActivity& activity_;
  ChangeCache& cache_;
  RecentSubmissions& recent_;
  FolderWatches* const watches_;
  mf::Mutex mutex_;
  FileBatch found_ GUARDED_BY(mutex_);
  std::int64_t sinceNs_ GUARDED_BY(mutex_) = 0;  // when the first of found_ was walked; 0: none
  FileBatch outgoing_;                           // the walking thread's: a full insert on its way
};

void BackupDir::recursiveChangeDirTraversal(const std::string& dir) {
  ChangeVisitor visitor(*this);
  mf::filesystem::WalkOptions options;
  options.stop = [this] { return changeTraversal_.stopping(); };
  // A folder's path has no trailing "/" but "/" itself: "/etc", not "//etc".
  options.noDoubleSlash = true;
  {
    BatchFlusher::Registration flushed(*flusher_, visitor);
    mf::filesystem::walkTree(dir, visitor, options);
  }
  visitor.flush();
}

bool BackupDir::takeChangeBatch(FileBatch& batch, FileBatch& later, SameSecond& sameSecond) {
  const std::int64_t now = wallClockNs();
  sameSecond.sentNs = now;
  std::vector<ChangeCache::Entry> taken;
  while (batch.size() < timing_.batchSize) {
    // Taken out under the cache's lock, looked at without it: the file
    // system may take long to answer, and the change-traversal thread and
    // the status must not wait for it. Out of the cache map but not
    // delivered, they still count as waiting.
    cacheFiles_.take(timing_.batchSize - batch.size(), batch.size() + later.size(), taken);
    if (taken.empty()) break;
    for (auto& entry : taken) {
      const std::string& path = entry.first;
      // The entry itself, as the full scan sees it: a dangling link is
      // there, and nothing is opened (a named pipe or a device has a
      // reader's effects).
      struct stat st {};
      if (path.find('\0') != std::string::npos || !statEntry(path, &st) || !sendable(path, changeUnsendableNamed_)) {
        recent_.forget(path);
        continue;
      }
      // Kept aside for this cycle and put back at its end, so the next
      // batches do not look at it again.
      if (!mf::filesystem::readableByMode(st)) {
        later.insert(std::move(entry));
        continue;
      }
      batch[path] = static_cast<unsigned long long>(st.st_mtime);
      const std::int64_t mtimeNs = RecentSubmissions::nanosecondsOf(st.st_mtim);
      const bool resend = recent_.resend(path, mtimeNs, now);
      if (resend) sameSecond.resend.push_back(path);
      if (resend || RecentSubmissions::atRisk(st.st_mtim.tv_sec, now)) sameSecond.times.emplace_back(path, mtimeNs);
    }
    taken.clear();
  }
  cacheFiles_.holdCount(batch.size() + later.size());
  return !batch.empty();
}

UploadResult BackupDir::submitChangeBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup,
                                          const SameSecond& sameSecond) {
  const std::size_t taken = batch.size();
  // Rewritten within the second the worker recorded: the filter would take
  // them for uploaded.
  FileBatch unfiltered;
  for (const std::string& path : sameSecond.resend) {
    const auto found = batch.find(path);
    if (found == batch.end()) continue;
    unfiltered.insert(*found);
    batch.erase(found);
  }
  lookup.filter(batch);
  counters_.addLeftOut(static_cast<long long>(taken - unfiltered.size() - batch.size()));
  batch.insert(unfiltered.begin(), unfiltered.end());
  if (batch.empty()) return UploadResult::Accepted;
  for (const auto& entry : batch) {
    if (mf::filesystem::isDir(entry.first)) {
      ++backupDirCount_;
    } else {
      ++backupFileCount_;
    }
  }
  const UploadResult result = uploader().requestUpload(info, batch, changeBackup_.abortSignal());
  // A request cut short by a stop says nothing about the worker.
  if (!changeBackup_.stopping()) noteWorkerAnswer(result);
  if (result == UploadResult::Accepted) {
    counters_.addSubmitted(static_cast<long long>(batch.size()));
    rememberSubmitted(batch, sameSecond);
  }
  if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
    spdlog::warn("[动态备份线程] upload failed, {} entries wait for a retry: {}", batch.size(), info.backupDir);
    if (!changeBackup_.stopping()) noteUploadError(uploadFailure(result, batch.size()));
  }
  return result;
}

bool BackupDir::runChangeCycle(const backupDirInfo_t& info) {
  records::RecordLookup lookup = openLookup(info.backupDir);
  const bool idle = cacheFiles_.empty();
  // Entries this cycle does not submit (again): back into the cache map at
  // its end, also when something throws.
  FileBatch later;
  FileBatch inFlight;
  SameSecond sameSecond;
  bool anyAccepted = false;
  try {
    // Entries leave the cache map under its lock and go out without it: the
    // change-traversal thread and the full scan never wait for a request.
    while (takeChangeBatch(inFlight, later, sameSecond)) {
      const UploadResult result = submitChangeBatch(info, inFlight, lookup, sameSecond);
      sameSecond.clear();
      anyAccepted = anyAccepted || result == UploadResult::Accepted;
      if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
        later.insert(inFlight.begin(), inFlight.end());
      }
      inFlight.clear();
      cacheFiles_.holdOnly(later);
      // A worker that cannot take batches is asked with one per cycle; the
      // rest wait in the cache map. A refused batch holds back no other.
      if (result == UploadResult::Unavailable || changeBackup_.stopping()) break;
    }
  } catch (...) {
    // An entry reported again meanwhile keeps its newer time.
    cacheFiles_.endCycle(inFlight, later);
    throw;
  }
  cacheFiles_.endCycle(FileBatch(), later);
  if (anyAccepted) clearUploadErrorOnceDelivered();
  return idle;
}

void BackupDir::changeBackup_worker(backupDirInfo_t info) {
  WorkerThreads::Scope counted;
  FolderWorker::Alive alive(changeBackup_);
  bool endedIdle = false;
  try {
    auto last = std::chrono::steady_clock::now();
    int idle = 0;
    while (!changeBackup_.stopping()) {
      bool stopped = false;
      while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last) <=
             timing_.changeCyclePeriod) {
        if (!changeBackup_.sleep(timing_.cycleWaitStep)) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;

      idle = runChangeCycle(info) ? idle + 1 : 0;
      last = std::chrono::steady_clock::now();

      if (!changeBackup_.sleep(timing_.afterCyclePause)) break;
      if (idle >= timing_.idleCycles) {
        // The end is decided under the cache's lock: an entry put into the
        // cache map before this point is seen here, one put after it finds
        // the finished flag set and starts a new thread.
        endedIdle = cacheFiles_.endIfEmpty([this] {
          spdlog::info("[动态备份线程] 文件:{}, 目录:{}", backupFileCount_.load(), backupDirCount_.load());
          backupFileCount_.store(0);
          backupDirCount_.store(0);
          changeBackup_.markFinished();  // changes from now on start a new thread
        });
        if (endedIdle) break;
        idle = 0;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("[动态备份线程] {}, {}", e.what(), info.backupDir);
    noteError(e.what());
  }
  if (!endedIdle) changeBackup_.markFinished();
  spdlog::info("[动态备份线程] 结束.");
}

void BackupDir::exitChangeTraversalThread() {
  // Wakes the thread's wait for a path too.
  changeTraversal_.requestStop();
  waitChangeTraversalThreadFinished();
  changeTraversal_.forget();
}

void BackupDir::waitChangeTraversalThreadFinished() {
  changeTraversal_.waitGone("change traversal wait...{}", dirInfo_.backupDir,
                            std::chrono::steady_clock::now() + timing_.stopBound);
}

void BackupDir::exitChangeBackupThread() {
  changeBackup_.requestStop();
  waitChangeBackupThreadFinished();
  changeBackup_.forget();
}

void BackupDir::waitChangeBackupThreadFinished() {
  changeBackup_.waitGone("change backup wait...{}", dirInfo_.backupDir,
                         std::chrono::steady_clock::now() + timing_.stopBound);
}
