// Helpers that run an io_context on the test's own thread in short slices, so
// the objects under test and the test's checks share one thread, as they
// share the event loop's thread in the agent.
#pragma once

#include <chrono>
#include <thread>

#include <asio/io_context.hpp>

namespace pushtest {

// Runs io until done() holds or timeout passes; false on time-out. A loop
// that ran out of work is restarted, since work may come from elsewhere.
template <typename Done>
bool runUntil(asio::io_context& io, Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) {
      io.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The time from `from` to `to` in whole milliseconds.
inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// Runs io for about `duration`, whatever happens.
inline void runFor(asio::io_context& io, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  runUntil(
      io, [&end] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
}

// Runs io until it runs out of work; false when work is still left after
// timeout (something kept running).
inline bool runUntilIdle(asio::io_context& io, std::chrono::milliseconds timeout) {
  io.restart();
  io.run_for(timeout);
  return io.stopped();
}

}  // namespace pushtest
