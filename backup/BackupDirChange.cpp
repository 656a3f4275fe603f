// BackupDir: the change-driven backup (change set, cache map and the two
// change threads).
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <spdlog/spdlog.h>

#include "app/WorkerThreads.h"
#include "backup/BackupDir.h"
#include "fs/DirHandle.h"
#include "fs/FileSystem.h"

namespace {

using mf::filesystem::DirHandle;

}  // namespace

void BackupDir::changeTask(const std::string& path) {
  std::string native = mf::filesystem::toNativeSeparators(path);
  if (mf::filesystem::isSystemTemp(native)) return;
  // The temporary-name test applies to non-directories only here; a path
  // that no longer exists counts as a non-directory.
  if (!mf::filesystem::isDir(path) && mf::filesystem::isTemp(path)) return;
  insertChangeFiles(std::move(native));
  createChangeTraversalThread();
  createChangeBackupThread();
}

void BackupDir::insertChangeFiles(std::string path) {
  {
    std::lock_guard<std::mutex> lock(changeMutex_);
    changeFiles_.insert(std::move(path));
  }
  changeCond_.notify_one();
}

void BackupDir::insertCacheFiles(std::string path) {
  const unsigned long long time = lastWriteTime(path);
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cacheFiles_[std::move(path)] = time;
}

std::size_t BackupDir::cachedEntryCount() {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return cacheFiles_.size();
}

void BackupDir::createChangeTraversalThread() {
  stopChangeTraversal_.store(false);
  startWorker(changeTraversalThread_, changeTraversalFinished_, changeTraversalAlive_, nullptr, "change traversal",
              [this] { changeTraversal_worker(); });
}

void BackupDir::createChangeBackupThread() {
  std::lock_guard<std::mutex> lock(changeBackupStartMutex_);
  stopChangeBackup_.store(false);
  startChangeBackupThreadLocked();
}

void BackupDir::ensureChangeBackupThread() {
  std::lock_guard<std::mutex> lock(changeBackupStartMutex_);
  // A folder being stopped starts nothing new; its entries go with it.
  if (stopChangeBackup_.load()) return;
  startChangeBackupThreadLocked();
}

void BackupDir::startChangeBackupThreadLocked() {
  startWorker(changeBackupThread_, changeBackupFinished_, changeBackupAlive_, &changeBackupAbort_, "change backup",
              [this, info = dirInfo_] { changeBackup_worker(info); });
}

void BackupDir::changeTraversal_worker() {
  WorkerThreads::Scope counted;
  AliveToken alive(changeTraversalAlive_);
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(changeMutex_);
      changeCond_.wait(lock, [this] { return !changeFiles_.empty() || stopChangeTraversal_.load(); });
      if (stopChangeTraversal_.load()) break;
      path = *changeFiles_.begin();
      changeFiles_.erase(changeFiles_.begin());
    }
    try {
      if (mf::filesystem::isDir(path)) {
        const unsigned long long time = lastWriteTime(path);
        {
          std::lock_guard<std::mutex> lock(cacheMutex_);
          cacheFiles_[path] = time;
        }
        recursiveChangeDirTraversal(path);
      } else {
        // A vanished path gets time 0; the change-backup thread drops it.
        const unsigned long long time = lastWriteTime(path);
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cacheFiles_[path] = time;
      }
      ensureChangeBackupThread();
    } catch (const std::exception& e) {
      spdlog::error("[动态检索线程] {}, {}", e.what(), path);
    }
    if (stopChangeTraversal_.load()) break;
  }
  changeTraversalFinished_.store(true);
  spdlog::info("[动态检索线程] 结束.");
}

void BackupDir::recursiveChangeDirTraversal(const std::string& dir) {
  DirHandle handle(opendir(dir.c_str()));
  if (!handle) {
    spdlog::info("Cannot open directory:  {}", dir);
    return;
  }
  std::string child;
  while (!stopChangeTraversal_.load()) {
    dirent* entry = readdir(handle.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    child.assign(dir).append("/").append(name);
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) {
      spdlog::info("Cannot access {}", child);
      continue;
    }
    const bool directory = S_ISDIR(st.st_mode);
    if (mf::filesystem::isTempEntry(child, directory)) continue;
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      cacheFiles_[child] = static_cast<unsigned long long>(st.st_mtime);
    }
    if (directory) recursiveChangeDirTraversal(child);
  }
}

bool BackupDir::sleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(sleepMutex_);
  return !sleepCond_.wait_for(lock, duration, [&stop] { return stop.load(); });
}

void BackupDir::keepForRetry(const FileBatch& failed) {
  putBackIntoCache(failed);
  ensureChangeBackupThread();
}

void BackupDir::noteWorkerAnswer(UploadResult result) {
  if (result == UploadResult::Unavailable) {
    if (!workerUnavailable_.exchange(true)) {
      spdlog::warn("the upload worker cannot take batches; asking it with one batch per cycle: {}", dirInfo_.backupDir);
    }
  } else if (result == UploadResult::Accepted || result == UploadResult::Refused) {
    if (workerUnavailable_.exchange(false)) spdlog::info("the upload worker takes batches again: {}", dirInfo_.backupDir);
  }
}

