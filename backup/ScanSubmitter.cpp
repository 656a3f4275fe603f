// BackupDir::ScanSubmitter: the full scan's submitting threads.
#include "backup/ScanSubmitter.h"

#include <exception>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"

BackupDir::ScanSubmitter::ScanSubmitter(BackupDir& dir, const backupDirInfo_t& info, bool firstLook)
    : dir_(dir),
      info_(info),
      firstLook_(firstLook),
      snapshot_(std::make_shared<records::SharedSnapshot>(dir.timing_.snapshotRows)) {}

void BackupDir::ScanSubmitter::submit(FileBatch& batch) {
  {
    mf::MutexLock lock(mutex_);
    if (!started_) startThreadsLocked();
    if (!threads_.empty()) {
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_.size() < threads_.size(); });
      waiting_.push_back(std::move(batch));
      batch.clear();
      changed_.notifyAll();
      return;
    }
  }
  // No thread could be made: inline, one batch at a time (the lookup is one
  // connection).
  submitInline(batch);
}

bool BackupDir::ScanSubmitter::offer(FileBatch& batch) {
  mf::MutexLock lock(mutex_);
  if (!started_) startThreadsLocked();
  if (threads_.empty() || waiting_.size() >= threads_.size()) return false;
  waiting_.push_back(std::move(batch));
  batch.clear();
  changed_.notifyAll();
  return true;
}

void BackupDir::ScanSubmitter::submitLast(FileBatch& batch) {
  bool started = false;
  {
    mf::MutexLock lock(mutex_);
    started = started_;
  }
  if (started) {
    submit(batch);
    return;
  }
  // The walk's only batch: submitted here, on the walking thread.
  submitInline(batch);
}

void BackupDir::ScanSubmitter::drain() {
  mf::MutexLock lock(mutex_);
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_.empty() && busy_ == 0; });
}

void BackupDir::ScanSubmitter::finish() {
  std::vector<std::thread> threads;
  {
    mf::MutexLock lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  changed_.notifyAll();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

long long BackupDir::ScanSubmitter::total() {
  mf::MutexLock lock(mutex_);
  return total_;
}

void BackupDir::ScanSubmitter::startThreadsLocked() {
  started_ = true;
  for (std::size_t i = 0; i < kThreads; ++i) {
    try {
      threads_.emplace_back(&ScanSubmitter::run, this);
    } catch (const std::system_error& e) {
      spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);  // fewer threads, or inline
      break;
    }
  }
}

void BackupDir::ScanSubmitter::submitInline(FileBatch& batch) {
  long long submitted = 0;
  {
    mf::MutexLock lock(inlineMutex_);
    // Entry by entry through the table: for one batch that costs less than
    // reading the table.
    if (!inlineLookup_) inlineLookup_.emplace(dir_.openLookup(info_.backupDir, firstLook_));
    dir_.submitScanBatch(info_, batch, *inlineLookup_, submitted);
    batch.clear();
  }
  mf::MutexLock lock(mutex_);
  total_ += submitted;
}

void BackupDir::ScanSubmitter::run() {
  // Started by a flusher's pass, the thread would have the normal
  // priority; those the walk's threads start are lowered already.
  background::lowerThisThread();
  records::RecordLookup lookup = dir_.openLookup(info_.backupDir, firstLook_);
  lookup.shareSnapshot(snapshot_);
  for (;;) {
    FileBatch batch;
    {
      mf::MutexLock lock(mutex_);
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) return;
      batch = std::move(waiting_.back());
      waiting_.pop_back();
      ++busy_;
    }
    changed_.notifyAll();
    long long submitted = 0;
    try {
      // A batch still waiting when a stop comes is dropped, like the batch
      // being filled; the next full scan finds both again.
      if (dir_.submitting()) dir_.submitScanBatch(info_, batch, lookup, submitted);
    } catch (const std::exception& e) {
      spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);
    }
    {
      mf::MutexLock lock(mutex_);
      total_ += submitted;
      --busy_;
    }
    changed_.notifyAll();
  }
}
