// ChangeCache: the cache map of a folder's change-driven backup. It maps
// every entry found under a change (and every entry of a batch the worker
// did not take) to its modification time until the change-backup thread
// takes it, and counts what a change cycle has taken out and not yet
// delivered, so that the status shows it as waiting and a reconciliation
// does not take it for unreported.
//
// Threads: the change-traversal thread and the flusher's passes put entries
// in; the full scan's submitting threads put back what the worker did not
// take; the change-backup thread takes them out, holds them and ends its
// cycle; the status and a reconciliation read. mutex_ guards everything
// here and is never held across a call out of the class but end() of
// endIfEmpty (which locks nothing of the cache); it comes after the
// flusher's lock and is never held together with the change queue's lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/Uploader.h"
#include "base/Mutex.h"

class ChangeCache {
 public:
  using Entry = std::pair<std::string, unsigned long long>;

  ChangeCache() = default;
  ChangeCache(const ChangeCache&) = delete;
  ChangeCache& operator=(const ChangeCache&) = delete;

  // Found under a change: the time replaces the one there.
  void put(std::string path, unsigned long long time);
  // As put, for every entry; `entries` is left empty.
  void putAll(FileBatch& entries);
  // Back from a batch that did not go out: an entry reported again
  // meanwhile keeps its newer time.
  void putBack(const FileBatch& entries);

  bool empty() const;
  std::size_t size() const;
  // The cache map's entries and those a change cycle holds out of it.
  std::size_t waiting() const;

  // The change cycle takes up to `room` entries out into `out`, holding them
  // (with `heldBefore` it holds already) until it ends.
  void take(std::size_t room, std::size_t heldBefore, std::vector<Entry>& out);
  // The cycle holds `count` entries now (those it has not let go of).
  void holdCount(std::size_t count);
  // The cycle holds exactly `later` now: a batch was answered.
  void holdOnly(const FileBatch& later);
  // The cycle ends: its entries go back (without replacing newer ones) and
  // it holds nothing.
  void endCycle(const FileBatch& inFlight, const FileBatch& later);

  // Keeps in `paths` those neither in the cache map nor held by a cycle.
  void keepUnknown(std::vector<const std::string*>& paths) const;

  // Calls end() under the lock when the cache map is empty and returns true;
  // an entry put in afterwards finds what end() did (the change-backup
  // thread's end decision: its finished flag).
  bool endIfEmpty(const std::function<void()>& end);

 private:
  mutable mf::Mutex mutex_;
  std::unordered_map<std::string, unsigned long long> files_ GUARDED_BY(mutex_);
  std::size_t heldByCycle_ GUARDED_BY(mutex_) = 0;  // taken out by the change cycle, not delivered yet
  // The paths of those (and of some the cycle dropped since), until its
  // batch is answered.
  std::unordered_set<std::string> heldPaths_ GUARDED_BY(mutex_);
};
