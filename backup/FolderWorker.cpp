/*
 * Runs each body on a detached thread and follows it by two marks: finished_ lets the next start
 * replace the thread object, while alive_ counts threads that have not yet passed gone(). Sleeps
 * and waitGone share changed_, each with its own predicate.
 */
#include "backup/FolderWorker.h"

#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"
#include "base/Mutex.h"

bool FolderWorker::start(const std::string& folder, std::function<void()> body) {
  mf::MutexLock lock(mutex_);
  return startLocked(folder, std::move(body));
}

bool FolderWorker::startUnlessStopping(const std::string& folder, std::function<void()> body) {
  mf::MutexLock lock(mutex_);
  if (stop_.load()) return false;
  return startLocked(folder, std::move(body));
}

bool FolderWorker::startLocked(const std::string& folder, std::function<void()> body) {
  // The old thread may still be on its way to gone(), so alive_ can be 2 for a while. Dropping the
  // object is fine because it was detached.
  if (finished_.load()) thread_.reset();
  if (thread_) return false;
  // Cleared before the thread exists; afterwards it could overwrite the markFinished of a body
  // that ends at once.
  finished_.store(false);
  ++alive_;
  try {
    // A lowered scan may start a folder's change threads: they keep the
    // normal priority.
    thread_ = std::make_unique<std::thread>(background::startNormal(std::move(body)));
    thread_->detach();
    return true;
  } catch (const std::system_error& e) {
    // No body will call gone() for this count, so it is taken back here.
    if (--alive_ == 0) changed_.notifyAll();
    finished_.store(true);
    spdlog::error("cannot start the {} of {}: {}", what_, folder, e.what());
    return false;
  }
}

void FolderWorker::requestStop() {
  {
    // Under mutex_: a worker about to sleep sees the flag.
    mf::MutexLock lock(mutex_);
    stop_.store(true);
  }
  abort_.abort();
  changed_.notifyAll();
  if (wake_) wake_();
}

void FolderWorker::clearStop() {
  {
    mf::MutexLock lock(mutex_);
    stop_.store(false);
  }
  abort_.reset();
}

void FolderWorker::forget() {
  mf::MutexLock lock(mutex_);
  if (alive_ == 0) thread_.reset();
}

void FolderWorker::gone() {
  mf::MutexLock lock(mutex_);
  if (--alive_ == 0) changed_.notifyAll();
}

bool FolderWorker::waitGone(const char* line, const std::string& folder,
                            std::chrono::steady_clock::time_point deadline) {
  mf::MutexLock lock(mutex_);
  if (alive_ == 0) return true;
  spdlog::info(fmt::runtime(line), folder);
  return changed_.waitUntil(lock, deadline, [this]() REQUIRES(mutex_) { return alive_ == 0; });
}

bool FolderWorker::sleep(std::chrono::milliseconds duration) {
  mf::MutexLock lock(mutex_);
  // A wake-up from gone() does not cut the sleep short: only stop_ is tested.
  return !changed_.waitFor(lock, duration, [this] { return stop_.load(); });
}
