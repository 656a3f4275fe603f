// The backup manager with the real inotify watcher, a real upload worker and
// real files.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WatchSeam.h"
#include "watch/FileWatcherImpl.h"

using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::fullScansEnded;
using enginetest::HeldUpload;
using enginetest::makeFiles;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::writeFile;

using BackupManagerTest = enginetest::EngineTest;

TEST_F(BackupManagerTest, RegisteringTheSamePathTwiceKeepsOneFolder) {
  writeFile(folder + "/a.txt");
  BackupManager manager(fastTiming());
  EXPECT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  EXPECT_TRUE(manager.createBuckupDir(folderInfo(folder, 2)));
  EXPECT_EQ(manager.folderCount(), 1u);
  EXPECT_TRUE(manager.isBackupDirExist(folder));
  EXPECT_FALSE(manager.isBackupDirExist(folder + "/"));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/a.txt"); }, 10000));
  manager.logout();
}

TEST_F(BackupManagerTest, EntryCreatedBehindTheScanIsReported) {
  writeFile(folder + "/first.txt");
  const std::string late = folder + "/late.txt";
  // Just before the folder's first watch is placed: a scan that runs already
  // gets the time to pass the folder by, then an entry appears in it.
  std::atomic<bool> created{false};
  FileWatcherOptions options;
  options.addWatch = [&](int fd, const char* path, std::uint32_t mask) {
    if (!created.exchange(true)) {
      waitUntil([&] { return submitted(env, folder + "/first.txt"); }, 2000);
      writeFile(late);
    }
    return inotify_add_watch(fd, path, mask);
  };
  BackupManager manager(fastTiming(), options);
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  EXPECT_TRUE(waitUntil([&] { return submitted(env, late); }, 10000));
  EXPECT_TRUE(submitted(env, folder + "/first.txt"));
  manager.logout();
}

TEST_F(BackupManagerTest, FullScanThenChangesThroughTheWatcher) {
  writeFile(folder + "/old.txt");
  BackupManager manager(fastTiming());
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/old.txt"); }, 10000));

  writeFile(folder + "/new/inner.txt");
  writeFile(folder + "/later.txt");
  EXPECT_TRUE(waitUntil(
      [&] {
        return submitted(env, folder + "/new") && submitted(env, folder + "/new/inner.txt") &&
               submitted(env, folder + "/later.txt");
      },
      10000));
  manager.logout();
  EXPECT_TRUE(g_logout_.load());
  EXPECT_EQ(manager.folderCount(), 0u);
}

TEST_F(BackupManagerTest, SubfolderGetsItsOwnScanButChangesGoToTheOuterFolder) {
  const std::string outer = env.tree / "docs";
  const std::string inner = outer + "/inner";
  writeFile(inner + "/a.txt");
  BackupManager manager(fastTiming());
  manager.createBuckupDir(folderInfo(outer, 1));
  manager.createBuckupDir(folderInfo(inner, 2));
  EXPECT_EQ(manager.folderCount(), 2u);
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 2; }, 10000));
  EXPECT_EQ(log.count("监听中:" + outer), 1);
  EXPECT_EQ(log.count("监听中:" + inner), 0) << "no second stream for a folder inside a watched root";

  const size_t before = env.uploader.requestCount();
  writeFile(inner + "/b.txt");
  ASSERT_TRUE(waitUntil([&] { return submitted(env, inner + "/b.txt"); }, 10000));
  const auto folders = env.uploader.folders();
  for (size_t i = before; i < folders.size(); ++i) EXPECT_EQ(folders[i], outer);
  EXPECT_EQ(manager.getBackupDir(inner + "/b.txt")->dirInfo().backupDir, outer);
  manager.logout();
}

