// The command line of kelvra-peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/peers/UploadWorker.h"

namespace peers {

struct PeerKitOptions {
  std::string home;    // the agent's home: the record database lies below it
  std::string secret;  // the client secret of the authentication key
  std::int64_t uid = 1001;
  int pushPort = 0;  // 0: chosen by the kernel
  int workerPort = 0;
  int desktopPort = 0;
  WorkerMode mode;
  std::string logPath;  // event lines go here instead of standard output
  bool quiet = false;   // no event lines at all
  bool help = false;
};

extern const char* const kPeerKitUsage;

// Reads args (without the program name). --home falls back to `envHome`,
// --secret to `envSecret`. False with *error set for a usage error.
bool parsePeerKitOptions(const std::vector<std::string>& args, const std::string& envHome, const std::string& envSecret,
                         PeerKitOptions* options, std::string* error);

}  // namespace peers
