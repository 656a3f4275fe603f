/*
 * Counts the live Scope objects of the process under one mutex and lets a caller wait, for a
 * bounded time, until none is left.
 */
#include "app/WorkerThreads.h"

#include <condition_variable>
#include <mutex>

namespace {
// Never destroyed: detached threads may still leave while the process exits.
std::mutex& countMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& countChanged() {
  static auto* changed = new std::condition_variable;
  return *changed;
}
int count = 0;  // GUARDED_BY(countMutex())
}  // namespace

WorkerThreads::Scope::Scope() {
  std::lock_guard<std::mutex> lock(countMutex());
  ++count;
}

WorkerThreads::Scope::~Scope() {
  std::lock_guard<std::mutex> lock(countMutex());
  --count;
  countChanged().notify_all();
}

int WorkerThreads::running() {
  std::lock_guard<std::mutex> lock(countMutex());
  return count;
}

bool WorkerThreads::waitAllFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(countMutex());
  // The predicate is tested before the first sleep, so a zero count returns true at once; after a
  // timeout the result is its last test.
  return countChanged().wait_for(lock, timeout, [] { return count == 0; });
}