TEST_F(BackupManagerTest, RemovingTheLastFolderStopsTheWatcher) {
  testsupport::makeDirs(folder);
  BackupManager manager(fastTiming());
  manager.createBuckupDir(folderInfo(folder));
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  EXPECT_TRUE(manager.deleteBuckupDir(env.tree / "unregistered"));
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  EXPECT_TRUE(manager.deleteBuckupDir(folder));
  EXPECT_EQ(manager.folderCount(), 0u);
  EXPECT_TRUE(FileWatcherImpl::exitWatcherThread_.load());
  EXPECT_FALSE(manager.enableBuckup(folder, true)) << "an unregistered path";

  // Registering again starts watching again.
  manager.createBuckupDir(folderInfo(folder));
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  writeFile(folder + "/again.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/again.txt"); }, 10000));
  manager.logout();
}

TEST_F(BackupManagerTest, PausedFolderStillBacksUpChanges) {
  testsupport::makeDirs(folder);
  BackupManager manager(fastTiming());
  manager.createBuckupDir(folderInfo(folder));
  EXPECT_TRUE(manager.enableBuckup(folder, false));
  writeFile(folder + "/while-paused.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/while-paused.txt"); }, 10000));
  manager.logout();
}

TEST_F(BackupManagerTest, TheClientsOwnFilesAreFiltered) {
  const std::string config = g_localConfigPath_;
  testsupport::makeDirs(config + "Cache/deep");
  writeFile(config + "log");  // "log" is a name on the list; here a plain file
  BackupManager manager(fastTiming());
  struct Case {
    std::string path;
    bool filtered;
  } cases[] = {
      {config + "config.json", true},
      {config + "Cache", true},
      {config + "Cache/deep/x", true},
      {config + "Cache2", false},
      {config + "log", true},
      {config + "log/x", false},
      // The worker writes the record database with every batch it takes: a
      // change to it or its companions must not become a batch of its own.
      {config + "kelvra-backup-disk-upload.db", true},
      {config + "kelvra-backup-disk-upload.db-wal", true},
      {config + "kelvra-backup-disk-upload.db-shm", true},
      {config + "backup.provider.log", true},
      {config + "sentry/scope_v2.json", true},
      {config + "other.json", false},
      {env.tree / "docs/config.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(manager.filtering(c.path), c.filtered) << c.path;

  // A change to the configuration folder's own files never reaches a folder
  // that contains it.
  manager.createBuckupDir(folderInfo(config.substr(0, config.size() - 1)));
  ASSERT_TRUE(waitUntil([&] { return env.uploader.requestCount() >= 1; }, 10000));
  writeFile(config + "config.json", "{}");
  writeFile(config + "Cache/deep/blob");
  writeFile(config + "notes.txt");
  // The watcher decides on the events in the order of the writes, and the
  // change-traversal thread moves what passed into the cache map in that
  // order too: had a configuration file passed, the cycle that sent
  // notes.txt (or one before it) would have sent it.
  ASSERT_TRUE(waitUntil([&] { return submitted(env, config + "notes.txt"); }, 10000));
  const size_t configCount = env.uploader.allPaths().count(config + "config.json");
  EXPECT_EQ(configCount, 0u);
  EXPECT_EQ(env.uploader.allPaths().count(config + "Cache/deep/blob"), 0u);
  manager.logout();
}

TEST_F(BackupManagerTest, LostEventsRescanTheFoldersUnderTheRoot) {
  writeFile(folder + "/a.txt");
  BackupManager manager(fastTiming());
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 1; }, 10000));
  manager.signalRescan(folder, FileWatcherImpl::RescanReason::EventsLost);
  EXPECT_TRUE(waitUntil([&] { return fullScansEnded(log) == 2; }, 10000));
  EXPECT_EQ(log.count("file events were lost, scanning the folder again: " + folder), 1);
  manager.logout();
}

TEST_F(BackupManagerTest, CountingWalkTotals) {
  writeFile(folder + "/a.txt", "12345");
  writeFile(folder + "/skip.tmp", "xx");
  writeFile(folder + "/sub/b.txt", "1234567");
  writeFile(folder + "/sub/c.txt", "1");
  writeFile(folder + "/build.tmp/d.txt", "123");  // temporary-named directories are walked
  long long files = 0;
  long long bytes = 0;
  BackupManager::traversalDir(folder, files, bytes);
  EXPECT_EQ(files, 4);
  EXPECT_EQ(bytes, 16);

  g_logout_.store(true);
  files = 0;
  bytes = 0;
  BackupManager::traversalDir(folder, files, bytes);
  EXPECT_EQ(files, 0) << "a logged-out walk stops before its first entry";
  g_logout_.store(false);
}

