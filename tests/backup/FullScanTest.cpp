// The full scan against a real upload worker on 127.0.0.1 and a real record
// database.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

using enginetest::EngineEnvironment;
using enginetest::FakeUploader;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::fullScansEnded;
using enginetest::HeldUpload;
using enginetest::makeFiles;
using enginetest::runFullScan;
using enginetest::stopThreads;
using enginetest::waitUntil;
using testsupport::writeFile;

using FullScan = enginetest::EngineTest;

namespace {

unsigned long long mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return static_cast<unsigned long long>(st.st_mtime);
}

std::vector<size_t> batchSizes(const FakeUploader& worker) {
  std::vector<size_t> sizes;
  for (const auto& batch : worker.batches()) sizes.push_back(batch.size());
  return sizes;
}

}  // namespace

TEST_F(FullScan, BatchesOf800AndTheRestAtTheEnd) {
  // Files flat in the folder, or spread over directories that the walk's two
  // threads list at once: every batch but one holds 800 entries.
  struct Case {
    int directories;
    int files;
    std::vector<size_t> sizes;  // in order of size
  } cases[] = {{0, 1600, {800, 800}}, {0, 1601, {1, 800, 800}}, {0, 3, {3}}, {20, 1680, {100, 800, 800}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files in " + std::to_string(c.directories) + " directories");
    // Each case in an environment and a log of its own.
    EngineEnvironment env;
    const std::string folder = env.tree / "docs";
    if (c.directories == 0) {
      makeFiles(folder, c.files);
    } else {
      for (int d = 0; d < c.directories; ++d) makeFiles(folder + "/d" + std::to_string(d), c.files / c.directories);
    }
    const int entries = c.files + c.directories;
    testsupport::LogCapture log;
    BackupDir dir(folderInfo(folder), fastTiming());
    ASSERT_TRUE(runFullScan(dir));
    std::vector<size_t> sizes = batchSizes(env.uploader);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.sizes);
    const auto all = env.uploader.allPaths();
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(entries));
    EXPECT_EQ(all.size(), static_cast<size_t>(entries));
    EXPECT_EQ(log.countContaining("[静态备份线程] 检索备份结束. 文件数量:" + std::to_string(entries) + " 检索时间:"),
              1);
    EXPECT_EQ(log.countContaining("[静态备份线程] 开始检索文件夹：" + folder), 1);
  }
}

TEST_F(FullScan, EntriesOfEveryKindAndWhatIsSkipped) {
  writeFile(folder + "/.profile");
  writeFile(folder + "/sub/a.txt");
  writeFile(folder + "/build.tmp/inside.txt");
  writeFile(folder + "/~$lock.docx");
  writeFile(folder + "/x.crdownload");
  writeFile(env.tree / "outside/target.txt");
  ASSERT_EQ(symlink((env.tree / "outside").c_str(), (folder + "/link").c_str()), 0);
  BackupDir dir(folderInfo(folder), fastTiming());
  ASSERT_TRUE(runFullScan(dir));
  const std::multiset<std::string> expected = {folder + "/.profile", folder + "/sub", folder + "/sub/a.txt",
                                               folder + "/link"};
  EXPECT_EQ(env.uploader.allPaths(), expected) << "directories and links are entries; links are not followed";
}

// A rescan of a recorded tree of many batches reads the folder's records
// into memory once and leaves out what they hold while it walks: only what
// changed or is new goes out, and the counts say what was left out.
TEST_F(FullScan, ARecordedTreeIsFilteredThroughOneReadOfItsRecords) {
  spdlog::default_logger()->set_level(spdlog::level::debug);
  FileBatch recorded;
  for (int d = 0; d < 10; ++d) {
    const std::string sub = folder + "/d" + std::to_string(d);
    makeFiles(sub, 300);
    recorded[sub] = mtimeOf(sub);
    for (int i = 0; i < 300; ++i) {
      const std::string file = sub + "/f" + std::to_string(i);
      recorded[file] = mtimeOf(file);
    }
  }
  env.recordBatch(folder, recorded);
  testsupport::setMtime(folder + "/d3/f7", 1000);
  writeFile(folder + "/new");
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 50;
  BackupDir dir(folderInfo(folder), timing);
  ASSERT_TRUE(runFullScan(dir));
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/d3/f7", folder + "/new"}));
  EXPECT_EQ(log.countContaining("read into memory: 3010 rows"), 1) << "one read for the walk";
  const FolderStatus status = dir.status();
  EXPECT_EQ(status.walked, 3011);
  EXPECT_EQ(status.leftOut, 3009);
  EXPECT_EQ(status.submitted, 2);
}

