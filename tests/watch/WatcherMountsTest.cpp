// The watcher across mounts: directories reached by several paths through
// bind mounts, file systems mounted over watched directories, and a mount
// table that changes many times a second. Real mounts, so root only; the
// tests skip elsewhere.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BindMount.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/support/TmpfsMount.h"
#include "tests/watch/WatchTestSupport.h"
#include "watch/FileWatcherInotify.h"

using testsupport::BindMount;
using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::TmpfsMount;
using testsupport::writeFile;
using watchtest::eventually;
using watchtest::folder;
using watchtest::kernelWatchCount;
using watchtest::Recorder;
using watchtest::settle;
using watchtest::walkAndWatch;
using watchtest::withoutMarkers;

namespace {

class WatcherMountsTest : public ::testing::Test {
 public:
  std::string at(const std::string& relative) const { return dir_ / relative; }

 protected:
  void SetUp() override {
    FileWatcherImpl::exitWatcherThread_.store(false);
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  void TearDown() override {
    watcher_.reset();
    FileWatcherImpl::exitWatcherThread_.store(false);
  }

  FileWatcherInotify& makeWatcher(std::chrono::milliseconds mountReadInterval = std::chrono::milliseconds(20)) {
    FileWatcherOptions options;
    options.mountReadInterval = mountReadInterval;
    watcher_ = std::make_unique<FileWatcherInotify>(recorder_.changeSink(), recorder_.rescanSink(), options);
    return *watcher_;
  }
  // Registers the folder at `relative` and watches its tree. The mount
  // table is read the first time when the first root is registered, so a
  // mount made right after it is one the reader follows.
  void watchFolder(FileWatcherInotify& watcher, const std::string& relative) {
    ASSERT_TRUE(watchtest::watchTree(watcher, folder(at(relative))));
    EXPECT_GE(watcher.mountTableReads(), 1u);
  }
  // The paths reported from `from` on that are not settle markers, sorted,
  // each once (the events of one write may come in two reads).
  std::vector<std::string> reportsSince(std::size_t from) const {
    std::vector<std::string> reports = withoutMarkers(recorder_.since(from));
    std::sort(reports.begin(), reports.end());
    reports.erase(std::unique(reports.begin(), reports.end()), reports.end());
    return reports;
  }
  // The kernel holds as many watches as the watcher, and these directories
  // hold them.
  void expectWatched(const std::vector<std::string>& relative, std::size_t kernelWatches) const {
    std::vector<std::string> expected;
    for (const std::string& path : relative) expected.push_back(at(path));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(watcher_->watchedDirectories(), expected);
    EXPECT_EQ(watcher_->watchCount(), kernelWatches);
    EXPECT_EQ(kernelWatchCount(), static_cast<int>(kernelWatches));
  }

  TestDir dir_{"watch-mounts"};
  Recorder recorder_;
  std::unique_ptr<FileWatcherInotify> watcher_;
};

// A folder bind-mounted inside itself: its directories are reached by two
// paths, and a change is reported under both while the bind is there. Once
// it is unmounted the folder's own path keeps its watch: a later change is
// reported under it, and the kernel holds no watch the watcher forgot.
TEST_F(WatcherMountsTest, AFolderBoundInsideItselfStaysWatchedAfterTheBindGoes) {
  const std::string root = at("F");
  makeDirs(root + "/sub/loop");
  makeDirs(root + "/sub/x");
  FileWatcherInotify& watcher = makeWatcher();
  watchFolder(watcher, "F");
  expectWatched({"F", "F/sub", "F/sub/loop", "F/sub/x"}, 4);

  std::size_t mark = recorder_.size();
  BindMount loop(root, root + "/sub/loop");
  if (!loop.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << loop.why();
  // The mount point is reported; the owner walks it.
  ASSERT_TRUE(recorder_.waitFor(root + "/sub/loop", mark));
  walkAndWatch(watcher, root + "/sub/loop");
  // The directory the bind covers has no watch any more; the one the loop
  // leads to at its end (the same, seen through the bind) has.
  expectWatched({"F", "F/sub", "F/sub/loop", "F/sub/loop/sub", "F/sub/loop/sub/loop", "F/sub/loop/sub/x", "F/sub/x"},
                4);
  EXPECT_EQ(watcher.watchCounts(root, root).watched, 7u);

  mark = recorder_.size();
  writeFile(root + "/a.txt");
  writeFile(root + "/sub/loop/sub/x/b.txt");
  ASSERT_TRUE(recorder_.waitFor(root + "/sub/loop/sub/x/b.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root + "/sub/x"));
  EXPECT_EQ(reportsSince(mark), (std::vector<std::string>{root + "/a.txt", root + "/sub/loop/a.txt",
                                                          root + "/sub/loop/sub/x/b.txt", root + "/sub/x/b.txt"}));

  mark = recorder_.size();
  loop.unmount();
  ASSERT_TRUE(recorder_.waitFor(root + "/sub/loop", mark));
  walkAndWatch(watcher, root + "/sub/loop");
  expectWatched({"F", "F/sub", "F/sub/loop", "F/sub/x"}, 4);

  mark = recorder_.size();
  writeFile(root + "/c.txt");
  writeFile(root + "/sub/x/d.txt");
  writeFile(root + "/sub/loop/e.txt");
  ASSERT_TRUE(recorder_.waitFor(root + "/c.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root));
  EXPECT_EQ(reportsSince(mark),
            (std::vector<std::string>{root + "/c.txt", root + "/sub/loop/e.txt", root + "/sub/x/d.txt"}));
}

// Two folders, one a bind mount of the other: the same directories, one
// watch each, a path for each folder. Each reports under its own path, and
// removing either leaves the other watched.
TEST_F(WatcherMountsTest, TwoFoldersOnTheSameDirectoriesEachKeepTheirWatches) {
  for (const bool removeTheBind : {true, false}) {
    SCOPED_TRACE(removeTheBind ? "the bind mount removed" : "the folder bound removed");
    TestDir dir("watch-mounts-two");
    const std::string original = dir / "F";
    const std::string bound = dir / "G";
    makeDirs(original + "/sub");
    makeDirs(bound);
    BindMount bind(original, bound);
    if (!bind.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << bind.why();
    Recorder recorder;
    auto watcher = std::make_unique<FileWatcherInotify>(recorder.changeSink(), recorder.rescanSink());
    const watchtest::EndWatcherFirst endWatcherFirst{watcher};
    ASSERT_TRUE(watchtest::watchTree(*watcher, folder(original)));
    ASSERT_TRUE(watchtest::watchTree(*watcher, folder(bound)));
    EXPECT_EQ(watcher->watchCount(), 2u);
    EXPECT_EQ(kernelWatchCount(), 2);
    EXPECT_EQ(watcher->watchCounts(original, original).watched, 2u);
    EXPECT_EQ(watcher->watchCounts(bound, bound).watched, 2u);

    std::size_t mark = recorder.size();
    writeFile(original + "/sub/a.txt");
    ASSERT_TRUE(recorder.waitFor(original + "/sub/a.txt", mark));
    ASSERT_TRUE(recorder.waitFor(bound + "/sub/a.txt", mark));
    // The file's later events (its close after writing) are in before the
    // mark below: the one watch reports them under both paths before the
    // marker written after them.
    ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder, original + "/sub"));

    const std::string gone = removeTheBind ? bound : original;
    const std::string kept = removeTheBind ? original : bound;
    EXPECT_TRUE(watcher->removePath(gone));
    EXPECT_EQ(watcher->watchCount(), 2u);
    EXPECT_EQ(kernelWatchCount(), 2);
    EXPECT_EQ(watcher->watchCounts(gone, gone).watched, 0u);
    EXPECT_EQ(watcher->watchCounts(kept, kept).watched, 2u);
    mark = recorder.size();
    writeFile(gone + "/sub/b.txt");
    ASSERT_TRUE(recorder.waitFor(kept + "/sub/b.txt", mark));
    ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder, kept + "/sub"));
    for (const std::string& path : withoutMarkers(recorder.since(mark))) EXPECT_EQ(path, kept + "/sub/b.txt");

    EXPECT_TRUE(watcher->removePath(kept));
    EXPECT_EQ(watcher->watchCount(), 0u);
    EXPECT_TRUE(eventually([] { return kernelWatchCount() == 0; }));
  }
}

// In directories reached by two paths, a directory made, renamed or deleted
// comes as one event; the watcher follows it under both paths.
TEST_F(WatcherMountsTest, DirectoriesMadeRenamedAndDeletedOnTwoPathsAreFollowedUnderBoth) {
  const std::string original = at("F");
  const std::string bound = at("G");
  makeDirs(original);
  makeDirs(bound);
  BindMount bind(original, bound);
  if (!bind.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << bind.why();
  FileWatcherInotify& watcher = makeWatcher();
  watchFolder(watcher, "F");
  watchFolder(watcher, "G");
  expectWatched({"F", "G"}, 1);

  std::size_t mark = recorder_.size();
  makeDirs(original + "/new/inner");
  ASSERT_TRUE(recorder_.waitFor(original + "/new", mark));
  ASSERT_TRUE(recorder_.waitFor(bound + "/new", mark));
  for (const std::string& top : {original + "/new", bound + "/new"}) walkAndWatch(watcher, top);
  expectWatched({"F", "F/new", "F/new/inner", "G", "G/new", "G/new/inner"}, 3);

  mark = recorder_.size();
  ASSERT_EQ(0, std::rename((original + "/new").c_str(), (original + "/renamed").c_str()));
  ASSERT_TRUE(recorder_.waitFor(original + "/renamed", mark));
  ASSERT_TRUE(recorder_.waitFor(bound + "/renamed", mark));
  for (const std::string& top : {original + "/renamed", bound + "/renamed"}) walkAndWatch(watcher, top);
  expectWatched({"F", "F/renamed", "F/renamed/inner", "G", "G/renamed", "G/renamed/inner"}, 3);
  mark = recorder_.size();
  writeFile(original + "/renamed/inner/x.txt");
  ASSERT_TRUE(recorder_.waitFor(original + "/renamed/inner/x.txt", mark));
  ASSERT_TRUE(recorder_.waitFor(bound + "/renamed/inner/x.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, original));
  for (const std::string& path : reportsSince(mark)) EXPECT_EQ(path.find("/new"), std::string::npos) << path;

  std::filesystem::remove_all(original + "/renamed");
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 1 && kernelWatchCount() == 1; }))
      << watcher.watchCount() << " " << kernelWatchCount();
  expectWatched({"F", "G"}, 1);
}

// A file system mounted over a watched directory hides what was below it:
// those watches go, and the walk its report leads to watches the new one.
TEST_F(WatcherMountsTest, AFileSystemMountedInsideAFolderTakesThePlaceOfTheWatchesItCovers) {
  const std::string root = at("F");
  makeDirs(root + "/m/deep/deeper");
  FileWatcherInotify& watcher = makeWatcher();
  watchFolder(watcher, "F");
  expectWatched({"F", "F/m", "F/m/deep", "F/m/deep/deeper"}, 4);

  std::size_t mark = recorder_.size();
  TmpfsMount mount(root + "/m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.why();
  ASSERT_TRUE(recorder_.waitFor(root + "/m", mark));
  walkAndWatch(watcher, root + "/m");
  expectWatched({"F", "F/m"}, 2);
  mark = recorder_.size();
  writeFile(root + "/m/on-the-mount.txt");
  EXPECT_TRUE(recorder_.waitFor(root + "/m/on-the-mount.txt", mark));

  mark = recorder_.size();
  mount.unmount();
  ASSERT_TRUE(recorder_.waitFor(root + "/m", mark));
  walkAndWatch(watcher, root + "/m");
  expectWatched({"F", "F/m", "F/m/deep", "F/m/deep/deeper"}, 4);
  mark = recorder_.size();
  writeFile(root + "/m/deep/deeper/uncovered.txt");
  EXPECT_TRUE(recorder_.waitFor(root + "/m/deep/deeper/uncovered.txt", mark));
}

// A mount table that changes many times a second (mounts outside every
// folder) is read at most once per interval; a change inside a folder that
// comes within an interval is still followed, once the interval has passed.
TEST_F(WatcherMountsTest, AMountTableChangingManyTimesASecondIsReadOncePerIntervalAndNothingIsLost) {
  constexpr std::chrono::milliseconds kInterval{100};
  TestDir outside("watch-mounts-churn");
  const std::string churn = outside / "churn";
  makeDirs(churn);
  makeDirs(at("F/inside"));
  testsupport::LogCapture log;
  FileWatcherInotify& watcher = makeWatcher(kInterval);
  watchFolder(watcher, "F");
  {
    TmpfsMount probe(churn);
    if (!probe.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << probe.why();
  }

  const std::size_t readsBefore = watcher.mountTableReads();
  const auto start = std::chrono::steady_clock::now();
  int changes = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
    TmpfsMount mount(churn);
    ASSERT_TRUE(mount.mounted()) << mount.why();
    changes += 2;
    mount.unmount();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // Right after the churn, inside the folder: most likely within the
  // interval of the last reading.
  const std::size_t mark = recorder_.size();
  TmpfsMount inside(at("F/inside"));
  ASSERT_TRUE(inside.mounted()) << inside.why();
  ASSERT_TRUE(recorder_.waitFor(at("F/inside"), mark));
  const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t reads = watcher.mountTableReads() - readsBefore;
  EXPECT_GE(reads, 2u) << "the churn was read at all";
  EXPECT_LE(static_cast<double>(reads), elapsedMs / static_cast<double>(kInterval.count()) + 3)
      << reads << " readings for " << changes << " changes in " << elapsedMs << " ms";
  EXPECT_EQ(log.countContaining("walking it"), 1) << "only the mount inside the folder is followed";
  walkAndWatch(watcher, at("F/inside"));
  EXPECT_EQ(watcher.watchCount(), 2u);
  EXPECT_EQ(kernelWatchCount(), 2);
}

}  // namespace
