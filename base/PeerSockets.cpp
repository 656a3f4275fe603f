/*
 * Keeps the listed descriptors and the shut-down flag under one mutex, so a socket added around
 * the time of a shutdown is caught either by the loop or by add().
 */
#include "base/PeerSockets.h"

#include <sys/socket.h>

PeerSockets& PeerSockets::process() {
  static PeerSockets list;
  return list;
}

void PeerSockets::add(int fd) {
  if (fd < 0) return;
  mf::MutexLock lock(mutex_);
  if (shutDown_) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  sockets_.insert(fd);
}

void PeerSockets::remove(int fd) {
  mf::MutexLock lock(mutex_);
  sockets_.erase(fd);
}

void PeerSockets::shutDownAll() {
  mf::MutexLock lock(mutex_);
  shutDown_ = true;
  for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

std::size_t PeerSockets::size() const {
  mf::MutexLock lock(mutex_);
  return sockets_.size();
}
