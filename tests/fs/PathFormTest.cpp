// The one form every folder path takes when it enters, what a path really
// names, and the decisions the change path takes from an entry's lstat alone.
#include "fs/PathForm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fs/FileSystem.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestDir.h"

namespace fsys = mf::filesystem;
using testsupport::TestDir;
using testsupport::writeFile;

using testsupport::ScopedEnv;

// The form is worked out from the text alone, so none of these paths has to exist. Empty and "."
// pieces are dropped and ".." takes away the piece before it: "/a/b/../../c/./d/" loses b and a,
// then keeps c and d. At the root ".." has nothing to take away. Names such as "..." and "..c" are
// ordinary, and bytes that are not valid UTF-8 pass through unchanged.
TEST(LexicalPath, EverySpellingOfAFolderHasOneForm) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/r/trail/", "/r/trail"},
      {"/r/trail//", "/r/trail"},
      {"//tmp/x", "/tmp/x"},
      {"/./tmp/x", "/tmp/x"},
      {"/var/../tmp/x", "/tmp/x"},
      {"/a/b/../../c/./d/", "/c/d"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/what?now/100%", "/what?now/100%"},
      {"/line\nfeed/", "/line\nfeed"},
      {"/bad\xff\xfe/x/", "/bad\xff\xfe/x"},
      // Relative and empty paths are left as they are: they name no folder.
      {"relative/dir", "relative/dir"},
      {"./x/", "./x/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsys::lexicalPath(c.path), c.expected) << c.path;
    EXPECT_EQ(fsys::lexicalPath(c.expected), c.expected) << "the form of a form is itself: " << c.expected;
    EXPECT_EQ(fsys::isAbsolutePath(c.path), !c.path.empty() && c.path[0] == '/') << c.path;
  }
}

TEST(ResolvedPath, LinksAreFollowedAndATemporaryDirectoryIsOneByEitherName) {
  TestDir dir;
  testsupport::makeDirs(dir / "scratch/x");
  testsupport::makeDirs(dir / "home/docs");
  ASSERT_EQ(symlink((dir / "scratch/x").c_str(), (dir / "home/into-scratch").c_str()), 0);
  ASSERT_EQ(symlink((dir / "home/docs").c_str(), (dir / "home/docs-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "scratch").c_str(), (dir / "tmp-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  // The expected values are built from dir as it stands, so they hold only while the test
  // directory's own path contains no link.
  EXPECT_EQ(fsys::resolvedPath(dir / "home/docs-link"), dir / "home/docs");
  EXPECT_EQ(fsys::resolvedPath(dir / "home/docs-link/../docs"), dir / "home/docs");
  EXPECT_EQ(fsys::resolvedPath(dir / "dangling"), std::nullopt);
  // The explicit length keeps the NUL inside the string; a lookup that stopped there would ask
  // about "/a" instead.
  EXPECT_EQ(fsys::resolvedPath(std::string("/a\0b", 4)), std::nullopt);
  // namesDirectory follows the link and isDir looks at the link itself, so the two differ for a
  // link to a directory.
  EXPECT_TRUE(fsys::namesDirectory(dir / "home/docs-link"));
  EXPECT_FALSE(fsys::isDir(dir / "home/docs-link"));
  EXPECT_FALSE(fsys::namesDirectory(dir / "dangling"));

  // A path that does not resolve is judged by its text. The last check below needs this, since
  // "scratchy" was never created.
  const auto temporary = [](const std::string& path) {
    return fsys::isSystemTempFolder(path, fsys::resolvedPath(path).value_or(path));
  };
  // The temporary directory is given by its real path, through a link, and through a link with a
  // trailing slash. With the link as TMPDIR, "scratch/x" does not lie below it as text, so the
  // match depends on where TMPDIR leads.
  for (const std::string& tmpdir : {dir / "scratch", dir / "tmp-link", dir / "tmp-link/"}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    ScopedEnv scoped("TMPDIR", tmpdir);
    EXPECT_TRUE(temporary(dir / "scratch/x"));
    EXPECT_TRUE(temporary(dir / "home/into-scratch")) << "a link into the temporary directory is in it";
    EXPECT_FALSE(temporary(dir / "home/docs"));
    EXPECT_FALSE(temporary(dir / "home/docs-link"));
    EXPECT_FALSE(temporary(dir / "scratchy"));
  }
}

TEST(EntryPredicates, ExistenceAndReadabilityComeFromTheEntryItself) {
  TestDir dir;
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(fsys::entryExists(dir / "dangling"));
  EXPECT_FALSE(fsys::isExists(dir / "dangling"));
  EXPECT_FALSE(fsys::entryExists(dir / "missing"));
  EXPECT_FALSE(fsys::entryExists(std::string("/a\0b", 4)));
  // A name this long is beyond what the system accepts, so the lookup fails and the entry counts
  // as missing.
  EXPECT_FALSE(fsys::entryExists(std::string(5000, 'a')));

  // uid 100, gid 200 and the supplementary group 300.
  const gid_t groups[] = {300};
  // Mode, owner and group describe the entry; uid is the reader. Only one class of permission bits
  // applies: the owner's, else the group's, else the others'. With mode 0044 and the reader as
  // owner, the owner's digit 0 decides and the 4 for others is never consulted. Links and uid 0
  // are readable whatever the bits say.
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    uid_t uid;
    bool readable;
  } cases[] = {
      {"owner may read", S_IFREG | 0400, 100, 1, 100, true},
      {"owner may not, others may", S_IFREG | 0044, 100, 1, 100, false},
      {"primary group may read", S_IFREG | 0040, 1, 200, 100, true},
      {"supplementary group may read", S_IFREG | 0040, 1, 300, 100, true},
      {"group may not, others may", S_IFREG | 0004, 1, 200, 100, false},
      {"others may read", S_IFREG | 0004, 1, 1, 100, true},
      {"nobody may read", S_IFREG | 0000, 1, 1, 100, false},
      {"a directory without read permission", S_IFDIR | 0311, 1, 1, 100, false},
      {"a named pipe others may read", S_IFIFO | 0604, 1, 1, 100, true},
      {"a device others may read", S_IFCHR | 0666, 0, 0, 100, true},
      {"a link, whatever it leads to", S_IFLNK | 0777, 1, 1, 100, true},
      {"root reads everything", S_IFREG | 0000, 1, 1, 0, true},
  };
  for (const Case& c : cases) {
    // The stat record is filled by hand, so foreign owners and devices can be tested without
    // creating them or having root's rights.
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    st.st_gid = c.group;
    EXPECT_EQ(fsys::readableByMode(st, c.uid, 200, groups, 1), c.readable) << c.what;
  }
}
