// cleanLogText: a log message made safe to write as one line of the log.
// Messages carry text from outside (request targets and bodies, file names,
// replies of peers), and a log reader must be able to trust that every line
// is one message of the agent, of readable length, in valid UTF-8.
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest message kept whole, in bytes.
constexpr std::size_t kLogMessageLimit = 16 * 1024;

// True when cleanLogText would return the message unchanged (the common case,
// checked without copying).
bool isCleanLogText(std::string_view message, std::size_t limit = kLogMessageLimit);

// The message with
//  - every control byte (0x00-0x1F, 0x7F) written as an escape: "\n", "\r",
//    "\t", or "\xHH" for the others, so a line feed inside a value cannot
//    start a forged line; a CR LF that ends the message is kept, as the exit
//    line carries one;
//  - every ill-formed UTF-8 sequence replaced by U+FFFD;
//  - when the result is longer than limit, only its first limit bytes (cut on
//    a character boundary) followed by "… (<n> bytes)", n being the length
//    of the message as given.
std::string cleanLogText(std::string_view message, std::size_t limit = kLogMessageLimit);
