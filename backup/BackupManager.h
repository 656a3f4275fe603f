// BackupManager: the process-wide owner of every registered backup folder
// (one BackupDir each) and of the one file watcher.
//
// Reached through SingletonInstance<BackupManager>. Thread-safe: the control
// commands call it on the event-loop thread, the watcher's callbacks on the
// watcher's reader thread; dirsMutex_ serialises every operation that reads
// or changes the folder list. Lock order: dirsMutex_ before any lock of a
// BackupDir; worker threads never take dirsMutex_. The watcher calls back
// into this object only (never into the singleton), and the destructor
// destroys the watcher first, outside dirsMutex_, so no callback runs once
// the manager is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup/BackupDir.h"
#include "backup/FolderWatches.h"
#include "backup/ScanSlots.h"
#include "base/BackupDirInfo.h"
#include "base/Mutex.h"
#include "watch/FileWatcherImpl.h"
#include "watch/FileWatcherOptions.h"

class BackupManager {
 public:
  BackupManager();
  explicit BackupManager(BackupDir::Timing timing);
  // Tests also replace the watcher's system calls, the number of full scans
  // that run at once and the uploader (null: the process's defaultUploader(),
  // which main hands over at start-up).
  BackupManager(BackupDir::Timing timing, FileWatcherOptions watcherOptions,
                std::size_t scanLimit = ScanSlots::defaultLimit(), Uploader* uploader = nullptr);
  // Over the watcher that makeWatcher builds (a test's fake, say), handing
  // it signalFileChange and signalRescan as its sinks; a null watcher
  // watches nothing.
  BackupManager(BackupDir::Timing timing, FileWatcherImpl::Factory makeWatcher,
                std::size_t scanLimit = ScanSlots::defaultLimit(), Uploader* uploader = nullptr);
  // The agent's watcher, over inotify.
  static FileWatcherImpl::Factory inotifyWatcher(FileWatcherOptions options);
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Registers a folder and its watched root, and queues its full scan, which
  // watches every directory before listing it: a change the scan has already
  // passed by is reported by the watcher. Walks nothing itself. A folder with
  // the same path, or whose path resolves (links followed) to the directory
  // a registered folder's path resolved to, changes nothing. Folder paths
  // are absolute and in their lexical form (the control API sees to it).
  // Always true.
  bool createBuckupDir(backupDirInfo_t info);
  // createBuckupDir for several folders at once, in order. Where each path
  // leads is asked of the file system on a thread of its own, for all of
  // them together, waited for at most registrationBound: a folder whose
  // answer did not come in time (a share whose server went away) is
  // registered by its path alone, and its root looked for later.
  void createBuckupDirs(const std::vector<backupDirInfo_t>& infos);
  static constexpr std::chrono::milliseconds registrationBound{2000};
  // Stops and removes every folder with exactly this path. Always true.
  // Stopping waits for the folder's threads at most Timing::stopBound: one
  // blocked in a file system that does not answer cannot be called back,
  // and its folder is kept aside (with its slot given up) until it ends.
  bool deleteBuckupDir(const std::string& path);
  // Starts (re-queues) or pauses the full scan of the folder with this path;
  // false when there is none. The change threads are not touched, and a
  // folder not yet watched throughout is still walked to watch it.
  bool enableBuckup(const std::string& path, bool enable);
  // Sets g_logout_, stops the watcher and stops and removes every folder,
  // waiting for all of them together at most Timing::stopBound (as
  // deleteBuckupDir).
  bool logout();
  // Folders given up with threads still running, kept aside process-wide
  // until those end.
  static std::size_t keptAside();
  bool isBackupDirExist(const std::string& path);
  // Every folder's status, in registration order, with the watches counted
  // from the watcher's table. Walks nothing.
  std::vector<FolderStatus> folderStatuses();
  // The first folder in registration order that contains `path`.
  BackupDir* getBackupDir(std::string path);
  // Entry point of the watcher's callback.
  void signalFileChange(const std::string& path);
  // Entry point of the watcher when everything under `root` must be scanned
  // again (events were lost, or the root came back after it went away):
  // every folder under it is walked again (BackupDir::rescan), which also
  // watches its tree again; a paused folder stays paused.
  void signalRescan(const std::string& root, FileWatcherImpl::RescanReason reason);
  // True for the desktop client's own files, which are never backed up.
  bool filtering(const std::string& path);
  // Counting walk of the statistics job: adds the number and size of the
  // files under path (temporary names excluded) to the counters.
  static void traversalDir(const std::string& path, long long& fileCount, long long& totalSize);
  bool isSyncRootDir(const std::string& path);
  bool isMountDiskDir(const std::string& path);