TEST_F(BackupManagerTest, CommandsWhileScansAndChangesRun) {
  // Register, pause, resume, delete and log out while full scans and change
  // threads run and files keep changing; run under ThreadSanitizer this
  // checks the locking of the whole engine.
  std::vector<std::string> folders;
  for (int f = 0; f < 3; ++f) {
    const std::string folder = env.tree / ("docs" + std::to_string(f));
    for (int i = 0; i < 300; ++i) writeFile(folder + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i));
    folders.push_back(folder);
  }
  BackupManager manager(fastTiming());
  std::atomic<bool> churn{true};
  std::thread writer([&] {
    std::mt19937 random(7);
    int n = 0;
    while (churn.load()) {
      const std::string& folder = folders[random() % folders.size()];
      writeFile(folder + "/churn" + std::to_string(n % 50), std::to_string(n));
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the churn's pace
    }
  });
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    const std::string& folder = folders[random() % folders.size()];
    switch (random() % 5) {
      case 0:
      case 1:
        manager.createBuckupDir(folderInfo(folder));
        break;
      case 2:
        manager.enableBuckup(folder, false);
        break;
      case 3:
        manager.enableBuckup(folder, true);
        break;
      default:
        manager.deleteBuckupDir(folder);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));  // commands land anywhere in the work
  }
  manager.logout();
  churn.store(false);
  writer.join();
  EXPECT_EQ(manager.folderCount(), 0u);
  EXPECT_GT(env.uploader.requestCount(), 0u);
}

namespace {

int threadCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

}  // namespace

// Hundreds of folders in one go: registering them costs little, a bounded
// number of scans run at once (the rest wait without a thread), every folder
// is scanned in the end, and a waiting folder can be removed.
TEST_F(BackupManagerTest, AFolderFloodRunsABoundedNumberOfScans) {
  constexpr int kFolders = 300;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back(env.tree / ("f" + std::to_string(i)));
    writeFile(folders.back() + "/a.txt");
    writeFile(folders.back() + "/b.txt");
  }
  const int before = threadCount();
  BackupManager manager(fastTiming(), FileWatcherOptions(), 2);
  std::atomic<bool> flooding{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      mostThreads.store(std::max(mostThreads.load(), threadCount()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sampling's pace
    }
  });
  // As addPath registers them: in one call.
  std::vector<backupDirInfo_t> infos;
  for (const std::string& folder : folders) infos.push_back(folderInfo(folder));
  const auto start = std::chrono::steady_clock::now();
  manager.createBuckupDirs(infos);
  const auto registered = std::chrono::steady_clock::now() - start;
  // The last ones still wait for a slot: removing one takes it out of the queue.
  manager.deleteBuckupDir(folders.back());
  manager.enableBuckup(folders[kFolders - 2], false);

  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() >= 2u * (kFolders - 2); }, 60000))
      << env.uploader.allPaths().size();
  ASSERT_TRUE(waitUntil([&] { return manager.scanSlots().running() == 0; }, 10000));
  flooding.store(false);
  sampler.join();

  EXPECT_LT(registered, std::chrono::seconds(2));
  // Two scans with a submitter each, the watcher's reader, the sampler, and
  // the worker's threads; never one thread per folder.
  EXPECT_LT(mostThreads.load() - before, 20) << "threads at most: " << mostThreads.load() << ", before: " << before;
  EXPECT_EQ(env.uploader.allPaths().size(), 2u * (kFolders - 2));
  EXPECT_EQ(env.uploader.allPaths().count(folders.back() + "/a.txt"), 0u);
  EXPECT_EQ(env.uploader.allPaths().count(folders[kFolders - 2] + "/a.txt"), 0u);
  EXPECT_EQ(log.countContaining("开始检索文件夹：" + folders.back()), 0);
  EXPECT_EQ(manager.scanSlots().waiting(), 0u);

  // Paused while waiting, started again: it waits for a slot once more and is scanned.
  manager.enableBuckup(folders[kFolders - 2], true);
  EXPECT_TRUE(waitUntil([&] { return env.uploader.allPaths().count(folders[kFolders - 2] + "/a.txt") >= 1; }, 60000));
  EXPECT_EQ(env.uploader.allPaths().count(folders[kFolders - 2] + "/a.txt"), 1u);
  manager.logout();
}

