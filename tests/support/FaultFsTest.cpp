// kelvra_faultfs through real mounts: every call passes through both ways,
// and fails where a rule says, on the right path and no other (odd names
// too); what the kernel reports of the mount: its magic, and what inotify
// sees. Needs root, /dev/fuse and the program (built with libfuse3);
// skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ErrnoText.h"
#include "tests/support/FaultFs.h"
#include "tests/support/FaultFsTesting.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

using faultfs_testing::Batch;
using faultfs_testing::getdentsOnce;
using faultfs_testing::kFuseMagic;
using faultfs_testing::listNames;
using faultfs_testing::lstatError;
using faultfs_testing::Mounted;
using faultfs_testing::sorted;
using testsupport::FaultFs;
using testsupport::makeDirs;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

// What is made on one side is there on the other: files, directories, links,
// contents, renames and removals, through the mount and behind its back.
TEST(FaultFs, PassesEveryCallThroughBothWays) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);

  // Through the mount, seen in the backing directory.
  makeDirs(m.onMount("made/deeper"));
  writeFile(m.onMount("made/file.txt"), "through the mount");
  EXPECT_EQ(readFile(m.inBacking("made/file.txt")), "through the mount");
  ASSERT_EQ(::symlink("file.txt", m.onMount("made/link").c_str()), 0) << errnoText(errno);
  char target[64] = {};
  ASSERT_GT(::readlink(m.inBacking("made/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "file.txt");
  std::memset(target, 0, sizeof target);
  ASSERT_GT(::readlink(m.onMount("made/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "file.txt");
  ASSERT_EQ(::link(m.onMount("made/file.txt").c_str(), m.onMount("made/hard").c_str()), 0) << errnoText(errno);
  struct stat viaMount {};
  struct stat behind {};
  ASSERT_EQ(::lstat(m.onMount("made/hard").c_str(), &viaMount), 0);
  ASSERT_EQ(::lstat(m.inBacking("made/file.txt").c_str(), &behind), 0);
  EXPECT_EQ(viaMount.st_ino, behind.st_ino);  // the backing inode numbers show through
  EXPECT_EQ(viaMount.st_nlink, 2u);
  ASSERT_EQ(::chmod(m.onMount("made/file.txt").c_str(), 0640), 0);
  ASSERT_EQ(::truncate(m.onMount("made/file.txt").c_str(), 7), 0);
  const timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.onMount("made/file.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::lstat(m.inBacking("made/file.txt").c_str(), &behind), 0);
  EXPECT_EQ(behind.st_mode & 07777, 0640u);
  EXPECT_EQ(behind.st_size, 7);
  EXPECT_EQ(behind.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(behind.st_mtim.tv_nsec, 500);
  EXPECT_EQ(readFile(m.inBacking("made/file.txt")), "through");
  ASSERT_EQ(::rename(m.onMount("made/file.txt").c_str(), m.onMount("made/deeper/moved.txt").c_str()), 0);
  EXPECT_EQ(lstatError(m.inBacking("made/file.txt")), ENOENT);
  EXPECT_EQ(readFile(m.inBacking("made/deeper/moved.txt")), "through");
  ASSERT_EQ(::unlink(m.onMount("made/deeper/moved.txt").c_str()), 0);
  EXPECT_EQ(lstatError(m.inBacking("made/deeper/moved.txt")), ENOENT);
  ASSERT_EQ(::rmdir(m.onMount("made/deeper").c_str()), 0);
  EXPECT_EQ(lstatError(m.inBacking("made/deeper")), ENOENT);
  ASSERT_EQ(::mkfifo(m.onMount("made/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::lstat(m.inBacking("made/pipe").c_str(), &behind), 0);
  EXPECT_TRUE(S_ISFIFO(behind.st_mode));
  ASSERT_EQ(::setxattr(m.onMount("made/hard").c_str(), "user.kelvra", "v1", 2, 0), 0) << errnoText(errno);
  char value[8] = {};
  EXPECT_EQ(::getxattr(m.inBacking("made/hard").c_str(), "user.kelvra", value, sizeof value), 2);
  EXPECT_STREQ(value, "v1");

  // Behind the mount's back, seen through it at once: nothing is cached,
  // not even that a name was missing.
  EXPECT_EQ(lstatError(m.onMount("behind")), ENOENT);
  writeFile(m.inBacking("behind/new.txt"), "behind its back");
  EXPECT_EQ(readFile(m.onMount("behind/new.txt")), "behind its back");
  std::vector<std::string> names;
  ASSERT_EQ(listNames(m.onMount("behind"), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"new.txt"});
  writeFile(m.inBacking("behind/new.txt"), "rewritten");
  EXPECT_EQ(readFile(m.onMount("behind/new.txt")), "rewritten");
  ASSERT_EQ(::rename(m.inBacking("behind").c_str(), m.inBacking("renamed").c_str()), 0);
  EXPECT_EQ(lstatError(m.onMount("behind/new.txt")), ENOENT);
  EXPECT_EQ(readFile(m.onMount("renamed/new.txt")), "rewritten");
  ASSERT_EQ(::unlink(m.inBacking("renamed/new.txt").c_str()), 0);
  EXPECT_EQ(lstatError(m.onMount("renamed/new.txt")), ENOENT);
  ASSERT_EQ(listNames(m.onMount("renamed"), &names), 0);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(listNames(m.mountPoint(), &names), 0);
  EXPECT_EQ(names, sorted({"made", "renamed"}));
}

// Each operation a rule can name fails on its own path with the rule's
// errno, as the system call a program makes sees it.
TEST(FaultFs, EveryOperationFailsOnItsPath) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  const std::string mnt = m.mountPoint();
  auto at = [&](const char* relative) { return mnt + "/" + relative; };
  // The errno of the open, or of the call on the open descriptor, or 0.
  auto onOpen = [](const std::string& path, int flags, const std::function<int(int)>& call) {
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return errno;
    const int error = call(fd) < 0 ? errno : 0;
    ::close(fd);
    return error;
  };
  struct Case {
    const char* op;
    const char* path;
    std::function<int()> call;
  };
  char buffer[16];
  const Case cases[] = {
      {"lookup", "/f", [&] { return lstatError(at("f")); }},
      {"getattr", "/f", [&] { return lstatError(at("f")); }},
      {"open", "/f", [&] { return onOpen(at("f"), O_RDONLY, [](int) { return 0; }); }},
      {"read", "/f", [&] { return onOpen(at("f"), O_RDONLY, [&](int fd) { return ::read(fd, buffer, 4); }); }},
      {"write", "/f", [&] { return onOpen(at("f"), O_WRONLY, [](int fd) { return ::write(fd, "xy", 2); }); }},
      {"fsync", "/f", [&] { return onOpen(at("f"), O_WRONLY, [](int fd) { return ::fsync(fd); }); }},
      {"flush", "/f", [&] { return onOpen(at("f"), O_RDONLY, [](int fd) { return ::close(::dup(fd)); }); }},
      {"create", "/new", [&] { return onOpen(at("new"), O_CREAT | O_WRONLY, [](int) { return 0; }); }},
      {"mkdir", "/newdir", [&] { return ::mkdir(at("newdir").c_str(), 0700) != 0 ? errno : 0; }},
      {"mknod", "/fifo", [&] { return ::mkfifo(at("fifo").c_str(), 0600) != 0 ? errno : 0; }},
      {"symlink", "/sym", [&] { return ::symlink("f", at("sym").c_str()) != 0 ? errno : 0; }},
      {"link", "/hard", [&] { return ::link(at("f").c_str(), at("hard").c_str()) != 0 ? errno : 0; }},
      {"unlink", "/f", [&] { return ::unlink(at("f").c_str()) != 0 ? errno : 0; }},
      {"rmdir", "/d", [&] { return ::rmdir(at("d").c_str()) != 0 ? errno : 0; }},
      {"rename", "/f", [&] { return ::rename(at("f").c_str(), at("g").c_str()) != 0 ? errno : 0; }},
      {"rename", "/g", [&] { return ::rename(at("f").c_str(), at("g").c_str()) != 0 ? errno : 0; }},
      {"readlink", "/l", [&] { return ::readlink(at("l").c_str(), buffer, sizeof buffer) < 0 ? errno : 0; }},
      {"chmod", "/f", [&] { return ::chmod(at("f").c_str(), 0600) != 0 ? errno : 0; }},
      {"setattr", "/f", [&] { return ::chmod(at("f").c_str(), 0600) != 0 ? errno : 0; }},
      {"chown", "/f", [&] { return ::lchown(at("f").c_str(), 0, 0) != 0 ? errno : 0; }},
      {"truncate", "/f", [&] { return ::truncate(at("f").c_str(), 0) != 0 ? errno : 0; }},
      {"utimens", "/f", [&] { return ::utimensat(AT_FDCWD, at("f").c_str(), nullptr, 0) != 0 ? errno : 0; }},
      {"access", "/f", [&] { return ::access(at("f").c_str(), R_OK) != 0 ? errno : 0; }},
      {"statfs", "/",
       [&] {
         struct statfs figures {};
         return ::statfs(mnt.c_str(), &figures) != 0 ? errno : 0;
       }},
      {"opendir", "/d", [&] { return onOpen(at("d"), O_RDONLY | O_DIRECTORY, [](int) { return 0; }); }},
      {"readdir", "/d",
       [&] {
         std::vector<std::string> names;
         return listNames(at("d"), &names);
       }},
      {"fsyncdir", "/d", [&] { return onOpen(at("d"), O_RDONLY | O_DIRECTORY, [](int fd) { return ::fsync(fd); }); }},
      {"setxattr", "/f", [&] { return ::setxattr(at("f").c_str(), "user.k", "v", 1, 0) != 0 ? errno : 0; }},
      {"getxattr", "/f", [&] { return ::getxattr(at("f").c_str(), "user.k", buffer, sizeof buffer) < 0 ? errno : 0; }},
      {"listxattr", "/f", [&] { return ::listxattr(at("f").c_str(), buffer, sizeof buffer) < 0 ? errno : 0; }},
      {"removexattr", "/f", [&] { return ::removexattr(at("f").c_str(), "user.k") != 0 ? errno : 0; }},
  };
  for (const Case& c : cases) {
    // The same starting tree for every case.
    ASSERT_TRUE(m.fs->releaseAll());
    std::error_code ignored;
    for (const char* name : {"f", "g", "new", "newdir", "fifo", "sym", "hard", "d", "l"}) {
      std::filesystem::remove_all(m.inBacking(name), ignored);
    }
    writeFile(m.inBacking("f"), "data");
    makeDirs(m.inBacking("d"));
    ASSERT_EQ(::symlink("f", m.inBacking("l").c_str()), 0);
    ASSERT_EQ(::setxattr(m.inBacking("f").c_str(), "user.k", "v", 1, 0), 0) << errnoText(errno);

    ASSERT_TRUE(m.fs->fail(c.op, c.path, EREMOTEIO)) << c.op;
    EXPECT_EQ(c.call(), EREMOTEIO) << c.op << " " << c.path;
    ASSERT_TRUE(m.fs->releaseAll());
    EXPECT_EQ(c.call(), 0) << c.op << " " << c.path << " without the rule";
  }
}

// statfs on the mount gives the FUSE magic, which is how the engine tells a
// file system whose changes can come from elsewhere, and the backing file
// system's own figures.
TEST(FaultFs, StatfsReportsTheFuseMagicAndTheBackingFigures) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  struct statfs onMount {};
  struct statfs backing {};
  ASSERT_EQ(::statfs(m.mountPoint().c_str(), &onMount), 0);
  ASSERT_EQ(::statfs(m.backing().c_str(), &backing), 0);
  EXPECT_EQ(onMount.f_type, kFuseMagic);
  EXPECT_NE(backing.f_type, kFuseMagic);
  EXPECT_EQ(onMount.f_blocks, backing.f_blocks);
  EXPECT_EQ(onMount.f_bsize, backing.f_bsize);
  EXPECT_EQ(onMount.f_files, backing.f_files);
  EXPECT_GE(m.fs->calls("statfs", "/"), 1);
}

// One directory's listing fails while its sibling lists; it heals when the
// rule goes. opendir can fail on its own.
TEST(FaultFs, AFailingListingHoldsNoSibling) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  writeFile(m.inBacking("broken/a"));
  writeFile(m.inBacking("sibling/b"));
  ASSERT_TRUE(m.fs->fail("readdir", "/broken", EIO));
  std::vector<std::string> names;
  EXPECT_EQ(listNames(m.onMount("broken"), &names), EIO);
  EXPECT_EQ(listNames(m.onMount("sibling"), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"b"});
  EXPECT_EQ(lstatError(m.onMount("broken/a")), 0);  // only the listing fails

  ASSERT_TRUE(m.fs->fail("opendir", "/sibling", EACCES));
  EXPECT_EQ(listNames(m.onMount("sibling"), &names), EACCES);
  const int fd = ::open(m.onMount("sibling").c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EACCES);

  ASSERT_TRUE(m.fs->pass("readdir", "/broken"));
  ASSERT_TRUE(m.fs->pass("opendir", "/sibling"));
  EXPECT_EQ(listNames(m.onMount("broken"), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_EQ(listNames(m.onMount("sibling"), &names), 0);
  EXPECT_GE(m.fs->calls("opendir", "/sibling"), 3);
}

// A listing that lists N entries and then fails, as a share that breaks off
// part way: getdents64 gives "." and ".." and N entries, the next call the
// error; readdir(3) gives the N names and then stops with the error.
TEST(FaultFs, AListingBreaksOffAfterNEntries) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i) {
    writeFile(m.inBacking("dir/entry" + std::to_string(i)));
    all.insert("entry" + std::to_string(i));
  }
  ASSERT_TRUE(m.fs->failAfter("/dir", 3, EIO));

  const int fd = ::open(m.onMount("dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << errnoText(errno);
  const Batch first = getdentsOnce(fd);
  ASSERT_GT(first.result, 0) << errnoText(first.error);
  ASSERT_EQ(first.names.size(), 5u);
  EXPECT_EQ(first.names[0], ".");
  EXPECT_EQ(first.names[1], "..");
  for (size_t i = 2; i < first.names.size(); ++i) EXPECT_EQ(all.count(first.names[i]), 1u) << first.names[i];
  const Batch second = getdentsOnce(fd);
  EXPECT_EQ(second.result, -1);
  EXPECT_EQ(second.error, EIO);
  // Healed, the same descriptor goes on where it broke off.
  ASSERT_TRUE(m.fs->releaseAll());
  const Batch rest = getdentsOnce(fd);
  EXPECT_EQ(rest.names.size(), 7u);
  EXPECT_EQ(getdentsOnce(fd).result, 0);
  std::set<std::string> seen(first.names.begin() + 2, first.names.end());
  seen.insert(rest.names.begin(), rest.names.end());
  EXPECT_EQ(seen, all);
  ::close(fd);

  // readdir(3), and a tree rule on a directory below; a directory with fewer
  // entries than allowed still breaks off at its end.
  writeFile(m.inBacking("dir/sub/x"));
  ASSERT_TRUE(m.fs->failAfter(FaultFs::tree("/dir"), 2, ENOTCONN));
  std::vector<std::string> names;
  EXPECT_EQ(listNames(m.onMount("dir"), &names), ENOTCONN);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(listNames(m.onMount("dir/sub"), &names), ENOTCONN);
  EXPECT_EQ(names, std::vector<std::string>{"x"});
}

// Names with a newline, '%', '?', spaces, a literal "%25" and invalid UTF-8:
// a rule on one hits that name and no other.
TEST(FaultFs, RulesHitOddNamesExactly) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  const std::string odd = "odd\nname %?\xff";
  const std::string lookalike = "odd%0Aname %25%3F%FF";  // what the odd name looks like encoded
  writeFile(m.inBacking(odd + "/inside"));
  writeFile(m.inBacking(lookalike + "/inside"));
  ASSERT_TRUE(m.fs->fail("getattr", FaultFs::tree("/" + odd), EACCES));
  EXPECT_EQ(lstatError(m.onMount(odd)), EACCES);
  EXPECT_EQ(lstatError(m.onMount(odd + "/inside")), EACCES);
  EXPECT_EQ(lstatError(m.onMount(lookalike)), 0);
  EXPECT_EQ(lstatError(m.onMount(lookalike + "/inside")), 0);
  EXPECT_GE(m.fs->calls("getattr", FaultFs::tree("/" + odd)), 2);
  ASSERT_TRUE(m.fs->pass("getattr", FaultFs::tree(odd + "/")));  // the same scope, spelt loosely
  EXPECT_EQ(lstatError(m.onMount(odd + "/inside")), 0);
  // A name holding "." or ".." as a whole is refused: no call carries one.
  EXPECT_FALSE(m.fs->fail("getattr", "/a/../b", EIO));
  EXPECT_FALSE(m.fs->fail("no-such-operation", "/a", EIO));
  EXPECT_TRUE(m.fs->releaseAll());  // the channel is still in step after the refusals
}

// inotify on the mount sees what is made through it and nothing made in the
// backing directory: the engine's tests rely on this to make changes that
// only a rescan can find.
TEST(FaultFs, InotifyOnTheMountSeesOnlyChangesMadeThroughIt) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  makeDirs(m.inBacking("watched"));
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, m.onMount("watched").c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0)
      << errnoText(errno);
  // Behind the mount first: an event for it would be queued before the one
  // for the file made through the mount, which is then waited for.
  writeFile(m.inBacking("watched/behind.txt"));
  writeFile(m.onMount("watched/through.txt"));
  std::vector<std::string> created;
  waitUntil(
      [&] {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(notify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && (event->mask & IN_CREATE) != 0) created.emplace_back(event->name);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return std::find(created.begin(), created.end(), "through.txt") != created.end();
      },
      10000);
  ::close(notify);
  EXPECT_EQ(created, std::vector<std::string>{"through.txt"});
  EXPECT_EQ(lstatError(m.onMount("watched/behind.txt")), 0);  // it is there all the same
}
