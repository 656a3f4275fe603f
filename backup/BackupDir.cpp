// BackupDir: construction, the full scan and the upload-record lookup.
#include "backup/BackupDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <spdlog/spdlog.h>

#include "app/Globals.h"
#include "app/WorkerThreads.h"
#include "fs/DirHandle.h"
#include "fs/FileSystem.h"

namespace {

using mf::filesystem::DirHandle;

double secondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
}

}  // namespace

BackupDir::BackupDir(backupDirInfo_t info) : BackupDir(std::move(info), Timing(), Services()) {}

BackupDir::BackupDir(backupDirInfo_t info, Timing timing) : BackupDir(std::move(info), timing, Services()) {}

BackupDir::BackupDir(backupDirInfo_t info, Timing timing, Services services)
    : dirInfo_(std::move(info)),
      timing_(timing),
      uploader_(services.uploader != nullptr ? services.uploader : defaultUploader()),
      scanSlots_(services.scanSlots),
      watchDirectory_(std::move(services.watchDirectory)),
      watchesPending_(static_cast<bool>(watchDirectory_)) {}

namespace {

// Stands in when no uploader was handed over: nothing leaves, and the
// batches wait in the cache map as for a worker that cannot be reached.
class NoUploader final : public Uploader {
 public:
  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal*) override {
    spdlog::error("no uploader is set: {} entries of {} are not sent", files.size(), dirInfo.backupDir);
    return UploadResult::Unavailable;
  }
};

}  // namespace

Uploader& BackupDir::uploader() const {
  static NoUploader none;
  return uploader_ != nullptr ? *uploader_ : none;
}

BackupDir::~BackupDir() {
  // The manager stops every thread before it destroys a folder; a thread
  // still running here would outlive the object it works on.
  if (traversalRunning() || changeTraversalRunning() || changeBackupRunning()) {
    spdlog::error("backup folder destroyed with running threads, stopping them: {}", dirInfo_.backupDir);
    exitChangeBackupThread();
    exitTraversalThread();
    exitChangeTraversalThread();
  }
}

sqlite3* BackupDir::openDB() { return records::openDatabase(records::databasePath()); }

std::string BackupDir::tableName(const std::string& backupDir) { return records::tableName(g_uid.load(), backupDir); }

bool BackupDir::isTableExist(sqlite3* db, const std::string& table) { return records::tableExists(db, table); }

void BackupDir::filterFileInDB(sqlite3* db, const std::string& table, FileBatch& batch) {
  records::filterBatch(db, table, batch);
}

records::RecordLookup BackupDir::openLookup(const std::string& backupDir) {
  sqlite3* db = openDB();
  std::string table = tableName(backupDir);
  if (!isTableExist(db, table)) table.clear();
  return records::RecordLookup(db, std::move(table));
}

unsigned long long BackupDir::lastWriteTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return static_cast<unsigned long long>(st.st_mtime);
  std::cerr << "Failed to get file attributes. Error: " << std::strerror(errno) << std::endl;
  return 0;
}

void BackupDir::traversalDir(const std::string& path) {
  if (!mf::filesystem::isExists(path)) return;
  std::string native = mf::filesystem::toNativeSeparators(path);
  {
    std::lock_guard<std::mutex> lock(traversalMutex_);
    if (std::find(traversalDirs_.begin(), traversalDirs_.end(), native) == traversalDirs_.end()) {
      traversalDirs_.push_back(std::move(native));
    }
  }
  // Also for a path that is queued already: a stop leaves the queue as it
  // was, and the next start must find a thread to take it.
  createTraversalThread();
}

