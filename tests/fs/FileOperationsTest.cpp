/*
 * Exercises directory listing and the operations that create, remove, test and measure entries,
 * against real files in a temporary directory made by each test. Failures are judged twice, by the
 * return value and by the exact text written to the log, so a changed message breaks these tests
 * as surely as a changed result. Each LogCapture is therefore created before the call whose
 * message it has to see.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fs/DirectoryIterator.h"
#include "fs/FileSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"

namespace fsys = mf::filesystem;
using testsupport::LogCapture;
using testsupport::TestDir;
using testsupport::writeFile;

TEST(DirectoryIterator, ListsEveryEntryAndClosesItsStream) {
  TestDir dir;
  writeFile(dir / "d/x");
  writeFile(dir / "d/.hidden");
  // The count is taken before the iterator exists and compared after its block has ended, so a
  // directory stream left open would show as one descriptor too many.
  const int before = testsupport::openDescriptorCount();
  std::set<std::string> names;
  std::set<std::string> paths;
  {
    mf::DirectoryIterator iterator(dir / "d");
    for (const auto& entry : iterator) {
      names.insert(entry.name());
      paths.insert(entry.path());
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "x", ".hidden"}));
  EXPECT_EQ(paths.count(dir / "d/x"), 1u);
  EXPECT_EQ(testsupport::openDescriptorCount(), before);

  std::set<std::string> trailing;
  // The path is the given directory, a slash and the name joined as they are: "d/" and "x" give
  // "d//x". Callers that compare paths as text must pass the directory without its trailing slash.
  for (const auto& entry : mf::DirectoryIterator(dir / "d/")) trailing.insert(entry.path());
  EXPECT_EQ(trailing.count(dir / "d//x"), 1u) << "paths are not normalised";
}

TEST(DirectoryIterator, EmptyDirectoryAndNonDirectory) {
  TestDir dir;
  testsupport::makeDirs(dir / "empty");
  // A multiset keeps duplicates, so an entry listed twice would fail the comparison.
  std::multiset<std::string> names;
  for (const auto& entry : mf::DirectoryIterator(dir / "empty")) names.insert(entry.name());
  EXPECT_EQ(names, (std::multiset<std::string>{".", ".."}));

  LogCapture log;
  writeFile(dir / "file");
  int count = 0;
  // A failed open does not throw: the iterator behaves as an empty range, its name and path stay
  // empty, and the reason is found only in the log.
  mf::DirectoryIterator onFile(dir / "file");
  for (const auto& entry : onFile) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(onFile.name(), "");
  EXPECT_EQ(onFile.path(), "");
  EXPECT_TRUE(log.contains(spdlog::level::err, "DirectoryIterator init failed, error: Not a directory"));
}

TEST(FileOperations, CreatePathMakesEveryMissingLevel) {
  TestDir dir;
  LogCapture log;
  const std::string deep = dir / "x/y/z";
  ASSERT_TRUE(fsys::createPath(deep));
  EXPECT_TRUE(fsys::isDir(dir / "x"));
  EXPECT_TRUE(fsys::isDir(dir / "x/y"));
  EXPECT_TRUE(fsys::isDir(deep));
  // The temporary directory already exists, so only x, y and z are created, with one message for
  // each.
  EXPECT_EQ(log.count("Folder created successfully."), 3);
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0755, with 077 it is 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  EXPECT_TRUE(fsys::createPath(deep)) << "an existing directory is fine";
  writeFile(dir / "plain");
  EXPECT_FALSE(fsys::createPath(dir / "plain"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Path exists but is not a directory: " + (dir / "plain")));
  EXPECT_FALSE(fsys::createPath(dir / "plain/child"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to create directory:" + (dir / "plain/child")));
  // The failure is reported for the level above: plain is a file, so plain/child cannot be made,
  // and the message names that parent and not the grandchild.
  EXPECT_FALSE(fsys::createPath(dir / "plain/child/grandchild"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to create parent directory: " + (dir / "plain/child")));
}

TEST(FileOperations, RemovePathRemovesTreesButNotLinkTargets) {
  TestDir dir;
  writeFile(dir / "target/keep.txt", "keep");
  writeFile(dir / "tree/a/b/c.txt");
  writeFile(dir / "tree/.hidden");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "tree/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "tree/dangling").c_str()), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "toplink").c_str()), 0);

  // The link itself is removed and never followed; otherwise target/keep.txt would be lost with
  // it. The same holds below for a link found inside a tree.
  EXPECT_TRUE(fsys::removePath(dir / "toplink"));
  EXPECT_FALSE(fsys::isExists(dir / "toplink"));
  EXPECT_TRUE(fsys::isExists(dir / "target/keep.txt"));

  EXPECT_TRUE(fsys::removePath(dir / "tree"));
  EXPECT_FALSE(fsys::isExists(dir / "tree"));
  EXPECT_TRUE(fsys::isExists(dir / "target/keep.txt"));

  // A path that is already absent counts as removed.
  EXPECT_TRUE(fsys::removePath(dir / "never-existed"));
}

TEST(FileOperations, RemovePathStopsAtTheFirstFailure) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes entries of read-only directories";
  TestDir dir;
  writeFile(dir / "tree/locked/file");
  // Mode 0500 lets the directory be listed but not changed, so the walk finds the file and then
  // fails to unlink it.
  ASSERT_EQ(chmod((dir / "tree/locked").c_str(), 0500), 0);
  LogCapture log;
  EXPECT_FALSE(fsys::removePath(dir / "tree"));
  EXPECT_TRUE(fsys::isExists(dir / "tree/locked/file"));
  EXPECT_EQ(log.countContaining("Failed to delete file: " + (dir / "tree/locked/file")), 1);
}

TEST(FileOperations, IsDirEmptyIgnoresHiddenAndOneCharacterNames) {
  TestDir dir;
  writeFile(dir / "d/.hidden");
  writeFile(dir / "d/a");
  // Both entries present are ignored: one starts with a dot, the other has a single character. A
  // true result therefore does not mean that rmdir would succeed.
  EXPECT_TRUE(fsys::isDirEmpty(dir / "d"));
  writeFile(dir / "d/ab");
  EXPECT_FALSE(fsys::isDirEmpty(dir / "d"));

  LogCapture log;
  EXPECT_FALSE(fsys::isDirEmpty(dir / "missing"));
  EXPECT_TRUE(
      log.contains(spdlog::level::err, "opendir " + (dir / "missing") + " failed, errno: No such file or directory"));
}

TEST(FileOperations, Md5OfFilesAndSizes) {
  TestDir dir;
  writeFile(dir / "abc", "abc");
  EXPECT_EQ(fsys::md5(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  // A missing file gives the digest of empty input, so the digest alone cannot tell it from an
  // empty file; fileSize can, with -1 against 0.
  EXPECT_EQ(fsys::md5(dir / "missing"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fsys::fileSize(dir / "abc"), 3);
  EXPECT_EQ(fsys::fileSize(dir / "missing"), -1);
}
