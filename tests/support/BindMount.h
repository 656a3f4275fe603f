// BindMount: the directory `from` bind-mounted at `at` (the same directories
// reached by a second path) for one test, unmounted (lazily, whatever still
// holds it) when the object goes, or earlier with unmount(). Needs root in
// this mount namespace; mounted() tells whether it worked and why() why not.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/ErrnoText.h"

namespace testsupport {

class BindMount {
 public:
  BindMount(const std::string& from, std::string at) : at_(std::move(at)) {
    mounted_ = ::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~BindMount() { unmount(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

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
