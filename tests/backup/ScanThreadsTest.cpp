// The full scans' kept threads: reused from one task to the next, one for
// each task that runs at once, at the scans' background priority, all
// ended by their owner; and what the scans do on them while the walk goes
// on beside the read of the folder's record snapshot.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/BackupManager.h"
#include "backup/ScanThreads.h"
#include "backup/UploadRecords.h"
#include "base/BackgroundPriority.h"
#include "base/Globals.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

// The threads of this process once the process-wide launcher of
// normal-priority threads is there (the first lowered thread starts it).
int threadsOfThisProcess() {
  static const bool launcherStarted = [] {
    std::thread([] { background::lowerThisThread(); }).join();
    return true;
  }();
  static_cast<void>(launcherStarted);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// Lets `count` tasks through only once all of them have arrived.
class AllAtOnce {
 public:
  explicit AllAtOnce(int count) : left_(count) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait_for(lock, std::chrono::seconds(30), [this] { return left_ <= 0; });
  }
  bool allArrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_ <= 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

}  // namespace

TEST(ScanThreads, TasksOneAfterAnotherShareOneThread) {
  ScanThreads pool;
  std::mutex mutex;
  std::set<std::thread::id> ran;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.insert(std::this_thread::get_id());
      ++done;
    }));
    const int expected = i + 1;
    ASSERT_TRUE(waitUntil([&] { return done.load() == expected && pool.busy() == 0; }, 10000));
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u) << "not on the caller's thread";
}

// A scan's tasks wait for each other (the walk for its second thread, the
// submitter for its threads): each must get a thread of its own, never wait
// behind another task.
TEST(ScanThreads, TasksThatRunAtOnceEachGetAThreadAndTheThreadsStay) {
  ScanThreads pool;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    AllAtOnce gate(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.run([&] {
        gate.arrive();
        ++done;
      }));
    }
    ASSERT_TRUE(waitUntil([&] { return done.load() == 3 && pool.busy() == 0; }, 30000));
    EXPECT_TRUE(gate.allArrived());
    EXPECT_EQ(pool.threads(), 3u) << "kept, not made again";
  }
}

// Many scans at once make many threads; once they are done only a few wait
// for the next scan, and those are enough for it.
TEST(ScanThreads, OnlyAFewIdleThreadsAreKept) {
  const int before = threadsOfThisProcess();
  ScanThreads pool(2);
  AllAtOnce gate(6);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.run([&] {
      gate.arrive();
      ++done;
    }));
  }
  ASSERT_TRUE(waitUntil([&] { return done.load() == 6 && pool.busy() == 0; }, 30000));
  EXPECT_EQ(pool.threads(), 2u);
  AllAtOnce again(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.run([&] { again.arrive(); }));
  ASSERT_TRUE(waitUntil([&] { return again.allArrived() && pool.busy() == 0; }, 30000));
  EXPECT_EQ(pool.threads(), 2u) << "the kept ones took the next tasks";
  EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == before + 2; }, 10000))
      << threadsOfThisProcess() << " threads, " << before << " before";
}

TEST(ScanThreads, TheOwnerEndsEveryThread) {
  const int before = threadsOfThisProcess();
  {
    ScanThreads pool;
    AllAtOnce gate(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.run([&] { gate.arrive(); }));
    ASSERT_TRUE(waitUntil([&] { return gate.allArrived() && pool.busy() == 0; }, 30000));
    EXPECT_EQ(threadsOfThisProcess(), before + 4);
  }
  EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == before; }, 10000))
      << threadsOfThisProcess() << " threads, " << before << " before";
}

// Whoever hands the first task over (a flusher's pass has the normal
// priority), the thread runs at the scans' priority, and the caller keeps
// its own.
TEST(ScanThreads, ThreadsRunAtTheBackgroundPriority) {
  if (background::mode() == background::Mode::Off) GTEST_SKIP() << "KELVRA_BACKGROUND_PRIORITY=off";
  const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  const int callerPolicy = sched_getscheduler(0);
  ScanThreads pool;
  std::atomic<bool> ran{false};
  int nice = 0;
  int policy = 0;
  ASSERT_TRUE(pool.run([&] {
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    policy = sched_getscheduler(0);
    ran.store(true);
  }));
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }, 10000));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), callerNice);
  EXPECT_EQ(sched_getscheduler(0), callerPolicy);
  if (background::mode() == background::Mode::Nice) {
    EXPECT_EQ(nice, 19);
  } else {
    EXPECT_EQ(policy, SCHED_IDLE);
  }
}

namespace {

// `count` rows of paths outside any tree, so that reading the table takes
// longer than walking a small tree.
void addUnrelatedRecords(const EngineEnvironment& env, const std::string& folder, int count) {
  SqliteDb db = env.openRecordsForWriting();
  const std::string table = records::quoteIdentifier(records::tableName(g_uid.load(), folder));
  enginetest::exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(count) + ") INSERT INTO " + table +
                                 " (path, file_update_time) SELECT '/elsewhere/unrelated/' || i, 1000 + i FROM n;");
}

unsigned long long mtimeNow(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return static_cast<unsigned long long>(st.st_mtime);
}

}  // namespace

