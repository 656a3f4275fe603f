// The log file sink: what the file holds after writes that fail part way
// (whole lines, and one line that says how many were lost), its rotation
// (the same files the logging library's rotating sink makes) and why it
// cannot be opened.
#include "base/LogFileSink.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "tests/support/ScopedMount.h"
#include "tests/support/TestDir.h"

using testsupport::TestDir;

namespace {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// The file's own write and ftruncate, with a budget of bytes after which
// every write fails (a write that reaches the budget is cut short there).
struct FaultyIo {
  std::size_t budget = kUnlimited;
  int error = ENOSPC;
  int interruptions = 0;  // the next writes that fail with EINTR first
  bool truncateFails = false;
  int writeCalls = 0;
  std::vector<std::string> reports;

  LogFileSink::Io io() {
    LogFileSink::Io io;
    io.write = [this](int fd, const void* data, std::size_t size) -> ssize_t {
      ++writeCalls;
      if (interruptions > 0) {
        --interruptions;
        errno = EINTR;
        return -1;
      }
      const std::size_t allowed = budget == kUnlimited ? size : std::min(size, budget);
      if (allowed == 0) {
        errno = error;
        return -1;
      }
      const ssize_t written = ::write(fd, data, allowed);
      if (written > 0 && budget != kUnlimited) budget -= static_cast<std::size_t>(written);
      return written;
    };
    io.truncate = [this](int fd, off_t length) {
      if (truncateFails) {
        errno = EIO;
        return -1;
      }
      return ::ftruncate(fd, length);
    };
    io.report = [this](const std::string& line) { reports.push_back(line); };
    return io;
  }
};

using testsupport::linesOf;

// A message of a fixed length whose end shows that it is whole.
std::string message(const char* phase, int index) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %03d ........ end", phase, index);
  return text;
}

struct Logged {
  std::shared_ptr<LogFileSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

Logged openLog(const std::string& path, FaultyIo* faults, std::size_t maxSize = 1 << 20, std::size_t maxFiles = 3) {
  std::string error;
  Logged logged;
  logged.sink = LogFileSink::open(path, maxSize, maxFiles, &error, faults->io());
  if (!logged.sink) throw std::runtime_error(error);
  // A pattern of fixed width, so the tests know where each line ends.
  logged.sink->set_pattern("[%L] %v");
  logged.logger = std::make_shared<spdlog::logger>("KelvraBackupProvider", logged.sink);
  return logged;
}

const std::regex kNotice(R"(\[W\] (\d+) log messages? could not be written: (.*))");

// A write that fails part way leaves only whole lines (or, when the file
// cannot be cut back, a part line that the next line does not continue),
// and the first lines written afterwards say how many messages were lost.
TEST(LogFileSink, AFailedWriteLeavesWholeLinesAndTheNextWriteSaysHowManyWereLost) {
  const std::size_t line = std::string("[I] " + message("during", 0) + "\n").size();
  const struct {
    const char* what;
    std::size_t budget;
    bool truncateFails;
  } cases[] = {
      {"nothing written", 0, false},
      {"half a line written", line / 2, false},
      {"three whole lines written", 3 * line, false},
      {"three lines and a bit written", 3 * line + 5, false},
      {"half a line written, and it cannot be cut off", line / 2, true},
      {"three lines and a bit written, and it cannot be cut off", 3 * line + 5, true},
  };
  constexpr int kDuring = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    FaultyIo faults;
    Logged log = openLog(dir / "Logs/backup.provider.log", &faults);
    for (int i = 0; i < 3; ++i) log.logger->info(message("before", i));
    log.logger->flush();
    faults.budget = c.budget;
    faults.truncateFails = c.truncateFails;
    for (int i = 0; i < kDuring; ++i) log.logger->info(message("during", i));
    log.logger->flush();
    log.logger->flush();  // nothing buffered: nothing more is lost
    faults.budget = kUnlimited;
    for (int i = 0; i < 3; ++i) log.logger->info(message("after", i));
    log.logger->flush();

    const std::size_t whole = c.budget / line;
    const std::size_t part = c.budget % line;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.push_back("[I] " + message("before", i));
    for (std::size_t i = 0; i < whole; ++i) expected.push_back("[I] " + message("during", static_cast<int>(i)));
    if (c.truncateFails && part > 0) {
      expected.push_back(("[I] " + message("during", static_cast<int>(whole))).substr(0, part));
    }
    expected.push_back("[W] " + std::to_string(kDuring - whole) +
                       " log messages could not be written: " + std::system_category().message(ENOSPC));
    for (int i = 0; i < 3; ++i) expected.push_back("[I] " + message("after", i));
    EXPECT_EQ(linesOf(testsupport::readFile(log.sink->path())), expected);
    ASSERT_EQ(faults.reports.size(), 1u) << "standard error hears of it once";
    EXPECT_NE(faults.reports[0].find(log.sink->path()), std::string::npos) << faults.reports[0];
    EXPECT_NE(faults.reports[0].find(std::system_category().message(ENOSPC)), std::string::npos);
  }
}

