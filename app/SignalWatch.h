// SignalWatch: the termination signals (SIGTERM from a desktop session that
// ends, SIGHUP, SIGINT from a terminal) are taken by a thread of its own,
// never behind the event loop: it hands the stop to the loop, and when the
// process has not ended `exitBound` later (the loop does not run, or a stop
// waits for something that does not answer), it shuts down the process's
// peer sockets (PeerSockets: a thread stuck in a file system may keep the
// process long after), writes the exit line and ends the process itself,
// with status 0.
//
// The signals must be blocked in every thread (blockTerminationSignals,
// first thing in main, before any thread is made); the watch takes them
// through a signalfd. Made and destroyed on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Mutex.h"

class SignalWatch {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread
  // it makes afterwards.
  static void blockTerminationSignals();

  // `stop` runs on the watch's thread when a signal comes (it posts the stop
  // to the loop); `exitLine` is the line written before a forced end.
  SignalWatch(std::function<void(int signal)> stop, const char* exitLine,
              std::chrono::milliseconds exitBound = std::chrono::milliseconds(1800));
  // The process is ending by itself: the watch ends, and no forced end comes.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void run();

  const std::function<void(int)> stop_;
  const char* const exitLine_;
  const std::chrono::milliseconds exitBound_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  mf::Mutex mutex_;
  mf::CondVar ending_;
  bool ended_ GUARDED_BY(mutex_) = false;  // the process ends by itself
  std::thread thread_;
};
