// A file system that never answers (a FUSE mount whose daemon never replies,
// which is what a network share looks like when its server goes away),
// against the real agent and its peer kit: the control endpoint, the other
// folders and the exit go on. Needs root and /dev/fuse; skipped otherwise.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ErrnoText.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HungFuseMount.h"
#include "tests/support/LoopbackSockets.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::HungFuseMount;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reply of a command, and how long it took.
struct Timed {
  nlohmann::json body;
  double seconds = 0;
};

Timed timedGet(Road& road, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  Timed out;
  out.body = nlohmann::json::parse(road.agent().get(target, {}, 60000).body, nullptr, false);
  out.seconds = secondsSince(start);
  return out;
}

// The skip reason when this machine cannot make a hung mount, or empty.
std::string cannotHang() {
  if (geteuid() != 0) return "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

}  // namespace

// verify and queryPath of a path on the hung mount: the loop goes on
// answering every other command meanwhile, and verify answers that the path
// cannot be read once the file system has not answered within its bound.
TEST(HungMount, VerifyAndQueryPathNeverHoldTheControlEndpoint) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  Road road;
  TestDir share("kelvra-share");
  testsupport::makeDirs(share / "m");
  HungFuseMount hung(share / "m");
  if (!hung.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here: " << hung.why();
  ASSERT_EQ(road.login().value("code", -1), 0);

  const std::string onTheMount = share / "m/Documents";
  auto verify = std::async(std::launch::async, [&] { return timedGet(road, "/backup/verify?absPath=" + onTheMount); });
  // Meanwhile every other command is answered at once.
  ASSERT_TRUE(road.agent().waitForLog("Received: /backup/verify?absPath=" + onTheMount, 10000));
  double slowest = 0;
  for (const std::string& target :
       {std::string("/backup/status"), "/backup/pause?absPath=" + onTheMount, "/backup/queryPath?absPath=" + onTheMount,
        "/backup/deletePath?absPath=" + onTheMount}) {
    const Timed reply = timedGet(road, target);
    EXPECT_EQ(reply.body.value("code", -1), 0) << target;
    EXPECT_LT(reply.seconds, 1.0) << target;
    slowest = std::max(slowest, reply.seconds);
  }
  const Timed verified = verify.get();
  std::cout << "[ NOTE     ] verify answered after " << verified.seconds << " s; the slowest other command took "
            << slowest << " s meanwhile\n";
  EXPECT_EQ(verified.body.value("code", -1), 5004);
  EXPECT_EQ(verified.body.value("message", ""), "is unreadable!");
  EXPECT_GT(verified.seconds, 2.5);
  EXPECT_LT(verified.seconds, 10.0);
  EXPECT_TRUE(road.agent().waitForLog(
      "verify: no answer from the file system within 3000 ms, answered as unreadable: " + onTheMount, 5000));

  // Once the file system answers again (here: it is gone), verify says so.
  hung.release();
  const Timed after = timedGet(road, "/backup/verify?absPath=" + onTheMount);
  EXPECT_EQ(after.body.value("code", -1), 5005);
  EXPECT_LT(after.seconds, 2.0);
}

// Two folders holding a mount that never answers, and a third: the stuck
// ones take the scan slots first, give them up once stuck, and say on which
// path they are stuck; the third is scanned and its changes arrive; quit
// and a termination signal end the agent within two seconds whatever its
// threads are blocked in. One test for each way to end it, so that they can
// run at once.
class StuckFolders : public testing::TestWithParam<bool> {};

TEST_P(StuckFolders, HoldBackNoOtherAndTheAgentStillEndsAtOnce) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  const bool bySignal = GetParam();
  Road road;
  const std::string stuck1 = road.tree() + "/Stuck1";
  const std::string stuck2 = road.tree() + "/Stuck2";
  const std::string fine = road.tree() + "/Fine";
  writeFile(stuck1 + "/a.txt");
  writeFile(stuck2 + "/a.txt");
  testsupport::makeDirs(stuck1 + "/share");
  testsupport::makeDirs(stuck2 + "/share");
  for (int i = 0; i < 20; ++i) writeFile(fine + "/f" + std::to_string(i));
  HungFuseMount hung1(stuck1 + "/share");
  HungFuseMount hung2(stuck2 + "/share");
  if (!hung1.mounted() || !hung2.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here: " << hung1.why();
  ASSERT_EQ(road.login().value("code", -1), 0);
  // The stuck ones first, so they take both slots of a two-core machine.
  nlohmann::json dirs = nlohmann::json::array();
  int id = 1;
  for (const std::string& folder : {stuck1, stuck2, fine}) {
    dirs.push_back({{"dirId", id++}, {"backupDir", folder}, {"cloudDirName", "c"}});
  }
  const Timed added = [&] {
    const auto start = std::chrono::steady_clock::now();
    Timed out;
    out.body = nlohmann::json::parse(
        road.agent().post("/backup/addPath", nlohmann::json{{"backupDirs", dirs}}.dump()).body, nullptr, false);
    out.seconds = secondsSince(start);
    return out;
  }();
  EXPECT_EQ(added.body.value("code", -1), 0);
  EXPECT_LT(added.seconds, 1.0);

  // The third folder is scanned, and what changes in it afterwards arrives.
  ASSERT_TRUE(waitUntil([&] { return road.accepted().count(fine + "/f19") == 1; }, 30000));
  writeFile(fine + "/later.txt");
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(fine + "/later.txt") == 1; }, 30000));
  // The stuck ones say so, and where.
  nlohmann::json folders;
  ASSERT_TRUE(waitUntil(
      [&] {
        folders = nlohmann::json::parse(road.agent().get("/backup/status").body, nullptr, false)["data"]["folders"];
        return folders.size() == 3 && folders[0].value("state", "") == "stuck" &&
               folders[1].value("state", "") == "stuck";
      },
      30000))
      << folders.dump();
  // The mount point's entry, whose stat is what does not answer.
  EXPECT_EQ(folders[0].value("stuckOn", ""), stuck1 + "/share");
  EXPECT_EQ(folders[1].value("stuckOn", ""), stuck2 + "/share");
  EXPECT_GE(folders[0].value("stuckSeconds", 0.0), 5.0);
  EXPECT_NE(folders[2].value("state", ""), "stuck");

  const auto stopping = std::chrono::steady_clock::now();
  if (bySignal) {
    road.agent().process().kill(SIGTERM);
  } else {
    EXPECT_EQ(nlohmann::json::parse(road.agent().get("/backup/quit").body, nullptr, false).value("code", -1), 0);
  }
  EXPECT_EQ(road.agent().waitForExit(10000), 0);
  const double took = secondsSince(stopping);
  EXPECT_LT(took, 2.0);
  std::cout << "[ NOTE     ] " << (bySignal ? "SIGTERM" : "quit") << " ended the agent in " << took << " s\n";
  EXPECT_NE(road.agent().log().find("------备份盘进程退出------"), std::string::npos);
  hung1.release();
  hung2.release();
}

