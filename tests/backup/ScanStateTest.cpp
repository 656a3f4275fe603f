// Where a folder's full scan stands: the moves of its state, written down as
// a table, and what the folder does with them against real threads, real
// slots and a real tree: a folder deleted while it waits for a slot is never
// reached, and a stop waits for a blocked scan once, woken when it ends.
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/ScanSlots.h"
#include "backup/ScanState.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

constexpr std::array<ScanEvent, 8> kEvents = {
    ScanEvent::Start,        ScanEvent::Pause,       ScanEvent::PauseToPlaceWatches,
    ScanEvent::PlaceWatches, ScanEvent::SlotGranted, ScanEvent::Exit,
    ScanEvent::Remove,       ScanEvent::WalkEnded,
};

// The folder's watches, whose directories whose path holds `part` wait
// until released (as a file system that does not answer would).
class BlockingWatches : public FolderWatches {
 public:
  explicit BlockingWatches(std::string part) : part_(std::move(part)) {}
  void watchDirectory(const std::string& dir) override {
    if (dir.find(part_) != std::string::npos) gate_.pass();
  }
  std::uint64_t treeWalkBegins() override { return 1; }
  void treeWalkDone(const std::string&, std::uint64_t) override {}
  int held() const { return gate_.held(); }
  void release() { gate_.release(); }

 private:
  const std::string part_;
  enginetest::Gate gate_;
};

}  // namespace

TEST(ScanState, EveryEventInEveryState) {
  using S = ScanState;
  struct Row {
    S state;
    // After Start, Pause, PauseToPlaceWatches, PlaceWatches, SlotGranted,
    // Exit, Remove, WalkEnded.
    std::array<S, 8> after;
  };
  const Row rows[] = {
      {S::Idle, {S::WaitingForSlot, S::Paused, S::Paused, S::WaitingForSlot, S::Idle, S::Idle, S::Removed, S::Idle}},
      {S::WaitingForSlot,
       {S::WaitingForSlot, S::Paused, S::PausedWaitingForSlot, S::WaitingForSlot, S::Walking, S::Idle, S::Removed,
        S::WaitingForSlot}},
      {S::Walking,
       {S::Walking, S::Paused, S::PlacingWatches, S::Walking, S::Walking, S::Stopping, S::Removed, S::Idle}},
      {S::PausedWaitingForSlot,
       {S::WaitingForSlot, S::Paused, S::PausedWaitingForSlot, S::PausedWaitingForSlot, S::PlacingWatches, S::Paused,
        S::Removed, S::PausedWaitingForSlot}},
      {S::PlacingWatches,
       {S::Walking, S::Paused, S::PlacingWatches, S::PlacingWatches, S::PlacingWatches, S::Paused, S::Removed,
        S::Paused}},
      {S::Paused,
       {S::WaitingForSlot, S::Paused, S::Paused, S::PausedWaitingForSlot, S::Paused, S::Paused, S::Removed, S::Paused}},
      {S::Stopping,
       {S::WaitingForSlot, S::Paused, S::Paused, S::WaitingForSlot, S::Stopping, S::Stopping, S::Removed, S::Idle}},
      {S::Removed, {S::Removed, S::Removed, S::Removed, S::Removed, S::Removed, S::Removed, S::Removed, S::Removed}},
  };
  for (const Row& row : rows) {
    for (std::size_t e = 0; e < kEvents.size(); ++e) {
      EXPECT_EQ(scanstate::next(row.state, kEvents[e]), row.after[e])
          << scanstate::name(row.state) << " + " << scanstate::name(kEvents[e]) << " gives "
          << scanstate::name(scanstate::next(row.state, kEvents[e])) << ", not " << scanstate::name(row.after[e]);
    }
  }
  // What the table means for the folder: a pause ends only with a start
  // (or the folder), and a granted slot never leaves it waiting.
  for (const Row& row : rows) {
    for (const ScanEvent event : kEvents) {
      const ScanState after = scanstate::next(row.state, event);
      if (scanstate::paused(row.state) && event != ScanEvent::Start && event != ScanEvent::Remove) {
        EXPECT_TRUE(scanstate::paused(after)) << scanstate::name(row.state) << " + " << scanstate::name(event);
      }
      if (event == ScanEvent::SlotGranted) {
        EXPECT_FALSE(scanstate::waitingForSlot(after)) << scanstate::name(row.state);
      }
    }
  }
}

