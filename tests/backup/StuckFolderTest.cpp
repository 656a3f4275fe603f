// A folder whose thread is blocked (here in placing a watch, as a call into a
// file system that does not answer would be): the status says it is stuck,
// its scan slot goes to the next folder, and removing it or logging out
// returns within the stop bound, the folder kept aside until its thread ends.
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "tests/backup/EngineTestSupport.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

// inotify_add_watch, except that directories whose path holds `part` wait
// until released.
class HeldWatches {
 public:
  explicit HeldWatches(std::string part) : part_(std::move(part)) {}
  FileWatcherOptions options() {
    FileWatcherOptions options;
    options.addWatch = [this](int fd, const char* path, std::uint32_t mask) {
      if (std::string(path).find(part_) != std::string::npos) gate_.pass();
      return inotify_add_watch(fd, path, mask);
    };
    return options;
  }
  int held() const { return gate_.held(); }
  void release() { gate_.release(); }

 private:
  const std::string part_;
  enginetest::Gate gate_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(StuckFolder, HoldsBackNoOtherAndAStopReturnsWithinItsBound) {
  for (const bool byLogout : {false, true}) {
    SCOPED_TRACE(byLogout ? "logout" : "remove");
    EngineEnvironment env;
    const std::string stuck = env.tree / "stuck";
    const std::string other = env.tree / "other";
    writeFile(stuck + "/a.txt");
    writeFile(other + "/b.txt");
    // Released last: the held thread must still find everything it uses.
    HeldWatches held("/stuck");
    {
      BackupDir::Timing timing = fastTiming();
      timing.stuckAfter = std::chrono::milliseconds(300);
      timing.stopBound = std::chrono::milliseconds(300);
      // One scan slot: the stuck folder takes it first.
      BackupManager manager(timing, held.options(), 1);
      ASSERT_TRUE(manager.createBuckupDir(folderInfo(stuck, 1)));
      ASSERT_TRUE(waitUntil([&] { return held.held() == 1; }, 10000));
      ASSERT_TRUE(manager.createBuckupDir(folderInfo(other, 2)));
      // Stuck: it says so, and the other folder gets the slot.
      ASSERT_TRUE(waitUntil([&] { return statusOf(manager, stuck).state == "stuck"; }, 10000));
      EXPECT_EQ(statusOf(manager, stuck).stuckOn, stuck);
      EXPECT_TRUE(waitUntil([&] { return submitted(env, other + "/b.txt"); }, 10000));

      const auto stopping = std::chrono::steady_clock::now();
      if (byLogout) {
        manager.logout();
      } else {
        manager.deleteBuckupDir(stuck);
        EXPECT_EQ(manager.folderCount(), 1u);
      }
      EXPECT_LT(secondsSince(stopping), 2.0);
      EXPECT_EQ(BackupManager::keptAside(), 1u);
    }
    // The manager is gone; the kept folder's thread ends once released.
    held.release();
    EXPECT_TRUE(waitUntil([] { return BackupManager::keptAside() == 0; }, 10000));
  }
}

// A scan whose walk waits for the worker (every request held, the submit
// queue full) waits in its visitor, not in the file system: the folder is
// not stuck, however long the worker takes, and keeps its scan slot.
TEST(StuckFolder, AScanWaitingForTheWorkerIsNotStuck) {
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  for (int i = 0; i < 500; ++i) writeFile(folder + "/f" + std::to_string(i));
  enginetest::HeldUpload held(env.uploader);
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 50;
  timing.stuckAfter = std::chrono::milliseconds(100);
  BackupDir dir(folderInfo(folder), timing);
  dir.traversalDir(folder);
  // Two batches in flight, two waiting, and the walk's fifth batch full:
  // the walk waits for room in the queue.
  ASSERT_TRUE(held.waitInFlight(2));
  ASSERT_TRUE(waitUntil([&] { return dir.status().walked >= 250; }, 10000));
  EXPECT_FALSE(waitUntil([&] { return dir.status().state == "stuck"; }, 1000)) << dir.status().stuckOn;
  EXPECT_FALSE(dir.scanStuck(timing.stuckAfter));
  EXPECT_EQ(dir.status().walked, 250) << "still waiting";
  held.release();
  EXPECT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() == 500u; }, 10000));
  dir.exitTraversalThread();
}
