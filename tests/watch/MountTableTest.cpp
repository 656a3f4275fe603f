// Reading the mount table and telling what was mounted and unmounted.
#include "watch/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"

using mf::watch::diffMountInfo;
using mf::watch::MountChanges;
using mf::watch::mountPointOf;

namespace {

// Each row feeds one line to mountPointOf, which gives the fifth space-separated field. A
// backslash with three octal digits becomes one byte, so \040 turns into a space and \134 into a
// backslash. \04 before a space and \08x lack three octal digits and stay as written.
TEST(MountTable, MountPointsAreReadWithTheirEscapesDecoded) {
  const struct {
    const char* line;
    // Empty when the line must be refused: an id that is not plain digits, a point that does not
    // start with a slash, too few fields or a leading space. The 19-digit id is refused although
    // its value would fit in 64 bits. Missing options are no reason to refuse.
    std::optional<std::string> point;
  } cases[] = {
      {"21 27 0:20 / /proc rw,relatime - proc proc rw", "/proc"},
      {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", "/"},
      {"45 27 0:40 / /var/tmp/a\\040b rw,relatime - tmpfs x\\040y rw", "/var/tmp/a b"},
      {"46 27 0:41 / /var/tmp/line\\012feed\\134x rw - tmpfs none rw", "/var/tmp/line\nfeed\\x"},
      {"47 27 0:42 / /var/tmp/not\\04 rw - tmpfs none rw", "/var/tmp/not\\04"},
      {"48 27 0:42 / /var/tmp/not\\08x rw - tmpfs none rw", "/var/tmp/not\\08x"},
      {"49 27 0:45 / /no-options-at-all", "/no-options-at-all"},
      {"50 27 0:46 /sub /var/tmp/bind rw - ext4 /dev/vda rw", "/var/tmp/bind"},
      {"garbage line", std::nullopt},
      {"", std::nullopt},
      {"x 27 0:43 / /bad-id rw - tmpfs none rw", std::nullopt},
      {"-1 27 0:43 / /negative-id rw - tmpfs none rw", std::nullopt},
      {"1234567890123456789 27 0:43 / /id-too-long rw - tmpfs none rw", std::nullopt},
      {"48 27 0:44 / relative rw - tmpfs none rw", std::nullopt},
      {"48 27 0:44 /", std::nullopt},
      {" 48 27 0:44 / /leading-space rw", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPointOf(c.line), c.point) << c.line;
}

// The reference: every line, counted with repetition, and the points of the
// lines one side has more often than the other.
MountChanges referenceDiff(const std::string& before, const std::string& after) {
  // Empty lines are dropped and a last line without its line feed still counts, so "a\n\nb" gives
  // a and b.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      // Without this, end + 1 would wrap round to 0 and the loop would start over forever.
      if (end == std::string::npos) end = text.size();
      if (end > begin) out.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return out;
  };
  // Signed balance per distinct line: after adds one, before takes one away. A line found twice
  // before and once after ends at -1, which gives one unmount; a line that only moved ends at 0
  // and gives nothing.
  std::map<std::string, long> count;
  for (const std::string& line : lines(after)) ++count[line];
  for (const std::string& line : lines(before)) --count[line];
  MountChanges changes;
  for (const auto& [line, n] : count) {
    // The parsing is mountPointOf's own, checked by the first test; what the reference does
    // independently is the comparing of lines.
    const std::optional<std::string> point = mountPointOf(line);
    if (!point) continue;
    for (long i = 0; i < n; ++i) changes.mounted.push_back(*point);
    for (long i = 0; i < -n; ++i) changes.unmounted.push_back(*point);
  }
  return changes;
}

// The map in referenceDiff hands out points in the order of the line texts, not of the table, so
// both sides are sorted before they are compared. The argument is a copy, and the caller's lists
// keep their order.
MountChanges sorted(MountChanges changes) {
  std::sort(changes.mounted.begin(), changes.mounted.end());
  std::sort(changes.unmounted.begin(), changes.unmounted.end());
  return changes;
}

// Puts both lists into one string, so that a single comparison covers them and a failure shows the
// points, as in "mounted: /; unmounted:".
std::string describe(const MountChanges& changes) {
  std::string out = "mounted:";
  for (const std::string& point : changes.mounted) out += " " + point;
  out += "; unmounted:";
  for (const std::string& point : changes.unmounted) out += " " + point;
  return out;
}

// These lines end in a line feed so that tables can be built by joining them; the cases about a
// missing line feed cut it off with substr.
const std::string kRoot = "1 0 254:0 / / rw - ext4 /dev/vda rw\n";
const std::string kProc = "20 1 0:20 / /proc rw - proc proc rw\n";
const std::string kM = "31 1 0:40 / /var/tmp/m rw - tmpfs a rw\n";
const std::string kStacked = "32 1 0:41 / /var/tmp/stacked rw - tmpfs b rw\n";
const std::string kTail = "40 1 0:50 / /var/tmp/last rw - tmpfs t rw\n";

// Neither the id nor the point identifies a mount here, only the full text of its line. A remount
// from rw to ro keeps id 31 and the same point, yet the point is expected in both lists.
TEST(MountTable, ChangesAreToldByTheWholeLine) {
  const struct {
    const char* what;
    std::string before;
    std::string after;
    std::vector<std::string> mounted;
    std::vector<std::string> unmounted;
  } cases[] = {
      {"the same table", kRoot + kProc + kM, kRoot + kProc + kM, {}, {}},
      {"from nothing", "", kRoot + kM, {"/", "/var/tmp/m"}, {}},
      {"to nothing", kRoot + kM, "", {}, {"/", "/var/tmp/m"}},
      {"mounted at the end", kRoot + kProc, kRoot + kProc + kM, {"/var/tmp/m"}, {}},
      {"mounted in the middle", kRoot + kProc + kTail, kRoot + kProc + kM + kTail, {"/var/tmp/m"}, {}},
      {"unmounted in the middle", kRoot + kM + kStacked + kTail, kRoot + kStacked + kTail, {}, {"/var/tmp/m"}},
      {"unmounted at the start", kM + kRoot + kTail, kRoot + kTail, {}, {"/var/tmp/m"}},
      {"the id an unmount freed given to a mount elsewhere",
       kRoot + kM + kTail,
       kRoot + "31 1 0:40 / /var/tmp/new rw - tmpfs c rw\n" + kTail,
       {"/var/tmp/new"},
       {"/var/tmp/m"}},
      {"mounted again over the same place",
       kRoot + kStacked,
       kRoot + kStacked + "35 32 0:42 / /var/tmp/stacked rw - tmpfs d rw\n",
       {"/var/tmp/stacked"},
       {}},
      {"remounted read-only",
       kRoot + kM + kTail,
       kRoot + "31 1 0:40 / /var/tmp/m ro - tmpfs a ro\n" + kTail,
       {"/var/tmp/m"},
       {"/var/tmp/m"}},
      {"lines that only moved", kRoot + kM + kStacked + kTail, kRoot + kStacked + kTail + kM, {}, {}},
      {"the first and the last line changed",
       kRoot + kProc + kM + kStacked,
       "2 0 254:0 / / rw - ext4 /dev/vda rw\n" + kProc + kM + "33 1 0:41 / /var/tmp/stacked rw - tmpfs b rw\n",
       {"/", "/var/tmp/stacked"},
       {"/", "/var/tmp/stacked"}},
      // The texts share the end of a line but not the line.
      {"a common end inside a line",
       kRoot + "31 1 0:40 / /var/tmp/abc rw\n" + kTail,
       kRoot + "31 1 0:40 / /var/tmp/zbc rw\n" + kTail,
       {"/var/tmp/zbc"},
       {"/var/tmp/abc"}},
      {"a common start inside a line",
       kRoot + "31 1 0:40 / /var/tmp/m rw\n",
       kRoot + "31 1 0:40 / /var/tmp/mm rw\n",
       {"/var/tmp/mm"},
       {"/var/tmp/m"}},
      {"a point that is a prefix of another",
       kRoot + kM,
       kRoot + kM + "36 1 0:43 / /var/tmp/m/inner rw\n",
       {"/var/tmp/m/inner"},
       {}},
      {"the last line without its line feed", kRoot + kM, kRoot + kM.substr(0, kM.size() - 1), {}, {}},
      {"a line added after a last line without its line feed",
       kRoot + kM.substr(0, kM.size() - 1),
       kRoot + kM + kTail,
       {"/var/tmp/last"},
       {}},
      {"a line twice, then once", kRoot + kM + kM, kRoot + kM, {}, {"/var/tmp/m"}},
      {"empty lines and lines that do not parse",
       kRoot + "\n\ngarbage\n" + kM,
       kRoot + "other garbage\n\n" + kM,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MountChanges changes = diffMountInfo(c.before, c.after);
    // Compared unsorted, so the order within each list counts here, unlike in the checks against
    // the reference and backwards.
    EXPECT_EQ(changes.mounted, c.mounted) << describe(changes);
    EXPECT_EQ(changes.unmounted, c.unmounted) << describe(changes);
    EXPECT_EQ(describe(sorted(changes)), describe(sorted(referenceDiff(c.before, c.after))));
    // Backwards, the lists trade places.
    const MountChanges back = diffMountInfo(c.after, c.before);
    // The braces fill the members by position, so the swap depends on mounted being declared
    // before unmounted.
    EXPECT_EQ(describe(sorted(back)), describe(sorted(MountChanges{changes.unmounted, changes.mounted})));
  }
}

// Tables edited at random (lines added, removed, moved, changed by a byte,
// line feeds dropped) give what comparing every line gives.
TEST(MountTable, RandomEditsGiveWhatComparingEveryLineGives) {
  // The fixed seed makes a failing round come back when the same build is run again.
  std::mt19937 random(20240611);
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest size_t; hence the
  // checks for empty tables before the picks below.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines;
    const std::size_t count = pick(12);
    for (std::size_t i = 0; i < count; ++i) {
      // The small ranges allow only 216 different lines, so repeated lines and lines with common
      // starts or ends turn up often.
      lines.push_back(std::to_string(pick(6)) + " 1 0:" + std::to_string(pick(3)) + " / /m/" +
                      std::string(pick(3), 'a') + std::to_string(pick(4)) + " rw");
    }
    std::vector<std::string> edited = lines;
    for (std::size_t edits = pick(4); edits > 0; --edits) {
      switch (pick(4)) {
        case 0:
          // Picking from size() + 1 positions also allows adding at the end, and works on an empty
          // table. Device 0:9 lies outside the generated 0:0 to 0:2, so the new line differs from
          // the original ones.
          edited.insert(edited.begin() + static_cast<long>(pick(edited.size() + 1)),
                        std::to_string(pick(6)) + " 1 0:9 / /m/new" + std::to_string(pick(3)) + " rw");
          break;
        case 1:
          if (!edited.empty()) edited.erase(edited.begin() + static_cast<long>(pick(edited.size())));
          break;
        case 2:
          // Both picks may hit the same line, which leaves the table as it was.
          if (edited.size() > 1) std::swap(edited[pick(edited.size())], edited[pick(edited.size())]);
          break;
        default:
          if (!edited.empty()) {
            std::string& line = edited[pick(edited.size())];
            // The pick stays within the five characters and never reaches the terminating null.
            // The changed byte may spoil the id or split a field, which also brings in lines that
            // do not parse. No edit shortens a line, so line.size() is never 0.
            line[pick(line.size())] = "0a/ x"[pick(5)];
          }
      }
    }
    const auto join = [&](const std::vector<std::string>& parts) {
      std::string text;
      for (const std::string& part : parts) text += part + "\n";
      // Drawn separately for each table, so the same last line may have its line feed on one side
      // only. The check for empty text comes first because pop_back needs a character.
      if (!text.empty() && pick(3) == 0) text.pop_back();
      return text;
    };
    const std::string before = join(lines);
    const std::string after = join(edited);
    const MountChanges changes = diffMountInfo(before, after);
    ASSERT_EQ(describe(sorted(changes)), describe(sorted(referenceDiff(before, after)))) << "before:\n"
                                                                                         << before << "\nafter:\n"
                                                                                         << after;
  }
}

TEST(MountTable, TheProcessMountTableReadsWholeIntoTheSameBuffer) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string text;
  ASSERT_TRUE(mf::watch::readMountInfo(fd, text));
  // A copy, because the second read overwrites text.
  const std::string first = text;
  const std::size_t capacity = text.capacity();
  ASSERT_TRUE(mf::watch::readMountInfo(fd, text));
  close(fd);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, text) << "read from its start each time";
  EXPECT_EQ(capacity, text.capacity()) << "the buffer is kept";
  EXPECT_TRUE(diffMountInfo(first, text).empty());
  // Against an empty table every line that parses counts as mounted, which lists all the current
  // mount points.
  const std::vector<std::string> points = diffMountInfo("", first).mounted;
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());

  // A failed read must also clear the buffer, which still holds the table from the read before.
  EXPECT_FALSE(mf::watch::readMountInfo(-1, text));
  EXPECT_TRUE(text.empty());
}

// Far more than one piece of a reading, and not a multiple of it.
TEST(MountTable, ALongTableIsReadWhole) {
  testsupport::TestDir dir("mount-table");
  std::string content;
  // Stops at the first line that brings the size to 307217 bytes or more. The number in each line
  // makes it unique, so a piece lost, repeated or misplaced would change the text.
  for (int i = 0; content.size() < 300 * 1024 + 17; ++i) {
    content += std::to_string(i) + " 1 0:" + std::to_string(i) + " / /var/tmp/m" + std::to_string(i) + " rw\n";
  }
  testsupport::writeFile(dir / "mountinfo", content);
  const int fd = open((dir / "mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Old content has to be replaced, not added to.
  std::string text = "left from before";
  ASSERT_TRUE(mf::watch::readMountInfo(fd, text));
  close(fd);
  EXPECT_EQ(text.size(), content.size());
  // Compared as a bool so that a failure does not print both texts of some 300 KB; the size check
  // above gives the short hint.
  EXPECT_TRUE(text == content);
}

}  // namespace
