#include "push/RepeatedTimer.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/push/RunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using pushtest::runFor;
using pushtest::runUntil;
using pushtest::runUntilIdle;
using pushtest::since;

// Records the time of every callback.
struct Recorder {
  std::vector<Clock::time_point> calls;
  RepeatedTimer::Callback callback(milliseconds busy = 0ms) {
    return [this, busy](const std::error_code& ec) {
      EXPECT_FALSE(ec);
      calls.push_back(Clock::now());
      if (busy > 0ms) std::this_thread::sleep_for(busy);
    };
  }
};

TEST(RepeatedTimer, FirstCallbackComesOneIntervalAfterStartAndRepeats) {
  asio::io_context io;
  RepeatedTimer timer(&io, 100ms);
  Recorder recorder;
  timer.setCallback(recorder.callback());
  const Clock::time_point started = Clock::now();
  timer.start();
  ASSERT_TRUE(runUntil(
      io, [&] { return recorder.calls.size() >= 3; }, 10s));

  EXPECT_GE(since(started, recorder.calls[0]), 100ms) << "not at once";
  EXPECT_LT(since(started, recorder.calls[0]), 2100ms);
  for (size_t i = 1; i < recorder.calls.size(); ++i) {
    EXPECT_GE(since(recorder.calls[i - 1], recorder.calls[i]), 100ms);
  }
}

TEST(RepeatedTimer, SlowCallbackStretchesThePeriod) {
  asio::io_context io;
  RepeatedTimer timer(&io, 100ms);
  Recorder recorder;
  timer.setCallback(recorder.callback(150ms));
  timer.start();
  ASSERT_TRUE(runUntil(
      io, [&] { return recorder.calls.size() >= 3; }, 10s));

  // Fixed delay: the next interval starts when the callback returns, so
  // consecutive starts are at least busy time + interval apart.
  for (size_t i = 1; i < recorder.calls.size(); ++i) {
    EXPECT_GE(since(recorder.calls[i - 1], recorder.calls[i]), 250ms) << "call " << i;
  }
}

TEST(RepeatedTimer, StartOnRunningTimerKeepsThePendingExpiry) {
  asio::io_context io;
  RepeatedTimer timer(&io, 1000ms);
  Recorder recorder;
  timer.setCallback(recorder.callback());
  const Clock::time_point started = Clock::now();
  timer.start();
  runFor(io, 400ms);
  ASSERT_TRUE(recorder.calls.empty());
  timer.start();
  EXPECT_TRUE(timer.running());

  ASSERT_TRUE(runUntil(
      io, [&] { return !recorder.calls.empty(); }, 10s));
  // A new wait from the second start would put the call at 1400 ms or later.
  EXPECT_GE(since(started, recorder.calls[0]), 1000ms);
  EXPECT_LT(since(started, recorder.calls[0]), 1350ms);
}

TEST(RepeatedTimer, StopRightAfterStartGivesNoCallbackAndLeavesNoWork) {
  asio::io_context io;
  RepeatedTimer timer(&io, 50ms);
  Recorder recorder;
  timer.setCallback(recorder.callback());
  timer.start();
  timer.stop();
  EXPECT_FALSE(timer.running());

  EXPECT_TRUE(runUntilIdle(io, 5s)) << "the cancelled wait must be the only work";
  runFor(io, 200ms);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(RepeatedTimer, StopThenStartWaitsAFullIntervalFromTheNewStart) {
  asio::io_context io;
  RepeatedTimer timer(&io, 300ms);
  Recorder recorder;
  timer.setCallback(recorder.callback());
  timer.start();
  runFor(io, 200ms);
  timer.stop();
  const Clock::time_point restarted = Clock::now();
  timer.start();

  ASSERT_TRUE(runUntil(
      io, [&] { return !recorder.calls.empty(); }, 10s));
  EXPECT_GE(since(restarted, recorder.calls[0]), 300ms);
}

TEST(RepeatedTimer, DestroyingARunningTimerGivesNoCallback) {
  asio::io_context io;
  Recorder recorder;
  auto timer = std::make_unique<RepeatedTimer>(&io, 50ms);
  timer->setCallback(recorder.callback());
  timer->start();
  runFor(io, 20ms);
  timer.reset();

  EXPECT_TRUE(runUntilIdle(io, 5s));
  EXPECT_TRUE(recorder.calls.empty());
}

// Both timers expire before the loop runs, so both completions are queued
// with success before either runs; the first callback destroys the other
// timer, whose queued completion must then neither call back nor touch it.
TEST(RepeatedTimer, CompletionQueuedBeforeDestructionIsHarmless) {
  asio::io_context io;
  std::unique_ptr<RepeatedTimer> a = std::make_unique<RepeatedTimer>(&io, 10ms);
  std::unique_ptr<RepeatedTimer> b = std::make_unique<RepeatedTimer>(&io, 10ms);
  std::vector<std::string> fired;
  a->setCallback([&](const std::error_code&) {
    fired.push_back("a");
    b.reset();
  });
  b->setCallback([&](const std::error_code&) {
    fired.push_back("b");
    a.reset();
  });
  a->start();
  b->start();
  // Until both have expired, before the loop runs.
  std::this_thread::sleep_until(Clock::now() + 10ms);

  ASSERT_TRUE(runUntil(
      io, [&] { return !fired.empty(); }, 5s));
  runFor(io, 100ms);
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(a == nullptr, b != nullptr) << "exactly one timer was destroyed";
  for (const std::string& name : fired) EXPECT_EQ(name, fired[0]) << "only the surviving timer calls back";
}

// The owner's callback may end the timer's run from inside: the reconnect
// timer stops itself when the client gives up.
TEST(RepeatedTimer, CallbackThatEndsItsOwnTimerGetsNoFurtherCall) {
  enum class Action { kStop, kDestroy, kStopAndStart };
  struct Case {
    const char* name;
    Action action;
    bool keepsRunning;
  };
  const Case cases[] = {
      {"stop", Action::kStop, false},
      {"destroy", Action::kDestroy, false},
      {"stop and start", Action::kStopAndStart, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto timer = std::make_unique<RepeatedTimer>(&io, 100ms);
    std::vector<Clock::time_point> calls;
    timer->setCallback([&](const std::error_code&) {
      calls.push_back(Clock::now());
      if (calls.size() > 1) return;
      switch (c.action) {
        case Action::kStop:
          timer->stop();
          break;
        case Action::kDestroy:
          timer.reset();
          break;
        case Action::kStopAndStart:
          timer->stop();
          timer->start();
          break;
      }
    });
    timer->start();
    ASSERT_TRUE(runUntil(
        io, [&] { return !calls.empty(); }, 5s));
    if (!c.keepsRunning) {
      EXPECT_TRUE(runUntilIdle(io, 5s)) << "no wait may be left pending";
      EXPECT_EQ(calls.size(), 1u);
    } else {
      // Restarted from inside: one schedule, the next call a full interval on.
      runFor(io, 250ms);
      ASSERT_GE(calls.size(), 2u);
      EXPECT_LE(calls.size(), 3u);
      EXPECT_GE(since(calls[0], calls[1]), 100ms);
    }
  }
}

}  // namespace
