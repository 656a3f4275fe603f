// FileSystemKind: what kind of file system a path lies on, told by statfs's
// f_type: a name for the status, and whether changes to it can come from
// elsewhere (another machine writing to a share, the layer below an overlay)
// so that inotify, which sees only what this kernel does through this mount,
// does not report them all.
//
// Stateless; any thread. fileSystemKindOf asks the file system and may wait
// as long as it takes to answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mf {
namespace filesystem {

struct FileSystemKind {
  std::uint64_t magic = 0;
  // "ext2/ext3/ext4", "nfs", "fuse", ...; "0x..." for a type not in the table.
  std::string name;
  // Changes can be made where this kernel's events do not see them.
  bool changesFromElsewhere = false;
};

FileSystemKind kindOfMagic(std::uint64_t magic);
// kindOfMagic(magic).changesFromElsewhere, without making the name.
bool changesFromElsewhere(std::uint64_t magic);
// statfs of path (links followed); none when it fails.
std::optional<FileSystemKind> fileSystemKindOf(const std::string& path);

}  // namespace filesystem
}  // namespace mf
