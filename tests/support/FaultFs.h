// FaultFs: a FUSE mount for one test that passes every call through to a
// backing directory, or fails or hangs the calls a test names, changed while
// the test runs. It runs the program kelvra_faultfs (KELVRA_FAULTFS_BINARY,
// set by CTest when libfuse3 was there to build it) and steers it over one
// end of a socket pair, so no other process can, and so the program stops
// by itself when the test process goes, however it goes.
//
//   FaultFs fs(backing.path(), mountPoint);
//   if (!fs.mounted()) GTEST_SKIP() << fs.why();
//   ASSERT_TRUE(fs.fail("readdir", "/sub", EIO));
//   ASSERT_TRUE(fs.hang("getattr", FaultFs::tree("/slow")));
//   ASSERT_TRUE(fs.waitHung("getattr", FaultFs::tree("/slow"), 1, 10000));
//
// Paths are below the mount root and may hold any byte but NUL ("/" is the
// root; "a/b", "/a/b" and "/a/b/" are the same). Operations are named as
// the daemon names them (tests/support/faultfs/FaultProtocol.h): lookup,
// getattr (an lstat looks the name up, then asks for its attributes; a
// getattr rule covers both), setattr (chmod, chown, truncate, utimens),
// readlink, mknod, mkdir, unlink, rmdir, symlink, rename, link, open,
// create, read, write, flush, release, fsync, opendir, readdir, releasedir,
// fsyncdir, statfs, access, setxattr, getxattr, listxattr, removexattr, or
// "*" for all. The kernel caches nothing: every lstat, open and listing
// reaches the daemon. A listing is at least two readdir calls (the entries,
// then the empty answer that ends it); count opendir to count listings. A
// tree rule covers its top directory too, and a hung lookup of a directory
// holds every path through it in the kernel before its calls reach the
// daemon: to hang what is inside, pass the top ("*" on the exact path).
//
// Each rule call returns once the rule is in force (false when the daemon
// could not be told). The destructor lets every hung call go on, detaches
// the mount (lazily, so nothing inside can hold it), ends the program by its
// pid and waits for it, and fails the test if the program did not stop
// cleanly; it also detaches a mount the program left behind when it died.
// Mounting needs root and /dev/fuse: mounted() and why() say, so a test can
// skip. Any thread may call the members; the control calls are serialised.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace testsupport {

class FaultFs {
 public:
  // The scope of a rule or a count: one path, or with tree() the path and
  // everything below it. Made from a plain path without a cast, on purpose.
  struct Target {
    Target(const char* at) : path(at) {}             // NOLINT(google-explicit-constructor)
    Target(std::string at) : path(std::move(at)) {}  // NOLINT(google-explicit-constructor)
    std::string path;
    bool tree = false;
  };
  static Target tree(std::string path);

  FaultFs(std::string backingDir, std::string mountPoint);
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The mount point as the mount table has it (symbolic links resolved).
  const std::string& mountPoint() const { return mountPoint_; }
  pid_t pid() const { return pid_; }

  bool fail(const std::string& op, const Target& at, int error);
  // readdir of `at` lists `entries` entries (after "." and "..") and then
  // fails with `error`: getdents64 gives those, and the next call the error.
  bool failAfter(const Target& at, std::uint64_t entries, int error);
  // Matching calls wait in the daemon until a rule for them changes or
  // releaseAll(); then they go on as the new rule says.
  bool hang(const std::string& op, const Target& at);
  // Matching calls pass through (the default; below a failing tree too).
  bool pass(const std::string& op, const Target& at);
  // Waits until at least `count` matching calls hang now.
  bool waitHung(const std::string& op, const Target& at, std::uint64_t count, int timeoutMs);
  // Calls seen so far that match (-1 when the daemon cannot be asked).
  long long calls(const std::string& op, const Target& at);
  // Calls hanging now that match (-1 when the daemon cannot be asked).
  long long hung(const std::string& op, const Target& at);
  // Every rule dropped: every call passes, every hung call goes on.
  bool releaseAll();
  // releaseAll(), and the counts back to 0.
  bool clear();
  // Ends the program with SIGKILL, as a crash would: the mount stays, and
  // every call on it fails (ENOTCONN) until the destructor detaches it.
  void kill();

 private:
  // One command line; its answer, or empty when the daemon did not answer.
  std::string ask(const std::string& line, int timeoutMs) EXCLUDES(mutex_);
  bool askOk(const std::string& line, int timeoutMs = kAnswerMs);
  long long askNumber(const std::string& line);
  // Reaps the program within timeoutMs; false when it is still running.
  bool reap(int timeoutMs);
  void detachIfOurs();

  static constexpr int kAnswerMs = 20000;

  std::string backing_;
  std::string mountPoint_;
  bool mounted_ = false;
  std::string why_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool killed_ = false;
  int mountId_ = 0;
  mf::Mutex mutex_;
  mf::UniqueFd control_ GUARDED_BY(mutex_);
  std::string pending_ GUARDED_BY(mutex_);
};

}  // namespace testsupport
