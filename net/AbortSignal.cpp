#include "net/AbortSignal.h"

#include <sys/socket.h>

#include <algorithm>

void AbortSignal::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  ++abortCount_;
  // Shut down, never close: the sockets belong to libcurl, which closes them
  // through the client (detachSocket runs under this mutex first, so a number
  // here is never one the kernel has handed out again).
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void AbortSignal::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = false;
}

bool AbortSignal::aborted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

bool AbortSignal::attachSocket(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.push_back(fd);
  return !aborted_;
}

void AbortSignal::detachSocket(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find(sockets_.begin(), sockets_.end(), fd);
  if (found != sockets_.end()) sockets_.erase(found);
}

uint64_t AbortSignal::abortCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abortCount_;
}
