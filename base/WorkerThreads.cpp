/*
 * Keeps one mutex-guarded number of live Scope objects for the whole process: constructing a Scope
 * raises it, destroying one lowers it and wakes the waiters, and waitAllFinished sleeps until it
 * reads zero or the timeout passes.
 */
#include "base/WorkerThreads.h"

#include "base/Mutex.h"

namespace {
struct Count {
  mf::Mutex mutex;
  mf::CondVar changed;
  int running GUARDED_BY(mutex) = 0;
};
// Never destroyed: detached threads may still leave while the process exits.
Count& count() {
  static auto* const shared = new Count;
  return *shared;
}
}  // namespace

WorkerThreads::Scope::Scope() {
  Count& shared = count();
  mf::MutexLock lock(shared.mutex);
  ++shared.running;
}

WorkerThreads::Scope::~Scope() {
  Count& shared = count();
  mf::MutexLock lock(shared.mutex);
  --shared.running;
  shared.changed.notifyAll();
}

int WorkerThreads::running() {
  Count& shared = count();
  mf::MutexLock lock(shared.mutex);
  return shared.running;
}

bool WorkerThreads::waitAllFinished(std::chrono::milliseconds timeout) {
  Count& shared = count();
  mf::MutexLock lock(shared.mutex);
  // The wait gives the mutex up while it sleeps, so scopes can end meanwhile.
  return shared.changed.waitFor(lock, timeout, [&]() REQUIRES(shared.mutex) { return shared.running == 0; });
}