TEST_F(BackupManagerTest, LogoutDuringAFloodStopsRunningAndWaitingScans) {
  HeldUpload held(env.uploader);
  std::vector<std::string> folders;
  for (int i = 0; i < 50; ++i) {
    folders.push_back(env.tree / ("f" + std::to_string(i)));
    writeFile(folders.back() + "/a.txt");
  }
  BackupManager manager(fastTiming(), FileWatcherOptions(), 2);
  for (const std::string& folder : folders) manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(held.waitInFlight(2));
  EXPECT_EQ(manager.scanSlots().running(), 2u);
  EXPECT_EQ(manager.scanSlots().waiting(), 48u);
  const auto start = std::chrono::steady_clock::now();
  manager.logout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(manager.folderCount(), 0u);
  EXPECT_EQ(manager.scanSlots().running(), 0u);
  EXPECT_EQ(manager.scanSlots().waiting(), 0u);
  EXPECT_EQ(env.uploader.requestCount(), 2u) << "no waiting folder started after the logout";
}

namespace {

// inotify watches this process holds, as the kernel counts them.
int kernelWatchCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  }
  return count;
}

}  // namespace

// Registering walks nothing: each directory is watched by the folder's first
// full scan right before it is listed. A folder paused before that scan
// still gets its walk, which watches every directory and submits only what
// changed since the pause.
TEST_F(BackupManagerTest, WatchesComeWithTheFirstWalkAlsoWhenPaused) {
  const std::string first = env.tree / "first";
  const std::string paused = env.tree / "paused";
  writeFile(first + "/a.txt");
  for (int d = 0; d < 50; ++d) {
    for (int f = 0; f < 2; ++f) writeFile(paused + "/d" + std::to_string(d) + "/old" + std::to_string(f));
  }
  // The old entries changed well before the pause (beyond its margin of a
  // second); the last one written changed last.
  testsupport::waitUntilChangedLongerAgoThan(paused + "/d49/old1", std::chrono::milliseconds(1000));
  HeldUpload held(env.uploader);
  BackupManager manager(fastTiming(), FileWatcherOptions(), 1);
  const int before = kernelWatchCount();
  manager.createBuckupDir(folderInfo(first));
  ASSERT_TRUE(held.waitInFlight()) << "the first folder's scan holds the only slot";
  manager.createBuckupDir(folderInfo(paused, 2));
  EXPECT_EQ(kernelWatchCount() - before, 1) << "only the first folder's directory is watched yet";

  const auto pauseAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.enableBuckup(paused, false));
  EXPECT_LT(std::chrono::steady_clock::now() - pauseAt, std::chrono::milliseconds(500));
  writeFile(paused + "/d7/after-pause.txt");

  manager.deleteBuckupDir(first);
  held.release();
  ASSERT_TRUE(waitUntil([&] { return kernelWatchCount() - before == 51; }, 10000)) << kernelWatchCount() - before;
  EXPECT_TRUE(waitUntil([&] { return submitted(env, paused + "/d7/after-pause.txt"); }, 10000));
  writeFile(paused + "/d9/later.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, paused + "/d9/later.txt"); }, 10000));
  EXPECT_FALSE(submitted(env, paused + "/d3/old0")) << "the full scan stays paused";
  EXPECT_EQ(log.countContaining("开始检索文件夹：" + paused), 1);
  manager.logout();
}

