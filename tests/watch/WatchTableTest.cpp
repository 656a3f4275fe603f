// The watch table with directories reached by several paths. inotify hands
// out one descriptor per inode; here the table's add-watch function leads
// some paths to another real directory (as a bind mount does), so the real
// kernel gives the same descriptor for two paths without any mount, and its
// own count of watches tells whether one is left behind or lost.
#include "watch/WatchTable.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/UniqueFd.h"
#include "tests/support/TestDir.h"
#include "tests/watch/WatchTestSupport.h"

using mf::watch::WatchTable;
using testsupport::makeDirs;
using watchtest::folder;
using watchtest::kernelWatchCount;

namespace {

class WatchTableTest : public ::testing::Test {
 protected:
  WatchTableTest() : fd_(inotify_init1(IN_CLOEXEC)) {
    aliases_ = std::make_shared<std::map<std::string, std::string>>();
    wds_ = std::make_shared<std::map<std::string, int>>();
    table_ = std::make_unique<WatchTable>(
        fd_.get(), [aliases = aliases_, wds = wds_](int fd, const char* path, std::uint32_t mask) {
          const int wd = inotify_add_watch(fd, lead(*aliases, path).c_str(), mask);
          if (wd >= 0) (*wds)[path] = wd;
          return wd;
        });
  }
  void SetUp() override {
    ASSERT_TRUE(fd_.valid());
    for (const char* dir : {"F/sub/loop", "F/sub/d", "F/other", "G", "H"}) makeDirs(dir_ / dir);
  }

  // Where a path the table asks for really leads: through the deepest alias
  // at or above it.
  static std::string lead(const std::map<std::string, std::string>& aliases, const std::string& path) {
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
      const std::string& from = it->first;
      if (path == from || path.compare(0, from.size() + 1, from + "/") == 0) {
        return it->second + path.substr(from.size());
      }
    }
    return path;
  }
  std::string at(const std::string& relative) const { return dir_ / relative; }
  // From now on the path `from` leads to the directory `to`.
  void alias(const std::string& from, const std::string& to) { (*aliases_)[at(from)] = at(to); }
  void addRoot(const std::string& relative) { table_->addRoot(folder(at(relative)), at(relative)); }
  bool watch(const std::string& relative) { return table_->watchOne(at(relative)); }
  int wdOf(const std::string& relative) const { return wds_->at(at(relative)); }
  // The paths of watch wd, relative, sorted; empty for none.
  std::vector<std::string> pathsOf(int wd) const {
    std::vector<std::string> out;
    const WatchTable::Watch* watch = table_->find(wd);
    if (watch == nullptr) return out;
    for (const WatchTable::WatchPath& path : watch->paths) out.push_back(path.path.substr(dir_.path().size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> rootsOf(int wd, const std::string& relative) const {
    std::vector<std::string> out;
    const WatchTable::Watch* watch = table_->find(wd);
    if (watch == nullptr) return out;
    for (const WatchTable::WatchPath& path : watch->paths) {
      if (path.path != at(relative)) continue;
      for (const std::string* root : path.roots) out.push_back(root->substr(dir_.path().size() + 1));
    }
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const std::string& path : table_->paths()) out.push_back(path.substr(dir_.path().size() + 1));
    return out;
  }
  // The table holds as many watches as the kernel, and no more.
  void expectWatches(std::size_t count) const {
    EXPECT_EQ(table_->size(), count);
    EXPECT_EQ(kernelWatchCount(), static_cast<int>(count));
  }
  // F watched, and F/sub/loop a second path of F (a bind mount of F inside
  // itself): the walk of F/sub/loop comes to F's and F/sub's inodes again.
  void watchLoop() {
    addRoot("F");
    alias("F/sub/loop", "F");
    for (const char* dir :
         {"F", "F/sub", "F/sub/d", "F/other", "F/sub/loop", "F/sub/loop/sub", "F/sub/loop/sub/d", "F/sub/loop/other"}) {
      ASSERT_TRUE(watch(dir)) << dir;
    }
  }

  testsupport::TestDir dir_{"watch-table"};
  mf::UniqueFd fd_;
  std::shared_ptr<std::map<std::string, std::string>> aliases_;
  std::shared_ptr<std::map<std::string, int>> wds_;
  std::unique_ptr<WatchTable> table_;
};

TEST_F(WatchTableTest, ASecondPathOfAWatchedDirectoryJoinsItsWatch) {
  watchLoop();
  EXPECT_EQ(wdOf("F/sub/loop"), wdOf("F"));
  EXPECT_EQ(pathsOf(wdOf("F")), (std::vector<std::string>{"F", "F/sub/loop"}));
  EXPECT_EQ(pathsOf(wdOf("F/sub")), (std::vector<std::string>{"F/sub", "F/sub/loop/sub"}));
  EXPECT_EQ(rootsOf(wdOf("F"), "F/sub/loop"), std::vector<std::string>{"F"});
  expectWatches(4);
  EXPECT_EQ(table_->watchedUnder(at("F")), 8u) << "a folder counts each path it watches";
  EXPECT_EQ(table_->watchedUnder(at("F/sub/loop")), 4u);

  // Watched again by the same path: nothing new.
  ASSERT_TRUE(watch("F/sub/loop"));
  EXPECT_EQ(pathsOf(wdOf("F")), (std::vector<std::string>{"F", "F/sub/loop"}));
  EXPECT_EQ(table_->watchedUnder(at("F")), 8u);
}

// A path that leads to another directory now than when it was watched (the
// directory replaced while events were lost, a mount) leaves the watch it
// had; that watch goes only when it has no other path.
TEST_F(WatchTableTest, APathThatLeadsElsewhereNowLeavesItsOldWatchOnly) {
  watchLoop();
  ASSERT_EQ(table_->watchedUnder(at("F")), 8u);
  alias("F/sub/loop", "H");
  ASSERT_TRUE(watch("F/sub/loop"));
  EXPECT_NE(wdOf("F/sub/loop"), wdOf("F"));
  EXPECT_EQ(pathsOf(wdOf("F")), std::vector<std::string>{"F"}) << "F keeps its watch";
  EXPECT_EQ(pathsOf(wdOf("F/sub/loop")), std::vector<std::string>{"F/sub/loop"});
  expectWatches(5);

  // Now it leads to G: H's watch had no other path and goes.
  const int h = wdOf("F/sub/loop");
  alias("F/sub/loop", "G");
  ASSERT_TRUE(watch("F/sub/loop"));
  EXPECT_TRUE(pathsOf(h).empty());
  EXPECT_EQ(pathsOf(wdOf("F/sub/loop")), std::vector<std::string>{"F/sub/loop"});
  expectWatches(5);
  EXPECT_EQ(table_->watchedUnder(at("F")), 8u);
}

TEST_F(WatchTableTest, TheSweepDropsUnconfirmedPathsAndAWatchWithItsLastPath) {
  watchLoop();
  // A whole walk of F that no longer reaches the loop (it was unmounted
  // while events were lost): the loop's paths go, the watches stay.
  (*aliases_).clear();
  std::uint64_t mark = table_->beginTreeWalk();
  for (const char* dir : {"F", "F/sub", "F/sub/d", "F/other"}) ASSERT_TRUE(watch(dir));
  EXPECT_EQ(table_->sweep(at("F"), mark), 4u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"F", "F/other", "F/sub", "F/sub/d"}));
  expectWatches(4);
  EXPECT_EQ(table_->watchedUnder(at("F")), 4u);

