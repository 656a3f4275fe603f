// A real browser page on another local port tries to steer the agent: a
// WebSocket handshake, fetches, an image and a form-like POST, each carrying
// a command. Headless Chromium (Debian's, installed by the project's
// scripts) loads the page; the agent must refuse every one of them.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Envelope.h"
#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"

using testsupport::AgentProcess;
using testsupport::expectEnvelope;
using testsupport::TestDir;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The attacks, each writing what it saw into the page, which the browser
// prints once its virtual time has run out.
std::string attackPage(int agentPort, const std::string& folder) {
  const std::string agent = "127.0.0.1:" + std::to_string(agentPort);
  const std::string byName = "localhost:" + std::to_string(agentPort);
  return R"(<html><body><pre id="out"></pre><script>
const out = [];
const say = (what) => { out.push(what); document.getElementById('out').textContent = out.join('\n'); };
function socket(url, name) {
  try {
    const ws = new WebSocket(url);
    ws.onopen = () => say(name + ' opened');
    ws.onerror = () => say(name + ' refused');
  } catch (e) { say(name + ' threw'); }
}
socket('ws://)" + agent + R"(/backup/deletePath?absPath=)" + folder + R"(', 'delete over websocket');
socket('ws://)" + byName + R"(/backup/pause?absPath=)" + folder + R"(', 'pause over websocket');
fetch('http://)" + agent + R"(/backup/logout', {mode: 'no-cors'}).then(() => say('logout fetched'), () => say('logout failed'));
fetch('http://)" + agent + R"(/backup/verify?absPath=/').then(r => r.text()).then(t => say('verify read ' + t), () => say('verify unreadable'));
fetch('http://)" + agent + R"(/backup/login', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
  body: JSON.stringify({workerPort: 'http://evil.example', pcHost: 'http://evil.example', platform: 'p', version: 1, uid: 9})})
  .then(() => say('login posted'), () => say('login failed'));
const img = new Image();
img.onload = () => say('quit image loaded');
img.onerror = () => say('quit image refused');
img.src = 'http://)" + agent + R"(/backup/quit';
// The page ends once /hold answers: its fetch keeps the browser's virtual
// time from running out while the WebSocket handshakes are answered in real
// time (they hold no virtual time of their own).
fetch('/hold').then(() => say('done'), () => say('done'));
</script></body></html>)";
}

// The web-page requests the agent's log tells of: lines in full and the
// counts of the summaries.
int refusedPageRequests(const std::string& log) {
  int total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("refused a request sent by a web page: ") != std::string::npos) {
      ++total;
      continue;
    }
    const std::size_t summary = line.find("refused ");
    if (summary == std::string::npos || line.find(" sent by web pages in the last ") == std::string::npos) continue;
    std::string digits;
    for (std::size_t i = summary + 8;
         i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == ','); ++i) {
      if (line[i] != ',') digits += line[i];
    }
    if (!digits.empty()) total += std::stoi(digits);
  }
  return total;
}

}  // namespace

TEST(BrowserPage, APageOnAnotherLocalPortCannotSteerTheAgent) {
  ASSERT_EQ(access(kChromium, X_OK), 0) << "scripts/install-deps.sh installs Debian's chromium";
  // The refusals after the first are summed up a second later, not a minute.
  AgentProcess::Options agentOptions;
  agentOptions.env["KELVRA_REFUSAL_LOG_SECONDS"] = "1";
  AgentProcess agent(agentOptions);
  TestDir tree;
  const std::string folder = tree / "docs";
  testsupport::writeFile(folder + "/a.txt");
  const nlohmann::json add = {{"backupDirs", {{{"dirId", 1}, {"backupDir", folder}, {"cloudDirName", "c"}}}}};
  expectEnvelope(agent.post("/backup/addPath", add.dump()), 0, "");
  ASSERT_TRUE(agent.waitForLog("[静态备份线程] 检索备份结束.", 10000));

  const std::string page = attackPage(agent.port(), folder);
  peerkit::LocalHttpServer site([&page](const peerkit::HttpRequestRecord& request) {
    peerkit::CannedResponse response;
    if (request.target == "/hold") {
      response.delayMs = 5000;
      return response;
    }
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = page;
    return response;
  });
  TestDir profile("kelvra-chromium");
  testsupport::ProcessOptions options;
  options.argv = {kChromium,
                  "--headless",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + profile.path(),
                  "--virtual-time-budget=10000",
                  "--dump-dom",
                  site.baseUrl() + "/attack.html"};
  testsupport::ChildProcess browser(options);
  const std::string dom = browser.readAll(90000);
  ASSERT_TRUE(browser.wait(30000));
  ASSERT_NE(dom.find("done"), std::string::npos) << "the page ran to its end:\n" << dom;
  EXPECT_NE(dom.find("delete over websocket refused"), std::string::npos) << dom;
  EXPECT_NE(dom.find("pause over websocket refused"), std::string::npos) << dom;
  EXPECT_NE(dom.find("verify unreadable"), std::string::npos) << dom;
  EXPECT_NE(dom.find("quit image refused"), std::string::npos) << dom;

  // Every request reached the agent and was refused before any command ran:
  // the first in full, the others in summaries.
  ASSERT_TRUE(testsupport::waitUntil([&] { return refusedPageRequests(agent.log()) >= 6; }, 15000)) << agent.log();
  EXPECT_GE(agent.countInLog("refused a request sent by a web page: "), 1);
  const std::string log = agent.log();
  for (const char* command : {"deletePath", "pause", "logout", "login", "quit", "verify"}) {
    EXPECT_EQ(log.find(std::string("Received: /backup/") + command), std::string::npos) << command;
  }
  // Still running, the folder still registered and not paused: registering
  // it again starts no second scan.
  expectEnvelope(agent.get("/backup/verify?absPath=/"), 5003, "is root dir!");
  expectEnvelope(agent.post("/backup/addPath", add.dump()), 0, "");
  // What is checked is that no scan starts: a bounded wait for one that
  // would, then the log with all it wrote meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string after = agent.logThroughNow();
  ASSERT_FALSE(after.empty());
  const std::string started = "[静态备份线程] 开始检索文件夹：" + folder;
  EXPECT_NE(after.find(started), std::string::npos);
  EXPECT_EQ(after.find(started), after.rfind(started)) << "one scan only";
}
