// Everyday changes against two oracles. A churn of saves, editor saves
// through a temporary file and a backup copy, rewrites within the same
// second, renames of files and directories, links made, re-pointed and left
// dangling, named pipes and file systems mounted and unmounted runs in a
// registered folder while `inotifywait -m -r` lists every path that changed.
// Afterwards every such path that is still there, and every other entry of
// the folder, must have reached the worker after its last change: what the
// worker saw of the entry when it last took it (its inode, and for all but
// directories its change time at full resolution) is what is there at the
// end. A directory's change time moves with its entries, which are checked
// on their own. KELVRA_ORACLE_SECONDS sets the churn's time (20 s by
// default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/FileSystem.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/support/Process.h"
#include "tests/support/TmpfsMount.h"

using e2e::appendTo;
using e2e::Road;
using e2e::waitUntil;
using testsupport::makeDirs;
using testsupport::TmpfsMount;
using testsupport::writeFile;

namespace {

// The program's path on PATH; the name itself when it is not there.
std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// inotifywait -m -r on a tree: the paths of every create, write, close
// after writing and move-in it reports, read on a thread of its own.
class InotifyOracle {
 public:
  explicit InotifyOracle(const std::string& top) {
    testsupport::ProcessOptions options;
    options.argv = {programOnPath("inotifywait"),
                    "-m",
                    "-r",
                    "-q",
                    "--format",
                    "%e|%w%f",
                    "-e",
                    "create",
                    "-e",
                    "modify",
                    "-e",
                    "close_write",
                    "-e",
                    "moved_to",
                    top};
    process_ = std::make_unique<testsupport::ChildProcess>(options);
    reader_ = std::thread([this] {
      std::string line;
      while (!stop_.load()) {
        if (!process_->readLine(&line, 200)) {
          // Nothing yet, or the program ended: no busy loop either way.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.insert(line.substr(bar + 1));
      }
    });
  }
  ~InotifyOracle() {
    stop_.store(true);
    reader_.join();
  }
  InotifyOracle(const InotifyOracle&) = delete;
  InotifyOracle& operator=(const InotifyOracle&) = delete;

  std::set<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  bool reported(const std::string& path) const { return paths().count(path) != 0; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::set<std::string> paths_;  // guarded by mutex_
};

class OracleChurn {
 public:
  OracleChurn(std::string folder, bool canMount) : folder_(std::move(folder)), canMount_(canMount) {}

  // One step of the churn; `phase` runs from 0 to 1 over the churn's time.
  void step(double phase) {
    mountSteps(phase);
    const std::string dir = folder_ + "/d" + std::to_string(random_() % 4);
    const std::string name = "f" + std::to_string(random_() % 12);
    const std::string file = dir + "/" + name;
    switch (random_() % 12) {
      case 0:
      case 1:
        writeFile(file, std::to_string(random_()));
        break;
      case 2:
        // Two appends a moment apart: most often within one second.
        appendTo(file, "a");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        appendTo(file, "b");
        break;
      case 3:
        // An editor's save: the new content under a temporary name, moved
        // over the file.
        writeFile(file + ".tmp", std::to_string(random_()));
        std::rename((file + ".tmp").c_str(), file.c_str());
        break;
      case 4:
        // Another editor's: the old file kept as a backup while the new one
        // is written.
        std::rename(file.c_str(), (file + "~").c_str());
        writeFile(file, std::to_string(random_()));
        std::remove((file + "~").c_str());
        break;
      case 5:
        std::rename(file.c_str(), (dir + "/f" + std::to_string(random_() % 12)).c_str());
        break;
      case 6: {
        // A directory moved within the folder, and a new one filled at once
        // (a checkout, say) and rewritten right away.
        const std::string from = folder_ + "/n" + std::to_string(random_() % 3);
        const std::string to = folder_ + "/n" + std::to_string(random_() % 3);
        if (random_() % 2 == 0) {
          std::rename(from.c_str(), to.c_str());
        } else {
          for (int i = 0; i < 20; ++i) writeFile(from + "/c" + std::to_string(i), "1");
          for (int i = 0; i < 20; ++i) appendTo(from + "/c" + std::to_string(i), "2");
        }
        break;
      }
      case 7: {
        const std::string link = dir + "/l" + std::to_string(random_() % 3);
        const std::string fresh = link + ".new";
        const std::string target = random_() % 3 == 0 ? "missing" + std::to_string(random_() % 5) : name;
        if (symlink(target.c_str(), fresh.c_str()) == 0) std::rename(fresh.c_str(), link.c_str());
        break;
      }
      case 8:
        mkfifo((dir + "/p" + std::to_string(random_() % 3)).c_str(), 0600);
        break;
      case 9:
        std::remove(file.c_str());
        break;
      case 10:
        if (mounted_ != nullptr) writeFile(folder_ + "/late-mount/m" + std::to_string(random_() % 20), "x");
        break;
      default:
        writeFile(folder_ + "/early-mount/u" + std::to_string(random_() % 20), std::to_string(random_()));
        break;
    }
  }

  // A tmpfs there before the scan (unmounted a third of the way) and one
  // mounted a third of the way in and unmounted at two thirds.
  void mountEarly() {
    makeDirs(folder_ + "/early-mount");
    writeFile(folder_ + "/early-mount/underneath.txt");
    makeDirs(folder_ + "/late-mount");
    writeFile(folder_ + "/late-mount/underneath.txt");
    if (!canMount_) return;
    early_ = std::make_unique<TmpfsMount>(folder_ + "/early-mount");
    if (!early_->mounted()) early_.reset();
  }
  bool mounts() const { return early_ != nullptr; }

 private:
  void mountSteps(double phase) {
    if (early_ != nullptr && phase > 1.0 / 3) early_.reset();
    if (canMount_ && !lateDone_ && mounted_ == nullptr && phase > 1.0 / 3) {
      mounted_ = std::make_unique<TmpfsMount>(folder_ + "/late-mount");
      if (!mounted_->mounted()) mounted_.reset();
    }
    if (mounted_ != nullptr && phase > 2.0 / 3) {
      mounted_.reset();
      lateDone_ = true;
    }
  }

  const std::string folder_;
  const bool canMount_;
  std::mt19937 random_{20261217};
  std::unique_ptr<TmpfsMount> early_;
  std::unique_ptr<TmpfsMount> mounted_;
  bool lateDone_ = false;
};

}  // namespace

TEST(ChangeOracle, EveryChangeStillThereReachesTheWorkerAfterItsLastChange) {
  Road road;
  const std::string folder = road.tree() + "/churn";
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 12; f += 2) writeFile(folder + "/d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  for (int n = 0; n < 2; ++n) writeFile(folder + "/n" + std::to_string(n) + "/c0");
  OracleChurn churn(folder, geteuid() == 0);
  churn.mountEarly();
  if (!churn.mounts()) std::cout << "[ NOTE     ] no tmpfs can be mounted here: the churn mounts nothing\n";
  // A writer blocked on a named pipe until something opens it for reading.
  ASSERT_EQ(mkfifo((folder + "/waiting-pipe").c_str(), 0600), 0);
  std::atomic<bool> writerOpened{false};
  std::thread writer([&] {
    const int fd = open((folder + "/waiting-pipe").c_str(), O_WRONLY | O_CLOEXEC);
    writerOpened.store(true);
    if (fd >= 0) close(fd);
  });

  InotifyOracle oracle(folder);
  // The oracle's watches are in place once it reports a file made for it.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    writeFile(folder + "/oracle-ready", std::to_string(i));
    ready = waitUntil([&] { return oracle.reported(folder + "/oracle-ready"); }, 100);
  }

