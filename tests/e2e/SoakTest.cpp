// A soak run: random file churn in several registered folders mixed with
// pause, start, delete, add, logout and login. At the end every entry that
// still exists has been accepted with its final modification time, nothing
// was submitted for a temporary name, and the agent's memory stayed bounded.
// KELVRA_SOAK_SECONDS sets the churn time (short by default).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/FileSystem.h"
#include "tests/e2e/E2eSupport.h"

using e2e::Road;
using testsupport::writeFile;

namespace {

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int soakSeconds() {
  const char* configured = std::getenv("KELVRA_SOAK_SECONDS");
  const int seconds = configured != nullptr ? std::atoi(configured) : 0;
  return seconds > 0 ? seconds : 40;
}

// Random changes to the files of some folders, on a thread of its own.
class Churn {
 public:
  explicit Churn(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  void run(const std::atomic<bool>& stop) {
    std::mt19937 random(20261216);
    while (!stop.load()) {
      const std::string& folder = folders_[random() % folders_.size()];
      const std::string dir = folder + "/d" + std::to_string(random() % 6);
      const std::string file = dir + "/f" + std::to_string(random() % 40);
      switch (random() % 8) {
        case 0:
        case 1:
          writeFile(file, std::to_string(random()));  // create or save
          break;
        case 2:
          std::rename(file.c_str(), (dir + "/f" + std::to_string(random() % 40)).c_str());
          break;
        case 3:
          std::remove(file.c_str());
          break;
        case 4:
          writeFile(folder + "/n" + std::to_string(random() % 10) + "/x" + std::to_string(random() % 5));
          break;
        case 5:
          writeFile(dir + "/scratch" + std::to_string(random() % 3) + ".tmp");
          break;
        case 6:
          writeFile(dir + "/~$lock" + std::to_string(random() % 3) + ".docx");
          break;
        default:
          writeFile(file + ".crdownload");
          break;
      }
      ++operations;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
    }
  }
  std::atomic<long> operations{0};

 private:
  std::vector<std::string> folders_;
};

}  // namespace

TEST(Soak, ChurnAndCommandsLoseNothing) {
  Road road;
  std::vector<std::string> folders;
  for (int f = 0; f < 3; ++f) {
    const std::string folder = road.tree() + "/folder" + std::to_string(f);
    for (int i = 0; i < 120; ++i) writeFile(folder + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i % 40));
    folders.push_back(folder);
  }
  ASSERT_EQ(road.login().value("code", -1), 0);
  for (size_t f = 0; f < folders.size(); ++f) road.add(folders[f], static_cast<std::int64_t>(f + 1));

  Churn churn(folders);
  std::atomic<bool> stop{false};
  std::thread churner([&] { churn.run(stop); });

  std::mt19937 random(7);
  std::vector<long> rss;
  long commands = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  while (std::chrono::steady_clock::now() < end) {
    const std::string& folder = folders[random() % folders.size()];
    switch (random() % 7) {
      case 0:
        road.command("pause", folder);
        break;
      case 1:
      case 2:
        road.command("start", folder);
        break;
      case 3:
        road.command("deletePath", folder);
        break;
      case 4:
        road.add(folder);
        break;
      case 5:
        road.agent().get("/backup/logout");
        break;
      default:
        road.login();
        break;
    }
    ++commands;
    rss.push_back(residentKb(road.agent().process().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 900));
  }
  stop.store(true);
  churner.join();

  // Everything registered and scanned again, then wait for the last cycle.
  ASSERT_EQ(road.login().value("code", -1), 0);
  for (size_t f = 0; f < folders.size(); ++f) {
    road.add(folders[f], static_cast<std::int64_t>(f + 1));
    road.command("start", folders[f]);
  }
  ASSERT_TRUE(road.waitQuiet(15000, 180000));

  long files = 0;
  long lost = 0;
  for (const std::string& folder : folders) {
    for (const std::string& entry : Road::entriesOf(folder)) {
      struct stat st {};
      if (lstat(entry.c_str(), &st) != 0) continue;
      ++files;
      const std::vector<long long> times = road.recordedTimes(folder, entry);
      if (times.empty() || times.back() != static_cast<long long>(st.st_mtime)) {
        ++lost;
        ADD_FAILURE() << "not accepted with its final time: " << entry;
      }
    }
  }
  for (const std::string& task : road.peers().tasks()) {
    EXPECT_FALSE(mf::filesystem::isTempEntry(task, false)) << "submitted a temporary name: " << task;
  }
  ASSERT_FALSE(rss.empty());
  const long early = rss[std::min<size_t>(rss.size() - 1, 3)];
  const long peak = *std::max_element(rss.begin(), rss.end());
  EXPECT_LT(peak, early * 3 + 50 * 1024) << "the agent's memory grew: early " << early << " kB, peak " << peak << " kB";
  std::printf("soak: %d s, %ld file operations, %ld commands, %ld entries checked, lost: %ld, rss %ld..%ld kB\n",
              soakSeconds(), churn.operations.load(), commands, files, lost, early, peak);
}
