// The watcher's threading contract with its owner: sinks never run after the
// destructor, member calls never wait for the reader thread, and a failing
// sink does not end the reader.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/watch/WatchTestSupport.h"
#include "watch/FileWatcherInotify.h"

using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::writeFile;
using watchtest::eventually;
using watchtest::folder;
using watchtest::kDeadline;
using watchtest::kernelWatchCount;

namespace {

// Runs a real watcher on a temporary directory and checks what its owner can rely on while the
// reader thread delivers changes and while the watcher is destroyed. Tests hold a sink at a chosen
// moment with a mutex or a promise, then use the watcher from a second thread and see whether that
// call waits. watchTree comes before the files are written, since a change made earlier has no
// watch to report it. The fixture resets the static exitWatcherThread_ around each test, so a
// value left by one does not reach the next.
class WatcherLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { FileWatcherImpl::exitWatcherThread_.store(false); }
  void TearDown() override { FileWatcherImpl::exitWatcherThread_.store(false); }

  TestDir dir_{"watch-life"};
};

TEST_F(WatcherLifecycle, NoSinkCallRunsOnceTheDestructorHasReturned) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Declared before the watcher because its sinks hold references to these counters.
    std::atomic<bool> destroyed{false};
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    auto watcher = std::make_unique<FileWatcherInotify>(
        [&](const std::string&) {
          if (destroyed.load()) late.fetch_add(1);
          // Raised on entry and lowered on exit, so a value above 0 after the reset would mean the
          // destructor returned with a call still inside the sink.
          running.fetch_add(1);
          // Now and then a slow call, as when the owner's lock is contended.
          if (calls.fetch_add(1) % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          running.fetch_sub(1);
        },
        [&](const std::string&, FileWatcherInotify::RescanReason) {
          if (destroyed.load()) late.fetch_add(1);
        });
    ASSERT_TRUE(watchtest::watchTree(*watcher, folder(dir_.path())));

    std::atomic<bool> stopWriter{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
      for (int i = 0; !stopWriter.load(); ++i) {
        // Fifty names per round are written over and over. Each tenth step also makes and removes
        // a directory, so some are gone before the reader gets to them.
        const std::string base = dir_ / ("r" + std::to_string(round) + "-" + std::to_string(i % 50));
        writeFile(base + ".txt", std::to_string(i));
        if (i % 10 == 0) {
          mkdir(base.c_str(), 0755);
          rmdir(base.c_str());
        }
        written.fetch_add(1);
      }
    });
    ASSERT_TRUE(eventually([&] { return calls.load() > 100; }));
    // Rounds 1 and 3 also give the reader an overflow to deal with just as destruction begins.
    if (round % 2 == 1) watcher->simulateOverflow();
    watcher.reset();
    // Set only once the reset has returned: set earlier, it would count as late the calls the
    // destructor may still wait for.
    destroyed.store(true);
    EXPECT_EQ(0, running.load());
    // The files keep coming for a while after the watcher is gone.
    const int after = written.load() + 200;
    EXPECT_TRUE(eventually([&] { return written.load() > after; }));
    stopWriter.store(true);
    writer.join();
    EXPECT_EQ(0, late.load());
    EXPECT_EQ(0, kernelWatchCount());
  }
}

TEST_F(WatcherLifecycle, MemberCallsNeverWaitForTheReaderThread) {
  makeDirs(dir_ / "a");
  makeDirs(dir_ / "b");
  // Stands in for the backup manager's lock: the owner holds it while it
  // calls the watcher, and the sink waits for it.
  std::mutex ownerLock;
  std::atomic<bool> sinkWaiting{false};
  FileWatcherInotify watcher(
      [&](const std::string&) {
        sinkWaiting.store(true);
        std::lock_guard<std::mutex> lock(ownerLock);
      },
      [&](const std::string&, FileWatcherInotify::RescanReason) { std::lock_guard<std::mutex> lock(ownerLock); });
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(dir_ / "a")));

  // Taken before the file is written, so the sink call for f.txt cannot get past ownerLock.
  std::unique_lock<std::mutex> held(ownerLock);
  writeFile(dir_ / "a/f.txt");
  ASSERT_TRUE(eventually([&] { return sinkWaiting.load(); }));
  // Runs on its own thread so that a member call that blocks shows up as a timeout here instead of
  // hanging the test.
  auto calls = std::async(std::launch::async, [&] {
    bool ok = watchtest::watchTree(watcher, folder(dir_ / "b"));
    watcher.stop();
    watcher.start();
    ok = ok && watcher.pathInWatches(dir_ / "b/x");
    // One watch for a and one for b, both still held after the stop and start.
    ok = ok && watcher.watchCount() == 2;
    watcher.simulateOverflow();
    ok = ok && watcher.removePath(dir_ / "b");
    return ok;
  });
  const bool finished = calls.wait_for(kDeadline) == std::future_status::ready;
  // Released before the assertion. Leaving the test with the lock held would hang if a call were
  // blocked, because the destructor of the async future waits for its task while the sink still
  // waits for ownerLock.
  held.unlock();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(calls.get());
}

