// The file systems mounted in this process's mount namespace, as
// /proc/self/mountinfo lists them, and what changed between two readings.
// Plain text handling; stateless, callable from any thread.
//
// The watcher reads the table whenever it changed, and a machine may have
// hundreds of mounts of which one comes and goes many times a second, so a
// reading is cheap where nothing changed: the text is read in one go into a
// buffer kept from one reading to the next, the lines the two texts share at
// their start and end are skipped with a byte comparison, only the lines
// between are hashed, and only the mount points of lines that differ are
// decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mf {
namespace watch {

// The mount point of one mountinfo line ("id parent major:minor root point
// options ..."), its octal escapes ("\040" for a space, "\012" for a line
// feed, "\134" for a backslash) decoded; none when the line does not parse
// (no numeric id, no absolute point).
std::optional<std::string> mountPointOf(std::string_view line);

struct MountChanges {
  std::vector<std::string> mounted;    // points of mounts that are new
  std::vector<std::string> unmounted;  // points of mounts that are gone
  bool empty() const { return mounted.empty() && unmounted.empty(); }
};
// What changed from the table text `before` to `after`: the points of the
// lines that `after` has and `before` lacks (mounted) and of those `before`
// has and `after` lacks (unmounted), counted with repetition, each list in
// the order of its text; lines that do not parse are left out. Mounts are
// told apart by their whole line (id, device, root, point, options): an id
// freed by an unmount is given to the next mount, so the id alone would hide
// an unmount followed by a mount elsewhere.
MountChanges diffMountInfo(std::string_view before, std::string_view after);

// The whole text of an open mountinfo file, read from its start into `text`
// (whose capacity is kept for the next reading). False, and `text` empty,
// when it cannot be read.
bool readMountInfo(int fd, std::string& text);

}  // namespace watch
}  // namespace mf
