// What the tests of kelvra_faultfs share: a backing directory mounted
// through FaultFs for one test, and small looks at the mount.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/FaultFs.h"
#include "tests/support/TestDir.h"
#include "tests/support/faultfs/MountInfo.h"

namespace faultfs_testing {

using testsupport::FaultFs;
using testsupport::makeDirs;
using testsupport::TestDir;

inline constexpr long kFuseMagic = 0x65735546;

// A backing directory and its view through kelvra_faultfs, for one test.
struct Mounted {
  Mounted() : dir("kelvra-faultfs") {
    makeDirs(backing());
    makeDirs(mountPoint());
    fs = std::make_unique<FaultFs>(backing(), mountPoint());
  }
  std::string backing() const { return dir / "backing"; }
  std::string mountPoint() const { return dir / "mount"; }
  std::string inBacking(const std::string& relative) const { return backing() + "/" + relative; }
  std::string onMount(const std::string& relative) const { return mountPoint() + "/" + relative; }

  TestDir dir;
  std::unique_ptr<FaultFs> fs;
};

#define SKIP_UNLESS_MOUNTED(m)                             \
  do {                                                     \
    if (!(m).fs->mounted()) GTEST_SKIP() << (m).fs->why(); \
  } while (0)

// 0, or the errno of lstat.
inline int lstatError(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The names getdents64 gives in one call, and its result.
struct Batch {
  std::vector<std::string> names;
  long result = 0;
  int error = 0;
};

inline Batch getdentsOnce(int fd) {
  Batch batch;
  alignas(8) char buffer[32 * 1024];
  batch.result = ::getdents64(fd, buffer, sizeof buffer);
  batch.error = batch.result < 0 ? errno : 0;
  for (long at = 0; at < batch.result;) {
    dirent64 record;
    std::memcpy(&record, buffer + at, offsetof(dirent64, d_name));
    batch.names.emplace_back(buffer + at + offsetof(dirent64, d_name));
    at += record.d_reclen;
  }
  return batch;
}

// Every name readdir gives (without "." and ".."), or the errno it stops with.
inline int listNames(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return error;
}

inline std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

inline bool isMountedAt(const std::string& path) {
  const std::optional<faultfs::MountEntry> top = faultfs::topMountAt(faultfs::readMountInfo(), path);
  return top && top->fsType == faultfs::kFsType;
}

// Whether the process with this pid is gone (reaped, or never ours).
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace faultfs_testing