  std::size_t folderCount();
  const ScanSlots& scanSlots() const { return *scanSlots_; }

  // How often directories left without a watch by the system's limit are
  // walked for changes: KELVRA_UNWATCHED_RESCAN_SECONDS, else 10 minutes.
  static std::chrono::milliseconds unwatchedRescanInterval();
  // The agent's engine timing: the defaults, with the reconciliation
  // intervals from KELVRA_RECONCILE_SECONDS (every folder, default an hour)
  // and KELVRA_RECONCILE_REMOTE_SECONDS (folders on a file system whose
  // changes can come from elsewhere, default ten minutes); 0 turns either
  // off.
  static BackupDir::Timing agentTiming();

 private:
  void onFileChange(std::string path) REQUIRES(dirsMutex_);
  bool isBackupDirExistLocked(const std::string& path) const REQUIRES(dirsMutex_);
  // What the file system said of a folder's path when it was registered.
  struct Location {
    bool answered = false;
    std::optional<std::string> resolved;  // every link followed; none: it names nothing
    bool directory = false;               // resolved names a directory
    bool temporary = false;               // isSystemTempFolder of the path and resolved
  };
  // Asks for the locations of the paths, together, for at most `bound`;
  // those not answered by then are left unanswered.
  static std::vector<Location> locate(const std::vector<std::string>& paths, std::chrono::milliseconds bound);
  void createLocked(backupDirInfo_t info, const Location& location) REQUIRES(dirsMutex_);
  // What the watcher is told of a folder's path.
  static FileWatcherImpl::RootLocation rootLocation(const Location& location);
  // The watched root `removed` is gone: folders inside it become roots.
  void rerootInside(const std::string& removed) REQUIRES(dirsMutex_);
  BackupDir* getBackupDirLocked(const std::string& path) const REQUIRES(dirsMutex_);
  // Stops the folders' threads, all together, and forgets the folders: those
  // whose threads did not end within Timing::stopBound are kept aside.
  // REQUIRES: they are out of the lists already.
  void stopAndForget(std::vector<std::unique_ptr<BackupDir>> dirs);
  // Every second: a full scan stuck in the file system gives its slot to the
  // next folder waiting (ScanSlots::releaseStuck), and each folder retries
  // the directories it could not list and reconciles once that is due
  // (maintainFolders, under dirsMutex_). Also the folders' batch flusher's
  // passes, as often as they come due.
  void maintenanceLoop();
  void maintainFolders();

  // A folder, its place in registration order, and the directory its path
  // resolved to when it was registered (itself when it did not resolve).
  struct Registration {
    BackupDir* dir;
    std::uint64_t order;
    std::string resolved;
  };

  const BackupDir::Timing timing_;
  Uploader* const uploader_;
  // Shared with the folders, which may outlive the manager (kept aside).
  const std::shared_ptr<ScanSlots> scanSlots_;
  // Sends on the walks' batches while they wait; shared as the slots are.
  const std::shared_ptr<BatchFlusher> flusher_;
  // The full scans' helper threads, kept between scans; shared as the slots are.
  const std::shared_ptr<ScanThreads> scanThreads_ = std::make_shared<ScanThreads>();
  mf::Mutex dirsMutex_;
  std::vector<std::unique_ptr<BackupDir>> backupDirs_ GUARDED_BY(dirsMutex_);  // in registration order
  // The same folders by path, so a lookup costs the same for any number of
  // folders.
  std::unordered_map<std::string, Registration> byPath_ GUARDED_BY(dirsMutex_);
  // Each folder's path by the directory it resolved to, so that another
  // spelling of a registered folder is known as that folder.
  std::unordered_map<std::string, std::string> byResolvedPath_ GUARDED_BY(dirsMutex_);
  std::uint64_t nextOrder_ GUARDED_BY(dirsMutex_) = 0;
  // Null when the factory built none. Constant after construction.
  std::shared_ptr<FileWatcherImpl> fileWatcher_;
  // The folders' FolderWatches, over fileWatcher_ until the destructor
  // closes it (a folder kept aside may outlive the manager).
  class WatcherLink;
  std::shared_ptr<WatcherLink> watcherLink_;
  // The stuck-scan watch and its wake-up, which the destructor uses to end it.
  mf::Mutex stuckWatchMutex_;
  mf::CondVar stuckWatchWake_;
  bool stuckWatchClosing_ GUARDED_BY(stuckWatchMutex_) = false;
  std::thread stuckWatch_;
};
