// Feeds two mount tables, split at the first NUL byte of the input, to the
// mount table's comparison and checks it against the plain statement:
// every line counted on each side, and the mount points of the lines one
// side has more often than the other. Also: a table compared with itself
// has no change, the comparison backwards trades the lists, and a decoded
// mount point is absolute and never longer than its line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/MountTable.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

mf::watch::MountChanges reference(std::string_view before, std::string_view after) {
  std::map<std::string_view, long> count;
  for (std::string_view line : linesOf(after)) ++count[line];
  for (std::string_view line : linesOf(before)) --count[line];
  mf::watch::MountChanges changes;
  for (const auto& [line, n] : count) {
    const std::optional<std::string> point = mf::watch::mountPointOf(line);
    if (!point) continue;
    for (long i = 0; i < n; ++i) changes.mounted.push_back(*point);
    for (long i = 0; i < -n; ++i) changes.unmounted.push_back(*point);
  }
  return changes;
}

void sortLists(mf::watch::MountChanges& changes) {
  std::sort(changes.mounted.begin(), changes.mounted.end());
  std::sort(changes.unmounted.begin(), changes.unmounted.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view before = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view after = split == std::string_view::npos ? input : input.substr(split + 1);

  mf::watch::MountChanges changes = mf::watch::diffMountInfo(before, after);
  mf::watch::MountChanges back = mf::watch::diffMountInfo(after, before);
  mf::watch::MountChanges expected = reference(before, after);
  sortLists(changes);
  sortLists(back);
  sortLists(expected);
  check(changes.mounted == expected.mounted && changes.unmounted == expected.unmounted);
  check(back.mounted == changes.unmounted && back.unmounted == changes.mounted);
  check(mf::watch::diffMountInfo(after, after).empty());

  for (std::string_view line : linesOf(after)) {
    const std::optional<std::string> point = mf::watch::mountPointOf(line);
    if (point) check(!point->empty() && point->front() == '/' && point->size() <= line.size());
  }
  return 0;
}
