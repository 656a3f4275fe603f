// kelvra_faultfs through real mounts: hung calls hold only their callers
// and go on as the next rule says, a caller killed while hung dies at once,
// and nothing is left mounted or running after the test, after SIGTERM or
// after the daemon died. Needs root, /dev/fuse and the program (built with
// libfuse3); skipped otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ErrnoText.h"
#include "tests/support/FaultFs.h"
#include "tests/support/FaultFsTesting.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

using faultfs_testing::isMountedAt;
using faultfs_testing::listNames;
using faultfs_testing::lstatError;
using faultfs_testing::Mounted;
using faultfs_testing::processGone;
using faultfs_testing::sorted;
using testsupport::FaultFs;
using testsupport::makeDirs;
using testsupport::readFile;
using testsupport::TestDir;
using testsupport::waitUntil;
using testsupport::writeFile;

// A hung lstat of one entry holds its caller, and only it: the entry beside
// it answers, and so does the control channel. Released, the call goes on.
TEST(FaultFs, AHungLstatHoldsOnlyItsCaller) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  writeFile(m.inBacking("dir/slow"));
  writeFile(m.inBacking("dir/fast"));
  ASSERT_TRUE(m.fs->hang("getattr", "/dir/slow"));
  auto hung = std::async(std::launch::async, [&] { return lstatError(m.onMount("dir/slow")); });
  ASSERT_TRUE(m.fs->waitHung("getattr", "/dir/slow", 1, 10000));
  EXPECT_EQ(lstatError(m.onMount("dir/fast")), 0);
  std::vector<std::string> names;
  EXPECT_EQ(listNames(m.onMount("dir"), &names), 0);
  EXPECT_EQ(names, sorted({"fast", "slow"}));
  EXPECT_EQ(m.fs->hung("*", FaultFs::tree("/")), 1);
  EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(m.fs->releaseAll());
  EXPECT_EQ(hung.get(), 0);

  // A hung call goes on as the rule that replaces the hang says.
  ASSERT_TRUE(m.fs->hang("getattr", "/dir/slow"));
  auto failing = std::async(std::launch::async, [&] { return lstatError(m.onMount("dir/slow")); });
  ASSERT_TRUE(m.fs->waitHung("getattr", "/dir/slow", 1, 10000));
  ASSERT_TRUE(m.fs->fail("getattr", "/dir/slow", ETIMEDOUT));
  EXPECT_EQ(failing.get(), ETIMEDOUT);
}

// A listing that never answers holds its caller only: the directory's
// entries can still be looked at, its parent listed, its sibling entered.
TEST(FaultFs, AHungListingHoldsOnlyItsCaller) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  writeFile(m.inBacking("top/sub/inside"));
  writeFile(m.inBacking("top/other/x"));
  ASSERT_TRUE(m.fs->hang("readdir", "/top/sub"));
  std::vector<std::string> hungNames;
  auto hung = std::async(std::launch::async, [&] { return listNames(m.onMount("top/sub"), &hungNames); });
  ASSERT_TRUE(m.fs->waitHung("readdir", "/top/sub", 1, 10000));
  EXPECT_EQ(lstatError(m.onMount("top/sub/inside")), 0);
  std::vector<std::string> names;
  EXPECT_EQ(listNames(m.onMount("top"), &names), 0);
  EXPECT_EQ(names, sorted({"other", "sub"}));
  EXPECT_EQ(listNames(m.onMount("top/other"), &names), 0);
  EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(m.fs->pass("readdir", "/top/sub"));
  EXPECT_EQ(hung.get(), 0);
  EXPECT_EQ(hungNames, std::vector<std::string>{"inside"});
}

// Many callers hung at once in one tree (more than libfuse's usual ten
// worker threads): every other path still answers, and all go on together.
TEST(FaultFs, ManyHungCallsHoldNoOtherPath) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  constexpr int kHung = 24;
  for (int i = 0; i < kHung; ++i) writeFile(m.inBacking("stuck/f" + std::to_string(i)));
  writeFile(m.inBacking("free/g"), "free");
  // Everything below /stuck hangs, but not /stuck itself: a hung lookup of
  // the directory would hold every path through it in the kernel, before
  // the calls could reach the daemon at all.
  ASSERT_TRUE(m.fs->hang("*", FaultFs::tree("/stuck")));
  ASSERT_TRUE(m.fs->pass("*", "/stuck"));
  std::vector<std::future<int>> callers;
  for (int i = 0; i < kHung; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&, i] { return lstatError(m.onMount("stuck/f" + std::to_string(i))); }));
  }
  ASSERT_TRUE(m.fs->waitHung("*", FaultFs::tree("/stuck"), kHung, 20000)) << m.fs->hung("*", FaultFs::tree("/"));
  EXPECT_EQ(readFile(m.onMount("free/g")), "free");
  writeFile(m.onMount("free/h"), "written meanwhile");
  EXPECT_EQ(readFile(m.inBacking("free/h")), "written meanwhile");
  ASSERT_TRUE(m.fs->releaseAll());
  for (std::future<int>& caller : callers) EXPECT_EQ(caller.get(), 0);
}

