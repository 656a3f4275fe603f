// ScanThreads: the threads that full scans run their helpers on (a scan's
// submitting threads, its walk's second thread), kept from one scan to the
// next instead of being started for each. A thread is made when a task
// finds none idle, so the pool grows to what the scans running at once
// need (a bounded number: the scan slots bound the scans) and a scan that
// needs no helper (a small folder) costs none; once they are done, at most
// keepIdle threads wait for the next scan, the others end. Its threads run
// at the scans' background priority. The manager owns one for its folders;
// a folder without a manager makes its own.
//
// Ending: the destructor ends and joins every thread. REQUIRES: no task
// runs by then; every user waits for its own tasks (a scan waits for its
// helpers before it ends, and a folder whose scan is blocked in a file
// system is kept, with its share of the pool, until the scan ends).
//
// Thread-safe: any thread may hand tasks over. mutex_ guards the queue, the
// counts and the thread list; it is never held while a task runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"

class ScanThreads {
 public:
  // The threads of one scan (two submitting, the walk's second) and one.
  static constexpr std::size_t kKeepIdle = 4;
  explicit ScanThreads(std::size_t keepIdle = kKeepIdle) : keepIdle_(keepIdle) {}
  ~ScanThreads();
  ScanThreads(const ScanThreads&) = delete;
  ScanThreads& operator=(const ScanThreads&) = delete;

  // Runs task on an idle thread, or on a new one. False when no thread
  // could be had (the system refused one; *why, when given, says why): the
  // task is not run. A task must not throw; what escapes is logged.
  bool run(std::function<void()> task, std::string* why = nullptr);

  // Threads made and not yet ended; those running a task.
  std::size_t threads() const;
  std::size_t busy() const;

 private:
  void loop();
  // Joins the threads that ended as surplus. REQUIRES: mutex_ not held.
  void joinEnded();

  const std::size_t keepIdle_;
  mutable mf::Mutex mutex_;
  mf::CondVar wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<std::thread> ended_ GUARDED_BY(mutex_);  // surplus threads that have left loop(), to be joined
};
