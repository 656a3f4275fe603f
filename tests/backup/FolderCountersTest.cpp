// What a folder's status counts and its last error: a scan that begins
// counts from zero but keeps what reconciliations found, and each kind of
// error goes only once its own cause is past. Also the folder's small
// bookkeeping parts: the watch demand, the reconciliation's due time and
// whether the upload worker takes batches.
#include "backup/FolderCounters.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup/Reconciliation.h"
#include "backup/WatchDemand.h"
#include "backup/WorkerAvailability.h"

// Each adder gets a different amount, so a mixed-up counter shows in the sums.
TEST(FolderCounters, AScanBeginsFromZeroAndKeepsTheReconciliationFigures) {
  FolderCounters counters;
  counters.scanBegins(1000);
  counters.addWalked(5);
  counters.addWalkedAndLeftOut(3);
  counters.addLeftOut(1);
  counters.addSubmitted(4);
  counters.addUnsendable(2);
  counters.addMissedByEvents(7);
  counters.reconciledAt(1500);
  counters.scanEnds(2000);
  FolderStatus status;
  counters.fill(status);
  // 5 walked plus 3 walked and left out make 8; those 3 plus 1 left out make the 4 below.
  EXPECT_EQ(status.walked, 8);
  EXPECT_EQ(status.leftOut, 4);
  EXPECT_EQ(status.submitted, 4);
  EXPECT_EQ(status.unsendable, 2);
  EXPECT_EQ(status.scanStartedMs, 1000);
  EXPECT_EQ(status.scanEndedMs, 2000);

  counters.scanBegins(3000);
  FolderStatus next;
  counters.fill(next);
  EXPECT_EQ(next.walked, 0);
  EXPECT_EQ(next.leftOut, 0);
  EXPECT_EQ(next.submitted, 0);
  EXPECT_EQ(next.unsendable, 0);
  EXPECT_EQ(next.scanStartedMs, 3000);
  EXPECT_EQ(next.scanEndedMs, 0) << "it still runs";
  // These two come from reconciliations, so the 7 and the 1500 noted before the second
  // scanBegins() are still there.
  EXPECT_EQ(next.missedByEvents, 7);
  EXPECT_EQ(next.lastReconciledMs, 1500);
}

TEST(FolderCounters, AnErrorGoesOnlyWithItsOwnKind) {
  using Kind = FolderCounters::ErrorKind;
  struct Step {
    bool note;  // note an error of `kind`, or clear that kind
    Kind kind;
    const char* left;  // the last error afterwards
  };
  // The steps run on one FolderCounters, so each expectation depends on the steps before it. One
  // error is kept at a time: once "upload" has replaced "directory", clearing Directory changes
  // nothing and the directory error does not return.
  const Step steps[] = {
      {true, Kind::Upload, "upload"},
      {false, Kind::Directory, "upload"},
      {false, Kind::Other, "upload"},
      {false, Kind::Upload, ""},
      {true, Kind::Directory, "directory"},
      {true, Kind::Upload, "upload"},  // a later error of another kind replaces it
      {false, Kind::Directory, "upload"},
      {true, Kind::Other, "other"},
      {false, Kind::Upload, "other"},
      {false, Kind::Other, ""},
  };
  FolderCounters counters;
  std::int64_t now = 100;
  int index = 0;
  for (const Step& step : steps) {
    const std::string text = step.kind == Kind::Upload      ? "upload"
                             : step.kind == Kind::Directory ? "directory"
                                                            : "other";
    if (step.note) {
      // Times start at 101, never 0, because the check below takes 0 to mean that there is no
      // error.
      counters.noteError(text, step.kind, ++now);
    } else {
      counters.clearError(step.kind);
    }
    FolderStatus status;
    counters.fill(status);
    EXPECT_EQ(status.lastError, step.left) << "step " << index;
    // Text and time must be set and cleared together.
    EXPECT_EQ(status.lastErrorMs == 0, status.lastError.empty()) << "step " << index;
    ++index;
  }
}

