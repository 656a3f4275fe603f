/*
 * Forwards the slots' calls to a folder, holding mutex_ from the null test through the call so
 * revoke cannot cut in.
 */
#include "backup/ScanClaim.h"

bool ScanClaim::startGranted() {
  mf::MutexLock lock(mutex_);
  return target_ != nullptr && target_->startGrantedScan();
}

bool ScanClaim::stuck(std::chrono::steady_clock::duration after) {
  mf::MutexLock lock(mutex_);
  return target_ != nullptr && target_->scanStuck(after);
}

void ScanClaim::revoke() {
  mf::MutexLock lock(mutex_);
  target_ = nullptr;
}
