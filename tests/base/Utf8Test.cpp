/*
 * Runs one table of byte strings through both the validity check and the sanitizer, with the
 * replacement count fixed for each malformed input.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/Utf8.h"

TEST(Utf8, ValidityAndReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Bytes that cannot begin a valid sequence together are replaced one by one, so ED A0 80 gives
  // three replacements, while E6 96, a correct but unfinished start, gives one.
  struct Case {
    std::string input;
    bool valid;
    std::string sanitized;
  } cases[] = {
      {"plain /path", true, "plain /path"},
      {"文档/备份", true, "文档/备份"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE6\x96", false, fffd},                               // truncated sequence is one replacement
      {"x\xE6\x96y", false, "x" + fffd + "y"},
      {std::string("nul\0byte", 8), true, std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::isValid(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8::sanitize(c.input), c.sanitized) << c.input;
  }
}
