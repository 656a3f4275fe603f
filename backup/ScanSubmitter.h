// BackupDir::ScanSubmitter: filters and submits the batches of one
// full-scan walk on threads of the folder's ScanThreads, so the walk goes on
// while batches are on their way to the worker: as many batches in flight as
// it has threads, and as many waiting at most. The threads come with the
// first batch handed over before the walk's end (a full one, or one the
// flusher sends on); a walk that finds less than one batch, quickly, submits
// it on the walking thread, so a small folder costs no thread and one record
// lookup. Each thread opens its own record lookup (one connection each),
// made per walk, and they share one snapshot of the folder's record table,
// read by the first of them when its first batch comes: a walk queued again
// (a start, lost events) sees what the worker recorded since the last one.
// While that read runs the walk does not wait for it: up to
// kHeldWhileReading batches wait here meanwhile, and are filtered through the
// snapshot once it is there (the walk leaves out what it holds from then on
// itself). Together they keep the walk's count of submitted entries. It
// touches the BackupDir only while a batch is being submitted.
//
// Threads: the walk's threads hand batches over (submit, submitLast), the
// flusher's passes offer them; the full-scan thread that made it drains and
// finishes it. mutex_ guards the queue, the threads' counts, the read's
// state and the submitted count and is only ever held briefly, so an offer
// never waits for a request; inlineMutex_ keeps the walking threads' inline
// submissions one at a time on their one lookup. Lock order: inlineMutex_
// before mutex_.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "backup/BackupDir.h"
#include "backup/RecordSnapshot.h"
#include "backup/UploadRecords.h"
#include "base/Mutex.h"

class BackupDir::ScanSubmitter {
 public:
  static constexpr std::size_t kThreads = kThreadsPerScan;
  // Batches that may wait while the snapshot is read (800 entries each, about
  // 150 KB): the read of 100,000 rows lasts as long as the walk of some
  // 30,000 entries.
  static constexpr std::size_t kHeldWhileReading = 48;

  // firstLook: the folder's first walk (see openLookup).
  ScanSubmitter(BackupDir& dir, const backupDirInfo_t& info, bool firstLook);
  ~ScanSubmitter() { finish(); }
  ScanSubmitter(const ScanSubmitter&) = delete;
  ScanSubmitter& operator=(const ScanSubmitter&) = delete;

  // Hands a full batch over and leaves `batch` empty. Waits while the queue
  // is full. A walking thread.
  void submit(FileBatch& batch);
  // A batch the flusher sends on before it filled: taken (and `batch` left
  // empty) only when the queue has room, never waiting for it. The
  // flusher's pass.
  bool offer(FileBatch& batch);
  // The walk's last batch, once its walking threads have ended.
  void submitLast(FileBatch& batch);
  // Waits until every batch handed over has been submitted (or dropped by a
  // stop).
  void drain();
  // Ends the threads' part in the walk; REQUIRES: drained, so they no longer
  // touch the folder. Returns once none of them touches this object.
  void finish();
  // The walk's snapshot of the record table once a submitting thread has
  // read it; null before. The walking threads leave out what it holds.
  const records::RecordSnapshot* snapshotReady() const { return snapshot_->ready(); }
  // Entries submitted so far; read once drained.
  long long total();

 private:
  enum class Read { NotYet, Reading, Done };

  void startThreadsLocked() REQUIRES(mutex_);
  // How many batches may wait now.
  std::size_t roomLocked() const REQUIRES(mutex_);
  // The first thread with a batch reads the snapshot; the walk may hand
  // over more meanwhile.
  void readSnapshot(records::RecordLookup& lookup);
  void submitInline(FileBatch& batch);
  void run();

  BackupDir& dir_;
  const backupDirInfo_t& info_;
  const bool firstLook_;
  const std::shared_ptr<records::SharedSnapshot> snapshot_;  // the walk's, for its submitting threads
  mf::Mutex inlineMutex_;
  std::optional<records::RecordLookup> inlineLookup_ GUARDED_BY(inlineMutex_);
  mf::Mutex mutex_;
  mf::CondVar changed_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::vector<FileBatch> waiting_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;  // threads given to the walk
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // of those, still in run()
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  Read read_ GUARDED_BY(mutex_) = Read::NotYet;
  long long total_ GUARDED_BY(mutex_) = 0;
};
