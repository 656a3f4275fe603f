/*
 * Holds calls at a point where rules can pass, fail or stall them, and lets other threads watch
 * and end the stalls. enter() registers a stalled call under an id, which the worker hands to
 * await(). A change that could free a call or satisfy waitHung() notifies changed_, and the
 * waiters test their own condition again under mutex_. The two functions at the end read a
 * thread's pending signals, to tell a kill from other signals.
 */
#include "tests/support/faultfs/FaultGate.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace faultfs {

Gate::Gate(DyingFn dying) : dying_(std::move(dying)) {}

Gate::Entry Gate::enter(const Call& call, pid_t caller) {
  mf::MutexLock lock(mutex_);
  rules_.count(call);
  Entry entry;
  // Counting comes first, so calls() goes on growing after stop().
  if (stopped_) return entry;
  entry.decision = rules_.decide(call);
  if (entry.decision.action != Action::kHang) return entry;
  entry.hungId = nextHungId_++;
  hung_[entry.hungId] = Hung{call, caller, false};
  changed_.notifyAll();
  return entry;
}

Decision Gate::await(std::uint64_t hungId) {
  mf::MutexLock lock(mutex_);
  const auto found = hung_.find(hungId);
  if (found == hung_.end()) return Decision{};
  // The reference stays valid across the waits: a map keeps its elements in place while others
  // come and go, and this entry is erased below, by its own await().
  Hung& hung = found->second;
  Decision decision;
  changed_.wait(lock, [&]() REQUIRES(mutex_) {
    if (stopped_) {
      decision = Decision{};
    } else if (hung.abandoned) {
      decision = Decision{Action::kFail, EINTR, 0};
    } else {
      // Asked again at each wake-up: a new rule that fails with EIO is returned as such, while one
      // that still hangs keeps the call here.
      decision = rules_.decide(hung.call);
    }
    return decision.action != Action::kHang;
  });
  hung_.erase(found);
  changed_.notifyAll();
  return decision;
}

void Gate::callerSignalled(std::uint64_t hungId) {
  pid_t caller = 0;
  {
    mf::MutexLock lock(mutex_);
    const auto found = hung_.find(hungId);
    if (found == hung_.end()) return;
    caller = found->second.caller;
  }
  // Outside the lock: it reads /proc.
  if (!dying_(caller)) return;
  // The lock was dropped meanwhile and await() may have erased the entry, so it is looked up
  // again.
  mf::MutexLock lock(mutex_);
  const auto found = hung_.find(hungId);
  if (found == hung_.end()) return;
  found->second.abandoned = true;
  changed_.notifyAll();
}

void Gate::setRule(const Rule& rule) {
  mf::MutexLock lock(mutex_);
  rules_.set(rule);
  changed_.notifyAll();
}

void Gate::release() {
  mf::MutexLock lock(mutex_);
  rules_.clearRules();
  changed_.notifyAll();
}

void Gate::clear() {
  mf::MutexLock lock(mutex_);
  rules_.clearRules();
  rules_.resetCounts();
  changed_.notifyAll();
}

std::uint64_t Gate::calls(Op op, const Scope& scope) {
  mf::MutexLock lock(mutex_);
  return rules_.calls(op, scope);
}

std::uint64_t Gate::hung(Op op, const Scope& scope) {
  mf::MutexLock lock(mutex_);
  return hungLocked(op, scope);
}

std::uint64_t Gate::hungLocked(Op op, const Scope& scope) const {
  std::uint64_t count = 0;
  for (const auto& [id, hung] : hung_) {
    if (callMatches(op, scope, hung.call)) ++count;
  }
  return count;
}

bool Gate::waitHung(Op op, const Scope& scope, std::uint64_t atLeast, std::chrono::milliseconds timeout,
                    std::uint64_t* seen) {
  mf::MutexLock lock(mutex_);
  const bool reached = changed_.waitFor(lock, timeout, [&]() REQUIRES(mutex_) {
    *seen = hungLocked(op, scope);
    return stopped_ || *seen >= atLeast;
  });
  *seen = hungLocked(op, scope);
  // stop() also ends the wait: with one call hung and atLeast 2, reached is true but the result is
  // false.
  return reached && *seen >= atLeast;
}

void Gate::stop() {
  mf::MutexLock lock(mutex_);
  stopped_ = true;
  changed_.notifyAll();
}

bool statusShowsKill(const std::string& statusText) {
  std::istringstream lines(statusText);
  std::string line;
  // Signal n is bit n - 1 of the mask: SIGKILL is 9 on Linux, so the bit is 0x100.
  const unsigned long long killBit = 1ULL << (SIGKILL - 1);
  while (std::getline(lines, line)) {
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
      if (line.rfind(field, 0) != 0) continue;
      const unsigned long long mask = std::strtoull(line.c_str() + std::char_traits<char>::length(field), nullptr, 16);
      if ((mask & killBit) != 0) return true;
    }
  }
  return false;
}

bool threadIsDying(pid_t thread) {
  std::ifstream in("/proc/" + std::to_string(thread) + "/status");
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  return statusShowsKill(text.str());
}

}  // namespace faultfs