// The walk hands its batches over while the snapshot of a large table is
// still being read: those batches are filtered through the snapshot once it
// is there. What the table records with the entry's time is not sent, what
// it does not record (or records with another time) is, once each.
TEST(ScanBesideTheSnapshotRead, BatchesWalkedBeforeTheSnapshotIsReadAreFilteredByIt) {
  // The scan's priority is not what is checked here: at the lowest priority
  // beside programs that keep every core busy, reading 200,000 rows under a
  // sanitizer waits minutes for a core. (Read once per process; each test of
  // this binary runs in a process of its own under CTest.)
  setenv("KELVRA_BACKGROUND_PRIORITY", "off", 1);
  EngineEnvironment env;
  testsupport::LogCapture log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  const std::string folder = env.tree / "docs";
  FileBatch recorded;
  std::multiset<std::string> expected;
  long long unchanged = 0;
  for (int d = 0; d < 6; ++d) {
    const std::string sub = folder + "/d" + std::to_string(d);
    for (int i = 0; i < 40; ++i) writeFile(sub + "/f" + std::to_string(i));
    expected.insert(sub);  // directories are entries too; not recorded
    for (int i = 0; i < 40; ++i) {
      const std::string file = sub + "/f" + std::to_string(i);
      if (i % 3 == 0) {
        expected.insert(file);
      } else if (i % 3 == 1) {
        recorded[file] = mtimeNow(file);
        ++unchanged;
      } else {
        recorded[file] = mtimeNow(file) + 7;  // recorded, but the file changed since
        expected.insert(file);
      }
    }
  }
  env.recordBatch(folder, recorded);
  addUnrelatedRecords(env, folder, 200000);
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 10;
  BackupDir dir(folderInfo(folder), timing);
  dir.traversalDir(folder);
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 60000));
  EXPECT_EQ(env.uploader.allPaths(), expected);
  EXPECT_EQ(log.countContaining("read into memory: " + std::to_string(200000 + recorded.size()) + " rows"), 1);
  const FolderStatus status = dir.status();
  EXPECT_EQ(status.walked, static_cast<long long>(6 + 6 * 40));
  EXPECT_EQ(status.leftOut, unchanged);
  EXPECT_EQ(status.submitted, static_cast<long long>(expected.size()));
}

// A stop while the snapshot of a large table is read ends the scan within
// its bound, sends nothing more, and leaves no thread of the scan running.
TEST(ScanBesideTheSnapshotRead, AStopDuringTheReadEndsTheScanWithinItsBound) {
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  FileBatch recorded;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 50; ++i) {
      const std::string file = folder + "/d" + std::to_string(d) + "/f" + std::to_string(i);
      writeFile(file);
      recorded[file] = mtimeNow(file);
    }
  }
  env.recordBatch(folder, recorded);
  addUnrelatedRecords(env, folder, 400000);
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 10;
  BackupDir dir(folderInfo(folder), timing);
  dir.traversalDir(folder);
  // The first batch is handed over, and with it the read begins.
  ASSERT_TRUE(waitUntil([&] { return dir.status().walked >= 10 || !dir.traversalRunning(); }, 30000));
  const auto asked = std::chrono::steady_clock::now();
  dir.exitTraversalThread();
  EXPECT_LE(std::chrono::steady_clock::now() - asked, timing.stopBound + std::chrono::milliseconds(500));
  EXPECT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
  // The four directories are not recorded; nothing recorded goes out.
  for (const std::string& path : env.uploader.allPaths()) EXPECT_EQ(recorded.count(path), 0u) << path;
}

// A manager's scans run their helpers on its kept threads: folder after
// folder is submitted from the same few threads (a scan per folder would
// bring two new ones each), and they end with the manager.
TEST(ScanBesideTheSnapshotRead, TheManagersScansKeepTheirThreadsAndEndThemWithIt) {
  EngineEnvironment env;
  const int before = threadsOfThisProcess();
  constexpr int kFolders = 4;
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(env.tree / ("f" + std::to_string(f)));
    for (int d = 0; d < 4; ++d) {
      for (int i = 0; i < 30; ++i) writeFile(folders.back() + "/d" + std::to_string(d) + "/x" + std::to_string(i));
    }
  }
  std::mutex mutex;
  std::set<pid_t> submitters;
  env.uploader.setDecide([&](const FileBatch&) -> std::optional<enginetest::FakeUploader::Mode> {
    std::lock_guard<std::mutex> lock(mutex);
    submitters.insert(static_cast<pid_t>(syscall(SYS_gettid)));
    return std::nullopt;
  });
  {
    BackupDir::Timing timing = fastTiming();
    timing.batchSize = 10;
    BackupManager manager(timing, FileWatcherOptions(), 1);
    for (int f = 0; f < kFolders; ++f) {
      manager.createBuckupDir(folderInfo(folders[f], f + 1));
      const std::size_t expected = static_cast<std::size_t>(f + 1) * (4 + 4 * 30);
      ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() >= expected; }, 30000)) << f;
      ASSERT_TRUE(waitUntil([&] { return manager.scanSlots().running() == 0; }, 30000));
    }
    EXPECT_EQ(env.uploader.allPaths().size(), static_cast<std::size_t>(kFolders) * (4 + 4 * 30));
    std::lock_guard<std::mutex> lock(mutex);
    // Three kept (two submitting, the walk's second), and now and then one
    // more when a scan starts before the last one's threads are idle again.
    EXPECT_LE(submitters.size(), 5u) << "threads that submitted";
    manager.logout();
  }
  EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() <= before; }, 10000))
      << threadsOfThisProcess() << " threads, " << before << " before";
}
