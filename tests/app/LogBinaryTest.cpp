// The real agent binary and its log file: a home whose file system fills up
// and gets its space back, and homes where the log cannot be opened at all
// (what standard error says, and what the status reports).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/Process.h"
#include "tests/support/ScopedMount.h"
#include "tests/support/TestDir.h"
#include "tests/support/TmpfsMount.h"
#include "tools/peerkit/LocalWsServer.h"

using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::TestDir;

namespace logbinary {

constexpr const char* kLogUnderHome = "/Library/Application Support/kelvra/CPP/Logs/backup.provider.log";
constexpr int kOtherUser = 54321;  // no entry in the user database

// Writes to path until the file system is full.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

using testsupport::linesOf;

// While the disk is full every command is still answered; afterwards the
// file holds whole lines only, and one line says how many were lost.
TEST(LogBinary, AFullDiskLosesWholeMessagesOnlyAndTheLogSaysHowMany) {
  TestDir home("kelvra-home");
  testsupport::TmpfsMount disk(home.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
  testsupport::AgentProcess::Options options;
  options.home = home.path();
  testsupport::AgentProcess agent(options);
  ASSERT_FALSE(agent.logThroughNow().empty());

  fill(home / "filler");
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    const testsupport::HttpReply reply = agent.post("/backup/kelvra-full-" + std::to_string(i), "");
    ASSERT_EQ(reply.status, 200) << "request " << i << " unanswered: " << reply.raw;
  }
  ASSERT_EQ(::unlink((home / "filler").c_str()), 0);
  EXPECT_EQ(agent.get("/backup/quit").status, 200);
  EXPECT_EQ(agent.waitForExit(10000), 0);

  static const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KelvraBackupProvider\] \[(info|warning|error)\] (.*))");
  static const std::regex received(R"(Received: /backup/kelvra-full-(\d+),)");
  static const std::regex refused(
      R"(\{"code":402,"data":null,"message":"POST api:/backup/kelvra-full-(\d+) failed\."\})");
  static const std::regex notice(R"((\d+) log messages? could not be written: No space left on device)");
  std::set<int> requestsLogged;
  int refusalsLogged = 0;
  std::vector<long long> told;
  const std::vector<std::string> lines = linesOf(agent.log());
  ASSERT_FALSE(lines.empty());
  bool afterExitLine = false;
  std::string lastPayload;
  for (std::string current : lines) {
    // The exit line ends in a CR LF of its own, before the line end.
    if (afterExitLine && current.empty()) continue;
    afterExitLine = !current.empty() && current.back() == '\r';
    if (afterExitLine) current.pop_back();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(current, parts, line)) << "a torn line: " << current;
    const std::string payload = parts[2].str();
    lastPayload = payload;
    std::smatch found;
    if (std::regex_match(payload, found, notice)) {
      told.push_back(std::stoll(found[1].str()));
    } else if (std::regex_match(payload, found, received)) {
      EXPECT_TRUE(requestsLogged.insert(std::stoi(found[1].str())).second);
    } else if (std::regex_match(payload, found, refused)) {
      ++refusalsLogged;
    } else {
      EXPECT_EQ(payload.find("kelvra-full-"), std::string::npos) << "a torn message: " << current;
    }
  }
  const long long missing = 2LL * kRequests - static_cast<long long>(requestsLogged.size()) - refusalsLogged;
  ASSERT_GT(missing, 0) << "the file system never filled up";
  ASSERT_EQ(told.size(), 1u) << "one notice for the whole time the disk was full";
  // The agent may have lost a line of its own besides those of the requests.
  EXPECT_GE(told[0], missing);
  EXPECT_LE(told[0], missing + 10);
  EXPECT_EQ(lastPayload, "------备份盘进程退出------") << "the exit line ends the log";
}

// The first missing directory on the way to dir, or empty when all exist.
std::string firstMissing(const std::string& dir) {
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return prefix;
    if (end == std::string::npos) return std::string();
  }
}

struct LogOpenRun {
  std::string standardError;
  nlohmann::json logFile;  // the status's agent.logFile
};

// Starts the agent (as `uid` when it is not -1) with the given environment,
// reads its status as the same user does, and ends it.
LogOpenRun runAgent(const std::string& binary, int uid, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& unset) {
  peerkit::LocalWsServer push;
  TestDir output("kelvra-stderr");
  ProcessOptions options;
  options.argv = {binary, R"({"wHost":")" + push.uri() + R"("})", "1"};
  options.env = env;
  options.env["KELVRA_LOG_FLUSH_SECONDS"] = "1";
  options.unsetEnv = unset;
  options.unsetEnv.push_back("KELVRA_BACKUP_HOME");
  if (env.count("KELVRA_BACKUP_HOME") != 0) options.unsetEnv.pop_back();
  options.runAsUid = uid;
  options.runAsGid = uid;
  options.stderrFile = output / "stderr";
  ChildProcess agent(options);
  LogOpenRun run;
  std::string announcement;
  EXPECT_TRUE(agent.readLine(&announcement, 30000)) << "no port announced";
  const nlohmann::json port = nlohmann::json::parse(announcement, nullptr, false);
  if (port.is_object() && port.contains("fileServicePort")) {
    // The endpoint serves its own user only: the status is asked as that user.
    ProcessOptions client;
    client.program = "/usr/bin/curl";
    client.argv = {"curl", "-s",
                   "http://127.0.0.1:" + std::to_string(port.value("fileServicePort", 0)) + "/backup/status"};
    client.runAsUid = uid;
    client.runAsGid = uid;
    ChildProcess curl(client);
    const nlohmann::json envelope = nlohmann::json::parse(curl.readAll(20000), nullptr, false);
    EXPECT_TRUE(envelope.is_object() && envelope.value("code", -1) == 0) << envelope.dump();
    if (envelope.is_object() && envelope.contains("data")) run.logFile = envelope["data"]["agent"]["logFile"];
  }
  agent.kill(SIGTERM);
  EXPECT_TRUE(agent.wait(10000));
  EXPECT_EQ(agent.exitCode(), 0);
  run.standardError = testsupport::readFile(output / "stderr");
  return run;
}

