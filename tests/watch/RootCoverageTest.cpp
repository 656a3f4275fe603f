// What keeps a watched root covered when the kernel says nothing: a parent
// of the root renamed (the root's own directory sees no event), and inotify
// that cannot start at all (the user's instances used up).
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ErrnoText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/watch/WatchTestSupport.h"
#include "watch/FileWatcherInotify.h"

using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::writeFile;
using watchtest::eventually;
using watchtest::folder;
using watchtest::kernelWatchCount;
using watchtest::Recorder;

namespace {

class RootCoverage : public ::testing::Test {
 protected:
  void SetUp() override { FileWatcherImpl::exitWatcherThread_.store(false); }
  void TearDown() override { watcher_.reset(); }

  TestDir dir_{"watch-coverage"};
  Recorder recorder_;
  std::unique_ptr<FileWatcherInotify> watcher_;
};

// The folder P/f, its parent renamed: its path leads to no directory, or to
// another one made there since; either way it is a folder that went away
// (its old watches report nothing from where it went) and that comes back
// when a directory is at its path, to be watched and scanned again.
TEST_F(RootCoverage, ARenamedParentIsAFolderThatWentAwayAndCameBack) {
  for (const bool madeAgainAtOnce : {false, true}) {
    SCOPED_TRACE(madeAgainAtOnce ? "made again at once" : "made again later");
    testsupport::LogCapture log;
    Recorder recorder;
    FileWatcherOptions options;
    options.goneRootPoll = std::chrono::milliseconds(50);
    auto watcher = std::make_unique<FileWatcherInotify>(recorder.changeSink(), recorder.rescanSink(), options);
    watchtest::EndWatcherFirst endFirst{watcher};
    const std::string parent = dir_ / (madeAgainAtOnce ? "P1" : "P2");
    const std::string root = parent + "/f";
    const std::string moved = parent + ".moved";
    makeDirs(root + "/sub");
    ASSERT_TRUE(watchtest::watchTree(*watcher, folder(root)));
    EXPECT_EQ(watcher->watchCount(), 2u);

    ASSERT_EQ(0, std::rename(parent.c_str(), moved.c_str())) << errno;
    if (!madeAgainAtOnce) {
      ASSERT_TRUE(log.waitFor("the backup folder went away, watching for it to come back: " + root, 10000));
      ASSERT_TRUE(eventually([&] { return watcher->watchCount() == 0 && kernelWatchCount() == 0; }));
      EXPECT_TRUE(watcher->rootGone(root));
    }
    makeDirs(root);
    writeFile(root + "/new.txt");
    ASSERT_TRUE(recorder.waitRootsBack(1));
    EXPECT_EQ(recorder.rootsBack().back(), root);
    EXPECT_FALSE(watcher->rootGone(root));
    EXPECT_TRUE(log.contains("the backup folder went away, watching for it to come back: " + root));
    // The walk the rescan leads to watches the new directory; what changes
    // there is reported, what changes where the old one went is not.
    EXPECT_TRUE(watcher->watchDirectory(root));
    EXPECT_EQ(watcher->watchedDirectories(), std::vector<std::string>{root});
    EXPECT_EQ(kernelWatchCount(), 1);
    const std::size_t mark = recorder.size();
    writeFile(moved + "/f/sub/old-place.txt");
    writeFile(root + "/later.txt");
    EXPECT_TRUE(recorder.waitFor(root + "/later.txt", mark));
    for (const std::string& path : recorder.since(mark)) {
      EXPECT_EQ(path.find("old-place"), std::string::npos) << path;
    }
  }
}

// inotify_init1 refused (EMFILE, as when fs.inotify.max_user_instances is
// reached): the roots are still registered, counted as unwatched, and to be
// scanned again every unwatchedRescan; inotify is tried again, and once it
// starts every root is rescanned, which watches it.
TEST_F(RootCoverage, AWatcherWhoseInotifyCannotStartWalksItsRootsAndStartsLater) {
  testsupport::LogCapture log;
  struct Rescans {
    std::mutex mutex;
    std::vector<std::pair<std::string, FileWatcherInotify::RescanReason>> all;
    std::size_t count(const std::string& root, FileWatcherInotify::RescanReason reason) {
      std::lock_guard<std::mutex> lock(mutex);
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::make_pair(root, reason)));
    }
  } rescans;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  FileWatcherOptions options;
  options.initInotify = [refuse] {
    if (refuse->load()) {
      errno = EMFILE;
      return -1;
    }
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  };
  options.inotifyRetry = std::chrono::milliseconds(100);
  options.unwatchedRescan = std::chrono::milliseconds(100);
  options.goneRootPoll = std::chrono::milliseconds(50);
  watcher_ = std::make_unique<FileWatcherInotify>(
      recorder_.changeSink(),
      [&](const std::string& root, FileWatcherInotify::RescanReason reason) {
        std::lock_guard<std::mutex> lock(rescans.mutex);
        rescans.all.emplace_back(root, reason);
      },
      options);
  watchtest::EndWatcherFirst endFirst{watcher_};
  FileWatcherInotify& watcher = *watcher_;
  const std::string root = dir_ / "docs";
  const std::string other = dir_ / "other";
  makeDirs(root + "/sub");
  makeDirs(other);
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(root)));
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(other)));
  EXPECT_EQ(log.countContaining("inotify_init1 failed: " + errnoText(EMFILE)), 1) << "logged once";
  EXPECT_EQ(log.countContaining("fs.inotify.max_user_instances"), 1);
  ASSERT_TRUE(watcher.startFailure().has_value());
  EXPECT_EQ(watcher.startFailure()->error, EMFILE);
  EXPECT_EQ(watcher.watchCount(), 0u);
  EXPECT_EQ(watcher.watchCounts(root, root).watched, 0u);
  EXPECT_EQ(watcher.watchCounts(root, root).unwatched, 1u);
  // Scanned for changes meanwhile, again and again.
  using Reason = FileWatcherInotify::RescanReason;
  EXPECT_TRUE(eventually([&] { return rescans.count(root, Reason::NotWatched) >= 2; }));
  EXPECT_TRUE(eventually([&] { return rescans.count(other, Reason::NotWatched) >= 2; }));
  EXPECT_EQ(rescans.count(root, Reason::WatchesStarted), 0u);

  refuse->store(false);
  ASSERT_TRUE(eventually([&] {
    return rescans.count(root, Reason::WatchesStarted) == 1 && rescans.count(other, Reason::WatchesStarted) == 1;
  }));
  EXPECT_FALSE(watcher.startFailure().has_value());
  EXPECT_TRUE(log.waitFor("inotify started after it could not", 10000));
  // The rescans' walks watch the trees, and events come.
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(root)) || watcher.watchDirectory(root));
  for (const char* dir : {"", "/sub"}) watcher.watchDirectory(root + dir);
  EXPECT_EQ(watcher.watchCounts(root, root).watched, 2u);
  EXPECT_EQ(watcher.watchCounts(root, root).unwatched, 0u);
  const std::size_t mark = recorder_.size();
  writeFile(root + "/sub/after.txt");
  EXPECT_TRUE(recorder_.waitFor(root + "/sub/after.txt", mark));
}

}  // namespace