// A caller killed while its call hangs in the daemon dies at once (the
// daemon answers the kernel's interrupt), instead of waiting unkillable
// until the call is released.
TEST(FaultFs, ACallerKilledWhileHungDiesAtOnce) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  writeFile(m.inBacking("trap"));
  ASSERT_TRUE(m.fs->hang("getattr", "/trap"));
  const std::string trap = m.onMount("trap");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat st {};
    ::lstat(trap.c_str(), &st);
    ::_exit(0);
  }
  ASSERT_TRUE(m.fs->waitHung("getattr", "/trap", 1, 10000));
  ::kill(child, SIGKILL);
  int status = 0;
  const bool reaped = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000, 5);
  if (!reaped) {
    m.fs->releaseAll();
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(reaped) << "the killed caller stayed until its call was released";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return m.fs->hung("*", FaultFs::tree("/")) == 0; }, 10000));
}

// The destructor leaves nothing behind, also with a call still hung: the
// call goes on, the mount is gone from the table and the daemon is reaped.
TEST(FaultFs, NothingIsLeftMountedOrRunning) {
  TestDir dir("kelvra-faultfs");
  makeDirs(dir / "backing/sub");
  makeDirs(dir / "mount");
  writeFile(dir / "backing/sub/f");
  pid_t pid = -1;
  std::string mountPoint;
  std::future<int> hung;
  int openDir = -1;
  {
    FaultFs fs(dir / "backing", dir / "mount");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    pid = fs.pid();
    mountPoint = fs.mountPoint();
    ASSERT_TRUE(isMountedAt(mountPoint));
    // A directory still open when the daemon stops: the daemon frees its
    // handle all the same (an ASan build checks at its exit).
    openDir = ::open((dir / "mount/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(openDir, 0) << errnoText(errno);
    ASSERT_TRUE(fs.hang("getattr", "/sub/f"));
    hung = std::async(std::launch::async, [&] { return lstatError(dir / "mount/sub/f"); });
    ASSERT_TRUE(fs.waitHung("getattr", "/sub/f", 1, 10000));
  }
  if (openDir >= 0) ::close(openDir);
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(isMountedAt(mountPoint));
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(lstatError(dir / "mount/sub"), ENOENT);  // the bare directory again
}

// A daemon that dies (killed, as a crash would end it) leaves a mount whose
// calls fail at once rather than hang, and the destructor takes it away.
TEST(FaultFs, ADeadDaemonLeavesNoMountThatHangs) {
  TestDir dir("kelvra-faultfs");
  makeDirs(dir / "backing");
  makeDirs(dir / "mount");
  writeFile(dir / "backing/f");
  std::string mountPoint;
  {
    FaultFs fs(dir / "backing", dir / "mount");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    mountPoint = fs.mountPoint();
    const pid_t pid = fs.pid();
    fs.kill();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(lstatError(dir / "mount/f"), ENOTCONN);
    EXPECT_FALSE(fs.fail("getattr", "/f", EIO));  // nobody to tell
  }
  EXPECT_FALSE(isMountedAt(mountPoint));
}

// SIGTERM to the daemon: a hung call goes on and is answered, the mount
// goes, the exit status is 0 (the destructor checks it). Calls after the
// stop fail: nobody answers them any more.
TEST(FaultFs, SigtermReleasesHungCallsAndUnmounts) {
  Mounted m;
  SKIP_UNLESS_MOUNTED(m);
  writeFile(m.inBacking("f"), "content");
  const int fd = ::open(m.onMount("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << errnoText(errno);
  ASSERT_TRUE(m.fs->hang("read", "/f"));
  auto reader = std::async(std::launch::async, [&] {
    char buffer[64];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    return got < 0 ? "error: " + errnoText(errno) : std::string(buffer, static_cast<size_t>(got));
  });
  ASSERT_TRUE(m.fs->waitHung("read", "/f", 1, 10000));
  ASSERT_EQ(::kill(m.fs->pid(), SIGTERM), 0);
  EXPECT_EQ(reader.get(), "content");
  EXPECT_TRUE(waitUntil([&] { return !isMountedAt(m.fs->mountPoint()); }, 10000));
  ::close(fd);
}

// Starting without what it needs says why, so a test can skip.
TEST(FaultFs, SaysWhyWhenItCannotMount) {
  TestDir dir("kelvra-faultfs");
  makeDirs(dir / "mount");
  FaultFs fs(dir / "no-such-backing", dir / "mount");
  EXPECT_FALSE(fs.mounted());
  EXPECT_FALSE(isMountedAt(dir / "mount"));
  const char* program = std::getenv("KELVRA_FAULTFS_BINARY");
  if (::geteuid() == 0 && program != nullptr && program[0] != '\0') {
    // The program ran and said what was wrong.
    EXPECT_NE(fs.why().find("no-such-backing"), std::string::npos) << fs.why();
  } else {
    EXPECT_FALSE(fs.why().empty());
  }
}
