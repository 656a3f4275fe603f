// ReportQueue: sends the folder statistics reports from a thread of its own,
// one at a time and in the order they came, so a silent desktop worker holds
// only this thread, never the control endpoint.
//
// The thread is made by the first push and ends when the queue is empty;
// close() drops what is waiting, ends the report in flight through its abort
// signal and waits for the thread. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/Mutex.h"
#include "net/AbortSignal.h"

template <typename Report>
class ReportQueue {
 public:
  // Sends one report; an abort of the signal must end it at once.
  using Send = std::function<void(const Report&, AbortSignal*)>;

  explicit ReportQueue(Send send) : send_(std::move(send)) {}
  ~ReportQueue() { close(); }
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a report; false once closed, or when no thread could be made.
  bool push(Report report) {
    mf::MutexLock lock(mutex_);
    if (closed_) return false;
    waiting_.push_back(std::move(report));
    if (running_) return true;
    // The previous thread has left its loop; join it before making the next.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread(&ReportQueue::run, this);
      running_ = true;
      return true;
    } catch (const std::system_error&) {
      waiting_.pop_back();
      return false;
    }
  }

  // Nothing is sent from now on. Idempotent.
  void close() {
    std::thread ending;
    {
      mf::MutexLock lock(mutex_);
      closed_ = true;
      waiting_.clear();
      ending = std::move(thread_);
    }
    abort_.abort();
    if (ending.joinable()) ending.join();
  }

  // Reports not yet taken by the thread.
  std::size_t waiting() const {
    mf::MutexLock lock(mutex_);
    return waiting_.size();
  }

 private:
  void run() {
    mf::MutexLock lock(mutex_);
    while (!closed_ && !waiting_.empty()) {
      Report report = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      try {
        send_(report, &abort_);
      } catch (...) {
        // One report that could not be made must not end the others.
      }
      lock.lock();
    }
    running_ = false;
  }

  const Send send_;
  AbortSignal abort_;
  mutable mf::Mutex mutex_;
  std::deque<Report> waiting_ GUARDED_BY(mutex_);
  std::thread thread_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // the thread is in its loop
  bool closed_ GUARDED_BY(mutex_) = false;
};
