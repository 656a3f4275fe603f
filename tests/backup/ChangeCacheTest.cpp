// The cache map of the change-driven backup: what a cycle takes out still
// counts as waiting until it is answered, a put back never replaces a newer
// time, a reconciliation sees held entries as reported, and the end of the
// change-backup thread is decided under the cache's lock.
#include "backup/ChangeCache.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> pathsOf(const std::vector<ChangeCache::Entry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

TEST(ChangeCache, ACycleTakesAtMostItsRoomAndWhatItHoldsStillWaits) {
  ChangeCache cache;
  for (int i = 0; i < 5; ++i) cache.put("/f/" + std::to_string(i), 10);
  std::vector<ChangeCache::Entry> taken;
  cache.take(3, 0, taken);
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.waiting(), 5u) << "taken out, not delivered";
  // Two of them were dropped (vanished): the cycle says what it holds now.
  cache.holdCount(1);
  EXPECT_EQ(cache.waiting(), 3u);
  // The batch was delivered; nothing held, the rest still there.
  cache.endCycle(FileBatch(), FileBatch());
  EXPECT_EQ(cache.waiting(), 2u);
  taken.clear();
  cache.take(10, 0, taken);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(cache.empty());
}

TEST(ChangeCache, WhatComesBackNeverReplacesANewerReport) {
  ChangeCache cache;
  cache.put("/f/a", 5);
  std::vector<ChangeCache::Entry> taken;
  cache.take(10, 0, taken);
  ASSERT_EQ(taken.size(), 1u);
  // Reported again while its batch was on the way: the newer time stays.
  cache.put("/f/a", 9);
  cache.endCycle(FileBatch{{"/f/a", 5}}, FileBatch{{"/f/b", 7}});
  std::vector<ChangeCache::Entry> again;
  cache.take(10, 0, again);
  std::sort(again.begin(), again.end());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], (ChangeCache::Entry{"/f/a", 9}));
  EXPECT_EQ(again[1], (ChangeCache::Entry{"/f/b", 7}));

  // putBack keeps a newer time; putAll (a walk's find) replaces it.
  cache.put("/f/c", 20);
  cache.putBack(FileBatch{{"/f/c", 3}, {"/f/d", 4}});
  FileBatch found{{"/f/d", 8}};
  cache.putAll(found);
  EXPECT_TRUE(found.empty());
  std::vector<ChangeCache::Entry> last;
  cache.take(10, 0, last);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<ChangeCache::Entry>{{"/f/c", 20}, {"/f/d", 8}}));
}

TEST(ChangeCache, AReconciliationCountsNeitherCachedNorHeldEntries) {
  ChangeCache cache;
  cache.put("/f/cached", 1);
  cache.put("/f/held", 1);
  cache.put("/f/failed", 1);
  std::vector<ChangeCache::Entry> taken;
  // Takes two of the three; whichever they are, all three are known.
  cache.take(2, 0, taken);
  const std::vector<std::string> names = {"/f/cached", "/f/held", "/f/failed", "/f/new"};
  std::vector<const std::string*> paths;
  for (const std::string& name : names) paths.push_back(&name);
  cache.keepUnknown(paths);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(*paths[0], "/f/new");

  // After a batch is answered only what the cycle still holds (`later`)
  // counts as held; what went out is unknown to the cache again.
  const std::vector<std::string> heldNames = pathsOf(taken);
  cache.holdOnly(FileBatch{{heldNames[0], 1}});
  std::vector<const std::string*> again;
  for (const std::string& name : heldNames) again.push_back(&name);
  cache.keepUnknown(again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(*again[0], heldNames[1]);
}

// The change-backup thread ends only when the cache map is empty at its
// decision, and an entry put in concurrently is either seen by it or finds
// the end done: never both missed.
TEST(ChangeCache, TheEndDecisionAndAnInsertAreNeverBothMissed) {
  for (int round = 0; round < 200; ++round) {
    ChangeCache cache;
    std::atomic<bool> ended{false};
    std::atomic<bool> go{false};
    std::thread putter([&] {
      while (!go.load()) {
      }
      cache.put("/f/x", 1);
    });
    go.store(true);
    const bool endedNow = cache.endIfEmpty([&] { ended.store(true); });
    putter.join();
    EXPECT_EQ(endedNow, ended.load());
    // Not ended: the entry was there at the decision. Ended: the entry came
    // after it, and its putter would find the thread finished.
    if (!endedNow) {
      EXPECT_EQ(cache.size(), 1u);
    }
    EXPECT_FALSE(cache.endIfEmpty([] {})) << "the entry is there now";
  }
}