TEST(LogFileSink, InterruptedWritesAreRepeatedAndLoseNothing) {
  TestDir dir;
  FaultyIo faults;
  Logged log = openLog(dir / "backup.provider.log", &faults);
  faults.interruptions = 3;
  for (int i = 0; i < 3; ++i) log.logger->info(message("during", i));
  log.logger->flush();
  EXPECT_EQ(linesOf(testsupport::readFile(log.sink->path())),
            (std::vector<std::string>{"[I] " + message("during", 0), "[I] " + message("during", 1),
                                      "[I] " + message("during", 2)}));
  EXPECT_TRUE(faults.reports.empty());
}

// However long the disk stays full, nothing is kept for later (memory stays
// bounded) and a write is tried only once per buffer; every outage is told
// of once, with its own count and cause.
TEST(LogFileSink, LongOutagesAreCountedNotKeptAndEachIsToldOfOnce) {
  TestDir dir;
  FaultyIo faults;
  Logged log = openLog(dir / "backup.provider.log", &faults);
  constexpr int kLost = 100000;
  faults.budget = 0;
  for (int i = 0; i < kLost; ++i) log.logger->info(message("lost", i % 1000));
  log.logger->flush();
  const std::size_t bytes = kLost * std::string("[I] " + message("lost", 0) + "\n").size();
  // A buffer holds the notice of what was lost before it, too.
  EXPECT_LE(faults.writeCalls, static_cast<int>(bytes / (LogFileSink::kBufferLimit / 2) + 2));
  faults.budget = kUnlimited;
  log.logger->info(message("back", 0));
  log.logger->flush();

  faults.budget = 0;
  faults.error = EIO;
  log.logger->info(message("lost", 0));
  log.logger->flush();
  faults.budget = kUnlimited;
  log.logger->info(message("back", 1));
  log.logger->flush();

  EXPECT_EQ(
      linesOf(testsupport::readFile(log.sink->path())),
      (std::vector<std::string>{
          "[W] 100000 log messages could not be written: " + std::system_category().message(ENOSPC),
          "[I] " + message("back", 0), "[W] 1 log message could not be written: " + std::system_category().message(EIO),
          "[I] " + message("back", 1)}));
  EXPECT_EQ(faults.reports.size(), 2u);
}

// The notice itself may be lost to the next failure, or be written while
// the message after it is not (a disk that is still full): then it is taken
// back, and a later one tells of everything lost since the last notice
// that stayed in the file.
TEST(LogFileSink, ANoticeThatNoMessageFollowsIsTakenBack) {
  for (const bool truncateFails : {false, true}) {
    SCOPED_TRACE(truncateFails ? "the notice cannot be cut off" : "the notice is cut off");
    TestDir dir;
    FaultyIo faults;
    Logged log = openLog(dir / "backup.provider.log", &faults);
    faults.budget = 0;
    for (int i = 0; i < 5; ++i) log.logger->info(message("lost", i));
    log.logger->flush();
    // The notice and the two messages after it fail as well.
    for (int i = 5; i < 7; ++i) log.logger->info(message("lost", i));
    log.logger->flush();
    // The notice fits, and a part of the message after it.
    const std::size_t noticeLine =
        std::string("[W] 7 log messages could not be written: " + std::system_category().message(ENOSPC) + "\n").size();
    faults.budget = noticeLine + 5;
    faults.truncateFails = truncateFails;
    log.logger->info(message("lost", 7));
    log.logger->flush();
    faults.budget = kUnlimited;
    log.logger->info(message("back", 0));
    log.logger->flush();

    std::vector<std::string> lines = linesOf(testsupport::readFile(log.sink->path()));
    std::vector<std::string> expected;
    if (truncateFails) {
      // Both stay in the file, the part line ended where it broke off.
      expected = {"[W] 7 log messages could not be written: " + std::system_category().message(ENOSPC),
                  ("[I] " + message("lost", 7)).substr(0, 5),
                  "[W] 1 log message could not be written: " + std::system_category().message(ENOSPC)};
    } else {
      expected = {"[W] 8 log messages could not be written: " + std::system_category().message(ENOSPC)};
    }
    expected.push_back("[I] " + message("back", 0));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(faults.reports.size(), 1u);
  }
}

