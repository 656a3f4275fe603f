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
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "watch/FileWatcherImpl.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::makeDirs;
using testsupport::writeFile;

namespace {

FileWatcherInotify::Options quickWatcher() {
  FileWatcherInotify::Options options;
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
  FileWatcherInotify::Options options = quickWatcher();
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

}  // namespace
