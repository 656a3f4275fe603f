/*
 * Turns the text of /proc/self/mountinfo into entries and answers which mount is on top at a path.
 * mountOnTop() reads a fresh table on every call and hands it to topMountAt(), so its answer holds
 * only for that moment. An unreadable table gives an empty list, and so "not on top".
 */
#include "tests/support/faultfs/MountInfo.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace faultfs {

namespace {

// The kernel writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The last digit must still lie inside the text; a backslash without three octal digits after
    // it is kept as it is. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The type and the source must follow the dash. With no optional fields it is field 6, so they
    // are 7 and 8; this also makes fields[0] and fields[4] exist.
    if (dash + 2 >= fields.size()) continue;
    MountEntry entry;
    const std::string& id = fields[0];
    if (std::from_chars(id.data(), id.data() + id.size(), entry.id).ec != std::errc()) continue;
    entry.mountPoint = unescape(fields[4]);
    entry.fsType = fields[dash + 1];
    entry.source = unescape(fields[dash + 2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<MountEntry> readMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return parseMountInfo(text.str());
}

std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts, const std::string& path) {
  std::optional<MountEntry> top;
  for (const MountEntry& entry : mounts) {
    // No break here: a later line for the same path replaces an earlier one.
    if (entry.mountPoint == path) top = entry;
  }
  return top;
}

bool mountOnTop(const std::string& path, int id) {
  const std::optional<MountEntry> top = topMountAt(readMountInfo(), path);
  return top && top->id == id;
}

}  // namespace faultfs
