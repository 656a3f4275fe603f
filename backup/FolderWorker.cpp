#include "backup/FolderWorker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/BackgroundPriority.h"

bool FolderWorker::start(const std::string& folder, std::function<void()> body) {
  if (finished_.load()) thread_.reset();
  if (thread_) return false;
  abort_.reset();
  finished_.store(false);
  alive_.fetch_add(1);
  try {
    // A lowered scan may start a folder's change threads: they keep the
    // normal priority.
    thread_ = std::make_unique<std::thread>(background::startNormal(std::move(body)));
    thread_->detach();
    return true;
  } catch (const std::system_error& e) {
    alive_.fetch_sub(1);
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

bool FolderWorker::waitGone(std::chrono::milliseconds poll, const char* line, const std::string& folder,
                            std::chrono::steady_clock::time_point deadline) const {
  while (alive_.load() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    spdlog::info(fmt::runtime(line), folder);
  }
  return true;
}

bool FolderWorker::sleep(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleepMutex_);
  return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}
