// The backup manager over a fake file watcher: every call the manager and its
// folders make reaches the watcher through its interface, and what the
// watcher raises (a rescan, a change) reaches the folders. Real folders, a
// real record database, the in-process upload worker.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "fs/FileSystem.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "watch/FileWatcherImpl.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

// What the fake watcher was asked, kept apart from it so the test reads it
// after the manager (which owns the fake) is gone. Thread-safe.
class WatcherJournal {
 public:
  struct Root {
    std::string path;
    bool answered = false;
    std::optional<std::string> directory;
  };

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls from `from` on that start with `prefix`.
  std::vector<std::string> callsStarting(const std::string& prefix, std::size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls_.size(); ++i) {
      if (calls_[i].rfind(prefix, 0) == 0) out.push_back(calls_[i]);
    }
    return out;
  }
  std::size_t callCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  void addRoot(const Root& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.push_back(root);
  }
  std::vector<Root> added() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }
  void watched(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.insert(dir);
  }
  std::set<std::string> watchedDirs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_;
  }
  void walkDone(const std::string& root, std::uint64_t mark, std::uint64_t issued) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++walksDone_[root];
    if (mark == 0 || mark > issued) ++badMarks_;
  }
  int walksDone(const std::string& root) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = walksDone_.find(root);
    return found == walksDone_.end() ? 0 : found->second;
  }
  int badMarks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badMarks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Root> added_;
  std::set<std::string> watched_;
  std::map<std::string, int> walksDone_;
  int badMarks_ = 0;
};

// A watcher without an event source: it keeps its roots as the real one
// does (one refused when it lies inside another, removePath removing the
// first inside the path), counts the directories the walks watch, and
// raises rescans and changes only when the test asks it to.
class FakeWatcher : public FileWatcherImpl {
 public:
  FakeWatcher(ChangeSink changeSink, RescanSink rescanSink, std::shared_ptr<WatcherJournal> journal)
      : changeSink_(std::move(changeSink)), rescanSink_(std::move(rescanSink)), journal_(std::move(journal)) {}

  bool addPath(const backupDirInfo_t& info) override {
    RootLocation location;
    location.answered = true;
    location.directory = info.backupDir;
    return addRoot(info, location);
  }
  bool addRoot(const backupDirInfo_t& info, const RootLocation& location) override {
    journal_->note("addRoot " + info.backupDir);
    journal_->addRoot({info.backupDir, location.answered, location.directory});
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& root : roots_) {
      if (mf::filesystem::isSubsetPath(root, info.backupDir)) return false;
    }
    roots_.insert(info.backupDir);
    return true;
  }
  bool removePath(const std::string& path) override {
    journal_->note("removePath " + path);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = roots_.begin(); it != roots_.end(); ++it) {
      if (!mf::filesystem::isSubsetPath(path, *it)) continue;
      roots_.erase(it);
      return true;
    }
    return false;
  }
  void start() override {
    journal_->note("start");
    FileWatcherImpl::start();
  }
  void stop() override {
    journal_->note("stop");
    FileWatcherImpl::stop();
  }
  bool watchDirectory(const std::string& dir) override {
    journal_->watched(dir);
    return true;
  }
  std::uint64_t beginTreeWalk() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++marks_;
  }
  void treeWalkDone(const std::string& root, std::uint64_t mark) override {
    std::uint64_t issued = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      issued = marks_;
    }
    journal_->walkDone(root, mark, issued);
  }
  WatchCounts watchCounts(const std::string& dir, const std::string&) const override {
    WatchCounts counts;
    for (const std::string& watched : journal_->watchedDirs()) {
      if (mf::filesystem::isSubsetPath(dir, watched)) ++counts.watched;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counts.unwatched = unwatched_;
    return counts;
  }
  bool rootGone(const std::string& root) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_.count(root) != 0;
  }
  std::optional<StartFailure> startFailure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return startFailure_;
  }
  void shutdown() override {
    journal_->note("shutdown");
    std::lock_guard<std::mutex> lock(sinkMutex_);
    closed_ = true;
  }

  // The test's side, as the event source would raise them (never under the
  // manager's lock). False once shut down: nothing reaches the sinks then.
  bool raiseRescan(const std::string& root, RescanReason reason) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (closed_) return false;
    rescanSink_(root, reason);
    return true;
  }
  bool raiseChange(const std::string& path) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (closed_) return false;
    changeSink_(path);
    return true;
  }
  void setGone(const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_.insert(root);
  }
  void setUnwatched(std::size_t unwatched, std::optional<StartFailure> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    unwatched_ = unwatched;
    startFailure_ = failure;
  }

 private:
  const ChangeSink changeSink_;
  const RescanSink rescanSink_;
  const std::shared_ptr<WatcherJournal> journal_;
  mutable std::mutex mutex_;
  std::set<std::string> roots_;               // guarded by mutex_
  std::uint64_t marks_ = 0;                   // guarded by mutex_
  std::set<std::string> gone_;                // guarded by mutex_
  std::size_t unwatched_ = 0;                 // guarded by mutex_
  std::optional<StartFailure> startFailure_;  // guarded by mutex_
  std::mutex sinkMutex_;                      // held around every sink call
  bool closed_ = false;                       // guarded by sinkMutex_
};

