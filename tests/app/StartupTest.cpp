/*
 * Checks the startup helpers: parsing the run flag, reading the host from a JSON document, and
 * raising the soft descriptor limit. The cases are independent, but the last one changes
 * process-wide state and puts it back.
 */
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "app/Startup.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(Startup, RunFlagReadLikeAtoi) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {{"0", 0}, {"1", 1}, {"1x", 1}, {"abc", 0}, {"", 0}, {" 7", 7}, {"-2", -2}, {"+3", 3}};
  // Leading blanks and a sign are accepted and parsing stops at the first non-digit, so "1x" gives
  // 1 and "abc" gives 0.
  for (const Case& c : cases) EXPECT_EQ(readRunFlag(c.text), c.value) << '"' << c.text << '"';
}

TEST(Startup, StartupDocumentHost) {
  testsupport::LogCapture log;
  std::string host = "unchanged";
  EXPECT_TRUE(readStartupHost(R"({"wHost":"ws://127.0.0.1:9/x"})", &host));
  EXPECT_EQ(host, "ws://127.0.0.1:9/x");
  EXPECT_TRUE(readStartupHost(R"({"wHost":""})", &host));
  EXPECT_EQ(host, "");
  EXPECT_TRUE(log.lines().empty());

  // Well-formed JSON of the wrong shape must fail with the same message as unparsable text.
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "{}", R"({"wHost":5})", R"({"wHost":null})"}) {
    log.clear();
    host = "unchanged";
    EXPECT_FALSE(readStartupHost(bad, &host)) << bad;
    EXPECT_EQ(host, "unchanged");
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u) << bad;
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
    EXPECT_EQ(log.lines()[0].text.rfind("json parse error ", 0), 0u) << log.lines()[0].text;
    EXPECT_NE(log.lines()[0].text.find(std::string(", content is not valid json: ") + bad), std::string::npos);
  }
}

TEST(Startup, DescriptorLimitRaisedToTheHardLimit) {
  struct rlimit original {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit lowered = original;
  // Only the soft limit drops; an unprivileged process could not raise a lowered hard limit again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raiseDescriptorLimit();
  struct rlimit raised {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  // With an unlimited hard limit no exact value is required, only more than 64.
  EXPECT_EQ(raised.rlim_cur, original.rlim_max == RLIM_INFINITY ? raised.rlim_cur : original.rlim_max);
  EXPECT_GT(raised.rlim_cur, 64u);
  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