void BackupDir::createTraversalThread() {
  stopTraversal_.store(false);
  endTraversal_.store(false);
  bool slotUnused = false;
  {
    // Under traversalMutex_ the worker decides to end: a folder queued while
    // it finishes is either taken by it or gets a new thread here.
    std::lock_guard<std::mutex> lock(traversalMutex_);
    // Waiting for a slot: the scan takes the queue when it gets one.
    if (traversalQueued_) return;
    if (traversalFinished_.load()) traversalThread_.reset();
    if (traversalThread_) {
      // Still walking after a pause: its requests may go out again.
      traversalAbort_.reset();
      return;
    }
    if (scanSlots_ != nullptr && !scanSlots_->acquireOrQueue(this)) {
      traversalQueued_ = true;
      return;
    }
    slotUnused = !startTraversalWorkerLocked() && scanSlots_ != nullptr;
  }
  if (slotUnused) handOffScanSlot();
}

bool BackupDir::startTraversalWorkerLocked() {
  return startWorker(traversalThread_, traversalFinished_, traversalAlive_, &traversalAbort_, "full scan",
                     [this, info = dirInfo_] { traversal_worker(info); });
}

bool BackupDir::startGrantedScan() {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(traversalMutex_);
    traversalQueued_ = false;
    if (!traversalDirs_.empty() && (!stopTraversal_.load() || mustPlaceWatches())) {
      started = startTraversalWorkerLocked();
    }
  }
  traversalAlive_.fetch_sub(1);  // the pin of ScanSlots::handOver; the folder may go from here on
  return started;
}

void BackupDir::handOffScanSlot() {
  if (scanSlots_ == nullptr) return;
  for (BackupDir* next = scanSlots_->handOver(); next != nullptr; next = scanSlots_->handOver()) {
    if (next->startGrantedScan()) return;
  }
}

bool BackupDir::traversalQueued() {
  std::lock_guard<std::mutex> lock(traversalMutex_);
  return traversalQueued_;
}

bool BackupDir::startWorker(std::unique_ptr<std::thread>& slot, std::atomic<bool>& finished, std::atomic<int>& alive,
                            AbortSignal* abort, const char* what, std::function<void()> body) {
  if (finished.load()) slot.reset();
  if (slot) return false;
  if (abort != nullptr) abort->reset();
  finished.store(false);
  alive.fetch_add(1);
  try {
    slot = std::make_unique<std::thread>(std::move(body));
    slot->detach();
    return true;
  } catch (const std::system_error& e) {
    alive.fetch_sub(1);
    finished.store(true);
    spdlog::error("cannot start the {} of {}: {}", what, dirInfo_.backupDir, e.what());
    return false;
  }
}

// Filters and submits the batches of one full-scan run on a thread of its
// own, so the walk goes on while a batch is on its way to the worker: one
// batch in flight and one waiting at most. It owns the run's record lookup
// and its count of submitted entries. Used by the full-scan thread only; it
// touches the BackupDir only while a batch is being submitted.
class BackupDir::ScanSubmitter {
 public:
  ScanSubmitter(BackupDir& dir, const backupDirInfo_t& info, records::RecordLookup& lookup)
      : dir_(dir), info_(info), lookup_(lookup) {
    try {
      thread_ = std::thread(&ScanSubmitter::run, this);
    } catch (const std::system_error& e) {
      spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);  // batches go out inline instead
    }
  }
  ~ScanSubmitter() { finish(); }
  ScanSubmitter(const ScanSubmitter&) = delete;
  ScanSubmitter& operator=(const ScanSubmitter&) = delete;

  // Hands a full batch over and leaves `batch` empty. Waits while another
  // batch is still waiting.
  void submit(FileBatch& batch) {
    if (!thread_.joinable()) {
      dir_.submitScanBatch(info_, batch, lookup_, total_);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !waiting_; });
    waiting_ = std::make_unique<FileBatch>(std::move(batch));
    batch.clear();
    changed_.notify_all();
  }
  // Waits until every batch handed over has been submitted (or dropped by a
  // stop).
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !waiting_ && !busy_; });
  }
  // Ends the thread; REQUIRES: drained, so it no longer touches the folder.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Entries submitted so far; read once drained.
  long long total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }

 private:
  void run() {
    for (;;) {
      std::unique_ptr<FileBatch> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ || closing_; });
        if (!waiting_) return;
        batch = std::move(waiting_);
        busy_ = true;
      }
      changed_.notify_all();
      long long submitted = 0;
      try {
        // A batch still waiting when a stop comes is dropped, like the
        // batch being filled; the next full scan finds both again.
        if (!dir_.stopTraversal_.load()) dir_.submitScanBatch(info_, *batch, lookup_, submitted);
      } catch (const std::exception& e) {
        spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        total_ += submitted;
        busy_ = false;
      }
      changed_.notify_all();
    }
  }

  BackupDir& dir_;
  const backupDirInfo_t& info_;
  records::RecordLookup& lookup_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<FileBatch> waiting_;  // GUARDED_BY(mutex_)
  bool busy_ = false;                   // GUARDED_BY(mutex_)
  bool closing_ = false;                // GUARDED_BY(mutex_)
  long long total_ = 0;                 // GUARDED_BY(mutex_), or the caller's thread without a submitter thread
  std::thread thread_;
};

