// BatchFlusher: sends on what a walk has found while the walk itself waits.
// A walking thread fills a batch and hands it over once it is full (or the
// walk ends); while the thread waits for a file system that does not answer
// (a share whose server went away), what it holds would wait with it, maybe
// for ever. So the walks register their batches here, as sources, and each
// pass makes every source hand over, as it is, what has waited at least
// the flusher's age: the full scan's batches go to their submitter, the
// change walk's entries into the cache map.
//
// Who runs the passes: the manager's own once-a-second watch thread (pass()
// says when the next is due), so the flusher costs no thread of its own;
// made withOwnThread (for a folder without a manager) a thread of the
// flusher's runs them, started with the first source and ended by the
// destructor. A source hands over without waiting for anything but locks
// held briefly, so one folder's slow worker or stuck walk holds back no
// other folder's batches.
//
// Thread-safe: the walking threads add and remove their sources; passes
// come from one thread at a time. mutex_ guards the sources, the own
// thread's schedule and its closing flag, and is held through a pass, so a
// source that remove() has returned for is never asked again. Lock order:
// mutex_ before any lock of a source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/Mutex.h"

class BatchFlusher {
 public:
  // What a walk holds that may wait. Times are mf::coarseMonotonicNs's.
  class Source {
   public:
    // Hands over what has waited since cutoffNs or before, without waiting
    // for anything. Returns since when what it still holds waits (too young,
    // or not taken just now), 0 when it holds nothing. Called under the
    // flusher's lock, from its passes only.
    virtual std::int64_t flushOlder(std::int64_t cutoffNs) = 0;

   protected:
    virtual ~Source() = default;
  };

  // Passes run by the owner (see pass()).
  explicit BatchFlusher(std::chrono::milliseconds age);
  // Passes run by a thread of the flusher's, started with its first source.
  static std::shared_ptr<BatchFlusher> withOwnThread(std::chrono::milliseconds age);
  ~BatchFlusher();
  BatchFlusher(const BatchFlusher&) = delete;
  BatchFlusher& operator=(const BatchFlusher&) = delete;

  std::chrono::milliseconds age() const { return age_; }

  // The walk's thread, before its first entry and after its last.
  void add(Source& source);
  void remove(Source& source);
  // add on construction, remove on destruction.
  class Registration {
   public:
    Registration(BatchFlusher& flusher, Source& source) : flusher_(flusher), source_(source) { flusher_.add(source_); }
    ~Registration() { flusher_.remove(source_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    BatchFlusher& flusher_;
    Source& source_;
  };

  // One pass at nowNs: every source hands over what has waited the age.
  // Returns when the next pass is due: when the first of what stays comes
  // of age, never later than one age from now (what begins to wait after
  // this pass is not due sooner), and a little later than now for what was
  // old enough but not taken (a submit queue full: asked again then).
  std::int64_t pass(std::int64_t nowNs);

  // For tests: whether the own thread runs.
  bool threadStarted() const;

 private:
  BatchFlusher(std::chrono::milliseconds age, bool ownThread);
  std::int64_t passLocked(std::int64_t nowNs) REQUIRES(mutex_);
  void run();

  const std::chrono::milliseconds age_;
  const std::int64_t ageNs_;
  const std::int64_t retryNs_;  // how soon what was due but not taken is asked again
  const bool ownThread_;
  mutable mf::Mutex mutex_;
  std::vector<Source*> sources_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  mf::CondVar wake_;  // own thread: a first source, or closing
  std::thread thread_ GUARDED_BY(mutex_);
};
