#include "watch/FileWatcherInotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/support/WatchSeam.h"
#include "tests/watch/WatchTestSupport.h"

using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::writeFile;
using watchtest::eventually;
using watchtest::folder;
using watchtest::kernelWatchCount;
using watchtest::Recorder;
using watchtest::settle;
using watchtest::walkAndWatch;
using watchtest::withoutMarkers;

namespace {

void moveOrFail(const std::string& from, const std::string& to) {
  ASSERT_EQ(0, std::rename(from.c_str(), to.c_str())) << from << " -> " << to << ": " << errno;
}

// The owner's walk of a whole root, which settles the root's watches.
void walkWholeRoot(FileWatcherInotify& watcher, const std::string& root) {
  const std::uint64_t mark = watcher.beginTreeWalk();
  walkAndWatch(watcher, root);
  watcher.treeWalkDone(root, mark);
}

class InotifyWatcherTest : public ::testing::Test {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string at(const std::string& relative) const { return dir_ / relative; }

 protected:
  void SetUp() override { FileWatcherImpl::exitWatcherThread_.store(false); }
  void TearDown() override {
    watcher_.reset();
    FileWatcherImpl::exitWatcherThread_.store(false);
  }

  FileWatcherInotify& makeWatcher(FileWatcherOptions options = {}) {
    watcher_ = std::make_unique<FileWatcherInotify>(recorder_.changeSink(), recorder_.rescanSink(), std::move(options));
    return *watcher_;
  }
  // A watcher on the test directory.
  FileWatcherInotify& watchRoot(FileWatcherOptions options = {}) {
    FileWatcherInotify& watcher = makeWatcher(std::move(options));
    EXPECT_TRUE(watchtest::watchTree(watcher, folder(root())));
    return watcher;
  }
  TestDir dir_{"watch"};
  Recorder recorder_;
  std::unique_ptr<FileWatcherInotify> watcher_;
};

TEST_F(InotifyWatcherTest, EachOperationReportsExactlyTheItemsThatExistAfterIt) {
  struct Operation {
    const char* what;
    std::function<void(const InotifyWatcherTest&)> prepare;
    std::function<void(const InotifyWatcherTest&)> act;
    std::vector<std::string> reported;     // relative to the root
    std::vector<std::string> notReported;  // relative; "" is the root itself
  };
  const auto nothing = [](const InotifyWatcherTest&) {};
  const auto file = [](const char* name) { return [name](const InotifyWatcherTest& t) { writeFile(t.at(name)); }; };
  const Operation operations[] = {
      {"create a file", nothing, [](const auto& t) { writeFile(t.at("new.txt")); }, {"new.txt"}, {}},
      {"create a directory", nothing, [](const auto& t) { makeDirs(t.at("newdir")); }, {"newdir"}, {}},
      {"save: append and close",
       file("saved.txt"),
       [](const auto& t) {
         const int fd = open(t.at("saved.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(1, write(fd, "y", 1));
         close(fd);
       },
       {"saved.txt"},
       {}},
      {"modify without open or close",
       file("truncated.txt"),
       [](const auto& t) { ASSERT_EQ(0, truncate(t.at("truncated.txt").c_str(), 0)); },
       {"truncated.txt"},
       {}},
      {"close after writing nothing",
       file("touched.txt"),
       [](const auto& t) {
         const int fd = open(t.at("touched.txt").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         close(fd);
       },
       {"touched.txt"},
       {}},
      {"rename reports the new name only",
       file("old.txt"),
       [](const auto& t) { moveOrFail(t.at("old.txt"), t.at("renamed.txt")); },
       {"renamed.txt"},
       {"old.txt"}},
      {"hard link reports the new name only",
       file("linked.txt"),
       [](const auto& t) { ASSERT_EQ(0, link(t.at("linked.txt").c_str(), t.at("link2.txt").c_str())); },
       {"link2.txt"},
       {"linked.txt"}},
      {"delete reports nothing",
       file("doomed.txt"),
       [](const auto& t) { ASSERT_EQ(0, unlink(t.at("doomed.txt").c_str())); },
       {},
       {"doomed.txt"}},
      {"remove a directory reports nothing",
       [](const auto& t) { makeDirs(t.at("gone")); },
       [](const auto& t) { ASSERT_EQ(0, rmdir(t.at("gone").c_str())); },
       {},
       {"gone"}},
      {"chmod only reports nothing",
       file("mode.txt"),
       [](const auto& t) { ASSERT_EQ(0, chmod(t.at("mode.txt").c_str(), 0600)); },
       {},
       {"mode.txt"}},
      {"chmod of a directory reports it, as its listing may have become readable",
       [](const auto& t) { makeDirs(t.at("modes")); },
       [](const auto& t) { ASSERT_EQ(0, chmod(t.at("modes").c_str(), 0700)); },
       {"modes"},
       {}},
      {"times only report nothing",
       file("times.txt"),
       [](const auto& t) { testsupport::setMtime(t.at("times.txt"), 1000); },
       {},
       {"times.txt"}},
      {"events on the root itself report nothing",
       nothing,
       [](const auto& t) {
         ASSERT_EQ(0, chmod(t.root().c_str(), 0755));
         testsupport::setMtime(t.root(), 2000);
       },
       {},
       {""}},
  };

  watchRoot();
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.what);
    op.prepare(*this);
    const std::size_t mark = settle(recorder_, root());
    ASSERT_NE(static_cast<std::size_t>(-1), mark);
    op.act(*this);
    for (const std::string& name : op.reported) EXPECT_TRUE(recorder_.waitFor(at(name), mark)) << name;
    ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
    for (const std::string& name : op.notReported) {
      const std::string path = name.empty() ? root() : at(name);
      EXPECT_EQ(0u, recorder_.countSince(mark, path)) << path;
    }
  }
}

TEST_F(InotifyWatcherTest, DirectoryCreatedWithFilesIsReportedAndWatched) {
  FileWatcherInotify& watcher = watchRoot();
  // The files are there before the watcher can watch the new directory; the
  // report of the directory is what makes the owner walk it, and that walk
  // watches what lies below.
  makeDirs(at("fresh/inner"));
  writeFile(at("fresh/a.txt"));
  writeFile(at("fresh/inner/b.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("fresh")));
  ASSERT_TRUE(eventually([&] {
    const auto watched = watcher.watchedDirectories();
    return std::find(watched.begin(), watched.end(), at("fresh")) != watched.end();
  }));
  walkAndWatch(watcher, at("fresh"));
  EXPECT_EQ((std::vector<std::string>{root(), at("fresh"), at("fresh/inner")}), watcher.watchedDirectories());

  const std::size_t mark = recorder_.size();
  writeFile(at("fresh/inner/later.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("fresh/inner/later.txt"), mark));
}

// The reader watches a directory that appears and nothing below it, however
// large the tree it brings: the owner's walk does the rest.
TEST_F(InotifyWatcherTest, DirectoryMovedInFromOutsideIsReportedAndWatchedByItself) {
  TestDir outside("watch-outside");
  writeFile(outside / "tree/x/y/old.txt");
  for (int i = 0; i < 300; ++i) makeDirs(outside / ("tree/wide/d" + std::to_string(i)));
  FileWatcherInotify& watcher = watchRoot();

  moveOrFail(outside / "tree", at("tree"));
  EXPECT_TRUE(recorder_.waitFor(at("tree")));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
  EXPECT_EQ((std::vector<std::string>{root(), at("tree")}), watcher.watchedDirectories());
  EXPECT_EQ(2, kernelWatchCount());

  walkAndWatch(watcher, at("tree"));
  EXPECT_EQ(305u, watcher.watchCount());
  const std::size_t mark = recorder_.size();
  writeFile(at("tree/x/y/new.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("tree/x/y/new.txt"), mark));
}

TEST_F(InotifyWatcherTest, DirectoryMovedOutLeavesNoWatchAndNoReports) {
  TestDir outside("watch-outside");
  makeDirs(at("leaving/sub/deeper"));
  FileWatcherInotify& watcher = watchRoot();
  ASSERT_EQ(4u, watcher.watchCount());

  moveOrFail(at("leaving"), outside / "leaving");
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 1 && kernelWatchCount() == 1; }))
      << watcher.watchCount() << " " << kernelWatchCount();

  const std::size_t mark = settle(recorder_, root());
  writeFile(outside / "leaving/sub/deeper/after.txt");
  writeFile(outside / "leaving/after.txt");
  makeDirs(outside / "leaving/sub/newdir");
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
  EXPECT_TRUE(withoutMarkers(recorder_.since(mark)).empty());
  EXPECT_EQ(1u, watcher.watchCount());
}

TEST_F(InotifyWatcherTest, DeletedTreeLosesItsWatches) {
  makeDirs(at("doomed/a/b"));
  makeDirs(at("doomed/c"));
  FileWatcherInotify& watcher = watchRoot();
  ASSERT_EQ(5u, watcher.watchCount());

  std::filesystem::remove_all(at("doomed"));
  EXPECT_TRUE(eventually([&] { return watcher.watchCount() == 1 && kernelWatchCount() == 1; }))
      << watcher.watchCount() << " " << kernelWatchCount();
}

TEST_F(InotifyWatcherTest, DirectoryRenamedInsideTheTreeKeepsItsWatchesUnderTheNewPath) {
  makeDirs(at("first/b/deep"));
  makeDirs(at("parent"));
  FileWatcherInotify& watcher = watchRoot();

  moveOrFail(at("first"), at("second"));
  EXPECT_TRUE(recorder_.waitFor(at("second")));
  ASSERT_TRUE(eventually([&] {
    return watcher.watchedDirectories() ==
           std::vector<std::string>{root(), at("parent"), at("second"), at("second/b"), at("second/b/deep")};
  }));
  EXPECT_EQ(5, kernelWatchCount());
  std::size_t mark = recorder_.size();
  writeFile(at("second/b/deep/f.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("second/b/deep/f.txt"), mark));

  // Into another directory of the tree.
  moveOrFail(at("second/b"), at("parent/b"));
  ASSERT_TRUE(eventually([&] {
    return watcher.watchedDirectories() ==
           std::vector<std::string>{root(), at("parent"), at("parent/b"), at("parent/b/deep"), at("second")};
  }));
  EXPECT_EQ(5, kernelWatchCount());
  mark = recorder_.size();
  writeFile(at("parent/b/deep/g.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("parent/b/deep/g.txt"), mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
  for (const std::string& path : recorder_.since(mark)) EXPECT_EQ(std::string::npos, path.find("/second/b")) << path;
}

TEST_F(InotifyWatcherTest, RenameWhoseHalvesArriveInSeparateReadsIsFollowed) {
  // With names this long one read holds one event, so the two halves of each
  // rename are handled apart.
  const std::string longA(200, 'a');
  const std::string longB(200, 'b');
  makeDirs(at(longA + "/inner"));
  FileWatcherOptions options;
  options.readBufferBytes = 1;
  FileWatcherInotify& watcher = watchRoot(options);

  moveOrFail(at(longA), at(longB));
  EXPECT_TRUE(recorder_.waitFor(at(longB)));
  // Taken apart, the halves read as a directory that left and one that
  // came: the latter is watched by itself and reported for its walk.
  ASSERT_TRUE(eventually([&] { return watcher.watchedDirectories() == std::vector<std::string>{root(), at(longB)}; }));
  walkAndWatch(watcher, at(longB));
  EXPECT_EQ((std::vector<std::string>{root(), at(longB), at(longB + "/inner")}), watcher.watchedDirectories());
  EXPECT_EQ(3, kernelWatchCount());
  const std::size_t mark = recorder_.size();
  writeFile(at(longB + "/inner/f.txt"));
  EXPECT_TRUE(recorder_.waitFor(at(longB + "/inner/f.txt"), mark));
}

TEST_F(InotifyWatcherTest, AddPathRefusesWhatIsNotANewDirectoryOutsideTheRoots) {
  testsupport::LogCapture log;
  makeDirs(at("watched/sub"));
  makeDirs(at("plain"));
  writeFile(at("file.txt"));
  ASSERT_EQ(0, symlink(at("watched").c_str(), at("link-to-root").c_str()));
  ASSERT_EQ(0, symlink(at("watched/sub").c_str(), at("link-inside").c_str()));
  ASSERT_EQ(0, symlink(at("missing").c_str(), at("dangling").c_str()));
  ASSERT_EQ(0, symlink(at("file.txt").c_str(), at("link-to-file").c_str()));
  FileWatcherInotify& watcher = makeWatcher();
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("watched"))));

  // What a root is is the directory its path leads to.
  struct Case {
    const char* what;
    std::string path;
  } refused[] = {
      {"empty", ""},
      {"missing", at("missing")},
      {"a file", at("file.txt")},
      {"a dangling link", at("dangling")},
      {"a link to a file", at("link-to-file")},
      {"the same root", at("watched")},
      {"the same root with a trailing slash", at("watched/")},
      {"the same root through a link", at("link-to-root")},
      {"the same root with a dot", at("./watched")},
      {"a directory inside the root", at("watched/sub")},
      {"a directory inside the root through a link", at("link-inside")},
  };
  for (const Case& c : refused) EXPECT_FALSE(watchtest::watchTree(watcher, folder(c.path))) << c.what;
  EXPECT_EQ(2u, watcher.watchCount());
  EXPECT_EQ(1, log.count("监听中:" + at("watched")));
  EXPECT_EQ(1, log.countContaining("监听中:"));

  EXPECT_TRUE(watchtest::watchTree(watcher, folder(at("plain"))));
  EXPECT_EQ(1, log.count("监听中:" + at("plain")));

  struct Inside {
    std::string path;
    bool expected;
  } inside[] = {
      {at("watched"), true}, {at("watched/sub/x"), true},
      {at("plain/y"), true}, {at("watchedX"), false},
      {root(), false},       {"", false},
  };
  for (const Inside& c : inside) EXPECT_EQ(c.expected, watcher.pathInWatches(c.path)) << c.path;
}

TEST_F(InotifyWatcherTest, NestedRootsShareWatchesAndBothReport) {
  makeDirs(at("outer/inner/deep"));
  TestDir outside("watch-outside");
  // A file moved in raises exactly one event, so the number of reports is
  // the number of roots that saw it.
  const auto moveIn = [&](const std::string& to) {
    const std::string from = outside / "incoming";
    writeFile(from);
    moveOrFail(from, to);
  };
  FileWatcherInotify& watcher = makeWatcher();
  const std::string outer = at("outer");
  const std::string inner = at("outer/inner");
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(inner)));
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(outer)));
  EXPECT_FALSE(watchtest::watchTree(watcher, folder(at("outer/inner/deep"))));
  EXPECT_EQ(3u, watcher.watchCount());
  EXPECT_EQ(3, kernelWatchCount());

  std::size_t mark = settle(recorder_, inner, 2);
  moveIn(inner + "/deep/both.txt");
  moveIn(outer + "/outer-only.txt");
  EXPECT_TRUE(recorder_.waitFor(inner + "/deep/both.txt", mark, 2));
  EXPECT_TRUE(recorder_.waitFor(outer + "/outer-only.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, inner, 2));
  EXPECT_EQ(2u, recorder_.countSince(mark, inner + "/deep/both.txt"));
  EXPECT_EQ(1u, recorder_.countSince(mark, outer + "/outer-only.txt"));

  // A directory made inside the inner root serves both roots too.
  makeDirs(inner + "/made");
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 4; }));
  mark = settle(recorder_, inner, 2);
  moveIn(inner + "/made/f.txt");
  EXPECT_TRUE(recorder_.waitFor(inner + "/made/f.txt", mark, 2));

  // Without the inner root its directories still serve the outer one.
  EXPECT_TRUE(watcher.removePath(inner));
  EXPECT_EQ(4u, watcher.watchCount());
  mark = settle(recorder_, inner);
  moveIn(inner + "/deep/once.txt");
  EXPECT_TRUE(recorder_.waitFor(inner + "/deep/once.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, inner));
  EXPECT_EQ(1u, recorder_.countSince(mark, inner + "/deep/once.txt"));

  EXPECT_TRUE(watcher.removePath(outer));
  EXPECT_EQ(0u, watcher.watchCount());
  EXPECT_TRUE(eventually([] { return kernelWatchCount() == 0; }));
}

TEST_F(InotifyWatcherTest, RemovePathRemovesOnlyTheFirstContainedRootInKeyOrder) {
  makeDirs(at("set/a"));
  makeDirs(at("set/b"));
  makeDirs(at("other"));
  FileWatcherInotify& watcher = makeWatcher();
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("set/b"))));
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("set/a"))));
  EXPECT_FALSE(watcher.removePath(at("other")));
  EXPECT_FALSE(watcher.removePath(at("set/a/inside")));

  EXPECT_TRUE(watcher.removePath(at("set")));
  EXPECT_FALSE(watcher.pathInWatches(at("set/a")));
  EXPECT_TRUE(watcher.pathInWatches(at("set/b")));
  EXPECT_EQ(1u, watcher.watchCount());
  EXPECT_EQ(1, kernelWatchCount());

  const std::size_t mark = recorder_.size();
  writeFile(at("set/a/ignored.txt"));
  writeFile(at("set/b/seen.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("set/b/seen.txt"), mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, at("set/b")));
  EXPECT_EQ(0u, recorder_.countSince(mark, at("set/a/ignored.txt")));

  EXPECT_TRUE(watcher.removePath(at("set")));
  EXPECT_FALSE(watcher.removePath(at("set")));
  EXPECT_EQ(0u, watcher.watchCount());
}

TEST_F(InotifyWatcherTest, StopDropsEventsForGoodAndStartResumes) {
  FileWatcherInotify& watcher = watchRoot();
  watcher.stop();
  EXPECT_TRUE(FileWatcherImpl::exitWatcherThread_.load());
  const std::size_t mark = recorder_.size();
  writeFile(at("while-stopped.txt"));
  makeDirs(at("made-while-stopped"));
  // The watches follow the tree while stopped; the new watch also shows that
  // the events before it were read.
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 2; }));

  watcher.start();
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  writeFile(at("made-while-stopped/after.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("made-while-stopped/after.txt"), mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
  EXPECT_EQ(0u, recorder_.countSince(mark, at("while-stopped.txt")));
  EXPECT_EQ(0u, recorder_.countSince(mark, at("made-while-stopped")));
}

// An overflow is handed to the owner of every root; the reader itself walks
// nothing. The owner's walk of the root then watches what the lost events
// would have told about.
TEST_F(InotifyWatcherTest, OverflowNotifiesEveryRootAndTheRootWalkRewatches) {
  testsupport::LogCapture log;
  makeDirs(at("one"));
  makeDirs(at("two"));
  // Stands in for lost events: the watch of "late" is never added.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  FileWatcherOptions options;
  options.addWatch = testsupport::addWatchRefusing(refuse, "/late");
  FileWatcherInotify& watcher = makeWatcher(options);
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("one"))));
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("two"))));
  makeDirs(at("one/late/deeper"));
  ASSERT_TRUE(recorder_.waitFor(at("one/late")));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, at("one")));
  ASSERT_EQ(2u, watcher.watchCount());

  refuse->store(false);
  watcher.simulateOverflow();
  ASSERT_TRUE(recorder_.waitOverflows(2));
  EXPECT_EQ((std::vector<std::string>{at("one"), at("two")}), recorder_.overflows());
  EXPECT_EQ(1, log.countContaining("inotify event queue overflowed"));
  EXPECT_EQ(2u, watcher.watchCount()) << "the reader walks nothing";

  walkWholeRoot(watcher, at("one"));
  EXPECT_EQ((std::vector<std::string>{at("one"), at("one/late"), at("one/late/deeper"), at("two")}),
            watcher.watchedDirectories());
  EXPECT_EQ(4, kernelWatchCount());
  const std::size_t mark = recorder_.size();
  writeFile(at("one/late/deeper/found.txt"));
  EXPECT_TRUE(recorder_.waitFor(at("one/late/deeper/found.txt"), mark));
}

