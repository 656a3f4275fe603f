// PeerKitProcess: the project's local peer kit (kelvra-peers) started by a
// test: push host, upload worker and desktop worker in one process, sharing
// the agent's home so the worker writes the record database the agent reads.
// The destructor ends it by its pid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TestSecret.h"

namespace testsupport {

class PeerKitProcess {
 public:
  struct Options {
    std::string home;
    std::string secret = kSecret;
    std::int64_t uid = 1001;
    std::string workerMode = "accept";
  };

  explicit PeerKitProcess(const Options& options);
  ~PeerKitProcess();

  const std::string& pushUri() const { return pushUri_; }
  const std::string& workerUrl() const { return workerUrl_; }
  const std::string& desktopUrl() const { return desktopUrl_; }
  int workerPort() const { return workerPort_; }
  int desktopPort() const { return desktopPort_; }

  // Control endpoints; null JSON when the peer kit did not answer.
  nlohmann::json stats() const;
  std::vector<std::string> tasks() const;
  // Each accepted task with what the worker saw of the entry when it took
  // it (lstat), in order.
  struct SeenTask {
    std::string path;
    bool gone = true;
    std::uint64_t inode = 0;
    long long ctimeNs = 0;
  };
  std::vector<SeenTask> seenTasks() const;
  nlohmann::json reports() const;
  nlohmann::json pushMessages() const;
  bool setWorkerMode(const std::string& mode) const;
  bool dropPushConnections() const;
  bool vanishPushHost() const;
  bool reset() const;
  ChildProcess& process() { return *process_; }

 private:
  nlohmann::json getJson(int port, const std::string& target) const;
  bool post(const std::string& target, const std::string& body) const;

  std::unique_ptr<ChildProcess> process_;
  std::string pushUri_;
  std::string workerUrl_;
  std::string desktopUrl_;
  int workerPort_ = 0;
  int desktopPort_ = 0;
};

// The kelvra-peers binary, from KELVRA_PEERS_BINARY (set by CTest).
std::string peersBinary();
// The kelvra-ctl binary, from KELVRA_CTL_BINARY (set by CTest).
std::string ctlBinary();

}  // namespace testsupport
