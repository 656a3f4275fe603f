// TmpfsMount: a small tmpfs mounted at a directory for one test and
// unmounted (lazily, whatever still holds it) when the object goes, or
// earlier with unmount(). Mounting needs root in this mount namespace;
// mounted() tells whether it worked and why() why not.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/ErrnoText.h"

namespace testsupport {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::string at) : at_(std::move(at)) {
    mounted_ = ::mount("kelvra-test", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~TmpfsMount() { unmount(); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string why() const { return errnoText(error_); }
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string at_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace testsupport
