// The whole road on one machine: the real agent binary, the project's peer
// kit (push host, upload worker, desktop worker) and the real record
// database, sharing one home.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/PeerKitProcess.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

namespace e2e {

using testsupport::waitUntil;

// The home, the peer kit and an agent, with helpers for the commands.
class Road {
 public:
  explicit Road(const std::string& workerMode = "accept", const std::string& agentSecret = "");
  ~Road();

  testsupport::PeerKitProcess& peers() { return *peers_; }
  testsupport::AgentProcess& agent() { return *agent_; }
  const std::string& home() const { return home_.path(); }
  const std::string& tree() const { return tree_.path(); }

  // Starts (or restarts, after the previous agent ended) the agent, with
  // these variables added to its environment, through `launcher` (a
  // command that execs the agent with the arguments it is given) if any.
  void startAgent(const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& launcher = {});
  void stopAgent();

  nlohmann::json login(std::int64_t uid = 1001);
  nlohmann::json add(const std::string& folder, std::int64_t id = 1);
  nlohmann::json command(const std::string& name, const std::string& folder);

  // The accepted task paths, as a set.
  std::set<std::string> accepted() const;
  // Every entry below folder that a full scan submits (temporary names
  // excluded), folder itself not included.
  static std::set<std::string> entriesOf(const std::string& folder);
  // The modification times the worker recorded for `path` of `folder`, in
  // the order it recorded them.
  std::vector<long long> recordedTimes(const std::string& folder, const std::string& path,
                                       std::int64_t uid = 1001) const;
  // Waits until the worker has seen no request for quietMs.
  bool waitQuiet(int quietMs, int timeoutMs);

 private:
  testsupport::TestDir home_{"kelvra-e2e-home"};
  testsupport::TestDir tree_{"kelvra-e2e-tree"};
  std::string agentSecret_;
  std::unique_ptr<testsupport::PeerKitProcess> peers_;
  std::unique_ptr<testsupport::AgentProcess> agent_;
};

// A test's length in seconds from the environment variable `name`; unset,
// not a number or not positive: `fallback`.
int secondsFromEnv(const char* name, int fallback);
// Appends `text` to the file at path (made when absent); a failure is left
// to the checks that follow.
void appendTo(const std::string& path, const std::string& text);

// An entry of a folder at the end of a churn, and its lstat then.
struct FinalEntry {
  std::string path;
  struct stat st {};
};
// Every entry below folder that the agent backs up (temporary names left
// out), with its lstat.
void entriesBelow(const std::string& folder, std::vector<FinalEntry>* out);
// The entries whose last version did not reach the worker, each with why:
// what the worker saw of the entry when it last took it (its inode, and for
// all but directories its change time at full resolution) is not what is
// there now. A directory's change time moves with its entries, which are
// checked on their own.
std::vector<std::string> notCurrent(const std::vector<FinalEntry>& entries,
                                    const std::vector<testsupport::PeerKitProcess::SeenTask>& seen);

}  // namespace e2e
