// The one tree walk: every entry once on one or two threads, no link
// followed, the visitor's decisions, trees deeper than PATH_MAX, stops and
// failures.
#include "fs/TreeWalker.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

namespace fsys = mf::filesystem;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// Records what the walk hands over; thread-safe for two-thread walks.
class Recorder : public fsys::WalkVisitor {
 public:
  bool enterDirectory(const std::string& path, std::uint32_t tag, int thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entered_[path] = tag;
    threads_.insert(thread);
    return enter_ ? enter_(path) : true;
  }
  bool visitEntry(const fsys::WalkEntry& entry, std::uint32_t* childTag, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_[entry.path];
    types_[entry.path] = entry.st.st_mode & S_IFMT;
    tags_[entry.path] = entry.tag;
    if (tagFor_) *childTag = tagFor_(entry);
    return descend_ ? descend_(entry) : true;
  }
  void cannotOpen(const std::string& path, int error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unopened_[path] = error;
  }
  void tooLong(const fsys::WalkEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tooLong_.push_back(entry.path);
  }

  std::function<bool(const std::string&)> enter_;
  std::function<bool(const fsys::WalkEntry&)> descend_;
  std::function<std::uint32_t(const fsys::WalkEntry&)> tagFor_;
  std::mutex mutex_;
  std::map<std::string, int> count_;
  std::map<std::string, mode_t> types_;
  std::map<std::string, std::uint32_t> tags_;
  std::map<std::string, std::uint32_t> entered_;
  std::map<std::string, int> unopened_;
  std::vector<std::string> tooLong_;
  std::set<int> threads_;
};

// Every entry below root as the system lists it, links not followed.
std::map<std::string, mode_t> reference(const std::string& root) {
  std::map<std::string, mode_t> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    out[entry.path().string()] = st.st_mode & S_IFMT;
  }
  return out;
}

void makeMixedTree(const TestDir& dir) {
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int f = 0; f < 4; ++f) {
        writeFile(dir / ("t/a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f)));
      }
    }
  }
  testsupport::makeDirs(dir / "t/empty");
  symlink("a0", (dir / "t/link-to-dir").c_str());
  symlink("nowhere", (dir / "t/dangling").c_str());
  mkfifo((dir / "t/a1/fifo").c_str(), 0600);
}

TEST(TreeWalker, EveryEntryOnceOnOneOrTwoThreadsAndNoLinkFollowed) {
  TestDir dir;
  makeMixedTree(dir);
  const std::map<std::string, mode_t> expected = reference(dir / "t");
  for (const int threads : {1, 2}) {
    for (const bool stat : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, stat " + (stat ? "on" : "off"));
      Recorder recorder;
      fsys::WalkOptions options;
      options.threads = threads;
      options.statEntries = stat;
      EXPECT_TRUE(fsys::walkTree(dir / "t", recorder, options));
      EXPECT_EQ(recorder.types_, expected);
      for (const auto& [path, count] : recorder.count_) EXPECT_EQ(count, 1) << path;
      EXPECT_EQ(recorder.entered_.count(dir / "t/link-to-dir"), 0u) << "a link to a directory is not followed";
      EXPECT_EQ(recorder.entered_.size(), 1u + 6 + 30 + 1) << "the top, 6 + 30 directories and the empty one";
    }
  }
}

// The second thread comes once two directories wait to be listed: a flat
// directory is walked on the caller's thread alone, a tree on both (the first
// thread waits in its second directory until the other thread shows up).
TEST(TreeWalker, TheSecondThreadComesOnceTwoDirectoriesWait) {
  TestDir dir;
  for (int f = 0; f < 50; ++f) writeFile(dir / ("flat/f" + std::to_string(f)));
  makeMixedTree(dir);
  fsys::WalkOptions options;
  options.threads = 2;
  Recorder flat;
  ASSERT_TRUE(fsys::walkTree(dir / "flat", flat, options));
  EXPECT_EQ(flat.threads_, (std::set<int>{0}));

  class WaitForTheSecond : public fsys::WalkVisitor {
   public:
    explicit WaitForTheSecond(std::string top) : top_(std::move(top)) {}
    bool enterDirectory(const std::string& path, std::uint32_t, int thread) override {
      if (thread == 1) {
        second.store(true);
      } else if (path != top_ && !waited_) {
        waited_ = true;
        testsupport::waitUntil([this] { return second.load(); }, 10000, 1);
      }
      return true;
    }
    bool visitEntry(const fsys::WalkEntry& entry, std::uint32_t*, int) override { return entry.directory(); }
    std::atomic<bool> second{false};

   private:
    const std::string top_;
    bool waited_ = false;  // thread 0's own
  };
  WaitForTheSecond tree(dir / "t");
  ASSERT_TRUE(fsys::walkTree(dir / "t", tree, options));
  EXPECT_TRUE(tree.second.load());
}

