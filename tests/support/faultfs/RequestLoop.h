// RequestLoop: the threads that read the kernel's requests from the FUSE
// device and answer them through the session's operations. One thread to
// begin with; whenever the last idle one takes a request another starts (up
// to a cap), so a hung call holds the thread it hangs on and nothing else.
//
// The device is read without blocking, each thread waiting in epoll on it
// (exclusively: one request wakes one thread) and on a wake-up descriptor,
// so stop() ends every idle thread at once and no signal is needed.
//
// Threads: the main thread calls start and stop; the workers run inside and
// call `gone` once when the kernel ends the connection (the mount went, or
// the connection was aborted). Lock: mutex_ guards threads_, idle_,
// stopping_ and goneCalled_.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace faultfs {

class RequestLoop {
 public:
  RequestLoop(fuse_session* session, std::size_t maxThreads, std::function<void()> gone);
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  bool start(std::string* problem) EXCLUDES(mutex_);
  // Wakes and joins every thread; a thread inside a call first answers it
  // (stop the gate first, so that no call still hangs).
  void stop() EXCLUDES(mutex_);

 private:
  void work() EXCLUDES(mutex_);
  void connectionGone() EXCLUDES(mutex_);

  fuse_session* const session_;
  const std::size_t maxThreads_;
  const std::function<void()> gone_;
  mf::UniqueFd wake_;
  mf::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool goneCalled_ GUARDED_BY(mutex_) = false;
};

}  // namespace faultfs
