// The change-driven backup: changed paths into the cache map, and cycles that
// submit it, against a real upload worker on 127.0.0.1.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/RecentSubmissions.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"

using enginetest::FakeUploader;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::HeldUpload;
using enginetest::makeFiles;
using enginetest::runFullScan;
using enginetest::stopThreads;
using enginetest::waitUntil;
using testsupport::writeFile;

using ChangeBackup = enginetest::EngineTest;

TEST_F(ChangeBackup, RepeatedSavesGiveOneTask) {
  writeFile(folder + "/report.txt", "0");
  // The saves and their events all come before the first cycle: a cycle
  // between two saves would rightly send the file again for the later one.
  BackupDir::Timing timing = fastTiming();
  timing.changeCyclePeriod = std::chrono::milliseconds(1000);
  BackupDir dir(folderInfo(folder), timing);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    writeFile(folder + "/report.txt", std::to_string(i));
    dir.changeTask(folder + "/report.txt");
  }
  ASSERT_LT(std::chrono::steady_clock::now() - start, timing.changeCyclePeriod) << "the saves outlasted a cycle";
  ASSERT_EQ(env.uploader.requestCount(), 0u);
  ASSERT_TRUE(waitUntil([&] { return env.uploader.requestCount() >= 1; }, 10000));
  // What is checked is that no later cycle sends the file again: a bounded
  // wait of two cycles.
  std::this_thread::sleep_for(2 * timing.changeCyclePeriod + timing.afterCyclePause);
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/report.txt"}));
  stopThreads(dir);
}

TEST_F(ChangeBackup, NewDirectoryIsWalkedAndSubmittedInBatches) {
  testsupport::makeDirs(folder);
  BackupDir dir(folderInfo(folder), fastTiming());
  makeFiles(folder + "/new", 2000);
  writeFile(folder + "/new/skip.tmp");
  writeFile(folder + "/new/build.temp/inside");
  dir.changeTask(folder + "/new");
  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() >= 2001; }, 20000));
  std::vector<size_t> sizes;
  for (const auto& batch : env.uploader.batches()) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{800, 800, 401}));
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/new"), 1u);
  EXPECT_EQ(env.uploader.allPaths().count(folder + "/new/skip.tmp"), 0u);
  stopThreads(dir);
}

TEST_F(ChangeBackup, IgnoredPathsNeverReachTheCache) {
  writeFile(folder + "/a.tmp");
  writeFile(folder + "/~$b.docx");
  testsupport::makeDirs(folder + "/dir.tmp");
  writeFile(folder + "/dir.tmp/inner.tmp");
  writeFile(folder + "/kept.txt");
  // Temporary names are told apart by the change-traversal thread, which
  // asks the file system what the entry is: the thread reporting the change
  // asks it nothing. A temporary-named directory does reach the cache, the
  // temporary entries below it do not.
  BackupDir dir(folderInfo(folder), fastTiming());
  for (const char* name : {"/a.tmp", "/~$b.docx", "/dir.tmp", "/kept.txt"}) dir.changeTask(folder + name);
  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().count(folder + "/kept.txt") == 1; }, 10000));
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/dir.tmp", folder + "/kept.txt"}));
  stopThreads(dir);
}

TEST_F(ChangeBackup, VanishedEntriesAreDroppedSilently) {
  writeFile(folder + "/gone.txt");
  BackupDir dir(folderInfo(folder), fastTiming());
  dir.changeTask(folder + "/gone.txt");
  ASSERT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 1; }, 5000));
  std::remove((folder + "/gone.txt").c_str());
  ASSERT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 0; }, 5000));
  // Taken out of the cache map by a cycle, and dropped or delivered by it.
  ASSERT_TRUE(waitUntil([&] { return dir.waitingEntryCount() == 0; }, 5000));
  EXPECT_EQ(env.uploader.requestCount(), 0u);
  stopThreads(dir);
}

