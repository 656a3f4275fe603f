// The file systems mounted in this process's mount namespace, as
// /proc/self/mountinfo lists them, and what changed between two readings.
// Plain text handling; stateless, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mf {
namespace watch {

struct Mount {
  long long id = 0;   // the mount's id; the kernel hands a freed one out again
  std::string point;  // where it is mounted, an absolute path
  std::string line;   // the whole line: what tells one mount from another
};

// The mounts of a mountinfo text, one per well-formed line; the mount
// point's octal escapes ("\040" for a space, "\012" for a line feed, "\134"
// for a backslash) decoded. Lines that do not parse are skipped.
std::vector<Mount> parseMountInfo(std::string_view text);

struct MountChanges {
  std::vector<std::string> mounted;    // points of mounts that are new
  std::vector<std::string> unmounted;  // points of mounts that are gone
  bool empty() const { return mounted.empty() && unmounted.empty(); }
};
// Mounts are told apart by their whole line (id, device, root, point,
// options): an id freed by an unmount is given to the next mount, so the id
// alone would hide an unmount followed by a mount elsewhere.
MountChanges diffMounts(const std::vector<Mount>& before, const std::vector<Mount>& after);

// The whole text of an open mountinfo file, read from its start; empty when
// it cannot be read.
std::string readMountInfo(int fd);

}  // namespace watch
}  // namespace mf
