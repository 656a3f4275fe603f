// Reconciliation: when a folder is walked again in full to reconcile what
// the worker holds with what is there (events do not tell everything), and
// what the walk in progress needs to count what it sends that no change had
// reported. The counts it leaves are the folder's (FolderCounters).
//
// Threads: want() from the manager (under its lock); walkBegins,
// wholeWalkEnded and walking from the full-scan thread and its submitting
// threads; unlisted from the submitting threads; dueSince from the manager.
// unlistedMutex_ guards unlisted_ and is taken last; the rest are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"

class Reconciliation {
 public:
  Reconciliation() = default;
  Reconciliation(const Reconciliation&) = delete;
  Reconciliation& operator=(const Reconciliation&) = delete;

  // The next walk of the whole folder that submits is a reconciliation.
  void want() { wanted_.store(true); }
  // That walk takes the wish: true when it is one.
  bool takeWanted() { return wanted_.exchange(false); }
  // A walk begins; a reconciliation keeps the directories waiting for a
  // retry now: what lies below them is not the events' miss.
  void walkBegins(bool reconciling, std::vector<std::string> unlistedNow);
  bool walking() const { return walking_.load(); }
  std::vector<std::string> unlisted() const;

  // A walk of the whole folder reached its end at steadyNs (steady clock).
  void wholeWalkEnded(std::int64_t steadyNs) { lastWholeWalkNs_.store(steadyNs); }
  // How long ago the last whole walk ended, when a reconciliation is due at
  // nowNs: it is, `every` after that walk. Never before the first whole walk
  // or with `every` zero.
  std::optional<std::chrono::nanoseconds> dueSince(std::int64_t nowNs, std::chrono::milliseconds every) const;

 private:
  std::atomic<bool> wanted_{false};
  std::atomic<bool> walking_{false};
  std::atomic<std::int64_t> lastWholeWalkNs_{0};  // 0: none yet
  mutable mf::Mutex unlistedMutex_;
  std::vector<std::string> unlisted_ GUARDED_BY(unlistedMutex_);
};
