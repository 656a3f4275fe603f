/*
 * Covers the questions asked about a path: whether one lies below another, what its name parts
 * are, whether it is temporary, and what kind of entry it names. Most answers come from the text
 * alone and are checked by tables of odd spellings; the rest use real directories, links, a pipe
 * and a socket. Two tests compare separate ways to the same answer, ancestor enumeration with
 * isSubsetPath and the name test with regular expressions, so a change to one side must be matched
 * on the other.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fs/FileSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestDir.h"

namespace fsys = mf::filesystem;
using testsupport::TestDir;
using testsupport::writeFile;

TEST(IsSubsetPath, ComparesWholePieces) {
  // Both paths are split at each slash, and the ancestor's pieces must be the first pieces of the
  // candidate. A trailing slash adds an empty last piece: "/Users/a/Docs/" therefore matches
  // "/Users/a/Docs//x", which has an empty piece in that place, but not "/Users/a/Docs/x", which
  // has "x" there. Upper and lower case differ.
  struct Case {
    const char* ancestor;
    const char* candidate;
    bool expected;
  } cases[] = {
      {"/Users/a/Docs", "/Users/a/Docs", true},
      {"/Users/a/Docs", "/Users/a/Docs/x/y", true},
      {"/Users/a/Docs", "/Users/a/Documents", false},
      {"/Users/a/Docs/x", "/Users/a/Docs", false},
      {"/Users/a/Docs/", "/Users/a/Docs/x", false},
      {"/Users/a/Docs/", "/Users/a/Docs/", true},
      {"/Users/a/Docs/", "/Users/a/Docs//x", true},
      {"/users/a", "/Users/a/x", false},
      {"/a/b", "/a/bc", false},
      {"", "", true},
      {"", "/x", true},    // the empty ancestor's only piece equals the leading empty piece
      {"/", "/x", false},  // "/" ends in a separator: only an empty next piece follows it
      {"/", "//x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsys::isSubsetPath(c.ancestor, c.candidate), c.expected)
        << "ancestor=" << c.ancestor << " candidate=" << c.candidate;
  }
}

// The ancestors a registry looks up are exactly those isSubsetPath accepts.
TEST(IsSubsetPath, AncestorsByComponentAgreeWithTheTest) {
  const std::vector<std::string> paths = {"",       "/",      "//x",   "/x",        "/Users/a/Docs", "/Users/a/Docs/",
                                          "/Users/a/Docs//x", "/Users/a/Docs/x/y", "/a/b", "/a/bc", "a/b", "a"};
  // Each of the twelve paths is tried as candidate against all twelve, so both an ancestor left
  // out and one too many are caught.
  for (const std::string& candidate : paths) {
    std::set<std::string> ancestors;
    // The pieces arrive as views; copying them into strings keeps the set independent of how long
    // the viewed text lives.
    fsys::forEachSubsetAncestor(candidate, [&](std::string_view a) { ancestors.insert(std::string(a)); });
    EXPECT_EQ(ancestors.count(candidate), 1u) << candidate;
    for (const std::string& other : paths) {
      EXPECT_EQ(ancestors.count(other) == 1, fsys::isSubsetPath(other, candidate))
          << "ancestor=" << other << " candidate=" << candidate;
    }
  }
}

TEST(PathText, ExtensionFileNameAndParent) {
  // The extension is whatever follows the last dot of the whole path, slashes included, so
  // "/a.b/c" gives "b/c". A dot at the very start of the path does not count: ".DS_Store" has no
  // extension, but "/x/.DS_Store" has one. The case is kept. A trailing slash empties the file
  // name, while the parent is still that of the directory: "/x/dir/" gives "" and "/x".
  struct Case {
    const char* path;
    const char* extension;
    const char* fileName;
    const char* parent;
  } cases[] = {
      {"/x/report.TMP", "TMP", "report.TMP", "/x"},
      {"/a.b/c", "b/c", "c", "/a.b"},
      {".DS_Store", "", ".DS_Store", ""},
      {"/x/.DS_Store", "DS_Store", ".DS_Store", "/x"},
      {"/x/dir/", "", "", "/x"},
      {"a", "", "a", ""},
      {"/a", "", "a", ""},
      {"/a/b/", "", "", "/a"},
      {"/a/b/c", "", "c", "/a/b"},
      {"/a//b", "", "b", "/a/"},
      {"///", "", "", ""},
      {"archive.tar.gz", "gz", "archive.tar.gz", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsys::extension(c.path), c.extension) << c.path;
    EXPECT_EQ(fsys::fileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(fsys::parentPath(c.path), c.parent) << c.path;
  }
}

TEST(IsTemp, NamesAndExtensionsWithoutTheFileSystem) {
  // None of these paths exists, so the lstat step sees nothing: every entry
  // is treated as a non-directory.
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"/nonexistent/report.TMP", true},
      {"/nonexistent/a.crdownload", true},
      {"/nonexistent/a.Temp", true},
      {"/nonexistent/a.~TMP", true},
      {"/nonexistent/a.~temp", true},
      {"/nonexistent/.DS_Store", true},
      {".DS_Store", false},
      {"/nonexistent/~$budget.xlsx", true},
      {"/nonexistent/~$", true},
      {"/nonexistent/$~budget", false},
      {"/nonexistent/foo.exb.es$", true},
      {"/nonexistent/FOO.EXB.ES$", true},
      {"/nonexistent/foo.exb.es", false},
      {"/nonexistent/archive.tmp.zip", false},
      {"/nonexistent/dir/", false},
      {".tmp", true},  // no extension (the dot is first), but the name pattern matches
      {"/nonexistent/plain.txt", false},
      {"/nonexistent/tmp", false},
      {"/nonexistent/a.tmpx", false},
      {"/nonexistent/~$line\nbreak", false},  // "." of the pattern does not match a line feed
      {"/nonexistent/~$cr\rname", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fsys::isTemp(c.path), c.expected) << c.path;
}

TEST(IsTemp, DirectoryRuleUsesTheEntryItself) {
  TestDir dir;
  testsupport::makeDirs(dir / "~$folder");
  testsupport::makeDirs(dir / "build.temp");
  writeFile(dir / "~$file.xlsx");
  // The link points to a directory that is not temporary itself, so a check that followed it would
  // give the opposite answer.
  ASSERT_EQ(symlink((dir / "~$folder").c_str(), (dir / "~$link").c_str()), 0);

  EXPECT_FALSE(fsys::isTemp(dir / "~$folder")) << "a directory is never matched by name";
  EXPECT_TRUE(fsys::isTemp(dir / "build.temp")) << "the extension test applies to directories";
  EXPECT_TRUE(fsys::isTemp(dir / "~$file.xlsx"));
  EXPECT_TRUE(fsys::isTemp(dir / "~$link")) << "a link to a directory is not a directory";
  // isTempEntry takes the kind of entry from its caller. Nothing of this name exists, so the flag
  // alone changes the result.
  EXPECT_FALSE(fsys::isTempEntry(dir / "~$anything", true));
  EXPECT_TRUE(fsys::isTempEntry(dir / "~$anything", false));
}

TEST(IsTemp, NamePatternsAgreeWithTheRegularExpressions) {
  // The name test is written out by hand for speed; it must give what the
  // three ECMAScript patterns give for every name, line terminators included.
  const std::regex patterns[] = {std::regex("^~\\$.*"), std::regex(".*\\.tmp$"), std::regex(".*\\.exb\\.es\\$")};
  // Besides the parts of the patterns there are line terminators, a lone byte above 0x7f and a
  // multi-byte character, where a hand-written test could differ from the expressions.
  const std::string pieces[] = {"~", "$", ".", "tmp", "exb", "es", "a", "\n", "\r", "\x80", "\xe6\x96\x87", "~$"};
  std::vector<std::string> names;
  std::vector<std::string> shorter = {""};
  // Each round appends every piece to every name of the round before: 12, 144 and 1728 names, 1884
  // in all. The names must be collected before the swap, which leaves the previous round's names
  // in longer.
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& name : shorter) {
      for (const std::string& piece : pieces) longer.push_back(name + piece);
    }
    names.insert(names.end(), longer.begin(), longer.end());
    shorter.swap(longer);
  }
  // Lower case is enough here although extension() keeps the case, because the pieces contain no
  // capital letters.
  const std::set<std::string> tempExtensions = {"tmp", "temp", "~tmp", "~temp", "crdownload", "ds_store"};
  int compared = 0;
  for (const std::string& name : names) {
    // The dot in the directory name matters: a name without a dot, such as "tmp", then has the
    // extension "d/tmp", which is not in the set, so the name is still compared.
    const std::string path = "/nonexistent.d/" + name;
    // Only names whose extension does not decide on its own test the patterns.
    if (tempExtensions.count(fsys::extension(path)) != 0) continue;
    bool expected = false;
    // regex_match must cover the whole name, and "." stops at a line feed or carriage return, so
    // "~$" followed by a line feed does not match.
    for (const std::regex& pattern : patterns) expected = expected || std::regex_match(name, pattern);
    EXPECT_EQ(fsys::isTempEntry(path, false), expected) << "name=" << name;
    ++compared;
  }
  // Guards the test itself: if the skip above dropped most of the 1884 names, the loop could pass
  // while comparing almost nothing.
  EXPECT_GT(compared, 1000);
}

TEST(IsSystemTemp, WholeComponentsBelowTheTemporaryDirectory) {
  // With TMPDIR unset or empty the directory is /tmp. The directory itself counts as inside, with
  // or without a trailing slash on either side, but a longer name such as "Tx" or "/tmpx" does
  // not.
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* path;
    bool expected;
  } cases[] = {
      {"/var/folders/ab/cd/T/", "/var/folders/ab/cd/T/x", true},
      {"/var/folders/ab/cd/T/", "/var/folders/ab/cd/Tx", false},
      {"/var/folders/ab/cd/T/", "/var/folders/ab/cd/T", true},
      {"/var/folders/ab/cd/T", "/var/folders/ab/cd/T/", true},
      {nullptr, "/tmp/x", true},
      {nullptr, "/tmp", true},
      {nullptr, "/tmpx", false},
      {nullptr, "/tmpfiles/a", false},
      {nullptr, "/tmp2", false},
      {nullptr, "/home/u/tmp/x", false},
      {"", "/home/u/x", false},  // an empty TMPDIR counts as unset
      {"", "/tmp/x", true},
  };
  for (const Case& c : cases) {
    // The variable has to be in place before the call, or the row would be judged by the
    // environment the tests were started in.
    testsupport::ScopedEnv scoped("TMPDIR", c.tmpdir);
    EXPECT_EQ(fsys::isSystemTemp(c.path), c.expected)
        << "TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)") << " path=" << c.path;
  }
}

TEST(FilePredicates, LinksRootAndRights) {
  TestDir dir;
  testsupport::makeDirs(dir / "d");
  writeFile(dir / "f", "data");
  ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer. None exists here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(fsys::isDir(dir / "d"));
  EXPECT_FALSE(fsys::isDir(dir / "link-to-dir"));
  EXPECT_FALSE(fsys::isDir(dir / "f"));
  EXPECT_TRUE(fsys::isExists(dir / "link-to-dir"));
  // isExists follows the link and finds nothing, while isLnk looks at the link itself; a dangling
  // link is thus a link that does not exist.
  EXPECT_FALSE(fsys::isExists(dir / "dangling"));
  EXPECT_TRUE(fsys::isLnk(dir / "dangling"));
  EXPECT_TRUE(fsys::isReadable(dir / "d"));
  EXPECT_TRUE(fsys::isReadable(dir / "f"));
  EXPECT_TRUE(fsys::isReadable(dir / "fifo")) << "a named pipe without a writer must not block";
  EXPECT_FALSE(fsys::isReadable(dir / "missing"));
  // A socket cannot be opened; it counts as readable as its mode says.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir / "socket";
  // sun_path is a fixed array, so the length is checked before the copy, which also takes the
  // terminating NUL. A long temporary directory fails here instead of overrunning the address.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding is what creates the socket's entry in the file system; nobody needs to listen on it.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(fsys::isReadable(socketPath));
  close(listener);

  // A NUL byte names no entry: not the one its first part names either.
  for (const std::string& cut : {std::string(dir / "f") + std::string(1, '\0') + "x", std::string("/\0", 2)}) {
    // Cut at the NUL, the first path would name the file f and the second the root directory. Both
    // exist, so any check that passed the text on as a C string would answer true.
    EXPECT_FALSE(fsys::isExists(cut));
    EXPECT_FALSE(fsys::isDir(cut));
    EXPECT_FALSE(fsys::isReadable(cut));
  }

  // The comparison is with the exact text "/", so "//" is refused although the system would open
  // the same directory.
  EXPECT_TRUE(fsys::isRoot("/"));
  EXPECT_FALSE(fsys::isRoot(""));
  EXPECT_FALSE(fsys::isRoot("//"));

  // Root may read a file of mode 0, so the check has meaning only for other users.
  if (geteuid() != 0) {
    writeFile(dir / "secret", "s");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
    EXPECT_FALSE(fsys::isReadable(dir / "secret"));
  }
}

TEST(FilePredicates, FixedResultsOnThisPlatform) {
  testsupport::LogCapture log;
  // The marker text shows that a failed getLinkFileDest leaves the caller's string alone.
  std::string destination = "unchanged";
  EXPECT_FALSE(fsys::isHidden("/x/.hidden"));
  EXPECT_FALSE(fsys::isSparse("/x"));
  EXPECT_FALSE(fsys::isUnpopulated("/x"));
  EXPECT_FALSE(fsys::deleteFile("/x"));
  EXPECT_FALSE(fsys::touchFile("/x"));
  EXPECT_FALSE(fsys::createLinkFile("/a", "/b", "c"));
  EXPECT_FALSE(fsys::getLinkFileDest("/a", destination));
  EXPECT_EQ(destination, "unchanged");
  EXPECT_FALSE(fsys::setLinkFileDest("/a", "/b"));
  EXPECT_EQ(fsys::fileCreateTime("/x"), "");
  EXPECT_EQ(fsys::fileUpdateTime("/x"), "");
  // A backslash is an ordinary character in names on this platform, so only toUnixSeparators
  // replaces it; the other conversions return their input.
  EXPECT_EQ(fsys::toNativeSeparators("a\\b/c"), "a\\b/c");
  EXPECT_EQ(fsys::toUnixSeparators("a\\b\\c"), "a/b/c");
  EXPECT_EQ(fsys::toUNC("/x"), "/x");
  EXPECT_EQ(fsys::toShortPath("/x"), "/x");
  EXPECT_EQ(fsys::toLongPath("/x"), "/x");
  EXPECT_EQ(fsys::toRegular("/x"), "/x");

  // A missing path is simply no link for the caller, but it leaves an error in the log, so isLnk
  // is not a silent way to probe for existence.
  EXPECT_FALSE(fsys::isLnk("/nonexistent/kelvra/x"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "stat failed, No such file or directory"));
}