  bool passed = false;
  if (ready && road.login().value("code", -1) == 0 && road.add(folder).value("code", -1) == 0) {
    const auto start = std::chrono::steady_clock::now();
    const auto length = std::chrono::seconds(e2e::secondsFromEnv("KELVRA_ORACLE_SECONDS", 20));
    for (auto now = start; now - start < length; now = std::chrono::steady_clock::now()) {
      churn.step(std::chrono::duration<double>(now - start) / length);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    churn.step(1.0);  // past every mount step
    writeFile(folder + "/d0/the-last-change.txt", "last");

    // The last changes arrive in the change cycles that follow.
    std::vector<std::string> missing;
    std::size_t checked = 0;
    const auto churnEnded = std::chrono::steady_clock::now();
    passed = waitUntil(
        [&] {
          std::vector<e2e::FinalEntry> entries;
          e2e::entriesBelow(folder, &entries);
          std::set<std::string> final;
          for (const e2e::FinalEntry& entry : entries) final.insert(entry.path);
          // What the oracle saw change and is still there must be among them.
          for (const std::string& path : oracle.paths()) {
            struct stat st {};
            if (final.count(path) != 0 || lstat(path.c_str(), &st) != 0) continue;
            if (mf::filesystem::isTempEntry(path, S_ISDIR(st.st_mode)) || path.rfind(folder + "/", 0) != 0) continue;
            entries.push_back(e2e::FinalEntry{path, st});
          }
          checked = entries.size();
          missing = e2e::notCurrent(entries, road.peers().seenTasks());
          return missing.empty();
        },
        90000, 1000);
    std::ostringstream report;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) report << "\n  " << missing[i];
    if (!passed) {
      // What the agent made of the mounts and roots meanwhile.
      std::istringstream log(road.agent().log());
      for (std::string line; std::getline(log, line);) {
        if (line.find("file system was") != std::string::npos || line.find("backup folder") != std::string::npos ||
            line.find("follow mounts") != std::string::npos) {
          report << "\n  log: " << line;
        }
      }
    }
    EXPECT_TRUE(passed) << missing.size() << " of " << checked
                        << " entries are not current at the worker:" << report.str();
    std::cout << "[ NOTE     ] " << oracle.paths().size() << " paths changed by the oracle's count; " << checked
              << " entries checked; current "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - churnEnded).count()
              << " s after the churn\n";
  } else {
    ADD_FAILURE() << "the oracle or the agent did not start";
  }
  EXPECT_FALSE(writerOpened.load()) << "the agent opened the named pipe";
  const int reader = open((folder + "/waiting-pipe").c_str(), O_RDONLY | O_CLOEXEC);
  writer.join();
  if (reader >= 0) close(reader);
}