// The same files, with the same lines, as the logging library's rotating
// sink makes for the same messages: sizes, count and names stay as they were.
TEST(LogFileSink, RotatesLikeTheLibrarysRotatingSink) {
  const struct {
    std::size_t maxSize;
    std::size_t maxFiles;
    int messages;
    int rotatedFiles;
  } cases[] = {{1000, 3, 200, 3}, {1000, 1, 50, 1}, {1000, 0, 80, 0}, {30, 3, 10, 3}, {10 * 1024, 3, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max size " + std::to_string(c.maxSize) + ", " + std::to_string(c.maxFiles) + " files");
    TestDir ours;
    TestDir library;
    // Both start from a file that holds something already: it is appended to.
    testsupport::writeFile(ours / "backup.provider.log", "old line\n");
    testsupport::writeFile(library / "backup.provider.log", "old line\n");
    FaultyIo faults;
    {
      Logged log = openLog(ours / "backup.provider.log", &faults, c.maxSize, c.maxFiles);
      auto reference = std::make_shared<spdlog::sinks::rotating_file_sink_st>(library / "backup.provider.log",
                                                                              c.maxSize, c.maxFiles);
      reference->set_pattern("[%L] %v");
      spdlog::logger referenceLogger("KelvraBackupProvider", reference);
      for (int i = 0; i < c.messages; ++i) {
        log.logger->info(message("rotated", i));
        referenceLogger.info(message("rotated", i));
      }
      log.logger->flush();
      referenceLogger.flush();
    }
    for (int index = 0; index <= 4; ++index) {
      const std::string name = index == 0 ? "backup.provider.log" : "backup.provider." + std::to_string(index) + ".log";
      SCOPED_TRACE(name);
      struct stat info {};
      const bool exists = ::stat((ours / name).c_str(), &info) == 0;
      EXPECT_EQ(exists, ::stat((library / name).c_str(), &info) == 0);
      EXPECT_EQ(exists, index <= c.rotatedFiles);
      if (exists) {
        EXPECT_EQ(testsupport::readFile(ours / name), testsupport::readFile(library / name));
      }
    }
    EXPECT_TRUE(faults.reports.empty());
  }
}

// A rotation that cannot rename the old files starts the active one again,
// as the library does (it must not grow past its limit), but keeps the
// message and says why; a directory taken away is made again.
TEST(LogFileSink, RotationThatCannotRenameStartsAgainAndSaysWhy) {
  TestDir dir;
  testsupport::writeFile(dir / "Logs/backup.provider.2.log", "second\n");
  testsupport::writeFile(dir / "Logs/backup.provider.3.log/blocker", "x");  // a directory that cannot be replaced
  FaultyIo faults;
  const std::size_t line = std::string("[I] " + message("rotated", 0) + "\n").size();
  Logged log = openLog(dir / "Logs/backup.provider.log", &faults, 2 * line, 3);
  for (int i = 0; i < 3; ++i) log.logger->info(message("rotated", i));
  log.logger->flush();
  EXPECT_EQ(linesOf(testsupport::readFile(dir / "Logs/backup.provider.log")),
            (std::vector<std::string>{"[W] cannot rotate the log: renaming \"" + (dir / "Logs/backup.provider.2.log") +
                                          "\" to \"" + (dir / "Logs/backup.provider.3.log") + "\" failed: " +
                                          std::system_category().message(EISDIR) + "; the log file starts again",
                                      "[I] " + message("rotated", 2)}));
  EXPECT_EQ(testsupport::readFile(dir / "Logs/backup.provider.2.log"), "second\n");

  std::filesystem::remove_all(dir / "Logs");
  for (int i = 3; i < 6; ++i) log.logger->info(message("rotated", i));
  log.logger->flush();
  EXPECT_EQ(linesOf(testsupport::readFile(dir / "Logs/backup.provider.log")),
            (std::vector<std::string>{"[I] " + message("rotated", 5)}));
  EXPECT_EQ(linesOf(testsupport::readFile(dir / "Logs/backup.provider.1.log")),
            (std::vector<std::string>{"[I] " + message("rotated", 3), "[I] " + message("rotated", 4)}));
  EXPECT_TRUE(faults.reports.empty());
}

// Why the log cannot be opened is the first thing that failed: the
// directory that could not be made, or the file itself.
TEST(LogFileSink, OpenFailuresNameTheDirectoryOrFileAndTheCause) {
  TestDir dir;
  testsupport::writeFile(dir / "file", "x");
  testsupport::makeDirs(dir / "home/Logs/backup.provider.log");
  const struct {
    const char* what;
    std::string path;
    std::string error;
  } cases[] = {
      {"a file where a directory must be", dir / "file/Logs/backup.provider.log",
       "cannot create directory \"" + (dir / "file") + "\": a file that is not a directory has that name"},
      {"a directory where the file must be", dir / "home/Logs/backup.provider.log",
       "cannot open the log file \"" + (dir / "home/Logs/backup.provider.log") +
           "\" for writing: " + std::system_category().message(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(LogFileSink::open(c.path, 1000, 3, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(LogFileSink, AReadOnlyFileSystemIsNamedAsTheCause) {
  TestDir dir;
  testsupport::ScopedMount readOnly("kelvra-test", dir.path(), "tmpfs", MS_RDONLY, "size=1m");
  if (!readOnly.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << readOnly.why();
  std::string error;
  EXPECT_EQ(LogFileSink::open(dir / "Library/Logs/backup.provider.log", 1000, 3, &error), nullptr);
  EXPECT_EQ(error, "cannot create directory \"" + (dir / "Library") + "\": " + std::system_category().message(EROFS));
}

}  // namespace