INSTANTIATE_TEST_SUITE_P(HungMount, StuckFolders, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& ending) { return ending.param ? "SIGTERM" : "quit"; });

// A folder whose scan thread waits for a file system that has read its
// request and will never answer: the kernel cannot end that thread, not even
// by SIGKILL, so after the exit line the process stays, and with it every
// descriptor it holds. The control port and the push socket are closed all
// the same before the process ends: a caller is refused at once instead of
// hanging until its time-out, a new agent can listen on the port, and the
// push host sees the channel close. Once the file system lets go, the
// process ends. One test for each way to end it.
class QuitWithAnUnansweredRequest : public testing::TestWithParam<bool> {};

TEST_P(QuitWithAnUnansweredRequest, ClosesTheControlPortAndThePushSocketFirst) {
  if (!cannotHang().empty()) GTEST_SKIP() << cannotHang();
  const bool bySignal = GetParam();
  testsupport::AgentProcess agent;
  TestDir tree("kelvra-unanswered");
  writeFile(tree / "Folder/a.txt");
  testsupport::makeDirs(tree / "Folder/share");
  // Declared after the agent, so it lets go of the agent's thread before the
  // agent's end is waited for, whatever fails.
  HungFuseMount hung(tree / "Folder/share", HungFuseMount::Mode::ReadUnanswered);
  if (!hung.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here: " << hung.why();
  const pid_t pid = agent.process().pid();
  ASSERT_TRUE(agent.pushHost()->waitForOpenConnections(1, 10000));

  const nlohmann::json dirs = {{{"dirId", 1}, {"backupDir", tree / "Folder"}, {"cloudDirName", "c"}}};
  EXPECT_EQ(nlohmann::json::parse(agent.post("/backup/addPath", nlohmann::json{{"backupDirs", dirs}}.dump()).body,
                                  nullptr, false)
                .value("code", -1),
            0);
  // The scan's look at the mount point is what the daemon holds.
  ASSERT_TRUE(waitUntil([&] { return hung.requestsFrom(pid) > 0; }, 30000));

  const auto stopping = std::chrono::steady_clock::now();
  if (bySignal) {
    agent.process().kill(SIGTERM);
  } else {
    const testsupport::HttpReply quit = agent.get("/backup/quit");
    EXPECT_EQ(quit.body, R"({"code":0,"data":null,"message":"quit succeed."})");
    EXPECT_EQ(quit.header("Content-Length"), std::to_string(quit.body.size()));
  }
  ASSERT_TRUE(agent.waitForLog("------备份盘进程退出------", 10000));
  const double exitLineSeen = secondsSince(stopping);
  // Held by its thread: what follows would hold for any process that ended.
  ASSERT_FALSE(agent.process().wait(0)) << "the agent ended although a thread of it waits in the file system";
  ASSERT_GT(hung.requestsFrom(pid), 0);

  const auto connecting = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::connectOutcome(agent.port(), 5000), ECONNREFUSED);
  const double refusedAfter = secondsSince(connecting);
  EXPECT_LT(refusedAfter, 1.0);
  std::cout << "[ NOTE     ] " << (bySignal ? "SIGTERM" : "quit") << ": exit line seen after " << exitLineSeen
            << " s, the process still there; a connect to the port refused after " << refusedAfter * 1000 << " ms\n";
  int listenError = -1;
  EXPECT_TRUE(testsupport::listenOn(agent.port(), &listenError).valid()) << errnoText(listenError);
  EXPECT_TRUE(waitUntil([&] { return agent.pushHost()->openConnectionCount() == 0; }, 5000));

  hung.release();
  EXPECT_EQ(agent.waitForExit(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(HungMount, QuitWithAnUnansweredRequest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& ending) { return ending.param ? "SIGTERM" : "quit"; });
