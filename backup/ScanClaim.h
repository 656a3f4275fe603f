// ScanClaim: a folder's place in the scan slots (ScanSlots), and the one way
// the slots reach the folder. The claim knows the folder only as a Target,
// so the slots never see the folder's class, and only until the folder
// revokes the claim on its way out; revoke waits for a call through the
// claim in progress, and every later one finds nothing.
//
// Threads: startGranted and stuck are called by whichever thread hands a
// slot on or looks for stuck scans (the event loop, a scan thread that
// ends); revoke by the folder's owner. mutex_ guards target_ and is held
// across the call to it. Lock order: a claim's lock before its folder's
// scan lock, which comes before the ScanSlots lock.
#pragma once

#include <chrono>

#include "base/Mutex.h"

class ScanClaim {
 public:
  // What the slots ask of the folder behind a claim.
  class Target {
   public:
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    // A slot came for the folder; starts its scan unless it no longer
    // waits for one. False when the slot was not used.
    virtual bool startGrantedScan() = 0;
    // Whether the folder's scan has waited at least `after` for the file
    // system.
    virtual bool scanStuck(std::chrono::steady_clock::duration after) const = 0;
    virtual ~Target() = default;
  };

  // A claim without a target reaches nothing (tests hold slots with one).
  explicit ScanClaim(Target* target) : target_(target) {}
  ScanClaim(const ScanClaim&) = delete;
  ScanClaim& operator=(const ScanClaim&) = delete;

  // The slot given to the claim starts the folder's scan; false when the
  // folder is gone or does not use it (then it goes on to the next one).
  bool startGranted();
  // Whether the folder's scan has waited at least `after` for the file
  // system; false once the folder is gone.
  bool stuck(std::chrono::steady_clock::duration after);
  // The folder is going: waits for a call through the claim in progress,
  // and makes every later one find nothing.
  void revoke();

 private:
  mf::Mutex mutex_;
  Target* target_ GUARDED_BY(mutex_);  // null once revoked
};
