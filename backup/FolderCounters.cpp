/*
 * Counts move through independent atomics, while the last error's text, time and kind change
 * together under errorMutex_, so fill copies a text and a time that belong together.
 */
#include "backup/FolderCounters.h"

#include <utility>

void FolderCounters::scanBegins(std::int64_t nowMs) {
  walked_.store(0);
  submitted_.store(0);
  leftOut_.store(0);
  unsendable_.store(0);
  // Cleared before the new start is stored, and fill loads the start first: a status showing the
  // new start does not carry the previous scan's end.
  scanEndedMs_.store(0);
  scanStartedMs_.store(nowMs);
}

void FolderCounters::noteError(std::string error, ErrorKind kind, std::int64_t nowMs) {
  mf::MutexLock lock(errorMutex_);
  lastError_ = std::move(error);
  lastErrorMs_ = nowMs;
  lastErrorKind_ = kind;
}

void FolderCounters::clearError(ErrorKind kind) {
  mf::MutexLock lock(errorMutex_);
  if (lastError_.empty() || lastErrorKind_ != kind) return;
  lastError_.clear();
  lastErrorMs_ = 0;
  lastErrorKind_ = ErrorKind::Other;
}

void FolderCounters::fill(FolderStatus& status) const {
  status.walked = walked_.load();
  status.submitted = submitted_.load();
  status.leftOut = leftOut_.load();
  status.unsendable = unsendable_.load();
  status.scanStartedMs = scanStartedMs_.load();
  status.scanEndedMs = scanEndedMs_.load();
  status.lastReconciledMs = lastReconciledMs_.load();
  status.missedByEvents = missedByEvents_.load();
  mf::MutexLock lock(errorMutex_);
  status.lastError = lastError_;
  status.lastErrorMs = lastErrorMs_;
}
