// Walks that wait for a file system that never answers (a FUSE mount whose
// daemon never replies, as a network share whose server went away): what
// they walked before reaches the worker all the same, once it has waited the
// flush age, and the status names the entry whose stat does not answer.
// Needs root and /dev/fuse; skipped otherwise.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/BackupManager.h"
#include "backup/BatchFlusher.h"
#include "base/CoarseClock.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/HungFuseMount.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::waitUntil;
using testsupport::HungFuseMount;
using testsupport::writeFile;

namespace {

// The skip reason when this machine cannot make a hung mount, or empty.
std::string cannotHang() {
  if (geteuid() != 0) return "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

void makeFiles(const std::string& dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) writeFile(dir + "/" + prefix + std::to_string(i));
}

// The paths of dir's entries that the system lists before `name`: a walk
// that hangs in the stat of `name` has walked those, and no other of dir.
std::set<std::string> listedBefore(const std::string& dir, const std::string& name) {
  std::set<std::string> out;
  DIR* listing = opendir(dir.c_str());
  EXPECT_NE(listing, nullptr) << dir;
  if (listing == nullptr) return out;
  while (const dirent* entry = readdir(listing)) {
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    if (entryName == name) break;
    out.insert(dir + "/" + entryName);
  }
  closedir(listing);
  return out;
}

// Makes `count` empty directories in dir and returns the one the system
// lists last: a mount point there hangs a walk of dir only after it walked
// nearly everything else.
std::string listedLate(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) testsupport::makeDirs(dir + "/share" + std::to_string(i));
  std::string last;
  DIR* listing = opendir(dir.c_str());
  EXPECT_NE(listing, nullptr) << dir;
  if (listing == nullptr) return dir + "/share0";
  while (const dirent* entry = readdir(listing)) {
    if (std::string(entry->d_name).rfind("share", 0) == 0) last = dir + "/" + entry->d_name;
  }
  closedir(listing);
  return last;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Every entry below dir but the given ones (and what lies below them).
// Before anything is mounted there: a walk of a hung mount would hang.
std::set<std::string> everyEntryBut(const std::string& dir, const std::vector<std::string>& left) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::end(it); ++it) {
    const std::string path = it->path().string();
    if (std::find(left.begin(), left.end(), path) != left.end()) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(path);
  }
  return out;
}

std::set<std::string> distinct(const std::multiset<std::string>& paths) {
  return std::set<std::string>(paths.begin(), paths.end());
}

// Hung mounts at the given paths (each made as a directory first); empty
// with a reason when they cannot be made here.
struct HungMounts {
  std::vector<std::unique_ptr<HungFuseMount>> mounts;
  std::string failure;
  explicit HungMounts(const std::vector<std::string>& at) {
    for (const std::string& path : at) {
      testsupport::makeDirs(path);
      mounts.push_back(std::make_unique<HungFuseMount>(path));
      if (!mounts.back()->mounted()) failure = "cannot mount a FUSE file system here: " + mounts.back()->why();
    }
  }
  void release() {
    for (auto& mount : mounts) mount->release();
  }
  ~HungMounts() { release(); }
};

// Whether the folder's walk comes to wait on `entry` within 10 s: stuck on
// it, not on an entry a busy machine is slow to answer for, so everything
// listed before it is walked by then.
bool stuckOn(BackupDir& dir, const std::string& entry) {
  return waitUntil(
      [&] {
        const FolderStatus status = dir.status();
        return status.state == "stuck" && status.stuckOn == entry;
      },
      10000);
}

BackupDir::Timing hungTiming() {
  BackupDir::Timing timing = fastTiming();
  timing.flushAge = std::chrono::milliseconds(100);
  timing.stuckAfter = std::chrono::milliseconds(300);
  timing.stopBound = std::chrono::milliseconds(200);
  return timing;
}

}  // namespace

