// The reconciliation of a folder: a full walk, when one is due, that sends
// what no change event reported, counts it, and watches every directory
// again; and the directories a walk could not list, kept for a retry.
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/FailedDirectories.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::RecordingWatches;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void scanAndWait(BackupDir& dir) {
  dir.traversalDir(dir.dirInfo().backupDir);
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 20000));
}

}  // namespace

// A folder whose watches saw nothing (here: no watcher at all, as for a
// change another machine made on a share): the reconciliation sends what
// changed, counts it as missed by the events, places every watch again and
// settles them; an entry reported by an event and waiting is not counted.
TEST(Reconcile, SendsWhatNoEventReportedAndCountsIt) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/a.txt");
  writeFile(folder + "/sub/b.txt");
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) { env.recordBatch(folder, batch); });
  const auto watches = std::make_shared<RecordingWatches>();
  BackupDir::Timing timing = fastTiming();
  // The change cycle must not send the reported entry before the
  // reconciliation has looked at it.
  timing.changeCyclePeriod = milliseconds(60000);
  timing.reconcileEvery = milliseconds(3600000);
  BackupDir::Services services;
  services.watches = watches;
  BackupDir dir(folderInfo(folder), timing, services);
  scanAndWait(dir);
  ASSERT_TRUE(enginetest::submitted(env, folder + "/sub/b.txt"));
  const std::size_t walksBefore = watches->walksDone();

  writeFile(folder + "/unseen.txt");
  writeFile(folder + "/sub/reported.txt");
  dir.changeTask(folder + "/sub/reported.txt");
  ASSERT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 1; }, 10000));

  // Not due yet: nothing happens.
  dir.maintain(Clock::now(), [] { return false; });
  EXPECT_FALSE(dir.traversalRunning());
  EXPECT_EQ(dir.status().lastReconciledMs, 0);

  dir.maintain(Clock::now() + std::chrono::hours(2), [] { return false; });
  ASSERT_TRUE(waitUntil([&] { return dir.status().lastReconciledMs != 0; }, 20000));
  EXPECT_TRUE(enginetest::submitted(env, folder + "/unseen.txt"));
  const FolderStatus status = dir.status();
  EXPECT_EQ(status.missedByEvents, 1) << "the reported entry was waiting for its change cycle";
  EXPECT_FALSE(status.fileSystem.empty());
  EXPECT_EQ(watches->walksDone(), walksBefore + 1) << "the reconciliation settles the folder's watches";
  EXPECT_EQ(watches->watched(), (std::set<std::string>{folder, folder + "/sub"}));
  EXPECT_EQ(
      log.countContaining("[静态备份线程] reconciled: 1 entries sent that no change event had reported: " + folder), 1);
  dir.exitTraversalThread();
  dir.exitChangeTraversalThread();
  dir.exitChangeBackupThread();
}

// Never beside a scan, on a paused folder, one that is gone, or when it is
// off; and not before its interval has passed since the last full walk.
TEST(Reconcile, OnlyWhenDueOnAnIdleFolderThatIsThere) {
  struct Case {
    const char* name;
    milliseconds every;
    bool pause;
    bool rootGone;
    std::chrono::hours later;
    bool reconciles;
  };
  const Case cases[] = {
      {"due", milliseconds(3600000), false, false, std::chrono::hours(2), true},
      {"not yet due", milliseconds(3600000), false, false, std::chrono::hours(0), false},
      {"off", milliseconds(0), false, false, std::chrono::hours(1000), false},
      {"paused", milliseconds(3600000), true, false, std::chrono::hours(2), false},
      {"its directory is gone", milliseconds(3600000), false, true, std::chrono::hours(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnvironment env;
    testsupport::LogCapture log;
    const std::string folder = env.tree / "docs";
    writeFile(folder + "/a.txt");
    BackupDir::Timing timing = fastTiming();
    timing.reconcileEvery = c.every;
    timing.reconcileRemoteEvery = c.every;
    BackupDir dir(folderInfo(folder), timing);
    scanAndWait(dir);
    if (c.pause) dir.pauseTraversal();
    dir.maintain(Clock::now() + c.later, [&] { return c.rootGone; });
    EXPECT_EQ(log.countContaining("reconciling the folder"), c.reconciles ? 1 : 0);
    EXPECT_EQ(
        dir.traversalRunning() || dir.traversalQueued() || log.countContaining("[静态备份线程] 开始检索文件夹：") == 2,
        c.reconciles);
    ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 20000));
    dir.exitTraversalThread();
    dir.exitChangeBackupThread();
  }
}

TEST(FailedDirectories, WaitLongerAfterEachFailureAndGoOnceListed) {
  FailedDirectories failed(milliseconds(100), milliseconds(350));
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(failed.note("/f/a", t0));
  EXPECT_FALSE(failed.note("/f/a", t0)) << "kept already";
  EXPECT_EQ(failed.size(), 1u);
  // Failed twice: the second failure doubled the delay.
  EXPECT_TRUE(failed.due(t0 + milliseconds(150)).empty());
  EXPECT_EQ(failed.due(t0 + milliseconds(200)), std::vector<std::string>{"/f/a"});
  // Asked for: not again until a delay later, whether or not its try ends.
  EXPECT_TRUE(failed.due(t0 + milliseconds(250)).empty());
  // Its try failed again, twice: the delay reaches the longest and stays.
  failed.note("/f/a", t0 + milliseconds(300));
  failed.note("/f/a", t0 + milliseconds(300));
  EXPECT_TRUE(failed.due(t0 + milliseconds(600)).empty());
  EXPECT_EQ(failed.due(t0 + milliseconds(650)), std::vector<std::string>{"/f/a"});
  // Listed to its end: forgotten.
  failed.forget("/f/a");
  EXPECT_TRUE(failed.empty());
  // Forgetting a directory not kept changes nothing.
  failed.note("/f/b", t0);
  failed.forget("/f/other");
  EXPECT_EQ(failed.size(), 1u);
  failed.forget("/f/b");
  EXPECT_TRUE(failed.empty());
}
