// FileWatcherOptions: the settings of the inotify watcher (FileWatcherInotify)
// that its owner and tests choose: its timing, the mount table it follows,
// and stand-ins for the system calls that tests make fail. A plain value,
// copied into the watcher, constant after its construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct FileWatcherOptions {
  // inotify_add_watch's contract: a descriptor, or -1 with errno set.
  using AddWatchFn = std::function<int(int inotifyFd, const char* path, std::uint32_t mask)>;

  // Replaces inotify_add_watch, so tests can simulate kernel failures such
  // as the watch limit. Empty: the system call.
  AddWatchFn addWatch;
  // Bytes one read() of the inotify descriptor may return.
  std::size_t readBufferBytes = 64 * 1024;
  // How often the path of a root that went away is looked at again.
  std::chrono::milliseconds goneRootPoll{1000};
  // How often directories refused for the watch limit are reported.
  std::chrono::milliseconds unwatchedRescan{600000};
  // The mount table followed for file systems mounted and unmounted in the
  // roots; empty: mounts are not followed.
  std::string mountInfoPath = "/proc/self/mountinfo";
  // Replaces inotify_init1(IN_NONBLOCK | IN_CLOEXEC), so tests can refuse
  // it as the kernel does when the user's instances are used up. Empty:
  // the system call.
  std::function<int()> initInotify;
  // How often inotify is tried again while it could not start.
  std::chrono::milliseconds inotifyRetry{10000};
  // The least time between two readings of the mount table. A change
  // noticed sooner is read once the time has passed: changes that come
  // many times a second anywhere on the machine are coalesced, none is
  // lost. Zero: read at every change.
  std::chrono::milliseconds mountReadInterval{250};
};