// Fewer entries than a batch, walked before the walk's thread (or both of
// them) waits in the stat of a mount point that never answers: every one of
// them is submitted while the walk still waits, counted as walked, the
// recorded ones left out; the status names the mount point's entry.
TEST(HungWalk, WhatTheFullScanWalkedReachesTheWorkerWhileItsThreadsWait) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  for (const int hung : {1, 2}) {
    SCOPED_TRACE(hung == 1 ? "one walking thread waits" : "both walking threads wait");
    EngineEnvironment env;
    const std::string folder = env.tree / "docs";
    makeFiles(folder, "f", 300);
    // One: the mount point lies in the folder itself. Two: one in each of
    // two directories, which the walk's two threads list at once.
    std::vector<std::string> shares;
    if (hung == 1) {
      shares = {listedLate(folder, 8)};
    } else {
      makeFiles(folder + "/a", "g", 40);
      makeFiles(folder + "/b", "h", 40);
      shares = {listedLate(folder + "/a", 4), listedLate(folder + "/b", 4)};
    }
    const std::set<std::string> everything = everyEntryBut(folder, shares);
    HungMounts mounts(shares);
    if (!mounts.failure.empty()) GTEST_SKIP() << mounts.failure;
    // What the walk reaches before its threads wait: in the folder up to the
    // mount point; or the whole folder, and in each of a and b up to theirs.
    std::set<std::string> expected = listedBefore(folder, hung == 1 ? nameOf(shares[0]) : "");
    if (hung == 2) {
      for (const std::string& share : shares) {
        for (const std::string& path : listedBefore(parentOf(share), nameOf(share))) expected.insert(path);
      }
    }
    ASSERT_GT(expected.size(), 40u);
    // A third of them recorded as uploaded already.
    std::set<std::string> recorded;
    FileBatch records;
    int i = 0;
    for (const std::string& path : expected) {
      if (i++ % 3 != 0) continue;
      recorded.insert(path);
      records[path] = BackupDir::lastWriteTime(path);
    }
    env.recordBatch(folder, records);
    std::set<std::string> sent;
    for (const std::string& path : expected) {
      if (recorded.count(path) == 0) sent.insert(path);
    }

    BackupDir dir(folderInfo(folder), hungTiming());
    dir.traversalDir(folder);
    EXPECT_TRUE(waitUntil([&] { return distinct(env.uploader.allPaths()) == sent; }, 20000))
        << distinct(env.uploader.allPaths()).size() << " of " << sent.size() << " submitted";
    EXPECT_TRUE(dir.traversalRunning()) << "the walk still waits";
    ASSERT_TRUE(waitUntil([&] { return dir.status().state == "stuck"; }, 10000));
    // Counted as accepted once the worker has answered; a flushed batch
    // whose entries are all recorded is counted once its lookup is done,
    // which may be after the last submission.
    FolderStatus status;
    EXPECT_TRUE(waitUntil(
        [&] {
          status = dir.status();
          return status.submitted == static_cast<long long>(sent.size()) &&
                 status.walked == static_cast<long long>(expected.size()) &&
                 status.leftOut == static_cast<long long>(recorded.size());
        },
        10000))
        << status.submitted << " submitted, " << status.walked << " walked, " << status.leftOut << " left out";
    EXPECT_NE(std::find(shares.begin(), shares.end(), status.stuckOn), shares.end()) << status.stuckOn;
    EXPECT_EQ(status.walked, static_cast<long long>(expected.size()));
    EXPECT_EQ(status.leftOut, static_cast<long long>(recorded.size()));

    // Once the file system answers (here: it is gone), the walk goes on to
    // its end and sends the rest, nothing twice.
    mounts.release();
    ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
    const std::multiset<std::string> all = env.uploader.allPaths();
    EXPECT_EQ(all.size(), everything.size() - recorded.size());
    EXPECT_EQ(distinct(all).size(), all.size());
    EXPECT_EQ(dir.status().walked, static_cast<long long>(everything.size()));
    dir.exitChangeBackupThread();
  }
}

// A change walk that waits in the stat of a mount point: what it found
// before goes into the cache map, and the next change cycle submits it.
TEST(HungWalk, WhatAChangeWalkFoundReachesTheWorkerInTheNextCycleWhileItWaits) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  const std::string changed = folder + "/sub";
  makeFiles(changed, "f", 100);
  // Alone in a directory of its own, listed after every file of sub.
  testsupport::makeDirs(changed + "/hung/share");
  const std::set<std::string> everything = everyEntryBut(changed, {changed + "/hung/share"});
  HungMounts mounts({changed + "/hung/share"});
  if (!mounts.failure.empty()) GTEST_SKIP() << mounts.failure;
  std::set<std::string> expected = everything;
  expected.insert(changed);

  BackupDir dir(folderInfo(folder), hungTiming());
  dir.changeTask(changed);
  EXPECT_TRUE(waitUntil([&] { return distinct(env.uploader.allPaths()) == expected; }, 20000))
      << distinct(env.uploader.allPaths()).size() << " of " << expected.size() << " submitted";
  EXPECT_TRUE(dir.changeTraversalRunning());
  ASSERT_TRUE(waitUntil([&] { return dir.status().state == "stuck"; }, 10000));
  EXPECT_EQ(dir.status().stuckOn, changed + "/hung/share");
  EXPECT_EQ(dir.waitingEntryCount(), 0u);

  mounts.release();
  dir.exitChangeTraversalThread();
  dir.exitChangeBackupThread();
  EXPECT_TRUE(waitUntil([&] { return dir.threadsGone(); }, 10000));
  EXPECT_EQ(env.uploader.allPaths().size(), expected.size());
}