// The second thread's part may run on a thread its owner keeps: it is
// handed over once, the walk gives every entry once and returns only when
// that part is done with it, even when the part starts late (the thread was
// busy); a runner that refuses leaves the walk to the first thread.
TEST(TreeWalker, TheSecondThreadsPartRunsWhereTheOwnerSaysAndTheWalkWaitsForIt) {
  TestDir dir;
  makeMixedTree(dir);
  const std::map<std::string, mode_t> expected = reference(dir / "t");
  struct Case {
    const char* name;
    bool accept;
    bool late;  // the part starts only once the first thread has walked everything
  };
  for (const Case& c : {Case{"at once", true, false}, Case{"late", true, true}, Case{"refused", false, false}}) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    std::atomic<int> handedOver{0};
    std::atomic<bool> walkReturned{false};
    std::atomic<bool> partStartedAfterReturn{false};
    std::atomic<bool> partDone{false};
    std::thread kept;
    fsys::WalkOptions options;
    options.threads = 2;
    options.runHelper = [&](std::function<void()> part) {
      ++handedOver;
      if (!c.accept) return false;
      kept = std::thread([&, part = std::move(part)] {
        if (c.late) {
          testsupport::waitUntil(
              [&] {
                std::lock_guard<std::mutex> lock(recorder.mutex_);
                return recorder.count_.size() == expected.size();
              },
              10000, 1);
          // A walk that did not wait for its part would be gone by now.
          testsupport::waitUntil([&] { return walkReturned.load(); }, 200, 1);
        }
        partStartedAfterReturn.store(walkReturned.load());
        part();
        partDone.store(true);
      });
      return true;
    };
    EXPECT_TRUE(fsys::walkTree(dir / "t", recorder, options));
    walkReturned.store(true);
    if (kept.joinable()) kept.join();
    EXPECT_EQ(handedOver.load(), 1);
    EXPECT_EQ(recorder.types_, expected);
    for (const auto& [path, count] : recorder.count_) EXPECT_EQ(count, 1) << path;
    EXPECT_FALSE(partStartedAfterReturn.load()) << "the walk returned before its second thread's part ran";
    EXPECT_EQ(partDone.load(), c.accept);
    if (!c.accept) {
      EXPECT_EQ(recorder.threads_, (std::set<int>{0}));
    }
  }
}

TEST(TreeWalker, TheVisitorDecidesWhatIsListedAndEnteredAndTagsFollowTheTree) {
  TestDir dir;
  makeMixedTree(dir);
  Recorder recorder;
  recorder.enter_ = [&](const std::string& path) { return path != dir / "t/a2"; };
  recorder.descend_ = [&](const fsys::WalkEntry& entry) { return std::string(entry.name) != "a3"; };
  recorder.tagFor_ = [](const fsys::WalkEntry& entry) { return entry.tag + 1; };
  fsys::WalkOptions options;
  options.topTag = 10;
  ASSERT_TRUE(fsys::walkTree(dir / "t", recorder, options));
  EXPECT_EQ(recorder.entered_[dir / "t"], 10u);
  EXPECT_EQ(recorder.entered_[dir / "t/a1"], 11u);
  EXPECT_EQ(recorder.entered_[dir / "t/a1/b4"], 12u);
  EXPECT_EQ(recorder.tags_[dir / "t/a1/b4/f0"], 12u);
  EXPECT_EQ(recorder.entered_.count(dir / "t/a2"), 1u) << "opened, then not listed";
  EXPECT_EQ(recorder.count_.count(dir / "t/a2/b0"), 0u);
  EXPECT_EQ(recorder.count_.count(dir / "t/a3"), 1u) << "seen, not entered";
  EXPECT_EQ(recorder.entered_.count(dir / "t/a3"), 0u);
  EXPECT_EQ(recorder.count_.count(dir / "t/a3/b0"), 0u);
}

