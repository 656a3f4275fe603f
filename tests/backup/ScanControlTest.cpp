// The full scan's part on its own, with a stand-in walk: the queue takes a
// folder once, a running thread takes what is queued meanwhile (no second
// thread), a folder without a slot waits without one and leaves the slot
// queue when stopped, the stop token follows the state (a pause aborts the
// request in flight, going on lets requests out again), and a removed
// folder starts nothing.
#include "backup/ScanControl.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/ScanSlots.h"
#include "base/Mutex.h"
#include "tests/support/Wait.h"

namespace {

using std::chrono::steady_clock;

// A full scan whose walk records the folders it takes and, while `hold`
// is set, waits after each until released.
class ScanBench : public ScanClaim::Target {
 public:
  explicit ScanBench(std::shared_ptr<ScanSlots> slots = nullptr)
      : scan("/f", std::move(slots), this, [this] { body(); }) {}
  ~ScanBench() override {
    scan.revokeClaim();
    release();
    scan.move(ScanEvent::Remove);
    scan.waitGone(steady_clock::now() + std::chrono::seconds(10));
  }

  bool startGrantedScan() override { return scan.startGranted(); }
  bool scanStuck(std::chrono::steady_clock::duration) const override { return false; }

  void holdEachWalk() {
    mf::MutexLock lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      mf::MutexLock lock(mutex_);
      hold_ = false;
    }
    cond_.notifyAll();
  }
  std::vector<std::string> walked() {
    mf::MutexLock lock(mutex_);
    return walked_;
  }
  std::vector<bool> submitted() {
    mf::MutexLock lock(mutex_);
    return submits_;
  }
  int held() {
    mf::MutexLock lock(mutex_);
    return waiting_;
  }

  std::atomic<int> threads{0};
  std::atomic<bool> watchesPending{false};
  ScanControl scan;

 private:
  void body() {
    FolderWorker::Alive alive(scan.worker());
    ++threads;
    while (auto walk = scan.next(watchesPending.load())) {
      mf::MutexLock lock(mutex_);
      walked_.push_back(walk->folder);
      submits_.push_back(walk->submits);
      ++waiting_;
      cond_.wait(lock, [this]() REQUIRES(mutex_) { return !hold_; });
      --waiting_;
    }
    scan.handOffSlot();
  }

  mf::Mutex mutex_;
  mf::CondVar cond_;
  bool hold_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> walked_ GUARDED_BY(mutex_);
  std::vector<bool> submits_ GUARDED_BY(mutex_);
};

bool waitIdle(ScanControl& scan) {
  return testsupport::waitUntil([&] { return !scan.running() && scan.state() == ScanState::Idle; }, 10000);
}

}  // namespace

TEST(ScanControl, ARunningThreadTakesWhatIsQueuedMeanwhileAndAFolderOnce) {
  ScanBench bench;
  bench.holdEachWalk();
  bench.scan.want("/f/a");
  ASSERT_TRUE(testsupport::waitUntil([&] { return bench.held() == 1; }, 10000));
  EXPECT_EQ(bench.scan.state(), ScanState::Walking);
  bench.scan.want("/f/b");
  bench.scan.want("/f/b");
  bench.scan.want("/f/a");  // taken already: queued again
  bench.release();
  ASSERT_TRUE(waitIdle(bench.scan));
  EXPECT_EQ(bench.walked(), (std::vector<std::string>{"/f/a", "/f/b", "/f/a"}));
  EXPECT_EQ(bench.threads.load(), 1) << "the running thread took them";
  // After its end a new want gets a new thread.
  bench.scan.want("/f/c");
  ASSERT_TRUE(testsupport::waitUntil([&] { return bench.walked().size() == 4; }, 10000));
  ASSERT_TRUE(waitIdle(bench.scan));
  EXPECT_EQ(bench.threads.load(), 2);
}

