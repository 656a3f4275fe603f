// The log initSpdLog opens, on a file system that fills up and gets its
// space back: whole lines only, and one line that says how many were lost.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/Startup.h"
#include "base/LogFileSink.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestDir.h"
#include "tests/support/TmpfsMount.h"

using testsupport::TestDir;

namespace {

// Puts the test binary's own logger back, and lets go of the agent's.
class RestoreDefaultLogger {
 public:
  // Takes the default logger as it is at construction, so the object has to exist before
  // initSpdLog runs. Declared after the mount, it is also destroyed before it.
  RestoreDefaultLogger() : previous_(spdlog::default_logger()) {}
  ~RestoreDefaultLogger() {
    // Restoring comes before dropping: spdlog's drop also clears the default logger when that
    // logger bears the dropped name.
    spdlog::set_default_logger(previous_);
    spdlog::drop("KelvraBackupProvider");
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

// Writes to path until the file system is full.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  for (;;) {
    // A write that meets the limit may be short, which is no error; the loop goes on until a write
    // fails outright, so the last free bytes are used up too.
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written < 0) {
      EXPECT_EQ(errno, ENOSPC);
      break;
    }
  }
  ::close(fd);
}

// The fixed run of dots and the closing "end" make a cut message recognisable: one that lost its
// tail no longer matches the pattern for whole messages.
std::string padded(const std::string& phase, int index) {
  return phase + " " + std::to_string(index) + " " + std::string(80, '.') + " end";
}

TEST(StartupLog, AFullDiskLeavesWholeLinesAndTheLogSaysHowManyWereLost) {
  TestDir home("kelvra-home");
  testsupport::TmpfsMount disk(home.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
  testsupport::ScopedEnv setting("KELVRA_BACKUP_HOME", home.path());
  RestoreDefaultLogger restore;
  initSpdLog();
  const std::string logPath = home / "Library/Application Support/kelvra/CPP/Logs/backup.provider.log";
  ASSERT_EQ(activeLogFile(), logPath);

  constexpr int kEach = 10;
  constexpr int kDuring = 3000;  // far more than the last page of the file holds
  for (int i = 0; i < kEach; ++i) spdlog::info(padded("before", i));
  spdlog::default_logger()->flush();
  // The "before" lines were flushed just above, so they have their space before the filler takes
  // the rest.
  fill(home / "filler");
  for (int i = 0; i < kDuring; ++i) {
    spdlog::info(padded("during", i));
    // Flushing after messages 99, 199 and so on makes the log meet the full disk many times, yet a
    // single notice with the total is expected.
    if (i % 100 == 99) spdlog::default_logger()->flush();
  }
  spdlog::default_logger()->flush();
  // fill closed its descriptor, so removing the name gives the space back at once.
  ASSERT_EQ(::unlink((home / "filler").c_str()), 0);
  for (int i = 0; i < kEach; ++i) spdlog::info(padded("after", i));
  spdlog::default_logger()->flush();

  static const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KelvraBackupProvider\] \[(info|warning)\] (.*))");
  static const std::regex whole(R"((before|during|after) (\d+) \.{80} end)");
  static const std::regex notice(R"((\d+) log messages could not be written: No space left on device)");
  const std::string text = testsupport::readFile(logPath);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Phases in order of appearance, repeats in a row collapsed: ten "before" lines give one entry.
  // "during" lines stay out, as how many of them still fit is not fixed.
  std::vector<std::string> order;
  std::set<int> during;
  std::map<std::string, int> phases;
  long long told = -1;
  int notices = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A rest without a newline is still checked as a line; start then passes the end of the text
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string current = text.substr(start, end - start);
    start = end + 1;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(current, parts, line)) << "a torn line: " << current;
    const std::string payload = parts[2].str();
    std::smatch found;
    if (std::regex_match(payload, found, notice)) {
      ++notices;
      told = std::stoll(found[1].str());
      order.push_back("notice");
      continue;
    }
    ASSERT_TRUE(std::regex_match(payload, found, whole)) << "a torn message: " << current;
    ++phases[found[1].str()];
    if (found[1].str() == "during") {
      // Insertion fails for an index seen earlier, so a message written twice is caught here.
      EXPECT_TRUE(during.insert(std::stoi(found[2].str())).second);
    } else if (order.empty() || order.back() != found[1].str()) {
      order.push_back(found[1].str());
    }
  }
  // If 26 of the 3000 messages reached the file, 2974 are lost, and the notice must give that
  // number.
  const long long lost = kDuring - static_cast<long long>(during.size());
  ASSERT_GT(lost, 0) << "the file system never filled up";
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(told, lost) << "the notice counts what is missing";
  EXPECT_EQ(order, (std::vector<std::string>{"before", "notice", "after"}));
  EXPECT_EQ(phases["before"], kEach);
  EXPECT_EQ(phases["after"], kEach);
}

}  // namespace
