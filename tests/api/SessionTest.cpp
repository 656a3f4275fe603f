// Login, logout, quit and the push channel's give-up, through the real agent
// binary with a real upload worker, desktop worker and push host.
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Envelope.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peers/PeerKit.h"

using testsupport::AgentProcess;
using testsupport::expectEnvelope;
using testsupport::HttpReply;
using testsupport::TestDir;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// The peer kit's upload worker, accepting every batch, with the server that
// keeps each request and the paths it took.
struct Worker {
  peers::UploadWorkerServer upload{testsupport::kSecret};
  peerkit::LocalHttpServer& server = upload.server();
  std::set<std::string> paths() const {
    const std::vector<std::string> accepted = upload.worker().acceptedPaths();
    return std::set<std::string>(accepted.begin(), accepted.end());
  }
};

std::string loginBody(const std::string& worker, const std::string& pc, std::int64_t uid = 1001) {
  return nlohmann::json({{"workerPort", worker}, {"pcHost", pc}, {"platform", "linux"}, {"version", 2}, {"uid", uid}})
      .dump();
}

std::string addBody(const std::string& folder) {
  return nlohmann::json({{"backupDirs", {{{"dirId", 1}, {"backupDir", folder}, {"cloudDirName", "cloud"}}}}}).dump();
}

std::string lastLogLine(const std::string& log) {
  std::string trimmed = log;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

}  // namespace

TEST(Session, LoginLogoutLoginAndQuitDuringALargeScan) {
  Worker worker;
  peerkit::LocalHttpServer desktop;
  TestDir tree;
  writeFile(tree / "docs/a.txt");
  for (int i = 0; i < 20000; ++i) writeFile(tree / ("large/d" + std::to_string(i % 100) + "/f" + std::to_string(i)));
  AgentProcess agent;
  ASSERT_TRUE(agent.pushHost()->waitForMessages(1, 10000));
  EXPECT_EQ(agent.pushHost()->messages()[0].text, "ping");

  expectEnvelope(agent.post("/backup/login", loginBody(worker.server.baseUrl(), desktop.baseUrl())), 0, "");
  expectEnvelope(agent.post("/backup/addPath", addBody(tree / "docs")), 0, "");
  ASSERT_TRUE(waitUntil([&] { return worker.paths().count(tree / "docs/a.txt") == 1; }, 10000));
  // The scans below are told apart by their count of end lines.
  const std::string scanEnd = "[静态备份线程] 检索备份结束.";
  ASSERT_TRUE(agent.waitForLog(scanEnd, 10000));

  expectEnvelope(agent.get("/backup/logout"), 0, "logout succeed.");
  expectEnvelope(agent.get("/backup/logout"), 0, "logout succeed.");
  const size_t afterLogout = worker.server.requestCount();
  // Logged out, a registered folder is scanned but nothing is sent.
  expectEnvelope(agent.post("/backup/addPath", addBody(tree / "docs")), 0, "");
  // The scan is the only work that could send; once it has ended, what was
  // sent is final.
  ASSERT_TRUE(waitUntil([&] { return agent.countInLog(scanEnd) == 2; }, 10000));
  const std::string loggedOut = agent.log();
  const std::string lastScanEnd = loggedOut.substr(loggedOut.rfind(scanEnd), scanEnd.size() + 16);
  EXPECT_EQ(lastScanEnd, scanEnd + " 文件数量:1 ") << "walked while logged out";
  EXPECT_EQ(worker.server.requestCount(), afterLogout);

  // An incomplete login stores what it got but leaves the agent logged out.
  expectEnvelope(agent.post("/backup/login", R"({"workerPort":"http://127.0.0.1:1","uid":5})"), 65535,
                 "invalid request json.");
  expectEnvelope(agent.get("/backup/start?absPath=" + tree.path() + "/docs"), 0, "GET request successful.");
  ASSERT_TRUE(waitUntil([&] { return agent.countInLog(scanEnd) == 3; }, 10000));
  EXPECT_EQ(worker.server.requestCount(), afterLogout);

  // A complete login: uploads flow again.
  expectEnvelope(agent.post("/backup/login", loginBody(worker.server.baseUrl(), desktop.baseUrl())), 0, "");
  writeFile(tree / "docs/b.txt");
  expectEnvelope(agent.get("/backup/start?absPath=" + tree.path() + "/docs"), 0, "GET request successful.");
  ASSERT_TRUE(waitUntil([&] { return worker.paths().count(tree / "docs/b.txt") == 1; }, 10000));

  // The push heartbeat has come by now or comes within its 10 s period.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& message : agent.pushHost()->messages()) {
          if (message.text == R"({"data":null,"type":"backup_disk_ping"})") return true;
        }
        return false;
      },
      15000));

  // Quit while a large full scan runs: the reply comes, the process ends
  // with the exit line as its last log line.
  expectEnvelope(agent.post("/backup/addPath", addBody(tree / "large")), 0, "");
  ASSERT_TRUE(waitUntil([&] { return worker.server.requestCount() > afterLogout + 2; }, 20000));
  const auto quitAt = std::chrono::steady_clock::now();
  expectEnvelope(agent.get("/backup/quit?x=1"), 0, "quit succeed.");
  EXPECT_EQ(agent.waitForExit(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(5));
  const std::string exitLine = "[KelvraBackupProvider] [info] ------备份盘进程退出------\r\n\n";
  const std::string log = agent.log();
  ASSERT_GE(log.size(), exitLine.size());
  EXPECT_EQ(log.substr(log.size() - exitLine.size()), exitLine) << "the exit line is the last line";
}

