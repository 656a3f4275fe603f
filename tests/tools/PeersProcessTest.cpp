// kelvra-peers as a process: its first line, the control endpoints, its
// exits, and the real agent talking to it (push channel, signed upload
// tasks recorded so the agent's rescan submits nothing).
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/TestDir.h"
#include "tests/support/TestSecret.h"
#include "tests/tools/ToolProcess.h"

using testsupport::AgentProcess;
using testsupport::ChildProcess;
using testsupport::TestDir;
using tooltest::eventually;
using tooltest::httpCall;

namespace {

using testsupport::kSecret;

// One kelvra-peers process and the URLs of its first line.
class PeersProcess {
 public:
  // Starts the process and waits up to 30 s for its first line. Nothing is thrown or asserted on a
  // bad start: the URLs just stay empty, so a test has to check started() before it uses them.
  explicit PeersProcess(const std::vector<std::string>& extraArgs, const std::string& home,
                        const std::string& secret = kSecret) {
    testsupport::ProcessOptions options;
    options.argv = {tooltest::kPeersBinary, "--home", home};
    options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
    options.env["KELVRA_CLIENT_SECRET"] = secret;
    // This variable can also name a home, so it is taken out of the child's environment and --home
    // alone decides where the database goes.
    options.unsetEnv = {"KELVRA_BACKUP_HOME"};
    process_ = std::make_unique<ChildProcess>(options);
    if (!process_->readLine(&firstLine_, 30000)) return;
    // regex_match must cover the whole line, so key order, the loopback address and the absence of
    // spaces are all part of the contract. The three groups are the push, worker and desktop URLs
    // in that order.
    static const std::regex pattern(
        R"re(^\{"push":"(ws://127\.0\.0\.1:\d+/push)","worker":"(http://127\.0\.0\.1:\d+)","desktop":"(http://127\.0\.0\.1:\d+)"\}$)re");
    std::smatch match;
    if (std::regex_match(firstLine_, match, pattern)) {
      push_ = match[1];
      worker_ = match[2];
      desktop_ = match[3];
    }
  }

  // The three URLs are assigned together or not at all, so testing one of them is enough.
  bool started() const { return !worker_.empty(); }
  const std::string& firstLine() const { return firstLine_; }
  const std::string& push() const { return push_; }
  const std::string& worker() const { return worker_; }
  const std::string& desktop() const { return desktop_; }
  ChildProcess& process() { return *process_; }
  int port(const std::string& url) const { return std::stoi(url.substr(url.rfind(':') + 1)); }

  // The exit code after the process ends, or -1 when it does not within the time.
  int waitForExit(int timeoutMs) { return process_->wait(timeoutMs) ? process_->exitCode() : -1; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string firstLine_, push_, worker_, desktop_;
};

}  // namespace

TEST(PeersProcessTest, FirstLineIsTheJsonAnnouncementAndSigtermEndsWithStatusZero) {
  TestDir home("kelvra-peers-proc");
  PeersProcess peers({"--worker-mode", "delay:5", "--uid", "77"}, home.path());
  ASSERT_TRUE(peers.started()) << "first line: " << peers.firstLine();

  std::vector<std::string> lines;
  std::string line;
  // The lines after the JSON come in a fixed order: push, worker with its mode, desktop, database.
  // The loop gives up at the first line that does not arrive within 10 s, and the size check then
  // ends the test before lines[3] could be read out of range.
  for (int i = 0; i < 4 && peers.process().readLine(&line, 10000); ++i) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(peers.push()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(peers.worker()), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("delay:5"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(peers.desktop()), std::string::npos) << lines[2];
  const std::string database = home.path() + "/Library/Application Support/kelvra/kelvra-backup-disk-upload.db";
  EXPECT_NE(lines[3].find(database), std::string::npos) << lines[3];
  // No upload has been sent at this point, so a file found here cannot be the result of a first
  // recorded task.
  struct stat st {};
  EXPECT_EQ(stat(database.c_str(), &st), 0) << "the record database is created at start";

  // The bodies are compared as text, so field order and spacing count too; a new counter in the
  // stats changes this expectation.
  EXPECT_EQ(httpCall("GET", peers.worker() + "/peerkit/stats").body,
            R"({"requests":0,"accepted":0,"failed":0,"badKey":0,"tasks":0,"batches":[]})");
  EXPECT_EQ(httpCall("POST", peers.worker() + "/peerkit/mode", "reject").body, R"({"code":0})");
  EXPECT_EQ(httpCall("GET", peers.desktop() + "/peerkit/reports").body, R"({"reports":[]})");
  EXPECT_EQ(httpCall("GET", peers.worker() + "/peerkit/push/messages").body, R"({"messages":[],"connections":0})");

  // Exit status 0 shows that the signal is handled: under the default action SIGTERM would end the
  // process without a status of its own.
  peers.process().kill(SIGTERM);
  EXPECT_EQ(peers.waitForExit(10000), 0);
  // Event lines follow the announcement on standard output.
  const std::string rest = peers.process().readAll(2000);
  EXPECT_NE(rest.find("worker: mode reject"), std::string::npos) << rest;
  EXPECT_NE(rest.find("stopping (SIGTERM)"), std::string::npos) << rest;
}

TEST(PeersProcessTest, ShutdownRequestEndsWithStatusZeroAndSigintToo) {
  TestDir home("kelvra-peers-proc");
  {
    // Both blocks use the same home one after the other, so the second process has to open the
    // database the first one left behind. started() also shows that --quiet does not suppress the
    // JSON line.
    PeersProcess peers({"--quiet"}, home.path());
    ASSERT_TRUE(peers.started()) << peers.firstLine();
    // The body is checked as well as the exit, so the process has to send its answer before it
    // stops serving.
    EXPECT_EQ(httpCall("POST", peers.worker() + "/peerkit/shutdown").body, R"({"code":0})");
    EXPECT_EQ(peers.waitForExit(10000), 0);
  }
  {
    PeersProcess peers({"--quiet"}, home.path());
    ASSERT_TRUE(peers.started()) << peers.firstLine();
    peers.process().kill(SIGINT);
    EXPECT_EQ(peers.waitForExit(10000), 0);
  }
}

TEST(PeersProcessTest, UsageErrorsExitWithStatusTwo) {
  TestDir home("kelvra-peers-proc");
  // Each row breaks one thing: an unknown mode, a uid that is no number, ports on either side of 0
  // to 65535, an unknown option, an option without its value, and no arguments.
  const std::vector<std::vector<std::string>> cases = {
      {"--home", home.path(), "--worker-mode", "sometimes"},
      {"--home", home.path(), "--uid", "x"},
      {"--home", home.path(), "--worker-port", "70000"},
      {"--home", home.path(), "--push-port", "-1"},
      {"--home", home.path(), "--bogus"},
      {"--home"},
      {},  // no home at all
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {tooltest::kPeersBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The home variable is unset for the sake of the last row, which otherwise could pick up a
    // home from the environment of the test run.
    const tooltest::ToolRun run = tooltest::runTool(argv, {}, {"KELVRA_BACKUP_HOME"}, 20000);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.output, "") << "nothing on standard output for a usage error";
  }
}

TEST(PeersProcessTest, FixedPortTakenExitsWithStatusOne) {
  TestDir home("kelvra-peers-proc");
  PeersProcess first({"--quiet"}, home.path());
  ASSERT_TRUE(first.started());
  // The port comes from the URL of the first process, which is still running, so it is certain to
  // be taken. Status 1 keeps this failure apart from the status 2 of a usage error.
  const tooltest::ToolRun run = tooltest::runTool({tooltest::kPeersBinary, "--home", home.path(), "--quiet",
                                                   "--worker-port", std::to_string(first.port(first.worker()))},
                                                  {}, {}, 20000);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "");
}

TEST(PeersProcessTest, TheAgentsPushChannelDropAndVanish) {
  TestDir home("kelvra-peers-push");
  const std::string events = home / "events.log";
  PeersProcess peers({"--log", events}, home.path());
  ASSERT_TRUE(peers.started()) << peers.firstLine();
  AgentProcess::Options options;
  // The agent is to use the push host of the peers, so the helper is told not to bring its own.
  options.ownPushHost = false;
  options.pushUri = peers.push();
  AgentProcess agent(options);

  // The agent greets the push host.
  ASSERT_TRUE(eventually(20000, [&] {
    const nlohmann::json messages = httpCall("GET", peers.worker() + "/peerkit/push/messages").json();
    return messages.value("connections", 0) == 1 && !messages["messages"].empty();
  }));
  // A dropped connection is opened again by the agent (it retries every 5 s).
  EXPECT_EQ(httpCall("POST", peers.worker() + "/peerkit/push/drop").body, R"({"code":0})");
  // "connections" is a running total, not the number open now: the dropped connection still
  // counts, so the agent's return takes it from 1 to 2.
  EXPECT_TRUE(eventually(30000, [&] {
    return httpCall("GET", peers.worker() + "/peerkit/push/messages").json().value("connections", 0) == 2;
  }));
  // After vanish nothing listens on the push port any more.
  EXPECT_EQ(httpCall("POST", peers.worker() + "/peerkit/push/vanish").body, R"({"code":0})");
  // The push URL has the ws scheme, so an http URL is built from its port. Status 0 means that no
  // HTTP response came back.
  EXPECT_EQ(httpCall("GET", "http://127.0.0.1:" + std::to_string(peers.port(peers.push())) + "/push").status, 0);

  peers.process().kill(SIGTERM);
  EXPECT_EQ(peers.waitForExit(10000), 0);
  // The file is read only after the process has ended, when no more events can be added to it.
  const std::string log = testsupport::readFile(events);
  EXPECT_NE(log.find("push: #1 "), std::string::npos) << log;
  EXPECT_NE(log.find("push: every connection dropped"), std::string::npos) << log;
}

TEST(PeersProcessTest, SignedTasksAreRecordedSoTheAgentsRescanSubmitsNothing) {
  AgentProcess::Options options;
  options.clientSecret = kSecret;
  AgentProcess agent(options);
  // The peers keep their records where this agent looks for them.
  const std::string events = agent.home() + "/events.log";
  // The peers start second because they need the agent's home directory. The agent does not need
  // their addresses until the login below hands them over.
  PeersProcess peers({"--log", events}, agent.home());
  ASSERT_TRUE(peers.started()) << peers.firstLine();

  TestDir folder("kelvra-peers-folder");
  testsupport::writeFile(folder / "a.txt");
  testsupport::writeFile(folder / "sub/b.txt");
  const nlohmann::json login = {
      {"workerPort", peers.worker()}, {"pcHost", peers.desktop()}, {"platform", ""}, {"version", 3}, {"uid", 1001}};
  ASSERT_NE(agent.post("/backup/login", login.dump()).body.find("\"code\":0"), std::string::npos);
  // The extra pair of braces makes backupDirs an array with one object in it; without it the value
  // would be the object itself.
  const nlohmann::json add = {{"backupDirs", {{{"dirId", 1}, {"backupDir", folder.path()}, {"cloudDirName", "c"}}}}};
  ASSERT_NE(agent.post("/backup/addPath", add.dump()).body.find("\"code\":0"), std::string::npos);

  // Signed with the same secret and an empty platform: accepted and recorded.
  const std::string scanEnd = "检索备份结束";
  // The stats are read right after this with no polling, so the test relies on the agent logging
  // the end of a scan after its batch has been answered.
  ASSERT_TRUE(agent.waitForLog(scanEnd, 30000));
  // Two files make three tasks because the directory "sub" is submitted as an entry too: a.txt,
  // sub and sub/b.txt, all in one batch.
  EXPECT_EQ(httpCall("GET", peers.worker() + "/peerkit/stats").body,
            R"({"requests":1,"accepted":1,"failed":0,"badKey":0,"tasks":3,"batches":[3]})");

  // A rescan finds everything recorded: nothing goes out.
  ASSERT_NE(agent.get("/backup/start?absPath=" + folder.path()).body.find("\"code\":0"), std::string::npos);
  // The line of the first scan is already in the log, so the test counts to 2 instead of waiting
  // for the text to appear.
  ASSERT_TRUE(eventually(30000, [&] { return agent.countInLog(scanEnd) == 2; }));
  const nlohmann::json stats = httpCall("GET", peers.worker() + "/peerkit/stats").json();
  // Requests are counted on arrival whatever their outcome, so a total still at 1 means that the
  // rescan sent no batch, not even a refused one.
  EXPECT_EQ(stats["requests"], 1) << stats.dump();

  peers.process().kill(SIGTERM);
  EXPECT_EQ(peers.waitForExit(10000), 0);
  const std::string log = testsupport::readFile(events);
  EXPECT_NE(log.find("worker: upload of 3 tasks from " + folder.path() + ": accepted, 3 recorded"), std::string::npos)
      << log;
}

TEST(PeersProcessTest, AgentWithAnotherSecretIsRefused) {
  TestDir home("kelvra-peers-road");
  PeersProcess peers({"--quiet"}, home.path(), "a-different-secret-0123456789abcdefghi");
  ASSERT_TRUE(peers.started());
  AgentProcess::Options options;
  options.clientSecret = kSecret;
  AgentProcess agent(options);
  TestDir folder("kelvra-peers-folder");
  testsupport::writeFile(folder / "a.txt");
  const nlohmann::json login = {{"workerPort", peers.worker()},
                                {"pcHost", peers.desktop()},
                                {"platform", "linux"},
                                {"version", 1},
                                {"uid", 1001}};
  agent.post("/backup/login", login.dump());
  const nlohmann::json add = {{"backupDirs", {{{"dirId", 1}, {"backupDir", folder.path()}, {"cloudDirName", "c"}}}}};
  agent.post("/backup/addPath", add.dump());
  // The test asks for at least one refusal, not exactly one, as the agent may have sent more by
  // the time of the poll.
  ASSERT_TRUE(eventually(
      20000, [&] { return httpCall("GET", peers.worker() + "/peerkit/stats").json().value("badKey", 0) >= 1; }));
  const nlohmann::json stats = httpCall("GET", peers.worker() + "/peerkit/stats").json();
  EXPECT_EQ(stats["accepted"], 0);
  // This text is the message in the worker's JSON answer, so finding it in the agent's log shows
  // that the agent read the body of the reply.
  EXPECT_TRUE(agent.waitForLog("invalid auth-key", 10000)) << "the agent sees the refusal";
}