TEST_F(ChangeBackup, UnreadableEntriesWaitAndKeepTheThreadAlive) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile(folder + "/secret.txt");
  ASSERT_EQ(chmod((folder + "/secret.txt").c_str(), 0), 0);
  BackupDir::Timing timing = fastTiming();
  timing.idleCycles = 2;
  BackupDir dir(folderInfo(folder), timing);
  dir.changeTask(folder + "/secret.txt");
  // What is checked is that the entry stays and the thread lives on through
  // more idle cycles than end it (each about 250 ms here): a bounded wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(dir.cachedEntryCount(), 1u);
  EXPECT_TRUE(dir.changeBackupRunning());
  EXPECT_EQ(env.uploader.requestCount(), 0u);
  ASSERT_EQ(chmod((folder + "/secret.txt").c_str(), 0644), 0);
  EXPECT_TRUE(waitUntil([&] { return env.uploader.requestCount() == 1; }, 5000));
  stopThreads(dir);
}

TEST_F(ChangeBackup, IdleCyclesEndTheThreadWithItsCounters) {
  writeFile(folder + "/a.txt");
  writeFile(folder + "/b.txt");
  testsupport::makeDirs(folder + "/sub");
  BackupDir dir(folderInfo(folder), fastTiming());
  dir.changeTask(folder + "/a.txt");
  dir.changeTask(folder + "/b.txt");
  dir.changeTask(folder + "/sub");
  ASSERT_TRUE(waitUntil([&] { return !dir.changeBackupRunning(); }, 20000));
  EXPECT_EQ(log.count("[动态备份线程] 文件:2, 目录:1"), 1);
  EXPECT_EQ(log.count("[动态备份线程] 结束."), 1);
  EXPECT_TRUE(dir.changeTraversalRunning()) << "the change-traversal thread only ends on a stop";

  // The next change starts a new thread, with counters from zero.
  dir.changeTask(folder + "/a.txt");
  ASSERT_TRUE(waitUntil([&] { return log.count("[动态备份线程] 结束.") == 2; }, 20000));
  EXPECT_EQ(log.count("[动态备份线程] 文件:1, 目录:0"), 1);
  stopThreads(dir);
  EXPECT_EQ(log.count("[动态检索线程] 结束."), 1);
}

TEST_F(ChangeBackup, StopDuringTheWaitIsImmediate) {
  writeFile(folder + "/a.txt");
  BackupDir::Timing timing = fastTiming();
  timing.changeCyclePeriod = std::chrono::milliseconds(10000);
  timing.cycleWaitStep = std::chrono::milliseconds(500);
  timing.afterCyclePause = std::chrono::milliseconds(500);
  BackupDir dir(folderInfo(folder), timing);
  dir.changeTask(folder + "/a.txt");
  // The stop must find the thread inside its wait, which nothing shows from
  // outside: a moment for it to get there.
  ASSERT_TRUE(waitUntil([&] { return dir.changeBackupRunning(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  dir.exitChangeBackupThread();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  stopThreads(dir);
  EXPECT_EQ(env.uploader.requestCount(), 0u);
}

TEST_F(ChangeBackup, FailedBatchesWaitInTheCacheUntilAccepted) {
  writeFile(folder + "/a.txt");
  env.uploader.setMode(FakeUploader::Mode::Fail);
  BackupDir dir(folderInfo(folder), fastTiming());
  dir.changeTask(folder + "/a.txt");
  // While the worker keeps failing, the entry is either in a request or
  // back in the cache; after the second failure it must be back.
  ASSERT_TRUE(waitUntil([&] { return env.uploader.requestCount() >= 2 && dir.cachedEntryCount() == 1u; }, 10000))
      << "retried in the next cycle and kept after the failure";
  env.uploader.setMode(FakeUploader::Mode::Accept);
  EXPECT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 0; }, 10000));
  stopThreads(dir);
}

TEST_F(ChangeBackup, NoChangeIsStrandedWhileThreadsEndAndStart) {
  // Changes arrive while the change-backup thread keeps ending after one
  // idle cycle: every one of them must still be submitted.
  testsupport::makeDirs(folder);
  BackupDir::Timing timing = fastTiming();
  timing.changeCyclePeriod = std::chrono::milliseconds(5);
  timing.cycleWaitStep = std::chrono::milliseconds(2);
  timing.afterCyclePause = std::chrono::milliseconds(2);
  timing.idleCycles = 1;
  BackupDir dir(folderInfo(folder), timing);
  std::set<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    writeFile(path);
    expected.insert(path);
    dir.changeTask(path);
    // Changes spread over the thread's ends and starts.
    std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 900));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto all = env.uploader.allPaths();
        return std::set<std::string>(all.begin(), all.end()) == expected;
      },
      20000));
  stopThreads(dir);
}

