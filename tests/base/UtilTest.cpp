/*
 * Checks the string, command, path and global helpers under base/ against literal expected values.
 * Splitting and integer parsing run through tables whose failure messages print the input, so a
 * bad row can be told from the rest. The command tests run real shell commands, and the path tests
 * override environment variables through scoped objects in separate blocks.
 */
#include <sys/resource.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Globals.h"
#include "base/StringUtil.h"
#include "base/Util.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestDir.h"

using testsupport::ScopedEnv;

TEST(StringUtilSplit, Pieces) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    std::string delimiter;
    bool skipEmpty;
    Pieces pieces;
  } cases[] = {
      {"a?b", "?", false, {"a", "b"}},
      {"a??b?", "?", false, {"a", "", "b", ""}},
      {"a??b?", "?", true, {"a", "b", ""}},
      {"/x/y", "/", false, {"", "x", "y"}},
      {"", "?", false, {""}},
      {"", "?", true, {""}},
      {"12\n34\n", "\n", true, {"12", "34", ""}},
      {"no delimiter", "?", false, {"no delimiter"}},
      {"ab", "abc", false, {"ab"}},
      {"x--y----z", "--", false, {"x", "y", "", "z"}},
      {"??", "?", true, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringUtil::split(c.text, c.delimiter, c.skipEmpty), c.pieces)
        << "text=" << c.text << " skipEmpty=" << c.skipEmpty;
  }
}

TEST(StringUtilParseInteger, WholeNumbersInRangeOnly) {
  struct Case {
    std::string text;
    // The upper bound is inclusive: INT64_MAX parses with `high` at INT64_MAX, and one more is
    // refused, not wrapped.
    long long low, high;
    bool ok;
    long long value;
  };
  const std::vector<Case> cases = {
      {"8080", 1, 65535, true, 8080},
      {"-42", INT64_MIN, INT64_MAX, true, -42},
      {"+7", 0, 10, true, 7},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
      {"65536", 1, 65535, false, 0},
      {"0", 1, 65535, false, 0},
      {"", 0, 10, false, 0},
      {"-", INT64_MIN, INT64_MAX, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"5x", 0, 10, false, 0},
      {"0x10", 0, 100, false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so finding it afterwards shows that a refused text left the output
    // untouched.
    long long value = -1;
    EXPECT_EQ(StringUtil::parseInteger(c.text, c.low, c.high, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : -1) << "'" << c.text << "'";
  }
}

TEST(UtilExecCmd, CapturesLongOutputWhole) {
  // The prefix must survive, as execCmd appends to the string.
  std::string output = "prefix:";
  ASSERT_EQ(Util::execCmd("seq 1 5000", &output), 0);
  std::string expected = "prefix:";
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
  // Keeps the test meaningful: the numbers take 23,893 bytes, 23,900 with the prefix, against a
  // floor of 20,480.
  ASSERT_GT(expected.size(), 4096u * 5);
  EXPECT_EQ(output, expected);
}

TEST(UtilExecCmd, NoOutputAndNullOutput) {
  std::string output = "unchanged";
  EXPECT_EQ(Util::execCmd("true", &output), 0);
  EXPECT_EQ(output, "unchanged");
  EXPECT_EQ(Util::execCmd("exit 3", &output), 0) << "the exit status is not part of the result";
  // With a null output the command still runs to its end.
  testsupport::TestDir dir;
  // The marker is made after seq, so finding it once the call returns shows that the shell got
  // past the output.
  EXPECT_EQ(Util::execCmd("seq 1 3000; touch '" + (dir / "done") + "'", nullptr), 0);
  EXPECT_TRUE(std::ifstream(dir / "done").good());
}

TEST(UtilPaths, HomeFromSettingAndFallbacks) {
  {
    // The trailing slash must not be doubled in the joined paths.
    ScopedEnv home("KELVRA_BACKUP_HOME", "/srv/home/ann/");
    EXPECT_EQ(Util::appDataPath(), "/srv/home/ann/Library/Application Support");
    EXPECT_EQ(Util::getUserDataPath(), "/srv/home/ann/Library/Application Support/kelvra/CPP");
    EXPECT_EQ(logFilePath(), "/srv/home/ann/Library/Application Support/kelvra/CPP/Logs/backup.provider.log");
  }
  {
    // An empty setting counts as none.
    ScopedEnv home("KELVRA_BACKUP_HOME", "");
    ScopedEnv envHome("HOME", "/not/used");
    const std::string path = Util::appDataPath();
    // The home directory depends on the user running the test, so only the fixed part is compared.
    EXPECT_NE(path.find("/Library/Application Support"), std::string::npos);
    EXPECT_EQ(path.rfind("/not/used", 0), std::string::npos) << "the user database comes before HOME";
    EXPECT_NE(path.back(), '/');
  }
  EXPECT_EQ(Util::applicationPid(), static_cast<int>(getpid()));
}

// What the list of the client's own files does is checked where it acts: on
// walks (tests/backup/WalkedNamesTest.cpp) and on change events
// (BackupManagerTest.TheClientsOwnFilesAreFiltered).
TEST(Globals, InitialValues) {
  // Both values are process-wide, so this holds only while nothing run earlier in the process has
  // changed them.
  EXPECT_FALSE(g_logout_.load());
  EXPECT_EQ(g_uid.load(), 0);
}