class WatcherSeam : public ::testing::Test {
 protected:
  void SetUp() override { FileWatcherImpl::exitWatcherThread_.store(false); }
  void TearDown() override { FileWatcherImpl::exitWatcherThread_.store(false); }

  // A manager over a fake watcher, which `fake` points at while the manager
  // lives.
  std::unique_ptr<BackupManager> makeManager() {
    return std::make_unique<BackupManager>(
        fastTiming(), [this](FileWatcherImpl::ChangeSink change, FileWatcherImpl::RescanSink rescan) {
          auto watcher = std::make_unique<FakeWatcher>(std::move(change), std::move(rescan), journal);
          fake = watcher.get();
          return watcher;
        });
  }

  EngineEnvironment env;
  std::shared_ptr<WatcherJournal> journal = std::make_shared<WatcherJournal>();
  FakeWatcher* fake = nullptr;
};

TEST_F(WatcherSeam, RegistrationAddsTheRootAndItsScanWatchesEveryDirectory) {
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/a/b/deep.txt");
  writeFile(folder + "/top.txt");
  const std::string linked = env.tree / "link";
  std::filesystem::create_directory_symlink(folder + "/a", linked);
  const std::string missing = env.tree / "not-there";
  auto manager = makeManager();
  manager->createBuckupDirs({folderInfo(folder, 1), folderInfo(linked, 2), folderInfo(missing, 3)});

  // Where each path leads, as the manager found out, is what the watcher is
  // told: a link by its target, a path that names nothing as not answered,
  // so that the watcher looks for it.
  struct Expected {
    std::string path;
    bool answered;
    std::optional<std::string> directory;
  };
  const std::vector<Expected> expected = {
      {folder, true, folder},
      {linked, true, folder + "/a"},
      {missing, false, std::nullopt},
  };
  const std::vector<WatcherJournal::Root> added = journal->added();
  ASSERT_EQ(added.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(added[i].path, expected[i].path);
    EXPECT_EQ(added[i].answered, expected[i].answered) << expected[i].path;
    EXPECT_EQ(added[i].directory, expected[i].directory) << expected[i].path;
  }
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  EXPECT_EQ(journal->callsStarting("start").size(), 3u) << "started after each registration";

  // The full scan watches each directory through the folder's watches, and
  // ends its whole-tree walk with the mark the watcher gave it.
  ASSERT_TRUE(waitUntil([&] { return journal->walksDone(folder) == 1; }, 10000));
  const std::set<std::string> watched = journal->watchedDirs();
  for (const std::string& dir : {folder, folder + "/a", folder + "/a/b"}) {
    EXPECT_EQ(watched.count(dir), 1u) << dir;
  }
  EXPECT_EQ(watched.count(folder + "/top.txt"), 0u) << "files are not watched";
  EXPECT_EQ(journal->badMarks(), 0);
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/a/b/deep.txt"); }, 10000));
  manager->logout();
}

TEST_F(WatcherSeam, RescanRaisedByTheWatcherWalksTheFoldersUnderTheRootAgain) {
  const std::string folder = env.tree / "docs";
  const std::string other = env.tree / "other";
  writeFile(folder + "/first.txt");
  // Older than the walks' second: an entry changed within it is sent again
  // whatever the records say.
  std::filesystem::last_write_time(folder + "/first.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  writeFile(other + "/else.txt");
  // The worker records what it accepts, so a walk again sends only what is
  // new since.
  env.uploader.setOnAccept(
      [&](const backupDirInfo_t& dir, const FileBatch& batch) { env.recordBatch(dir.backupDir, batch); });
  testsupport::LogCapture log;
  auto manager = makeManager();
  manager->createBuckupDir(folderInfo(folder, 1));
  manager->createBuckupDir(folderInfo(other, 2));
  ASSERT_TRUE(waitUntil([&] { return journal->walksDone(folder) == 1 && journal->walksDone(other) == 1; }, 10000));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/first.txt"); }, 10000));

  using Reason = FileWatcherImpl::RescanReason;
  const struct {
    Reason reason;
    std::string line;
  } cases[] = {
      {Reason::EventsLost, "file events were lost, scanning the folder again: "},
      {Reason::RootBack, "the folder is back, scanning it again: "},
      {Reason::WatchesStarted, "file events started, watching and scanning the folder again: "},
      {Reason::NotWatched, "file events cannot start, scanning the folder for changes: "},
  };
  int walks = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Made without an event: only a walk finds it.
    const std::string unseen = folder + "/unseen-" + std::to_string(walks) + ".txt";
    writeFile(unseen);
    ASSERT_TRUE(fake->raiseRescan(folder, c.reason));
    ++walks;
    ASSERT_TRUE(waitUntil([&] { return journal->walksDone(folder) == walks; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return submitted(env, unseen); }, 10000));
    EXPECT_EQ(log.count(c.line + folder), 1);
  }
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/first.txt"), 1u) << "the record database left it out";
  EXPECT_EQ(journal->walksDone(other), 1) << "a folder outside the root is not walked again";
  manager->logout();
}

