// The real agent binary: argument checks, the start-up document and the log.
// Every run has its own home (KELVRA_BACKUP_HOME) and its own executable
// name, so runs in parallel never end each other.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AgentProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tools/peerkit/LocalWsServer.h"

using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::TestDir;

namespace {

// The pid separates test processes and the counter separates runs within one process, so no two
// live runs share a name.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "kbp-start-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// One run of the agent in a private home. The members are initialised in declaration order, and
// executable is built from home and name, so it has to stay below both.
struct AgentRun {
  TestDir home{"kelvra-home"};
  std::string name = uniqueName();
  std::string executable = home / name;

  AgentRun() {
    // A symlink gives the binary its own argv[0] base name, which is what the single-instance
    // check compares, without copying the file.
    if (symlink(testsupport::agentBinary().c_str(), executable.c_str()) != 0) throw std::runtime_error("symlink");
  }

  std::string logPath() const {
    return home.path() + "/Library/Application Support/kelvra/CPP/Logs/backup.provider.log";
  }
  std::string log() const { return testsupport::readFile(logPath()); }

  // Runs the agent with the given arguments and returns its exit code (-1 when
  // it did not end within the time).
  int run(const std::vector<std::string>& args, int timeoutMs = 10000) {
    ProcessOptions options;
    options.argv = {executable};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["KELVRA_BACKUP_HOME"] = home.path();
    ChildProcess child(options);
    // Output is read before waiting, so a child that writes a lot can't block on a full pipe. Each
    // of the two steps has the full timeout, so a run may take up to twice timeoutMs.
    stdoutText = child.readAll(timeoutMs);
    if (!child.wait(timeoutMs)) return -1;
    // A child ended by a signal also reports -1, so callers that expect 0 rule out both a timeout
    // and a crash.
    return child.exitCode();
  }

  std::string stdoutText;
};

// Messages of the log in order, without the timestamp, name and level.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  // The two groups keep the level and the text, so an info line with text "x" becomes "info x".
  // Lines of any other shape are dropped, which means the exact comparisons below cover only
  // well-formed log lines.
  static const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KelvraBackupProvider\] \[(\w+)\] (.*))");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // Accepts a last line that has no newline yet.
    if (end == std::string::npos) end = log.size();
    const std::string text = log.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(text, match, line)) out.push_back(match[1].str() + " " + match[2].str());
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(StartupBinary, TooFewArgumentsAreLoggedAndEndTheProcess) {
  // Runs with no argument and then with one. The exit code is 0 even for this error, so the log is
  // what tells the outcomes apart.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"{}"}}) {
    AgentRun agent;
    EXPECT_EQ(agent.run(args), 0);
    // argv[0] is logged like the other arguments, so even the run without arguments has one such
    // line before the error.
    std::vector<std::string> expected = {"info 参数:" + agent.executable};
    for (const std::string& arg : args) expected.push_back("info 参数:" + arg);
    expected.push_back("error 参数错误");
    EXPECT_EQ(messages(agent.log()), expected);
    EXPECT_EQ(agent.stdoutText, "");
  }
}

