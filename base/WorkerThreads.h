// WorkerThreads: a process-wide count of the detached worker threads that are
// still running (backup threads, statistics jobs), so the process can wait
// for every one of them before it shuts logging down and exits.
// Thread-safe.
#pragma once

#include <chrono>

class WorkerThreads {
 public:
  // Counts the calling thread for the life of the object; the destructor is
  // the thread's very last action.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  static int running();
  // True when no worker thread runs, waiting up to `timeout`.
  static bool waitAllFinished(std::chrono::milliseconds timeout);
};
