// Every registered folder stays covered, with the real watcher: a folder
// whose directory comes later, one inside a folder that is removed, one
// whose parent is renamed, folders registered while inotify cannot start,
// and the reconciliation that finds what no event reported.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "base/ErrnoText.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/FaultFs.h"
#include "tests/support/LogCapture.h"
#include "watch/FileWatcherImpl.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::FaultFs;
using testsupport::makeDirs;
using testsupport::writeFile;

namespace {

FileWatcherOptions quickWatcher() {
  FileWatcherOptions options;
  options.goneRootPoll = std::chrono::milliseconds(50);
  return options;
}

// A change made now, and one made after the folder was walked again.
void changesArrive(EngineEnvironment& env, const std::string& folder, const std::string& name) {
  writeFile(folder + "/" + name);
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/" + name); }, 20000)) << name;
}

TEST(Coverage, AFolderRegisteredBeforeItsDirectoryIsThereIsScannedAndWatchedOnceItIs) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string folder = env.tree / "later";
  BackupManager manager(fastTiming(), quickWatcher());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  EXPECT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "gone"; }, 10000));
  writeFile(folder + "/made/with-it.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/made/with-it.txt"); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 2; }, 20000));
  changesArrive(env, folder + "/made", "afterwards.txt");
  manager.logout();
}

TEST(Coverage, RemovingTheOuterFolderLeavesTheInnerOneWatched) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string outer = env.tree / "docs";
  const std::string inner = outer + "/inner";
  writeFile(inner + "/deep/a.txt");
  BackupManager manager(fastTiming(), quickWatcher());
  manager.createBuckupDir(folderInfo(outer, 1));
  manager.createBuckupDir(folderInfo(inner, 2));
  ASSERT_TRUE(waitUntil([&] { return log.countContaining("[静态备份线程] 检索备份结束.") == 2; }, 10000));
  ASSERT_TRUE(manager.deleteBuckupDir(outer));
  EXPECT_TRUE(log.waitFor("the folder is watched by itself now that " + outer + " is removed: " + inner, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, inner).watched == 2; }, 20000));
  changesArrive(env, inner + "/deep", "after-removal.txt");
  EXPECT_EQ(manager.getBackupDir(inner + "/deep/after-removal.txt")->dirInfo().backupDir, inner);
  manager.logout();
}

// The folder P/f; P renamed, then P/f made again: the new directory is
// scanned and watched, and nothing is reported from where the old one went.
TEST(Coverage, AFolderWhoseParentIsRenamedIsScannedAndWatchedWhenMadeAgain) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string parent = env.tree / "P";
  const std::string folder = parent + "/f";
  writeFile(folder + "/a.txt");
  BackupManager manager(fastTiming(), quickWatcher());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/a.txt"); }, 10000));
  ASSERT_EQ(std::rename(parent.c_str(), (env.tree / "Q").c_str()), 0);
  EXPECT_TRUE(log.waitFor("the backup folder went away, watching for it to come back: " + folder, 10000));
  EXPECT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "gone"; }, 10000));
  writeFile(folder + "/sub/made-again.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/sub/made-again.txt"); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 2; }, 20000));
  changesArrive(env, folder + "/sub", "later.txt");
  writeFile(env.tree / "Q/f/old-place.txt");
  changesArrive(env, folder, "marker.txt");
  EXPECT_FALSE(submitted(env, env.tree / "Q/f/old-place.txt"));
  manager.logout();
}

