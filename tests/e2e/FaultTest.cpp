// The road when the peers misbehave or the tree changes under the scan.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backup/UploadRecords.h"
#include "fs/FileSystem.h"
#include "tests/e2e/E2eSupport.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::writeFile;

namespace {

void makeTree(const std::string& folder, int files) {
  for (int i = 0; i < files; ++i) writeFile(folder + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
}

// Runs a command and returns how long its answer took.
std::chrono::milliseconds timed(const std::function<void()>& command) {
  const auto start = std::chrono::steady_clock::now();
  command();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(Faults, WorkerDownDuringTheFullScanLosesNothing) {
  Road road("fail");
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 2500);
  road.login();
  road.add(folder);
  ASSERT_TRUE(road.agent().waitForLog("[静态备份线程] 检索备份结束.", 30000));
  // A failing worker is asked once; the scan's other batches wait for it
  // in the cache, from where one batch per cycle asks again.
  EXPECT_LE(road.peers().stats().value("failed", 0), 2);
  EXPECT_TRUE(road.accepted().empty());
  EXPECT_TRUE(road.agent().waitForLog("the upload worker is unavailable, 800 entries wait for a retry", 5000));

  road.peers().setWorkerMode("accept");
  EXPECT_TRUE(waitUntil([&] { return road.accepted() == Road::entriesOf(folder); }, 60000))
      << "every entry of the failed batches is submitted again";
}

TEST(Faults, AHangingWorkerDoesNotHoldTheCommands) {
  Road road("hang");
  const std::string first = road.tree() + "/first";
  const std::string second = road.tree() + "/second";
  makeTree(first, 900);
  makeTree(second, 900);
  road.login();
  road.add(first);
  road.add(second, 2);
  ASSERT_TRUE(waitUntil([&] { return road.peers().stats().value("requests", 0) >= 2; }, 20000));
  EXPECT_LT(timed([&] { EXPECT_EQ(road.command("pause", first).value("code", -1), 0); }).count(), 2000);
  EXPECT_LT(timed([&] { EXPECT_EQ(road.command("deletePath", second).value("code", -1), 0); }).count(), 2000);
  EXPECT_LT(timed([&] {
              EXPECT_EQ(nlohmann::json::parse(road.agent().get("/backup/quit").body).value("code", -1), 0);
            }).count(),
            2000);
  EXPECT_EQ(road.agent().waitForExit(5000), 0);
}

// A worker whose reply has no end (or is far larger than any it sends):
// the agent takes at most 1 MiB of it, the batch waits as for a worker that
// is down, its memory stays small, a termination signal ends it at once,
// and once the worker answers as it should everything arrives. One test per
// kind of reply, so that they can run at once.
class EndlessOrHugeReply : public testing::TestWithParam<std::string> {};

TEST_P(EndlessOrHugeReply, IsAWorkerThatIsDown) {
  const std::string mode = GetParam();
  Road road(mode);
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 1000);
  road.login();
  road.add(folder);
  ASSERT_TRUE(road.agent().waitForLog("[静态备份线程] 检索备份结束.", 30000));
  ASSERT_TRUE(road.agent().waitForLog("the response body is larger than 1048576 bytes", 10000));
  EXPECT_TRUE(road.accepted().empty());
  const nlohmann::json worker =
      nlohmann::json::parse(road.agent().get("/backup/status").body, nullptr, false)["data"]["worker"];
  EXPECT_EQ(worker.value("lastFailure", ""), "transport error: the response body is larger than 1048576 bytes");
  long residentKb = 0;
  std::ifstream status("/proc/" + std::to_string(road.agent().process().pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) residentKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  EXPECT_LT(residentKb, 200 * 1024) << "resident kB";

  road.peers().setWorkerMode("accept");
  EXPECT_TRUE(waitUntil([&] { return road.accepted() == Road::entriesOf(folder); }, 60000));
  // The endless reply again, then a signal while it streams.
  road.peers().setWorkerMode(mode);
  writeFile(folder + "/changed.txt");
  ASSERT_TRUE(road.agent().waitForLog("upload request : 1 ", 30000));
  const auto signalled = std::chrono::steady_clock::now();
  road.agent().process().kill(SIGTERM);
  EXPECT_EQ(road.agent().waitForExit(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Faults, EndlessOrHugeReply, testing::Values("endless", "huge:1073741824"),
                         [](const testing::TestParamInfo<std::string>& reply) {
                           return reply.param.substr(0, reply.param.find(':'));
                         });

TEST(Faults, AWrongKeyIsRefusedAndNothingIsRecorded) {
  Road road("accept", "another-secret-that-does-not-match-00");
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 10);
  road.login();
  road.add(folder);
  ASSERT_TRUE(waitUntil([&] { return road.peers().stats().value("badKey", 0) >= 1; }, 20000));
  EXPECT_TRUE(road.accepted().empty());
  EXPECT_TRUE(road.agent().waitForLog("upload response:", 5000));
}

TEST(Faults, ALockedDatabaseStillFiltersTheRescan) {
  Road road;
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 300);
  road.login();
  road.add(folder);
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == Road::entriesOf(folder); }, 30000));
  // The first scan's thread has ended too: a start before that would walk
  // again on the same thread, which counts both walks in its last line.
  const std::string scanEnd = "[静态备份线程] 检索备份结束.";
  ASSERT_TRUE(road.agent().waitForLog(scanEnd, 20000));
  const long long requests = road.peers().stats().value("requests", 0LL);

  // A writer holds its write transaction open during the whole rescan, as
  // the upload worker does while it records a batch.
  setenv("KELVRA_BACKUP_HOME", road.home().c_str(), 1);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(records::databasePath().c_str(), &writer), SQLITE_OK);
  unsetenv("KELVRA_BACKUP_HOME");
  sqlite3_busy_timeout(writer, 10000);
  const std::string table = records::quoteIdentifier(records::tableName(1001, folder));
  ASSERT_EQ(
      sqlite3_exec(
          writer,
          ("BEGIN IMMEDIATE; INSERT INTO " + table + " (path, file_update_time) VALUES ('/elsewhere', 1);").c_str(),
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(road.command("start", folder).value("code", -1), 0);
  EXPECT_TRUE(waitUntil([&] { return road.agent().countInLog(scanEnd) >= 2; }, 20000));
  EXPECT_EQ(sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(road.agent().countInLog(scanEnd + " 文件数量:0 "), 1) << road.agent().log();
  EXPECT_EQ(road.peers().stats().value("requests", 0LL), requests) << "nothing was submitted again";
}

TEST(Faults, PushHostDroppingAndVanishing) {
  Road road;
  ASSERT_TRUE(waitUntil([&] { return road.peers().pushMessages().value("connections", 0) == 1; }, 10000));
  for (int drop = 1; drop <= 2; ++drop) {
    road.peers().dropPushConnections();
    ASSERT_TRUE(waitUntil([&] { return road.peers().pushMessages().value("connections", 0) == drop + 1; }, 15000))
        << "the agent reconnects after drop " << drop;
  }
  EXPECT_EQ(road.agent().countInLog("websocket: 连接断开。"), 2);

  road.peers().vanishPushHost();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(road.agent().waitForExit(30000), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GT(elapsed, std::chrono::seconds(12));
  EXPECT_LT(elapsed, std::chrono::seconds(22));
  EXPECT_NE(road.agent().log().find("------备份盘进程退出------"), std::string::npos);
}

TEST(Faults, TheTreeChangingUnderTheScan) {
  Road road;
  const std::string doomed = road.tree() + "/doomed";
  const std::string kept = road.tree() + "/kept";
  makeTree(doomed, 3000);
  makeTree(kept, 200);
  road.login();
  road.add(doomed);
  road.add(kept, 2);
  // The folder disappears while it is scanned, a file of the other is
  // replaced: the agent goes on and ends with the final state.
  ASSERT_TRUE(waitUntil([&] { return road.peers().stats().value("requests", 0) >= 1; }, 20000));
  ASSERT_TRUE(mf::filesystem::removePath(doomed));
  // The replacement's time lies in a later second than the one it replaces.
  testsupport::waitForLaterSecond(kept + "/d1/f1");
  writeFile(kept + "/d1/replacement.new", "new content");
  ASSERT_EQ(std::rename((kept + "/d1/replacement.new").c_str(), (kept + "/d1/f1").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return road.accepted().count(kept + "/d1/f1") == 1; }, 30000));
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::set<std::string> accepted = road.accepted();
        for (const std::string& entry : Road::entriesOf(kept)) {
          if (accepted.count(entry) == 0) return false;
        }
        return true;
      },
      30000));
  // The replaced file's final time is what the worker recorded last.
  struct stat st {};
  ASSERT_EQ(lstat((kept + "/d1/f1").c_str(), &st), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::vector<long long> times = road.recordedTimes(kept, kept + "/d1/f1");
        return !times.empty() && times.back() == static_cast<long long>(st.st_mtime);
      },
      20000));
  EXPECT_EQ(nlohmann::json::parse(road.agent().get("/backup/verify?absPath=/").body).value("code", -1), 5003)
      << "the agent is alive";
}

TEST(Faults, UnreadableSubfoldersAreSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Road road;
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 50);
  writeFile(folder + "/locked/secret.txt");
  ASSERT_EQ(chmod((folder + "/locked").c_str(), 0), 0);
  road.login();
  road.add(folder);
  ASSERT_TRUE(road.agent().waitForLog("Cannot open directory: " + folder + "/locked", 20000));
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(folder + "/d1/f1") == 1; }, 20000));
  EXPECT_EQ(road.accepted().count(folder + "/locked/secret.txt"), 0u);
  chmod((folder + "/locked").c_str(), 0755);
}

// A registered folder that is deleted, or moved away, and made again is
// watched and scanned again; nothing is reported from where it went.
TEST(Faults, AFolderDeletedOrMovedAwayAndMadeAgainIsBackedUpAgain) {
  Road road;
  const std::string folder = road.tree() + "/docs";
  makeTree(folder, 40);
  road.login();
  road.add(folder);
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == Road::entriesOf(folder); }, 30000));

  std::filesystem::remove_all(folder);
  ASSERT_TRUE(road.agent().waitForLog("the backup folder went away, watching for it to come back: " + folder, 10000));
  testsupport::makeDirs(folder);
  writeFile(folder + "/after-delete.txt");
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(folder + "/after-delete.txt") == 1; }, 30000));

  ASSERT_EQ(std::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  ASSERT_TRUE(road.agent().waitForLog("the backup folder is back, watching and scanning it again: " + folder, 10000));
  testsupport::makeDirs(folder);
  writeFile(folder + ".old/from-the-old-place.txt");
  writeFile(folder + "/after-move.txt");
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(folder + "/after-move.txt") == 1; }, 30000));
  ASSERT_TRUE(road.waitQuiet(12000, 40000));
  for (const std::string& path : road.accepted()) EXPECT_EQ(path.find(folder + ".old"), std::string::npos) << path;
  EXPECT_EQ(road.accepted().count(folder + "/from-the-old-place.txt"), 0u);
}
