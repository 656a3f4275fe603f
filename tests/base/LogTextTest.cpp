/*
 * Checks the cleaning of log text twice: first on plain strings, through cleanLogText and
 * isCleanLogText, then through a real spdlog logger whose LogTextSink wraps a recording sink. The
 * string tests fix the escaping, the UTF-8 replacement and the length limit. The logger test then
 * shows that formatted messages arrive at the wrapped sink in that cleaned form.
 */
#include "base/LogText.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/LogTextSink.h"

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(CleanLogText, EscapesControlsReplacesBadUtf8AndKeepsAFinalLineEnd) {
  // The case with other controls passes its length, 15, because a string built from the bare
  // literal would end at the embedded NUL.
  const struct {
    const char* what;
    std::string message;
    std::string clean;
  } cases[] = {
      {"plain text", "Received: /backup/verify?absPath=/srv,", "Received: /backup/verify?absPath=/srv,"},
      {"Chinese text", "[静态备份线程] 开始检索文件夹：/文档", "[静态备份线程] 开始检索文件夹：/文档"},
      {"a line feed cannot start a forged line",
       "Received: /srv\n[2026-12-16 10:00:00.000] [KelvraBackupProvider] [critical] forged",
       "Received: /srv\\n[2026-12-16 10:00:00.000] [KelvraBackupProvider] [critical] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other controls as hex", std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"the exit line keeps its CR LF", "------备份盘进程退出------\r\n", "------备份盘进程退出------\r\n"},
      {"a CR LF inside is escaped", "a\r\nb\r\n", "a\\r\\nb\r\n"},
      {"a lone final line feed is escaped", "a\n", "a\\n"},
      {"invalid UTF-8", "bad\xFF/\xC0\xAF", "bad\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"backslashes stay", "C:\\x\\n", "C:\\x\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cleanLogText(c.message), c.clean);
    // A message counts as clean exactly when cleaning would leave it unchanged, so the two
    // functions must change together.
    EXPECT_EQ(isCleanLogText(c.message), c.message == c.clean);
  }
}

TEST(CleanLogText, LongMessagesKeepAPrefixAndTheirLength) {
  const std::string body(16 * 1024 * 1024, 'x');
  const std::string clean = cleanLogText("Received: /backup/addPath," + body);
  // The limit covers only the kept prefix. The suffix comes on top: 3 bytes of ellipsis and the
  // input's length, 26 + 16777216 = 16777242.
  EXPECT_EQ(clean.size(), kLogMessageLimit + kEllipsis.size() + std::string(" (16777242 bytes)").size());
  EXPECT_EQ(clean.substr(0, 26), "Received: /backup/addPath,");
  EXPECT_EQ(clean.substr(kLogMessageLimit), kEllipsis + " (16777242 bytes)");
  EXPECT_FALSE(isCleanLogText(std::string(kLogMessageLimit + 1, 'x')));
  EXPECT_TRUE(isCleanLogText(std::string(kLogMessageLimit, 'x')));

  // The cut never splits a character, and escapes count towards the limit.
  EXPECT_EQ(cleanLogText("\xE6\x96\x87\xE6\x96\x87", 4), "\xE6\x96\x87" + kEllipsis + " (6 bytes)");
  // Each line feed becomes two bytes, so two of them fill the limit of 4 and the third is dropped;
  // the reported 3 counts input bytes.
  EXPECT_EQ(cleanLogText("\n\n\n", 4), "\\n\\n" + kEllipsis + " (3 bytes)");
}

// Records what reaches the inner sink.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> payloads;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into memory the logger owns, so it is copied to outlive the call.
    payloads.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

TEST(LogTextSink, EveryMessageReachesTheFileClean) {
  auto inner = std::make_shared<RecordingSink>();
  spdlog::logger logger("test", std::make_shared<LogTextSink>(inner));
  logger.info("Cannot access {}", "/srv/a\nb");
  logger.info("Received: {},{}", "/x", std::string(100000, 'y'));
  logger.info("plain {}", 1);
  ASSERT_EQ(inner->payloads.size(), 3u);
  EXPECT_EQ(inner->payloads[0], "Cannot access /srv/a\\nb");
  // The suffix takes 18 bytes here, 3 for the ellipsis and 15 for the space and the count in
  // brackets, so 32 leaves some room.
  EXPECT_LE(inner->payloads[1].size(), kLogMessageLimit + 32);
  EXPECT_NE(inner->payloads[1].find("(100013 bytes)"), std::string::npos);
  EXPECT_EQ(inner->payloads[2], "plain 1");
}

}  // namespace