// A real overflow of the kernel's queue while the reader is held in a sink:
// a directory moved out and one made meanwhile go unseen. The owner's walk
// of the root watches the new one, and at its end the stale watch of the
// one that left goes, so nothing from outside is reported under the root.
TEST_F(InotifyWatcherTest, AfterARealOverflowTheRootWalkDropsStaleWatches) {
  int queueLimit = 0;
  {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    limit >> queueLimit;
  }
  ASSERT_GT(queueLimit, 0);
  if (queueLimit > 200000) GTEST_SKIP() << "max_queued_events is " << queueLimit << ": too many files to overflow it";
  TestDir outside("watch-outside");
  makeDirs(at("stay"));
  makeDirs(at("leaving/sub"));
  std::mutex mutex;
  std::condition_variable opened;
  bool gateOpen = false;
  std::vector<std::string> reports;
  std::vector<std::string> rescans;
  const watchtest::EndWatcherFirst endWatcherFirst{watcher_};
  watcher_ = std::make_unique<FileWatcherInotify>(
      [&](const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return gateOpen; });
        reports.push_back(path);
      },
      [&](const std::string& rootPath, FileWatcherInotify::RescanReason) {
        std::lock_guard<std::mutex> lock(mutex);
        rescans.push_back(rootPath);
      });
  FileWatcherInotify& watcher = *watcher_;
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(root())));
  ASSERT_EQ(4u, watcher.watchCount());
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gateOpen = true;
    }
    opened.notify_all();
  };
  struct ReleaseOnExit {
    std::function<void()> release;
    ~ReleaseOnExit() { release(); }
  } releaseOnExit{release};

  // The reader waits in the sink; each file adds a create and a close.
  writeFile(at("first.txt"));
  for (int i = 0; i < queueLimit / 2 + 500; ++i) writeFile(at("f" + std::to_string(i)));
  moveOrFail(at("leaving"), outside / "leaving");
  makeDirs(at("late/deeper"));
  release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !rescans.empty();
  }));
  EXPECT_EQ(rescans, std::vector<std::string>{root()});
  EXPECT_EQ((std::vector<std::string>{root(), at("leaving"), at("leaving/sub"), at("stay")}),
            watcher.watchedDirectories())
      << "the lost events left a stale watch and none for the new directory";

  walkWholeRoot(watcher, root());
  EXPECT_EQ((std::vector<std::string>{root(), at("late"), at("late/deeper"), at("stay")}),
            watcher.watchedDirectories());
  EXPECT_TRUE(eventually([] { return kernelWatchCount() == 4; })) << kernelWatchCount();

  writeFile(outside / "leaving/sub/outside.txt");
  writeFile(at("late/deeper/inside.txt"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(reports.begin(), reports.end(), at("late/deeper/inside.txt")) != reports.end();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& path : reports) EXPECT_EQ(path.find("/leaving/"), std::string::npos) << path;
}