TEST(StartupBinary, RunFlagZeroOrNotNumericEndsSilently) {
  for (const char* flag : {"0", "abc", ""}) {
    AgentRun agent;
    EXPECT_EQ(agent.run({R"({"wHost":"ws://127.0.0.1:1/"})", flag}), 0) << flag;
    // Comparing the whole list shows that the agent stops right after logging its three arguments,
    // with no error line and nothing about the push host.
    EXPECT_EQ(messages(agent.log()),
              (std::vector<std::string>{"info 参数:" + agent.executable, R"(info 参数:{"wHost":"ws://127.0.0.1:1/"})",
                                        std::string("info 参数:") + flag}))
        << flag;
  }
}

TEST(StartupBinary, BadStartupDocumentsEndWithAnErrorLine) {
  for (const char* document : {"not json", "[1]", "{}", R"({"wHost":3})"}) {
    AgentRun agent;
    // The flag "1x" gets past the run check, unlike "abc" above, so a number with trailing text is
    // accepted and the document is parsed.
    EXPECT_EQ(agent.run({document, "1x"}), 0) << document;
    const std::vector<std::string> lines = messages(agent.log());
    // Three argument lines (executable, document, flag) come first, which puts the error at index
    // 3.
    ASSERT_EQ(lines.size(), 4u) << agent.log();
    EXPECT_EQ(lines[3].rfind("error json parse error ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(std::string(", content is not valid json: ") + document), std::string::npos);
    EXPECT_EQ(agent.log().find("备份盘进程退出"), std::string::npos) << "no exit line on this path";
  }
}

TEST(StartupBinary, EmptyHostEndsWithoutAnyFurtherLine) {
  AgentRun agent;
  EXPECT_EQ(agent.run({R"({"wHost":""})", "1"}), 0);
  const std::vector<std::string> lines = messages(agent.log());
  // The three are the argument lines alone: an empty host is not reported as an error, unlike a
  // missing or non-string one.
  EXPECT_EQ(lines.size(), 3u) << agent.log();
  EXPECT_EQ(agent.stdoutText, "") << "the port is never opened";
}

TEST(StartupBinary, ASecondCopyEndsTheFirstAndNothingElse) {
  const std::string name = "kbp-copy-" + std::to_string(getpid());
  testsupport::AgentProcess::Options options;
  // Both copies get the same executable name, since that name is what makes the second treat the
  // first as another instance.
  options.executableName = name;
  testsupport::AgentProcess first(options);

  // Bystanders: a command line that merely contains the name, and a copy of
  // the agent under another name.
  ProcessOptions bystander;
  bystander.argv = {"/bin/sh", "-c", "sleep 60 # " + name};
  bystander.captureStdout = false;
  ChildProcess shell(bystander);
  testsupport::AgentProcess otherName;

  // Started last, so that the first copy and both bystanders already exist when it looks for other
  // instances.
  testsupport::AgentProcess second(options);
  EXPECT_TRUE(first.process().wait(10000)) << "the first copy must be ended";
  EXPECT_EQ(first.process().exitCode(), -1) << "ended by a signal";
  EXPECT_FALSE(shell.wait(200));
  EXPECT_FALSE(otherName.process().wait(100));
  EXPECT_FALSE(second.process().wait(100));
  EXPECT_TRUE(second.waitForLog("killed other instance, pid " + std::to_string(first.process().pid()), 5000));
}

TEST(StartupBinary, OpenFileLimitRaisedToTheHardLimit) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited hard limit can't be matched as digits below, and one of 256 or less leaves no
  // room to see the soft limit rise.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
  testsupport::AgentProcess::Options options;
  // Starts the agent with a soft limit of 256 and the hard limit unchanged, so a soft value equal
  // to the hard one can only come from the agent raising it.
  options.launcher = {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(limit.rlim_max)};
  testsupport::AgentProcess agent(options);
  // prlimit replaces itself with the command it launches, so the child's pid is the agent's own.
  // The kernel lists the soft limit before the hard one.
  const std::string limits = testsupport::readFile("/proc/" + std::to_string(agent.process().pid()) + "/limits");
  std::regex line(R"(Max open files\s+(\d+)\s+(\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(limits, match, line)) << limits;
  EXPECT_EQ(match[1].str(), std::to_string(limit.rlim_max)) << "the soft limit";
  EXPECT_EQ(match[2].str(), std::to_string(limit.rlim_max));
}

TEST(StartupBinary, ANulByteInThePushHostIsRefused) {
  AgentRun agent;
  EXPECT_EQ(agent.run({std::string(R"({"wHost":"ws://127.0.0.1:1/\u0000x"})"), "1"}), 0);
  EXPECT_NE(agent.log().find("without NUL bytes, content is not valid json: "), std::string::npos) << agent.log();
  EXPECT_EQ(agent.stdoutText, "") << "the port is never opened";
}

// Standard output belongs to the port announcement, also for a user that has
// no home directory (whose log cannot be opened at all): everything else
// goes to standard error.
TEST(StartupBinary, StandardOutputCarriesOnlyThePortLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as a user without a home";
  peerkit::LocalWsServer push;
  // That user may not reach the build (a clone in root's home, mode 0700):
  // it runs a copy where anybody can.
  TestDir reachable("kelvra-bin");
  ASSERT_EQ(::chmod(reachable.path().c_str(), 0755), 0);
  const std::string agent = reachable / std::filesystem::path(testsupport::agentBinary()).filename().string();
  std::filesystem::copy_file(testsupport::agentBinary(), agent);
  ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);
  ProcessOptions options;
  options.argv = {agent, R"({"wHost":")" + push.uri() + R"("})", "1"};
  // With both variables unset and a uid missing from the user database, the agent has no source
  // left for a home directory.
  options.unsetEnv = {"HOME", "KELVRA_BACKUP_HOME"};
  options.runAsUid = 54321;  // no entry in the user database
  options.runAsGid = 54321;
  ChildProcess child(options);
  std::string line;
  // Taking the port line first means the later read returns only what came after it, up to and
  // including shutdown, and that must be empty.
  ASSERT_TRUE(child.readLine(&line, 10000));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"fileServicePort":\d{4}\})"))) << line;
  child.kill(SIGTERM);
  EXPECT_EQ(child.readAll(10000), "");
  ASSERT_TRUE(child.wait(10000));
  // Exit code 0 shows that SIGTERM led to an orderly exit; the signal's default action would have
  // given -1.
  EXPECT_EQ(child.exitCode(), 0);
}