TEST(Session, LoginBodiesAndDefaultPathReports) {
  peerkit::LocalHttpServer desktop;
  TestDir tree;
  writeFile(tree / "one/a", "123");
  writeFile(tree / "two/b", "12");
  AgentProcess agent;
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"not json", 65535, "Invalid request param"},
      {R"({"uid":1e310})", 65535, "Invalid request param"},  // a number beyond double: a parse failure
      {"[1]", 65535, "invalid request json."},
      {R"({"workerPort":"w","pcHost":"x","platform":"p","version":1,"uid":1e300})", 65535, "invalid request json."},
      {R"({"workerPort":1,"pcHost":"x","platform":"p","version":1,"uid":1})", 65535, "invalid request json."},
      {R"({"workerPort":"w","pcHost":"x","platform":"p","version":"1","uid":1})", 65535, "invalid request json."},
  };
  for (const Case& c : cases) expectEnvelope(agent.post("/backup/login", c.body), c.code, c.message);

  nlohmann::json login = nlohmann::json::parse(loginBody("http://127.0.0.1:1", desktop.baseUrl()));
  login["defaultPaths"] = {tree / "one", tree / "two", 7};
  expectEnvelope(agent.post("/backup/login", login.dump()), 0, "");
  ASSERT_TRUE(desktop.waitForRequests(2, 10000));
  std::set<std::string> bodies;
  for (const auto& request : desktop.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies,
            (std::set<std::string>{"{\"absPath\":\"" + tree.path() + "/one\",\"fileCount\":1,\"totalSize\":3}",
                                   "{\"absPath\":\"" + tree.path() + "/two\",\"fileCount\":1,\"totalSize\":2}"}));
  EXPECT_TRUE(agent.waitForLog("[查询线程] 开始查询默认备份路径：" + tree.path() + "/one", 5000));
}

