// The client secret the tests give both the agent and the peer kit.
#pragma once

#include <string>

namespace testsupport {

inline const std::string kSecret = "kelvra-test-secret-0123456789abcdefgh";

}  // namespace testsupport
