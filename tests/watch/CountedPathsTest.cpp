// Counts of keys below a directory, kept as keys come and go, against a
// count over the whole container.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "watch/CountedPaths.h"

namespace {

std::size_t countedByHand(const std::set<std::string>& keys, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return keys.size();
  std::size_t n = 0;
  for (const std::string& key : keys) {
    if (key == dir || key.compare(0, dir.size() + 1, dir + "/") == 0) ++n;
  }
  return n;
}

}  // namespace

// Random inserts and erases (by key, by iterator, through operator[] and
// try_emplace) on paths that share prefixes ("/a/b" and "/a/bc"), with the
// directories asked about asked again between the changes.
TEST(CountedPaths, KeepsTheCountsOfTheDirectoriesAskedAboutAsKeysComeAndGo) {
  const std::vector<std::string> names = {"/a", "/a/b", "/a/bc", "/a/b/c", "/a/b/c/d", "/a/bc/d", "/ab", "/b", "/b/a"};
  const std::vector<std::string> asked = {"/", "/a", "/a/", "/a/b", "/a/bc", "/a/b/c", "/ab", "/b", "/c"};
  std::mt19937 random(7);
  mf::watch::CountedPaths<std::map<std::string, int>> map;
  mf::watch::CountedPaths<std::set<std::string>> set;
  std::set<std::string> truth;
  for (int step = 0; step < 3000; ++step) {
    const std::string& key = names[random() % names.size()];
    switch (random() % 5) {
      case 0:
        map[key] = step;
        set.insert(key);
        truth.insert(key);
        break;
      case 1:
        map.try_emplace(key, step);
        set.insert(key);
        truth.insert(key);
        break;
      case 2:
        map.erase(key);
        set.erase(key);
        truth.erase(key);
        break;
      case 3: {
        // Erase every key from key on, by iterator, as the table's loops do.
        for (auto it = map.lower_bound(key); it != map.end();) it = map.erase(it);
        for (auto it = set.lower_bound(key); it != set.end();) it = set.erase(it);
        truth.erase(truth.lower_bound(key), truth.end());
        break;
      }
      default:
        break;
    }
    const std::string& dir = asked[random() % asked.size()];
    ASSERT_EQ(map.under(dir), countedByHand(truth, dir)) << "step " << step << " dir " << dir;
    ASSERT_EQ(set.under(dir), countedByHand(truth, dir)) << "step " << step << " dir " << dir;
  }
  EXPECT_EQ(map.size(), truth.size());
}
