// RecentSubmissions: the entries a folder submitted within the second of
// their modification time, with that time at full resolution.
//
// The upload-record database keeps times in whole seconds. An entry
// rewritten after the worker read it but within the same second still
// carries the time the worker recorded, and the record filter would drop its
// change as uploaded already. So the change cycle asks here first (resend):
// an entry whose time differs from the one submitted, in the same second,
// goes out again without the filter.
//
// Only entries that such a rewrite can still reach are kept: those sent
// before their second and the next had passed (a file system's clock may lag
// the wall clock by a tick). One is dropped some time after that (kReportLag
// covers a change on its way from the kernel to the folder), unless a change
// to it was reported meanwhile (pin): then it stays until a change cycle has
// looked at it, however long the change waits (a worker that is down, say).
// So the memory is bounded by what a folder submits within its second in
// about half a minute, plus the changes waiting, and by kLimit entries (the
// oldest go first).
//
// Thread-safe: the scan's submitting threads, the change threads and the
// watcher's thread (through changeTask) use it.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Mutex.h"

class RecentSubmissions {
 public:
  static constexpr std::size_t kLimit = 100000;
  static constexpr std::int64_t kReportLag = 30LL * 1000000000;

  // A file time in nanoseconds since the epoch; a time beyond what that
  // holds (before 1677 or after 2262, which ext4 and tmpfs keep) becomes the
  // least or greatest value.
  static std::int64_t nanosecondsOf(const struct timespec& time);
  // Whether an entry modified in second mtimeSeconds and sent at sentNs
  // (both since the epoch) could still be rewritten within that second
  // after the worker read it.
  static bool atRisk(long long mtimeSeconds, std::int64_t sentNs);
  // The entry went out (sent at sentNs) and was accepted with modification
  // time mtimeNs: remembered when atRisk, otherwise what was remembered of
  // it goes.
  void remember(const std::string& path, std::int64_t mtimeNs, std::int64_t sentNs, std::int64_t nowNs);
  // A change to path was reported: what is remembered of it stays until
  // resend looks at it.
  void pin(const std::string& path);
  // The change cycle takes path with modification time mtimeNs: true when it
  // went out with another time of the same second (the worker may hold an
  // older content under the same recorded time); it stays pinned until the
  // resend is accepted (remember). Otherwise it is no longer pinned, and
  // dropped when its second is past.
  bool resend(const std::string& path, std::int64_t mtimeNs, std::int64_t nowNs);
  // The entry is gone, or can never be sent: nothing of it is kept.
  void forget(const std::string& path);
  std::size_t size();

 private:
  struct Entry {
    std::int64_t mtimeNs = 0;
    std::int64_t expiresNs = 0;
    bool pinned = false;
  };
  // Drops the entries no rewrite or report can reach any more.
  void expireLocked(std::int64_t nowNs) REQUIRES(mutex_);
  void queueLocked(const std::string& path, std::int64_t expiresNs) REQUIRES(mutex_);

  mf::Mutex mutex_;
  std::unordered_map<std::string, Entry> byPath_ GUARDED_BY(mutex_);
  std::deque<std::pair<std::int64_t, std::string>> expiries_ GUARDED_BY(mutex_);  // (expiry, path), queued in order
};
