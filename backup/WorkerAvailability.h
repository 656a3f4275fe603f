// WorkerAvailability: whether the upload worker takes a folder's batches,
// as the folder's last answers tell. After an Unavailable answer the full
// scan leaves its batches in the cache map and the change cycles send one
// batch each, until an answer with a code (accepted or refused) comes.
//
// Threads: the full scan's submitting threads and the change-backup thread
// note answers; any thread reads. One atomic, no lock: each move is one
// exchange, so of two threads noting the same move one sees it.
#pragma once

#include <atomic>

#include "backup/Uploader.h"

class WorkerAvailability {
 public:
  enum class Move { None, Lost, Back };

  WorkerAvailability() = default;
  WorkerAvailability(const WorkerAvailability&) = delete;
  WorkerAvailability& operator=(const WorkerAvailability&) = delete;

  // The answer to a request; returns the move it made, for its log line. A
  // skipped request (logged out) says nothing about the worker.
  Move note(UploadResult result) {
    if (result == UploadResult::Unavailable) return unavailable_.exchange(true) ? Move::None : Move::Lost;
    if (result == UploadResult::Accepted || result == UploadResult::Refused) {
      return unavailable_.exchange(false) ? Move::Back : Move::None;
    }
    return Move::None;
  }
  bool unavailable() const { return unavailable_.load(); }

 private:
  std::atomic<bool> unavailable_{false};
};