// The agent's ten seconds are timed end to end (WholeRoad); here a tenth of
// them, with the default sleep step.
TEST_F(ChangeBackup, FirstCycleComesAfterTheQuietInterval) {
  EXPECT_EQ(BackupDir::Timing().changeCyclePeriod, std::chrono::milliseconds(10000));
  writeFile(folder + "/a.txt");
  BackupDir::Timing timing;
  timing.changeCyclePeriod = std::chrono::milliseconds(1000);
  BackupDir dir(folderInfo(folder), timing);
  const auto start = std::chrono::steady_clock::now();
  dir.changeTask(folder + "/a.txt");
  ASSERT_TRUE(waitUntil([&] { return env.uploader.requestCount() == 1; }, 15000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, timing.changeCyclePeriod);
  EXPECT_LT(elapsed, timing.changeCyclePeriod + std::chrono::milliseconds(2500));
  stopThreads(dir);
}

namespace {

// Batches of 100 and cycles a second apart: the requests of one cycle come
// within milliseconds, the next cycle's a second later.
BackupDir::Timing secondCycles() {
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 100;
  timing.changeCyclePeriod = std::chrono::milliseconds(1000);
  return timing;
}

// A folder with `count` files in a new directory, reported as one change.
void reportNewDirectory(BackupDir& dir, const std::string& folder, int count) {
  makeFiles(folder + "/new", count);
  dir.changeTask(folder + "/new");
}

}  // namespace

// How the change cycles ask a worker that does not take a batch. One that
// cannot take batches at all (failing, or hanging past the request's limit)
// is asked with one batch per cycle while the rest wait in the cache map. A
// refusal with a code concerns one batch: the other batches of the cycle
// still go out, and all of them wait for a retry. Either way, once the
// worker takes batches, the next cycle sends all the rest.
struct WorkerAnswer {
  const char* name;
  FakeUploader::Mode mode;
  std::size_t requestsPerCycle;  // of the 11 batches of 100 the change makes
  bool probed;                   // asked with one batch per cycle, and said so
};

void PrintTo(const WorkerAnswer& row, std::ostream* out) { *out << row.name; }

class ChangeCycles : public enginetest::EngineTest, public ::testing::WithParamInterface<WorkerAnswer> {};

TEST_P(ChangeCycles, AskAWorkerThatDoesNotTakeBatchesAsItAnswersAndSendTheRestOnceItDoes) {
  const WorkerAnswer& answer = GetParam();
  testsupport::makeDirs(folder);
  env.uploader.setMode(answer.mode);
  env.uploader.setHangLimit(std::chrono::milliseconds(200));
  BackupDir dir(folderInfo(folder), secondCycles());
  reportNewDirectory(dir, folder, 1000);
  for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(env.uploader.waitForRequests(cycle * answer.requestsPerCycle, 10000));
    // Each entry once per cycle. The cycle has ended once what it took is
    // back in the cache map; the next one comes a second later.
    ASSERT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 1001u; }, 10000));
    EXPECT_EQ(env.uploader.requestCount(), cycle * answer.requestsPerCycle);
  }
  EXPECT_EQ(log.countContaining("the upload worker cannot take batches; asking it with one batch per cycle"),
            answer.probed ? 1 : 0);
  EXPECT_EQ(log.countContaining("the upload worker cannot take batches"), answer.probed ? 1 : 0);

  env.uploader.setMode(FakeUploader::Mode::Accept);
  // Until the cycle has delivered what it took out of the cache map, not
  // only taken it out.
  ASSERT_TRUE(waitUntil([&] { return dir.waitingEntryCount() == 0; }, 10000));
  const std::size_t unanswered = 2 * answer.requestsPerCycle;
  const auto batches = env.uploader.batches();
  ASSERT_GE(batches.size(), unanswered + 11);
  std::set<std::string> accepted;
  for (std::size_t i = unanswered; i < batches.size(); ++i) accepted.insert(batches[i].begin(), batches[i].end());
  EXPECT_EQ(accepted.size(), 1001u);
  EXPECT_EQ(batches.size(), unanswered + 11) << "the cycle that reached the worker sent all the rest";
  EXPECT_EQ(log.countContaining("the upload worker takes batches again"), answer.probed ? 1 : 0);
  stopThreads(dir);
}

