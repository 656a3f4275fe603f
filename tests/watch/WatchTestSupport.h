// Helpers for the watcher tests: a recording sink pair with waits that have
// deadlines, a barrier that proves every earlier event of a root was
// delivered, and the kernel's own count of inotify watches.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/TreeWalker.h"
#include "tests/support/TestDir.h"
#include "watch/FileWatcherInotify.h"

namespace watchtest {

// Generous: the tests run on loaded machines and under sanitizers.
constexpr std::chrono::seconds kDeadline{60};

// Ends the watcher when it goes out of scope: declared after the locals a
// test's callbacks use, it ends the watcher's thread before they are gone,
// on every way out of the test (an ASSERT included).
struct EndWatcherFirst {
  std::unique_ptr<FileWatcherInotify>& watcher;
  ~EndWatcherFirst() { watcher.reset(); }
};

// Registers a root and watches its tree as the agent's full scan does:
// addPath, then one walk that watches each directory before it lists it.
// False when the root is refused (nothing is walked then).
inline bool watchTree(FileWatcherInotify& watcher, const backupDirInfo_t& info) {
  if (!watcher.addPath(info)) return false;
  class Watching : public mf::filesystem::WalkVisitor {
   public:
    explicit Watching(FileWatcherInotify& w) : watcher_(w) {}
    bool enterDirectory(const std::string& path, std::uint32_t, int) override { return watcher_.watchDirectory(path); }
    bool visitEntry(const mf::filesystem::WalkEntry& entry, std::uint32_t*, int) override { return entry.directory(); }

   private:
    FileWatcherInotify& watcher_;
  } visitor(watcher);
  const std::uint64_t mark = watcher.beginTreeWalk();
  mf::filesystem::WalkOptions options;
  options.statEntries = false;
  options.noDoubleSlash = true;
  if (mf::filesystem::walkTree(info.backupDir, visitor, options)) watcher.treeWalkDone(info.backupDir, mark);
  return true;
}

// What the watcher's owner does with a directory it is told about, or with
// a whole root after events were lost: walks it and watches each directory
// before listing it.
inline void walkAndWatch(FileWatcherInotify& watcher, const std::string& top) {
  watcher.watchDirectory(top);
  for (auto it = std::filesystem::recursive_directory_iterator(top);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::error_code error;
    if (it->is_directory(error) && !it->is_symlink(error)) {
      watcher.watchDirectory(it->path().string());
    }
  }
}

class Recorder {
 public:
  FileWatcherInotify::ChangeSink changeSink() {
    return [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex_);
      changes_.push_back(path);
      changed_.notify_all();
    };
  }
  FileWatcherInotify::RescanSink rescanSink() {
    return [this](const std::string& root, FileWatcherInotify::RescanReason reason) {
      std::lock_guard<std::mutex> lock(mutex_);
      (reason == FileWatcherInotify::RescanReason::EventsLost ? overflows_ : rootsBack_).push_back(root);
      changed_.notify_all();
    };
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.size();
  }
  // Reports from index `from` on.
  std::vector<std::string> since(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(changes_.begin() + static_cast<std::ptrdiff_t>(std::min(from, changes_.size())),
                                    changes_.end());
  }
  std::size_t countSince(std::size_t from, const std::string& path) const {
    const auto reports = since(from);
    return static_cast<std::size_t>(std::count(reports.begin(), reports.end(), path));
  }
  // Waits until path was reported `times` times from index `from` on.
  bool waitFor(const std::string& path, std::size_t from = 0, std::size_t times = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      std::size_t n = 0;
      for (std::size_t i = from; i < changes_.size(); ++i) n += changes_[i] == path ? 1 : 0;
      return n >= times;
    });
  }
  std::vector<std::string> overflows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overflows_;
  }
  bool waitOverflows(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return overflows_.size() >= count; });
  }
  // Roots reported back after they went away.
  std::vector<std::string> rootsBack() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rootsBack_;
  }
  bool waitRootsBack(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return rootsBack_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> changes_;
  std::vector<std::string> overflows_;
  std::vector<std::string> rootsBack_;
};

// Creates a fresh marker file in dir and waits for its report. Events of one
// root are delivered in order, so afterwards every earlier event under that
// root has been handled. Returns the index of the next report.
inline std::size_t settle(const Recorder& recorder, const std::string& dir, std::size_t expectedReports = 1) {
  static std::atomic<int> counter{0};
  const std::string marker = dir + "/.settle-" + std::to_string(++counter);
  const std::size_t from = recorder.size();
  testsupport::writeFile(marker);
  if (!recorder.waitFor(marker, from, expectedReports)) return static_cast<std::size_t>(-1);
  return recorder.size();
}

// Reports that are not settle markers.
inline std::vector<std::string> withoutMarkers(std::vector<std::string> reports) {
  reports.erase(std::remove_if(reports.begin(), reports.end(),
                               [](const std::string& path) { return path.find("/.settle-") != std::string::npos; }),
                reports.end());
  return reports;
}

// Waits for condition, polling; false at the deadline.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// inotify watches this process holds, as the kernel counts them.
inline int kernelWatchCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fdinfo");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string line;
    while (std::getline(info, line)) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  }
  closedir(dir);
  return count;
}

inline backupDirInfo_t folder(const std::string& path) {
  backupDirInfo_t info;
  info.backupDir = path;
  info.cloudDirName = "cloud";
  info.dirId = 7;
  return info;
}

}  // namespace watchtest