TEST_F(InotifyWatcherTest, OverflowWhileStoppedNotifiesNobody) {
  FileWatcherInotify& watcher = watchRoot();
  watcher.stop();
  watcher.simulateOverflow();
  makeDirs(at("after"));
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 2; }));
  watcher.start();
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root()));
  EXPECT_TRUE(recorder_.overflows().empty());
}

// When the system's limit of watches is reached: one warning per root, the
// watches held keep working, and the tops of the unwatched subtrees are
// reported every unwatchedRescan until a walk gets them watched.
TEST_F(InotifyWatcherTest, WatchLimitIsLoggedOncePerRootAndUnwatchedDirectoriesAreReported) {
  testsupport::LogCapture log;
  for (const char* dir : {"r1/a/x", "r1/b/x", "r1/c/x", "r1/d/x", "r2/a"}) makeDirs(at(dir));
  // The kernel's limit, reached after three watches.
  auto allowed = std::make_shared<std::atomic<int>>(3);
  FileWatcherOptions options;
  options.unwatchedRescan = std::chrono::milliseconds(100);
  options.addWatch = [allowed](int fd, const char* path, std::uint32_t mask) {
    const int wd = inotify_add_watch(fd, path, mask);
    if (wd < 0) return wd;
    if (allowed->fetch_sub(1) <= 0) {
      inotify_rm_watch(fd, wd);
      errno = ENOSPC;
      return -1;
    }
    return wd;
  };
  FileWatcherInotify& watcher = makeWatcher(options);
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("r1"))));
  EXPECT_EQ(3u, watcher.watchCount());
  EXPECT_EQ(1, log.countContaining("fs.inotify.max_user_watches"));
  EXPECT_EQ(1, log.countContaining("(root " + at("r1") +
                                   "); directories without a watch are walked for changes every "
                                   "0.1 s"));
  // r2 cannot even watch its root, and says so.
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(at("r2"))));
  EXPECT_EQ(3u, watcher.watchCount());
  EXPECT_EQ(1, log.countContaining("is not watched (root " + at("r2") + ")"));

  // More directories under the limit add no further warnings.
  makeDirs(at("r1/new1"));
  ASSERT_TRUE(recorder_.waitFor(at("r1/new1")));
  EXPECT_EQ(2, log.countContaining("fs.inotify.max_user_watches"));
  for (const std::string& dir : watcher.watchedDirectories()) {
    const std::size_t mark = recorder_.size();
    writeFile(dir + "/still-watched.txt");
    EXPECT_TRUE(recorder_.waitFor(dir + "/still-watched.txt", mark)) << dir;
  }

  // The tops of what has no watch: r2 itself, r1/new1 and those of r1's
  // directories the walk came to after the limit whose parent is watched
  // (what lies below them is covered by their walk).
  const auto watched = watcher.watchedDirectories();
  const auto isWatched = [&](const std::string& dir) {
    return std::find(watched.begin(), watched.end(), dir) != watched.end();
  };
  std::vector<std::string> unwatched{at("r2"), at("r1/new1")};
  for (const char* sub : {"a", "b", "c", "d"}) {
    const std::string dir = at("r1/") + sub;
    if (!isWatched(dir)) {
      unwatched.push_back(dir);
    } else if (!isWatched(dir + "/x")) {
      unwatched.push_back(dir + "/x");
    }
  }
  ASSERT_EQ(unwatched.size(), 2u + 4u - 2u + 1u) << "r1 and two more watched";
  std::size_t mark = settle(recorder_, at("r1"));
  for (const std::string& dir : unwatched) EXPECT_TRUE(recorder_.waitFor(dir, mark, 2)) << dir;
  for (const std::string& path : withoutMarkers(recorder_.since(mark))) {
    EXPECT_NE(std::find(unwatched.begin(), unwatched.end(), path), unwatched.end()) << path;
  }

  // Room again: the walk of a reported directory watches it, and it is no
  // longer reported; one that is gone is forgotten.
  allowed->store(100);
  walkAndWatch(watcher, at("r2"));
  for (std::size_t i = 2; i < unwatched.size(); ++i) walkAndWatch(watcher, unwatched[i]);
  std::filesystem::remove_all(at("r1/new1"));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, at("r1")));
  mark = recorder_.size();
  // What is checked is that nothing is reported over a few intervals (of
  // 100 ms): a bounded wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, at("r2")));
  EXPECT_TRUE(withoutMarkers(recorder_.since(mark)).empty());
  EXPECT_EQ(2, log.countContaining("fs.inotify.max_user_watches"));
}