INSTANTIATE_TEST_SUITE_P(ChangeBackup, ChangeCycles,
                         ::testing::Values(WorkerAnswer{"Failing", FakeUploader::Mode::Fail, 1, true},
                                           WorkerAnswer{"Hanging", FakeUploader::Mode::Hang, 1, true},
                                           WorkerAnswer{"Refusing", FakeUploader::Mode::Reject, 11, false}),
                         [](const ::testing::TestParamInfo<WorkerAnswer>& row) { return row.param.name; });

// No lock is held across a request: while the worker hangs on a batch,
// changes still reach the cache map, and the folder stops without waiting
// for the request (the stop's own bound lies far beyond what ending the
// threads takes on busy cores, so the stop returns when they have ended).
TEST_F(ChangeBackup, ARequestInFlightHoldsNoLock) {
  writeFile(folder + "/a.txt");
  HeldUpload held(env.uploader);
  BackupDir::Timing timing = fastTiming();
  timing.stopBound = std::chrono::seconds(60);
  BackupDir dir(folderInfo(folder), timing);
  dir.changeTask(folder + "/a.txt");
  ASSERT_TRUE(held.waitInFlight());
  writeFile(folder + "/b.txt");
  dir.changeTask(folder + "/b.txt");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 1u; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const auto stopAt = std::chrono::steady_clock::now();
  stopThreads(dir);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(20));
}

// A cycle that throws mid-request loses nothing: the batch in flight and
// those it had not taken yet are in the cache map again, and the next change
// brings them all to the worker.
TEST_F(ChangeBackup, ACycleThatThrowsPutsEveryEntryBack) {
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 2;
  BackupDir dir(folderInfo(folder), timing);
  std::atomic<int> requests{0};
  env.uploader.setDecide([&](const FileBatch&) -> std::optional<FakeUploader::Mode> {
    if (++requests == 2) throw std::runtime_error("the request broke");
    return std::nullopt;
  });
  for (int i = 0; i < 5; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    writeFile(path);
    dir.changeTask(path);
  }
  ASSERT_TRUE(waitUntil([&] { return log.countContaining("the request broke") == 1; }, 10000));
  const auto before = env.uploader.batches();
  ASSERT_EQ(before.size(), 2u);  // one accepted batch, then the one that threw
  EXPECT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 5u - before[0].size(); }, 5000));

  writeFile(folder + "/f5");
  dir.changeTask(folder + "/f5");
  ASSERT_TRUE(waitUntil([&] { return dir.waitingEntryCount() == 0u; }, 10000));
  std::set<std::string> accepted;
  const auto batches = env.uploader.batches();
  for (size_t i = 0; i < batches.size(); ++i) {
    if (i != 1) accepted.insert(batches[i].begin(), batches[i].end());
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(accepted.count(folder + "/f" + std::to_string(i)), 1u) << i;
  stopThreads(dir);
}

