// kelvra-ctl against the real agent binary: readable and raw output, exit
// statuses, paths that must arrive byte for byte, and usage errors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/TestDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peers/PeerKit.h"

using testsupport::AgentProcess;
using testsupport::TestDir;
using tooltest::runTool;
using tooltest::ToolRun;

namespace {

// One agent serves every test of this suite, so logins and added folders outlast the test that
// made them. A test that needs the agent to end must start its own, as CtlQuitTest does.
class CtlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new AgentProcess(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }

  // Puts the shared agent's port before the given arguments, so options such as --raw in args come
  // after --port.
  static ToolRun ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tooltest::kCtlBinary, "--port", std::to_string(agent_->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, {}, {"KELVRA_PORT"});
  }

  static AgentProcess* agent_;
};
AgentProcess* CtlTest::agent_ = nullptr;

TEST_F(CtlTest, SuccessfulCommandPrintsOkAndExitsZero) {
  TestDir folder("kelvra-ctl");
  const ToolRun run = ctl({"verify", folder.path()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "ok: GET request succeed.\n");
}

TEST_F(CtlTest, NonZeroCodePrintsTheErrorAndExitsOne) {
  TestDir folder("kelvra-ctl");
  // The parent folder exists and only its child is missing, so the error is about the path itself.
  const ToolRun run = ctl({"verify", folder / "missing"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "error 5005: file does not exist!\n");
}

TEST_F(CtlTest, RawPrintsTheEnvelopeAsTheAgentSentIt) {
  TestDir folder("kelvra-ctl");
  const std::string missing = folder / "missing";
  const ToolRun run = ctl({"--raw", "verify", missing});
  EXPECT_EQ(run.exitCode, 1);
  // The path goes into this target unencoded, which works because the generated name holds no
  // character that is special in a URL. Asking the agent directly gives the exact bytes that --raw
  // must print, followed by one newline.
  const testsupport::HttpReply direct = agent_->get("/backup/verify?absPath=" + missing);
  EXPECT_EQ(direct.body, R"({"code":5005,"data":null,"message":"file does not exist!"})");
  EXPECT_EQ(run.output, direct.body + "\n");

  // This test never added the folder, and the delete is still expected to answer with code 0.
  const ToolRun ok = ctl({"--raw", "delete", folder.path()});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "{\"code\":0,\"data\":null,\"message\":\"delete dir succeed.\"}\n");
}

TEST_F(CtlTest, PathsWithSpacesAmpersandsAndPercentSignsArriveIntact) {
  TestDir parent("kelvra-ctl");
  // Each character here changes the path if it is sent unencoded: " " ends
  // the request line, "%41" decodes to "A", "+" may read as a space, "#"
  // starts a fragment, "&" and "=" look like further parameters. ("?" cannot
  // be tested: the agent decodes the target before it splits it at "?".)
  const std::string folder = parent / "a & b %41+#=x é";
  // The folder has to exist under its exact name: if any character were changed on the way, verify
  // would look for another path and report error 5005.
  testsupport::makeDirs(folder);
  testsupport::writeFile(folder + "/f", "12345");
  EXPECT_EQ(ctl({"verify", folder}).output, "ok: GET request succeed.\n");

  // The statistics report names the path exactly as the agent received it.
  peerkit::LocalHttpServer desktop([](const peerkit::HttpRequestRecord&) {
    // The server stands in for the desktop side and answers every request with success, while it
    // records the bodies that are checked below.
    peerkit::CannedResponse reply;
    reply.body = R"({"code":0})";
    return reply;
  });
  const ToolRun login = ctl({"login", "--worker", "http://127.0.0.1:1", "--pc", desktop.baseUrl(), "--uid", "5"});
  ASSERT_EQ(login.exitCode, 0) << login.output;
  EXPECT_EQ(login.output, "ok\n");
  const ToolRun query = ctl({"query", folder});
  EXPECT_EQ(query.exitCode, 0);
  // The report may arrive after query has returned, so the test waits for it. The assertion also
  // guards front(), which needs at least one recorded request.
  ASSERT_TRUE(desktop.waitForRequests(1, 20000));
  const nlohmann::json report = nlohmann::json::parse(desktop.requests().front().body);
  // The defaults given to value() make a missing field show up as a mismatch instead of an
  // exception. The folder holds one file of five bytes, hence 1 and 5.
  EXPECT_EQ(report.value("absPath", std::string()), folder);
  EXPECT_EQ(report.value("fileCount", -1), 1);
  EXPECT_EQ(report.value("totalSize", -1), 5);
}

TEST_F(CtlTest, PortComesFromTheEnvironmentWhenNotGiven) {
  TestDir folder("kelvra-ctl");
  const ToolRun run =
      runTool({tooltest::kCtlBinary, "verify", folder.path()}, {{"KELVRA_PORT", std::to_string(agent_->port())}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "ok: GET request succeed.\n");
}

// Status 3 is for an agent that cannot be reached, distinct from 1 for an error the agent reported
// and 2 for wrong usage.
TEST(CtlUnreachableTest, ClosedPortExitsThree) {
  const ToolRun run =
      runTool({tooltest::kCtlBinary, "--port", std::to_string(testsupport::unusedPort()), "verify", "/"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.output, "") << "the failure goes to standard error";
}

TEST(CtlUsageTest, UsageErrorsExitTwoWithoutContactingAnything) {
  // Each row breaks one rule: no command, an unknown command or option, too few or too many
  // operands, an option without its value, a uid that is no number, or a bad port. Ports 0 and
  // 65536 lie just outside the valid range of 1 to 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "1234"},
      {"--port", "1234", "frobnicate"},
      {"--port", "1234", "verify"},
      {"--port", "1234", "verify", "/a", "/b"},
      {"--port", "1234", "quit", "now"},
      {"--port", "1234", "login", "--worker", "http://x"},
      {"--port", "1234", "login", "--worker", "http://x", "--pc", "http://y", "--uid", "ten"},
      {"--port", "1234", "add", "/a", "--id"},
      {"--port", "1234", "add", "/a", "--colour", "red"},
      {"--port", "0", "quit"},
      {"--port", "65536", "quit"},
      {"--port", "x", "quit"},
      {"--verbose", "quit"},
      {"--port", "1234", "status", "--colour"},
      {"--port", "1234", "status", "/a"},
      {"quit"},  // no port at all
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {tooltest::kCtlBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The last row counts as having no port only if KELVRA_PORT does not reach the tool, since the
    // tool would take the port from there.
    const ToolRun run = runTool(argv, {}, {"KELVRA_PORT"});
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.output, "") << testing::PrintToString(args);
  }
}

TEST(CtlQuitTest, AddThenQuitEndsTheAgent) {
  AgentProcess agent;
  TestDir folder("kelvra-ctl");
  const std::string port = std::to_string(agent.port());
  const ToolRun add = runTool({tooltest::kCtlBinary, "--port", port, "add", folder.path(), "--id", "9"});
  EXPECT_EQ(add.exitCode, 0);
  EXPECT_EQ(add.output, "ok\n");
  // The cloud name expected in the log is the last path component: for /var/tmp/kelvra-ctl-ab12cd
  // it is kelvra-ctl-ab12cd. The id given as text must arrive as the number 9.
  const std::string name = folder.path().substr(folder.path().rfind('/') + 1);
  EXPECT_TRUE(agent.waitForLog("Received: /backup/addPath,{\"backupDirs\":[{\"backupDir\":\"" + folder.path() +
                                   "\",\"cloudDirName\":\"" + name + "\",\"dirId\":9}]}",
                               10000))
      << agent.log();
  const ToolRun quit = runTool({tooltest::kCtlBinary, "--port", port, "quit"});
  EXPECT_EQ(quit.exitCode, 0);
  EXPECT_EQ(quit.output, "ok: quit succeed.\n");
  EXPECT_EQ(agent.waitForExit(30000), 0);
  EXPECT_TRUE(agent.waitForLog("------备份盘进程退出------", 10000));
}

// kelvra-ctl on a pseudo-terminal: its output until `until` holds or the
// time is up, then Ctrl-C; the exit status, or -1 when it did not end.
struct TerminalRun {
  std::string output;
  // Stays -1 too when the terminal could not be set up or when a signal ended the child.
  int exitCode = -1;
};

// The parent holds the master side and collects what the child writes to the slave side. Each
// round reads once, sends the interrupt if it is due, and then checks whether the child has ended.
TerminalRun runOnATerminal(const std::vector<std::string>& argv, const std::function<bool(const std::string&)>& until,
                           int timeoutMs) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slavePath = ptsname(master);
  // The pointers borrow the strings of argv. The list is built before fork because the child of a
  // process with several threads may make only async-signal-safe calls until execv, which rules
  // out allocating.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so the slave opened next, without O_NOCTTY,
    // becomes it on Linux.
    setsid();
    const int slave = open(slavePath.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process. 127 marks
    // a failed execv, 126 a terminal that did not open.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  bool interrupted = false;
  int status = 0;
  for (;;) {
    // The 50 ms limit keeps the loop turning while the child is silent, so the deadline and the
    // child's end are still noticed.
    pollfd readable{master, POLLIN, 0};
    if (poll(&readable, 1, 50) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) run.output.append(buffer, static_cast<size_t>(got));
    }
    // The flag makes sure that only one SIGINT is sent, although the condition stays true in later
    // rounds.
    if (!interrupted && (until(run.output) || std::chrono::steady_clock::now() > deadline)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
      break;
    }
    // The child gets ten more seconds to end by itself. With a timeout of 15 s the interrupt comes
    // at about 15 s at the latest and SIGKILL after 25 s, which leaves exitCode at -1.
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(10)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(master);
  return run;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or
// the search would never move on.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// status --watch on a terminal redraws the table every second with a
// progress line for the folder being scanned, and Ctrl-C ends it with
// status 0; elsewhere it prints once, and --raw prints the report as sent.
TEST_F(CtlTest, StatusWatchFollowsAScanOnATerminalAndPrintsOnceElsewhere) {
  // A worker that never answers keeps the folder's scan running.
  peers::UploadWorkerServer worker(testsupport::kSecret, peers::WorkerMode{peers::WorkerMode::kHang, 0});
  TestDir tree("kelvra-ctl");
  const std::string folder = tree / "photos";
  for (int f = 0; f < 2000; ++f) testsupport::writeFile(folder + "/p" + std::to_string(f));
  ASSERT_EQ(ctl({"login", "--worker", worker.baseUrl(), "--pc", "http://127.0.0.1:1", "--uid", "8"}).exitCode, 0);
  ASSERT_EQ(ctl({"add", folder}).exitCode, 0);
  // The first request shows that the scan has reached the worker, which now holds it open.
  // Watching earlier could miss the scan.
  ASSERT_TRUE(worker.server().waitForRequests(1, 20000));

  const std::string port = std::to_string(agent_->port());
  const std::string progress = "scanning " + folder + ": ";
  const TerminalRun watched = runOnATerminal(
      {tooltest::kCtlBinary, "--port", port, "status", "--watch"},
      [&](const std::string& output) { return occurrences(output, "\x1b[H\x1b[2J") >= 3; }, 15000);
  EXPECT_EQ(watched.exitCode, 0) << watched.output;
  EXPECT_GE(occurrences(watched.output, "\x1b[H\x1b[2J"), 3u) << "redrawn every second";
  // The watch may be interrupted as soon as the third clear-screen sequence is read, before the
  // table after it. Only the first two drawings are sure to be complete, hence 2 here and 3 above.
  EXPECT_GE(occurrences(watched.output, progress), 2u) << watched.output;
  EXPECT_NE(watched.output.find("/s, "), std::string::npos) << "a rate from the second report on";
  EXPECT_NE(watched.output.find("scanning  "), std::string::npos) << "the folder's row";

  const ToolRun once = ctl({"status", "--watch"});
  EXPECT_EQ(once.exitCode, 0);
  EXPECT_EQ(once.output.find('\x1b'), std::string::npos) << "no terminal, no redraw";
  EXPECT_EQ(occurrences(once.output, "agent    "), 1u) << once.output;
  EXPECT_NE(once.output.find(folder), std::string::npos);
  EXPECT_EQ(once.output.find(progress), std::string::npos);

  const ToolRun raw = ctl({"status", "--raw"});
  EXPECT_EQ(raw.exitCode, 0);
  // With exceptions off, text that is not JSON gives a discarded value, which the next assertion
  // reports together with the output.
  const nlohmann::json envelope = nlohmann::json::parse(raw.output, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << raw.output;
  // No other test of this suite adds a folder to the shared agent, so this one is expected at
  // index 0.
  EXPECT_EQ(envelope["data"]["folders"][0].value("path", std::string()), folder);

  // The agent outlives this test, so the folder and the login are taken back before the tree and
  // the worker go.
  EXPECT_EQ(ctl({"delete", folder}).exitCode, 0);
  EXPECT_EQ(ctl({"logout"}).exitCode, 0);
}

}  // namespace
