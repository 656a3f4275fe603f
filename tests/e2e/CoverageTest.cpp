// Every registered folder stays covered, end to end with the real agent, its
// peer kit and the record database: an agent whose user has no inotify
// instance left, and a churn of what the kernel does not report (a bind
// mount made and undone inside a folder, a bind of the folder into itself, a
// renamed parent and the folder made again, a directory that fails and
// heals, changes made behind a FUSE mount's back), after which every entry
// there must be current at the worker within one reconciliation interval
// (shortened here for the FUSE folder; the folders on the local disk must be
// current by their events alone, before any reconciliation of theirs).
// Needs root (and /dev/fuse for the churn); skipped otherwise.
// KELVRA_COVERAGE_SECONDS sets the churn's time (20 s by default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/BindMount.h"
#include "tests/support/FaultFs.h"
#include "tests/support/Process.h"

using e2e::appendTo;
using e2e::Road;
using e2e::waitUntil;
using testsupport::BindMount;
using testsupport::FaultFs;
using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// Runs a command to its end; its exit code, or -1.
int run(const std::vector<std::string>& argv) {
  testsupport::ProcessOptions options;
  options.argv = argv;
  options.captureStdout = false;
  testsupport::ChildProcess process(options);
  return process.wait(30000) ? process.exitCode() : -1;
}

nlohmann::json folderStatus(Road& road, const std::string& folder) {
  const nlohmann::json report = nlohmann::json::parse(road.agent().get("/backup/status").body, nullptr, false);
  if (!report.is_object() || !report.contains("data")) return nlohmann::json::object();
  for (const nlohmann::json& each : report["data"]["folders"]) {
    if (each.value("path", "") == folder) return each;
  }
  return nlohmann::json::object();
}

}  // namespace

// The user namespace the agent runs in has no inotify instance to give
// (max_inotify_instances 0, which is what a user who used them all up
// meets): the agent says so, naming the limit, counts its folder as
// unwatched with that as its last error and finds changes by scanning it
// again; once an instance can be had, it watches the folder, and the error
// goes.
TEST(Coverage, AnAgentWithoutInotifyInstancesScansItsFoldersAndWatchesThemOnceOneFrees) {
  if (geteuid() != 0) GTEST_SKIP() << "the namespace's limit is set as its root";
  if (run({"/usr/bin/unshare", "--user", "--map-root-user", "/bin/true"}) != 0) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  Road road;
  road.startAgent({{"KELVRA_UNWATCHED_RESCAN_SECONDS", "2"}},
                  {"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
                   "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$@\"", "sh"});
  const std::string folder = road.tree() + "/docs";
  for (int i = 0; i < 20; ++i) writeFile(folder + "/f" + std::to_string(i));
  ASSERT_EQ(road.login().value("code", -1), 0);
  ASSERT_EQ(road.add(folder).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == Road::entriesOf(folder); }, 30000));
  EXPECT_TRUE(road.agent().waitForLog(
      "inotify_init1 failed: Too many open files; the user's inotify instances (fs.inotify.max_user_instances)",
      10000));
  nlohmann::json status = folderStatus(road, folder);
  EXPECT_EQ(status.value("watched", -1), 0);
  EXPECT_EQ(status.value("unwatched", -1), 1);
  EXPECT_NE(status.value("lastError", std::string()).find("fs.inotify.max_user_instances"), std::string::npos)
      << status.dump();
  writeFile(folder + "/while-unwatched.txt");
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(folder + "/while-unwatched.txt") == 1; }, 30000));

  ASSERT_EQ(run({"/usr/bin/nsenter", "--user", "--target", std::to_string(road.agent().process().pid()), "/bin/sh",
                 "-c", "echo 128 > /proc/sys/user/max_inotify_instances"}),
            0);
  EXPECT_TRUE(road.agent().waitForLog("file events started, watching and scanning the folder again: " + folder, 30000));
  EXPECT_TRUE(waitUntil(
      [&] {
        status = folderStatus(road, folder);
        return status.value("watched", -1) == 1 && status.value("unwatched", -1) == 0 && status["lastError"].is_null();
      },
      30000))
      << status.dump();
  writeFile(folder + "/watched.txt");
  EXPECT_TRUE(waitUntil([&] { return road.accepted().count(folder + "/watched.txt") == 1; }, 30000));
}

