#include "net/AbortSignal.h"
#include "base/Mutex.h"

#include <sys/socket.h>

#include <algorithm>

void AbortSignal::abort() {
  mf::MutexLock lock(mutex_);
  aborted_ = true;
  ++abortCount_;
  // Shut down, never close: the sockets belong to libcurl, which closes them
  // through the client (detachSocket runs under this mutex first, so a number
  // here is never one the kernel has handed out again).
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void AbortSignal::reset() {
  mf::MutexLock lock(mutex_);
  aborted_ = false;
}

bool AbortSignal::aborted() const {
  mf::MutexLock lock(mutex_);
  return aborted_;
}

bool AbortSignal::attachSocket(int fd) {
  mf::MutexLock lock(mutex_);
  sockets_.push_back(fd);
  return !aborted_;
}

void AbortSignal::detachSocket(int fd) {
  mf::MutexLock lock(mutex_);
  const auto found = std::find(sockets_.begin(), sockets_.end(), fd);
  if (found != sockets_.end()) sockets_.erase(found);
}

uint64_t AbortSignal::abortCount() const {
  mf::MutexLock lock(mutex_);
  return abortCount_;
}
