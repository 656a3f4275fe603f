#include "app/SignalWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"
#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "base/PeerSockets.h"

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void SignalWatch::blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void(int)> stop, const char* exitLine, std::chrono::milliseconds exitBound)
    : stop_(std::move(stop)), exitLine_(exitLine), exitBound_(exitBound) {
  const sigset_t set = terminationSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // After a failure here no thread runs; a descriptor that did open is still closed by the
  // destructor.
  if (signalFd_ < 0 || wakeFd_ < 0) {
    spdlog::error("termination signals cannot be taken: {}", errnoText(errno));
    return;
  }
  try {
    thread_ = std::thread(&SignalWatch::run, this);
  } catch (const std::system_error& error) {
    spdlog::error("termination signals cannot be taken: {}", error.what());
  }
}

SignalWatch::~SignalWatch() {
  {
    // Set under the mutex, so run() cannot miss the notification between testing the flag and
    // going to sleep.
    mf::MutexLock lock(mutex_);
    ended_ = true;
  }
  ending_.notifyAll();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
  }
  // Joined before the closes below, because the thread polls both descriptors until it leaves.
  if (thread_.joinable()) thread_.join();
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SignalWatch::run() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    spdlog::info("signal {} received, stopping", signal);
    stop_(signal);
    // The process ends by itself within the bound, or here.
    mf::MutexLock lock(mutex_);
    if (ending_.waitFor(lock, exitBound_, [this]() REQUIRES(mutex_) { return ended_; })) return;
    spdlog::warn("the agent did not stop within {} ms of signal {}; ending it", exitBound_.count(), signal);
    // Shut down, not closed: the loop may still be using them.
    PeerSockets::process().shutDownAll();
    spdlog::info(exitLine_);
    spdlog::default_logger()->flush();
    background::raiseEveryThreadForExit();
    std::_Exit(0);
  }
}