// inotify_init1 refused with EMFILE: the folders are counted as unwatched,
// their last error names the limit, their changes are found by walking them;
// once inotify starts they are watched and their last error goes.
TEST(Coverage, FoldersRegisteredWhileInotifyCannotStartAreWalkedAndWatchedOnceItStarts) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  FileWatcherOptions options = quickWatcher();
  options.initInotify = [refuse] {
    if (refuse->load()) {
      errno = EMFILE;
      return -1;
    }
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  };
  options.inotifyRetry = std::chrono::milliseconds(200);
  options.unwatchedRescan = std::chrono::milliseconds(300);
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/sub/a.txt");
  BackupManager manager(fastTiming(), options);
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/sub/a.txt"); }, 10000));
  FolderStatus status = statusOf(manager, folder);
  EXPECT_EQ(status.watched, 0);
  EXPECT_EQ(status.unwatched, 1);
  EXPECT_NE(status.lastError.find("fs.inotify.max_user_instances"), std::string::npos) << status.lastError;
  EXPECT_GT(status.lastErrorMs, 0);
  changesArrive(env, folder + "/sub", "while-unwatched.txt");

  refuse->store(false);
  EXPECT_TRUE(log.waitFor("file events started, watching and scanning the folder again: " + folder, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 2; }, 20000));
  status = statusOf(manager, folder);
  EXPECT_EQ(status.unwatched, 0);
  EXPECT_EQ(status.lastError, "");
  manager.logout();
}

// A file changed through a hard link outside the folder: inotify reports
// the change to the directory the link is in, never to the folder. The
// maintenance thread reconciles the folder once its interval has passed,
// sends the file and counts it as missed by the events.
TEST(Coverage, TheReconciliationFindsWhatNoEventReported) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string folder = env.tree / "docs";
  const std::string outside = env.tree / "elsewhere";
  writeFile(folder + "/linked.txt", "before");
  makeDirs(outside);
  ASSERT_EQ(link((folder + "/linked.txt").c_str(), (outside + "/link.txt").c_str()), 0) << errno;
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) { env.recordBatch(folder, batch); });
  BackupDir::Timing timing = fastTiming();
  timing.reconcileEvery = std::chrono::milliseconds(1500);
  BackupManager manager(timing, quickWatcher());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/linked.txt"); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "idle"; }, 10000));
  const std::size_t requestsBefore = env.uploader.requestCount();

  // Rewritten through the other link, with a later time than recorded.
  writeFile(outside + "/link.txt", "after");
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) + 60), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (outside + "/link.txt").c_str(), times, 0), 0);
  EXPECT_TRUE(log.waitFor("reconciling the folder with what the upload worker holds", 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).lastReconciledMs != 0; }, 20000));
  EXPECT_GT(env.uploader.requestCount(), requestsBefore);
  const auto batches = env.uploader.batches();
  EXPECT_EQ(batches.back(), std::vector<std::string>{folder + "/linked.txt"});
  EXPECT_EQ(statusOf(manager, folder).missedByEvents, 1);
  EXPECT_TRUE(log.contains("[静态备份线程] reconciled: 1 entries sent that no change event had reported: " + folder));
  manager.logout();
}

