// Gate: where every call of kelvra_faultfs asks the rules what to do, and
// where a hung call waits. The threaded shell around RuleTable.
//
// Threads: the FUSE worker threads call enter() for each call and, for a
// call that must hang, await() (the worker is held there, nothing else);
// the worker handling the kernel's interrupt of a hung call calls
// callerSignalled(); the control threads set rules and ask counts, and never
// wait for a hung call (waitHung() waits on the same condition variable, with
// its own deadline); the main thread calls stop() at shutdown.
//
// A hung call goes on as soon as its rule no longer says hang (it then
// passes or fails as the new rule says), when the gate stops (it passes), or
// when its caller is being killed (it answers EINTR): a FUSE request already
// read by the daemon holds its caller even against SIGKILL until it is
// answered, and a test must be able to end a process stuck on the mount.
// Any other signal leaves it waiting, as a hard-mounted share would.
//
// Lock: mutex_ guards the rules, the counts and the hung calls. Nothing is
// called out of the gate with it held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/Mutex.h"
#include "tests/support/faultfs/FaultRules.h"

namespace faultfs {

class Gate {
 public:
  // Whether the thread with this id is being killed (SIGKILL pending).
  using DyingFn = std::function<bool(pid_t thread)>;

  explicit Gate(DyingFn dying);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  struct Entry {
    Decision decision;
    std::uint64_t hungId = 0;  // not 0: the call hangs; the caller must await() it
  };

  // Counts the call and decides it; a call that must hang is registered
  // (waitHung counts it from now on). `caller` is the calling thread's id.
  Entry enter(const Call& call, pid_t caller) EXCLUDES(mutex_);
  // Waits until the hung call may go on, and says how.
  Decision await(std::uint64_t hungId) EXCLUDES(mutex_);
  // The kernel interrupted a hung call: the caller had a signal.
  void callerSignalled(std::uint64_t hungId) EXCLUDES(mutex_);

  void setRule(const Rule& rule) EXCLUDES(mutex_);
  // Every rule dropped; every hung call goes on.
  void release() EXCLUDES(mutex_);
  // As release, and the counts back to 0.
  void clear() EXCLUDES(mutex_);
  std::uint64_t calls(Op op, const Scope& scope) EXCLUDES(mutex_);
  std::uint64_t hung(Op op, const Scope& scope) EXCLUDES(mutex_);
  // Waits until at least `atLeast` matching calls hang, the time runs out or
  // the gate stops; *seen gets the number hanging then. True when reached.
  bool waitHung(Op op, const Scope& scope, std::uint64_t atLeast, std::chrono::milliseconds timeout,
                std::uint64_t* seen) EXCLUDES(mutex_);
  // From now on every call passes, and every hung call goes on.
  void stop() EXCLUDES(mutex_);

 private:
  struct Hung {
    Call call;
    pid_t caller = 0;
    bool abandoned = false;  // the caller is being killed
  };

  std::uint64_t hungLocked(Op op, const Scope& scope) const REQUIRES(mutex_);

  const DyingFn dying_;
  mf::Mutex mutex_;
  mf::CondVar changed_;
  RuleTable rules_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, Hung> hung_ GUARDED_BY(mutex_);
  std::uint64_t nextHungId_ GUARDED_BY(mutex_) = 1;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// Reads /proc/<thread>/status: true when SIGKILL is pending for the thread or
// its process, or when the thread is gone.
bool threadIsDying(pid_t thread);
// The decision of threadIsDying on the text of a status file.
bool statusShowsKill(const std::string& statusText);

}  // namespace faultfs