// A root that is deleted, or moved away, and made again: its watches go
// with it (nothing is reported from where it went), and once a directory is
// at its path again it is watched and rescanned.
TEST_F(InotifyWatcherTest, ARootThatGoesAwayAndComesBackIsWatchedAndRescanned) {
  TestDir outside("watch-outside");
  const struct {
    const char* what;
    std::function<void(const std::string& root, const std::string& away)> remove;
  } cases[] = {
      {"deleted", [](const std::string& root, const std::string&) { std::filesystem::remove_all(root); }},
      {"moved away", [](const std::string& root, const std::string& away) { moveOrFail(root, away); }},
  };
  testsupport::LogCapture log;
  FileWatcherOptions options;
  options.goneRootPoll = std::chrono::milliseconds(50);
  FileWatcherInotify& watcher = makeWatcher(options);
  const std::string root = at("root");
  makeDirs(root + "/sub/deeper");
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(root)));
  std::size_t comebacks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string away = outside / c.what;
    c.remove(root, away);
    ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 0 && kernelWatchCount() == 0; }))
        << watcher.watchCount() << " " << kernelWatchCount();
    EXPECT_TRUE(log.waitFor("the backup folder went away, watching for it to come back: " + root, 10000));
    const std::size_t mark = recorder_.size();
    if (std::filesystem::exists(away)) writeFile(away + "/sub/from-the-old-place.txt");

    makeDirs(root + "/sub");
    writeFile(root + "/sub/made-meanwhile.txt");
    ASSERT_TRUE(recorder_.waitRootsBack(++comebacks));
    EXPECT_EQ(recorder_.rootsBack().back(), root);
    // Its walk, which the rescan leads to, watches the root and the rest.
    EXPECT_EQ(watcher.watchedDirectories(), std::vector<std::string>{});
    walkWholeRoot(watcher, root);
    EXPECT_EQ(watcher.watchCount(), 2u);
    writeFile(root + "/sub/later.txt");
    EXPECT_TRUE(recorder_.waitFor(root + "/sub/later.txt", mark));
    EXPECT_EQ(0u, recorder_.countSince(mark, root + "/sub/from-the-old-place.txt"));
    for (const std::string& path : recorder_.since(mark)) EXPECT_EQ(path.rfind(outside.path(), 0), std::string::npos);
  }
  EXPECT_EQ(2, log.countContaining("the backup folder is back, watching and scanning it again: " + root));
}

