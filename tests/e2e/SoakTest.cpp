// A soak run: random file churn in several registered folders mixed with
// pause, start, delete, add, logout and login. Then every folder is brought
// back (added and scanned where a command left it unscanned) and the churn
// goes on for a while without commands, so the last changes can arrive only
// through file events. At the end every entry that still exists has been
// accepted, every file with its final modification time, nothing was
// submitted for a temporary name, and the agent's memory stayed bounded.
// KELVRA_SOAK_SECONDS sets the time of the first phase (short by default).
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

int soakSeconds() { return e2e::secondsFromEnv("KELVRA_SOAK_SECONDS", 40); }

// Random changes to the files of some folders, on a thread of its own.
class Churn {
 public:
  explicit Churn(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  void run(const std::atomic<bool>& stop) {
    std::mt19937& random = random_;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));  // the churn's pace
    }
  }
  std::atomic<long> operations{0};

 private:
  std::vector<std::string> folders_;
  std::mt19937 random_{20261216};
};

}  // namespace

TEST(Soak, ChurnAndCommandsLoseNothing) {
#if defined(KELVRA_SANITIZED) && !defined(KELVRA_TSAN)
  // AddressSanitizer holds freed memory in a quarantine of 256 MB by default,
  // which the agent's resident size would show as growth.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asanOptions != nullptr ? asanOptions : "") + ":quarantine_size_mb=16").c_str(),
         1);
#endif
  Road road;
  std::vector<std::string> folders;
  for (int f = 0; f < 3; ++f) {
    const std::string folder = road.tree() + "/folder" + std::to_string(f);
    for (int i = 0; i < 120; ++i) writeFile(folder + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i % 40));
    folders.push_back(folder);
  }
  ASSERT_EQ(road.login().value("code", -1), 0);
  for (size_t f = 0; f < folders.size(); ++f) road.add(folders[f], static_cast<std::int64_t>(f + 1));

  // Which folders are registered, and which a command left without a
  // complete full scan: deleted, paused, or dropped by a logout (a scan
  // started while logged out ends at once).
  std::vector<bool> registered(folders.size(), true);
  std::vector<bool> needsScan(folders.size(), false);
  bool loggedIn = true;

  Churn churn(folders);
  std::atomic<bool> stop{false};
  std::thread churner([&] { churn.run(stop); });

  std::mt19937 random(7);
  std::vector<long> rss;
  long commands = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  while (std::chrono::steady_clock::now() < end) {
    const size_t index = random() % folders.size();
    const std::string& folder = folders[index];
    switch (random() % 7) {
      case 0:
        road.command("pause", folder);
        needsScan[index] = true;
        break;
      case 1:
      case 2:
        if (road.command("start", folder).value("code", -1) == 0 && registered[index] && loggedIn) {
          needsScan[index] = false;
        }
        break;
      case 3:
        road.command("deletePath", folder);
        registered[index] = false;
        needsScan[index] = true;
        break;
      case 4:
        if (road.add(folder).value("code", -1) == 0 && !registered[index]) {
          registered[index] = true;
          needsScan[index] = !loggedIn;
        }
        break;
      case 5:
        road.agent().get("/backup/logout");
        loggedIn = false;
        registered.assign(folders.size(), false);
        needsScan.assign(folders.size(), true);
        break;
      default:
        if (road.login().value("code", -1) == 0) loggedIn = true;
        break;
    }
    ++commands;
    rss.push_back(residentKb(road.agent().process().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 900));  // the commands' pace
  }
  stop.store(true);
  churner.join();

  // Every folder registered and running again; only those a command left
  // unscanned are scanned again.
  ASSERT_EQ(road.login().value("code", -1), 0);
  long rescanned = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    if (!registered[f]) {
      EXPECT_EQ(road.add(folders[f], static_cast<std::int64_t>(f + 1)).value("code", -1), 0);
    }
    if (!needsScan[f]) continue;
    EXPECT_EQ(road.command("start", folders[f]).value("code", -1), 0);
    ++rescanned;
  }
  ASSERT_TRUE(road.waitQuiet(5000, 180000));

  // The last changes, with no command and no scan after them.
  stop.store(false);
  const auto tailEnd = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(10, soakSeconds() / 4));
  std::thread tail([&] { churn.run(stop); });
  while (std::chrono::steady_clock::now() < tailEnd) {
    rss.push_back(residentKb(road.agent().process().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sampling's pace
  }
  stop.store(true);
  tail.join();
  ASSERT_TRUE(road.waitQuiet(15000, 180000));

  long files = 0;
  long lost = 0;
  for (const std::string& folder : folders) {
    for (const std::string& entry : Road::entriesOf(folder)) {
      struct stat st {};
      if (lstat(entry.c_str(), &st) != 0) continue;
      ++files;
      // File events name the entry that changed, never its directory, so a
      // directory's own time follows its entries only at full scans; the
      // directory itself must have been accepted.
      const std::vector<long long> times = road.recordedTimes(folder, entry);
      const bool accepted =
          !times.empty() && (S_ISDIR(st.st_mode) || times.back() == static_cast<long long>(st.st_mtime));
      if (!accepted) {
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
  std::printf(
      "soak: %d s, %ld file operations, %ld commands, %ld of %zu folders scanned again, %ld entries checked, "
      "lost: %ld, rss %ld..%ld kB\n",
      soakSeconds(), churn.operations.load(), commands, rescanned, folders.size(), files, lost, early, peak);
}
