// BindMount: the directory `from` bind-mounted at `at` for one test, the
// same directories reached by a second path (see ScopedMount).
#pragma once

#include <string>
#include <utility>

#include "tests/support/ScopedMount.h"

namespace testsupport {

class BindMount : public ScopedMount {
 public:
  BindMount(const std::string& from, std::string at)
      : ScopedMount(from.c_str(), std::move(at), nullptr, MS_BIND, nullptr) {}
};

}  // namespace testsupport