  // One that does not reach F/sub/d either (deleted unseen): its watch goes.
  mark = table_->beginTreeWalk();
  for (const char* dir : {"F", "F/sub", "F/other"}) ASSERT_TRUE(watch(dir));
  EXPECT_EQ(table_->sweep(at("F"), mark), 1u);
  expectWatches(3);
}

// A directory deleted inside one that has two paths: the event comes once,
// and each path of its parent follows it.
TEST_F(WatchTableTest, ADeletedDirectoryGoesUnderEachPathOfItsParent) {
  watchLoop();
  const int d = wdOf("F/sub/d");
  table_->removeTree(at("F/sub/d"));
  EXPECT_EQ(pathsOf(d), std::vector<std::string>{"F/sub/loop/sub/d"});
  expectWatches(4);
  table_->removeTree(at("F/sub/loop/sub/d"));
  EXPECT_TRUE(pathsOf(d).empty());
  expectWatches(3);

  // The loop's root path goes (the bind is unmounted), F stays watched.
  table_->removeTree(at("F/sub/loop"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"F", "F/other", "F/sub"}));
  expectWatches(3);
  EXPECT_EQ(table_->watchedUnder(at("F")), 3u);
}

TEST_F(WatchTableTest, ARenameMovesOnePathAndLeavesTheOthers) {
  watchLoop();
  // F/other renamed to F/sub/moved, seen through F's paths only; its inode's
  // other path (through the loop) is left alone.
  ASSERT_EQ(0, std::rename(at("F/other").c_str(), at("F/sub/moved").c_str()));
  const int moved = wdOf("F/other");
  table_->moveTree(at("F/other"), at("F/sub/moved"));
  EXPECT_EQ(pathsOf(moved), (std::vector<std::string>{"F/sub/loop/other", "F/sub/moved"}));
  EXPECT_EQ(rootsOf(moved, "F/sub/moved"), std::vector<std::string>{"F"});
  expectWatches(4);

  // Renamed over a directory that had a watch: the replaced one goes.
  makeDirs(at("F/target"));
  ASSERT_TRUE(watch("F/target"));
  expectWatches(5);
  ASSERT_EQ(0, std::rename(at("F/sub/moved").c_str(), at("F/target").c_str()));
  table_->moveTree(at("F/sub/moved"), at("F/target"));
  EXPECT_EQ(pathsOf(moved), (std::vector<std::string>{"F/sub/loop/other", "F/target"}));
  expectWatches(4);
  EXPECT_EQ(table_->watchedUnder(at("F")), 8u);
}

