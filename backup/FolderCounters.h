// FolderCounters: the counts a folder's status shows and its last error.
// The full scan, its submitting threads and the change cycles count as they
// go; the status command reads a copy (fill) on the event loop.
//
// Threads: any. The counts are atomics of their own (a status may read one
// a moment before another moves); walked is raised before leftOut for the
// same entries, so leftOut is never ahead of it. errorMutex_ guards the
// last error, its time and its kind, and is taken last: nothing else is
// locked under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "backup/FolderStatus.h"
#include "base/Mutex.h"

class FolderCounters {
 public:
  // What the last error was about, so that each kind can go once it is
  // past: a failed batch once batches are delivered again, a directory
  // that could not be listed once none is left.
  enum class ErrorKind : std::uint8_t { Other, Upload, Directory };

  FolderCounters() = default;
  FolderCounters(const FolderCounters&) = delete;
  FolderCounters& operator=(const FolderCounters&) = delete;

  // A full scan that submits begins at nowMs: the counts of the last one
  // start again from zero, and it has not ended yet.
  void scanBegins(std::int64_t nowMs);
  void scanEnds(std::int64_t nowMs) { scanEndedMs_.store(nowMs); }

  void addWalked(long long n) { walked_.fetch_add(n); }
  // Entries walked and left out at once (the record snapshot knew them).
  void addWalkedAndLeftOut(long long n) {
    walked_.fetch_add(n);
    leftOut_.fetch_add(n);
  }
  void addLeftOut(long long n) { leftOut_.fetch_add(n); }
  void addSubmitted(long long n) { submitted_.fetch_add(n); }
  void addUnsendable(long long n) { unsendable_.fetch_add(n); }
  void addMissedByEvents(long long n) { missedByEvents_.fetch_add(n); }
  long long missedByEvents() const { return missedByEvents_.load(); }
  void reconciledAt(std::int64_t nowMs) { lastReconciledMs_.store(nowMs); }

  // The last error becomes `error`, of `kind`, at nowMs.
  void noteError(std::string error, ErrorKind kind, std::int64_t nowMs);
  // The last error goes if it is of `kind`; a later one of another kind
  // stays.
  void clearError(ErrorKind kind);

  // The counts, the reconciliation's figures and the last error into
  // `status`.
  void fill(FolderStatus& status) const;

 private:
  std::atomic<long long> walked_{0};
  std::atomic<long long> submitted_{0};
  std::atomic<long long> leftOut_{0};
  std::atomic<long long> unsendable_{0};
  std::atomic<std::int64_t> scanStartedMs_{0};
  std::atomic<std::int64_t> scanEndedMs_{0};
  std::atomic<std::int64_t> lastReconciledMs_{0};
  std::atomic<long long> missedByEvents_{0};
  mutable mf::Mutex errorMutex_;
  std::string lastError_ GUARDED_BY(errorMutex_);
  std::int64_t lastErrorMs_ GUARDED_BY(errorMutex_) = 0;
  ErrorKind lastErrorKind_ GUARDED_BY(errorMutex_) = ErrorKind::Other;
};
