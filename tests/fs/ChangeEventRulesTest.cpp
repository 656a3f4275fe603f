/*
 * Checks which file system change events are passed on for a registered folder. One test fixes the
 * numeric value of each flag and of the mask built from them. The other runs reportsEvent over a
 * table of paths, flags and file-id markers against one real temporary root. The entries made on
 * disk show that their state plays no part: a missing path and a dangling link are reported just
 * like a real file.
 */
#include "fs/WalkRules.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"

using walkrules::ItemCreated;
using walkrules::ItemInodeMetaMod;
using walkrules::ItemModified;
using walkrules::ItemRemoved;
using walkrules::ItemRenamed;
using walkrules::reportsEvent;

TEST(ChangeEventRules, FlagValuesMatchTheEventStream) {
  EXPECT_EQ(0x100u, ItemCreated);
  EXPECT_EQ(0x200u, ItemRemoved);
  EXPECT_EQ(0x400u, ItemInodeMetaMod);
  EXPECT_EQ(0x800u, ItemRenamed);
  EXPECT_EQ(0x1000u, ItemModified);
  // 0x1900 is 0x100 + 0x800 + 0x1000, so created, renamed and modified count, while removed
  // (0x200) and metadata (0x400) do not.
  EXPECT_EQ(0x1900u, walkrules::ReportMask);
}

TEST(ChangeEventRules, ReportsItemsBelowTheRootWithAChangeFlagWithoutAskingTheFileSystem) {
  testsupport::TestDir dir("watch-decision");
  const std::string root = dir.path();
  const std::string file = dir / "file.txt";
  const std::string sub = dir / "sub";
  const std::string missing = dir / "gone.txt";
  const std::string dangling = dir / "dangling";
  testsupport::writeFile(file);
  testsupport::makeDirs(sub);
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);

  struct Case {
    const char* what;
    std::string path;
    std::uint32_t flags;
    bool hasFileId;
    bool expected;
  } cases[] = {
      {"created file", file, ItemCreated, true, true},
      {"renamed file", file, ItemRenamed, true, true},
      {"modified file", file, ItemModified, true, true},
      {"created directory", sub, ItemCreated, true, true},
      {"removed then created", file, ItemRemoved | ItemCreated, true, true},
      {"metadata and modified", file, ItemInodeMetaMod | ItemModified, true, true},
      {"removed only", file, ItemRemoved, true, false},
      {"metadata only", file, ItemInodeMetaMod, true, false},
      {"every other flag", file, 0xFFFFFFFFu & ~walkrules::ReportMask, true, false},
      {"no flags", file, 0, true, false},
      {"no file id", file, ItemCreated | ItemModified, false, false},
      // The file system is not asked (it may not answer): what has gone is
      // dropped by the folder's change threads.
      {"a link whose target is missing", dangling, ItemCreated, true, true},
      {"path gone", missing, ItemCreated, true, true},
      {"empty path", "", ItemCreated, true, false},
      {"the root itself", root, ItemModified, true, false},
      {"the root without file id", root, ItemCreated, false, false},
  };
  // One flag inside the mask is enough: removed with created is 0x300, and 0x300 & 0x1900 leaves
  // 0x100, so it is reported; removed alone leaves 0. The root, an empty path and an event without
  // a file id are refused whatever the flags say.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, reportsEvent(root, c.path, c.flags, c.hasFileId)) << c.what << ": " << c.path;
  }
}