TEST_F(WatcherSeam, ChangeRaisedByTheWatcherReachesTheFolderThatHoldsIt) {
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/old.txt");
  auto manager = makeManager();
  manager->createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/old.txt"); }, 10000));

  const std::string changed = folder + "/sub/changed.txt";
  writeFile(changed);
  const std::string outside = env.tree / "outside.txt";
  writeFile(outside);
  ASSERT_TRUE(fake->raiseChange(outside));
  ASSERT_TRUE(fake->raiseChange(changed));
  EXPECT_TRUE(waitUntil([&] { return submitted(env, changed); }, 10000));
  EXPECT_FALSE(submitted(env, outside)) << "no folder holds it";
  EXPECT_EQ(journal->walksDone(folder), 1) << "a change is no rescan";
  manager->logout();
}

TEST_F(WatcherSeam, RemovalDropsTheRootAndTheLastFolderStopsTheWatcher) {
  const std::string outer = env.tree / "docs";
  const std::string inner = outer + "/inner";
  const std::string apart = env.tree / "apart";
  writeFile(inner + "/a.txt");
  writeFile(apart + "/b.txt");
  auto manager = makeManager();
  manager->createBuckupDir(folderInfo(outer, 1));
  manager->createBuckupDir(folderInfo(inner, 2));
  manager->createBuckupDir(folderInfo(apart, 3));

  // The outer root goes: the folder inside it, whose changes came through
  // it, is given to the watcher as a root of its own, to be looked for.
  std::size_t mark = journal->callCount();
  EXPECT_TRUE(manager->deleteBuckupDir(outer));
  EXPECT_EQ(journal->callsStarting("removePath", mark), std::vector<std::string>{"removePath " + outer});
  EXPECT_EQ(journal->callsStarting("addRoot", mark), std::vector<std::string>{"addRoot " + inner});
  EXPECT_FALSE(journal->added().back().answered);
  EXPECT_TRUE(journal->callsStarting("stop", mark).empty()) << "folders are left";

  mark = journal->callCount();
  EXPECT_TRUE(manager->deleteBuckupDir(inner));
  EXPECT_EQ(journal->callsStarting("removePath", mark), std::vector<std::string>{"removePath " + inner});
  EXPECT_TRUE(journal->callsStarting("addRoot", mark).empty());

  // Logout stops the watcher first, then drops every root.
  manager->createBuckupDir(folderInfo(inner, 2));
  mark = journal->callCount();
  manager->logout();
  const std::vector<std::string> calls = journal->calls();
  const std::vector<std::string> atLogout(calls.begin() + static_cast<long>(mark), calls.end());
  EXPECT_EQ(atLogout, (std::vector<std::string>{"stop", "removePath " + inner, "removePath " + apart}));
  EXPECT_TRUE(FileWatcherImpl::exitWatcherThread_.load());

  // Removing the last folder stops the watcher too.
  g_logout_.store(false);
  manager->createBuckupDir(folderInfo(apart, 3));
  EXPECT_FALSE(FileWatcherImpl::exitWatcherThread_.load());
  mark = journal->callCount();
  EXPECT_TRUE(manager->deleteBuckupDir(apart));
  EXPECT_EQ(journal->callsStarting("", mark), (std::vector<std::string>{"removePath " + apart, "stop"}));
  EXPECT_TRUE(FileWatcherImpl::exitWatcherThread_.load());

  // The manager shuts its watcher down as it goes.
  manager->createBuckupDir(folderInfo(apart, 3));
  mark = journal->callCount();
  manager.reset();
  EXPECT_EQ(journal->callsStarting("shutdown", mark).size(), 1u);
}

TEST_F(WatcherSeam, StatusShowsWhatTheWatcherSays) {
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/a/x.txt");
  auto manager = makeManager();
  manager->createBuckupDir(folderInfo(folder));
  ASSERT_TRUE(waitUntil([&] { return journal->walksDone(folder) == 1; }, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(*manager, folder).state == "idle"; }, 10000))
      << statusOf(*manager, folder).state;

  FolderStatus status = statusOf(*manager, folder);
  EXPECT_EQ(status.watched, 2) << "the folder and a/";
  EXPECT_EQ(status.unwatched, 0);
  EXPECT_TRUE(status.lastError.empty()) << status.lastError;

  // The event source cannot start: every folder left unwatched says why.
  FileWatcherImpl::StartFailure failure;
  failure.error = EMFILE;
  failure.sinceMs = 1234;
  failure.rescanEvery = std::chrono::seconds(600);
  fake->setUnwatched(1, failure);
  status = statusOf(*manager, folder);
  EXPECT_EQ(status.unwatched, 1);
  EXPECT_EQ(status.lastError.rfind("file events cannot start (inotify_init1: ", 0), 0u) << status.lastError;
  EXPECT_NE(status.lastError.find("every 600 s"), std::string::npos) << status.lastError;
  EXPECT_EQ(status.lastErrorMs, 1234);

  fake->setGone(folder);
  EXPECT_EQ(statusOf(*manager, folder).state, "gone");
  manager->logout();
}

}  // namespace
