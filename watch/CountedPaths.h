// CountedPaths: a path-ordered std::map or std::set of absolute paths that
// answers "how many keys lie at or below this directory" without going
// through them. The first question about a directory counts its range once;
// from then on the count is kept as keys come and go (each change looks up
// the key's ancestors among the directories asked about). So a status that
// asks about the same folders again and again costs the same whatever the
// number of directories below them.
//
// Only the members the watch table uses are offered; every change goes
// through them. Not thread-safe.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace mf {
namespace watch {

template <typename Base>
class CountedPaths {
 public:
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  iterator begin() { return base_.begin(); }
  iterator end() { return base_.end(); }
  const_iterator begin() const { return base_.begin(); }
  const_iterator end() const { return base_.end(); }
  bool empty() const { return base_.empty(); }
  std::size_t size() const { return base_.size(); }
  std::size_t count(const std::string& key) const { return base_.count(key); }
  iterator find(const std::string& key) { return base_.find(key); }
  const_iterator find(const std::string& key) const { return base_.find(key); }
  iterator lower_bound(const std::string& key) { return base_.lower_bound(key); }
  const_iterator lower_bound(const std::string& key) const { return base_.lower_bound(key); }

  // Set: inserts key.
  std::pair<iterator, bool> insert(const std::string& key) {
    auto result = base_.insert(key);
    if (result.second) counted(key, 1);
    return result;
  }
  // Map: inserts key with value unless present.
  template <typename Value>
  std::pair<iterator, bool> try_emplace(const std::string& key, Value&& value) {
    auto result = base_.try_emplace(key, std::forward<Value>(value));
    if (result.second) counted(key, 1);
    return result;
  }
  // Map: the value of key, inserted when absent.
  template <typename B = Base>
  typename B::mapped_type& operator[](const std::string& key) {
    auto result = base_.try_emplace(key);
    if (result.second) counted(key, 1);
    return result.first->second;
  }
  iterator erase(const_iterator it) {
    counted(keyOf(*it), -1);
    return base_.erase(it);
  }
  std::size_t erase(const std::string& key) {
    const auto it = base_.find(key);
    if (it == base_.end()) return 0;
    erase(it);
    return 1;
  }

  // Keys equal to dir (without its trailing "/") or below it; "/" counts
  // every key.
  std::size_t under(std::string_view dir) const {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const std::string top(dir == "/" ? std::string_view() : dir);
    const auto known = asked_.find(top);
    if (known != asked_.end()) return known->second;
    // Asked about too many directories: start again with those asked now.
    if (asked_.size() >= kMaxAsked) asked_.clear();
    // The range: top itself, then the keys starting with "top/", which end
    // before "top0" ("0" follows "/").
    const std::size_t self = top.empty() ? 0 : base_.count(top);
    const std::size_t below =
        static_cast<std::size_t>(std::distance(base_.lower_bound(top + "/"), base_.lower_bound(top + "0")));
    asked_.emplace(top, self + below);
    return self + below;
  }

 private:
  static constexpr std::size_t kMaxAsked = 4096;

  static const std::string& keyOf(const std::string& key) { return key; }
  template <typename Pair>
  static const std::string& keyOf(const Pair& entry) {
    return entry.first;
  }

  // Adds delta to the count of every directory asked about that holds key:
  // the key itself, each ancestor, and "" (every key).
  void counted(std::string_view key, long delta) {
    if (asked_.empty()) return;
    std::string_view prefix = key;
    for (;;) {
      const auto it = asked_.find(prefix);
      if (it != asked_.end()) it->second = static_cast<std::size_t>(static_cast<long>(it->second) + delta);
      if (prefix.empty()) break;
      const std::size_t slash = prefix.rfind('/');
      if (slash == std::string_view::npos) break;
      prefix = prefix.substr(0, slash);
    }
  }

  Base base_;
  // Directories asked about (without trailing "/"; "" for "/"), with their counts.
  mutable std::map<std::string, std::size_t, std::less<>> asked_;
};

}  // namespace watch
}  // namespace mf
