// WatchSinks: the way out of the inotify watcher. What its threads found
// (a path for the change sink, a root for the rescan sink) is collected as
// a list of WatchDelivery and handed to the owner's sinks, in order, one
// sink call at a time, never once the watcher is closing.
//
// Threads: the reader and the root checker call deliver, each with a list of
// its own, never holding the watcher's state lock (a sink call may wait for
// the owner's lock, whose holder may be calling into the watcher). close
// runs on the thread that shuts the watcher down, never inside a sink. The
// sinks are constant after construction; sinkMutex_ is held around every
// sink call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "watch/FileWatcherImpl.h"

namespace mf {
namespace watch {

// One triple for one root, decided by walkrules::reportsEvent as it is
// delivered; a change reported as it stands (an unwatched directory, a
// mount point); or a rescan notice for one root.
struct WatchDelivery {
  bool rescan = false;
  bool direct = false;  // a change not decided by reportsEvent
  FileWatcherImpl::RescanReason reason = FileWatcherImpl::RescanReason::EventsLost;
  std::string root;
  std::string path;
  std::uint32_t flags = 0;
  bool hasFileId = false;
};

// Deliveries collected by one thread. Entries are reused from one round to
// the next, so their strings keep their capacity. Not thread-safe: each
// thread has its own.
class DeliveryList {
 public:
  void clear() { count_ = 0; }
  // A fresh entry at the end, its fields to be set by the caller.
  WatchDelivery& next();
  // The rescan of root for reason.
  void addRescan(const std::string& root, FileWatcherImpl::RescanReason reason);
  // A change of path in root that reportsEvent does not decide.
  void addDirect(const std::string& root, const std::string& path);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  WatchDelivery& operator[](std::size_t i) { return entries_[i]; }
  const WatchDelivery& operator[](std::size_t i) const { return entries_[i]; }

 private:
  std::vector<WatchDelivery> entries_;
  std::size_t count_ = 0;
};

class WatchSinks {
 public:
  WatchSinks(FileWatcherImpl::ChangeSink changeSink, FileWatcherImpl::RescanSink rescanSink);
  WatchSinks(const WatchSinks&) = delete;
  WatchSinks& operator=(const WatchSinks&) = delete;

  // Hands the list to the sinks in order: a triple only when reportsEvent
  // keeps it, nothing while FileWatcherImpl::exitWatcherThread_ is true or
  // once closing. A sink that throws is logged, and the rest go on.
  void deliver(const DeliveryList& deliveries);
  // No sink call starts from here on; returns once the call in progress, if
  // any, has ended. Idempotent.
  void close();
  bool closing() const { return closing_.load(); }

 private:
  const FileWatcherImpl::ChangeSink changeSink_;
  const FileWatcherImpl::RescanSink rescanSink_;
  mf::Mutex sinkMutex_;
  std::atomic<bool> closing_{false};
};

}  // namespace watch
}  // namespace mf