// Files, directories, links (dangling ones too), named pipes, devices and
// sockets alike reach the worker when they change, as the full scan submits
// them; the change cycle decides from the entry's lstat and opens none of
// them: a program blocked writing into a named pipe stays blocked.
TEST_F(ChangeBackup, EveryKindOfEntryIsSubmitted) {
  testsupport::makeDirs(folder + "/dir");
  writeFile(folder + "/file");
  ASSERT_EQ(symlink("file", (folder + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (folder + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (folder + "/to-device").c_str()), 0);
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
  std::vector<std::string> kinds = {"dir", "file", "link", "dangling", "to-device", "fifo", "socket"};
  if (mknod((folder + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) kinds.push_back("device");

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = folder + "/socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A writer that opens the pipe waits until a reader opens it.
  std::atomic<bool> writerOpened{false};
  std::thread writer([&] {
    const int fd = open((folder + "/fifo").c_str(), O_WRONLY | O_CLOEXEC);
    writerOpened.store(true);
    if (fd >= 0) close(fd);
  });
  BackupDir dir(folderInfo(folder), fastTiming());
  for (const std::string& name : kinds) dir.changeTask(folder + "/" + name);
  EXPECT_TRUE(waitUntil([&] { return env.uploader.allPaths().size() == kinds.size(); }, 10000));
  for (const std::string& name : kinds) EXPECT_EQ(env.uploader.allPaths().count(folder + "/" + name), 1u) << name;
  EXPECT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 0; }, 5000));
  stopThreads(dir);
  EXPECT_FALSE(writerOpened.load()) << "the change cycle opened the named pipe";
  // Let the writer go.
  const int reader = open((folder + "/fifo").c_str(), O_RDONLY | O_CLOEXEC);
  writer.join();
  if (reader >= 0) close(reader);
  close(listener);
}

// The worker records modification times in whole seconds. A file rewritten
// within the second the worker recorded goes out again, however often; an
// entry changed in no way is left to the record filter, and so is one whose
// second is long past (no rewrite can land in it any more).
TEST_F(ChangeBackup, ARewriteWithinTheRecordedSecondGoesOutAgain) {
  constexpr long long kSecond = 1900000000;  // the clock below stands still in it
  const auto setTime = [](const std::string& path, long long seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const std::string rewritten = folder + "/rewritten.txt";
  const std::string untouched = folder + "/untouched.txt";
  const std::string older = folder + "/older.txt";
  writeFile(rewritten, "first");
  writeFile(untouched);
  writeFile(older);
  setTime(rewritten, kSecond, 100000000);
  setTime(untouched, kSecond, 200000000);
  setTime(older, kSecond - 10, 100000000);
  // As the worker: what it accepts is recorded with the time it sees.
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) {
    for (const auto& entry : batch) env.recordUploaded(folder, entry.first);
  });
  BackupDir::Timing timing = fastTiming();
  timing.wallClockNs = [] { return kSecond * 1000000000 + 500000000; };
  BackupDir dir(folderInfo(folder), timing);
  ASSERT_TRUE(runFullScan(dir, 10000));
  ASSERT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{rewritten, untouched, older}));

  const auto countOf = [&](const std::string& path) { return env.uploader.allPaths().count(path); };
  writeFile(rewritten, "second");
  setTime(rewritten, kSecond, 700000000);
  setTime(older, kSecond - 10, 900000000);
  for (const std::string& path : {rewritten, untouched, older}) dir.changeTask(path);
  // One cycle takes all three; the rewrite is its only request.
  ASSERT_TRUE(waitUntil([&] { return countOf(rewritten) == 2; }, 10000));
  EXPECT_EQ(countOf(untouched), 1u);
  EXPECT_EQ(countOf(older), 1u);

  writeFile(rewritten, "third");
  setTime(rewritten, kSecond, 900000000);
  dir.changeTask(rewritten);
  EXPECT_TRUE(waitUntil([&] { return countOf(rewritten) == 3; }, 10000));
  stopThreads(dir);
  EXPECT_EQ(env.uploader.requestCount(), 3u);
}

