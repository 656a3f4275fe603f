// HungFuseMount: a FUSE file system whose daemon never answers, which is
// what a network share looks like when its server goes away: every call
// that reaches it (a stat, an open, a directory listing) waits. Mounted for
// one test, as root only (mounted() and why() tell); release() ends the
// connection, so every waiting call fails at once, and unmounts lazily. The
// test must release it before it touches the mount point itself, and before
// its directory is removed (the destructor releases it too).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/ErrnoText.h"

namespace testsupport {

class HungFuseMount {
 public:
  explicit HungFuseMount(std::string at) : at_(std::move(at)) {
    // Close-on-exec: a program the test starts must not keep the connection.
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("kelvra-hung", at_.c_str(), "fuse.kelvra-hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    mounted_ = true;
  }
  ~HungFuseMount() { release(); }
  HungFuseMount(const HungFuseMount&) = delete;
  HungFuseMount& operator=(const HungFuseMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string why() const { return errnoText(error_); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string at_;
  int fd_ = -1;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace testsupport