// A full scan walks and submits at the background priority (nice 19 and
// the lowest best-effort I/O level, the default); the change cycle that a
// refused scan batch starts keeps the normal priority, although the lowered
// scan thread started it.
TEST_F(FullScan, ScansRunAtTheBackgroundPriorityAndTheChangeCycleDoesNot) {
  makeFiles(folder, 2000);
  struct Call {
    std::string first;  // a path of the batch, to tell a retry
    int nice;
    long ioprio;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  env.uploader.setDecide([&](const FileBatch& batch) -> std::optional<FakeUploader::Mode> {
    std::lock_guard<std::mutex> lock(mutex);
    std::string least = batch.begin()->first;
    for (const auto& entry : batch) least = std::min(least, entry.first);
    errno = 0;
    calls.push_back(
        {least, getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), syscall(SYS_ioprio_get, 1, 0)});
    // The first batch is refused: it waits for the change cycle.
    return calls.size() == 1 ? std::optional<FakeUploader::Mode>(FakeUploader::Mode::Reject) : std::nullopt;
  });
  const int normalNice = getpriority(PRIO_PROCESS, 0);  // this thread's, as the process was started
  BackupDir dir(folderInfo(folder), fastTiming());
  ASSERT_TRUE(runFullScan(dir));
  const long lowestBestEffort = (2 << 13) | 7;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.first == calls[0].first; }) == 2;
      },
      20000))
      << "the refused batch goes out again";
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool retry = i > 0 && calls[i].first == calls[0].first;
    SCOPED_TRACE(retry ? "the change cycle's retry" : "a scan batch");
    if (retry) {
      EXPECT_EQ(calls[i].nice, normalNice);
      EXPECT_NE(calls[i].ioprio, lowestBestEffort);
    } else {
      EXPECT_EQ(calls[i].nice, 19);
      EXPECT_EQ(calls[i].ioprio, lowestBestEffort);
    }
  }
  EXPECT_EQ(calls.size(), 4u) << "three scan batches and the retry";
  dir.exitChangeBackupThread();
}

TEST_F(FullScan, BatchesTheRecordsEmptyAreNotSent) {
  makeFiles(folder, 801);
  for (int i = 0; i < 801; ++i) env.recordUploaded(folder, folder + "/f" + std::to_string(i));
  writeFile(folder + "/new");
  // A recorded file whose time changed is submitted again.
  testsupport::setMtime(folder + "/f7", 1000);
  BackupDir dir(folderInfo(folder), fastTiming());
  ASSERT_TRUE(runFullScan(dir));
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/new", folder + "/f7"}));
  EXPECT_EQ(env.uploader.requestCount(), 1u) << "the full batch emptied by the filter sent nothing";
}

TEST_F(FullScan, FolderUnderTheTemporaryDirectoryIsSkipped) {
  makeFiles(folder, 3);
  {
    testsupport::ScopedEnv temp("TMPDIR", env.tree.path());
    BackupDir dir(folderInfo(folder), fastTiming());
    ASSERT_TRUE(runFullScan(dir));
  }
  EXPECT_EQ(env.uploader.requestCount(), 0u);
}