// A root that is a symbolic link to a directory (a folder moved to another
// disk) is watched where the link leads and reported under its own path. A
// link that comes to lead elsewhere, or nowhere, is a root that went away.
TEST_F(InotifyWatcherTest, ALinkedRootIsWatchedWhereItLeadsAndFollowedWhenItChanges) {
  testsupport::LogCapture log;
  FileWatcherOptions options;
  options.goneRootPoll = std::chrono::milliseconds(50);
  FileWatcherInotify& watcher = makeWatcher(options);
  makeDirs(at("disk1/sub"));
  makeDirs(at("disk2/other"));
  const std::string root = at("docs");
  const auto pointAt = [&](const std::string& target) {
    const std::string fresh = at("docs.new");
    ASSERT_EQ(0, symlink(target.c_str(), fresh.c_str()));
    moveOrFail(fresh, root);
  };
  pointAt(at("disk1"));
  ASSERT_TRUE(watcher.addPath(folder(root)));
  walkWholeRoot(watcher, root);
  EXPECT_EQ(watcher.watchedDirectories(), (std::vector<std::string>{at("disk1"), at("disk1/sub")}));
  EXPECT_TRUE(watcher.pathInWatches(root + "/sub/x"));
  EXPECT_EQ(watcher.watchCounts(root, root).watched, 2u);

  std::size_t mark = recorder_.size();
  writeFile(at("disk1/sub/a.txt"));
  makeDirs(at("disk1/made"));
  EXPECT_TRUE(recorder_.waitFor(root + "/sub/a.txt", mark));
  EXPECT_TRUE(recorder_.waitFor(root + "/made", mark));
  EXPECT_EQ(recorder_.countSince(mark, at("disk1/sub/a.txt")), 0u) << "reported under the folder's own path";

  // The link now leads to another directory: watched there, rescanned, and
  // the old one is nobody's.
  pointAt(at("disk2"));
  ASSERT_TRUE(recorder_.waitRootsBack(1));
  EXPECT_EQ(recorder_.rootsBack().back(), root);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "the backup folder went away, watching for it to come back: " + root));
  walkWholeRoot(watcher, root);
  EXPECT_EQ(watcher.watchedDirectories(), (std::vector<std::string>{at("disk2"), at("disk2/other")}));
  mark = recorder_.size();
  writeFile(at("disk1/sub/old-place.txt"));
  writeFile(at("disk2/other/b.txt"));
  EXPECT_TRUE(recorder_.waitFor(root + "/other/b.txt", mark));
  ASSERT_NE(static_cast<std::size_t>(-1), settle(recorder_, root));
  for (const std::string& path : withoutMarkers(recorder_.since(mark))) EXPECT_EQ(path, root + "/other/b.txt");

  // Removed: gone, nothing watched, until a link leads to a directory again.
  ASSERT_EQ(0, unlink(root.c_str()));
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 0 && kernelWatchCount() == 0; }));
  pointAt(at("disk1"));
  ASSERT_TRUE(recorder_.waitRootsBack(2));
  EXPECT_TRUE(watcher.watchDirectory(root));
  EXPECT_EQ(watcher.watchedDirectories(), std::vector<std::string>{at("disk1")});
}

