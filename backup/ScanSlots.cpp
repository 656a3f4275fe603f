#include "backup/ScanSlots.h"

#include <algorithm>
#include <thread>

#include "backup/BackupDir.h"

std::size_t ScanSlots::defaultLimit() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

ScanSlots::ScanSlots(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

bool ScanSlots::acquireOrQueue(BackupDir* dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ < limit_) {
    ++running_;
    holders_.insert(dir);
    return true;
  }
  places_[dir] = waiting_.insert(waiting_.end(), dir);
  return false;
}

bool ScanSlots::cancel(BackupDir* dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto place = places_.find(dir);
  if (place == places_.end()) return false;
  waiting_.erase(place->second);
  places_.erase(place);
  return true;
}

BackupDir* ScanSlots::handOver(BackupDir* from) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holders_.erase(from) == 0) return nullptr;
  return passOnLocked();
}

BackupDir* ScanSlots::passOnLocked() {
  if (waiting_.empty()) {
    if (running_ > 0) --running_;
    return nullptr;
  }
  BackupDir* next = waiting_.front();
  waiting_.pop_front();
  places_.erase(next);
  holders_.insert(next);
  next->pinForScanSlot();
  return next;
}

std::vector<BackupDir*> ScanSlots::releaseStuck(std::chrono::steady_clock::duration after) {
  std::vector<BackupDir*> next;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BackupDir*> stuck;
  for (BackupDir* holder : holders_) {
    if (holder->scanStuck(after)) stuck.push_back(holder);
  }
  for (BackupDir* holder : stuck) {
    holders_.erase(holder);
    if (BackupDir* taker = passOnLocked()) next.push_back(taker);
  }
  return next;
}

std::size_t ScanSlots::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t ScanSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}
