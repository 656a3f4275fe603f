// The whole road: start, push greeting, login, full scan in batches of 800,
// the worker's records, a restart that submits nothing, a change in the next
// cycle, statistics, logout and quit.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/E2eSupport.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::writeFile;

TEST(WholeRoad, FromStartToQuit) {
  Road road;
  const std::string folder = road.tree() + "/Documents";
  for (int i = 0; i < 1700; ++i) writeFile(folder + "/d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".txt");
  writeFile(folder + "/draft.tmp");
  writeFile(folder + "/~$lock.docx");
  const std::set<std::string> entries = Road::entriesOf(folder);
  ASSERT_EQ(entries.size(), 1717u);

  // The push host is greeted at once.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto messages = road.peers().pushMessages();
        return messages.is_object() && !messages["messages"].empty();
      },
      10000));
  EXPECT_EQ(road.peers().pushMessages()["messages"][0], "ping");

  EXPECT_EQ(road.login().value("code", -1), 0);
  EXPECT_EQ(road.add(folder).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == entries; }, 30000));
  // Batches of 800 and one with the rest, in whatever order they arrived.
  std::vector<int> batches = road.peers().stats()["batches"].get<std::vector<int>>();
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<int>{117, 800, 800}));
  EXPECT_EQ(road.peers().stats().value("badKey", -1), 0);

  // A new agent with a new login and registration submits nothing: the
  // worker recorded everything.
  const nlohmann::json before = road.peers().stats();
  road.startAgent();
  EXPECT_EQ(road.login().value("code", -1), 0);
  EXPECT_EQ(road.add(folder).value("code", -1), 0);
  ASSERT_TRUE(road.agent().waitForLog("[静态备份线程] 检索备份结束. 文件数量:0 ", 30000));
  EXPECT_EQ(road.peers().stats().value("requests", -1), before.value("requests", -2));

  // A changed file arrives in the next change cycle, which comes after the
  // ten seconds of quiet that the change starts.
  testsupport::waitForLaterSecond(folder + "/d3/f3.txt");  // a new modification second
  const std::size_t tasksBefore = road.peers().tasks().size();
  const auto changedAt = std::chrono::steady_clock::now();
  writeFile(folder + "/d3/f3.txt", "changed");
  // The worker counts a request when it arrives and lists its tasks once it
  // has recorded them: wait for the task itself, a new one (the first
  // scan's last task may have been this file too).
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<std::string> tasks = road.peers().tasks();
        return tasks.size() > tasksBefore && tasks.back() == folder + "/d3/f3.txt";
      },
      20000));
  EXPECT_GE(std::chrono::steady_clock::now() - changedAt, std::chrono::seconds(10));
  EXPECT_EQ(road.peers().stats().value("requests", -1), before.value("requests", 0) + 1);

  // Statistics reach the desktop worker.
  EXPECT_EQ(road.command("queryPath", folder).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return !road.peers().reports()["reports"].empty(); }, 15000));
  const nlohmann::json report = road.peers().reports()["reports"][0];
  EXPECT_EQ(report.value("absPath", ""), folder);
  EXPECT_EQ(report.value("fileCount", -1), 1700);

  // After logout nothing more is sent.
  EXPECT_EQ(nlohmann::json::parse(road.agent().get("/backup/logout").body).value("code", -1), 0);
  const long long afterLogout = road.peers().stats().value("requests", 0LL);
  writeFile(folder + "/after-logout.txt");
  // The registration's full scan is the last work that could send: once it
  // has ended, what was sent is final.
  const std::string scanEnd = "[静态备份线程] 检索备份结束.";
  const int scansBefore = road.agent().countInLog(scanEnd);
  EXPECT_EQ(road.add(folder).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.agent().countInLog(scanEnd) > scansBefore; }, 20000));
  EXPECT_EQ(road.peers().stats().value("requests", 0LL), afterLogout);

  EXPECT_EQ(nlohmann::json::parse(road.agent().get("/backup/quit").body).value("message", ""), "quit succeed.");
  EXPECT_EQ(road.agent().waitForExit(10000), 0);
  const std::string log = road.agent().log();
  EXPECT_EQ(log.substr(log.size() - 36), "------备份盘进程退出------\r\n\n");
}
