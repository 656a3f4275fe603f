#include "backup/FolderWorker.h"

#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/BackgroundPriority.h"

bool FolderWorker::start(const std::string& folder, std::function<void()> body) {
  if (finished_.load()) thread_.reset();
  if (thread_) return false;
  abort_.reset();
  finished_.store(false);
  {
    std::lock_guard<std::mutex> lock(goneMutex_);
    ++alive_;
  }
  try {
    // A lowered scan may start a folder's change threads: they keep the
    // normal priority.
    thread_ = std::make_unique<std::thread>(background::startNormal(std::move(body)));
    thread_->detach();
    return true;
  } catch (const std::system_error& e) {
    gone();
    finished_.store(true);
    spdlog::error("cannot start the {} of {}: {}", what_, folder, e.what());
    return false;
  }
}

void FolderWorker::requestStop() {
  {
    // Under the sleep's mutex: a worker about to sleep sees the flag.
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stop_.store(true);
  }
  abort_.abort();
  wake_.notify_all();
}

void FolderWorker::gone() {
  std::lock_guard<std::mutex> lock(goneMutex_);
  if (--alive_ == 0) goneCond_.notify_all();
}

bool FolderWorker::waitGone(const char* line, const std::string& folder,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(goneMutex_);
  if (alive_ == 0) return true;
  spdlog::info(fmt::runtime(line), folder);
  return goneCond_.wait_until(lock, deadline, [this] { return alive_ == 0; });
}

bool FolderWorker::sleep(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleepMutex_);
  return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}