TEST(Session, WithoutAPushHostTheAgentEndsAfterThreeReconnectPeriods) {
  // Two agents at once: nothing listening, and a secure URI the plain client
  // refuses at every attempt.
  AgentProcess::Options refused;
  refused.ownPushHost = false;
  refused.pushUri = "ws://127.0.0.1:1/push";
  AgentProcess::Options secure = refused;
  secure.pushUri = "wss://127.0.0.1:1/push";
  const auto start = std::chrono::steady_clock::now();
  AgentProcess first(refused);
  AgentProcess second(secure);
  EXPECT_EQ(first.waitForExit(30000), 0);
  const auto firstEnd = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.waitForExit(30000), 0);
  EXPECT_GT(firstEnd, std::chrono::seconds(13));
  EXPECT_LT(firstEnd, std::chrono::seconds(22));

  EXPECT_EQ(first.countInLog("websocket: 连接失败。"), 3);
  EXPECT_EQ(first.countInLog("websocket: 重新连接...  第1次"), 1);
  EXPECT_EQ(first.countInLog("websocket: 重新连接...  第2次"), 1);
  EXPECT_EQ(second.countInLog("could not create connection because: "), 3);
  for (AgentProcess* agent : {&first, &second}) {
    EXPECT_NE(lastLogLine(agent->log()).find("------备份盘进程退出------"), std::string::npos);
  }
}

// A desktop session that ends sends SIGTERM (or SIGHUP), a terminal Ctrl-C:
// each stops the work like quit, flushes what the log still held and ends
// with the exit line and status 0.
TEST(Session, TerminationSignalsEndTheAgentLikeQuit) {
  Worker worker;
  TestDir tree;
  for (int i = 0; i < 3000; ++i) writeFile(tree / ("large/d" + std::to_string(i % 30) + "/f" + std::to_string(i)));
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const int signal : signals) {
    AgentProcess::Options options;
    // Nothing is flushed by the timer while the test runs.
    options.env["KELVRA_LOG_FLUSH_SECONDS"] = "600";
    agents.push_back(std::make_unique<AgentProcess>(options));
    AgentProcess& agent = *agents.back();
    expectEnvelope(agent.post("/backup/login", loginBody(worker.server.baseUrl(), "http://127.0.0.1:1")), 0, "");
    expectEnvelope(agent.post("/backup/addPath", addBody(tree / "large")), 0, "");
    expectEnvelope(agent.get("/backup/verify?absPath=/marker-" + std::to_string(signal)), 5005,
                   "file does not exist!");
  }
  for (std::size_t i = 0; i < agents.size(); ++i) agents[i]->process().kill(signals[i]);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(signals[i]);
    AgentProcess& agent = *agents[i];
    EXPECT_EQ(agent.waitForExit(10000), 0);
    const std::string log = agent.log();
    EXPECT_NE(log.find("Received: /backup/verify?absPath=/marker-" + std::to_string(signals[i])), std::string::npos)
        << "lines buffered before the signal reach the file";
    EXPECT_NE(log.find("signal " + std::to_string(signals[i]) + " received, stopping"), std::string::npos);
    EXPECT_NE(lastLogLine(log).find("------备份盘进程退出------"), std::string::npos) << lastLogLine(log);
  }
}

// The nonce of the authentication key comes from a generator seeded anew at
// every start: two starts never send the same first key.
TEST(Session, TwoStartsSendDifferentFirstNonces) {
  TestDir tree;
  writeFile(tree / "docs/a.txt");
  std::vector<std::string> nonces;
  for (int run = 0; run < 2; ++run) {
    Worker worker;
    AgentProcess agent;
    expectEnvelope(agent.post("/backup/login", loginBody(worker.server.baseUrl(), "http://127.0.0.1:1")), 0, "");
    expectEnvelope(agent.post("/backup/addPath", addBody(tree / "docs")), 0, "");
    ASSERT_TRUE(worker.server.waitForRequests(1, 10000));
    const std::string key = worker.server.requests()[0].header("auth-key");
    const std::size_t first = key.find('-');
    const std::size_t second = key.find('-', first + 1);
    ASSERT_NE(second, std::string::npos) << key;
    nonces.push_back(key.substr(first + 1, second - first - 1));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}
