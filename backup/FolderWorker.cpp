/*
 * Runs a worker on a detached thread that its owner can still wait for: start raises a count, the
 * body lowers it through gone as it ends, and waitGone blocks until zero or the deadline.
 */
#include "backup/FolderWorker.h"

#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"
#include "base/Mutex.h"

// Leaves stop_ as it is: after requestStop, sleep keeps returning false until clearStop.
bool FolderWorker::start(const std::string& folder, std::function<void()> body) {
  if (finished_.load()) thread_.reset();
  if (thread_) return false;
  abort_.reset();
  finished_.store(false);
  {
    mf::MutexLock lock(goneMutex_);
    // Can reach 2: a thread already marked finished may still be on its way out.
    ++alive_;
  }
  try {
    // A lowered scan may start a folder's change threads: they keep the
    // normal priority.
    thread_ = std::make_unique<std::thread>(background::startNormal(std::move(body)));
    thread_->detach();
    return true;
  } catch (const std::system_error& e) {
    // No body ran to lower the count, so a later waitGone would wait out its deadline.
    gone();
    finished_.store(true);
    spdlog::error("cannot start the {} of {}: {}", what_, folder, e.what());
    return false;
  }
}

void FolderWorker::requestStop() {
  {
    // Under the sleep's mutex: a worker about to sleep sees the flag.
    mf::MutexLock lock(sleepMutex_);
    stop_.store(true);
  }
  abort_.abort();
  wake_.notifyAll();
}

void FolderWorker::gone() {
  mf::MutexLock lock(goneMutex_);
  if (--alive_ == 0) goneCond_.notifyAll();
}

bool FolderWorker::waitGone(const char* line, const std::string& folder,
                            std::chrono::steady_clock::time_point deadline) {
  mf::MutexLock lock(goneMutex_);
  if (alive_ == 0) return true;
  spdlog::info(fmt::runtime(line), folder);
  return goneCond_.waitUntil(lock, deadline, [this]() REQUIRES(goneMutex_) { return alive_ == 0; });
}

bool FolderWorker::sleep(std::chrono::milliseconds duration) {
  mf::MutexLock lock(sleepMutex_);
  // The wait yields true once stop_ is set, hence the negation.
  return !wake_.waitFor(lock, duration, [this] { return stop_.load(); });
}
