// Helpers for the tests that run the tools as processes: the binaries under
// test, one run of a tool to its end, and HTTP requests to the peer kit.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/CUrlHttpClient.h"
#include "tests/support/Process.h"

namespace tooltest {

inline const std::string kPeersBinary = KELVRA_PEERS_BINARY;
inline const std::string kCtlBinary = KELVRA_CTL_BINARY;

struct ToolRun {
  bool finished = false;  // ended within the time given
  int exitCode = -1;
  std::string output;  // standard output
};

inline ToolRun runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                       const std::vector<std::string>& unsetEnv = {}, int timeoutMs = 60000) {
  testsupport::ProcessOptions options;
  options.argv = argv;
  options.env = env;
  options.unsetEnv = unsetEnv;
  testsupport::ChildProcess process(options);
  ToolRun run;
  run.output = process.readAll(timeoutMs);
  run.finished = process.wait(timeoutMs);
  if (run.finished) run.exitCode = process.exitCode();
  return run;
}

struct HttpResult {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline HttpResult httpCall(const std::string& method, const std::string& url, const std::string& body = "") {
  CUrlHttpClient client;
  client.setUrl(url);
  client.setTotalTimeout(20000);
  if (method == "GET") {
    client.doGet("", 5000);
  } else {
    client.doPost(body, 5000);
  }
  return {client.responseCode(), client.responseBody()};
}

// Polls `condition` every 20 ms until it holds or the time runs out.
template <typename Condition>
bool eventually(int timeoutMs, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tooltest
