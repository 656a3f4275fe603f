#include "backup/BatchFlusher.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"
#include "base/CoarseClock.h"

BatchFlusher::BatchFlusher(std::chrono::milliseconds age) : BatchFlusher(age, false) {}

BatchFlusher::BatchFlusher(std::chrono::milliseconds age, bool ownThread)
    : age_(std::max(age, std::chrono::milliseconds(1))),
      ageNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(age_).count()),
      retryNs_(std::max<std::int64_t>(ageNs_ / 8, 1000000)),
      ownThread_(ownThread) {}

std::shared_ptr<BatchFlusher> BatchFlusher::withOwnThread(std::chrono::milliseconds age) {
  return std::shared_ptr<BatchFlusher>(new BatchFlusher(age, true));
}

BatchFlusher::~BatchFlusher() {
  std::thread thread;
  {
    mf::MutexLock lock(mutex_);
    closing_ = true;
    thread = std::move(thread_);
  }
  wake_.notifyAll();
  if (thread.joinable()) thread.join();
}

void BatchFlusher::add(Source& source) {
  mf::MutexLock lock(mutex_);
  sources_.push_back(&source);
  if (!ownThread_) return;
  if (!thread_.joinable()) {
    try {
      // Its passes may start a folder's change-backup thread, which keeps
      // the normal priority, whatever the walk that came first.
      thread_ = background::startNormal([this] { run(); });
    } catch (const std::system_error& e) {
      // Batches then go out as they fill and when the walk ends.
      spdlog::error("the batch flusher is not started: {}", e.what());
    }
  }
  // The thread waits without a time while it has no source.
  if (sources_.size() == 1) wake_.notifyAll();
}

void BatchFlusher::remove(Source& source) {
  mf::MutexLock lock(mutex_);
  const auto found = std::find(sources_.begin(), sources_.end(), &source);
  if (found == sources_.end()) return;
  *found = sources_.back();
  sources_.pop_back();
}

std::int64_t BatchFlusher::pass(std::int64_t nowNs) {
  mf::MutexLock lock(mutex_);
  return passLocked(nowNs);
}

std::int64_t BatchFlusher::passLocked(std::int64_t nowNs) {
  const std::int64_t cutoff = nowNs - ageNs_;
  std::int64_t next = nowNs + ageNs_;
  for (Source* source : sources_) {
    const std::int64_t since = source->flushOlder(cutoff);
    if (since == 0) continue;
    // Old enough but still there: not taken this time.
    next = std::min(next, since > cutoff ? since + ageNs_ : nowNs + retryNs_);
  }
  return next;
}

bool BatchFlusher::threadStarted() const {
  mf::MutexLock lock(mutex_);
  return thread_.joinable();
}

void BatchFlusher::run() {
  mf::MutexLock lock(mutex_);
  std::int64_t next = 0;
  while (!closing_) {
    if (sources_.empty()) {
      wake_.wait(lock, [this]() REQUIRES(mutex_) { return closing_ || !sources_.empty(); });
      next = 0;
      continue;
    }
    const std::int64_t now = mf::coarseMonotonicNs();
    if (now >= next) {
      next = passLocked(now);
      continue;
    }
    wake_.waitFor(lock, std::chrono::nanoseconds(next - now), [this]() REQUIRES(mutex_) { return closing_; });
  }
}
