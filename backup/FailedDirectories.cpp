/*
 * Each directory maps to its current delay and its next due time. Whenever a directory is added or
 * erased, the map's size is republished in count_, so forget, due and all return without the lock
 * when nothing is kept.
 */
#include "backup/FailedDirectories.h"

#include <algorithm>

FailedDirectories::FailedDirectories(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay)
    : firstDelay_(firstDelay), longestDelay_(std::max(firstDelay, longestDelay)) {}

bool FailedDirectories::note(const std::string& dir, Clock::time_point now) {
  mf::MutexLock lock(mutex_);
  const auto [it, fresh] = entries_.try_emplace(dir, Entry{firstDelay_, now + firstDelay_});
  if (!fresh) {
    // Failed again: on its retry, or on another walk.
    Entry& entry = it->second;
    // With delays of 1 and 5 minutes, repeated failures wait 1, 2, 4, 5, 5: the doubling stops at
    // the cap.
    entry.delay = std::min(longestDelay_, entry.delay * 2);
    entry.next = now + entry.delay;
  }
  countLocked();
  return fresh;
}

void FailedDirectories::forget(const std::string& dir) {
  if (empty()) return;
  mf::MutexLock lock(mutex_);
  entries_.erase(dir);
  countLocked();
}

std::vector<std::string> FailedDirectories::due(Clock::time_point now) {
  std::vector<std::string> out;
  if (empty()) return out;
  mf::MutexLock lock(mutex_);
  for (auto& [dir, entry] : entries_) {
    if (entry.next > now) continue;
    out.push_back(dir);
    // The delay stays as it is here; only another note doubles it.
    entry.next = now + entry.delay;
  }
  return out;
}

std::size_t FailedDirectories::size() const { return count_.load(std::memory_order_relaxed); }

std::vector<std::string> FailedDirectories::all() const {
  std::vector<std::string> out;
  if (empty()) return out;
  mf::MutexLock lock(mutex_);
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}
