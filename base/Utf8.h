// UTF-8 checks for text that comes from outside (file names, request
// targets): the JSON serialiser and the desktop application's log readers
// expect valid UTF-8. Stateless, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

bool isValid(std::string_view text);
// A copy in which every ill-formed subsequence is replaced by U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace utf8