// walkBegins() returns a mark, and walkReachedAll() settles just the demands made before that mark
// was taken.
TEST(WatchDemand, ADemandDuringAWalkOutlivesThatWalk) {
  WatchDemand unwatched(false);
  EXPECT_FALSE(unwatched.pending());

  WatchDemand demand(true);
  EXPECT_TRUE(demand.pending()) << "the first walk places the watches";
  const std::uint64_t first = demand.walkBegins();
  // Comes after the first mark, so the first walk may have passed the affected directories
  // already; it takes a second walk to settle it.
  demand.want();  // events lost while the walk runs
  demand.walkReachedAll(first);
  EXPECT_TRUE(demand.pending()) << "the walk began before the demand";
  const std::uint64_t second = demand.walkBegins();
  demand.walkReachedAll(second);
  EXPECT_FALSE(demand.pending());
  // An older walk that ends late lowers nothing.
  demand.walkReachedAll(first);
  EXPECT_FALSE(demand.pending());
}

TEST(Reconciliation, IsDueOnlyAfterAWholeWalkAndItsInterval) {
  using std::chrono::milliseconds;
  // One second in nanoseconds, the unit of the times passed in; the intervals are in milliseconds.
  constexpr std::int64_t kSecond = 1000000000;
  Reconciliation reconciliation;
  EXPECT_FALSE(reconciliation.dueSince(100 * kSecond, milliseconds(1000))) << "no whole walk yet";
  reconciliation.wholeWalkEnded(10 * kSecond);
  // The whole walk ended at 10 s. With a 1000 ms interval, one nanosecond before 11 s is too
  // early, while 11 s exactly is due and reports 1 s since that walk. At 70 s the 60000 ms
  // interval is just reached, and an interval of 0 is never due.
  struct Case {
    std::int64_t nowNs;
    long long everyMs;
    std::optional<std::int64_t> sinceNs;
  } cases[] = {
      {10 * kSecond + 999999999, 1000, std::nullopt},
      {11 * kSecond, 1000, kSecond},
      {70 * kSecond, 60000, 60 * kSecond},
      {70 * kSecond, 0, std::nullopt},  // off
  };
  for (const Case& c : cases) {
    const auto due = reconciliation.dueSince(c.nowNs, milliseconds(c.everyMs));
    // Fatal on a mismatch, because the value check below dereferences the expected optional
    // whenever a due time came back.
    ASSERT_EQ(due.has_value(), c.sinceNs.has_value()) << c.nowNs << " every " << c.everyMs;
    if (due) {
      EXPECT_EQ(due->count(), *c.sinceNs);
    }
  }

  // The wish is taken once; the walk keeps the directories unlisted then.
  reconciliation.want();
  // Taking the wish clears it, so one want() leads to one reconciling walk.
  EXPECT_TRUE(reconciliation.takeWanted());
  EXPECT_FALSE(reconciliation.takeWanted());
  reconciliation.walkBegins(true, {"/f/locked"});
  EXPECT_TRUE(reconciliation.walking());
  EXPECT_EQ(reconciliation.unlisted(), std::vector<std::string>{"/f/locked"});
  // An ordinary walk that begins afterwards ends the reconciling state.
  reconciliation.walkBegins(false, {});
  EXPECT_FALSE(reconciliation.walking());
}

// Refused counts as an answer, since the worker did reply, and brings it back as Accepted does.
// Skipped says nothing about the worker and leaves the state alone.
TEST(WorkerAvailability, OnlyAnAnswerWithACodeBringsTheWorkerBack) {
  using Move = WorkerAvailability::Move;
  struct Step {
    UploadResult answer;
    Move move;
    bool unavailable;
  };
  // Read left to right, two steps to a row. Lost and Back are reported once, on the change itself:
  // the second Unavailable in a row gives None, and so does the second Refused.
  const Step steps[] = {
      {UploadResult::Accepted, Move::None, false},   {UploadResult::Unavailable, Move::Lost, true},
      {UploadResult::Unavailable, Move::None, true}, {UploadResult::Skipped, Move::None, true},
      {UploadResult::Refused, Move::Back, false},    {UploadResult::Refused, Move::None, false},
      {UploadResult::Unavailable, Move::Lost, true}, {UploadResult::Accepted, Move::Back, false},
  };
  WorkerAvailability worker;
  int index = 0;
  for (const Step& step : steps) {
    // note() changes the state that the next line reads, so it has to come first.
    EXPECT_EQ(worker.note(step.answer), step.move) << "step " << index;
    EXPECT_EQ(worker.unavailable(), step.unavailable) << "step " << index;
    ++index;
  }
}
