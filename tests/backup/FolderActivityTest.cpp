// What a folder's threads wait for: the longest wait past the threshold is
// named, a question answered no longer is, and a full scan's slots can be
// asked alone. The clock is the test's.
#include "backup/FolderActivity.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Atomic and at namespace scope because FolderActivity is given a plain function pointer, which
// cannot capture a test's local clock.
std::atomic<std::int64_t> fakeNow{0};
std::int64_t fakeClock() { return fakeNow.load(); }

// One millisecond in the clock's unit, nanoseconds.
constexpr std::int64_t kMilli = 1000000;

std::chrono::milliseconds ms(long long count) { return std::chrono::milliseconds(count); }

}  // namespace

// The waits begin at 1000, 1100 and 1200 ms and are read at 2000 ms, so /f/a has waited 1000 ms,
// /f/b 900 and /f/c 800.
TEST(FolderActivity, TheLongestWaitPastTheThresholdIsNamedAndAnAnsweredOneIsNot) {
  fakeNow.store(1000 * kMilli);
  FolderActivity activity(&fakeClock);
  activity.begin(FolderActivity::scanSlot(1), "/f/a");
  fakeNow.store(1100 * kMilli);
  activity.begin(FolderActivity::kChangeCycle, "/f/b");
  fakeNow.store(1200 * kMilli);
  activity.begin(FolderActivity::kScan0, "/f/c");
  fakeNow.store(2000 * kMilli);

  // The threshold is inclusive: a wait of 1000 ms counts at 1000 but not at 1001, where the result
  // is an empty path and zero.
  struct Case {
    const char* what;
    std::chrono::milliseconds after;
    bool scanOnly;
    bool stuck;
    const char* path;
    std::chrono::milliseconds waited;
  } cases[] = {
      {"the longest of all", ms(500), false, true, "/f/a", ms(1000)},
      {"the longest of the scan's", ms(500), true, true, "/f/a", ms(1000)},
      {"exactly the threshold", ms(1000), false, true, "/f/a", ms(1000)},
      {"none so long", ms(1001), false, false, "", ms(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderActivity::Stuck stuck = activity.longest(c.after, c.scanOnly);
    EXPECT_EQ(stuck.stuck, c.stuck);
    EXPECT_EQ(stuck.path, c.path);
    EXPECT_EQ(stuck.waited, c.waited);
  }

  // Answered: the next longest; the same slot asking again starts again.
  activity.end(FolderActivity::scanSlot(1));
  EXPECT_EQ(activity.longest(ms(500)).path, "/f/b");
  // /f/b has waited longer, but the change cycle is not one of the scan's slots.
  EXPECT_EQ(activity.longest(ms(500), true).path, "/f/c");
  activity.begin(FolderActivity::scanSlot(1), "/f/a/later");
  // The reused slot counts from 2000 ms and so has waited 0 ms, against 800 for /f/c.
  EXPECT_EQ(activity.longest(ms(0), true).path, "/f/c");
  activity.end(FolderActivity::kScan0);
  activity.end(FolderActivity::kChangeCycle);
  EXPECT_FALSE(activity.longest(ms(1), true).stuck);
  // A threshold of 0 accepts even a wait of 0 ms, which the threshold of 1 above left out.
  EXPECT_EQ(activity.longest(ms(0), true).path, "/f/a/later");
  fakeNow.store(2300 * kMilli);
  {
    FolderActivity::Scope asking(activity, FolderActivity::kChangeWalk, "/f/d");
    fakeNow.store(2600 * kMilli);
    // At 2600 ms the scan slot has waited 600 ms and the change walk, begun at 2300, only 300.
    EXPECT_EQ(activity.longest(ms(0)).path, "/f/a/later");
    activity.end(FolderActivity::scanSlot(1));
    const FolderActivity::Stuck change = activity.longest(ms(0));
    EXPECT_EQ(change.path, "/f/d");
    EXPECT_EQ(change.waited, ms(300));
    EXPECT_FALSE(activity.longest(ms(0), true).stuck) << "not a full scan's";
  }
  // Leaving the block ended the Scope's question, and the other slots were ended by hand.
  EXPECT_FALSE(activity.longest(ms(0)).stuck) << "every question answered";
}