// A tree made faster than anyone can follow: the watcher watches each new
// directory by itself, and the change walk its report leads to watches the
// rest before listing it, so every directory ends up watched and a change
// deep inside is backed up.
TEST_F(BackupManagerTest, ATreeMadeQuicklyIsWatchedThroughoutByTheChangeWalk) {
  writeFile(folder + "/a.txt");
  BackupManager manager(fastTiming());
  const int before = kernelWatchCount();
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/a.txt"); }, 10000));
  std::vector<std::string> deepest;
  for (const char* branch : {"a", "b", "c", "d"}) {
    std::string path = folder;
    for (int depth = 0; depth < 8; ++depth) path += "/" + std::string(branch) + std::to_string(depth);
    deepest.push_back(path);
    std::filesystem::create_directories(path);
  }
  EXPECT_TRUE(waitUntil([&] { return kernelWatchCount() - before == 33; }, 10000)) << kernelWatchCount() - before;
  EXPECT_TRUE(waitUntil([&] { return submitted(env, deepest[0]) && submitted(env, deepest[3]); }, 10000));
  for (const std::string& dir : deepest) writeFile(dir + "/deep.txt");
  for (const std::string& dir : deepest) {
    EXPECT_TRUE(waitUntil([&] { return submitted(env, dir + "/deep.txt"); }, 10000)) << dir;
  }
  manager.logout();
}

// Lost events make the folder's next walk watch its tree again, also while
// the folder is paused: that walk submits only what changed since the
// pause, and the folder stays paused.
TEST_F(BackupManagerTest, LostEventsWatchTheTreeAgainAlsoWhenPaused) {
  writeFile(folder + "/old.txt");
  // Stands in for lost events: "late" gets no watch until allowed.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  FileWatcherOptions options;
  options.addWatch = testsupport::addWatchRefusing(refuse, "/late");
  BackupManager manager(fastTiming(), options);
  const int before = kernelWatchCount();
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 1; }, 10000));
  // Changed well before the pause (beyond its margin of a second).
  testsupport::waitUntilChangedLongerAgoThan(folder + "/old.txt", std::chrono::milliseconds(1000));
  ASSERT_TRUE(manager.enableBuckup(folder, false));
  // The whole tree arrives at once, so the walk that reports "late" finds
  // "deeper" in it whenever it runs: made in place, "deeper" could appear
  // after that walk listed "late", unseen, as "late" has no watch.
  writeFile(env.tree / "staging/late/deeper/made-while-paused.txt");
  ASSERT_EQ(std::rename((env.tree / "staging/late").c_str(), (folder + "/late").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/late/deeper/made-while-paused.txt"); }, 10000));
  EXPECT_EQ(kernelWatchCount() - before, 1) << "nothing below late is watched";

  refuse->store(false);
  manager.signalRescan(folder, FileWatcherImpl::RescanReason::EventsLost);
  EXPECT_TRUE(waitUntil([&] { return kernelWatchCount() - before == 3; }, 10000)) << kernelWatchCount() - before;
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 2; }, 10000));
  writeFile(folder + "/late/deeper/after.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/late/deeper/after.txt"); }, 10000));
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/old.txt"), 1u) << "the walk while paused submits no old entry";
  // Still paused: a start scans in full.
  ASSERT_TRUE(manager.enableBuckup(folder, true));
  EXPECT_TRUE(waitUntil([&] { return env.uploader.allPaths().count(folder + "/old.txt") == 2; }, 10000));
  manager.logout();
}

