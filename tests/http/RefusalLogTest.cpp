// The refusal log's bound on its lines, with a clock the test moves.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/RefusalLog.h"

namespace {

using std::chrono::seconds;
using Summaries = std::vector<RefusalLog::Summary>;

// Time stands still here unless a test moves it, so due times and spans can be compared exactly
// and an interval passes without waiting.
class TestClock {
 public:
  // The returned function reads this object through its pointer, so later advances reach a log
  // that already holds it. The TestClock must outlive that log, which is why each test declares it
  // first.
  RefusalLog::Clock clock() {
    return [this] { return now_; };
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

// Counts `times` refusals and says how many were to be logged in full.
int refuseTimes(RefusalLog& log, RefusalKind kind, uid_t uid, int times) {
  int full = 0;
  for (int i = 0; i < times; ++i) full += log.refuse(kind, uid) ? 1 : 0;
  return full;
}

TEST(RefusalLog, FirstInFullThenOneSummaryAnIntervalWithTheCountSince) {
  TestClock time;
  RefusalLog log(time.clock(), seconds(60));
  EXPECT_TRUE(log.refuse(RefusalKind::otherUser, 1001));
  // The first refusal was logged in full and isn't part of the count. These 5,122 and the one at
  // 59 s make the 5,123 expected below.
  EXPECT_EQ(0, refuseTimes(log, RefusalKind::otherUser, 1001, 5122));
  EXPECT_FALSE(log.summariesDue());
  time.advance(seconds(59));
  EXPECT_FALSE(log.summariesDue());
  // Asking too early returns nothing and must not lose the pending count either.
  EXPECT_TRUE(log.takeDue().empty());
  EXPECT_EQ(0, refuseTimes(log, RefusalKind::otherUser, 1001, 1));

  time.advance(seconds(1));
  ASSERT_TRUE(log.summariesDue());
  Summaries due = log.takeDue();
  ASSERT_EQ(1U, due.size());
  EXPECT_EQ(RefusalKind::otherUser, due[0].kind);
  EXPECT_EQ(1001U, due[0].uid);
  EXPECT_EQ(5123U, due[0].count);
  EXPECT_EQ(seconds(60), due[0].span);
  EXPECT_FALSE(log.summariesDue()) << "each count is told once";

  // The flood goes on: counted again, the next summary an interval later.
  EXPECT_EQ(0, refuseTimes(log, RefusalKind::otherUser, 1001, 7));
  time.advance(seconds(30));
  EXPECT_TRUE(log.takeDue().empty());
  time.advance(seconds(31));
  due = log.takeDue();
  ASSERT_EQ(1U, due.size());
  EXPECT_EQ(7U, due[0].count);
  // The span runs from the previous summary to the moment of taking, not to the due time: 30 s +
  // 31 s = 61 s, though the interval is 60 s.
  EXPECT_EQ(seconds(61), due[0].span);
}

TEST(RefusalLog, AKeyQuietForAnIntervalIsForgottenAndLoggedInFullAgain) {
  TestClock time;
  RefusalLog log(time.clock(), seconds(60));
  EXPECT_TRUE(log.refuse(RefusalKind::webPage, 1000));
  time.advance(seconds(59));
  EXPECT_FALSE(log.refuse(RefusalKind::webPage, 1000));
  time.advance(seconds(1));
  ASSERT_EQ(1U, log.takeDue().size());
  // Nothing since the summary: after another interval the key goes.
  time.advance(seconds(60));
  // Taking also drops keys that had no refusal for a whole interval, so a quiet log ends with no
  // keys and no due time.
  EXPECT_TRUE(log.takeDue().empty());
  EXPECT_EQ(0U, log.keys());
  EXPECT_FALSE(log.nextDue());
  EXPECT_TRUE(log.refuse(RefusalKind::webPage, 1000));
  // Quiet for an interval without a count: in full again, without a summary.
  time.advance(seconds(60));
  // Here takeDue() isn't called in between: refuse() itself has to notice that the key's interval
  // has run out.
  EXPECT_TRUE(log.refuse(RefusalKind::webPage, 1000));
  EXPECT_FALSE(log.summariesDue());
}

TEST(RefusalLog, KindsAndUsersAreCountedApart) {
  TestClock time;
  RefusalLog log(time.clock(), seconds(60));
  EXPECT_TRUE(log.refuse(RefusalKind::otherUser, 1001));
  EXPECT_TRUE(log.refuse(RefusalKind::otherUser, 1002));
  EXPECT_TRUE(log.refuse(RefusalKind::ownerUnknown, 1001));
  // No user tells owner-unknown or 503 refusals apart.
  EXPECT_FALSE(log.refuse(RefusalKind::ownerUnknown, 0));
  // The uid is ignored for this kind: 7 and then 8 fall under one key, so the second is only
  // counted.
  EXPECT_TRUE(log.refuse(RefusalKind::beyondLimit, 7));
  EXPECT_FALSE(log.refuse(RefusalKind::beyondLimit, 8));
  EXPECT_TRUE(log.refuse(RefusalKind::webPage, 1001));
  refuseTimes(log, RefusalKind::otherUser, 1001, 3);
  refuseTimes(log, RefusalKind::otherUser, 1002, 2);
  time.advance(seconds(60));
  Summaries due = log.takeDue();
  // Five keys exist, but the web page one had just its full line. With a count of zero it gives no
  // summary.
  ASSERT_EQ(4U, due.size());
  std::vector<std::string> texts;
  for (const auto& summary : due) texts.push_back(refusalSummaryText(summary, 512));
  EXPECT_EQ((std::vector<std::string>{
                "refused 3 more HTTP connections of user 1001 in the last 60 s",
                "refused 2 more HTTP connections of user 1002 in the last 60 s",
                "refused 1 more HTTP connection whose peer's owner cannot be determined in the last 60 s",
                "refused 1 more HTTP connection with the 503 page beyond the 512 open at once in the last 60 s",
            }),
            texts);
}

TEST(RefusalLog, TheTableIsBoundedAndUsersBeyondItAreCountedTogether) {
  TestClock time;
  RefusalLog log(time.clock(), seconds(60), 4);
  int full = 0;
  // Three refusals each of 100 users.
  for (uid_t uid = 2000; uid < 2100; ++uid) full += refuseTimes(log, RefusalKind::otherUser, uid, 3);
  // The shared key comes on top of the limit of 4. Users 2000 to 2003 get their own keys, and the
  // 96 from 2004 on share one.
  EXPECT_EQ(5U, log.keys()) << "four users and the other users";
  EXPECT_EQ(5, full) << "the first four users' first, and the other users' first";
  time.advance(seconds(60));
  const Summaries due = log.takeDue();
  ASSERT_EQ(5U, due.size());
  std::uint64_t total = 0;
  for (const auto& summary : due) total += summary.count;
  // Of 300 refusals 5 were logged in full. The rest is 4 × 2 = 8 for the users with keys and 287
  // for the shared key.
  EXPECT_EQ(300U - 5U, total) << "nothing is lost";
  EXPECT_EQ(RefusalLog::kOtherUsers, due[4].uid);
  EXPECT_EQ(96U * 3 - 1, due[4].count);
  EXPECT_EQ("refused 287 more HTTP connections of other users in the last 60 s", refusalSummaryText(due[4], 512));
  // Quiet keys make room for new users.
  time.advance(seconds(60));
  // No takeDue() ran since the keys went quiet, so refuse() must clear them out itself. Otherwise
  // user 3000 would land under the shared key.
  EXPECT_TRUE(log.refuse(RefusalKind::otherUser, 3000));
  EXPECT_EQ(1U, log.keys());
}

TEST(RefusalLog, ToldCountsStartAgainAndTakeAllGivesEveryCount) {
  TestClock time;
  RefusalLog log(time.clock(), seconds(60));
  EXPECT_TRUE(log.refuse(RefusalKind::beyondLimit, 0));
  refuseTimes(log, RefusalKind::beyondLimit, 0, 9);
  time.advance(seconds(10));
  // For a caller whose own log line has already given the count: the 9 are dropped and a new
  // interval starts at 10 s.
  log.told(RefusalKind::beyondLimit, 0);
  EXPECT_FALSE(log.nextDue());
  // Within the interval of that line: counted, due an interval after it.
  time.advance(seconds(5));
  EXPECT_FALSE(log.refuse(RefusalKind::beyondLimit, 0));
  ASSERT_TRUE(log.nextDue());
  // The interval restarted at 10 s, so the summary is due at 70 s. It is now 15 s, which leaves
  // 55.
  EXPECT_EQ(time.clock()() + seconds(55), *log.nextDue());

  EXPECT_TRUE(log.refuse(RefusalKind::otherUser, 1001));
  refuseTimes(log, RefusalKind::otherUser, 1001, 2);
  time.advance(seconds(2));
  // takeAll() doesn't wait for the interval. At 17 s it gives the count since the told line at 10
  // s, hence 7 s, and the one since user 1001's full line at 15 s, hence 2 s.
  const Summaries all = log.takeAll();
  ASSERT_EQ(2U, all.size());
  EXPECT_EQ(1U, all[0].count);
  EXPECT_EQ(seconds(7), all[0].span);
  EXPECT_EQ(2U, all[1].count);
  EXPECT_EQ("refused 2 more HTTP connections of user 1001 in the last 2 s", refusalSummaryText(all[1], 512));
  EXPECT_TRUE(log.takeAll().empty());
  EXPECT_FALSE(log.nextDue());
}

// The cases sit on the edges of the wording: singular for a count of 1, separators from 1,000 on,
// and spans rounded to the nearest second, so 60,499 ms reads 60 s and 60,500 ms reads 61 s. Web
// page summaries name no single user, only the shared key's "other users".
TEST(RefusalLog, SummaryTexts) {
  const struct {
    RefusalLog::Summary summary;
    const char* text;
  } cases[] = {
      {{RefusalKind::otherUser, 1001, 5123, seconds(60)},
       "refused 5,123 more HTTP connections of user 1001 in the last 60 s"},
      {{RefusalKind::otherUser, 0, 1, std::chrono::milliseconds(60499)},
       "refused 1 more HTTP connection of user 0 in the last 60 s"},
      {{RefusalKind::ownerUnknown, 0, 1234567, std::chrono::milliseconds(60500)},
       "refused 1,234,567 more HTTP connections whose peer's owner cannot be determined in the last 61 s"},
      {{RefusalKind::webPage, 1000, 1, seconds(60)}, "refused 1 more request sent by web pages in the last 60 s"},
      {{RefusalKind::webPage, RefusalLog::kOtherUsers, 999, seconds(60)},
       "refused 999 more requests sent by web pages of other users in the last 60 s"},
      {{RefusalKind::beyondLimit, 0, 1000, seconds(0)},
       "refused 1,000 more HTTP connections with the 503 page beyond the 512 open at once in the last 0 s"},
  };
  for (const auto& c : cases) {
    // The 512 shows up only in the text for connections beyond the limit; the other kinds leave it
    // out.
    EXPECT_EQ(c.text, refusalSummaryText(c.summary, 512));
  }
}

}  // namespace
