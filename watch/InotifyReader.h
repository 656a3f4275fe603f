// InotifyReader: the inotify watcher's reader thread. It blocks in poll on
// the inotify descriptor, the wake-up eventfd and the mount table, and
// turns each event into one (path, flags, has-file-id) triple per path of
// the event's directory and root that contains that path (a directory
// reached by several paths, through bind mounts, is reported under each),
// delivered in order through WatchSinks, which runs them through
// walkrules::reportsEvent. It never walks a tree: a directory that appears
// is watched by itself and reported, and the owner's walk of it watches what
// lies below. It also sees to what inotify cannot say by an event:
//  - an overflowed kernel queue: every root is to be rescanned (EventsLost);
//  - a root's own directory going away: the root is marked gone, and the
//    root checker woken to look for it;
//  - a file system mounted or unmounted in a root (MountFollower), the mount
//    table read at most once per mountReadInterval;
//  - directories refused for the watch limit, reported every
//    unwatchedRescan so the owner walks them;
//  - inotify that could not start: tried again every inotifyRetry, every
//    root rescanned meanwhile every unwatchedRescan (NotWatched) and once
//    it starts (WatchesStarted).
//
// Threads: start and stop are called by the watcher (start under the state
// lock, stop from its shutdown, after WatchSinks::close, whose closing flag
// ends the loop); simulateOverflow and mountTableReads from any thread. The
// rest runs on the reader thread, which takes the state lock for bookkeeping
// only (translating one read, say) and never holds it while delivering.
// The options are constant after construction; the buffers below are
// reader-thread state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "watch/FileWatcherOptions.h"
#include "watch/MountFollower.h"
#include "watch/RootChecker.h"
#include "watch/WatchSinks.h"
#include "watch/WatchTable.h"
#include "watch/WatcherState.h"

struct inotify_event;

namespace mf {
namespace watch {

class InotifyReader {
 public:
  // state, sinks and checker outlive the reader.
  InotifyReader(WatcherState& state, WatchSinks& sinks, RootChecker& checker, const FileWatcherOptions& options);
  InotifyReader(const InotifyReader&) = delete;
  InotifyReader& operator=(const InotifyReader&) = delete;
  // stop().
  ~InotifyReader();

  // Opens the mount table and starts the thread over the two descriptors
  // (inotifyFd -1 while inotify could not start), which stay owned by the
  // state. False (logged) when the thread cannot be made.
  bool start(int inotifyFd, int wakeFd);
  // Ends the thread. Call after WatchSinks::close. Idempotent.
  void stop();
  // For tests: the reader's next pass over its events handles an
  // IN_Q_OVERFLOW as if the kernel had queued one.
  void simulateOverflow();
  // For tests: how often the mount table was read, its first reading
  // included.
  std::size_t mountTableReads() const { return mounts_.readings(); }

 private:
  void loop(int inotifyFd, int wakeFd, mf::UniqueFd mountInfo);
  void readAvailable(int inotifyFd);
  void processBatch(const char* data, std::size_t length);
  void translateLocked(const inotify_event& event, const char* rest, std::size_t restLength, bool dropping)
      REQUIRES(state_.mutex);
  // A directory event below `parent`: the table follows the directory under
  // each path of parent.
  void followDirectoryLocked(const WatchTable::Watch& parent, const inotify_event& event, const char* rest,
                             std::size_t restLength) REQUIRES(state_.mutex);
  void overflowLocked(bool dropping) REQUIRES(state_.mutex);
  // inotify is tried again; true when it runs now (every root is then
  // rescanned).
  bool retryInotifyLocked() REQUIRES(state_.mutex);
  // Reports the tops of the unwatched subtrees of every root; while inotify
  // is not running, every root is to be scanned again instead.
  void reportUnwatched(bool dropping);
  // Every root not gone is to be scanned again.
  void rescanAll(FileWatcherImpl::RescanReason reason);
  // Poll timeout: until nextUnwatched while a directory has no watch for
  // the limit (or inotify is not running), until nextRetry while inotify is
  // not running, until mountDue while a reading of the mount table waits;
  // else none.
  int pollTimeoutMs(std::chrono::steady_clock::time_point nextUnwatched,
                    std::chrono::steady_clock::time_point nextRetry,
                    std::optional<std::chrono::steady_clock::time_point> mountDue);

  WatcherState& state_;
  WatchSinks& sinks_;
  RootChecker& checker_;
  const std::size_t readBufferBytes_;
  const std::chrono::milliseconds unwatchedRescan_;
  const std::chrono::milliseconds inotifyRetry_;
  const std::chrono::milliseconds mountReadInterval_;
  // The thread, made by start (under the state lock, which is taken
  // before threadMutex_) and taken by stop.
  mf::Mutex threadMutex_ ACQUIRED_AFTER(state_.mutex);
  std::thread thread_ GUARDED_BY(threadMutex_);
  std::atomic<bool> overflowRequested_{false};
  MountFollower mounts_;

  // Reader thread only.
  std::vector<char> buffer_;
  DeliveryList deliveries_;
  std::string scratch_;
  std::vector<std::string> paths_;  // the paths of the directory an event is about
  std::vector<std::uint32_t> pairedCookies_;
  bool rootWentAway_ = false;  // a root went away during the current read
  // The previous event of the batch, so that an identical event right after
  // it (CREATE, MODIFY, CLOSE_WRITE of one write) adds to its deliveries.
  bool havePrevious_ = false;
  int previousWd_ = -1;
  std::string previousName_;
  std::size_t previousBegin_ = 0;
};

}  // namespace watch
}  // namespace mf
