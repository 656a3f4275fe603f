// ScopedMount: a file system mounted at a directory for one test and
// unmounted (lazily, whatever still holds it) when the object goes, or
// earlier with unmount(). Mounting needs root in this mount namespace;
// mounted() tells whether it worked and why() why not. TmpfsMount and
// BindMount are the kinds the tests make.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/ErrnoText.h"

namespace testsupport {

class ScopedMount {
 public:
  ScopedMount(const char* source, std::string at, const char* type, unsigned long flags, const char* data)
      : at_(std::move(at)) {
    mounted_ = ::mount(source, at_.c_str(), type, flags, data) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~ScopedMount() { unmount(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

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
