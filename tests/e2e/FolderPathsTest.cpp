// Folder paths as users write them, through the real agent, the peer kit and
// real files: every spelling of a folder is one folder reported under one
// form; a folder that is a link is watched where it leads; a link into the
// temporary directory stays out like the directory itself; and what changes
// after the scan (a file at the top of a folder registered with a trailing
// "/", a dangling link, a named pipe) arrives, without anything being opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/E2eSupport.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::writeFile;

namespace {

nlohmann::json folderObject(std::int64_t id, const std::string& path) {
  return {{"dirId", id}, {"backupDir", path}, {"cloudDirName", "cloud"}};
}

bool holdsAll(const std::set<std::string>& accepted, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& path) { return accepted.count(path) != 0; });
}

}  // namespace

TEST(FolderPaths, EverySpellingLinkAndOddEntryArrivesOnceUnderOneForm) {
  Road road;
  const std::string tree = road.tree();
  writeFile(tree + "/trail/s/a.txt");
  writeFile(tree + "/docs/d.txt");
  writeFile(tree + "/disk/x.txt");
  writeFile(tree + "/scratch/x/in-tmp.txt");
  writeFile(tree + "/scratch/y/in-tmp.txt");
  ASSERT_EQ(symlink((tree + "/docs").c_str(), (tree + "/docs-link").c_str()), 0);
  ASSERT_EQ(symlink((tree + "/disk").c_str(), (tree + "/linked").c_str()), 0);
  ASSERT_EQ(symlink((tree + "/scratch/x").c_str(), (tree + "/into-scratch").c_str()), 0);
  road.startAgent({{"TMPDIR", tree + "/scratch"}});
  ASSERT_EQ(road.login().value("code", -1), 0);

  const nlohmann::json folders = {
      folderObject(1, tree + "/trail/"),           folderObject(2, "/" + tree + "/./docs//"),
      folderObject(3, tree + "/docs-link"),        folderObject(4, tree + "/linked"),
      folderObject(5, tree + "/x/../scratch//y/"), folderObject(6, tree + "/into-scratch"),
      folderObject(7, "relative/dir"),
  };
  const auto post = [&](const nlohmann::json& list) {
    return nlohmann::json::parse(road.agent().post("/backup/addPath", nlohmann::json{{"backupDirs", list}}.dump()).body,
                                 nullptr, false);
  };
  nlohmann::json reply = post(folders);
  EXPECT_EQ(reply.value("code", -1), 5001);
  EXPECT_EQ(reply.value("message", ""), "add backupDir failed.relative/dir");
  reply = post(nlohmann::json::array({folderObject(8, "")}));
  EXPECT_EQ(reply.value("code", -1), 5001);
  EXPECT_EQ(reply.value("message", ""), "add backupDir failed.");

  const std::vector<std::string> scanned = {tree + "/trail/s", tree + "/trail/s/a.txt", tree + "/docs/d.txt",
                                            tree + "/linked/x.txt"};
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == std::set<std::string>(scanned.begin(), scanned.end()); },
                        30000))
      << road.peers().tasks().size();
  std::vector<std::string> paths;
  ASSERT_TRUE(waitUntil(
      [&] {
        const nlohmann::json status = nlohmann::json::parse(road.agent().get("/backup/status").body, nullptr, false);
        paths.clear();
        bool idle = true;
        for (const nlohmann::json& folder : status["data"]["folders"]) {
          paths.push_back(folder.value("path", ""));
          idle = idle && folder.value("state", "") == "idle";
          if (folder.value("path", "") == tree + "/linked" && folder.value("watched", 0) < 1) idle = false;
        }
        return idle && paths.size() == 5;
      },
      20000));
  EXPECT_EQ(paths, (std::vector<std::string>{tree + "/trail", tree + "/docs", tree + "/linked", tree + "/scratch/y",
                                             tree + "/into-scratch"}));

  // Changes after the scan.
  writeFile(tree + "/trail/top");
  writeFile(tree + "/trail/newd/z");
  writeFile(tree + "/disk/new.txt");
  ASSERT_EQ(symlink("missing", (tree + "/docs/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/docs/pipe").c_str(), 0600), 0);
  writeFile(tree + "/scratch/x/later.txt");
  writeFile(tree + "/scratch/y/later.txt");
  std::atomic<bool> writerOpened{false};
  std::thread writer([&] {
    const int fd = open((tree + "/docs/pipe").c_str(), O_WRONLY | O_CLOEXEC);
    writerOpened.store(true);
    if (fd >= 0) close(fd);
  });
  const std::vector<std::string> changed = {tree + "/trail/top", tree + "/trail/newd", tree + "/trail/newd/z",
                                            tree + "/linked/new.txt", tree + "/docs/dangling", tree + "/docs/pipe"};
  const bool arrived = waitUntil([&] { return holdsAll(road.accepted(), changed); }, 40000);
  EXPECT_FALSE(writerOpened.load()) << "the agent opened the named pipe";
  const int reader = open((tree + "/docs/pipe").c_str(), O_RDONLY | O_CLOEXEC);
  writer.join();
  if (reader >= 0) close(reader);
  ASSERT_TRUE(arrived);

  std::set<std::string> expected(scanned.begin(), scanned.end());
  expected.insert(changed.begin(), changed.end());
  EXPECT_EQ(road.accepted(), expected);
  // Once each: the folder spelled twice is one folder.
  const std::vector<std::string> tasks = road.peers().tasks();
  EXPECT_EQ(tasks.size(), expected.size());
}
