/*
 * Starts eight threads that ask for the same singleton, then takes it through release, a second
 * release and rebuilding, with counts of constructions and destructions as the evidence.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/SingletonInstance.h"

namespace {

struct Counted {
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  Counted() {
    // Counted before the sleep, so a second constructor running at the same time would show up in
    // the total.
    ++constructed;
    // Widen the window in which a second thread could also construct.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Counted() { ++destroyed; }
  int value = 7;
};
std::atomic<int> Counted::constructed{0};
std::atomic<int> Counted::destroyed{0};

}  // namespace

TEST(SingletonInstance, ConcurrentFirstUseBuildsOneObject) {
  // Sized up front so that each thread writes only its own slot and needs no lock; the slots are
  // read after the joins.
  std::vector<Counted*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = SingletonInstance<Counted>::instance(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Counted::constructed.load(), 1);
  for (Counted* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p->value, 7);
  }

  SingletonInstance<Counted>::release();
  EXPECT_EQ(Counted::destroyed.load(), 1);
  EXPECT_FALSE(SingletonInstance<Counted>::exists());
  SingletonInstance<Counted>::release();
  EXPECT_EQ(Counted::destroyed.load(), 1) << "release of an empty singleton does nothing";

  // The counts run on from above: this use builds the second object, and its 9 is lost at the
  // release.
  SingletonInstance<Counted>::instance()->value = 9;
  EXPECT_EQ(Counted::constructed.load(), 2);
  SingletonInstance<Counted>::release();
  EXPECT_EQ(SingletonInstance<Counted>::instance()->value, 7) << "a fresh object after release";
  SingletonInstance<Counted>::release();
}