TEST(RecentSubmissions, WhatIsKeptAndForHowLong) {
  constexpr std::int64_t kNs = 1000000000;
  constexpr std::int64_t kSecond = 1900000000;
  const std::int64_t now = kSecond * kNs + kNs / 2;
  // At risk: sent before the second after the entry's has passed, and not a
  // time set ahead of the clock.
  EXPECT_TRUE(RecentSubmissions::atRisk(kSecond, now));
  EXPECT_TRUE(RecentSubmissions::atRisk(kSecond - 1, now));
  EXPECT_FALSE(RecentSubmissions::atRisk(kSecond - 2, now));
  EXPECT_TRUE(RecentSubmissions::atRisk(kSecond + 1, now));
  EXPECT_FALSE(RecentSubmissions::atRisk(kSecond + 2, now));

  RecentSubmissions recent;
  recent.remember("/a", kSecond * kNs + 1, now, now);
  recent.remember("/old", (kSecond - 5) * kNs, now, now);
  EXPECT_EQ(recent.size(), 1u) << "nothing can land in a second long past";
  EXPECT_FALSE(recent.resend("/a", kSecond * kNs + 1, now)) << "the same time is what the worker got";
  EXPECT_TRUE(recent.resend("/a", kSecond * kNs + 2, now));
  EXPECT_TRUE(recent.resend("/a", kSecond * kNs + 2, now)) << "until the resend is accepted";
  recent.remember("/a", kSecond * kNs + 2, now, now);
  EXPECT_FALSE(recent.resend("/a", kSecond * kNs + 2, now));
  EXPECT_FALSE(recent.resend("/a", (kSecond + 1) * kNs, now)) << "another second: the filter knows";
  EXPECT_EQ(recent.size(), 0u);

  // An entry goes once no rewrite and no report can reach it any more,
  // unless a change to it was reported and waits for a cycle.
  recent.remember("/b", kSecond * kNs, now, now);
  recent.remember("/c", kSecond * kNs, now, now);
  recent.pin("/c");
  const std::int64_t later = (kSecond + 2) * kNs + RecentSubmissions::kReportLag;
  EXPECT_FALSE(recent.resend("/b", kSecond * kNs + 5, later));
  EXPECT_TRUE(recent.resend("/c", kSecond * kNs + 5, later));
  EXPECT_EQ(recent.size(), 1u);
  recent.forget("/c");
  EXPECT_EQ(recent.size(), 0u);

  // Sent after the second had passed: the worker read it after any rewrite
  // that second could hold.
  recent.remember("/d", kSecond * kNs, (kSecond + 2) * kNs, now);
  EXPECT_EQ(recent.size(), 0u);
}

// Times far from the clock, as ext4 (1901 to 2446) and tmpfs (all of
// time_t) keep them: never at risk, and taken into nanoseconds without
// overflow, those beyond what nanoseconds hold as the least or greatest.
TEST(RecentSubmissions, TimesFarFromTheClockAreNeverAtRisk) {
  constexpr std::int64_t kNs = 1000000000;
  const std::int64_t now = 1900000000 * kNs;
  constexpr long long kLeast = std::numeric_limits<long long>::min();
  constexpr long long kGreatest = std::numeric_limits<long long>::max();
  for (const long long seconds : {kLeast, -(1LL << 31), -1LL, 0LL, (1LL << 31) + (3LL << 32) - 1, kGreatest}) {
    EXPECT_FALSE(RecentSubmissions::atRisk(seconds, now)) << seconds;
  }
  struct Case {
    timespec time;
    std::int64_t ns;
  } cases[] = {
      {{-1, 500000000}, -500000000},
      {{-1, 0}, -kNs},
      {{0, 1}, 1},
      {{-(1LL << 31), 0}, -(1LL << 31) * kNs},
      {{9000000000, 5}, 9000000000 * kNs + 5},
      {{(1LL << 31) + (3LL << 32) - 1, 0}, std::numeric_limits<std::int64_t>::max()},
      {{kGreatest, 999999999}, std::numeric_limits<std::int64_t>::max()},
      {{-(1LL << 40), 0}, std::numeric_limits<std::int64_t>::min()},
      {{kLeast, 0}, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(RecentSubmissions::nanosecondsOf(c.time), c.ns) << c.time.tv_sec;

  RecentSubmissions recent;
  for (const Case& c : cases) recent.remember("/far", c.ns, now, now);
  EXPECT_EQ(recent.size(), 0u);
  EXPECT_FALSE(recent.resend("/far", std::numeric_limits<std::int64_t>::min(), now));
  // Before 1970 the second is taken downwards: -0.5 s lies in second -1.
  const std::int64_t early = -kNs / 2;
  recent.remember("/early", early, -kNs / 4, -kNs / 4);
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_TRUE(recent.resend("/early", -kNs + 1, -kNs / 4)) << "another time of second -1";
  EXPECT_FALSE(recent.resend("/early", 1, -kNs / 4)) << "second 0 is another second";
}
