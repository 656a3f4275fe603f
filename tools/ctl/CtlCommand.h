// The command line of kelvra-ctl, turned into one request for the agent's
// control endpoint. Pure functions; no I/O.
#pragma once

#include <string>
#include <vector>

namespace ctl {

struct CtlInvocation {
  int port = 0;
  bool raw = false;
  bool help = false;
  bool status = false;  // the status command: printed as a table (or raw)
  bool watch = false;   // status --watch: redrawn every second on a terminal
  std::string method;  // "GET" or "POST"
  std::string target;  // "/backup/verify?absPath=%2Fa%20b"
  std::string body;    // POST only: compact JSON
};

extern const char* const kCtlUsage;

// Every byte but the unreserved ones (ASCII letters, digits, "-._~") as %XX.
std::string percentEncode(const std::string& text);

// Reads args (without the program name). `envPort` is KELVRA_PORT's value;
// relative paths are taken below `cwd`. False with *error set for a usage
// error.
bool parseCtlArguments(const std::vector<std::string>& args, const std::string& envPort, const std::string& cwd,
                       CtlInvocation* invocation, std::string* error);

}  // namespace ctl