TEST_F(FullScan, QueueingTheSamePathTwiceAddsNothing) {
  makeFiles(folder, 5);
  HeldUpload held(env.uploader);
  BackupDir dir(folderInfo(folder), fastTiming());
  dir.traversalDir(folder);
  // The thread is held by the worker after taking the path from the queue:
  // the same path is queued once more, a third call adds nothing.
  ASSERT_TRUE(held.waitInFlight());
  dir.traversalDir(folder);
  dir.traversalDir(folder);
  dir.exitTraversalThread();
  held.release();
  dir.traversalDir(folder);
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 20000));
  EXPECT_EQ(log.countContaining("[静态备份线程] 开始检索文件夹："), 2)
      << "one walk before the stop, and the queued copy after the restart";
}

TEST_F(FullScan, StopEndsALargeWalkPromptlyAndAbortsTheRequest) {
  // More than three batches: with the first batch held by the hanging worker
  // and the second one waiting, the walk itself is held at the third, so the
  // stop always finds it still walking (with 2000 files it could already
  // have finished, and the last hand-over is not a walk cut short).
  makeFiles(folder, 3000);
  HeldUpload held(env.uploader);
  // The stop's own bound lies far beyond what ending the threads takes, even
  // for low-priority threads on busy cores, so the stop returns when they
  // have ended: a stop held by the hanging worker would return at the bound.
  BackupDir::Timing timing = fastTiming();
  timing.stopBound = std::chrono::seconds(60);
  BackupDir dir(folderInfo(folder), timing);
  dir.traversalDir(folder);
  ASSERT_TRUE(held.waitInFlight());
  const auto start = std::chrono::steady_clock::now();
  dir.exitTraversalThread();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(20)) << "a hanging worker must not hold the stop";
  EXPECT_FALSE(dir.traversalRunning());
  EXPECT_EQ(log.countContaining("[静态备份线程] 备份终止. " + folder), 1);
  // The closing line counts what went to the worker (one batch per
  // submitting thread at most), and the walk was cut short.
  const std::size_t handedOver = env.uploader.allPaths().size();
  EXPECT_TRUE(handedOver == 800 || handedOver == 1600) << handedOver;
  EXPECT_EQ(log.countContaining("[静态备份线程] 检索备份结束. 文件数量:" + std::to_string(handedOver) + " "), 1);
  EXPECT_EQ(dir.cachedEntryCount(), 0u) << "a batch cut short by a stop is left to the next full scan";
}

TEST_F(FullScan, BatchesTheWorkerDidNotAcceptAreSubmittedAgain) {
  for (FakeUploader::Mode failure : {FakeUploader::Mode::Fail, FakeUploader::Mode::Reject}) {
    // Each case in an environment and a log of its own.
    EngineEnvironment env;
    const std::string folder = env.tree / "docs";
    makeFiles(folder, 10);
    env.uploader.setMode(failure);
    testsupport::LogCapture log;
    BackupDir dir(folderInfo(folder), fastTiming());
    ASSERT_TRUE(runFullScan(dir));
    // The change cycle may already have retried (and failed) once more.
    EXPECT_GE(log.countContaining("upload failed, 10 entries wait for a retry"), 1);
    env.uploader.setMode(FakeUploader::Mode::Accept);
    ASSERT_TRUE(waitUntil([&] { return env.uploader.requestCount() >= 2; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 0; }, 10000));
    const auto batches = env.uploader.batches();
    EXPECT_EQ(std::set<std::string>(batches.back().begin(), batches.back().end()),
              std::set<std::string>(batches.front().begin(), batches.front().end()));
    dir.exitChangeBackupThread();
  }
}

// Against a worker that hangs, the first batch waits for the request's time
// limit and the scan's other batches go straight to the cache map, where the
// change cycles ask the worker one batch at a time.
TEST_F(FullScan, AHangingWorkerHoldsTheScanForOneBatchOnly) {
  makeFiles(folder, 1000);
  env.uploader.setMode(FakeUploader::Mode::Hang);
  env.uploader.setHangLimit(std::chrono::milliseconds(500));
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 100;
  timing.changeCyclePeriod = std::chrono::milliseconds(5000);
  BackupDir dir(folderInfo(folder), timing);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runFullScan(dir));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_LE(env.uploader.requestCount(), 2u) << "a batch in flight and one waiting at most";
  EXPECT_EQ(dir.cachedEntryCount(), 1000u);
  EXPECT_GE(log.countContaining("[静态备份线程] the upload worker is unavailable, 100 entries wait for a retry"), 8);
  dir.exitChangeBackupThread();
}

