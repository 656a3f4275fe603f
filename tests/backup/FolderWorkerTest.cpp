// The stop token of a folder's threads: a stop ends a sleep at once, aborts
// the request in flight and wakes the worker's other wait; a folder being
// stopped starts nothing from its own threads; the wait for a thread that
// does not end returns at its deadline; a start while one runs starts none.
#include "backup/FolderWorker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/Mutex.h"
#include "tests/support/Wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A gate a worker body waits at until the test opens it.
class BodyGate {
 public:
  void open() {
    {
      mf::MutexLock lock(mutex_);
      open_ = true;
    }
    cond_.notifyAll();
  }
  void pass() {
    mf::MutexLock lock(mutex_);
    cond_.wait(lock, [this]() REQUIRES(mutex_) { return open_; });
  }

 private:
  mf::Mutex mutex_;
  mf::CondVar cond_;
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace

TEST(FolderWorker, AStopEndsTheSleepAbortsTheRequestAndWakesTheOtherWait) {
  std::atomic<int> woken{0};
  FolderWorker worker("change backup", [&] { ++woken; });
  std::atomic<bool> slept{false};
  std::atomic<bool> sleepResult{true};
  std::atomic<bool> inSleep{false};
  ASSERT_TRUE(worker.start("/f", [&] {
    FolderWorker::Alive alive(worker);
    inSleep.store(true);
    sleepResult.store(worker.sleep(milliseconds(60000)));
    slept.store(true);
    worker.markFinished();
  }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return inSleep.load(); }, 10000));
  const auto start = steady_clock::now();
  worker.requestStop();
  EXPECT_TRUE(worker.waitGone("wait...{}", "/f", steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "not the sleep's minute";
  EXPECT_TRUE(slept.load());
  EXPECT_FALSE(sleepResult.load()) << "the sleep says it was stopped";
  EXPECT_TRUE(worker.abortSignal()->aborted());
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(worker.sleep(milliseconds(60000))) << "a stop stays until cleared";
  worker.clearStop();
  EXPECT_FALSE(worker.abortSignal()->aborted()) << "requests may go out again";
  EXPECT_TRUE(worker.sleep(milliseconds(1)));
}

TEST(FolderWorker, StartsOneThreadAtATimeAndNoneFromItsOwnWhileStopping) {
  FolderWorker worker("change backup");
  BodyGate gate;
  std::atomic<int> bodies{0};
  auto body = [&] {
    FolderWorker::Alive alive(worker);
    ++bodies;
    gate.pass();
    worker.markFinished();
  };
  ASSERT_TRUE(worker.start("/f", body));
  EXPECT_FALSE(worker.start("/f", body)) << "one takes work";
  EXPECT_FALSE(worker.startUnlessStopping("/f", body));
  gate.open();
  ASSERT_TRUE(worker.waitGone("wait...{}", "/f", steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(bodies.load(), 1);

  worker.requestStop();
  EXPECT_FALSE(worker.startUnlessStopping("/f", body)) << "a folder being stopped starts nothing";
  EXPECT_FALSE(worker.alive());
  worker.clearStop();
  ASSERT_TRUE(worker.startUnlessStopping("/f", body));
  ASSERT_TRUE(worker.waitGone("wait...{}", "/f", steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(bodies.load(), 2);
  worker.forget();
}

TEST(FolderWorker, TheWaitForAThreadThatDoesNotEndStopsAtItsDeadline) {
  FolderWorker worker("full scan");
  BodyGate gate;
  ASSERT_TRUE(worker.start("/f", [&] {
    FolderWorker::Alive alive(worker);
    // Held as by a file system that does not answer: the stop cannot reach it.
    gate.pass();
    worker.markFinished();
  }));
  worker.requestStop();
  const auto start = steady_clock::now();
  EXPECT_FALSE(worker.waitGone("wait...{}", "/f", start + milliseconds(200)));
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(worker.alive());
  worker.forget();  // kept while it runs: no second thread beside it
  EXPECT_FALSE(worker.start("/f", [] {}));
  gate.open();
  EXPECT_TRUE(worker.waitGone("wait...{}", "/f", steady_clock::now() + std::chrono::seconds(10)));
  worker.forget();
}
