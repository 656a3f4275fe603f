// PeerSockets: the sockets other processes reach the agent through (the
// control endpoint's listener and its connections, the push channel), so
// that whatever ends the process can shut them down first. A thread that
// waits in a FUSE request the file system has read cannot be ended, not even
// by SIGKILL, and until it is, the process keeps every descriptor: a listener
// left open would take connections nobody serves. Only the agent's own
// sockets are listed; one it inherited may be shared with its parent.
//
// Thread-safe: any thread may call any member. An owner adds its socket once
// it is open and removes it while it is still open, right before closing it,
// so a number listed is never one the kernel has handed out again.
// shutDownAll() shuts every listed socket down (never closes it: its owner
// does) and from then on each socket as it is added.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "base/Mutex.h"

class PeerSockets {
 public:
  PeerSockets() = default;
  PeerSockets(const PeerSockets&) = delete;
  PeerSockets& operator=(const PeerSockets&) = delete;

  // The process's list, which main and the signal watch shut down when the
  // process ends.
  static PeerSockets& process();

  void add(int fd);
  void remove(int fd);
  // A listener shut down takes no more connections (a connect is refused,
  // and another socket may listen on its port); a connection ends for its
  // peer as if it were closed.
  void shutDownAll();
  std::size_t size() const;

 private:
  mutable mf::Mutex mutex_;
  std::unordered_set<int> sockets_ GUARDED_BY(mutex_);
  bool shutDown_ GUARDED_BY(mutex_) = false;
};
