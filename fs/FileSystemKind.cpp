#include "fs/FileSystemKind.h"

#include <sys/vfs.h>

#include <cstdio>

namespace mf {
namespace filesystem {

namespace {

struct Known {
  std::uint64_t magic;
  const char* name;
  bool elsewhere;
};

// The values of <linux/magic.h> and statfs(2). Network and cluster file
// systems, FUSE (sshfs, rclone, a passthrough whose backing directory
// changes) and overlays (whose lower layer can change underneath) can be
// changed behind this kernel's back.
constexpr Known kKnown[] = {
    {0xEF53, "ext2/ext3/ext4", false},
    {0x58465342, "xfs", false},
    {0x9123683E, "btrfs", false},
    {0x01021994, "tmpfs", false},
    {0x858458F6, "ramfs", false},
    {0x2FC12FC1, "zfs", false},
    {0xF2F52010, "f2fs", false},
    {0x4D44, "vfat", false},
    {0x2011BAB0, "exfat", false},
    {0x5346544E, "ntfs", false},
    {0x7366746E, "ntfs3", false},
    {0x3153464A, "jfs", false},
    {0x52654973, "reiserfs", false},
    {0x9660, "iso9660", false},
    {0x15013346, "udf", false},
    {0x73717368, "squashfs", false},
    {0xE0F5E1E2, "erofs", false},
    {0xF15F, "ecryptfs", false},
    {0x6969, "nfs", true},
    {0x517B, "smb", true},
    {0xFF534D42, "cifs", true},
    {0xFE534D42, "smb2", true},
    {0x65735546, "fuse", true},
    {0x01021997, "9p", true},
    {0x5346414F, "afs", true},
    {0x6B414653, "afs", true},
    {0x00C36400, "ceph", true},
    {0x73757245, "coda", true},
    {0x564C, "ncp", true},
    {0x7461636F, "ocfs2", true},
    {0x01161970, "gfs2", true},
    {0x0BD00BD0, "lustre", true},
    {0x20030528, "orangefs", true},
    {0x47504653, "gpfs", true},
    {0x786F4256, "vboxsf", true},
    {0x794C7630, "overlay", true},
};

const Known* known(std::uint64_t magic) {
  for (const Known& each : kKnown) {
    if (each.magic == magic) return &each;
  }
  return nullptr;
}

}  // namespace

FileSystemKind kindOfMagic(std::uint64_t magic) {
  FileSystemKind kind;
  kind.magic = magic;
  if (const Known* found = known(magic)) {
    kind.name = found->name;
    kind.changesFromElsewhere = found->elsewhere;
    return kind;
  }
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(magic));
  kind.name = text;
  return kind;
}

bool changesFromElsewhere(std::uint64_t magic) {
  const Known* found = known(magic);
  return found != nullptr && found->elsewhere;
}

std::optional<FileSystemKind> fileSystemKindOf(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_type is signed on some ABIs: a magic with its top bit set (CIFS) must
  // not be sign-extended.
  return kindOfMagic(static_cast<std::uint32_t>(st.f_type));
}

}  // namespace filesystem
}  // namespace mf