TEST_F(WatchTableTest, AWatchTheKernelRemovedLosesEveryPath) {
  watchLoop();
  const int f = wdOf("F");
  ASSERT_EQ(0, inotify_rm_watch(fd_.get(), f));
  table_->forget(f);
  EXPECT_EQ(table_->find(f), nullptr);
  EXPECT_EQ(paths(), (std::vector<std::string>{"F/other", "F/sub", "F/sub/d", "F/sub/loop/other", "F/sub/loop/sub",
                                               "F/sub/loop/sub/d"}));
  expectWatches(3);
  EXPECT_EQ(table_->watchedUnder(at("F")), 6u);
}

// Two roots, one a bind mount of the other: one watch per directory, with a
// path for each root. Either root leaving keeps the other's paths watched.
TEST_F(WatchTableTest, ARootLeavingKeepsThePathsOfAnotherRootOnTheSameDirectories) {
  for (const bool removeFirst : {true, false}) {
    SCOPED_TRACE(removeFirst ? "the first root removed" : "the second root removed");
    addRoot("F");
    addRoot("G");
    alias("G", "F");
    for (const char* dir : {"F", "F/sub", "G", "G/sub"}) ASSERT_TRUE(watch(dir));
    EXPECT_EQ(wdOf("G"), wdOf("F"));
    EXPECT_EQ(rootsOf(wdOf("F"), "F"), std::vector<std::string>{"F"});
    EXPECT_EQ(rootsOf(wdOf("F"), "G"), std::vector<std::string>{"G"});
    expectWatches(2);
    EXPECT_EQ(table_->watchedUnder(at("F")), 2u);
    EXPECT_EQ(table_->watchedUnder(at("G")), 2u);

    const std::string leaving = removeFirst ? "F" : "G";
    const std::string staying = removeFirst ? "G" : "F";
    table_->removeRoot(at(leaving));
    EXPECT_EQ(paths(), (std::vector<std::string>{staying, staying + "/sub"}));
    expectWatches(2);
    EXPECT_EQ(table_->watchedUnder(at(leaving)), 0u);
    EXPECT_EQ(table_->watchedUnder(at(staying)), 2u);

    // The other way of leaving: the root's path leads elsewhere now.
    EXPECT_TRUE(table_->detachRoot(at(staying)));
    expectWatches(0);
    table_->removeRoot(at(staying));
    aliases_->clear();
  }
}

// Nested roots share a path; the inner one leaving keeps it for the outer.
TEST_F(WatchTableTest, AnInnerRootLeavingKeepsThePathsOfTheOuterOne) {
  addRoot("F");
  addRoot("F/sub");
  for (const char* dir : {"F", "F/sub", "F/sub/d"}) ASSERT_TRUE(watch(dir));
  EXPECT_EQ(rootsOf(wdOf("F/sub/d"), "F/sub/d"), (std::vector<std::string>{"F", "F/sub"}));
  table_->removeRoot(at("F/sub"));
  EXPECT_EQ(rootsOf(wdOf("F/sub/d"), "F/sub/d"), std::vector<std::string>{"F"});
  expectWatches(3);
  table_->removeRoot(at("F"));
  expectWatches(0);
}

// A path outside every root is not recorded; a watch the table knows keeps
// its other paths, one it does not know is removed at once.
TEST_F(WatchTableTest, APathOutsideTheRootsIsNotRecorded) {
  addRoot("F");
  alias("F/sub/loop", "F");
  ASSERT_TRUE(watch("F"));
  ASSERT_TRUE(watch("F/sub/loop"));
  EXPECT_FALSE(watch("G"));
  expectWatches(1);
  const int f = wdOf("F");
  EXPECT_FALSE(table_->placed(at("H"), f, 0));
  EXPECT_EQ(pathsOf(f), (std::vector<std::string>{"F", "F/sub/loop"}));
  expectWatches(1);
}

}  // namespace