// A directory of a folder on a file system that fails to open or list it
// (EIO, or a listing that breaks off after a few entries): named in the log
// and in the folder's last error, counted as unlisted, and walked again
// until it lists; then its entries arrive, it is watched (a file made in it
// later arrives too), and its error goes.
TEST(Coverage, ADirectoryThatCannotBeListedIsNamedKeptAndWalkedAgain) {
  struct Case {
    const char* name;
    std::function<bool(FaultFs&)> breakIt;
    const char* logged;
  };
  const Case cases[] = {
      {"open fails", [](FaultFs& fs) { return fs.fail("opendir", "/sub", EIO); }, "Cannot open directory: "},
      {"listing fails", [](FaultFs& fs) { return fs.fail("readdir", "/sub", EIO); }, "cannot list directory, "},
      {"listing breaks off", [](FaultFs& fs) { return fs.failAfter("/sub", 3, EIO); }, "cannot list directory, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnvironment env;
    testsupport::LogCapture log;
    const std::string backing = env.tree / "backing";
    const std::string folder = env.tree / "mnt";
    for (int i = 0; i < 10; ++i) writeFile(backing + "/sub/f" + std::to_string(i));
    writeFile(backing + "/top.txt");
    makeDirs(folder);
    FaultFs fs(backing, folder);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    ASSERT_TRUE(c.breakIt(fs));
    BackupDir::Timing timing = fastTiming();
    timing.failedRetry = std::chrono::milliseconds(500);
    BackupManager manager(timing, quickWatcher());
    ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
    ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/top.txt"); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).unlisted == 1; }, 20000));
    FolderStatus status = statusOf(manager, folder);
    EXPECT_NE(status.lastError.find("directory: " + folder + "/sub (" + errnoText(EIO) + ")"), std::string::npos)
        << status.lastError;
    EXPECT_EQ(
        log.countContaining(c.logged + std::string(c.logged[0] == 'C' ? "" : errnoText(EIO) + ": ") + folder + "/sub"),
        1);
    EXPECT_FALSE(submitted(env, folder + "/sub/f9") && std::string(c.name) != "listing breaks off");
    // Tried again while it still fails: it stays, with more time between tries.
    EXPECT_TRUE(log.waitFor("walking again a directory that could not be listed: " + folder + "/sub", 10000));

    ASSERT_TRUE(fs.releaseAll());
    EXPECT_TRUE(waitUntil(
        [&] {
          for (int i = 0; i < 10; ++i) {
            if (!submitted(env, folder + "/sub/f" + std::to_string(i))) return false;
          }
          return true;
        },
        20000));
    ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).unlisted == 0; }, 20000));
    status = statusOf(manager, folder);
    EXPECT_EQ(status.lastError, "");
    EXPECT_EQ(status.watched, 2) << "the directory that failed is watched once listed";
    changesArrive(env, folder + "/sub", "made-later.txt");
    manager.logout();
  }
}

// A directory whose open failed during the first full scan: the next full
// scan (a start) lists it and leaves it watched, so what is made in it
// afterwards arrives, before any retry is due.
TEST(Coverage, TheNextFullScanWatchesADirectoryWhoseOpenFailedBefore) {
  EngineEnvironment env;
  const std::string backing = env.tree / "backing";
  const std::string folder = env.tree / "mnt";
  writeFile(backing + "/sub/a.txt");
  makeDirs(folder);
  FaultFs fs(backing, folder);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  ASSERT_TRUE(fs.fail("opendir", "/sub", EIO));
  BackupDir::Timing timing = fastTiming();
  timing.failedRetry = std::chrono::hours(1);
  BackupManager manager(timing, quickWatcher());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).unlisted == 1; }, 20000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).state == "idle"; }, 20000));
  EXPECT_EQ(statusOf(manager, folder).watched, 1);
  ASSERT_TRUE(fs.releaseAll());
  ASSERT_TRUE(manager.enableBuckup(folder, true));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/sub/a.txt"); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 2; }, 20000));
  EXPECT_EQ(statusOf(manager, folder).unlisted, 0);
  changesArrive(env, folder + "/sub", "later.txt");
  manager.logout();
}

// A folder on a file system whose changes can come from elsewhere (here a
// FUSE passthrough whose backing directory changes behind the mount's back,
// which inotify on the mount never sees) says so, and is reconciled at the
// shorter interval: the change arrives within it and is counted.
TEST(Coverage, AFolderOnFuseIsReconciledAtTheRemoteInterval) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string backing = env.tree / "backing";
  const std::string folder = env.tree / "mnt";
  writeFile(backing + "/a.txt");
  makeDirs(folder);
  FaultFs fs(backing, folder);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) { env.recordBatch(folder, batch); });
  BackupDir::Timing timing = fastTiming();
  timing.reconcileEvery = std::chrono::hours(1);
  timing.reconcileRemoteEvery = std::chrono::milliseconds(1500);
  BackupManager manager(timing, quickWatcher());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/a.txt"); }, 20000));
  FolderStatus status = statusOf(manager, folder);
  EXPECT_EQ(status.fileSystem, "fuse");
  EXPECT_FALSE(status.eventsOnly);

  writeFile(backing + "/behind-its-back.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/behind-its-back.txt"); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).lastReconciledMs != 0; }, 20000));
  EXPECT_EQ(statusOf(manager, folder).missedByEvents, 1);
  manager.logout();
}

}  // namespace
