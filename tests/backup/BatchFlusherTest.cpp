// The batch flusher's ageing, with the time given to each pass: what has
// waited the age is handed over, younger batches and the next pass's time
// are told apart, a batch not taken is asked for again soon, and a removed
// source is never asked again. The flusher's own thread comes with its
// first source.
#include "backup/BatchFlusher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/CoarseClock.h"
#include "tests/support/Wait.h"

namespace {

constexpr std::int64_t kMs = 1000000;

// A walk's batch as the flusher sees it: pending since a time (0: empty),
// handed over when old enough unless it refuses. Thread-safe, for the
// flusher's own thread.
class FakeSource : public BatchFlusher::Source {
 public:
  explicit FakeSource(std::int64_t since = 0, bool refuses = false) : since_(since), refuses_(refuses) {}
  std::int64_t flushOlder(std::int64_t cutoffNs) override {
    ++asked_;
    lastCutoff_.store(cutoffNs);
    const std::int64_t since = since_.load();
    if (since == 0 || since > cutoffNs || refuses_) return since;
    since_.store(0);
    ++handedOver_;
    return 0;
  }
  void fill(std::int64_t since) { since_.store(since); }
  int asked() const { return asked_.load(); }
  int handedOver() const { return handedOver_.load(); }
  std::int64_t lastCutoff() const { return lastCutoff_.load(); }

 private:
  std::atomic<std::int64_t> since_;
  const bool refuses_;
  std::atomic<int> asked_{0};
  std::atomic<int> handedOver_{0};
  std::atomic<std::int64_t> lastCutoff_{0};
};

}  // namespace

TEST(BatchFlusher, ARoundHandsOverWhatHasWaitedTheAgeAndSaysWhenTheNextIsDue) {
  const std::int64_t age = 1000 * kMs;
  const std::int64_t retry = age / 8;
  const std::int64_t now = 50000 * kMs;
  struct Case {
    const char* what;
    std::int64_t since;  // 0: nothing pending
    bool refuses;
    bool handedOver;
    std::int64_t next;  // when the pass says the next is due
  } cases[] = {
      {"nothing pending: due an age from now", 0, false, false, now + age},
      {"younger than the age by a nanosecond: kept, due when it comes of age", now - age + 1, false, false, now + 1},
      {"just the age", now - age, false, true, now + age},
      {"long past the age", now - 10 * age, false, true, now + age},
      {"old enough but not taken: asked again soon", now - 2 * age, true, false, now + retry},
      {"young and refusing: kept until it comes of age", now - age / 2, true, false, now + age / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BatchFlusher flusher(std::chrono::milliseconds(1000));
    FakeSource source(c.since, c.refuses);
    BatchFlusher::Registration registered(flusher, source);
    EXPECT_EQ(flusher.pass(now), c.next);
    EXPECT_EQ(source.lastCutoff(), now - age);
    EXPECT_EQ(source.handedOver(), c.handedOver ? 1 : 0);
  }
}

TEST(BatchFlusher, TheNextRoundIsDueWithTheFirstOfManySourcesAndNoneIsAskedAfterItsRemoval) {
  const std::int64_t age = 200 * kMs;
  const std::int64_t now = 90000 * kMs;
  BatchFlusher flusher(std::chrono::milliseconds(200));
  FakeSource young(now - 50 * kMs);
  FakeSource younger(now - 10 * kMs);
  FakeSource old(now - 300 * kMs);
  FakeSource empty;
  std::vector<FakeSource*> all = {&young, &younger, &old, &empty};
  for (FakeSource* source : all) flusher.add(*source);
  EXPECT_EQ(flusher.pass(now), now - 50 * kMs + age) << "the oldest of those that stay";
  EXPECT_EQ(old.handedOver(), 1);
  for (FakeSource* source : all) EXPECT_EQ(source->asked(), 1);

  flusher.remove(young);
  flusher.remove(young);  // twice: nothing happens
  EXPECT_EQ(flusher.pass(now + 20 * kMs), now - 10 * kMs + age) << "the younger one is due next";
  EXPECT_EQ(young.asked(), 1) << "removed";
  EXPECT_EQ(younger.asked(), 2);
  EXPECT_EQ(younger.handedOver(), 0);
  EXPECT_EQ(flusher.pass(now + 2 * age), now + 3 * age) << "nothing left pending";
  EXPECT_EQ(younger.handedOver(), 1);
  EXPECT_EQ(young.handedOver(), 0);
  for (FakeSource* source : {&younger, &old, &empty}) flusher.remove(*source);
  EXPECT_EQ(flusher.pass(now), now + age);
  EXPECT_EQ(old.asked(), 3) << "asked in the three passes before its removal only";
}

// Driven by its owner, the flusher has no thread; made with one, the thread
// comes with the first source (not before) and runs the passes itself.
TEST(BatchFlusher, TheOwnThreadComesWithTheFirstSourceAndHandsOverOnItsOwn) {
  BatchFlusher driven(std::chrono::milliseconds(20));
  FakeSource first(mf::coarseMonotonicNs());
  {
    BatchFlusher::Registration registered(driven, first);
    EXPECT_FALSE(driven.threadStarted());
  }
  EXPECT_EQ(first.asked(), 0);

  const auto own = BatchFlusher::withOwnThread(std::chrono::milliseconds(20));
  EXPECT_FALSE(own->threadStarted());
  FakeSource source(mf::coarseMonotonicNs());
  {
    BatchFlusher::Registration registered(*own, source);
    EXPECT_TRUE(own->threadStarted());
    EXPECT_TRUE(testsupport::waitUntil([&] { return source.handedOver() == 1; }, 10000));
    // Pending again later: the thread, which had nothing to wait for, goes
    // on with its passes.
    source.fill(mf::coarseMonotonicNs());
    EXPECT_TRUE(testsupport::waitUntil([&] { return source.handedOver() == 2; }, 10000));
  }
  const int asked = source.asked();
  FakeSource later(mf::coarseMonotonicNs());
  {
    // Its last source gone, the thread waits for the next.
    BatchFlusher::Registration registered(*own, later);
    EXPECT_TRUE(testsupport::waitUntil([&] { return later.handedOver() == 1; }, 10000));
  }
  EXPECT_EQ(source.asked(), asked) << "not asked once removed";
}