// When the log cannot be opened, standard error names the directory or file
// that failed and the real reason, and the status has no log file; when it
// can, the status names the file.
TEST(LogBinary, ALogThatCannotBeOpenedNamesTheCauseAndTheStatusHasNoLogFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to run the agent as a user without a home";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/curl to ask as that user";
  // That user may not reach the build (a clone in root's home, mode 0700):
  // it runs a copy where anybody can, under a name no other test uses.
  static std::atomic<int> counter{0};
  TestDir reachable("kelvra-bin");
  ASSERT_EQ(::chmod(reachable.path().c_str(), 0755), 0);
  const std::string binary = reachable / ("kbp-log-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::copy_file(testsupport::agentBinary(), binary);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);

  TestDir readOnly("kelvra-home");
  testsupport::ScopedMount mount("kelvra-test", readOnly.path(), "tmpfs", MS_RDONLY, "size=1m,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
  TestDir locked("kelvra-home");
  ASSERT_EQ(::chmod(locked.path().c_str(), 0555), 0);
  TestDir lockedLogs("kelvra-home");
  ASSERT_EQ(::chmod(lockedLogs.path().c_str(), 0755), 0);
  testsupport::makeDirs(lockedLogs.path() + "/Library/Application Support/kelvra/CPP/Logs");
  for (const char* dir : {"/Library", "/Library/Application Support", "/Library/Application Support/kelvra",
                          "/Library/Application Support/kelvra/CPP"}) {
    ASSERT_EQ(::chmod((lockedLogs.path() + dir).c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((lockedLogs.path() + "/Library/Application Support/kelvra/CPP/Logs").c_str(), 0555), 0);
  TestDir writable("kelvra-home");
  ASSERT_EQ(::chown(writable.path().c_str(), kOtherUser, kOtherUser), 0);

  const std::string rootLogs = std::filesystem::path(kLogUnderHome).parent_path().string();
  const std::string missingAtRoot = firstMissing(rootLogs);
  const std::string rootCause = missingAtRoot.empty() ? std::string()
                                                      : "cannot create directory \"" + missingAtRoot +
                                                            "\": " + std::system_category().message(EACCES);
  const std::string readOnlyCause =
      "cannot create directory \"" + readOnly.path() + "/Library\": " + std::system_category().message(EROFS);
  const struct {
    const char* what;
    int uid;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string cause;                   // what "Log init failed: " is followed by; empty: the log opens
    std::string homeLine;                // a line before it that must be there
    std::optional<std::string> logFile;  // the file the status names
  } cases[] = {
      {"the agent's home setting on a read-only file system",
       -1,
       {{"KELVRA_BACKUP_HOME", readOnly.path()}},
       {},
       readOnlyCause,
       "",
       std::nullopt},
      {"HOME on a read-only file system", kOtherUser, {{"HOME", readOnly.path()}}, {}, readOnlyCause, "", std::nullopt},
      {"HOME without write permission",
       kOtherUser,
       {{"HOME", locked.path()}},
       {},
       "cannot create directory \"" + locked.path() + "/Library\": " + std::system_category().message(EACCES),
       "",
       std::nullopt},
      {"the log's directory without write permission",
       kOtherUser,
       {{"HOME", lockedLogs.path()}},
       {},
       "cannot open the log file \"" + lockedLogs.path() + kLogUnderHome +
           "\" for writing: " + std::system_category().message(EACCES),
       "",
       std::nullopt},
      {"HOME empty", kOtherUser, {{"HOME", ""}}, {}, rootCause, "HOME is empty, using /", std::nullopt},
      {"HOME unset", kOtherUser, {}, {"HOME"}, rootCause, "HOME is unset, using /", std::nullopt},
      {"a writable HOME", kOtherUser, {{"HOME", writable.path()}}, {}, "", "", writable.path() + kLogUnderHome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cause.empty() && !c.logFile) continue;  // "/" holds the whole way to the log already
    const LogOpenRun run = runAgent(binary, c.uid, c.env, c.unset);
    if (c.logFile) {
      EXPECT_EQ(run.logFile, nlohmann::json(*c.logFile));
      struct stat info {};
      EXPECT_EQ(::stat(c.logFile->c_str(), &info), 0) << "the file the status names is there";
      EXPECT_EQ(run.standardError.find("Log init failed"), std::string::npos) << run.standardError;
      continue;
    }
    EXPECT_TRUE(run.logFile.is_null()) << run.logFile.dump();
    EXPECT_NE(run.standardError.find("Log init failed: " + c.cause + "; lines go to standard error\n"),
              std::string::npos)
        << run.standardError;
    EXPECT_EQ(run.standardError.find(std::system_category().message(ENOENT)), std::string::npos) << run.standardError;
    if (!c.homeLine.empty()) {
      EXPECT_NE(run.standardError.find("no home directory for uid " + std::to_string(kOtherUser) +
                                       ": no user database entry and " + c.homeLine),
                std::string::npos)
          << run.standardError;
    }
    // The lines that would have gone to the file go to standard error.
    EXPECT_NE(run.standardError.find("[KelvraBackupProvider] [info] 参数:" + binary), std::string::npos)
        << run.standardError;
  }
}

}  // namespace logbinary
