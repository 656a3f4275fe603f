// AgentProcess: the real agent binary started by a test, with a home of its
// own (KELVRA_BACKUP_HOME), an executable name of its own (a symlink, so
// parallel runs never end each other) and, unless told otherwise, a push host
// of its own so it does not give up. The destructor ends the process by its
// pid if it still runs.
//
// Also a minimal HTTP/1.0 client for the control endpoint: one request per
// connection, the reply read until the agent closes the connection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tests/support/TestSecret.h"
#include "tools/peerkit/LocalWsServer.h"

namespace testsupport {

struct HttpReply {
  bool received = false;  // false when nothing came back
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const;
};

// Sends `bytes` to 127.0.0.1:port and returns everything until the peer
// closes (or the time runs out).
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 20000);
HttpReply parseReply(const std::string& raw);
using HeaderList = std::vector<std::pair<std::string, std::string>>;
HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                      const HeaderList& headers = {}, int timeoutMs = 20000);

class AgentProcess {
 public:
  struct Options {
    bool ownPushHost = true;  // start a LocalWsServer and name it in "wHost"
    std::string pushUri;      // used when ownPushHost is false
    std::string startupJson;  // overrides the document built from the push URI
    std::string runFlag = "1";
    std::string clientSecret = kSecret;
    std::map<std::string, std::string> env;
    bool waitForPort = true;            // read the port announcement before returning
    std::string executableName;         // the agent's argv[0] base name; unique when empty
    std::vector<std::string> launcher;  // a command that execs the agent, e.g. {"/usr/bin/prlimit", ...}
    std::string home;                   // the agent's home; a fresh folder of its own when empty
  };

  AgentProcess();
  explicit AgentProcess(const Options& options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  const std::string& announcement() const { return announcement_; }
  const std::string& home() const { return homePath_; }
  std::string logPath() const;
  std::string log() const;
  // The log with every line the agent wrote before the call, although it
  // flushes only now and then: a request is sent whose receipt the agent
  // logs, and the log is read once that line is in it (empty on time-out).
  std::string logThroughNow(int timeoutMs = 10000) const;
  bool waitForLog(const std::string& part, int timeoutMs) const;
  int countInLog(const std::string& part) const;
  peerkit::LocalWsServer* pushHost() { return pushHost_.get(); }
  ChildProcess& process() { return *process_; }
  const std::string& clientSecret() const { return clientSecret_; }
  const std::string& executable() const { return executable_; }

  HttpReply get(const std::string& target, const HeaderList& headers = {}, int timeoutMs = 20000) const;
  HttpReply post(const std::string& target, const std::string& body, const HeaderList& headers = {},
                 int timeoutMs = 20000) const;

  // Waits for the process to end; its exit code, or -1 (killed / time-out).
  int waitForExit(int timeoutMs);

 private:
  std::unique_ptr<TestDir> ownHome_;
  std::string homePath_;
  std::unique_ptr<peerkit::LocalWsServer> pushHost_;
  std::unique_ptr<ChildProcess> process_;
  std::string clientSecret_;
  std::string executable_;
  std::string announcement_;
  int port_ = 0;
};

}  // namespace testsupport
