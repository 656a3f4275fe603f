// TmpfsMount: a small tmpfs mounted at a directory for one test (see
// ScopedMount).
#pragma once

#include <string>
#include <utility>

#include "tests/support/ScopedMount.h"

namespace testsupport {

class TmpfsMount : public ScopedMount {
 public:
  explicit TmpfsMount(std::string at) : ScopedMount("kelvra-test", std::move(at), "tmpfs", 0, "size=8m") {}
};

}  // namespace testsupport
