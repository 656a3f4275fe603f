#include "backup/ChangeCache.h"

#include <algorithm>

void ChangeCache::put(std::string path, unsigned long long time) {
  mf::MutexLock lock(mutex_);
  files_[std::move(path)] = time;
}

void ChangeCache::putAll(FileBatch& entries) {
  if (entries.empty()) return;
  {
    mf::MutexLock lock(mutex_);
    for (auto& entry : entries) files_[entry.first] = entry.second;
  }
  entries.clear();
}

void ChangeCache::putBack(const FileBatch& entries) {
  if (entries.empty()) return;
  mf::MutexLock lock(mutex_);
  files_.insert(entries.begin(), entries.end());
}

bool ChangeCache::empty() const {
  mf::MutexLock lock(mutex_);
  return files_.empty();
}

std::size_t ChangeCache::size() const {
  mf::MutexLock lock(mutex_);
  return files_.size();
}

std::size_t ChangeCache::waiting() const {
  mf::MutexLock lock(mutex_);
  return files_.size() + heldByCycle_;
}

void ChangeCache::take(std::size_t room, std::size_t heldBefore, std::vector<Entry>& out) {
  mf::MutexLock lock(mutex_);
  for (auto it = files_.begin(); it != files_.end() && out.size() < room;) {
    heldPaths_.insert(it->first);
    out.emplace_back(it->first, it->second);
    it = files_.erase(it);
  }
  heldByCycle_ = heldBefore + out.size();
}

void ChangeCache::holdCount(std::size_t count) {
  mf::MutexLock lock(mutex_);
  heldByCycle_ = count;
}

void ChangeCache::holdOnly(const FileBatch& later) {
  mf::MutexLock lock(mutex_);
  heldByCycle_ = later.size();
  heldPaths_.clear();
  for (const auto& entry : later) heldPaths_.insert(entry.first);
}

void ChangeCache::endCycle(const FileBatch& inFlight, const FileBatch& later) {
  mf::MutexLock lock(mutex_);
  files_.insert(inFlight.begin(), inFlight.end());
  files_.insert(later.begin(), later.end());
  heldByCycle_ = 0;
  heldPaths_.clear();
}

void ChangeCache::keepUnknown(std::vector<const std::string*>& paths) const {
  mf::MutexLock lock(mutex_);
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [this](const std::string* path)
                                 REQUIRES(mutex_) { return files_.count(*path) != 0 || heldPaths_.count(*path) != 0; }),
              paths.end());
}

bool ChangeCache::endIfEmpty(const std::function<void()>& end) {
  mf::MutexLock lock(mutex_);
  if (!files_.empty()) return false;
  end();
  return true;
}