TEST_F(WatcherLifecycle, DestructorWaitsForTheSinkCallInProgressAndStartsNoOther) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  auto watcher = std::make_unique<FileWatcherInotify>(
      [&](const std::string&) {
        calls.fetch_add(1);
        opened.wait();
        returned.store(true);
      },
      nullptr);
  ASSERT_TRUE(watchtest::watchTree(*watcher, folder(dir_.path())));
  for (int i = 0; i < 20; ++i) writeFile(dir_ / ("f" + std::to_string(i)));
  // The reader is now blocked inside its first call, with the changes of the other files still to
  // be delivered.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));

  // Shows that the second thread is about to reset the watcher, so the timeout below is not just a
  // thread that has yet to start.
  std::atomic<bool> destroying{false};
  auto destruction = std::async(std::launch::async, [&] {
    destroying.store(true);
    watcher.reset();
  });
  ASSERT_TRUE(eventually([&] { return destroying.load(); }));
  // The destructor must still be waiting for the blocked sink call.
  EXPECT_EQ(std::future_status::timeout, destruction.wait_for(std::chrono::milliseconds(100)));
  EXPECT_FALSE(returned.load());
  gate.set_value();
  ASSERT_EQ(std::future_status::ready, destruction.wait_for(kDeadline));
  EXPECT_TRUE(returned.load());
  // Twenty files were written, yet the count stays at 1: changes still pending at destruction are
  // dropped, not delivered.
  EXPECT_EQ(1, calls.load());
}

TEST_F(WatcherLifecycle, AThrowingSinkIsLoggedAndTheReaderGoesOn) {
  testsupport::LogCapture log;
  watchtest::Recorder recorder;
  auto record = recorder.changeSink();
  FileWatcherInotify watcher(
      [&](const std::string& path) {
        if (path.find("bad") != std::string::npos) throw std::runtime_error("boom");
        record(path);
      },
      nullptr);
  ASSERT_TRUE(watchtest::watchTree(watcher, folder(dir_.path())));
  writeFile(dir_ / "bad.txt");
  writeFile(dir_ / "good.txt");
  // Events of one root arrive in order, so once good.txt is reported the failure for bad.txt has
  // already been handled and the log can be checked without waiting.
  EXPECT_TRUE(recorder.waitFor(dir_ / "good.txt"));
  EXPECT_GE(log.countContaining("file change handler failed for " + (dir_ / "bad.txt") + ": boom"), 1);
}

TEST_F(WatcherLifecycle, NothingIsLeftOpenOrWatchedAfterDestruction) {
  makeDirs(dir_ / "x/y");
  // The test process has descriptors of its own, so the checks below compare with this count and
  // not with zero.
  const int baseline = testsupport::openDescriptorCount();
  {
    FileWatcherInotify unused(nullptr, nullptr);
    // Nothing is opened or started before the first root.
    EXPECT_EQ(baseline, testsupport::openDescriptorCount());
  }
  {
    FileWatcherInotify watcher(nullptr, nullptr);
    ASSERT_TRUE(watchtest::watchTree(watcher, folder(dir_.path())));
    // One watch per directory: the root, x and x/y.
    EXPECT_EQ(3, kernelWatchCount());
    // The inotify descriptor, the wake-up descriptor, and the mount table
    // the reader thread opens.
    EXPECT_TRUE(eventually([&] { return testsupport::openDescriptorCount() == baseline + 3; }))
        << testsupport::openDescriptorCount() - baseline;
    // The reader adds the fourth watch itself when it sees the new directory, even with null
    // sinks. That happens on its own thread, hence the polling.
    makeDirs(dir_ / "x/z");
    ASSERT_TRUE(eventually([&] { return watcher.watchCount() == 4; }));
  }
  // Checked without polling, since everything must be closed by the time the destructor returns.
  EXPECT_EQ(baseline, testsupport::openDescriptorCount());
  EXPECT_EQ(0, kernelWatchCount());
}

}  // namespace
