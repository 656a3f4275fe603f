#include "backup/ScanThreads.h"

#include <exception>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/BackgroundPriority.h"

ScanThreads::~ScanThreads() {
  std::vector<std::thread> threads;
  {
    mf::MutexLock lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  wake_.notifyAll();
  for (std::thread& thread : threads) {
    // The last owner may be a task's own thread (never in the agent): it
    // cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  // Those that ended as surplus before: none can join them from now on.
  joinEnded();
}

void ScanThreads::joinEnded() {
  std::vector<std::thread> ended;
  {
    mf::MutexLock lock(mutex_);
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();
}

bool ScanThreads::run(std::function<void()> task, std::string* why) {
  joinEnded();
  mf::MutexLock lock(mutex_);
  // Each queued task has an idle thread of its own waiting to take it.
  if (threads_.size() - busy_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    wake_.notifyOne();
    return true;
  }
  try {
    threads_.emplace_back(&ScanThreads::loop, this);
  } catch (const std::system_error& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
  tasks_.push_back(std::move(task));
  return true;
}

std::size_t ScanThreads::threads() const {
  mf::MutexLock lock(mutex_);
  return threads_.size();
}

std::size_t ScanThreads::busy() const {
  mf::MutexLock lock(mutex_);
  return busy_;
}

void ScanThreads::loop() {
  // A thread made by a pass of the flusher would have the normal priority;
  // every task here is a scan's.
  background::lowerThisThread();
  mf::MutexLock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this]() REQUIRES(mutex_) { return !tasks_.empty() || closing_; });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("[静态备份线程] {}", e.what());
    } catch (...) {
      spdlog::error("[静态备份线程] a scan's task failed");
    }
    // What the task captured goes before the thread is idle again.
    task = nullptr;
    lock.lock();
    --busy_;
    // Beyond what the next scan needs, a thread that has nothing to do ends
    // (the next one to hand a task over, or the owner, joins it).
    if (tasks_.empty() && threads_.size() - busy_ > keepIdle_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() != std::this_thread::get_id()) continue;
        ended_.push_back(std::move(*it));
        threads_.erase(it);
        return;
      }
    }
  }
}