bool BackupDir::takeChangeBatch(FileBatch& batch, FileBatch& later) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  for (auto it = cacheFiles_.begin(); it != cacheFiles_.end() && batch.size() < timing_.batchSize;) {
    const std::string& path = it->first;
    if (!mf::filesystem::isExists(path)) {
      it = cacheFiles_.erase(it);
      continue;
    }
    // Kept aside for this cycle and put back at its end, so the next batches
    // do not look at it again.
    if (!mf::filesystem::isReadable(path)) {
      later.insert(*it);
    } else {
      batch[path] = lastWriteTime(path);
    }
    it = cacheFiles_.erase(it);
  }
  return !batch.empty();
}

void BackupDir::putBackIntoCache(const FileBatch& entries) {
  if (entries.empty()) return;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // An entry reported again meanwhile keeps its newer time.
  cacheFiles_.insert(entries.begin(), entries.end());
}

UploadResult BackupDir::submitChangeBatch(const backupDirInfo_t& info, FileBatch& batch,
                                          records::RecordLookup& lookup) {
  lookup.filter(batch);
  if (batch.empty()) return UploadResult::Accepted;
  for (const auto& entry : batch) {
    if (mf::filesystem::isDir(entry.first)) {
      ++backupDirCount_;
    } else {
      ++backupFileCount_;
    }
  }
  const UploadResult result =
      uploader().requestUpload(info, batch, &changeBackupAbort_);
  // A request cut short by a stop says nothing about the worker.
  if (!stopChangeBackup_.load()) noteWorkerAnswer(result);
  if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
    spdlog::warn("[动态备份线程] upload failed, {} entries wait for a retry: {}", batch.size(), info.backupDir);
  }
  return result;
}

bool BackupDir::runChangeCycle(const backupDirInfo_t& info) {
  records::RecordLookup lookup = openLookup(info.backupDir);
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    idle = cacheFiles_.empty();
  }
  // Entries this cycle does not submit (again): back into the cache map at
  // its end, also when something throws.
  FileBatch later;
  FileBatch inFlight;
  try {
    // Entries leave the cache map under its lock and go out without it: the
    // change-traversal thread and the full scan never wait for a request.
    while (takeChangeBatch(inFlight, later)) {
      const UploadResult result = submitChangeBatch(info, inFlight, lookup);
      if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
        later.insert(inFlight.begin(), inFlight.end());
      }
      inFlight.clear();
      // A worker that cannot take batches is asked with one per cycle; the
      // rest wait in the cache map. A refused batch holds back no other.
      if (result == UploadResult::Unavailable || stopChangeBackup_.load()) break;
    }
  } catch (...) {
    putBackIntoCache(inFlight);
    putBackIntoCache(later);
    throw;
  }
  putBackIntoCache(later);
  return idle;
}

void BackupDir::changeBackup_worker(backupDirInfo_t info) {
  WorkerThreads::Scope counted;
  AliveToken alive(changeBackupAlive_);
  bool endedIdle = false;
  try {
    auto last = std::chrono::steady_clock::now();
    int idle = 0;
    while (!stopChangeBackup_.load()) {
      bool stopped = false;
      while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last) <=
             timing_.quietInterval) {
        if (!sleepUnlessStopped(timing_.sleepStep, stopChangeBackup_)) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;

      idle = runChangeCycle(info) ? idle + 1 : 0;
      last = std::chrono::steady_clock::now();

      if (!sleepUnlessStopped(timing_.sleepStep, stopChangeBackup_)) break;
      if (idle >= timing_.idleCycles) {
        // The end is decided under cacheMutex_: an entry put into the cache
        // map before this point is seen here, one put after it finds the
        // finished flag set and starts a new thread.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (!cacheFiles_.empty()) {
          idle = 0;
          continue;
        }
        spdlog::info("[动态备份线程] 文件:{}, 目录:{}", backupFileCount_.load(), backupDirCount_.load());
        backupFileCount_.store(0);
        backupDirCount_.store(0);
        changeBackupFinished_.store(true);  // changes from now on start a new thread
        endedIdle = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("[动态备份线程] {}, {}", e.what(), info.backupDir);
  }
  if (!endedIdle) changeBackupFinished_.store(true);
  spdlog::info("[动态备份线程] 结束.");
}

void BackupDir::exitChangeTraversalThread() {
  {
    std::lock_guard<std::mutex> lock(changeMutex_);
    stopChangeTraversal_.store(true);
  }
  changeCond_.notify_all();
  waitChangeTraversalThreadFinished();
  changeTraversalThread_.reset();
}

void BackupDir::waitChangeTraversalThreadFinished() {
  waitUntilGone(changeTraversalAlive_, "change traversal wait...{}");
}

void BackupDir::exitChangeBackupThread() {
  {
    std::lock_guard<std::mutex> lock(changeBackupStartMutex_);
    stopChangeBackup_.store(true);
  }
  changeBackupAbort_.abort();
  { std::lock_guard<std::mutex> lock(sleepMutex_); }
  sleepCond_.notify_all();
  waitChangeBackupThreadFinished();
  std::lock_guard<std::mutex> lock(changeBackupStartMutex_);
  changeBackupThread_.reset();
}

void BackupDir::waitChangeBackupThreadFinished() { waitUntilGone(changeBackupAlive_, "change backup wait...{}"); }
