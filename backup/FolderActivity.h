// FolderActivity: which path each of a folder's threads is asking the file
// system about right now, and since when. A file system that does not answer
// (a share whose server went away) holds the thread that asks it, and
// nothing can call it back; the status command tells from this that the
// folder is stuck, and on which path.
//
// A slot is busy only while its thread waits for an answer: the walks mark
// each directory's open and each of its listing calls with the directory,
// and each entry's stat with the entry, so a stuck folder names exactly what
// the file system has not answered about. What a thread does in between (its
// visitor's work, a wait for the worker to take a batch) leaves its slot
// idle: a slow worker never makes a folder stuck.
//
// Threads: each slot has one writer, the thread it is named after, which
// marks every entry it stats (hundreds of thousands a second), so a question
// costs one uncontended lock of the slot's own (each slot on cache lines of
// its own) and a coarse clock reading, and its answer one atomic store.
// longest() is called by any thread (the status, the manager's stuck watch)
// and takes the slots' locks one at a time. Each slot's mutex guards its
// path and its time; its busy flag is set under it and cleared without it
// (a reader that sees it set a moment too long names a question just
// answered, once).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "backup/ScanThreadCount.h"
#include "base/CoarseClock.h"
#include "base/Mutex.h"

class FolderActivity {
 public:
  // The full scan's walking threads have the first kThreadsPerScan slots.
  enum Slot : int { kScan0 = 0, kChangeWalk = kThreadsPerScan, kChangeCycle, kSlots };
  static constexpr Slot scanSlot(int thread) { return static_cast<Slot>(kScan0 + thread); }

  // Nanoseconds of a monotonic clock; tests give their own.
  using Clock = std::int64_t (*)();
  explicit FolderActivity(Clock clock = &mf::coarseMonotonicNs) : clock_(clock) {}
  FolderActivity(const FolderActivity&) = delete;
  FolderActivity& operator=(const FolderActivity&) = delete;

  void begin(Slot slot, const std::string& path) {
    Entry& entry = slots_[slot];
    const std::int64_t now = clock_();
    mf::MutexLock lock(entry.mutex);
    // Busy only once the path is there: a copy that throws leaves the slot
    // idle rather than stuck on a stale path.
    entry.path.assign(path);
    entry.sinceNs = now;
    entry.busy.store(true, std::memory_order_release);
  }
  void end(Slot slot) { slots_[slot].busy.store(false, std::memory_order_release); }

  // The question that has waited longest, if it has waited at least `after`.
  struct Stuck {
    bool stuck = false;
    std::string path;
    std::chrono::steady_clock::duration waited{};
  };
  // With scanOnly, among the full scan's slots alone.
  Stuck longest(std::chrono::steady_clock::duration after, bool scanOnly = false) const {
    Stuck out;
    const std::int64_t now = clock_();
    const std::int64_t afterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    std::int64_t longestNs = -1;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (scanOnly && slot >= kChangeWalk) continue;
      const Entry& entry = slots_[slot];
      mf::MutexLock lock(entry.mutex);
      const std::int64_t waited = now - entry.sinceNs;
      if (!entry.busy.load(std::memory_order_acquire) || waited < afterNs || waited <= longestNs) continue;
      longestNs = waited;
      out.stuck = true;
      out.path = entry.path;
      out.waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(waited));
    }
    return out;
  }

  // begin on construction, end on destruction.
  class Scope {
   public:
    Scope(FolderActivity& activity, Slot slot, const std::string& path) : activity_(activity), slot_(slot) {
      activity_.begin(slot, path);
    }
    ~Scope() { activity_.end(slot_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FolderActivity& activity_;
    Slot slot_;
  };

 private:
  // A cache line of its own for each slot (and its path's inline buffer), so
  // the walking threads marking their entries do not share one.
  struct alignas(64) Entry {
    mutable mf::Mutex mutex;
    std::string path GUARDED_BY(mutex);
    std::int64_t sinceNs GUARDED_BY(mutex) = 0;
    std::atomic<bool> busy{false};
  };
  const Clock clock_;
  std::array<Entry, kSlots> slots_;
};