// A root registered without a walk whose directory is gone when its first
// walk comes to watch it is looked for like one that went away later.
TEST_F(InotifyWatcherTest, ARootGoneBeforeItsFirstWalkIsLookedFor) {
  testsupport::LogCapture log;
  FileWatcherOptions options;
  options.goneRootPoll = std::chrono::milliseconds(50);
  FileWatcherInotify& watcher = makeWatcher(options);
  const std::string root = at("late");
  makeDirs(root);
  ASSERT_TRUE(watcher.addPath(folder(root)));
  EXPECT_EQ(0u, watcher.watchCount()) << "registering walks nothing";
  ASSERT_EQ(0, rmdir(root.c_str()));
  EXPECT_FALSE(watcher.watchDirectory(root));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "the backup folder went away, watching for it to come back: " + root));
  makeDirs(root + "/sub");
  ASSERT_TRUE(recorder_.waitRootsBack(1));
  EXPECT_TRUE(watcher.watchDirectory(root));
  EXPECT_EQ(watcher.watchedDirectories(), std::vector<std::string>{root});
}

// A directory that could not be watched (unreadable, say) is watched once
// its mode changes, and reported so that it is walked.
TEST_F(InotifyWatcherTest, ADirectoryThatBecomesWatchableIsWatchedAndReported) {
  testsupport::LogCapture log;
  auto refused = std::make_shared<std::atomic<bool>>(true);
  const std::string locked = at("locked");
  makeDirs(locked);
  writeFile(locked + "/inside.txt");
  FileWatcherOptions options;
  options.addWatch = [refused, locked](int fd, const char* path, std::uint32_t mask) {
    if (refused->load() && locked == path) {
      errno = EACCES;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  FileWatcherInotify& watcher = watchRoot(options);
  EXPECT_EQ(1u, watcher.watchCount());
  const std::size_t mark = recorder_.size();
  refused->store(false);
  ASSERT_EQ(0, chmod(locked.c_str(), 0755));
  EXPECT_TRUE(recorder_.waitFor(locked, mark));
  ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 2; }));
  writeFile(locked + "/later.txt");
  EXPECT_TRUE(recorder_.waitFor(locked + "/later.txt", mark));
}

