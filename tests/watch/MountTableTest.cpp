// Reading the mount table and telling what was mounted and unmounted.
#include "watch/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

using mf::watch::diffMounts;
using mf::watch::Mount;
using mf::watch::parseMountInfo;

// Gives hand-written mountinfo text to parseMountInfo and compares the ids and mount points that
// come out. Two such tables then go through diffMounts, which is expected to name the points that
// came and went. The last test reads the table of the running process through a descriptor and
// parses it, so the parser also meets what the kernel itself writes.
TEST(MountTable, MountPointsAreReadWithTheirEscapesDecoded) {
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "45 27 0:40 / /var/tmp/a\\040b rw,relatime - tmpfs x\\040y rw\n"
      "46 27 0:41 / /var/tmp/line\\012feed\\134x rw - tmpfs none rw\n"
      "47 27 0:42 / /var/tmp/not\\04 rw - tmpfs none rw\n"
      "garbage line\n"
      "x 27 0:43 / /bad-id rw - tmpfs none rw\n"
      "48 27 0:44 / relative rw - tmpfs none rw\n"
      "49 27 0:45 / /no-newline-at-the-end rw - tmpfs none rw";
  // Six of the nine lines survive. The line without fields, the one whose id is not a number and
  // the one with a relative mount point are dropped, and parsing goes on after each of them.
  const std::vector<Mount> mounts = parseMountInfo(text);
  std::vector<std::string> points;
  for (const Mount& mount : mounts) points.push_back(std::to_string(mount.id) + " " + mount.point);
  // A backslash and three octal digits become one byte: \040 a space, \012 a line feed, \134 a
  // backslash. \04 has only two digits and stays as written.
  EXPECT_EQ(points, (std::vector<std::string>{"21 /proc", "27 /", "45 /var/tmp/a b", "46 /var/tmp/line\nfeed\\x",
                                              "47 /var/tmp/not\\04", "49 /no-newline-at-the-end"}));
  EXPECT_TRUE(parseMountInfo("").empty());
}

TEST(MountTable, ChangesAreToldByTheWholeLine) {
  const auto table = [](const std::string& text) { return parseMountInfo(text); };
  const std::vector<Mount> before = table(
      "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:40 / /var/tmp/m rw - tmpfs a rw\n"
      "3 1 0:41 / /var/tmp/stacked rw - tmpfs b rw\n");
  // Unmounted; mounted anew with the id the unmount freed; and mounted again
  // over the same place.
  const std::vector<Mount> after = table(
      "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
      "3 1 0:41 / /var/tmp/stacked rw - tmpfs b rw\n"
      "2 1 0:40 / /var/tmp/new rw - tmpfs c rw\n"
      "5 3 0:42 / /var/tmp/stacked rw - tmpfs d rw\n");
  const mf::watch::MountChanges changes = diffMounts(before, after);
  EXPECT_EQ(changes.mounted, (std::vector<std::string>{"/var/tmp/new", "/var/tmp/stacked"}));
  EXPECT_EQ(changes.unmounted, (std::vector<std::string>{"/var/tmp/m"}));
  EXPECT_TRUE(diffMounts(before, before).empty());
}

TEST(MountTable, TheProcessMountTableReadsWhole) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string first = mf::watch::readMountInfo(fd);
  // Nothing here seeks back between the two calls, so the second matches only if readMountInfo
  // does not depend on where the first left the descriptor.
  const std::string again = mf::watch::readMountInfo(fd);
  close(fd);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, again) << "read from its start each time";
  bool root = false;
  for (const Mount& mount : parseMountInfo(first)) root = root || mount.point == "/";
  EXPECT_TRUE(root);
}
