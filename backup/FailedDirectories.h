// FailedDirectories: the directories of one folder that a walk could not
// open or list to its end (a share answering EIO, a listing that broke off),
// kept until a walk lists them, each with when it is to be tried again.
//
// A directory that fails again waits twice as long for its next try, up to
// the longest delay, so one that stays broken costs a walk (and a log line)
// now and then, not every minute. A walk marks each directory it opens
// (opened), notes a failure (noted), and settles it once the listing ended:
// a directory opened and not failed since is forgotten. Paths are the
// walks' own (the folder's path and the names below it).
//
// Thread-safe: the folder's walking threads (full scan, change walk) note,
// open and settle; the manager's maintenance thread takes what is due; the
// status counts. Each call takes mutex_ only when something is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/Mutex.h"

class FailedDirectories {
 public:
  using Clock = std::chrono::steady_clock;

  FailedDirectories(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay);

  // A walk could not open or list dir (errno `error`). True when dir was
  // not kept before.
  bool note(const std::string& dir, int error, Clock::time_point now);
  // A walk opened dir and is about to list it.
  void opened(const std::string& dir);
  // The walk's listing of dir ended: forgotten when it was opened and did
  // not fail since.
  void settle(const std::string& dir);
  // dir is not a directory any more (removed, replaced): nothing to retry.
  void forget(const std::string& dir);
  // The directories whose next try is due at `now`; each one's next try is
  // set a delay later, so a try that hangs is not asked for again at once.
  std::vector<std::string> due(Clock::time_point now);
  std::size_t size() const;
  bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Entry {
    std::chrono::milliseconds delay;
    Clock::time_point next;
    bool openedClean = false;  // opened since the last failure
  };
  void countLocked() REQUIRES(mutex_) { count_.store(entries_.size(), std::memory_order_relaxed); }

  const std::chrono::milliseconds firstDelay_;
  const std::chrono::milliseconds longestDelay_;
  mutable mf::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> count_{0};  // entries_.size(), read without the lock
};
