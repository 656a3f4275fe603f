#include "watch/MountTable.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <unordered_map>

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
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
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

// Calls fn(line) for each line of text, without its line feed; an empty
// line is none.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) fn(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

void addPoint(std::vector<std::string>& to, std::string_view line) {
  std::optional<std::string> point = mountPointOf(line);
  if (point) to.push_back(std::move(*point));
}

// True when position p of text begins a line.
bool lineStart(std::string_view text, std::size_t p) { return p == 0 || text[p - 1] == '\n'; }

}  // namespace

std::optional<std::string> mountPointOf(std::string_view line) {
  const std::string_view id = field(line, 0);
  const std::string_view point = field(line, 4);
  if (id.empty() || id.size() > 18 || point.empty() || point.front() != '/') return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return decodePoint(point);
}

MountChanges diffMountInfo(std::string_view before, std::string_view after) {
  MountChanges changes;
  if (before == after) return changes;
  // The lines both texts begin with: the bytes up to the first difference,
  // back to the start of the line it lies in (the same place in both).
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t head = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter), after.begin()).first -
      before.begin());
  while (head > 0 && before[head - 1] != '\n') --head;
  // The lines both end with, not reaching into those: the common bytes at
  // the end, from the first place that starts a line in both.
  std::size_t tail = static_cast<std::size_t>(
      std::mismatch(before.rbegin(), before.rbegin() + static_cast<std::ptrdiff_t>(shorter - head), after.rbegin())
          .first -
      before.rbegin());
  if (tail > 0 && !(lineStart(before, before.size() - tail) && lineStart(after, after.size() - tail))) {
    const std::size_t feed = before.find('\n', before.size() - tail);
    tail = feed == std::string_view::npos ? 0 : before.size() - (feed + 1);
  }
  const std::string_view was = before.substr(head, before.size() - tail - head);
  const std::string_view is = after.substr(head, after.size() - tail - head);
  if (was.empty() || is.empty()) {
    forEachLine(is, [&](std::string_view line) { addPoint(changes.mounted, line); });
    forEachLine(was, [&](std::string_view line) { addPoint(changes.unmounted, line); });
    return changes;
  }
  // Lines in between may have moved: matched by hashing, with repetition.
  std::unordered_map<std::string_view, long> left;
  forEachLine(is, [&](std::string_view line) { ++left[line]; });
  forEachLine(was, [&](std::string_view line) {
    const auto it = left.find(line);
    if (it != left.end() && it->second > 0) {
      --it->second;
    } else {
      addPoint(changes.unmounted, line);
    }
  });
  forEachLine(is, [&](std::string_view line) {
    long& count = left[line];
    if (count <= 0) return;
    --count;
    addPoint(changes.mounted, line);
  });
  return changes;
}

bool readMountInfo(int fd, std::string& text) {
  // One reading from the start, in pieces as large as the kernel hands out;
  // the buffer only grows.
  constexpr std::size_t kPiece = 64 * 1024;
  text.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < kPiece / 4) text.resize(std::max(text.size() * 2, used + kPiece));
    const ssize_t got = ::read(fd, &text[used], text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return true;
}

}  // namespace watch
}  // namespace mf