void BackupDir::traversal_worker(backupDirInfo_t info) {
  WorkerThreads::Scope counted;
  AliveToken alive(traversalAlive_);
  records::RecordLookup lookup = openLookup(info.backupDir);
  const auto start = std::chrono::steady_clock::now();
  auto end = start;
  long long total = 0;
  {
    ScanSubmitter submitter(*this, info, lookup);
    for (;;) {
      // Everything handed over is submitted before the thread may decide to
      // end: after that decision it no longer touches this object.
      submitter.drain();
      std::string folder;
      {
        std::lock_guard<std::mutex> lock(traversalMutex_);
        // A paused folder whose directories are not all watched yet is still
        // walked once, to watch them.
        if ((stopTraversal_.load() && !mustPlaceWatches()) || traversalDirs_.empty()) {
          end = std::chrono::steady_clock::now();
          total = submitter.total();
          traversalFinished_.store(true);  // queued folders from now on get a new thread
          break;
        }
        folder = traversalDirs_.front();
        traversalDirs_.erase(traversalDirs_.begin());
      }
      try {
        spdlog::info("[静态备份线程] 开始检索文件夹：{}", folder);
        FileBatch batch;
        const bool placing = mustPlaceWatches();
        try {
          recursiveDirectoryTraversal(info, folder, batch, submitter, placing, false);
          if (placing && !endTraversal_.load()) watchesPending_.store(false);
        } catch (const std::exception& e) {
          spdlog::error("[静态备份线程] {},{}", e.what(), info.backupDir);
        }
        if (stopTraversal_.load()) {
          // The partial batch is dropped; the next full scan finds it again.
          spdlog::info("[静态备份线程] 备份终止. {}", info.backupDir);
          continue;
        }
        if (!batch.empty()) submitter.submit(batch);
      } catch (const std::exception& e) {
        spdlog::error("[静态备份线程] {},{}", e.what(), info.backupDir);
      }
    }
  }
  spdlog::info("[静态备份线程] 检索备份结束. 文件数量:{} 检索时间:{:.6f}s 路径:{}", total, secondsBetween(start, end),
               info.backupDir);
  // While this thread is still counted alive: the manager waits for it
  // before it destroys the folders and their slots.
  handOffScanSlot();
}

void BackupDir::submitScanBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup,
                                long long& total) {
  lookup.filter(batch);
  total += static_cast<long long>(batch.size());
  if (batch.empty()) return;
  // While the worker cannot take batches the change cycles ask it with one
  // at a time; a scan batch need not wait for a time-out of its own first.
  if (workerUnavailable_.load()) {
    spdlog::warn("[静态备份线程] the upload worker is unavailable, {} entries wait for a retry: {}", batch.size(),
                 info.backupDir);
    keepForRetry(batch);
    batch.clear();
    return;
  }
  const UploadResult result = uploader().requestUpload(info, batch, &traversalAbort_);
  // A batch cut short by a stop is found again by the next full scan, and
  // says nothing about the worker.
  if (stopTraversal_.load()) {
    batch.clear();
    return;
  }
  noteWorkerAnswer(result);
  if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
    spdlog::warn("[静态备份线程] upload failed, {} entries wait for a retry: {}", batch.size(), info.backupDir);
    keepForRetry(batch);
  }
  batch.clear();
}