// Directories left without a watch by the system's limit are walked for
// changes at each interval, through the record filter: what changed there
// reaches the worker, what was recorded does not go again, and one warning
// says so.
TEST_F(BackupManagerTest, DirectoriesWithoutAWatchAreWalkedForChanges) {
  writeFile(folder + "/watched/a.txt");
  // Moved in once the first scan has ended, so that what lies there reaches
  // the worker through the change cycles alone, one after the other: a full
  // scan beside them could send an entry a second time, before either had
  // it recorded.
  writeFile(env.tree / "staging/crowded/old.txt");
  writeFile(env.tree / "staging/crowded/sub/kept.txt");
  FileWatcherOptions options;
  options.unwatchedRescan = std::chrono::milliseconds(300);
  options.addWatch = [](int fd, const char* path, std::uint32_t mask) {
    if (std::string(path).find("/crowded") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  // The worker records what it takes, as the real one does.
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) { env.recordBatch(folder, batch); });
  BackupManager manager(fastTiming(), options);
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 1; }, 10000));
  ASSERT_EQ(std::rename((env.tree / "staging/crowded").c_str(), (folder + "/crowded").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/crowded/sub/kept.txt"); }, 10000));

  // Written beside the folder and moved in: a walk between the file's
  // creation and its write would see a second time within one second, which
  // is rightly sent again.
  writeFile(env.tree / "new.txt");
  ASSERT_EQ(std::rename((env.tree / "new.txt").c_str(), (folder + "/crowded/sub/new.txt").c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/crowded/sub/new.txt"); }, 10000));
  // A few more intervals, each walking crowded's five entries into the
  // record filter: nothing recorded goes again.
  const long long leftOut = statusOf(manager, folder).leftOut;
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).leftOut >= leftOut + 3 * 5; }, 10000))
      << statusOf(manager, folder).leftOut - leftOut;
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/crowded/old.txt"), 1u);
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/crowded/sub/new.txt"), 1u);
  EXPECT_EQ(log.countContaining("fs.inotify.max_user_watches"), 1);
  env.uploader.setOnAccept(nullptr);
  manager.logout();
}

// The interleaving that used to chain the locks: a change cycle's request
// hangs in the worker, and right then a full-scan batch fails, so its
// entries go back into the cache map. Pause (which waits for the scan) and
// removal (which ends the hanging request) each return at once.
TEST_F(BackupManagerTest, PauseAndRemovalReturnAtOnceWhileAScanBatchFailsDuringAHangingChangeRequest) {
  makeFiles(folder, 300);
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 50;
  // The stop's own bound lies beyond the hanging request's 60 s, so a pause
  // or removal returns when the folder's threads have ended: one held by the
  // request would return only at the bound.
  timing.stopBound = std::chrono::seconds(90);
  BackupManager manager(timing);
  manager.createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() == 300u; }, 10000));

  std::mutex mutex;
  std::condition_variable changed;
  bool changeInFlight = false;
  bool scanFailing = false;
  bool scanBatchTaken = false;
  env.uploader.setHangLimit(std::chrono::seconds(60));
  env.uploader.setDecide([&](const FileBatch& batch) -> std::optional<enginetest::FakeUploader::Mode> {
    std::unique_lock<std::mutex> lock(mutex);
    if (batch.count(folder + "/changed.txt") != 0) {
      changeInFlight = true;
      changed.notify_all();
      return enginetest::FakeUploader::Mode::Hang;
    }
    if (scanBatchTaken) return std::nullopt;
    // The first batch of the second scan fails once the change request hangs.
    scanBatchTaken = true;
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return changeInFlight; });
    scanFailing = true;
    changed.notify_all();
    return enginetest::FakeUploader::Mode::Fail;
  });
  writeFile(folder + "/changed.txt");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return changeInFlight; }));
  }
  ASSERT_TRUE(manager.enableBuckup(folder, true));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return scanFailing; }));
  }
  const auto pauseAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.enableBuckup(folder, false));
  EXPECT_LT(std::chrono::steady_clock::now() - pauseAt, std::chrono::seconds(20));
  const auto removeAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.deleteBuckupDir(folder));
  EXPECT_LT(std::chrono::steady_clock::now() - removeAt, std::chrono::seconds(20));
  env.uploader.setDecide(nullptr);
  manager.logout();
}

