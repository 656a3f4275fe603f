// WatchDemand: whether a watched folder's whole tree still lacks watches.
// Each demand (the folder's first walk, each rescan after lost events)
// raises `wanted`; a full walk that reached every directory records the
// count it began with as `placed`. So a demand that comes during a walk is
// not settled by it, and the next walk places the watches again.
//
// Threads: want() from the manager (under its lock); walkBegins and
// walkReachedAll from the full-scan thread alone, the only writer of
// placed_; pending() from any thread. Atomics, no lock.
#pragma once

#include <atomic>
#include <cstdint>

class WatchDemand {
 public:
  // An unwatched folder is never pending.
  explicit WatchDemand(bool watched) : wanted_(watched ? 1 : 0) {}
  WatchDemand(const WatchDemand&) = delete;
  WatchDemand& operator=(const WatchDemand&) = delete;

  void want() { wanted_.fetch_add(1); }
  bool pending() const { return placed_.load() < wanted_.load(); }
  // The mark a walk that places watches begins with.
  std::uint64_t walkBegins() const { return wanted_.load(); }
  // That walk reached every directory: the demands up to its mark are met.
  void walkReachedAll(std::uint64_t mark) {
    if (placed_.load() < mark) placed_.store(mark);
  }

 private:
  std::atomic<std::uint64_t> wanted_;
  std::atomic<std::uint64_t> placed_{0};
};
