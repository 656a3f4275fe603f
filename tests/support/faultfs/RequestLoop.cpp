/*
 * Runs a growing set of workers that wait for FUSE requests, read them and let libfuse dispatch
 * them. start() makes the first worker, and each worker may add another before it processes what
 * it read. Threads added this way stay until stop() or the end of the connection. The session must
 * have its device before start(), and must outlive the workers that stop() joins.
 */
#include "tests/support/faultfs/RequestLoop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/ErrnoText.h"

namespace faultfs {

RequestLoop::RequestLoop(fuse_session* session, std::size_t maxThreads, std::function<void()> gone)
    : session_(session), maxThreads_(maxThreads), gone_(std::move(gone)), wake_(::eventfd(0, EFD_CLOEXEC)) {}

RequestLoop::~RequestLoop() { stop(); }

bool RequestLoop::start(std::string* problem) {
  const int device = fuse_session_fd(session_);
  const int flags = ::fcntl(device, F_GETFL);
  // Two workers may wake for one request; the loser must get EAGAIN, since a blocking read would
  // keep it where wake_ cannot reach it.
  if (!wake_.valid() || flags < 0 || ::fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) {
    *problem = "cannot set up the FUSE device: " + errnoText(errno);
    return false;
  }
  // Held until idle_ is 1: the new worker could otherwise decrement it from 0 and wrap around.
  mf::MutexLock lock(mutex_);
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& error) {
    *problem = std::string("cannot start a worker: ") + error.what();
    return false;
  }
  idle_ = 1;
  return true;
}

void RequestLoop::work() {
  mf::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event onDevice{};
  onDevice.events = EPOLLIN | EPOLLEXCLUSIVE;
  onDevice.data.u32 = 0;
  epoll_event onWake{};
  // Not exclusive, and nobody reads the eventfd, so one write stays visible to every worker,
  // including those still busy.
  onWake.events = EPOLLIN;
  onWake.data.u32 = 1;
  if (!poller.valid() || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fuse_session_fd(session_), &onDevice) != 0 ||
      ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake_.get(), &onWake) != 0) {
    std::fprintf(stderr, "kelvra_faultfs: a worker cannot wait for requests: %s\n", errnoText(errno).c_str());
    mf::MutexLock lock(mutex_);
    --idle_;
    return;
  }
  fuse_buf buffer{};
  for (;;) {
    epoll_event ready[2];
    const int count = ::epoll_wait(poller.get(), ready, 2, -1);
    if (count < 0 && errno == EINTR) continue;
    bool woken = count < 0;
    // The wake-up wins over a request that is ready at the same time.
    for (int i = 0; i < count; ++i) woken = woken || ready[i].data.u32 == 1;
    if (woken) break;
    const int got = fuse_session_receive_buf(session_, &buffer);
    if (got == -EAGAIN || got == -EINTR) continue;
    if (got <= 0) {
      // 0: libfuse saw the connection end (ENODEV) and marked the session.
      if (got < 0) std::fprintf(stderr, "kelvra_faultfs: reading the FUSE device: %s\n", errnoText(-got).c_str());
      connectionGone();
      break;
    }
    {
      mf::MutexLock lock(mutex_);
      --idle_;
      // With a cap of 2, the first request takes idle_ from 1 to 0 and starts a second thread,
      // counted as idle at once. The next request finds two threads and starts none.
      if (idle_ == 0 && !stopping_ && threads_.size() < maxThreads_) {
        // Without another thread the next call waits for this one: worse,
        // but no reason to end.
        try {
          threads_.emplace_back([this] { work(); });
          ++idle_;
        } catch (const std::system_error& error) {
          std::fprintf(stderr, "kelvra_faultfs: cannot start another worker: %s\n", error.what());
        }
      }
    }
    fuse_session_process_buf(session_, &buffer);
    mf::MutexLock lock(mutex_);
    ++idle_;
  }
  std::free(buffer.mem);
}

void RequestLoop::connectionGone() {
  {
    mf::MutexLock lock(mutex_);
    if (goneCalled_ || stopping_) return;
    goneCalled_ = true;
  }
  // Called without the lock. It must not call stop(), which would join the very thread running it.
  if (gone_) gone_();
}

void RequestLoop::stop() {
  {
    mf::MutexLock lock(mutex_);
    stopping_ = true;
  }
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }
  // No thread starts once stopping_ is set.
  std::vector<std::thread> threads;
  {
    mf::MutexLock lock(mutex_);
    // Joined outside the lock, because a worker finishing its call needs mutex_ to get out. A
    // second stop() finds the vector empty.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace faultfs