// The counters against a known tree: 302 entries walked, 100 of them left
// out as already uploaded, one refused batch waiting for a retry and the
// rest submitted; once the worker takes that batch too, nothing waits and
// the submitted count is what the worker accepted.
TEST_F(BackupManagerTest, StatusCountsWhatTheScanWalkedSubmittedLeftOutAndKeeps) {
  for (int f = 0; f < 150; ++f) {
    writeFile(folder + "/a/f" + std::to_string(f));
    writeFile(folder + "/b/f" + std::to_string(f));
  }
  for (int f = 0; f < 100; ++f) env.recordUploaded(folder, folder + "/b/f" + std::to_string(f));
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 50;
  timing.changeCyclePeriod = std::chrono::milliseconds(3000);  // no retry while the counts are read
  std::mutex mutex;
  std::set<std::string> accepted;
  size_t refusedSize = 0;
  bool refusing = true;
  env.uploader.setDecide([&](const FileBatch& batch) -> std::optional<enginetest::FakeUploader::Mode> {
    std::lock_guard<std::mutex> lock(mutex);
    if (refusing && batch.count(folder + "/a/f0") != 0) {
      refusedSize = batch.size();
      return enginetest::FakeUploader::Mode::Reject;
    }
    for (const auto& entry : batch) accepted.insert(entry.first);
    return enginetest::FakeUploader::Mode::Accept;
  });
  BackupManager manager(timing);
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).scanEndedMs != 0; }, 10000));

  FolderStatus status = statusOf(manager, folder);
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.dirId, 1);
  EXPECT_EQ(status.walked, 302);
  EXPECT_EQ(status.leftOut, 100);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(refusedSize, 0u);
    EXPECT_EQ(status.waiting, static_cast<long long>(refusedSize));
    EXPECT_EQ(status.submitted, static_cast<long long>(202 - refusedSize));
    refusing = false;
  }
  EXPECT_NE(status.lastError.find("refused a batch ("), std::string::npos) << status.lastError;
  EXPECT_EQ(status.watched, 3) << "the folder and its two directories";
  EXPECT_EQ(status.unwatched, 0);
  EXPECT_GE(status.scanEndedMs, status.scanStartedMs);
  EXPECT_GT(status.scanStartedMs, 0);

  EXPECT_GT(status.lastErrorMs, 0);
  // The refused batch goes through in a change cycle, and its error with it.
  ASSERT_TRUE(waitUntil(
      [&] {
        const FolderStatus now = statusOf(manager, folder);
        return now.waiting == 0 && now.lastError.empty() && now.lastErrorMs == 0;
      },
      15000))
      << statusOf(manager, folder).lastError;
  status = statusOf(manager, folder);
  EXPECT_EQ(status.submitted, 202);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(accepted.size(), 202u);
  env.uploader.setDecide(nullptr);
  manager.logout();
}

// The state follows what happens to the folder: scanning while its scan
// runs (the counts move), idle once it ended, paused, not paused after a
// start, gone when its directory went away, and no row once it is removed.
TEST_F(BackupManagerTest, StatusFollowsTheFolderThroughPauseStartRemovalAndItsDirectoryGoingAway) {
  makeFiles(folder, 120);
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 50;
  HeldUpload held(env.uploader);
  BackupManager manager(timing);
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(held.waitInFlight());
  FolderStatus status = statusOf(manager, folder);
  EXPECT_EQ(status.state, "scanning");
  EXPECT_GE(status.walked, 50);
  EXPECT_EQ(status.submitted, 0);
  EXPECT_GT(status.scanStartedMs, 0);
  EXPECT_EQ(status.scanEndedMs, 0);
  held.release();
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "idle"; }, 10000));
  status = statusOf(manager, folder);
  EXPECT_EQ(status.walked, 120);
  EXPECT_EQ(status.submitted, 120);
  EXPECT_GE(status.scanEndedMs, status.scanStartedMs);

  ASSERT_TRUE(manager.enableBuckup(folder, false));
  EXPECT_EQ(statusOf(manager, folder).state, "paused");
  ASSERT_TRUE(manager.enableBuckup(folder, true));
  EXPECT_NE(statusOf(manager, folder).state, "paused");
  EXPECT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "idle"; }, 10000));

  std::filesystem::remove_all(folder);
  EXPECT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "gone"; }, 10000));
  ASSERT_TRUE(manager.deleteBuckupDir(folder));
  EXPECT_TRUE(manager.folderStatuses().empty());
  manager.logout();
}