void BackupDir::recursiveDirectoryTraversal(const backupDirInfo_t& info, const std::string& dir, FileBatch& batch,
                                            ScanSubmitter& submitter, bool placeWatches, bool underTemporary) {
  if (mf::filesystem::isSystemTemp(dir)) return;
  // Before the listing: an entry created meanwhile is listed or reported.
  if (placeWatches) watchDirectory_(dir);
  DirHandle handle(opendir(dir.c_str()));
  if (!handle) {
    spdlog::info("Cannot open directory: {}", dir);
    return;
  }
  const int dirFd = dirfd(handle.get());
  try {
    std::string child;
    while (dirent* entry = readdir(handle.get())) {
      // A pause lets a walk that places watches finish, submitting nothing.
      if (endTraversal_.load() || (stopTraversal_.load() && !placeWatches)) break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      child.assign(dir).append("/").append(name);
      // Relative to the open directory: the same entry as lstat(child),
      // without resolving the whole path again.
      struct stat st {};
      if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        spdlog::info("Cannot access {}", child);
        continue;
      }
      // One stat per entry serves the temporary test, the time and the
      // recursion.
      const bool directory = S_ISDIR(st.st_mode);
      // Temporary entries are never backed up; a temporary directory is still
      // watched, like every directory of the tree.
      const bool temporary = underTemporary || mf::filesystem::isTempEntry(child, directory);
      if (!temporary) {
        if (!stopTraversal_.load()) {
          batch[child] = static_cast<unsigned long long>(st.st_mtime);
          if (batch.size() == timing_.batchSize) submitter.submit(batch);
        } else if (placeWatches && !endTraversal_.load() && changedSincePause(st)) {
          // Paused before this directory was watched: what changed since the
          // pause is a change, and changes are backed up while paused.
          keepForRetry(FileBatch{{child, static_cast<unsigned long long>(st.st_mtime)}});
        }
      }
      if (directory && (placeWatches || !temporary)) {
        recursiveDirectoryTraversal(info, child, batch, submitter, placeWatches, temporary);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("{}, 目录:{}", e.what(), info.backupDir);
  }
}

void BackupDir::pauseTraversal() {
  if (!mustPlaceWatches()) {
    exitTraversalThread();
    return;
  }
  // The walk goes on to watch the rest of the tree, submitting nothing; the
  // batch in flight ends now.
  pausedAtNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  stopTraversal_.store(true);
  traversalAbort_.abort();
}

bool BackupDir::changedSincePause(const struct stat& st) const {
  // A second of margin for the coarser clock of some file systems.
  const std::int64_t pausedAt = pausedAtNs_.load();
  if (pausedAt == 0) return false;
  const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return changed >= pausedAt - 1000000000;
}

void BackupDir::exitTraversalThread() {
  endTraversal_.store(true);
  stopTraversal_.store(true);
  traversalAbort_.abort();
  {
    std::lock_guard<std::mutex> lock(traversalMutex_);
    // A scan handed a slot just now is pinned, and waited for below.
    if (traversalQueued_ && scanSlots_->cancel(this)) traversalQueued_ = false;
  }
  waitTraversalThreadFinished();
  std::lock_guard<std::mutex> lock(traversalMutex_);
  traversalThread_.reset();
}

void BackupDir::waitTraversalThreadFinished() { waitUntilGone(traversalAlive_, "traversal wait...{}"); }

void BackupDir::waitUntilGone(const std::atomic<int>& alive, const char* line) {
  while (alive.load() > 0) {
    std::this_thread::sleep_for(timing_.exitPoll);
    spdlog::info(fmt::runtime(line), dirInfo_.backupDir);
  }
}
