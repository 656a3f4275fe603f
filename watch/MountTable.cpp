/*
 * Turns the kernel's mount listing into records that can be compared: readMountInfo fetches the
 * text, parseMountInfo cuts it into Mount values, and diffMounts matches two such vectors. Nothing
 * is remembered between calls, so a caller must keep the earlier vector itself.
 */
#include "watch/MountTable.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace mf {
namespace watch {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::string decodePoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      // Three bits per digit: "\040" gives 0<<6 | 4<<3 | 0 = 32, a space.
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      // Skipping the digits keeps a decoded backslash from starting another escape: "\134040"
      // becomes the text "\040".
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The n-th space-separated field of line (0 based); empty when there is none.
std::string_view field(std::string_view line, int n) {
  std::size_t begin = 0;
  for (int i = 0; i < n; ++i) {
    begin = line.find(' ', begin);
    if (begin == std::string_view::npos) return {};
    ++begin;
  }
  const std::size_t end = line.find(' ', begin);
  return line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    // "id parent major:minor root point options ..."
    const std::string_view id = field(line, 0);
    const std::string_view point = field(line, 4);
    if (id.empty() || point.empty() || point.front() != '/') continue;
    // Eighteen digits always fit in a long long, so strtoll below cannot overflow.
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) || id.size() > 18) continue;
    mounts.push_back(Mount{std::strtoll(std::string(id).c_str(), nullptr, 10), decodePoint(point), std::string(line)});
  }
  return mounts;
}

MountChanges diffMounts(const std::vector<Mount>& before, const std::vector<Mount>& after) {
  // The sets hold views into the lines of before and after, which outlive them here.
  std::set<std::string_view> was;
  std::set<std::string_view> is;
  for (const Mount& mount : before) was.insert(mount.line);
  for (const Mount& mount : after) is.insert(mount.line);
  MountChanges changes;
  for (const Mount& mount : after) {
    // A mount whose options changed has a new line, so its point lands in both lists.
    if (was.count(mount.line) == 0) changes.mounted.push_back(mount.point);
  }
  for (const Mount& mount : before) {
    if (is.count(mount.line) == 0) changes.unmounted.push_back(mount.point);
  }
  return changes;
}

std::string readMountInfo(int fd) {
  std::string text;
  char buffer[16384];
  off_t offset = 0;
  for (;;) {
    // The explicit offset leaves the descriptor's own position alone, so every call starts at byte
    // 0.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Text already gathered is dropped, since a partial listing would look like unmounts to
      // diffMounts.
      return std::string();
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace watch
}  // namespace mf
