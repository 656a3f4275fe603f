#include "backup/RecentSubmissions.h"

#include <limits>

#include "base/Mutex.h"

namespace {

constexpr std::int64_t kSecond = 1000000000;

// Whole seconds of a time in nanoseconds, rounded down.
std::int64_t secondOf(std::int64_t ns) { return ns / kSecond - (ns % kSecond < 0 ? 1 : 0); }

// The end of the second after mtime's: from then on a rewrite gets another
// second, even by a clock one tick behind.
std::int64_t rewritableUntil(std::int64_t mtimeSeconds) { return (mtimeSeconds + 2) * kSecond; }

}  // namespace

std::int64_t RecentSubmissions::nanosecondsOf(const struct timespec& time) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / kSecond - 1;
  if (time.tv_sec > kMost) return std::numeric_limits<std::int64_t>::max();
  if (time.tv_sec < -kMost) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(time.tv_sec) * kSecond + time.tv_nsec;
}

bool RecentSubmissions::atRisk(long long mtimeSeconds, std::int64_t sentNs) {
  // A time more than a second ahead of the clock was set by hand (an
  // archive's, say): a rewrite now gets the clock's second, another one.
  // One far from the clock (an archive's, 1901 or 2446) is not at risk, and
  // not taken into nanoseconds.
  const std::int64_t sentSecond = secondOf(sentNs);
  if (mtimeSeconds > sentSecond + 1 || mtimeSeconds < sentSecond - 2) return false;
  return sentNs < rewritableUntil(mtimeSeconds);
}

void RecentSubmissions::remember(const std::string& path, std::int64_t mtimeNs, std::int64_t sentNs,
                                 std::int64_t nowNs) {
  mf::MutexLock lock(mutex_);
  expireLocked(nowNs);
  if (!atRisk(secondOf(mtimeNs), sentNs)) {
    byPath_.erase(path);
    return;
  }
  while (byPath_.size() >= kLimit && !expiries_.empty()) {
    byPath_.erase(expiries_.front().second);
    expiries_.pop_front();
  }
  const std::int64_t expires = rewritableUntil(secondOf(mtimeNs)) + kReportLag;
  byPath_[path] = Entry{mtimeNs, expires, false};
  queueLocked(path, expires);
}

void RecentSubmissions::pin(const std::string& path) {
  mf::MutexLock lock(mutex_);
  if (byPath_.empty()) return;
  const auto found = byPath_.find(path);
  if (found != byPath_.end()) found->second.pinned = true;
}

bool RecentSubmissions::resend(const std::string& path, std::int64_t mtimeNs, std::int64_t nowNs) {
  mf::MutexLock lock(mutex_);
  expireLocked(nowNs);
  const auto found = byPath_.find(path);
  if (found == byPath_.end()) return false;
  Entry& entry = found->second;
  if (secondOf(entry.mtimeNs) != secondOf(mtimeNs)) {
    // Another second: the record filter tells a rewrite apart by itself.
    byPath_.erase(found);
    return false;
  }
  if (entry.mtimeNs == mtimeNs) {
    // What the worker got, as far as this change goes; a later rewrite in
    // the same second is still possible until the entry expires.
    if (entry.pinned) {
      entry.pinned = false;
      queueLocked(path, entry.expiresNs);
    }
    return false;
  }
  entry.pinned = true;
  return true;
}

void RecentSubmissions::forget(const std::string& path) {
  mf::MutexLock lock(mutex_);
  if (!byPath_.empty()) byPath_.erase(path);
}

std::size_t RecentSubmissions::size() {
  mf::MutexLock lock(mutex_);
  return byPath_.size();
}

void RecentSubmissions::queueLocked(const std::string& path, std::int64_t expiresNs) {
  expiries_.emplace_back(expiresNs, path);
}

void RecentSubmissions::expireLocked(std::int64_t nowNs) {
  while (!expiries_.empty() && expiries_.front().first <= nowNs) {
    const auto found = byPath_.find(expiries_.front().second);
    // A pinned entry waits for its change; one remembered again since has a
    // later expiry of its own, queued behind.
    if (found != byPath_.end() && !found->second.pinned && found->second.expiresNs <= nowNs) byPath_.erase(found);
    expiries_.pop_front();
  }
}
