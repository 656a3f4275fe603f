// FolderActivity: which path each of a folder's threads is asking the file
// system about right now, and since when. A file system that does not answer
// (a share whose server went away) holds the thread that asks it, and
// nothing can call it back; the status command tells from this that the
// folder is stuck, and on which path.
//
// Thread-safe: each thread writes its own slot; the status reads all.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "base/Mutex.h"

class FolderActivity {
 public:
  enum Slot { kScan0, kScan1, kChangeWalk, kChangeCycle, kSlots };

  void begin(Slot slot, const std::string& path) {
    mf::MutexLock lock(mutex_);
    slots_[slot].path.assign(path);
    slots_[slot].since = std::chrono::steady_clock::now();
    slots_[slot].busy = true;
  }
  void end(Slot slot) {
    mf::MutexLock lock(mutex_);
    slots_[slot].busy = false;
  }

  // The question that has waited longest, if it has waited at least `after`.
  struct Stuck {
    bool stuck = false;
    std::string path;
    std::chrono::steady_clock::duration waited{};
  };
  // With scanOnly, among the full scan's slots alone.
  Stuck longest(std::chrono::steady_clock::duration after, bool scanOnly = false) const {
    mf::MutexLock lock(mutex_);
    Stuck out;
    const auto now = std::chrono::steady_clock::now();
    for (int slot = 0; slot < kSlots; ++slot) {
      const Entry& entry = slots_[slot];
      if (scanOnly && slot != kScan0 && slot != kScan1) continue;
      if (!entry.busy || now - entry.since < after || (out.stuck && now - entry.since <= out.waited)) continue;
      out.stuck = true;
      out.path = entry.path;
      out.waited = now - entry.since;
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
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point since;
    bool busy = false;
  };
  mutable mf::Mutex mutex_;
  std::array<Entry, kSlots> slots_ GUARDED_BY(mutex_);
};