TEST(ScanControl, AFolderWithoutASlotWaitsWithoutAThreadAndLeavesTheQueueWhenStopped) {
  auto slots = std::make_shared<ScanSlots>(1);
  const auto holder = std::make_shared<ScanClaim>(nullptr);
  ASSERT_TRUE(slots->acquireOrQueue(holder));
  ScanBench bench(slots);
  bench.scan.want("/f");
  EXPECT_EQ(bench.scan.state(), ScanState::WaitingForSlot);
  EXPECT_FALSE(bench.scan.running());
  EXPECT_EQ(slots->waiting(), 1u);
  bench.scan.move(ScanEvent::Exit);
  EXPECT_EQ(bench.scan.state(), ScanState::Idle);
  EXPECT_EQ(slots->waiting(), 0u);

  // Queued again, then the holder's slot comes to it: it walks, and hands
  // the slot back as it ends (nobody else waits).
  bench.scan.want("/f");
  slots->startNext(slots->handOver(holder.get()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bench.walked().size() == 1; }, 10000));
  ASSERT_TRUE(waitIdle(bench.scan));
  EXPECT_TRUE(testsupport::waitUntil([&] { return slots->running() == 0; }, 10000));
}

TEST(ScanControl, TheStopTokenFollowsTheState) {
  ScanBench bench;
  bench.holdEachWalk();
  bench.scan.want("/f");
  ASSERT_TRUE(testsupport::waitUntil([&] { return bench.held() == 1; }, 10000));
  AbortSignal* abort = bench.scan.abortSignal();
  EXPECT_FALSE(abort->aborted());
  EXPECT_TRUE(bench.scan.submitting());

  // A pause ends the request in flight; the thread is to be waited for.
  EXPECT_TRUE(bench.scan.pause(false, 111));
  EXPECT_EQ(bench.scan.state(), ScanState::Paused);
  EXPECT_TRUE(abort->aborted());
  EXPECT_TRUE(bench.scan.worker().stopping());
  EXPECT_FALSE(bench.scan.submitting());
  EXPECT_TRUE(bench.scan.pause(false, 222));
  EXPECT_EQ(bench.scan.pausedAtNs(), 111) << "the pause began at the first";

  // Started again while its thread still runs: that thread goes on, and
  // may send again.
  bench.scan.want("/f/more");
  EXPECT_EQ(bench.scan.state(), ScanState::Walking);
  EXPECT_FALSE(abort->aborted());
  EXPECT_FALSE(bench.scan.worker().stopping());

  // Paused with watches still missing: it goes on walking, submitting
  // nothing, until every watch is placed.
  bench.watchesPending.store(true);
  bench.scan.want("/f/watch");
  EXPECT_FALSE(bench.scan.pause(true, 333));
  EXPECT_EQ(bench.scan.state(), ScanState::PlacingWatches);
  EXPECT_TRUE(abort->aborted());
  bench.release();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !bench.scan.running(); }, 10000));
  EXPECT_EQ(bench.walked(), (std::vector<std::string>{"/f", "/f/more", "/f/watch"}));
  EXPECT_EQ(bench.submitted(), (std::vector<bool>{true, false, false}))
      << "/f/more was taken while paused to place watches";
  EXPECT_EQ(bench.scan.state(), ScanState::Paused);
}

TEST(ScanControl, ARemovedFolderStartsNothing) {
  ScanBench bench;
  bench.scan.move(ScanEvent::Remove);
  for (ScanEvent event : {ScanEvent::Start, ScanEvent::PlaceWatches, ScanEvent::SlotGranted}) {
    bench.scan.move(event);
    EXPECT_EQ(bench.scan.state(), ScanState::Removed) << scanstate::name(event);
  }
  bench.scan.want("/f");
  bench.scan.rescan("/f", true);
  EXPECT_FALSE(bench.scan.startGranted());
  EXPECT_FALSE(bench.scan.running());
  EXPECT_EQ(bench.threads.load(), 0);
}
