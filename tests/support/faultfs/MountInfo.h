// The mount table as /proc/self/mountinfo shows it, for kelvra_faultfs and
// the tests' FaultFs: both unmount only a mount that is theirs and on top
// at its mount point. Plain functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace faultfs {

// The file system type and source kelvra_faultfs mounts with.
inline constexpr const char kFsType[] = "fuse.kelvra-faultfs";
inline constexpr const char kFsSource[] = "kelvra-faultfs";

struct MountEntry {
  int id = 0;
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;
};

std::vector<MountEntry> parseMountInfo(const std::string& text);
std::vector<MountEntry> readMountInfo();
// The mount on top at this path (the last one listed there).
std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts, const std::string& path);
// Whether the mount with this id is still on top at the path.
bool mountOnTop(const std::string& path, int id);

}  // namespace faultfs
