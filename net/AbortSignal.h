// AbortSignal: lets one thread end the HTTP transfers that other threads run.
// A CUrlHttpClient attached to a signal (CUrlHttpClient::setAbortSignal)
// registers every socket it opens here; abort() shuts those sockets down, so
// a transfer blocked on a silent peer returns within milliseconds, and makes
// every attached transfer, running or starting later, fail until reset().
//
// Thread-safe: every member may be called from any thread. A signal must
// outlive the clients attached to it (destroy or detach them first).
#pragma once

#include <cstdint>
#include <vector>

#include "base/Mutex.h"

class CUrlHttpClient;

class AbortSignal {
 public:
  AbortSignal() = default;
  ~AbortSignal() = default;
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  // Ends every attached transfer at once; transfers started afterwards fail
  // before they send anything.
  void abort();
  // Ready for the next use: attached transfers may run again.
  void reset();
  bool aborted() const;

 private:
  friend class CUrlHttpClient;

  // Called by the attached client on its own thread. attachSocket registers
  // the socket and returns false when the signal is aborted (the caller then
  // detaches it again if it will not use the socket).
  bool attachSocket(int fd);
  void detachSocket(int fd);
  // Grows with every abort(); a client compares it before and after a
  // transfer to learn whether an abort hit it, even if reset() came since.
  uint64_t abortCount() const;

  mutable mf::Mutex mutex_;
  bool aborted_ GUARDED_BY(mutex_) = false;
  uint64_t abortCount_ GUARDED_BY(mutex_) = 0;
  std::vector<int> sockets_ GUARDED_BY(mutex_);  // open sockets of attached transfers
};