TEST(TreeWalker, ADirectoryThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
  TestDir dir;
  makeMixedTree(dir);
  Recorder recorder;
  // Gone between its listing and its opening.
  recorder.descend_ = [&](const fsys::WalkEntry& entry) {
    if (entry.path == dir / "t/a4") std::filesystem::remove_all(entry.path);
    return true;
  };
  ASSERT_TRUE(fsys::walkTree(dir / "t", recorder));
  EXPECT_EQ(recorder.unopened_.at(dir / "t/a4"), ENOENT);
  EXPECT_EQ(recorder.count_.count(dir / "t/a5/b4/f3"), 1u);
  Recorder missing;
  EXPECT_TRUE(fsys::walkTree(dir / "missing", missing));
  EXPECT_EQ(missing.unopened_.at(dir / "missing"), ENOENT);
}

// A chain of directories deeper than PATH_MAX, made and removed relative to
// open directories (no path of it could be used whole).
class DeepChain {
 public:
  DeepChain(const std::string& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      fds_.push_back(fd);
      if (::mkdirat(fd, "deep", 0755) != 0) break;
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (file >= 0) ::close(file);
      fd = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd >= 0) fds_.push_back(fd);
  }
  ~DeepChain() {
    for (std::size_t i = fds_.size(); i-- > 0;) {
      ::unlinkat(fds_[i], "f", 0);
      if (i + 1 < fds_.size()) ::unlinkat(fds_[i], "deep", AT_REMOVEDIR);
      ::close(fds_[i]);
    }
  }
  std::size_t depth() const { return fds_.size() - 1; }

 private:
  std::vector<int> fds_;
};

TEST(TreeWalker, ATreeDeeperThanPathMaxNeitherCrashesNorEntersBeyondIt) {
  TestDir dir;
  testsupport::makeDirs(dir / "t");
  DeepChain chain(dir / "t", 3000);
  ASSERT_EQ(chain.depth(), 3000u);
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    Recorder recorder;
    fsys::WalkOptions options;
    options.threads = threads;
    ASSERT_TRUE(fsys::walkTree(dir / "t", recorder, options));
    // The first directory too long to enter, and its file when that is too
    // long as well, are given to tooLong instead of visitEntry.
    ASSERT_GE(recorder.tooLong_.size(), 1u);
    ASSERT_LE(recorder.tooLong_.size(), 2u);
    for (const std::string& path : recorder.tooLong_) EXPECT_GE(path.size(), static_cast<std::size_t>(PATH_MAX));
    for (const auto& [path, count] : recorder.entered_) EXPECT_LT(path.size(), static_cast<std::size_t>(PATH_MAX));
    for (const auto& [path, count] : recorder.count_) EXPECT_LT(path.size(), static_cast<std::size_t>(PATH_MAX));
    // Every directory below the limit was entered, with its file.
    EXPECT_EQ(recorder.entered_.size(), (PATH_MAX - (dir / "t").size() + 4) / 5);
    EXPECT_EQ(recorder.count_.size() + recorder.tooLong_.size(), 2 * recorder.entered_.size());
  }
}

TEST(TreeWalker, AStopEndsTheWalkWithinADirectory) {
  TestDir dir;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 500; ++f) writeFile(dir / ("t/d" + std::to_string(d) + "/f" + std::to_string(f)));
  }
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    Recorder recorder;
    recorder.descend_ = [&](const fsys::WalkEntry&) {
      // A slow visitor: the stop comes in the middle of the walk.
      if (++seen == 300) stop.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      return true;
    };
    fsys::WalkOptions options;
    options.threads = threads;
    options.stop = [&] { return stop.load(); };
    EXPECT_FALSE(fsys::walkTree(dir / "t", recorder, options));
    EXPECT_LT(seen.load(), 300 + 2 * 256 + 2) << "at most one check interval per thread after the stop";
  }
}

