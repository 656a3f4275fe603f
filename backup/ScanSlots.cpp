/*
 * Shares a fixed number of scan slots among claims. A claim enters through acquireOrQueue, and
 * when its scan ends handOver makes the front of the queue a holder. startNext then starts that
 * claim outside mutex_, because starting takes the claim's lock.
 */
#include "backup/ScanSlots.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/Mutex.h"

std::size_t ScanSlots::defaultLimit() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

ScanSlots::ScanSlots(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

bool ScanSlots::acquireOrQueue(const Claim& claim) {
  mf::MutexLock lock(mutex_);
  // A free slot means an empty queue, since running_ drops only when nobody waits, so a newcomer
  // overtakes no one.
  if (running_ < limit_) {
    ++running_;
    holders_.emplace(claim.get(), claim);
    return true;
  }
  places_[claim.get()] = waiting_.insert(waiting_.end(), claim);
  return false;
}

bool ScanSlots::cancel(const ScanClaim* claim) {
  mf::MutexLock lock(mutex_);
  const auto place = places_.find(claim);
  if (place == places_.end()) return false;
  waiting_.erase(place->second);
  places_.erase(place);
  return true;
}

ScanSlots::Claim ScanSlots::handOver(const ScanClaim* from) {
  mf::MutexLock lock(mutex_);
  if (holders_.erase(from) == 0) return nullptr;
  return passOnLocked();
}

ScanSlots::Claim ScanSlots::passOnLocked() {
  if (waiting_.empty()) {
    if (running_ > 0) --running_;
    return nullptr;
  }
  Claim next = std::move(waiting_.front());
  waiting_.pop_front();
  places_.erase(next.get());
  // running_ stays as it is because the slot only changes holder: with limit 2 and one claim
  // waiting, a hand-over leaves it at 2.
  holders_.emplace(next.get(), next);
  return next;
}

std::vector<ScanSlots::Claim> ScanSlots::releaseStuck(std::chrono::steady_clock::duration after) {
  // Asked outside mutex_: a claim's lock comes first.
  std::vector<Claim> holders;
  {
    mf::MutexLock lock(mutex_);
    holders.reserve(holders_.size());
    // The copied pointers keep the claims alive while they are asked without the lock.
    for (const auto& holder : holders_) holders.push_back(holder.second);
  }
  std::vector<const ScanClaim*> stuck;
  for (const Claim& holder : holders) {
    if (holder->stuck(after)) stuck.push_back(holder.get());
  }
  std::vector<Claim> next;
  mf::MutexLock lock(mutex_);
  for (const ScanClaim* holder : stuck) {
    // Still a holder: its scan may have ended meanwhile and handed over.
    if (holders_.erase(holder) == 0) continue;
    if (Claim taker = passOnLocked()) next.push_back(std::move(taker));
  }
  return next;
}

// A refused slot moves to the next claim waiting, until one starts or handOver returns null.
void ScanSlots::startNext(Claim next) {
  while (next != nullptr && !next->startGranted()) next = handOver(next.get());
}

std::size_t ScanSlots::running() const {
  mf::MutexLock lock(mutex_);
  return running_;
}

std::size_t ScanSlots::waiting() const {
  mf::MutexLock lock(mutex_);
  return waiting_.size();
}
