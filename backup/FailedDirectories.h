// FailedDirectories: the directories of one folder that a walk could not
// open or list to its end (a share answering EIO, a listing that broke off),
// kept until a walk lists them, each with when it is to be tried again.
//
// A directory that fails again waits twice as long for its next try, up to
// the longest delay, so one that stays broken costs a walk (and a log line)
// now and then, not every minute. A walk that lists one to its end forgets
// it. Paths are the walks' own (the folder's path and the names below it).
//
// Thread-safe: the folder's walking threads (full scan, change walk) note
// and forget; the manager's maintenance thread takes what is due; the
// status counts. forget takes mutex_ only when something is kept.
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

  // A walk could not open or list dir. True when dir was not kept before.
  bool note(const std::string& dir, Clock::time_point now);
  // A walk listed dir to its end, or it is not a directory any more
  // (removed, replaced): nothing to retry.
  void forget(const std::string& dir);
  // The directories whose next try is due at `now`; each one's next try is
  // set a delay later, so a try that hangs is not asked for again at once.
  std::vector<std::string> due(Clock::time_point now);
  std::size_t size() const;
  // Every directory kept, in byte order.
  std::vector<std::string> all() const;
  bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Entry {
    std::chrono::milliseconds delay;
    Clock::time_point next;
  };
  void countLocked() REQUIRES(mutex_) { count_.store(entries_.size(), std::memory_order_relaxed); }

  const std::chrono::milliseconds firstDelay_;
  const std::chrono::milliseconds longestDelay_;
  mutable mf::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> count_{0};  // entries_.size(), read without the lock
};