TEST(TreeWalker, WhatAVisitorThrowsEndsTheWalkAndComesOut) {
  TestDir dir;
  makeMixedTree(dir);
  for (const int threads : {1, 2}) {
    Recorder recorder;
    recorder.descend_ = [&](const fsys::WalkEntry& entry) -> bool {
      if (std::string(entry.name) == "b3") throw std::runtime_error("visitor failed");
      return true;
    };
    fsys::WalkOptions options;
    options.threads = threads;
    EXPECT_THROW(fsys::walkTree(dir / "t", recorder, options), std::runtime_error);
  }
}

// What a thread asks the file system, as a folder's activity follows it:
// asking and answered alternate on each thread with no other call of the
// visitor in between, around each directory's open and listing calls (named
// by the directory) and each entry's stat (named by the entry); the call's
// errno survives answered().
class QuestionRecorder : public fsys::WalkVisitor {
 public:
  void asking(const std::string& path, int thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_[thread].empty()) faults_.push_back("asked again inside " + open_[thread]);
    open_[thread] = path;
    ++asked_[path];
  }
  void answered(int thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_[thread].empty()) faults_.push_back("answered without a question");
    open_[thread].clear();
    errno = EPERM;
  }
  bool enterDirectory(const std::string& path, std::uint32_t, int thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outside(thread, "enterDirectory " + path);
    entered_.insert(path);
    return true;
  }
  bool visitEntry(const fsys::WalkEntry& entry, std::uint32_t*, int thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outside(thread, "visitEntry " + entry.path);
    visited_[entry.path] = entry.directory();
    return true;
  }
  void cannotOpen(const std::string& path, int error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outside(0, "cannotOpen " + path);
    unopened_[path] = error;
  }

  std::mutex mutex_;
  std::string open_[2];  // each thread's question still unanswered
  std::vector<std::string> faults_;
  std::map<std::string, int> asked_;
  std::set<std::string> entered_;
  std::map<std::string, bool> visited_;  // path: a directory
  std::map<std::string, int> unopened_;

 private:
  void outside(int thread, const std::string& call) {
    if (!open_[thread].empty()) faults_.push_back(call + " while asking about " + open_[thread]);
  }
};

TEST(TreeWalker, EveryQuestionToTheFileSystemIsToldWithWhatItIsAbout) {
  TestDir dir;
  makeMixedTree(dir);
  for (const int threads : {1, 2}) {
    for (const bool stat : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, stat " + (stat ? "on" : "off"));
      QuestionRecorder recorder;
      fsys::WalkOptions options;
      options.threads = threads;
      options.statEntries = stat;
      ASSERT_TRUE(fsys::walkTree(dir / "t", recorder, options));
      EXPECT_EQ(recorder.faults_, std::vector<std::string>{});
      EXPECT_TRUE(recorder.open_[0].empty() && recorder.open_[1].empty()) << "every question answered";
      ASSERT_EQ(recorder.visited_.size(), reference(dir / "t").size());
      for (const auto& [path, directory] : recorder.visited_) {
        // Its stat; and for a directory walked into, its open and at least
        // two listing calls (the last one finds the end).
        const int stats = stat ? 1 : 0;
        const int expected = stats + (recorder.entered_.count(path) != 0 ? 3 : 0);
        if (directory && recorder.entered_.count(path) != 0) {
          EXPECT_GE(recorder.asked_[path], expected) << path;
        } else {
          EXPECT_EQ(recorder.asked_[path], expected) << path;
        }
      }
      EXPECT_GE(recorder.asked_[dir / "t"], 3) << "the top: opened and listed";
      for (const auto& [path, count] : recorder.asked_) {
        EXPECT_TRUE(path == dir / "t" || recorder.visited_.count(path) != 0) << "asked about " << path;
      }
    }
  }
  QuestionRecorder missing;
  EXPECT_TRUE(fsys::walkTree(dir / "missing", missing));
  EXPECT_EQ(missing.asked_[dir / "missing"], 1);
  EXPECT_EQ(missing.unopened_.at(dir / "missing"), ENOENT) << "the open's errno, not what answered() left";
  EXPECT_EQ(missing.faults_, std::vector<std::string>{});
}

}  // namespace
