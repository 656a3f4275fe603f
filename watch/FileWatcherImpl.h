// FileWatcherImpl: the platform-neutral interface of the file-event watcher.
//
// The backup manager owns one watcher and calls every member on its event
// loop thread, under its own lock: addPath and start when a folder is
// registered, removePath when one is removed, stop when the last folder goes
// or on logout. Implementations deliver changed paths on threads of their own.
#pragma once

#include <atomic>
#include <string>

#include "base/BackupDirInfo.h"

class FileWatcherImpl {
 public:
  FileWatcherImpl() = default;
  FileWatcherImpl(const FileWatcherImpl&) = delete;
  FileWatcherImpl& operator=(const FileWatcherImpl&) = delete;
  virtual ~FileWatcherImpl();

  // Starts watching info.backupDir. True when a new root is watched.
  virtual bool addPath(const backupDirInfo_t& info) = 0;
  // Stops watching the first root, in byte order, that equals path or lies
  // inside it. True when one was removed.
  virtual bool removePath(const std::string& path) = 0;
  // Stores false into exitWatcherThread_: events are delivered again.
  virtual void start();
  // Stores true into exitWatcherThread_: events are dropped from now on. The
  // watches stay in place.
  virtual void stop();

  // Process-wide; true while events are dropped. Initially false.
  static std::atomic<bool> exitWatcherThread_;
};