// The first walk of a folder watches every directory; a pause during it
// returns at once and lets it go on watching (submitting nothing more), and a
// start, during that walk or after it, scans the folder in full.
TEST_F(FullScan, APauseDuringTheFirstWalkLetsItWatchEveryDirectory) {
  for (const bool startWhileWalking : {false, true}) {
    SCOPED_TRACE(startWhileWalking ? "started again while still walking" : "started again after the walk");
    // Each case in an environment and a log of its own.
    EngineEnvironment env;
    testsupport::LogCapture log;
    const std::string folder = env.tree / "docs";
    for (int d = 0; d < 20; ++d) makeFiles(folder + "/d" + std::to_string(d), 30);
    // A slow watch, so the pause comes in the middle of the walk.
    const auto watches = std::make_shared<enginetest::RecordingWatches>(std::chrono::milliseconds(20));
    const auto distinctSubmitted = [&] {
      const auto all = env.uploader.allPaths();
      return std::set<std::string>(all.begin(), all.end()).size();
    };
    BackupDir::Timing timing = fastTiming();
    timing.batchSize = 50;
    BackupDir::Services services;
    services.watches = watches;
    BackupDir dir(folderInfo(folder), timing, services);
    EXPECT_TRUE(dir.watchesPending());
    dir.traversalDir(folder);
    // In the middle of the walk: a few directories watched, most not yet.
    ASSERT_TRUE(waitUntil([&] { return watches->watched().size() >= 4u; }, 10000));
    const auto pauseAt = std::chrono::steady_clock::now();
    dir.pauseTraversal();
    EXPECT_LT(std::chrono::steady_clock::now() - pauseAt, std::chrono::milliseconds(100));
    if (!startWhileWalking) {
      ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
      EXPECT_FALSE(dir.watchesPending());
      EXPECT_LT(distinctSubmitted(), 620u) << "paused before the walk's end";
    }
    dir.traversalDir(folder);
    EXPECT_TRUE(waitUntil([&] { return distinctSubmitted() == 620u; }, 10000));
    EXPECT_EQ(log.countContaining("the upload worker cannot take batches"), 0);
    EXPECT_EQ(watches->watched().size(), 21u) << "the folder and its 20 directories";
    EXPECT_EQ(watches->walksDone(), 1u);
    dir.exitTraversalThread();
    dir.exitChangeBackupThread();
  }
}

// Each walk has a lookup of its own: a walk queued again while one runs (a
// start, lost events) filters against what the worker recorded meanwhile,
// also where the table has no index and the lookup works on a private copy.
TEST_F(FullScan, AWalkQueuedAgainSeesWhatTheWorkerRecordedMeanwhile) {
  // The scan's priority is not what is checked here: at the lowest priority
  // beside programs that keep every core busy, two walks' lookups of 2,000
  // entries without an index under a sanitizer wait minutes for a core.
  // (Read once per process; each test of this binary runs in a process of
  // its own under CTest.)
  setenv("KELVRA_BACKGROUND_PRIORITY", "off", 1);
  makeFiles(folder, 2000);
  env.recordBatch(folder, {}, false);
  BackupDir::Timing timing = fastTiming();
  timing.scanThreads = 1;
  BackupDir dir(folderInfo(folder), timing);
  // The worker records what it accepts; the folder is queued again while
  // its first walk runs.
  std::atomic<bool> queuedAgain{false};
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) {
    env.recordBatch(folder, batch, false);
    if (!queuedAgain.exchange(true)) dir.traversalDir(folder);
  });
  dir.traversalDir(folder);
  // On a busy machine the worker's writes wait for the walk's lookups for
  // seconds.
  ASSERT_TRUE(waitUntil([&] { return fullScansEnded(log) == 1; }, 120000));
  EXPECT_EQ(log.countContaining("[静态备份线程] 开始检索文件夹：" + folder), 2) << "both walks in one run";
  const auto all = env.uploader.allPaths();
  std::string twice;
  const auto batches = env.uploader.batches();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    twice += " [" + std::to_string(batches[b].size()) + "]";
    for (const std::string& path : batches[b]) {
      if (all.count(path) > 1) twice += " " + path + " (batch " + std::to_string(b) + ")";
    }
  }
  EXPECT_EQ(all.size(), 2000u) << "the second walk submits nothing; sent twice:" << twice;
  env.uploader.setOnAccept(nullptr);
  dir.exitChangeBackupThread();
}