TEST_F(InotifyWatcherTest, BurstOfNewFilesIsReportedQuickly) {
#ifdef KELVRA_SANITIZED
  constexpr int kFiles = 6000;
#else
  constexpr int kFiles = 30000;
#endif
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  std::atomic<int> overflows{0};
  // The callbacks use the locals above: the watcher's thread must be gone
  // before they are, on every way out of the test (an ASSERT included).
  const watchtest::EndWatcherFirst endWatcherFirst{watcher_};
  watcher_ = std::make_unique<FileWatcherInotify>(
      [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(path);
      },
      [&](const std::string&, FileWatcherInotify::RescanReason) { overflows.fetch_add(1); });
  ASSERT_TRUE(watchtest::watchTree(*watcher_, folder(root())));
  makeDirs(at("burst"));
  ASSERT_TRUE(eventually([&] { return watcher_->watchCount() == 2; }));

  const auto begin = std::chrono::steady_clock::now();
  std::string path;
  for (int i = 0; i < kFiles; ++i) {
    path = at("burst/f" + std::to_string(i));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "x", 1));
    close(fd);
  }
  const auto written = std::chrono::steady_clock::now();
  // Lost events are allowed only together with the overflow notice, which
  // makes the owner rescan.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() >= static_cast<std::size_t>(kFiles) + 1 || overflows.load() > 0;
  })) << seen.size();
  const auto done = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("%d files written in %lld ms, all reported %lld ms later, overflows %d\n", kFiles,
              static_cast<long long>(ms(written - begin)), static_cast<long long>(ms(done - written)),
              overflows.load());
  EXPECT_LT(ms(done - written), 20000);
}

}  // namespace