// A paused or removed scan whose walk waits sends nothing of what it holds,
// however old: its partial batches are dropped, as those of any stopped
// walk. The flusher's passes are the test's here, with their time given.
TEST(HungWalk, AStoppedScanSendsNothingOfWhatItsWaitingWalkHolds) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "paused");
    EngineEnvironment env;
    const std::string folder = env.tree / "docs";
    makeFiles(folder, "f", 100);
    const std::string share = listedLate(folder, 4);
    HungMounts mounts({share});
    if (!mounts.failure.empty()) GTEST_SKIP() << mounts.failure;
    const std::set<std::string> walked = listedBefore(folder, nameOf(share));

    BackupDir::Timing timing = hungTiming();
    timing.stuckAfter = std::chrono::milliseconds(50);
    BackupDir::Services services;
    const auto flusher = std::make_shared<BatchFlusher>(timing.flushAge);
    services.flusher = flusher;
    BackupDir dir(folderInfo(folder), timing, services);
    dir.traversalDir(folder);
    ASSERT_TRUE(stuckOn(dir, share));
    const std::int64_t later = mf::coarseMonotonicNs() + std::int64_t{3600} * 1000000000;
    if (remove) {
      dir.requestStopAll();
      EXPECT_FALSE(dir.waitStopped(std::chrono::steady_clock::now() + timing.stopBound));
    } else {
      dir.pauseTraversal();
    }
    flusher->pass(later);
    mounts.release();
    ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
    EXPECT_EQ(env.uploader.requestCount(), 0u);
    EXPECT_EQ(dir.cachedEntryCount(), 0u);
    EXPECT_GE(dir.status().walked, static_cast<long long>(walked.size()));
    dir.exitChangeBackupThread();
  }
}

// The same walk, not stopped: one pass whose time is past the age sends
// what the walk holds at once, in one request; an earlier pass sends
// nothing.
TEST(HungWalk, APassSendsWhatHasWaitedTheAgeAndNothingYounger) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  makeFiles(folder, "f", 100);
  const std::string share = listedLate(folder, 4);
  const std::set<std::string> everything = everyEntryBut(folder, {share});
  HungMounts mounts({share});
  if (!mounts.failure.empty()) GTEST_SKIP() << mounts.failure;
  const std::set<std::string> walked = listedBefore(folder, nameOf(share));
  ASSERT_FALSE(walked.empty());

  BackupDir::Timing timing = hungTiming();
  timing.stuckAfter = std::chrono::milliseconds(50);
  timing.flushAge = std::chrono::hours(1);
  BackupDir::Services services;
  const auto flusher = std::make_shared<BatchFlusher>(timing.flushAge);
  services.flusher = flusher;
  BackupDir dir(folderInfo(folder), timing, services);
  dir.traversalDir(folder);
  ASSERT_TRUE(stuckOn(dir, share));
  const std::int64_t now = mf::coarseMonotonicNs();
  const std::int64_t hour = std::int64_t{3600} * 1000000000;
  const std::int64_t due = flusher->pass(now);
  EXPECT_GT(due, now);
  EXPECT_LE(due, now + hour) << "the batch comes of age within the hour";
  EXPECT_EQ(env.uploader.requestCount(), 0u) << "younger than the age";
  flusher->pass(now + 2 * hour);
  EXPECT_EQ(dir.status().walked, static_cast<long long>(walked.size())) << "counted before it goes";
  ASSERT_TRUE(env.uploader.waitForRequests(1, 10000));
  EXPECT_EQ(distinct(env.uploader.allPaths()), walked);
  EXPECT_EQ(env.uploader.requestCount(), 1u);
  mounts.release();
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
  EXPECT_EQ(env.uploader.allPaths().size(), everything.size()) << "the rest at the walk's end, nothing twice";
  EXPECT_EQ(distinct(env.uploader.allPaths()), everything);
  dir.exitChangeBackupThread();
}

// Through the manager, whose stuck-scan watch runs the passes of the
// folders' flusher: what the scan of a folder walked before it came to wait
// reaches the worker, and a logout still returns within its bound, the
// folder kept aside until the file system answers.
TEST(HungWalk, TheManagersWatchSendsOnWhatAWaitingScanWalked) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  makeFiles(folder, "f", 200);
  const std::string share = listedLate(folder, 4);
  HungMounts mounts({share});
  if (!mounts.failure.empty()) GTEST_SKIP() << mounts.failure;
  const std::set<std::string> walked = listedBefore(folder, nameOf(share));
  ASSERT_FALSE(walked.empty());
  {
    BackupManager manager(hungTiming());
    ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
    EXPECT_TRUE(waitUntil([&] { return distinct(env.uploader.allPaths()) == walked; }, 20000))
        << distinct(env.uploader.allPaths()).size() << " of " << walked.size() << " submitted";
    ASSERT_TRUE(waitUntil([&] { return enginetest::statusOf(manager, folder).state == "stuck"; }, 10000));
    EXPECT_EQ(enginetest::statusOf(manager, folder).stuckOn, share);
    EXPECT_EQ(enginetest::statusOf(manager, folder).walked, static_cast<long long>(walked.size()));
    const auto stopping = std::chrono::steady_clock::now();
    manager.logout();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(BackupManager::keptAside(), 1u);
  }
  mounts.release();
  EXPECT_TRUE(waitUntil([] { return BackupManager::keptAside() == 0; }, 10000));
  EXPECT_EQ(distinct(env.uploader.allPaths()), walked) << "nothing more once logged out";
}
