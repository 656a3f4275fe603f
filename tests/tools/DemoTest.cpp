// scripts/demo.sh against the build under test, twice in one demo home: the
// first run submits the whole sample folder, the second finds it recorded
// and submits nothing new; neither leaves a process behind.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

// A file that cannot be opened gives an empty string. That matters under /proc, where a process
// can end between the listing and the read, and where other users' environments are not readable.
std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes other than this one whose command line or environment names `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only the entries of /proc with purely numeric names are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::string commandLine = readProcFile("/proc/" + pid + "/cmdline");
    // The environment is searched as well because a child can inherit the demo home there without
    // naming it on its command line.
    if (commandLine.find(text) != std::string::npos ||
        readProcFile("/proc/" + pid + "/environ").find(text) != std::string::npos) {
      // The kernel separates the arguments with NUL bytes; spaces make them readable in a failure
      // message.
      for (char& c : commandLine) c = c == '\0' ? ' ' : c;
      found.push_back(pid + ": " + commandLine);
    }
  }
  closedir(proc);
  return found;
}

tooltest::ToolRun runDemo(const std::string& home) {
  // KELVRA_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
  const std::string script = std::string(std::getenv("KELVRA_SOURCE_DIR")) + "/scripts/demo.sh";
  return tooltest::runTool({"/bin/bash", script},
                           {{"KELVRA_DEMO_BUILD_DIR", KELVRA_BUILD_DIR},
                            {"KELVRA_DEMO_HOME", home},
                            {"KELVRA_DEMO_AGENT_NAME", "kbp-demo-" + std::to_string(getpid())}},
                           {"KELVRA_PORT", "KELVRA_BACKUP_HOME"}, 240000);
}

}  // namespace

TEST(DemoTest, SecondRunSubmitsNothingNewAndNothingIsLeftRunning) {
  testsupport::TestDir home("kelvra-demo");

  // Both runs use this one home: what the first leaves in it is what the second must find
  // recorded.
  const tooltest::ToolRun first = runDemo(home.path());
  ASSERT_TRUE(first.finished) << first.output;
  ASSERT_EQ(first.exitCode, 0) << first.output;
  std::smatch sample;
  // The counts come from the script's own output, so the sample can change in size without a
  // change here. The assertion guards the conversions below, which would throw on empty matches.
  ASSERT_TRUE(std::regex_search(first.output, sample, std::regex(R"(\((\d+) files in (\d+) folders\))")))
      << first.output;
  const std::string files = sample[1];
  // Folders are entries too: "(1200 files in 30 folders)" gives 1230 entries, while the report
  // further down counts the 1200 files alone.
  const std::string entries = std::to_string(std::stoi(sample[1]) + std::stoi(sample[2]));
  EXPECT_GE(std::stoi(files), 1000) << "a few thousand files";
  EXPECT_NE(first.output.find("full scan:     " + entries + " of " + entries + " entries submitted"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("status:        " + entries + " entries walked, " + entries + " submitted, 0 left out"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("change cycle:  sample/notes/set-1/file-01.txt arrived"), std::string::npos)
      << first.output;
  // These three lines follow one failed upload: an entry waits for a retry, the reason is HTTP
  // status 500, and later nothing is waiting.
  EXPECT_NE(first.output.find("status:        1 entry waiting for a retry;"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("last: HTTP status 500"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("the status shows 0 entries waiting"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("  STATE "), std::string::npos) << "the status table" << first.output;
  EXPECT_NE(first.output.find("report:        the desktop worker received: sample: " + files + " files"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("quit:          ok: quit succeed."), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("exited; its log ends with its exit line"), std::string::npos) << first.output;
  // The second run must print these words, so their absence here shows that they depend on the
  // records and are not printed each time.
  EXPECT_EQ(first.output.find("nothing new"), std::string::npos) << first.output;
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // processes that were left.
  EXPECT_EQ(processesMentioning(home.path()), std::vector<std::string>());

  const tooltest::ToolRun second = runDemo(home.path());
  ASSERT_TRUE(second.finished) << second.output;
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(
      second.output.find("full scan:     nothing new was submitted: the worker recorded all " + entries + " entries"),
      std::string::npos)
      << second.output;
  // The same total as in the first run, with the two counts swapped: every entry is still walked,
  // but none is submitted.
  EXPECT_NE(second.output.find("status:        " + entries + " entries walked, 0 submitted, " + entries + " left out"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("creating the sample folder"), std::string::npos) << "the sample is kept";
  // A changed file must still get through when the full scan had nothing to submit.
  EXPECT_NE(second.output.find("change cycle:  sample/notes/set-1/file-01.txt arrived"), std::string::npos)
      << second.output;
  EXPECT_EQ(processesMentioning(home.path()), std::vector<std::string>());
}
