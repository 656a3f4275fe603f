// The kinds of file system told from statfs's type: names, and which can be
// changed behind this kernel's back.
#include "fs/FileSystemKind.h"

#include <sys/vfs.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"

namespace fsys = mf::filesystem;

TEST(FileSystemKind, NamesAndWhereChangesCanComeFrom) {
  struct Case {
    std::uint64_t magic;
    const char* name;
    bool elsewhere;
  };
  const Case cases[] = {
      {0xEF53, "ext2/ext3/ext4", false}, {0x01021994, "tmpfs", false}, {0x9123683E, "btrfs", false},
      {0x58465342, "xfs", false},        {0x6969, "nfs", true},        {0xFF534D42, "cifs", true},
      {0xFE534D42, "smb2", true},        {0x65735546, "fuse", true},   {0x01021997, "9p", true},
      {0x00C36400, "ceph", true},        {0x6B414653, "afs", true},    {0x794C7630, "overlay", true},
      {0x12345678, "0x12345678", false},
  };
  for (const Case& c : cases) {
    const fsys::FileSystemKind kind = fsys::kindOfMagic(c.magic);
    EXPECT_EQ(kind.name, c.name) << std::hex << c.magic;
    EXPECT_EQ(kind.changesFromElsewhere, c.elsewhere) << c.name;
    EXPECT_EQ(kind.magic, c.magic);
  }
}

TEST(FileSystemKind, IsReadFromTheFileSystemOfThePath) {
  testsupport::TestDir dir("kelvra-fskind");
  struct statfs st {};
  ASSERT_EQ(statfs(dir.path().c_str(), &st), 0);
  const auto kind = fsys::fileSystemKindOf(dir.path());
  ASSERT_TRUE(kind.has_value());
  // A magic with its top bit set is not sign-extended.
  EXPECT_EQ(kind->magic, static_cast<std::uint32_t>(st.f_type));
  EXPECT_FALSE(fsys::fileSystemKindOf(dir / "missing").has_value());
}