TEST(Coverage, EveryEntryIsCurrentAtTheWorkerWithinOneReconciliation) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The FUSE mount outlives the agent, which may still use it.
  TestDir share("kelvra-coverage-share");
  const std::string backing = share / "backing";
  const std::string onFuse = share / "mnt";
  for (const char* dir : {"/d0", "/d1", "/flaky"}) {
    for (int i = 0; i < 5; ++i) writeFile(backing + dir + "/f" + std::to_string(i));
  }
  makeDirs(onFuse);
  FaultFs fs(backing, onFuse);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  // The directory fails from the first walk on, and heals half way.
  ASSERT_TRUE(fs.fail("readdir", "/flaky", EIO));

  Road road;
  constexpr int kRemoteReconcileSeconds = 10;
  road.startAgent({{"KELVRA_RECONCILE_SECONDS", "3600"},
                   {"KELVRA_RECONCILE_REMOTE_SECONDS", std::to_string(kRemoteReconcileSeconds)}});
  const std::string parent = road.tree() + "/P";
  const std::string renamed = parent + "/a";
  const std::string bound = road.tree() + "/b";
  const std::string source = road.tree() + "/bsrc";
  for (const std::string& folder : {renamed, bound}) {
    for (int d = 0; d < 3; ++d) writeFile(folder + "/d" + std::to_string(d) + "/f0");
  }
  makeDirs(bound + "/mnt");
  makeDirs(bound + "/sub/loop");
  writeFile(source + "/s0");
  ASSERT_EQ(road.login().value("code", -1), 0);
  std::int64_t id = 1;
  for (const std::string& folder : {renamed, bound, onFuse}) ASSERT_EQ(road.add(folder, id++).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.accepted().count(bound + "/d2/f0") == 1; }, 30000));

  std::mt19937 random(20270103);
  std::unique_ptr<BindMount> intoFolder;
  std::unique_ptr<BindMount> loop;
  int renames = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto length = std::chrono::seconds(e2e::secondsFromEnv("KELVRA_COVERAGE_SECONDS", 20));
  std::set<std::string> steps;
  const auto once = [&](double phase, double at, const std::string& name) {
    return phase >= at && steps.insert(name).second;
  };
  for (auto now = start; now - start < length; now = std::chrono::steady_clock::now()) {
    const double phase = std::chrono::duration<double>(now - start) / length;
    const std::string n = std::to_string(random() % 8);
    const std::string d = "/d" + std::to_string(random() % 3);
    appendTo(renamed + d + "/f" + n, "x");
    appendTo(bound + d + "/f" + n, "x");
    appendTo(onFuse + "/d0/through-" + n, "x");
    appendTo(backing + "/d1/behind-" + n, "x");
    appendTo(backing + "/flaky/behind-" + n, "x");
    if (intoFolder != nullptr) appendTo(source + "/s" + n, "x");
    if (once(phase, 0.1, "loop")) loop = std::make_unique<BindMount>(bound, bound + "/sub/loop");
    if (once(phase, 0.2, "bind")) intoFolder = std::make_unique<BindMount>(source, bound + "/mnt");
    if (once(phase, 0.3, "unloop")) loop.reset();
    if (once(phase, 0.35, "rename") || once(phase, 0.7, "rename again")) {
      // The folder's parent goes elsewhere, and the folder is made again.
      ASSERT_EQ(std::rename(parent.c_str(), (parent + ".old" + std::to_string(++renames)).c_str()), 0);
      writeFile(renamed + "/made-again-" + std::to_string(renames));
      for (int dd = 0; dd < 3; ++dd) writeFile(renamed + "/d" + std::to_string(dd) + "/f0");
    }
    if (once(phase, 0.5, "unbind")) intoFolder.reset();
    if (once(phase, 0.5, "heal")) {
      ASSERT_TRUE(fs.releaseAll());
    }
    if (once(phase, 0.6, "bind again")) intoFolder = std::make_unique<BindMount>(source, bound + "/mnt");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (intoFolder != nullptr && !intoFolder->mounted()) FAIL() << "the bind mount could not be made";
  writeFile(bound + "/the-last-change.txt");
  writeFile(backing + "/d1/the-last-change-behind.txt");

  std::vector<std::string> missing;
  std::size_t checked = 0;
  const auto churnEnded = std::chrono::steady_clock::now();
  const bool passed = waitUntil(
      [&] {
        std::vector<e2e::FinalEntry> entries;
        for (const std::string& folder : {renamed, bound, onFuse}) e2e::entriesBelow(folder, &entries);
        checked = entries.size();
        missing = e2e::notCurrent(entries, road.peers().seenTasks());
        return missing.empty();
      },
      (kRemoteReconcileSeconds + 30) * 1000, 1000);
  std::ostringstream report;
  for (std::size_t i = 0; i < missing.size() && i < 20; ++i) report << "\n  " << missing[i];
  EXPECT_TRUE(passed) << missing.size() << " of " << checked
                      << " entries are not current at the worker:" << report.str();
  std::cout << "[ NOTE     ] " << checked << " entries checked; current "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - churnEnded).count()
            << " s after the churn\n";
  for (const std::string& folder : {renamed, bound, onFuse}) {
    const nlohmann::json status = folderStatus(road, folder);
    std::cout << "[ NOTE     ] " << folder << ": " << status.dump() << "\n";
    EXPECT_EQ(status.value("unlisted", -1), 0) << folder;
    // On the local disk the events alone did it.
    if (folder != onFuse) {
      EXPECT_TRUE(status["lastReconciled"].is_null()) << folder;
    }
  }
  const nlohmann::json fuse = folderStatus(road, onFuse);
  EXPECT_EQ(fuse.value("fileSystem", ""), "fuse");
  EXPECT_EQ(fuse.value("eventsOnly", true), false);
  EXPECT_FALSE(fuse["lastReconciled"].is_null());
  EXPECT_GE(fuse.value("missedByEvents", 0), 1) << "what was written behind the mount's back";
  road.stopAgent();
}