// Slots reach folders through their claims: a folder deleted while it waits
// for a slot, without a stop or with its removal racing the hand-over of the
// slot, is never touched afterwards, and the slot goes on to the next
// folder, whose scan runs.
TEST(ScanSlotsClaims, AFolderDeletedWhileItWaitsIsNeverReachedAndItsSlotGoesOn) {
  EngineEnvironment env;
  const std::string next = env.tree / "next";
  const std::string doomed = env.tree / "doomed";
  writeFile(next + "/n.txt");
  writeFile(doomed + "/d.txt");
  BackupDir::Services services;
  services.scanSlots = std::make_shared<ScanSlots>(1);
  ScanSlots& slots = *services.scanSlots;
  for (int round = 0; round < 50; ++round) {
    const bool removed = round > 0;
    SCOPED_TRACE(removed ? "removed while the slot is handed over, round " + std::to_string(round)
                         : "destroyed while it waits");
    // The only slot, held by a claim that reaches no folder.
    const auto holder = std::make_shared<ScanClaim>(nullptr);
    ASSERT_TRUE(slots.acquireOrQueue(holder));
    auto gone = std::make_unique<BackupDir>(folderInfo(doomed, 2), fastTiming(), services);
    BackupDir waiting(folderInfo(next, 3), fastTiming(), services);
    gone->traversalDir(doomed);
    waiting.traversalDir(next);
    EXPECT_EQ(gone->scanState(), ScanState::WaitingForSlot);
    ASSERT_EQ(slots.waiting(), 2u);
    if (removed) {
      // The holder's scan ends and hands its slot over while the first
      // folder in the queue is removed, as the manager removes one.
      std::thread handOver([&] { slots.startNext(slots.handOver(holder.get())); });
      gone->requestStopAll();
      EXPECT_TRUE(gone->waitStopped(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
      gone.reset();
      handOver.join();
    } else {
      gone.reset();
      EXPECT_EQ(slots.waiting(), 2u) << "its claim still waits, reaching nothing";
      slots.startNext(slots.handOver(holder.get()));
    }
    // The slot ends with the second folder, whose scan runs and gives it
    // back.
    ASSERT_TRUE(waitUntil([&] { return slots.running() == 0 && !waiting.traversalRunning(); }, 10000));
    EXPECT_EQ(slots.waiting(), 0u);
    EXPECT_EQ(waiting.scanState(), ScanState::Idle);
    EXPECT_TRUE(enginetest::submitted(env, next + "/n.txt"));
    waiting.exitChangeBackupThread();
  }
}

// A stop waits for a scan blocked in the file system up to its bound, with
// one log line, and leaves the folder stopping; when the block ends, the
// scan's thread leaves it idle, and the next start scans it in full.
TEST(ScanSlotsClaims, AStopWaitsOnceForABlockedScanAndTheScanEndsItLater) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/top.txt");
  writeFile(folder + "/blocked/inner.txt");
  const auto watches = std::make_shared<BlockingWatches>("/blocked");
  BackupDir::Timing timing = fastTiming();
  timing.stopBound = std::chrono::milliseconds(300);
  timing.scanThreads = 1;
  BackupDir::Services services;
  services.watches = watches;
  services.scanSlots = std::make_shared<ScanSlots>(1);
  BackupDir dir(folderInfo(folder), timing, services);
  dir.traversalDir(folder);
  ASSERT_TRUE(waitUntil([&] { return watches->held() == 1; }, 10000));
  EXPECT_EQ(dir.scanState(), ScanState::Walking);
  const auto stopAt = std::chrono::steady_clock::now();
  dir.exitTraversalThread();
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, timing.stopBound);
  EXPECT_EQ(log.count("traversal wait..." + folder), 1) << "one line per wait, not one per poll";
  EXPECT_EQ(dir.scanState(), ScanState::Stopping);
  EXPECT_TRUE(dir.traversalRunning());
  watches->release();
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
  EXPECT_EQ(dir.scanState(), ScanState::Idle);
  EXPECT_EQ(services.scanSlots->running(), 0u);
  EXPECT_FALSE(enginetest::submitted(env, folder + "/blocked/inner.txt")) << "the stopped walk sent nothing more";
  dir.traversalDir(folder);
  EXPECT_TRUE(waitUntil([&] { return enginetest::submitted(env, folder + "/blocked/inner.txt"); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return !dir.traversalRunning(); }, 10000));
  // A wait for a thread that is already gone logs nothing.
  dir.exitTraversalThread();
  EXPECT_EQ(log.count("traversal wait..." + folder), 1);
  dir.exitChangeBackupThread();
}
