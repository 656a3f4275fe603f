// Entries dated before 1970, on the whole road: the real agent, the peer
// kit's upload worker (which records the time it reads itself with lstat)
// and the real record database. The first full scan sends each entry once;
// a second one, after the folder was removed and added again, and another
// after a restart, send none of them again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/E2eSupport.h"

using e2e::Road;
using e2e::waitUntil;
using testsupport::writeFile;

namespace {

struct OldTime {
  long long seconds;
  long nanoseconds;
};

// 1901-12-13 (the earliest ext4 keeps), two seconds and one second before
// 1970, and half a second before 1970 (second -1).
const OldTime kOldTimes[] = {{-(1LL << 31), 0}, {-2, 0}, {-1, 0}, {-1, 500000000}};

void setTime(const std::string& path, const OldTime& time) {
  const struct timespec times[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// `files` files spread over directories, a link in each directory, all
// dated before 1970 (the directories last: their entries change them).
void makeOldTree(const std::string& folder, int directories, int files) {
  int n = 0;
  for (int d = 0; d < directories; ++d) {
    const std::string dir = folder + "/d" + std::to_string(d);
    for (int f = 0; f < files / directories; ++f) {
      const std::string file = dir + "/f" + std::to_string(f) + ".txt";
      writeFile(file);
      setTime(file, kOldTimes[n++ % 4]);
    }
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink("f0.txt", link.c_str()), 0);
    setTime(link, kOldTimes[n++ % 4]);
  }
  for (int d = 0; d < directories; ++d) setTime(folder + "/d" + std::to_string(d), kOldTimes[n++ % 4]);
}

std::map<std::string, int> timesSent(const std::vector<std::string>& tasks) {
  std::map<std::string, int> sent;
  for (const std::string& task : tasks) ++sent[task];
  return sent;
}

}  // namespace

TEST(OldTimes, EntriesDatedBefore1970AreSentOnceAndNotByLaterScans) {
  Road road;
  // One folder of more than one batch, whose later scans filter through
  // their snapshot of the records, and one of a few entries, filtered by
  // lookups in the table.
  const std::string many = road.tree() + "/Many";
  const std::string few = road.tree() + "/Few";
  makeOldTree(many, 9, 990);
  makeOldTree(few, 1, 3);
  ASSERT_FALSE(HasFailure());
  std::set<std::string> entries = Road::entriesOf(many);
  const std::set<std::string> fewEntries = Road::entriesOf(few);
  ASSERT_EQ(entries.size(), 1008u);
  ASSERT_EQ(fewEntries.size(), 5u);
  entries.insert(fewEntries.begin(), fewEntries.end());

  const std::string scanEnd = "[静态备份线程] 检索备份结束.";
  const std::string sentNothing = "[静态备份线程] 检索备份结束. 文件数量:0 ";
  ASSERT_EQ(road.login().value("code", -1), 0);
  ASSERT_EQ(road.add(many, 1).value("code", -1), 0);
  ASSERT_EQ(road.add(few, 2).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.agent().countInLog(scanEnd) == 2; }, 60000));
  ASSERT_TRUE(waitUntil([&] { return road.accepted() == entries; }, 30000));
  for (const auto& [path, count] : timesSent(road.peers().tasks())) EXPECT_EQ(count, 1) << path;
  // What the worker recorded: the signed seconds it read.
  EXPECT_EQ(road.recordedTimes(few, few + "/d0/f0.txt"), std::vector<long long>{-(1LL << 31)});
  EXPECT_EQ(road.recordedTimes(few, few + "/d0/f1.txt"), std::vector<long long>{-2});
  EXPECT_EQ(road.recordedTimes(few, few + "/d0/f2.txt"), std::vector<long long>{-1});
  EXPECT_EQ(road.recordedTimes(few, few + "/d0/link"), std::vector<long long>{-1}) << "-0.5 s is second -1";
  EXPECT_EQ(road.recordedTimes(few, few + "/d0"), std::vector<long long>{-(1LL << 31)});
  const long long requests = road.peers().stats().value("requests", -1LL);

  // Removed and added again: a new full scan of each.
  EXPECT_EQ(road.command("deletePath", many).value("code", -1), 0);
  EXPECT_EQ(road.command("deletePath", few).value("code", -1), 0);
  EXPECT_EQ(road.add(many, 1).value("code", -1), 0);
  EXPECT_EQ(road.add(few, 2).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.agent().countInLog(scanEnd) == 4; }, 60000));
  EXPECT_EQ(road.agent().countInLog(sentNothing), 2);
  EXPECT_EQ(road.peers().stats().value("requests", -2LL), requests);

  // A restart, a login and the folders again. The log goes on in the same
  // file.
  const int scansBefore = road.agent().countInLog(scanEnd);
  const int nothingBefore = road.agent().countInLog(sentNothing);
  road.startAgent();
  ASSERT_EQ(road.login().value("code", -1), 0);
  EXPECT_EQ(road.add(many, 1).value("code", -1), 0);
  EXPECT_EQ(road.add(few, 2).value("code", -1), 0);
  ASSERT_TRUE(waitUntil([&] { return road.agent().countInLog(scanEnd) == scansBefore + 2; }, 60000));
  EXPECT_EQ(road.agent().countInLog(sentNothing), nothingBefore + 2);
  EXPECT_EQ(road.peers().stats().value("requests", -2LL), requests);
  EXPECT_EQ(road.peers().tasks().size(), entries.size());
}