// Entries no request can carry, a name that is not valid UTF-8 or a path of
// PATH_MAX bytes or more, are left out of the scan's batches and of the
// change cycle's alike, counted apart from what was submitted, and the first
// is named in the folder's last error.
TEST_F(FullScan, EntriesThatCannotBeSentAreCountedApartAndNamed) {
  writeFile(folder + "/good.txt");
  writeFile(folder + "/bad\xff.txt");
  // Directories of 250-byte names down to just below PATH_MAX, and a file in
  // the deepest whose path passes it: made relative to its directory.
  std::string deep = folder;
  while (deep.size() + 251 < PATH_MAX - 100) deep += "/" + std::string(250, 'd');
  deep += "/" + std::string(PATH_MAX - 100 - deep.size() - 1, 'e');
  testsupport::makeDirs(deep);
  const int deepFd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(deepFd, 0);
  const std::string longName(120, 'f');
  const int file = openat(deepFd, longName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(deepFd);
  ASSERT_GE((deep + "/" + longName).size(), static_cast<std::size_t>(PATH_MAX));

  BackupDir dir(folderInfo(folder), fastTiming());
  ASSERT_TRUE(runFullScan(dir));
  const std::multiset<std::string> paths = env.uploader.allPaths();
  EXPECT_EQ(paths.count(folder + "/good.txt"), 1u);
  EXPECT_EQ(paths.count(deep), 1u) << "the deepest directory itself fits";
  for (const std::string& path : paths) {
    EXPECT_LT(path.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(path.find('\xff'), std::string::npos);
  }
  FolderStatus status = dir.status();
  EXPECT_EQ(status.unsendable, 2);
  EXPECT_EQ(status.walked, static_cast<long long>(paths.size()));
  EXPECT_EQ(status.lastError.rfind("left out, ", 0), 0u) << status.lastError;
  EXPECT_GT(status.lastErrorMs, 0);
  EXPECT_EQ(log.countContaining("path is not valid UTF-8, left out of the upload request: "), 1);
  EXPECT_EQ(log.countContaining("entries whose path reaches PATH_MAX are left out, first: " + deep + "/"), 1);

  // The change cycle leaves them out the same way.
  writeFile(folder + "/also\xfe.txt");
  writeFile(folder + "/fine.txt");
  dir.changeTask(folder + "/also\xfe.txt");
  dir.changeTask(folder + "/fine.txt");
  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().count(folder + "/fine.txt") == 1; }, 10000));
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/also\xfe.txt"), 0u);
  EXPECT_EQ(dir.status().unsendable, 3);
  stopThreads(dir);
}

// The file system's root as a folder: its entries are "/etc", not "//etc".
TEST_F(FullScan, TheRootFolderGivesPathsWithOneSlash) {
  HeldUpload held(env.uploader);
  BackupDir dir(folderInfo("/"), fastTiming());
  dir.traversalDir("/");
  ASSERT_TRUE(held.waitInFlight(1, 20000));
  dir.exitTraversalThread();
  const auto batches = env.uploader.batches();
  ASSERT_FALSE(batches.empty());
  ASSERT_FALSE(batches.front().empty());
  for (const std::string& path : batches.front()) {
    EXPECT_EQ(path.rfind("//", 0), std::string::npos) << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
  }
}
