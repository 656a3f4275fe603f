// The change set and its wait, with the stop token of the change-traversal
// thread: paths come out smallest first and once each, and a stop wakes a
// waiting take at once, also one that has just found the set empty.
#include "backup/ChangeQueue.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/FolderWorker.h"
#include "tests/support/Wait.h"

TEST(ChangeQueue, PathsComeOutOnceEachInByteOrder) {
  ChangeQueue queue;
  FolderWorker worker("change traversal", [&] { queue.wake(); });
  for (const char* path : {"/f/b", "/f/a", "/f/b", "/f/a/x", "/f/B"}) queue.insert(path);
  std::vector<std::string> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(queue.take(worker).value_or("none"));
  EXPECT_EQ(taken, (std::vector<std::string>{"/f/B", "/f/a", "/f/a/x", "/f/b"}));

  queue.insert("/f/q");
  const std::vector<std::string> names = {"/f/q", "/f/r"};
  std::vector<const std::string*> paths = {&names[0], &names[1]};
  queue.dropQueued(paths);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(*paths[0], "/f/r");
}

TEST(ChangeQueue, AStopWakesAWaitingTakeAndWinsOverQueuedPaths) {
  for (int round = 0; round < 50; ++round) {
    ChangeQueue queue;
    FolderWorker worker("change traversal", [&] { queue.wake(); });
    std::optional<std::string> result{"not yet"};
    std::thread taker([&] { result = queue.take(worker); });
    // Either already waiting or about to: both must be woken.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    worker.requestStop();
    taker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(result.has_value());
    // A stop takes nothing, paths or not; clearing it lets them out again.
    queue.insert("/f/a");
    EXPECT_FALSE(queue.take(worker).has_value());
    worker.clearStop();
    EXPECT_EQ(queue.take(worker).value_or("none"), "/f/a");
  }
}

TEST(ChangeQueue, AnInsertWakesAWaitingTake) {
  ChangeQueue queue;
  FolderWorker worker("change traversal", [&] { queue.wake(); });
  std::optional<std::string> result;
  std::thread taker([&] { result = queue.take(worker); });
  queue.insert("/f/new");
  taker.join();
  EXPECT_EQ(result.value_or("none"), "/f/new");
}
