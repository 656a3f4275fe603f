// BackupDir::ScanSubmitter: the full scan's submitting threads.
#include "backup/ScanSubmitter.h"

#include <exception>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "backup/ScanThreads.h"

BackupDir::ScanSubmitter::ScanSubmitter(BackupDir& dir, const backupDirInfo_t& info, bool firstLook)
    : dir_(dir),
      info_(info),
      firstLook_(firstLook),
      snapshot_(std::make_shared<records::SharedSnapshot>(dir.timing_.snapshotRows)) {}

void BackupDir::ScanSubmitter::submit(FileBatch& batch) {
  {
    mf::MutexLock lock(mutex_);
    if (!started_) startThreadsLocked();
    if (threads_ > 0) {
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_.size() < roomLocked(); });
      waiting_.push_back(std::move(batch));
      batch.clear();
      changed_.notifyAll();
      return;
    }
  }
  // No thread could be had: inline, one batch at a time (the lookup is one
  // connection).
  submitInline(batch);
}

bool BackupDir::ScanSubmitter::offer(FileBatch& batch) {
  mf::MutexLock lock(mutex_);
  if (!started_) startThreadsLocked();
  if (threads_ == 0 || waiting_.size() >= roomLocked()) return false;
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
  mf::MutexLock lock(mutex_);
  closing_ = true;
  changed_.notifyAll();
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return running_ == 0; });
}

long long BackupDir::ScanSubmitter::total() {
  mf::MutexLock lock(mutex_);
  return total_;
}

std::size_t BackupDir::ScanSubmitter::roomLocked() const {
  // While the snapshot is read the submitting threads wait for it; the walk
  // does not.
  return read_ == Read::Reading ? kHeldWhileReading : threads_;
}

void BackupDir::ScanSubmitter::startThreadsLocked() {
  started_ = true;
  for (std::size_t i = 0; i < kThreads; ++i) {
    std::string why;
    // Counted before the thread may end: finish waits for it.
    ++running_;
    if (!dir_.scanThreads_->run([this] { run(); }, &why)) {
      --running_;
      spdlog::error("[静态备份线程] {},{}", why, info_.backupDir);  // fewer threads, or inline
      break;
    }
    ++threads_;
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

void BackupDir::ScanSubmitter::readSnapshot(records::RecordLookup& lookup) {
  // No table, or an empty one: nothing to read (the filter asks again).
  if (lookup.table().empty()) return;
  {
    mf::MutexLock lock(mutex_);
    // The others wait here, not in the snapshot's own get, so the read is
    // always the one a stop gives up.
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return read_ != Read::Reading; });
    if (read_ == Read::Done) return;
    read_ = Read::Reading;
  }
  changed_.notifyAll();
  // Whatever the read's end, the walk's room goes back to its threads'.
  struct Done {
    ScanSubmitter& submitter;
    ~Done() {
      mf::MutexLock lock(submitter.mutex_);
      submitter.read_ = Read::Done;
      submitter.changed_.notifyAll();
    }
  } done{*this};
  // A stopped or paused walk submits nothing more: a long read is given up.
  snapshot_->get(lookup.db(), lookup.table(), [this] { return !dir_.submitting(); });
}

void BackupDir::ScanSubmitter::run() {
  {
    records::RecordLookup lookup = dir_.openLookup(info_.backupDir, firstLook_);
    lookup.shareSnapshot(snapshot_);
    for (;;) {
      FileBatch batch;
      {
        mf::MutexLock lock(mutex_);
        changed_.wait(lock, [this]() REQUIRES(mutex_) { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) break;
        batch = std::move(waiting_.back());
        waiting_.pop_back();
        ++busy_;
      }
      changed_.notifyAll();
      long long submitted = 0;
      try {
        // A batch still waiting when a stop comes is dropped, like the batch
        // being filled; the next full scan finds both again.
        if (dir_.submitting()) readSnapshot(lookup);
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
  // The lookup is closed; the last touch of this object, under its lock, so
  // that finish() returns only after it.
  mf::MutexLock lock(mutex_);
  --running_;
  changed_.notifyAll();
}
